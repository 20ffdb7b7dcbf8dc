#include "server/control/ending_devices.h"

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "common/thread_guard.h"
#include "server/control/eq_enum.h"
#include "server/device/cash_reg.h"

namespace {

struct Ending {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// Joined at the latest when the process ends (a test's table ends without a service stop).
struct EndingList : std::list<Ending> {
    ~EndingList() {
        for (Ending& e : *this)
            if (e.thread.joinable()) e.thread.join();
    }
};

std::mutex g_lock;
EndingList g_ending;

// A line let go goes to the device made on it meanwhile.
void OpenWaitingLinks() {
    if (std::shared_ptr<CEqEnum> table = EqEnum()) table->OpenWaitingLinks();
}

}  // namespace

void LetGoWhenDone(std::shared_ptr<ICashReg> device, std::function<void(ICashReg&)> endLink) {
    if (!device) return;
    std::list<Ending> done;
    std::lock_guard lock(g_lock);
    // The threads that let their device go before are joined here (they have returned).
    for (auto it = g_ending.begin(); it != g_ending.end();) {
        auto next = std::next(it);
        if (it->done->load()) done.splice(done.end(), g_ending, it);
        it = next;
    }
    for (Ending& e : done) e.thread.join();
    Ending& e = g_ending.emplace_back();
    e.thread = std::thread([device = std::move(device), endLink = std::move(endLink), done = e.done]() mutable {
        RunGuarded("[EqEnum]", [&] {
            if (endLink) {
                endLink(*device);
                OpenWaitingLinks();
            }
            device->requestsInHand.WaitIdle(std::chrono::steady_clock::time_point::max());
            device.reset();
            // A network line it kept.
            OpenWaitingLinks();
        });
        *done = true;
    });
}

void JoinEndingDevices() {
    std::list<Ending> ending;
    {
        std::lock_guard lock(g_lock);
        ending.swap(g_ending);
    }
    for (Ending& e : ending) e.thread.join();
}
