#include "server/devkit/answer_gate.h"

#include "common/timeouts.h"

namespace devkit {

CAnswerGate::CAnswerGate(std::string settleKey, std::chrono::milliseconds designed)
    : m_settleKey(std::move(settleKey)), m_designed(designed) {}

bool CAnswerGate::Begin(Lock& lock) {
    if (m_busy) return false;
    m_busy = true;
    // Nothing else can begin meanwhile; what arrives is dropped while not accepting.
    while (std::chrono::steady_clock::now() < m_settleUntil) m_changed.wait_until(lock, m_settleUntil);
    m_accepting = true;
    return true;
}

bool CAnswerGate::Wait(Lock& lock, std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return m_changed.wait_for(lock, limit, done);
}

void CAnswerGate::End(const Lock&, bool timedOut) {
    m_busy = false;
    m_accepting = false;
    if (timedOut) m_settleUntil = std::chrono::steady_clock::now() + Timeout(m_settleKey, m_designed);
    m_changed.notify_all();
}

}  // namespace devkit
