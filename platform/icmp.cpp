/*
 * Sends one ICMP echo and waits for an answer about it. IcmpEcho opens a socket, sends, and lets
 * AwaitAnswer pass each received packet to ClassifyIcmpAnswer, where NoReply means "not about our
 * echo, keep waiting". The raw flag set on opening travels along, because it decides whether an IP
 * header precedes the message and whether the id can be compared.
 */
#include "platform/icmp.h"

#include "platform/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

// The Internet checksum: big-endian 16-bit words are summed, carries folded back in, and the
// result inverted. An echo request with id 1 and sequence 1 sums to 0x0800 + 1 + 1 = 0x0802,
// giving 0xF7FD.
uint16_t Checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
    // An odd last byte counts as the high half of a word padded with zero.
    if (length & 1) sum += uint32_t(data[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(uint16_t(~sum));
}

struct EchoSocket {
    UniqueFd fd;
    bool raw = false;
};

// Errors that mean this kind of socket is not available to the process, as opposed to a real
// failure. Only these lead on to the ping socket, and only these end in Unavailable.
bool Denied(int error) { return error == EPERM || error == EACCES || error == EPROTONOSUPPORT; }

// Raw first (it also sees errors about our echo from routers), then the ping socket.
IcmpResult OpenEchoSocket(EchoSocket& out) {
    out.fd.Reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (out.fd) {
        out.raw = true;
        // Reply merely stands for success here; IcmpEcho tests the descriptor and ignores this
        // value.
        return {IcmpStatus::Reply, 0};
    }
    int error = errno;
    if (!Denied(error)) return {IcmpStatus::Failed, error};
    out.fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (out.fd) return {IcmpStatus::Reply, 0};
    error = errno;
    return {Denied(error) ? IcmpStatus::Unavailable : IcmpStatus::Failed, error};
}

uint16_t NextId() {
    static std::atomic<uint16_t> counter{0};
    // Tells apart echoes of different processes and of calls in one process. The value wraps at 16
    // bits: pid 3000 starts at 93000 - 65536 = 27464.
    return uint16_t(::getpid() * 31 + counter++);
}

struct Echo {
    uint16_t id, sequence;
};

bool SendEcho(int fd, uint32_t target, Echo echo) {
    icmphdr header{};
    header.type = ICMP_ECHO;
    header.un.echo.id = htons(echo.id);
    header.un.echo.sequence = htons(echo.sequence);
    // Must come last, with the other fields filled in and the checksum field still zero.
    header.checksum = Checksum(reinterpret_cast<const uint8_t*>(&header), sizeof header);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = target;
    return ::sendto(fd, &header, sizeof header, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(sizeof header);
}

bool IsOurEcho(const icmphdr& h, Echo echo, bool checkId) {
    return ntohs(h.un.echo.sequence) == echo.sequence && (!checkId || ntohs(h.un.echo.id) == echo.id);
}

IcmpStatus AwaitAnswer(const EchoSocket& s, uint32_t target, Echo echo, Clock::time_point deadline) {
    uint8_t buffer[1500];
    for (;;) {
        // Computed anew each round, so that unrelated packets and interrupted polls do not
        // lengthen the wait. Less than a whole millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return IcmpStatus::NoReply;
        pollfd p{s.fd.Get(), POLLIN, 0};
        int n = ::poll(&p, 1, int(left));
        if (n < 0 && errno != EINTR) return IcmpStatus::NoReply;
        if (n <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t got = ::recvfrom(s.fd.Get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
        if (got <= 0) continue;
        IcmpStatus status =
            ClassifyIcmpAnswer(buffer, size_t(got), s.raw, from.sin_addr.s_addr, target, echo.id, echo.sequence);
        if (status != IcmpStatus::NoReply) return status;
    }
}
}  // namespace

IcmpResult IcmpEcho(uint32_t target, std::chrono::milliseconds wait) {
    EchoSocket s;
    IcmpResult opened = OpenEchoSocket(s);
    if (!s.fd) return opened;
    static std::atomic<uint16_t> sequence{0};
    Echo echo{NextId(), uint16_t(++sequence)};
    if (!SendEcho(s.fd.Get(), target, echo)) return {IcmpStatus::Failed, errno};
    return {AwaitAnswer(s, target, echo, Clock::now() + wait), 0};
}

IcmpStatus ClassifyIcmpAnswer(const uint8_t* data, size_t length, bool raw, uint32_t source, uint32_t target,
                              uint16_t id, uint16_t sequence) {
    Echo echo{id, sequence};
    size_t offset = 0;
    if (raw) {
        if (length < sizeof(iphdr)) return IcmpStatus::NoReply;
        // A first byte of 0x45 gives 5 words, so the ICMP header starts at byte 20; IP options
        // move it further.
        offset = size_t(data[0] & 0x0F) * 4;  // IHL: header length in 32-bit words
    }
    if (length < offset + sizeof(icmphdr)) return IcmpStatus::NoReply;
    icmphdr h;
    std::memcpy(&h, data + offset, sizeof h);
    if (h.type == ICMP_ECHOREPLY && IsOurEcho(h, echo, raw))
        return source == target ? IcmpStatus::Reply : IcmpStatus::Foreign;
    // A raw socket also sees echo requests, our own among them when the target is this machine,
    // and replies to other pings; neither answers our echo.
    if (!raw || h.type == ICMP_ECHO || h.type == ICMP_ECHOREPLY) return IcmpStatus::NoReply;
    // An error message quotes the IP header and the first 8 bytes of the packet it is about.
    size_t inner = offset + sizeof(icmphdr);
    if (length < inner + sizeof(iphdr)) return IcmpStatus::NoReply;
    // The quoted IP header may carry options as well. Without any, inner is 28 and quoted 48, so
    // such a packet needs at least 56 bytes.
    size_t quoted = inner + size_t(data[inner] & 0x0F) * 4;
    if (length < quoted + sizeof(icmphdr)) return IcmpStatus::NoReply;
    icmphdr original;
    std::memcpy(&original, data + quoted, sizeof original);
    // The quoted packet is our own request, so its id is compared too. The sender is not looked
    // at: an error about our echo is Foreign whoever reports it.
    return original.type == ICMP_ECHO && IsOurEcho(original, echo, true) ? IcmpStatus::Foreign
                                                                         : IcmpStatus::NoReply;
}

