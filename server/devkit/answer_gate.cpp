#include "server/devkit/answer_gate.h"

#include "common/timeouts.h"

namespace devkit {

namespace {
constexpr int kDropReads = 64;
// Within this of the last request's end a drain is left out: see Begin.
constexpr auto kJustEnded = std::chrono::milliseconds(1);
}

CAnswerGate::CAnswerGate(std::string settleKey, std::chrono::milliseconds designed)
    : m_settleKey(std::move(settleKey)), m_designed(designed) {}

bool CAnswerGate::Begin(Lock& lock) {
    if (m_busy) return false;
    m_busy = true;
    // Nothing else can begin meanwhile; what arrives is dropped while not accepting.
    while (std::chrono::steady_clock::now() < m_settleUntil) m_changed.wait_until(lock, m_settleUntil);
    // What came since the last request is dropped, as the link's thread drops it (bounded, so
    // that a device that never stops talking cannot hold the request). Right after a request
    // that ended without a time-out the drain is left out (one system call less a record of a
    // load): bytes that follow an answer that closely are a matter of microseconds either way,
    // which the drain would catch or not by chance.
    const bool justEnded = std::chrono::steady_clock::now() - m_ended < kJustEnded;
    for (int i = 0; i < kDropReads && m_source && !justEnded && ReadSource(lock, {}) == DirectRead::Received; ++i) {}
    m_accepting = true;
    return true;
}

bool CAnswerGate::Wait(Lock& lock, std::chrono::milliseconds limit, const std::function<bool()>& done) {
    if (!m_source) return m_changed.wait_for(lock, limit, done);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!m_source || ReadSource(lock, deadline) == DirectRead::Unavailable)
            return m_changed.wait_until(lock, deadline, done);
    }
    return true;
}

DirectRead CAnswerGate::ReadSource(Lock& lock, std::chrono::steady_clock::time_point deadline) {
    IAnswerSource* source = m_source;
    ++m_reading;
    lock.unlock();
    const DirectRead got = source->ReceiveHere(deadline);
    lock.lock();
    if (--m_reading == 0 && !m_source) m_changed.notify_all();
    return got;
}

void CAnswerGate::ReadHere(Lock& lock, IAnswerSource* source) {
    m_source = source;
    // The source that goes may still be read by a waiting thread: it is left only when none does.
    if (!source) m_changed.wait(lock, [this] { return m_reading == 0; });
}

void CAnswerGate::End(const Lock&, bool timedOut) {
    m_busy = false;
    m_accepting = false;
    if (timedOut) m_settleUntil = std::chrono::steady_clock::now() + Timeout(m_settleKey, m_designed);
    m_ended = timedOut ? std::chrono::steady_clock::time_point{} : std::chrono::steady_clock::now();
    m_changed.notify_all();
}

}  // namespace devkit
