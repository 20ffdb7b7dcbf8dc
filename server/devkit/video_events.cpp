/*
 * Passes events from Push to the sender through a bounded queue and one worker thread. A single
 * mutex guards the queue and the stop flag. Push refuses events until Start clears that flag, and
 * again once Stop sets it.
 */
#include "server/devkit/video_events.h"

#include <chrono>
#include <exception>

#include "common/logger.h"
#include "common/timeouts.h"

namespace devkit {

const char* VideoPaymentName(int paymentType) {
    switch (paymentType) {
    case 0: return "Наличные";
    case 1: return "Чек";
    case 2: return "Кредит";
    case 3: return "Кредитная карта";
    default: return "";
    }
}

CVideoEventQueue::CVideoEventQueue(std::string logName, Sender sender)
    : m_logName(std::move(logName)), m_sender(std::move(sender)) {}

CVideoEventQueue::~CVideoEventQueue() { Stop(); }

void CVideoEventQueue::Start() {
    std::lock_guard lock(m_lock);
    // A second Start while the thread exists does nothing; after Stop has joined it, a new one can
    // start.
    if (m_thread.joinable()) return;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

void CVideoEventQueue::Stop() {
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
        m_events.clear();
    }
    m_changed.notify_all();
    // Joined without the lock, because Run must take it again to see m_stop.
    if (m_thread.joinable()) m_thread.join();
}

bool CVideoEventQueue::Push(int code, const HistoryRecord* record) {
    {
        std::lock_guard lock(m_lock);
        if (m_stop || m_events.size() >= kCapacity) return false;
        m_events.emplace_back(code, record ? *record : HistoryRecord{});
    }
    m_changed.notify_all();
    return true;
}

size_t CVideoEventQueue::Waiting() const {
    std::lock_guard lock(m_lock);
    // The event being sent has already left the queue and is not counted.
    return m_events.size();
}

void CVideoEventQueue::Run() {
    const auto period = Timeout("video.wait", std::chrono::milliseconds(1000));
    std::unique_lock lock(m_lock);
    while (!m_stop) {
        m_changed.wait_for(lock, period, [&] { return m_stop || !m_events.empty(); });
        while (!m_stop && !m_events.empty()) {
            std::pair<int, HistoryRecord> event = std::move(m_events.front());
            m_events.pop_front();
            // The sender runs unlocked, so a slow one does not block Push.
            lock.unlock();
            try {
                m_sender(event.first, event.second);
            } catch (const std::exception& e) {
                // An exception leaving the thread would end the process; here that event is lost
                // and the next one follows.
                LogPrint("%s %s", m_logName.c_str(), e.what());
            }
            lock.lock();
        }
    }
}

}  // namespace devkit
