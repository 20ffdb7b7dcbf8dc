/*
 * Runs one turn after another on its own thread: read, hand over, take the queue, write. Handler
 * calls and the m_out queue stay under the device's lock, while reading, delays, writes and pauses
 * happen outside it, so a test can take the lock during a late answer. Nothing is read while
 * answers go out, so host bytes then wait on the pty. The flags tested outside the lock are
 * atomics, which is how another thread can pause, silence or stop the loop.
 */
#include "tests/sim/harness/device_loop.h"

#include <algorithm>

#include "tests/sim/harness/test_scale.h"

namespace sim {

using namespace std::chrono_literals;

DeviceLoop::DeviceLoop(PtyPair& pty, std::mutex& lock, Handler onByte, std::function<void()> outOfTurn)
    : m_pty(pty), m_lock(lock), m_onByte(std::move(onByte)), m_outOfTurn(std::move(outOfTurn)) {
    m_thread = std::thread(&DeviceLoop::Run, this);
}

DeviceLoop::DeviceLoop(PtyPair& pty, std::mutex& lock, Handler onByte, Timing timing)
    : m_pty(pty), m_lock(lock), m_onByte(std::move(onByte)), m_timing(std::move(timing)) {
    m_thread = std::thread(&DeviceLoop::Run, this);
}

// The stop flag is looked at between turns only. A delay, a send in pieces or a pause already
// under way runs to its end before the join returns.
DeviceLoop::~DeviceLoop() {
    m_stop = true;
    m_thread.join();
}

void DeviceLoop::Send(std::string bytes, std::chrono::milliseconds delay, size_t chunk,
                      std::chrono::milliseconds gap) {
    m_out.push_back({std::move(bytes), delay, chunk, gap});
}

void DeviceLoop::SendMarked(std::string bytes, std::chrono::milliseconds delay, size_t chunk,
                            std::chrono::milliseconds gap) {
    m_out.push_back({std::move(bytes), delay, chunk, gap, true});
    m_markSentAt.reset();
}

void DeviceLoop::SetPaused(bool paused) {
    m_paused = paused;
    // On the loop's own thread, from a handler, waiting would never see m_parked, which that same
    // thread sets. Another thread must not hold the device's lock here: the loop may need it to
    // finish its read before it can park.
    if (!paused || std::this_thread::get_id() == m_thread.get_id()) return;
    const auto deadline = std::chrono::steady_clock::now() + Scaled(10s);
    while (!m_parked && !m_stop && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

void DeviceLoop::Run() {
    while (!m_stop) {
        if (m_paused) {
            m_parked = true;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        m_parked = false;
        const std::string bytes = m_pty.Master().ReadSome(20ms);
        const auto readAt = std::chrono::steady_clock::now();
        // Taken before the lock: the record of what was read may still be on its way.
        std::vector<std::optional<PtyPair::TimePoint>> writtenAt;
        if (m_timing.timed && !bytes.empty()) writtenAt = m_pty.WrittenAt(bytes);
        std::vector<Out> out;
        std::chrono::milliseconds pause{0};
        {
            std::lock_guard lock(m_lock);
            bool reported = false;
            if (m_silent) m_unheard += bytes.size();
            for (size_t i = 0; i < bytes.size() && !m_silent; ++i) {
                // Whatever was queued in earlier turns has been swapped out, so a non-empty queue
                // means an answer stands before this byte. With two 8-byte requests in one read,
                // the answer queued at i = 7 is found at i = 8 and reported once.
                if (m_outOfTurn && !m_out.empty() && !reported) {
                    m_outOfTurn();
                    reported = true;
                }
                m_heardAt = i < writtenAt.size() && writtenAt[i] ? *writtenAt[i] : readAt;
                m_onByte(static_cast<uint8_t>(bytes[i]));
            }
            if (bytes.empty() && m_timing.onIdle && !m_silent) m_timing.onIdle();
            out.swap(m_out);
            if (!out.empty()) {
                // Raised under the same lock that empties m_out, so Sending() shows no gap between
                // queued and being written.
                m_sending = true;
                pause = std::exchange(m_pauseAfterSend, std::chrono::milliseconds(0));
            }
        }
        // Delays add up along the queue: two entries of 50 ms each go out about 50 and 100 ms
        // after the loop starts on them.
        for (const Out& o : out) {
            if (o.delay.count() > 0) std::this_thread::sleep_for(o.delay);
            if (o.chunk > 0) m_pty.Master().WriteSplit(o.bytes, o.chunk, o.gap);
            else m_pty.Master().Write(o.bytes);
        }
        if (!out.empty()) {
            std::lock_guard lock(m_lock);
            m_sentAt = std::chrono::steady_clock::now();
            // A marked send queued again meanwhile has not gone yet.
            const bool marked = std::any_of(out.begin(), out.end(), [](const Out& o) { return o.marked; });
            const bool markedAgain = std::any_of(m_out.begin(), m_out.end(), [](const Out& o) { return o.marked; });
            if (marked && !markedAgain) m_markSentAt = m_sentAt;
        }
        m_sending = false;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

}  // namespace sim
