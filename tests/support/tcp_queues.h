#pragma once
// The kernel's own counts of one TCP connection on loopback, asked of the socket diagnostics
// (netlink), for tests that need to know where the bytes are rather than guess it from time:
// how many the program at that end has not read yet, and how many the other end has not
// acknowledged yet.
#include <cstdint>
#include <optional>

struct TcpQueues {
    bool established = false;   // false: the end is gone, or closing
    uint32_t unread = 0;        // received, not yet read by the program
    uint32_t unacked = 0;       // written, not yet acknowledged by the other end
};

// The end of a 127.0.0.1 connection bound to localPort and connected to remotePort (one that does
// not exist is not established); nothing when the kernel could not be asked.
std::optional<TcpQueues> LoopbackTcpQueues(uint16_t localPort, uint16_t remotePort);
