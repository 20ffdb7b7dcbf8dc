#include "common/shutdown.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/timeouts.h"

namespace {
std::atomic<bool> g_shuttingDown{false};
// The stop's deadline on the steady clock; 0 while no stop is under way.
std::atomic<StopClock::rep> g_deadline{0};
// From the stop signal to the end of the stop's waits: below the unit's TimeoutStopSec (330 s),
// leaving time to close the links and end the devices afterwards.
constexpr const char* kStopWait = "service.stop";
constexpr std::chrono::milliseconds kStopDesigned{240000};
// What a cut exchange needs to tell its register before the links close.
constexpr const char* kStopMargin = "service.stop_margin";
constexpr std::chrono::milliseconds kStopMarginDesigned{5000};

std::mutex g_wakeLock;   // the wakes run under it, so none runs after its object has ended
// Never destroyed: a thread let go to finish an ended device may still end its wait while the
// process exits, and its wake leaves this list then.
std::vector<CStopWake*>& Wakes() {
    static std::vector<CStopWake*>* const wakes = new std::vector<CStopWake*>;
    return *wakes;
}
}  // namespace

void SetShuttingDown(bool on) {
    if (!on) {
        g_shuttingDown.store(false);
        g_deadline.store(0);
        return;
    }
    StopClock::rep none = 0;
    const StopClock::rep deadline = (StopClock::now() + Timeout(kStopWait, kStopDesigned)).time_since_epoch().count();
    g_deadline.compare_exchange_strong(none, std::max<StopClock::rep>(deadline, 1));
    g_shuttingDown.store(true);
    std::lock_guard lock(g_wakeLock);
    for (CStopWake* w : Wakes()) w->m_wake();
}

bool ShuttingDown() { return g_shuttingDown.load(std::memory_order_relaxed); }

StopClock::time_point CutByStop(StopClock::time_point deadline, StopCut cut) {
    const StopClock::rep stop = g_deadline.load();
    if (stop == 0) return deadline;
    StopClock::time_point end{StopClock::duration(stop)};
    if (cut == StopCut::Exchange) end -= Timeout(kStopMargin, kStopMarginDesigned);
    return std::min(deadline, end);
}

CStopWake::CStopWake(std::function<void()> wake) : m_wake(std::move(wake)) {
    std::lock_guard lock(g_wakeLock);
    Wakes().push_back(this);
}

CStopWake::~CStopWake() {
    std::lock_guard lock(g_wakeLock);
    std::vector<CStopWake*>& wakes = Wakes();
    wakes.erase(std::find(wakes.begin(), wakes.end(), this));
}
