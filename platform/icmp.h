#pragma once
// One ICMP echo, as the reachability check of the client socket sends it: a raw ICMP socket
// when the process may open one (root or CAP_NET_RAW), else the kernel's unprivileged ping
// socket when the system allows it; with neither the check cannot be made (Unavailable).
#include <chrono>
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
