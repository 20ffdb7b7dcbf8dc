/*
 * Sends without blocking and, when the socket is full, sleeps in poll until there is room or the
 * deadline passes. Both senders loop over the same wait helper, whose 0 means try again. The
 * deadline is looked at only after a send found no room, so data that fits at once goes out even
 * when it has passed.
 */
#include "platform/socket_send.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace {
// After a send that failed with `error`: 0 when it may be tried again, else the error to give.
int WaitForRoom(int fd, int error, SendDeadline deadline) {
    if (error == EINTR) return 0;
    if (error != EAGAIN && error != EWOULDBLOCK) return error;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    // Less than one millisecond left truncates to 0 and counts as expired. A failed poll returns 0
    // too, so the next send decides.
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) == 0) return ETIMEDOUT;
    return 0;
}
}  // namespace

int SendStream(int fd, const char* data, size_t length, SendDeadline deadline, void (*full)()) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += size_t(n);
            continue;
        }
        const int error = errno;
        if (full && (error == EAGAIN || error == EWOULDBLOCK)) full();
        if (int failed = WaitForRoom(fd, error, deadline)) return failed;
    }
    return 0;
}

int SendDatagram(int fd, const char* data, size_t length, const sockaddr_in& to, SendDeadline deadline) {
    for (;;) {
        if (::sendto(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) >= 0)
            return 0;
        if (int error = WaitForRoom(fd, errno, deadline)) return error;
    }
}
