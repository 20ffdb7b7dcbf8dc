#pragma once
// The server behind the service host: started once after the configuration has loaded and the
// log is open, stopped once when the service is told to stop.

// 0 on success, otherwise the failure code the service ends with.
int StartServer();
void StopServer();
// The watchdog's reload: a stop and a start that keep the control server and the watchdog.
// 0 on success, otherwise the start's failure code (the reload is tried again later).
int ReloadServer();

