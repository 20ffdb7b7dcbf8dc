#pragma once
// A wake-up signal for a thread that sleeps in poll(): an eventfd that stays readable from
// Signal() until Clear(), like a manual-reset event.
#include "platform/unique_fd.h"

class CWakeup {
public:
    CWakeup();
    bool Valid() const { return m_fd.Valid(); }
    // Why the eventfd could not be made (errno of that call), 0 when it was.
    int Error() const { return m_error; }
    int Fd() const { return m_fd.Get(); }
    void Signal();
    void Clear();

private:
    UniqueFd m_fd;
    int m_error = 0;
};
