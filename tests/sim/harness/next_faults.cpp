/*
 * Keeps one-shot orders that the test sets under the device's lock and the device uses up while
 * sending. Orders are mostly taken with std::exchange, which reads and clears in one step, so they
 * do not carry over to a later answer. The sending side does not lock, because its caller already
 * holds that same mutex.
 */
#include "tests/sim/harness/next_faults.h"

#include <algorithm>
#include <utility>

namespace sim {

void NextFaults::Corrupt(int count) {
    std::lock_guard lock(m_lock);
    m_corrupt = count;
}

void NextFaults::Split(size_t chunk, milliseconds gap) {
    std::lock_guard lock(m_lock);
    m_splitChunk = chunk;
    m_splitGap = gap;
}

void NextFaults::Delay(milliseconds delay) {
    std::lock_guard lock(m_lock);
    m_delay = delay;
}

void NextFaults::Hold(size_t sendFirst) {
    std::lock_guard lock(m_lock);
    m_hold = true;
    m_holdAfter = sendFirst;
}

// Emptying m_held as it is sent makes a second Release do nothing and turns Holding() false. The
// rest goes without delay or split.
void NextFaults::Release(DeviceLoop& loop) {
    std::lock_guard lock(m_lock);
    if (!m_held.empty()) loop.Send(std::exchange(m_held, std::string()));
}

void NextFaults::Release(ByteLink& link) {
    std::lock_guard lock(m_lock);
    if (!m_held.empty()) link.Write(std::exchange(m_held, std::string()));
}

bool NextFaults::TakeCorrupt() {
    if (m_corrupt <= 0) return false;
    --m_corrupt;
    return true;
}

milliseconds NextFaults::TakeDelay() { return std::exchange(m_delay, milliseconds(0)); }

void NextFaults::Send(DeviceLoop& loop, std::string bytes, milliseconds late) {
    if (std::exchange(m_hold, false)) {
        // Hold(4) on a 10-byte answer sends 4 bytes and keeps 6. Hold(50) is cut to 10, so
        // everything goes and nothing is held.
        const size_t first = std::min(m_holdAfter, bytes.size());
        m_held = bytes.substr(first);
        bytes.resize(first);
        if (bytes.empty()) return;
    }
    // Only the chunk is reset: a chunk of 0 makes the loop write in one go, so the old gap no
    // longer matters.
    loop.Send(std::move(bytes), late + TakeDelay(), std::exchange(m_splitChunk, 0), m_splitGap);
}

// A hold takes precedence here: the first part goes in one piece, and a split ordered beside it
// stays for the next Write.
void NextFaults::Write(ByteLink& link, const std::string& bytes) {
    if (std::exchange(m_hold, false)) {
        const size_t first = std::min(m_holdAfter, bytes.size());
        m_held = bytes.substr(first);
        if (first > 0) link.Write(bytes.substr(0, first));
        return;
    }
    if (const size_t chunk = std::exchange(m_splitChunk, 0)) link.WriteSplit(bytes, chunk, m_splitGap);
    else link.Write(bytes);
}

}  // namespace sim
