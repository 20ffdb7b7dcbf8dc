#include "server/service/service_status.h"

#include <string>
#include <systemd/sd-daemon.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"

namespace {

// One message per state: the fields systemd acts on and a short status line (UTF-8).
std::string MessageOf(ServiceState state, int exitCode) {
    switch (state) {
    case ServiceState::StartPending: return "STATUS=" + Cp1251ToUtf8("Загрузка сервера...");
    case ServiceState::Running: return "READY=1\nSTATUS=" + Cp1251ToUtf8("Cервер загружен.");
    case ServiceState::StopPending: return "STOPPING=1\nSTATUS=" + Cp1251ToUtf8("Остановка сервера...");
    case ServiceState::Stopped:
        return "STATUS=" + Cp1251ToUtf8("Cервер остановлен.") + Format("\nEXIT_STATUS=%d", exitCode);
    }
    return {};
}

}  // namespace

void ReportServiceStatus(ServiceState state, int exitCode) {
    // 0: no manager listens; below 0: the negated errno of the failed send.
    const int rc = sd_notify(0, MessageOf(state, exitCode).c_str());
    if (rc < 0) LogPrint("[SetServiceStatus] Ошибка = %d", -rc);
}
