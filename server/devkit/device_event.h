#pragma once
// A manual-reset event between a command thread and a port thread: set stays set until reset,
// and a wait always has a deadline. Links that answer one command at a time wait on it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace devkit {

class CDeviceEvent {
public:
    explicit CDeviceEvent(bool set = true) : m_set(set) {}
    void Set() {
        {
            std::lock_guard lock(m_mutex);
            m_set = true;
        }
        m_changed.notify_all();
    }
    void Reset() {
        std::lock_guard lock(m_mutex);
        m_set = false;
    }
    bool IsSet() const {
        std::lock_guard lock(m_mutex);
        return m_set;
    }
    // True when the event is set within `limit`.
    bool Wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_set; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set;
};

}  // namespace devkit
