/*
 * Asks the kernel over a sock_diag netlink socket for one loopback TCP connection and turns its
 * single reply into queue counts, keeping "no such connection" apart from "could not ask".
 */
#include "tests/support/tcp_queues.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

std::optional<TcpQueues> LoopbackTcpQueues(uint16_t localPort, uint16_t remotePort) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP this looks up one exact connection, so one recv is enough for the answer.
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    // Ports and addresses go in network byte order, seen from the queried end; swapping the ports
    // would describe the peer's socket.
    ask.request.id.idiag_sport = htons(localPort);
    ask.request.id.idiag_dport = htons(remotePort);
    ask.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    // Both halves must say "no cookie", or the kernel compares them with the socket's own and
    // refuses a mismatch.
    ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.Get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask)
        return std::nullopt;
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = ::recv(fd.Get(), reply, sizeof reply, 0);
    if (n < ssize_t(sizeof(nlmsghdr))) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(header, size_t(n))) return std::nullopt;
    if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        nlmsgerr error;
        std::memcpy(&error, NLMSG_DATA(header), sizeof error);
        // ENOENT is a real answer: default counts with established false, not nullopt.
        if (error.error == -ENOENT) return TcpQueues{};
        return std::nullopt;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    inet_diag_msg found;
    std::memcpy(&found, NLMSG_DATA(header), sizeof found);
    TcpQueues q;
    q.established = found.idiag_state == TCP_ESTABLISHED;
    q.unread = found.idiag_rqueue;
    // Counts unsent bytes too: 1000 written with 400 acknowledged gives 600.
    q.unacked = found.idiag_wqueue;
    return q;
}
