/*
 * Reads and writes a descriptor under time limits, so that a stuck peer fails a test instead of
 * hanging it. The methods turn their limit into a deadline on the steady clock and wait through
 * WaitFor, so interrupted or partial transfers do not extend the time. Reads report trouble by
 * returning less, or nothing; writes return false.
 */
#include "tests/sim/harness/byte_link.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace sim {
using Clock = std::chrono::steady_clock;

bool ByteLink::WaitFor(short events, Clock::time_point deadline) const {
    for (;;) {
        // Recomputed each round, so a poll interrupted by a signal resumes with only the time
        // left. With less than a millisecond left this is 0, and poll checks once without waiting.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left < 0) return false;
        pollfd p{m_fd.Get(), events, 0};
        int n = ::poll(&p, 1, int(left));
        // poll also reports hang-ups and errors here, so true means the next call has something to
        // tell, not that data is there.
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

bool ByteLink::Write(const std::string& bytes, milliseconds limit) {
    auto deadline = Clock::now() + limit;
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process. A pty is no socket, so send fails with ENOTSOCK and plain write takes over.
        ssize_t n = ::send(m_fd.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = ::write(m_fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (!WaitFor(POLLOUT, deadline)) return false;
    }
    return true;
}

// Seven bytes in chunks of 3 go out as 3, 3 and 1 with two gaps. The chunk must be above zero,
// since the loop advances by it.
bool ByteLink::WriteSplit(const std::string& bytes, size_t chunk, milliseconds gap) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        if (at) std::this_thread::sleep_for(gap);
        if (!Write(bytes.substr(at, chunk))) return false;
    }
    return true;
}

std::string ByteLink::ReadSome(milliseconds limit) {
    char buffer[65536];
    if (!WaitFor(POLLIN, Clock::now() + limit)) return {};
    ssize_t n = ::read(m_fd.Get(), buffer, sizeof buffer);
    // Time-out, end of stream and error all come back as an empty string.
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

std::string ByteLink::ReadExactly(size_t n, milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::string out;
    char buffer[65536];
    while (out.size() < n && WaitFor(POLLIN, deadline)) {
        // Never asks for more than is missing, so later bytes stay queued for the next read.
        ssize_t got = ::read(m_fd.Get(), buffer, std::min(sizeof buffer, n - out.size()));
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) break;
        out.append(buffer, size_t(got));
    }
    return out;
}

std::string ByteLink::ReadUntilQuiet(milliseconds quiet, milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::string out;
    char buffer[65536];
    // The quiet window restarts after each read but never passes the overall deadline. With quiet
    // at 50 ms and bytes at 0, 40 and 80 ms, it returns at about 130 ms.
    while (Clock::now() < deadline && WaitFor(POLLIN, std::min(deadline, Clock::now() + quiet))) {
        ssize_t got = ::read(m_fd.Get(), buffer, sizeof buffer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) break;
        out.append(buffer, size_t(got));
    }
    return out;
}

bool ByteLink::WaitClosed(milliseconds limit) {
    auto deadline = Clock::now() + limit;
    char buffer[65536];
    while (WaitFor(POLLIN, deadline)) {
        ssize_t got = ::read(m_fd.Get(), buffer, sizeof buffer);
        // A read of 0 is an orderly end; an error other than EAGAIN or EINTR, such as a reset,
        // counts as closed too.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

ByteLink::Waiting ByteLink::Peek(milliseconds limit) const {
    if (!WaitFor(POLLIN, Clock::now() + limit)) return Waiting::Nothing;
    char byte = 0;
    // MSG_PEEK leaves the byte in the queue for the next real read. recv works on sockets, so this
    // is for TCP links.
    const ssize_t got = ::recv(m_fd.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return Waiting::Bytes;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Waiting::Nothing;
    return Waiting::Ended;
}

void ByteLink::ShutdownWrite() { ::shutdown(m_fd.Get(), SHUT_WR); }

}  // namespace sim
