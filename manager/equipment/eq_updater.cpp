#include "manager/equipment/eq_updater.h"

#include <exception>

CEqUpdater::CEqUpdater(std::function<void(int)> send, std::function<void()> abandon)
    : m_send(std::move(send)), m_abandon(std::move(abandon)), m_thread([this] { Run(); }) {}

CEqUpdater::~CEqUpdater() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_queue.clear();
        // Under the lock: the send cannot end and another command take the link meanwhile.
        if (m_busy && m_abandon) m_abandon();
    }
    m_wake.notify_all();
    m_thread.join();
}

void CEqUpdater::Post(int eqId) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(eqId);
    }
    m_wake.notify_all();
}

void CEqUpdater::Drain() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && !m_busy; });
}

void CEqUpdater::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop) break;
        int eqId = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        lock.unlock();
        try {
            m_send(eqId);
        } catch (const std::exception&) {
            // A failed update is silent: the row is in the database already.
        }
        lock.lock();
        m_busy = false;
        m_idle.notify_all();
    }
    m_busy = false;
    m_idle.notify_all();
}
