#pragma once
// One ICMP echo, as the reachability check of the client socket sends it: a raw ICMP socket
// when the process may open one (root or CAP_NET_RAW), else the kernel's unprivileged ping
// socket when the system allows it; with neither the check cannot be made (Unavailable).
#include <chrono>
#include <cstddef>
#include <cstdint>

enum class IcmpStatus {
    Reply,        // an echo reply came from the target
    Foreign,      // the answer came from another host (an echo reply or an error about our echo)
    NoReply,      // nothing within the wait
    Unavailable,  // no ICMP socket may be opened by this process
    Failed,       // the socket could not be opened or the echo not sent (error holds errno)
};

struct IcmpResult {
    IcmpStatus status = IcmpStatus::NoReply;
    int error = 0;
};

// target: IPv4 address in network order. The echo carries no data.
IcmpResult IcmpEcho(uint32_t target, std::chrono::milliseconds wait);

// What one received ICMP packet says about our echo (id, sequence): Reply, Foreign, or NoReply
// when it is not about it. withIpHeader: the packet starts with its IP header (raw sockets);
// the ping socket's packets do not, and its echo id is the kernel's, so only the sequence counts.
IcmpStatus ClassifyIcmpAnswer(const uint8_t* packet, size_t length, bool withIpHeader, uint32_t source,
                              uint32_t target, uint16_t id, uint16_t sequence);
