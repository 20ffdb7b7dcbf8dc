#pragma once
// The process is stopping for good (the service's stop, not a reload). Long work sees it and
// ends at once instead of making the stop wait: a command-file load rolls back, and waits for
// the locks of other programs on DBF files give up.
//
// The stop has one deadline, fixed when it begins (the stop signal): `service.stop` from then.
// Whatever the stop waits for is cut there (a change of the equipment table, the exchanges in
// hand of the devices that end), so the service ends within its unit's stop time-out however many
// things were under way. A wait on an outside party (a payment terminal's answer) is cut
// `service.stop_margin` earlier, and ends as on its own time-out: the register it serves is told
// of the failure while its link is still open.
#include <chrono>
#include <functional>

// On: the stop begins (its deadline counts from the first call). Off: a start in the same
// process begins afresh.
void SetShuttingDown(bool on);
bool ShuttingDown();

using StopClock = std::chrono::steady_clock;
enum class StopCut {
    Table,      // the stop's own waits: the table's changes, the exchanges in hand of ending devices
    Exchange,   // a device's wait on an outside party
};
// `deadline`, or the stop's cut when a stop is under way and that comes first.
StopClock::time_point CutByStop(StopClock::time_point deadline, StopCut cut);

// While it lives, `wake` runs when a stop begins, so that a wait whose deadline was fixed before
// looks at the stop's. `wake` takes the waiter's lock (empty) and notifies: make and end the
// object outside that lock.
class CStopWake {
public:
    explicit CStopWake(std::function<void()> wake);
    ~CStopWake();
    CStopWake(const CStopWake&) = delete;
    CStopWake& operator=(const CStopWake&) = delete;

private:
    friend void SetShuttingDown(bool on);
    std::function<void()> m_wake;
};

// Waits on `cv` (its lock held) until `done` holds or `deadline`, cut by the stop, has passed;
// done()'s result. The waiter has a CStopWake that notifies `cv`.
template <class Cv, class Lock, class Done>
bool WaitCutByStop(Cv& cv, Lock& lock, StopClock::time_point deadline, StopCut cut, Done done) {
    while (!done()) {
        const StopClock::time_point until = CutByStop(deadline, cut);
        if (until == StopClock::time_point::max()) {
            cv.wait(lock);
        } else {
            if (StopClock::now() >= until) return false;
            cv.wait_until(lock, until);
        }
    }
    return true;
}
