/*
 * Keeps three callbacks behind one mutex and forwards calls to whichever is set at that moment.
 * Each forwarding function copies its callback under the lock and calls the copy after releasing
 * it, so a slow callback does not hold up the others and may itself use these functions. A
 * replaced callback can therefore still be running after its setter returns.
 */
#include "server/device/device_hooks.h"

#include <mutex>

namespace {

std::mutex g_mutex;
ProgressSender g_progress;
DeviceFinder g_finder;
LinkedWorker g_worker;

}  // namespace

void SetProgressSender(ProgressSender sender) {
    std::lock_guard lock(g_mutex);
    g_progress = std::move(sender);
}

void SetDeviceFinder(DeviceFinder finder) {
    std::lock_guard lock(g_mutex);
    g_finder = std::move(finder);
}

void SetLinkedWorker(LinkedWorker worker) {
    std::lock_guard lock(g_mutex);
    g_worker = std::move(worker);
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

LinkedHold WorkOnLinkedDevice(int eqId, const std::function<void(ICashReg&)>& work) {
    LinkedWorker worker;
    {
        std::lock_guard lock(g_mutex);
        worker = g_worker;
    }
    return worker ? worker(eqId, work) : LinkedHold{};
}
