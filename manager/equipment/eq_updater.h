#pragma once
// Tells the server, one device at a time, to build a device again from its row ("EQ_UPDATE:"),
// on a worker thread of its own. The commands go out in order, one after the other, so that two
// quick changes never meet on the server link, where the second would be refused and its device
// left as it was. The reply is not looked at: the server reads the row at its next start anyway.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CEqUpdater {
public:
    // send: runs one update on the worker thread. abandon: gives up the one on the wire (the
    // server may take long over it: a register first finishes the exchange it is in, a card
    // payment included).
    CEqUpdater(std::function<void(int eqId)> send, std::function<void()> abandon);
    // Updates not yet begun are dropped; the one on the wire is given up and its send waited for,
    // so that closing the page never waits for a device.
    ~CEqUpdater();
    CEqUpdater(const CEqUpdater&) = delete;
    CEqUpdater& operator=(const CEqUpdater&) = delete;

    void Post(int eqId);
    // Waits until every posted update has been sent and answered (tests, and the page's end).
    void Drain();

private:
    void Run();

    std::function<void(int)> m_send;
    std::function<void()> m_abandon;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_idle;
    std::deque<int> m_queue;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};
