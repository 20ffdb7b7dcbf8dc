/*
 * Passes requests from a command thread to the port thread through one slot, keeping the link's
 * own request apart from the command's. Exchange places a command and sleeps, Take hands it out
 * and marks it sent, and Finish or Resync ends it and wakes the sleeper. The sleeper compares
 * serial numbers, so it sees that its request has ended even if the slot has moved on by then.
 */
#include "server/devkit/exchange_slot.h"

namespace devkit {

CExchangeSlot::CExchangeSlot(size_t capacity) : m_capacity(capacity) {}

CExchangeSlot::Lock CExchangeSlot::Hold() { return Lock(m_mutex); }

bool CExchangeSlot::Busy(const Lock&) const { return m_link.has_value() || m_state == CommandState::Sent; }

bool CExchangeSlot::WaitIdle(std::chrono::milliseconds limit) {
    Lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return !Busy(lock); });
}

bool CExchangeSlot::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    Lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, done);
}

void CExchangeSlot::Changed(const Lock&) { m_changed.notify_all(); }

bool CExchangeSlot::Exchange(std::string request, std::chrono::milliseconds limit,
                             const std::function<void()>& prepare) {
    if (request.size() > m_capacity) return false;
    Lock lock(m_mutex);
    // Busy does not count a command that is placed but not yet sent, so the test for None keeps a
    // second command from overwriting it.
    if (!m_changed.wait_for(lock, limit, [&] { return !Busy(lock) && m_state == CommandState::None; }))
        return false;
    if (prepare) prepare();
    m_command = std::move(request);
    m_state = CommandState::Waiting;
    const uint64_t mine = ++m_serial;
    if (m_changed.wait_for(lock, limit, [&] { return m_ended >= mine; })) return m_ok;
    m_state = CommandState::None;  // withdrawn: the link must not send it any more
    m_ended = mine;
    return false;
}

bool CExchangeSlot::Take(const Lock&, std::string& out) {
    // Both branches copy and leave the request in place, so another Take can send it again until
    // it is finished or replaced.
    if (m_link) {
        out = *m_link;
        return true;
    }
    if (m_state == CommandState::None) return false;
    m_state = CommandState::Sent;
    out = m_command;
    return true;
}

bool CExchangeSlot::Put(const Lock&, std::string request) {
    if (request.size() > m_capacity) return false;
    m_link = std::move(request);
    return true;
}

void CExchangeSlot::EndCommand(bool ok) {
    m_state = CommandState::None;
    m_ended = m_serial;
    m_ok = ok;
    m_changed.notify_all();
}

void CExchangeSlot::Finish(const Lock&) {
    m_link.reset();
    if (m_state == CommandState::Sent) EndCommand(true);
    m_changed.notify_all();
}

void CExchangeSlot::Resync(const Lock&, std::string request) {
    if (m_state == CommandState::Sent) EndCommand(false);
    m_link = std::move(request);
}

}  // namespace devkit
