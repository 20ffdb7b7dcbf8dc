#include "server/devkit/exchange_slot.h"

namespace devkit {

using Clock = std::chrono::steady_clock;

CExchangeSlot::CExchangeSlot(size_t capacity) : m_capacity(capacity) {}

CExchangeSlot::Lock CExchangeSlot::Hold() { return Lock(m_mutex); }

bool CExchangeSlot::WaitIdle(std::chrono::milliseconds limit) {
    Lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return !m_busy; });
}

bool CExchangeSlot::Exchange(std::string request, std::chrono::milliseconds limit,
                             const std::function<void()>& prepare) {
    if (request.size() > m_capacity) return false;
    Lock lock(m_mutex);
    if (!m_changed.wait_for(lock, limit, [&] { return !m_busy; })) return false;
    if (prepare) prepare();
    m_request = std::move(request);
    m_busy = true;
    const uint64_t mine = ++m_serial;
    m_command = mine;
    m_commandDropped = false;
    bool done = m_changed.wait_for(lock, limit, [&] { return m_finished >= mine || m_commandDropped; });
    bool ok = done && !m_commandDropped;
    m_command = 0;
    return ok;
}

bool CExchangeSlot::Take(const Lock&, std::string& out) {
    if (!m_busy) return false;
    out = m_request;
    m_taken = m_serial;
    return true;
}

bool CExchangeSlot::Put(const Lock&, std::string request) {
    if (request.size() > m_capacity) return false;
    if (m_busy && m_taken != m_serial && m_command == m_serial) {
        m_commandDropped = true;
        m_changed.notify_all();
    }
    m_request = std::move(request);
    m_busy = true;
    ++m_serial;
    return true;
}

void CExchangeSlot::Finish(const Lock&) {
    m_busy = false;
    m_finished = m_serial;
    m_changed.notify_all();
}

}  // namespace devkit
