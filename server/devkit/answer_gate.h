#pragma once
// One request and its answer at a time between a command thread and a link's receiving thread,
// for protocols without sequence numbers. A second request while one waits is refused at once
// (the caller reports its "busy" code). The receiver takes bytes only while a request waits, and
// after a request that timed out the next one first lets a settle time pass: an answer that
// arrives late is dropped instead of being taken for the answer to the next request.
//
// During a load the waiting thread may read the answers itself (ReadHere, see CDirectAnswers):
// Wait then reads the link until done() holds, and Begin first hands on what came meanwhile,
// which the receiver drops as the link's own thread would have.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/direct_read.h"

namespace devkit {

// A link whose answers a waiting thread can read itself.
class IAnswerSource {
public:
    virtual ~IAnswerSource() = default;
    // Waits up to `deadline` and hands what came to the link's receiver (which takes the gate's
    // lock itself).
    virtual DirectRead ReceiveHere(std::chrono::steady_clock::time_point deadline) = 0;
};

class CAnswerGate {
public:
    using Lock = std::unique_lock<std::mutex>;

    // settleKey: the time-out name of the settle time, designed: its default.
    CAnswerGate(std::string settleKey, std::chrono::milliseconds designed);

    Lock Hold() { return Lock(m_mutex); }
    // The source the waiting thread reads from; none: the link's own thread delivers again
    // (returns once no thread reads the source that goes).
    void ReadHere(Lock& lock, IAnswerSource* source);

    // ---- command side
    // Starts a request; false when another one waits. Returns with the receiver taking bytes.
    bool Begin(Lock& lock);
    // Waits until done() holds or the limit passes (false).
    bool Wait(Lock& lock, std::chrono::milliseconds limit, const std::function<bool()>& done);
    // The request is over; timedOut starts the settle time.
    void End(const Lock& lock, bool timedOut);

    // ---- receiver side
    bool Accepting(const Lock&) const { return m_accepting; }
    void Notify(const Lock&) { m_changed.notify_all(); }

private:
    const std::string m_settleKey;
    const std::chrono::milliseconds m_designed;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_busy = false;
    bool m_accepting = false;
    std::chrono::steady_clock::time_point m_settleUntil{};
    std::chrono::steady_clock::time_point m_ended{};   // of the last request that did not time out
    IAnswerSource* m_source = nullptr;
    int m_reading = 0;   // threads reading m_source with the lock let go

    DirectRead ReadSource(Lock& lock, std::chrono::steady_clock::time_point deadline);
};

}  // namespace devkit
