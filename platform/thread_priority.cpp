#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>

bool RaiseToTimeCritical() {
    // Low in the real-time range: above normal threads, below the kernel's own helpers.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR) + 9;
    return pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
}
