#pragma once
// The receipt events a video terminal takes from the cash registers linked to it: queued as they
// come (at most 100 wait; more are dropped) and handed one at a time, in arrival order, to the
// terminal's sender on a thread of its own. Events still waiting when the queue stops are
// dropped.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "server/sql/sql_records.h"

namespace devkit {

// The name of a payment type as the video systems show it (0 cash, 1 cheque, 2 credit,
// 3 card); empty for other types.
const char* VideoPaymentName(int paymentType);

class CVideoEventQueue {
public:
    static constexpr size_t kCapacity = 100;
    using Sender = std::function<void(int code, const HistoryRecord& record)>;

    // logName: the display text before the log line of a sender that failed.
    CVideoEventQueue(std::string logName, Sender sender);
    ~CVideoEventQueue();
    CVideoEventQueue(const CVideoEventQueue&) = delete;
    CVideoEventQueue& operator=(const CVideoEventQueue&) = delete;

    // The thread runs the sender, which may reach the owner: the owner starts it when it is
    // whole and stops it before it goes.
    void Start();
    void Stop();

    // Queues an event (the record copied, or zeros for none); false when stopping or full.
    bool Push(int code, const HistoryRecord* record);
    size_t Waiting() const;

private:
    void Run();

    const std::string m_logName;
    const Sender m_sender;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::pair<int, HistoryRecord>> m_events;
    bool m_stop = true;
    std::thread m_thread;
};

}  // namespace devkit
