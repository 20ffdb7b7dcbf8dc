/*
 * Opens IPv4 sockets that play a listening, silent or refusing TCP server, a TCP client and a UDP
 * endpoint. Constructors build the socket in a local link and move it into the member only after
 * the bind has worked, so a failure leaves the peer invalid with port 0. Close-on-exec keeps the
 * sockets out of programs the tests start.
 */
#include "tests/sim/harness/net_peers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace sim {
namespace {
// Needed when binding to port 0, where the kernel picks the number: the real port can only be
// asked for afterwards, and comes in network byte order.
int BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}
}  // namespace

sockaddr_in LoopbackAddress(int port, const char* address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

TcpListenerPeer::TcpListenerPeer(int port, const char* address, int backlog) {
    ByteLink s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = LoopbackAddress(port, address);
    if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Fd(), backlog) != 0) return;
    m_port = BoundPort(s.Fd());
    m_fd = std::move(s);
}

ByteLink TcpListenerPeer::Accept(milliseconds limit) {
    pollfd p{m_fd.Fd(), POLLIN, 0};
    // Timeout and poll error both give an invalid link. Polling first is what bounds the wait, as
    // the listening socket itself is blocking.
    if (::poll(&p, 1, int(limit.count())) <= 0) return {};
    return ByteLink(::accept4(m_fd.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

// Linux admits backlog + 1 connections into the accept queue; SYNs beyond are dropped.
SilentTcpPeer::SilentTcpPeer() : m_listener(0, "127.0.0.1", 0) {
    // Backlog 0 leaves room for one connection, and four are attempted, so the queue fills and
    // nobody accepts from it. The sockets are non-blocking because a connect whose SYN is dropped
    // would otherwise hang the constructor; they stay members so that the place in the queue
    // remains taken.
    for (auto& link : m_queued) {
        link = ByteLink(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in a = LoopbackAddress(Port());
        ::connect(link.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
}

int RefusingTcpPort() {
    ByteLink s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = LoopbackAddress(0);
    ::bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    return BoundPort(s.Fd());  // closed again: nothing listens there
}

ByteLink TcpConnect(int port, const char* address, int receiveBuffer, const char* source) {
    ByteLink s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connect, since the TCP window scale is settled during the handshake.
    if (receiveBuffer > 0) ::setsockopt(s.Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source) {
        sockaddr_in from = LoopbackAddress(0, source);
        if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return {};
    }
    sockaddr_in a = LoopbackAddress(port, address);
    if (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return s;
}

UdpPeer::UdpPeer(const char* address, int port, bool share) {
    ByteLink s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = LoopbackAddress(port, address);
    int on = 1;
    // Must come before bind to have an effect. With port 0 the kernel picks a free port, so there
    // is nothing to share.
    if (share && port != 0) ::setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    m_port = BoundPort(s.Fd());
    m_fd = std::move(s);
}

bool UdpPeer::SendTo(const std::string& bytes, int port, const char* address) {
    sockaddr_in a = LoopbackAddress(port, address);
    return ::sendto(m_fd.Fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           ssize_t(bytes.size());
}

// An empty datagram and a timeout both return "", but only a timeout or poll error leaves fromPort
// untouched. The buffer is larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram
// is cut.
std::string UdpPeer::Receive(milliseconds limit, int* fromPort) {
    pollfd p{m_fd.Fd(), POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return {};
    char buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(m_fd.Fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

}  // namespace sim
