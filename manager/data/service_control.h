#pragma once
// Starting, stopping and querying the server's service. Where systemd runs, through systemctl on
// the unit "ravlen.service"; elsewhere (a relocated installation, containers, tests) through the
// service's pid file: the manager starts the server program itself, records its pid there, and
// stops it with SIGTERM, its stop event. On either road a server that holds the lock of this
// computer's settings (platform/instance_lock.h), however it was started, counts as running: it is
// never started twice, and a stop ends it.
//
// Results: 0 the service reached the requested state; kServiceExitBase plus the server's exit
// code (start) or kServiceExitBase (stop) when it settled in another state; any other value is
// an errno-style error code of the step that failed (EACCES when this process lacks the rights).
#include <string>

inline constexpr int kServiceExitBase = 1000000;
// The helper's codes ("/controlservice 16" or "/controlservice 32").
inline constexpr int kServiceStartCode = 16;
inline constexpr int kServiceStopCode = 32;

enum class ServiceRoad { Systemd, PidFile };

// systemd when it is the running service manager and the installation is not relocated.
ServiceRoad PickServiceRoad();
// $RAVLEN_PIDFILE, else $RAVLEN_ROOT/run/ravlen.pid, else /run/ravlen.pid.
std::string ServicePidFile();
// The server program: $RAVLEN_SERVER, else "ravlen" beside this executable.
std::string ServerProgram();

int StartServerService();
int StopServerService();
// True while the service runs or is starting.
bool ServerServiceRunning();

// The privileged retry of a refused start or stop: directly when root, else through pkexec
// running "ravlmanager /controlservice <code>". 0 when it cannot be run (the user declined).
int ControlServiceElevated(int code);
// What "/controlservice" runs in the privileged process; any code but 16 and 32 is refused.
int ControlService(int code);
