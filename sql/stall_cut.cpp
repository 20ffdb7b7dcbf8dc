#include "sql/stall_cut.h"

#include "common/timeouts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct OpenSocket {
    int fd;
    unsigned long inode;
};

// The sockets the process holds now, by descriptor and inode, read from the names /proc gives
// its descriptors (no descriptor of another thread is touched).
std::vector<OpenSocket> OpenSockets() {
    std::vector<OpenSocket> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long fd = std::strtol(name.c_str(), &end, 10);
        if (!end || *end) continue;
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        unsigned long inode = 0;
        if (linkError || std::sscanf(target.c_str(), "socket:[%lu]", &inode) != 1) continue;
        out.push_back({int(fd), inode});
    }
    return out;
}

// A descriptor of its own for the socket listed, or -1 when the listed descriptor has been closed
// (or given to something else) since: what is done through it reaches that socket only.
int OwnDescriptor(const OpenSocket& s) {
    const int own = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return -1;
    struct stat st {};
    if (::fstat(own, &st) == 0 && S_ISSOCK(st.st_mode) && static_cast<unsigned long>(st.st_ino) == s.inode) return own;
    ::close(own);
    return -1;
}

int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The socket file a Unix socket is connected to; empty for any other socket.
std::string PeerFile(int fd) {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX ||
        length <= offsetof(sockaddr_un, sun_path) || peer.sun_path[0] == '\0')
        return {};
    return std::string(peer.sun_path, strnlen(peer.sun_path, length - offsetof(sockaddr_un, sun_path)));
}

int PeerPort(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
    if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    return -1;
}

// The descriptor the thread `tid` of this process waits on in its system call now: the one of a
// poll on a single descriptor (how the drivers wait for an answer), or the first argument of a
// read; -1 when it is in no such call, or its call cannot be read.
int WaitedOn(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number, first, second;
    if (!(file >> number >> first >> second)) return -1;   // "running", or gone
    char* end = nullptr;
    const long call = std::strtol(number.c_str(), &end, 10);
    if (*end) return -1;
    const unsigned long long a0 = std::strtoull(first.c_str(), nullptr, 16), a1 = std::strtoull(second.c_str(), nullptr, 16);
    if (call == SYS_read || call == SYS_recvfrom || call == SYS_recvmsg) return a0 <= 0x7fffffff ? int(a0) : -1;
#ifdef SYS_poll
    const bool poll = call == SYS_poll || call == SYS_ppoll;
#else
    const bool poll = call == SYS_ppoll;
#endif
    if (!poll || a1 != 1) return -1;
    // Copied through the kernel: the thread may have left the call and its frame meanwhile.
    pollfd waited{};
    iovec local{&waited, sizeof waited}, remote{reinterpret_cast<void*>(a0), sizeof waited};
    if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != ssize_t(sizeof waited)) return -1;
    return waited.fd;
}

// A TCP socket's TCP_USER_TIMEOUT; 0 for one that has none set, or is no TCP socket.
unsigned UserTimeout(int fd) {
    unsigned value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &length) == 0 ? value : 0;
}

// Whether a socket the process holds now carries `mark`.
bool MarkHeld(unsigned mark) {
    for (const OpenSocket& s : OpenSockets()) {
        const int own = OwnDescriptor(s);
        if (own < 0) continue;
        const bool held = UserTimeout(own) == mark;
        ::close(own);
        if (held) return true;
    }
    return false;
}

// The marks of the watches alive, and the next to hand out: each watch's is its own.
std::mutex g_marksLock;
std::set<unsigned> g_marks;
unsigned g_nextMark = 0;
// sql.silent_peer and a try's number in milliseconds: a connection's own, and the bound on a peer
// gone silent as a whole (a cable pulled, a machine stopped). The kernel gives the connection up
// only once what it sent has gone unacknowledged that long, never for an answer that is slow.
constexpr unsigned kMarkCount = 1u << 20;

