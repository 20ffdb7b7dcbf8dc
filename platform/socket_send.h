#pragma once
// Sends on non-blocking sockets that wait for room up to a deadline, so a peer that stops
// reading cannot hold a sender for ever. Each returns 0 or the errno of the failure
// (ETIMEDOUT when the deadline passed first). SIGPIPE is never raised.
#include <chrono>
#include <cstddef>
#include <netinet/in.h>

using SendDeadline = std::chrono::steady_clock::time_point;

// Every byte of the buffer on a stream socket. `full`, when given, is called each time the socket
// takes nothing more and the send starts to wait for room.
int SendStream(int fd, const char* data, size_t length, SendDeadline deadline, void (*full)() = nullptr);
// One datagram to `to`.
int SendDatagram(int fd, const char* data, size_t length, const sockaddr_in& to, SendDeadline deadline);
