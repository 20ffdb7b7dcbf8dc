#pragma once
// The simulator's end of a byte stream (a pty master, a TCP connection): blocking reads with
// deadlines, writes whole or in chunks, and the faults a device can show (going silent is
// simply not writing; hanging up is Close).
#include "platform/unique_fd.h"

#include <chrono>
#include <string>

namespace sim {

using std::chrono::milliseconds;

class ByteLink {
public:
    ByteLink() = default;
    explicit ByteLink(int fd) : m_fd(fd) {}
    ByteLink(ByteLink&&) = default;
    ByteLink& operator=(ByteLink&&) = default;

    bool Valid() const { return m_fd.Valid(); }
    int Fd() const { return m_fd.Get(); }
    // Every byte, waiting for room as needed (at most `limit`).
    bool Write(const std::string& bytes, milliseconds limit = milliseconds(5000));
    // The bytes in chunks of `chunk` with `gap` between them (a slow or fragmenting device).
    bool WriteSplit(const std::string& bytes, size_t chunk, milliseconds gap);
    // What arrives within `limit` (at least one byte unless the time runs out or the end came).
    std::string ReadSome(milliseconds limit = milliseconds(5000));
    // Exactly n bytes unless the time runs out or the stream ends first (then what came).
    std::string ReadExactly(size_t n, milliseconds limit = milliseconds(5000));
    // Everything that arrives until `quiet` passes without a byte.
    std::string ReadUntilQuiet(milliseconds quiet, milliseconds limit = milliseconds(10000));
    // True when the other side ends the stream (or resets it) within `limit`; data is discarded.
    bool WaitClosed(milliseconds limit = milliseconds(5000));
    // What is waiting to be read within `limit`, without taking it.
    enum class Waiting { Nothing, Bytes, Ended };
    Waiting Peek(milliseconds limit) const;
    void ShutdownWrite();
    void Close() { m_fd.Reset(); }

private:
    // Waits for `events`; false on time-out.
    bool WaitFor(short events, std::chrono::steady_clock::time_point deadline) const;
    UniqueFd m_fd;
};

}  // namespace sim
