#pragma once
// The service's state as the service manager sees it, through systemd's notify protocol (the
// unit is Type=notify): starting, running (the server serves), stopping, stopped with its exit
// code. Without a manager listening (NOTIFY_SOCKET unset: a run by hand, tests) nothing is sent.
#include <chrono>
#include <string>

enum class ServiceState { StartPending, Running, StopPending, Stopped };

// A failure to send is logged as "[SetServiceStatus] Ошибка = <errno>" (when there is a log).
// exitCode counts only for Stopped.
void ReportServiceStatus(ServiceState state, int exitCode = 0);

// While the start waits (for its database): the service manager gives it `extend` more from now
// (EXTEND_TIMEOUT_USEC: the unit's own start limit is shorter than the wait), and the status line
// says what it waits for (8-bit text). Sent again before that time has passed while the wait lasts.
void ReportStartWait(std::chrono::milliseconds extend, const std::string& status8);
