#include "common/thread_guard.h"

#include "common/logger.h"

void LogThreadException(const char* prefix, const char* what) noexcept {
    try {
        LogPrint("%s Исключение в потоке: %s", prefix, what ? what : "");
    } catch (...) {
        // Nothing is left to report with; the thread still ends its work cleanly.
    }
}
