#pragma once
// The server's reload request: set when the SQL layer finds a connection dead (through the hook
// the server start installs) and by SET_V32CONFIG:, cleared by the watchdog after a successful
// reload.
void SetReloadRequest();
bool ReloadRequested();
void ClearReloadRequest();
// Clears the request and says whether it was set, in one step.
bool TakeReloadRequest();

// Makes a dead SQL connection request a reload (idempotent).
void InstallReloadOnLostConnection();
