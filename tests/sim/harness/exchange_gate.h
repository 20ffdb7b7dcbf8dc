#pragma once
// One request at a time on a payment terminal, as the terminals' simulators check it, and the
// test's hold on their answers.
//
// A simulator opens the gate when a request reaches the device and closes it once the device is
// done with it: before its answer goes out (the next request may follow the answer at once), or
// when the request is gone unanswered (the server hung up). A request that arrives while the gate
// is open, by whatever road, is a protocol violation: two requests on the device's line at once.
// While the test holds the answers, an open request waits until the test releases them, so that
// the test knows for certain that a request is on the device when it acts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tests/sim/harness/byte_link.h"
#include "tests/sim/harness/violations.h"

namespace sim {

class ExchangeGate {
public:
    explicit ExchangeGate(std::shared_ptr<Violations> violations) : m_violations(std::move(violations)) {}

    // ---- the simulator's side; `what` names the request. False when another request was open:
    // that one is recorded, and answered without waiting for the test, so that a server at fault
    // does not stall the test.
    bool Open(const std::string& what);
    void Close();
    // Waits while the answers are held. `gone` is asked every few milliseconds and ends the wait
    // when the request is no longer there to answer; false then.
    bool WaitTurn(const std::function<bool()>& gone);
    // Without waiting (a simulator that serves every datagram on one thread).
    bool Held() const;
    // A request on a stream connection that carries one request: its wait for its turn, which the
    // server hanging up (or `stop`) ends with false. Bytes that come meanwhile are a second
    // request before the answer, recorded.
    bool WaitTurn(ByteLink& link, const std::atomic<bool>& stop);
    // After the request, until the server hangs up or `stop`; bytes meanwhile are recorded as a
    // second request on the connection.
    void WaitHangUp(ByteLink& link, const std::atomic<bool>& stop, bool answered);

    // ---- the test's side
    void Hold();
    // A request is open on the device while the answers are held.
    bool WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void Release();

private:
    const std::shared_ptr<Violations> m_violations;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_open = 0;
    std::string m_current;
    bool m_holding = false;
};

}  // namespace sim
