/*
 * Counts the requests open on a device and keeps the test's hold, both under one mutex with one
 * condition variable. A simulator thread calls Open, waits in WaitTurn while the hold lasts, then
 * calls Close; the test calls Hold, WaitHeld and Release from its own thread. Violations are
 * reported and the exchange goes on.
 */
#include "tests/sim/harness/exchange_gate.h"
#include "tests/sim/harness/test_scale.h"

namespace sim {

// The overlapping request is counted as well, so each Open needs its own Close, even one that
// returned false. m_current keeps the latest name, which the next violation quotes as the other
// party.
bool ExchangeGate::Open(const std::string& what) {
    std::lock_guard lock(m_lock);
    const bool alone = m_open == 0;
    if (!alone) m_violations->Report("a request while another is on the terminal: " + what + " beside " + m_current);
    ++m_open;
    m_current = what;
    m_changed.notify_all();
    return alone;
}

void ExchangeGate::Close() {
    std::lock_guard lock(m_lock);
    if (m_open > 0) --m_open;
    m_changed.notify_all();
}

bool ExchangeGate::WaitTurn(const std::function<bool()>& gone) {
    std::unique_lock lock(m_lock);
    // With no hold the loop is skipped and gone is not asked at all. Otherwise the 10 ms limit
    // makes sure gone is asked even when nobody notifies, and the mutex is let go for that call,
    // which may take a while, so Release and other requests are not blocked.
    while (m_holding) {
        m_changed.wait_for(lock, std::chrono::milliseconds(10));
        lock.unlock();
        const bool left = gone();
        lock.lock();
        if (left) return false;
    }
    return true;
}

bool ExchangeGate::WaitTurn(ByteLink& link, const std::atomic<bool>& stop) {
    return WaitTurn([&] {
        if (stop) return true;
        switch (link.Peek(std::chrono::milliseconds(0))) {
        case ByteLink::Waiting::Nothing: return false;
        case ByteLink::Waiting::Ended: return true;
        case ByteLink::Waiting::Bytes: break;
        }
        // Reading the bytes takes them off the link; left there, the next Peek would find them
        // again and report the same request twice.
        m_violations->Report("a second request on a connection before its answer: " +
                             link.ReadSome(std::chrono::milliseconds(100)));
        return false;
    });
}

void ExchangeGate::WaitHangUp(ByteLink& link, const std::atomic<bool>& stop, bool answered) {
    while (!stop) {
        const ByteLink::Waiting waiting = link.Peek(std::chrono::milliseconds(50));
        if (waiting == ByteLink::Waiting::Ended) return;
        if (waiting == ByteLink::Waiting::Bytes)
            m_violations->Report(std::string(answered ? "a second request on a connection: "
                                                      : "a second request on a connection before its answer: ") +
                                 link.ReadSome(std::chrono::milliseconds(100)));
    }
}

bool ExchangeGate::Held() const {
    std::lock_guard lock(m_lock);
    return m_holding;
}

void ExchangeGate::Hold() {
    std::lock_guard lock(m_lock);
    m_holding = true;
}

bool ExchangeGate::WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    // Open notifies m_changed, which wakes this wait; a request already open under the hold
    // satisfies it at once. False means the scaled limit ran out.
    return m_changed.wait_for(lock, Scaled(limit), [&] { return m_holding && m_open > 0; });
}

void ExchangeGate::Release() {
    std::lock_guard lock(m_lock);
    m_holding = false;
    m_changed.notify_all();
}

}  // namespace sim
