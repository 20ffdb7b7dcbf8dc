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

void Notify(const std::string& message) {
    // 0: no manager listens; below 0: the negated errno of the failed send.
    const int rc = sd_notify(0, message.c_str());
    if (rc < 0) LogPrint("[SetServiceStatus] Ошибка = %d", -rc);
}

}  // namespace

void ReportServiceStatus(ServiceState state, int exitCode) { Notify(MessageOf(state, exitCode)); }

void ReportStartWait(std::chrono::milliseconds extend, const std::string& status8) {
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(extend).count();
    Notify(Format("EXTEND_TIMEOUT_USEC=%lld\nSTATUS=", static_cast<long long>(micro)) + Cp1251ToUtf8(status8));
}
