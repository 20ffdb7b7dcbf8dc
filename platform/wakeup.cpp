#include "platform/wakeup.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>

CWakeup::CWakeup() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_error(m_fd.Valid() ? 0 : errno) {}

void CWakeup::Signal() {
    uint64_t one = 1;
    if (m_fd && ::write(m_fd.Get(), &one, sizeof one) < 0) {
        // The counter is already at its maximum: the fd is readable anyway.
    }
}

void CWakeup::Clear() {
    uint64_t value = 0;
    if (m_fd && ::read(m_fd.Get(), &value, sizeof value) < 0) {
        // Nothing pending.
    }
}
