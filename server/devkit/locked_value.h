#pragma once
// A value that several threads read and replace whole, under a lock of its own: what a register's
// conversation keeps between messages (the threads of a device, and the devices that follow one
// another on its row).
#include <mutex>
#include <utility>

namespace devkit {

template <class T>
class CLockedValue {
public:
    T Get() const {
        std::lock_guard lock(m_lock);
        return m_value;
    }
    void Set(T value) {
        std::lock_guard lock(m_lock);
        m_value = std::move(value);
    }
    // The value before; `value` from now on.
    T Exchange(T value) {
        std::lock_guard lock(m_lock);
        return std::exchange(m_value, std::move(value));
    }

private:
    mutable std::mutex m_lock;
    T m_value{};
};

}  // namespace devkit
