#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/thread_priority.h"

namespace {
// Steps of nice below the thread that starts the background thread: well behind the server's own
// threads, yet a share of a busy machine's processor that wakes it within milliseconds. At 19 a
// few busy programs kept it off the processor for seconds, and the stop waits for its end.
constexpr int kBelow = 5;
constexpr int kLowest = 19;
}  // namespace

bool LowerToBackground() {
    // Linux keeps a nice value per thread: the calling thread's id is its "process" here, and a
    // new thread starts with its creator's.
    const id_t self = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    if (now == -1 && errno != 0) return false;
    return ::setpriority(PRIO_PROCESS, self, std::min(now + kBelow, kLowest)) == 0;
}
