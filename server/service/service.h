#pragma once
// The service host: the command-line switches and the foreground service.
#include <string>

// Service-specific exit codes.
constexpr int kExitNoStopEvent = 101;
// Another server runs on the same settings.
constexpr int kExitAlreadyRunning = 103;
// The lock file of the settings (ravlen.lock) cannot be had: a symbolic link, no permission,
// another name of a file elsewhere, or no regular file (a FIFO, a device, a folder).
constexpr int kExitLockUnusable = 105;
// The stop did not end by its deadline and its grace: the process ended itself, before the
// service manager's stop time-out would have killed it.
constexpr int kExitStopOverdue = 106;
constexpr int kExitConfigLoad = 200;

// Carries out "/install" or "/uninstall" found anywhere in the line; returns the process's exit
// code (0 also when the line holds neither switch).
int ProcessCommandLine(const std::string& line);

// Runs the service until SIGTERM or SIGINT; returns the process's exit code.
int ServiceMain();

// Folder of the service manager's unit files: $RAVLEN_SYSTEMD_DIR; else none when RAVLEN_ROOT is
// set (no unit is written or removed), otherwise /etc/systemd/system.
std::string SystemdUnitDir();

