#pragma once
// Faults a test orders for a serial device's next answers: a wrong check, the bytes in pieces,
// the answer late. The test's calls take the device's lock; the device spends the faults with
// that lock held as it sends, so an order applies to exactly the answer that comes next.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "tests/sim/harness/byte_link.h"
#include "tests/sim/harness/device_loop.h"

namespace sim {

class NextFaults {
public:
    explicit NextFaults(std::mutex& lock) : m_lock(lock) {}
    NextFaults(const NextFaults&) = delete;
    NextFaults& operator=(const NextFaults&) = delete;

    // ---- from the test
    // The next `count` answers carry a wrong check (the device decides how it spoils it).
    void Corrupt(int count = 1);
    // The next answer goes in pieces of `chunk` bytes, `gap` apart.
    void Split(size_t chunk, milliseconds gap);
    // The next answer goes only after `delay`.
    void Delay(milliseconds delay);
    // Of the next answer only the first `sendFirst` bytes go; the rest waits for Release(), so
    // that a test decides what the host is doing when it comes.
    void Hold(size_t sendFirst = 0);
    // The rest held back goes now, through the device's loop.
    void Release(DeviceLoop& loop);
    // The same straight onto the link, for a device that writes its frames itself (Write).
    void Release(ByteLink& link);
    // With the device's lock held: part of an answer is held back, the device still at work on it.
    bool Holding() const { return !m_held.empty(); }

    // ---- from the device, its lock held
    // True when the answer being built is to carry a wrong check (one of the count is spent).
    bool TakeCorrupt();
    // The delay ordered (0 when none); it is spent.
    milliseconds TakeDelay();
    // Through the device's loop: late by `late` and the delay ordered, in pieces when a split was
    // ordered, or held back in part when a hold was; all are spent.
    void Send(DeviceLoop& loop, std::string bytes, milliseconds late = {});
    // Straight onto the link, in pieces when a split was ordered, or held back in part when a hold
    // was (spent). The delay is left to the caller, who may want to let the lock go while it waits
    // (TakeDelay).
    void Write(ByteLink& link, const std::string& bytes);

private:
    std::mutex& m_lock;
    int m_corrupt = 0;
    size_t m_splitChunk = 0;
    milliseconds m_splitGap{0};
    milliseconds m_delay{0};
    bool m_hold = false;
    size_t m_holdAfter = 0;
    std::string m_held;
};

}  // namespace sim
