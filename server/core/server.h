#pragma once
// The server behind the service host: started once after the configuration has loaded and the
// log is open, stopped once when the service is told to stop.
class CRegConfig;

// 0 on success, otherwise the failure code the service ends with.
int StartServer();
void StopServer();
// The watchdog's reload: a stop and a start that keep the control server and the watchdog.
// 0 on success, otherwise the start's failure code (the reload is tried again later).
int ReloadServer();

// The process's configuration: loaded by the service host before StartServer and kept until
// after StopServer; nullptr outside that time.
CRegConfig* ServerConfig();