unsigned FirstMark() {
    const long long bound = Timeout("sql.silent_peer", std::chrono::milliseconds(120'000)).count();
    return static_cast<unsigned>(std::clamp<long long>(bound, 1000, 86'400'000));
}

unsigned TakeMark() {
    std::lock_guard lock(g_marksLock);
    const unsigned first = FirstMark();
    for (;;) {
        const unsigned mark = first + g_nextMark++ % kMarkCount;
        if (!g_marks.count(mark) && !MarkHeld(mark)) {
            g_marks.insert(mark);
            return mark;
        }
    }
}

void GiveMark(unsigned mark) {
    std::lock_guard lock(g_marksLock);
    g_marks.erase(mark);
}

}  // namespace

CStallCut::CStallCut(int port, std::string socketFile, bool marked, std::chrono::milliseconds span)
    : m_port(port), m_socketFile(std::move(socketFile)), m_span(span), m_mark(marked ? TakeMark() : 0) {
    for (const OpenSocket& s : OpenSockets()) m_before.insert(s.inode);
    // The login is the first call: it lasts until Settle.
    m_callSince = Now();
    m_caller = ::gettid();
    m_thread = std::thread([this] { Watch(); });
}

CStallCut::Waiting::Waiting(CStallCut* watch) : m_watch(watch) {
    if (!m_watch) return;
    m_watch->m_caller = ::gettid();
    m_watch->m_callSince = Now();
}

CStallCut::Waiting::~Waiting() {
    if (m_watch) m_watch->m_callSince = 0;
}

CStallCut::~CStallCut() {
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
    if (m_mark) GiveMark(m_mark);
}

bool CStallCut::MayBeOwn(int fd) const {
    if (m_mark) return UserTimeout(fd) == m_mark;
    if (!m_socketFile.empty()) return PeerFile(fd) == m_socketFile;
    return PeerPort(fd) == m_port;
}

void CStallCut::Settle() {
    std::lock_guard lock(m_lock);
    std::set<unsigned long> own;
    for (const OpenSocket& s : OpenSockets()) {
        if (m_before.count(s.inode)) continue;
        const int fd = OwnDescriptor(s);
        if (fd < 0) continue;
        if (MayBeOwn(fd)) own.insert(s.inode);
        ::close(fd);
    }
    m_only = std::move(own);
    m_settled = true;
    m_callSince = 0;
}

void CStallCut::GiveUp() {
    {
        std::lock_guard lock(m_lock);
        m_givenUp = true;
        // What it waits on now is shut before the caller goes on.
        CutStalled();
    }
    m_changed.notify_all();
}

void CStallCut::Watch() {
    // Looked at a few times a span: the wait it ends lasts the span and a fraction of it more.
    // Given up, often: a socket it is yet to wait on is shut at once.
    const auto quick = std::chrono::milliseconds(20);
    const auto step = std::clamp(m_span / 5, quick, std::chrono::milliseconds(500));
    std::unique_lock lock(m_lock);
    for (;;) {
        if (m_span.count() == 0 && !m_givenUp)
            m_changed.wait(lock, [this] { return m_stop || m_givenUp; });
        else
            m_changed.wait_for(lock, m_givenUp ? quick : step, [this] { return m_stop; });
        if (m_stop) return;
        CutStalled();
    }
}

void CStallCut::CutStalled() {
    const int64_t since = m_callSince.load();
    const bool callStalled = m_givenUp || (m_span.count() > 0 && since != 0 &&
                                           std::chrono::steady_clock::duration(Now() - since) >= std::chrono::steady_clock::duration(m_span));
    // The sockets that may be the connection's, each with a descriptor of the watch's own.
    std::vector<std::pair<OpenSocket, int>> own;
    for (const OpenSocket& s : OpenSockets()) {
        if (m_settled ? !m_only.count(s.inode) : m_before.count(s.inode) > 0) continue;
        const int fd = OwnDescriptor(s);
        if (fd < 0) continue;
        if (MayBeOwn(fd))
            own.push_back({s, fd});
        else
            ::close(fd);
    }
    // Unmarked, another connection may have opened one to the same place meanwhile: the
    // connection's own is the one its thread waits on (none while it waits on none of them).
    const int waited = !m_mark && !own.empty() ? WaitedOn(m_caller.load()) : -1;
    for (const auto& [listed, fd] : own) {
        if (!m_mark && listed.fd != waited) {
            ::close(fd);
            continue;
        }
        if (callStalled && !m_socketFile.empty() && PeerFile(fd) == m_socketFile) {
            if (!m_givenUp) m_cut = true;
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            continue;
        }
        tcp_info info{};
        socklen_t length = sizeof info;
        // Milliseconds since data last went out and last came in (in the kernel's ticks: a request
        // sent at once after the answer before reads as sent with it): nothing came in after what
        // it sent last.
        if (m_givenUp) {
            // Whatever its state: a login still connecting ends as well.
            ::shutdown(fd, SHUT_RDWR);
        } else if (m_span.count() > 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                   info.tcpi_state == TCP_ESTABLISHED && info.tcpi_last_data_sent <= info.tcpi_last_data_recv &&
                   std::chrono::milliseconds(info.tcpi_last_data_sent) >= m_span) {
            // Told before the driver can see its wait end.
            m_cut = true;
            ::shutdown(fd, SHUT_RDWR);
        }
        ::close(fd);
    }
}
