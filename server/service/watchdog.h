#pragma once
// The server's two background threads: the watchdog (reloads, reopening device links, the daily
// purge of old rows) and the thread of the command-file exchange, which StartServer starts when
// the exchange is switched on.
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "server/sql/sys_time.h"

class CSqlManager;

// The local time the purge counts from. RAVLEN_CLOCK_OFFSET (seconds, read once) or
// SetPurgeClockOffset moves it, so tests can age rows without waiting for days.
SysTime PurgeClockNow();
void SetPurgeClockOffset(long seconds);

// The date before which rows are purged: today less historyDays days. False (no purge) when
// historyDays is 0, which would otherwise delete everything older than today.
bool PurgeCutoff(const SysTime& now, unsigned historyDays, SysTime& cutoff);

// Deletes history, events and marking codes dated before the cutoff, each statement only when
// the one before succeeded; true when all three succeeded.
bool PurgeBefore(CSqlManager& sql, const SysTime& cutoff);

class CBackgroundThread {
public:
    // Starts body(stopFlag) on a thread of the lowest priority.
    explicit CBackgroundThread(std::function<void(const std::atomic<bool>&)> body);
    ~CBackgroundThread();   // sets the stop flag and waits for the end
    CBackgroundThread(const CBackgroundThread&) = delete;
    CBackgroundThread& operator=(const CBackgroundThread&) = delete;
    void Stop();

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Sleeps `total` in steps of 500 ms, checking the flag before each; false when it was set.
bool SleepUnlessStopped(const std::atomic<bool>& stop, int steps);

void WatchdogThread(const std::atomic<bool>& stop);
