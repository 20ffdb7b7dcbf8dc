#include "server/device/device_hooks.h"

#include <mutex>

namespace {

std::mutex g_mutex;
ProgressSender g_progress;
DeviceFinder g_finder;

}  // namespace

void SetProgressSender(ProgressSender sender) {
    std::lock_guard lock(g_mutex);
    g_progress = std::move(sender);
}

void SetDeviceFinder(DeviceFinder finder) {
    std::lock_guard lock(g_mutex);
    g_finder = std::move(finder);
}

bool SendProgress(int connection, int done, int total) {
    if (connection == -1) return true;
    ProgressSender sender;
    {
        std::lock_guard lock(g_mutex);
        sender = g_progress;
    }
    return sender ? sender(connection, done, total) : true;
}

std::shared_ptr<ICashReg> FindLinkedDevice(int eqId) {
    DeviceFinder finder;
    {
        std::lock_guard lock(g_mutex);
        finder = g_finder;
    }
    return finder ? finder(eqId) : nullptr;
}
