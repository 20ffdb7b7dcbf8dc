/*
 * One mutex guards the state and the count of threads inside; one condition variable wakes both
 * held entries and WaitIdle. Hold or Close comes before WaitIdle, or new entries can keep the
 * count above zero.
 */
#include "common/work_gate.h"

#include "common/shutdown.h"

void CWorkGate::Pass::Leave() {
    // The exchange gives the gate to one caller, so two threads leaving the same pass lower the
    // count once.
    CWorkGate* gate = m_gate.exchange(nullptr);
    if (!gate) return;
    {
        std::lock_guard lock(gate->m_lock);
        --gate->m_inside;
    }
    gate->m_changed.notify_all();
}

CWorkGate::Pass CWorkGate::Enter() {
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return m_state != State::Held; });
    if (m_state == State::Closed) return Pass();
    ++m_inside;
    return Pass(this);
}

CWorkGate::Pass CWorkGate::TryEnter() {
    std::lock_guard lock(m_lock);
    if (m_state != State::Open) return Pass();
    ++m_inside;
    return Pass(this);
}

void CWorkGate::Hold() {
    std::lock_guard lock(m_lock);
    // A closed gate stays closed until Reopen.
    if (m_state == State::Open) m_state = State::Held;
}

bool CWorkGate::WaitIdle(std::chrono::steady_clock::time_point deadline) {
    // Taking the lock first keeps the notify from falling between the waiter's check and its
    // sleep, where it would be lost.
    CStopWake wake([this] {
        { std::lock_guard lock(m_lock); }
        m_changed.notify_all();
    });
    std::unique_lock lock(m_lock);
    return WaitCutByStop(m_changed, lock, deadline, StopCut::Table, [this] { return m_inside == 0; });
}

void CWorkGate::Close() {
    {
        std::lock_guard lock(m_lock);
        m_state = State::Closed;
    }
    m_changed.notify_all();
}

void CWorkGate::Reopen() {
    {
        std::lock_guard lock(m_lock);
        m_state = State::Open;
    }
    m_changed.notify_all();
}

bool CWorkGate::Closed() const {
    std::lock_guard lock(m_lock);
    return m_state == State::Closed;
}
