#pragma once
// Counts the threads inside one kind of work (a transport handing its events to their owner, a
// device answering one of its register's requests) and lets the owner end that work without
// cutting it: Hold makes new entries wait, WaitIdle waits (bounded) until nobody is inside, and
// Close refuses every entry from then on, those waiting included. A device that is ending lets
// the exchange in hand finish this way before its link is closed.
//
// A thread inside must not wait for its own gate (WaitIdle would wait for itself until the
// deadline).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class CWorkGate {
public:
    // One thread's stay inside; empty when the gate was closed. Leaves on destruction. A pass may
    // be handed to another thread, and left from either (a link failure reported elsewhere): it
    // leaves the gate once.
    class Pass {
    public:
        Pass() = default;
        explicit Pass(CWorkGate* gate) : m_gate(gate) {}
        ~Pass() { Leave(); }
        Pass(Pass&& other) noexcept : m_gate(other.m_gate.exchange(nullptr)) {}
        Pass& operator=(Pass&& other) noexcept {
            if (this != &other) {
                Leave();
                m_gate = other.m_gate.exchange(nullptr);
            }
            return *this;
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return m_gate.load() != nullptr; }
        void Leave();

    private:
        std::atomic<CWorkGate*> m_gate{nullptr};
    };

    // Waits while the gate is held; an empty pass once it is closed.
    Pass Enter();
    // Without waiting: an empty pass while the gate is held or closed (a thread that must go on,
    // such as a port thread taking a request it will hand to a worker, answers "busy" instead).
    Pass TryEnter();
    // Entries wait from now on (until Close or Reopen).
    void Hold();
    // True when nobody is inside (any more) by `deadline`, or by the stop's deadline when the
    // process stops (common/shutdown.h).
    bool WaitIdle(std::chrono::steady_clock::time_point deadline);
    // Every entry is refused from now on; those that wait return empty.
    void Close();
    // Open again (a transport opened anew).
    void Reopen();
    bool Closed() const;

private:
    enum class State { Open, Held, Closed };
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    State m_state = State::Open;
    int m_inside = 0;
};
