#pragma once
// The service's state as the service manager sees it, through systemd's notify protocol (the
// unit is Type=notify): starting, running (the server serves), stopping, stopped with its exit
// code. Without a manager listening (NOTIFY_SOCKET unset: a run by hand, tests) nothing is sent.
enum class ServiceState { StartPending, Running, StopPending, Stopped };

// A failure to send is logged as "[SetServiceStatus] Ошибка = <errno>" (when there is a log).
// exitCode counts only for Stopped.
void ReportServiceStatus(ServiceState state, int exitCode = 0);
