#pragma once
// The server's two background threads: the watchdog (reloads, reopening device links, the daily
// purge of old rows) and the thread of the command-file exchange, which StartServer starts when
// the exchange is switched on.
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/repeated_failure.h"
#include "server/sql/sys_time.h"

class CSqlManager;
class ICashReg;

// The date before which rows are purged: today less historyDays days. False (no purge) when
// historyDays is 0, which would otherwise delete everything older than today.
bool PurgeCutoff(const SysTime& now, unsigned historyDays, SysTime& cutoff);

// Deletes history, events and marking codes dated before the cutoff, each statement only when
// the one before succeeded; true when all three succeeded.
bool PurgeBefore(CSqlManager& sql, const SysTime& cutoff);

// A background thread's stop flag: set once; a pause ends the moment it is set, so a stop never
// waits out a poll interval.
class CStopFlag {
public:
    bool IsSet() const;
    // Pauses up to `d`; false when the flag is set (before or during the pause).
    bool Sleep(std::chrono::milliseconds d) const;
    void Set();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_set = false;
};

class CBackgroundThread {
public:
    // Starts body(stopFlag) on a thread below the server's own priority (LowerToBackground).
    explicit CBackgroundThread(std::function<void(const CStopFlag&)> body);
    ~CBackgroundThread();   // sets the stop flag and waits for the end
    CBackgroundThread(const CBackgroundThread&) = delete;
    CBackgroundThread& operator=(const CBackgroundThread&) = delete;
    void Stop();

private:
    CStopFlag m_stop;
    std::thread m_thread;
};

// The watchdog's pause between passes (designed: two steps of 500 ms); false once stopped.
bool SleepUnlessStopped(const CStopFlag& stop, int steps);

void WatchdogThread(const CStopFlag& stop);

// The watchdog's care of the device links, pass after pass: closed serial links are opened
// again and On-Line TCP links connected again. What a device's attempts log is told as a
// repeated failure of that device (CRepeatedFailure): once, then once a minute while it lasts.
class CLinkCare {
public:
    void Pass();

private:
    struct Watched {
        std::weak_ptr<ICashReg> device;
        CRepeatedFailure failure;
    };
    std::map<const ICashReg*, Watched> m_devices;   // the devices of the last pass
};
// One pass of that care, with nothing told before.
void CareForLinks();
