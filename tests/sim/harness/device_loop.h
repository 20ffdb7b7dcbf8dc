#pragma once
// The thread of a simulated serial device: reads what the host writes on the pty, hands it to
// the device byte by byte under the device's lock, and writes what the device queued once the
// lock is let go (late, or in pieces, as a fault may want). Declared as the device's last
// member, it is destroyed first: its thread has ended before the device's state goes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/pty_pair.h"

namespace sim {

class DeviceLoop {
public:
    using Handler = std::function<void(uint8_t)>;

    // outOfTurn, for a device that answers each request before the host may send the next: bytes
    // that follow, in the same read, a request the device has answered went out before that
    // answer; outOfTurn records it (once per read, the device's lock held).
    DeviceLoop(PtyPair& pty, std::mutex& lock, Handler onByte, std::function<void()> outOfTurn = {});
    // For a device that keeps time between its own answer and the host's next bytes: `timed`
    // takes each byte's time from the port's record of its writes (HeardAt); onIdle runs (the
    // lock held) after a read that found the line empty, so that what a device decides on a
    // silence it decides with everything the host wrote before taken, however late it reads.
    struct Timing {
        bool timed = false;
        std::function<void()> onIdle;
    };
    DeviceLoop(PtyPair& pty, std::mutex& lock, Handler onByte, Timing timing);
    ~DeviceLoop();
    DeviceLoop(const DeviceLoop&) = delete;
    DeviceLoop& operator=(const DeviceLoop&) = delete;

    // From the handler (the lock held): bytes to write after the handler, `delay` later, in
    // pieces of `chunk` bytes with `gap` between them when chunk is not 0.
    void Send(std::string bytes, std::chrono::milliseconds delay = {}, size_t chunk = 0,
              std::chrono::milliseconds gap = {});
    // The same, and MarkSentAt tells when these bytes have gone (until the next marked send).
    void SendMarked(std::string bytes, std::chrono::milliseconds delay = {}, size_t chunk = 0,
                    std::chrono::milliseconds gap = {});
    // With the device's lock held: when the bytes of the last SendMarked finished going out;
    // nullopt while they have not.
    std::optional<std::chrono::steady_clock::time_point> MarkSentAt() const { return m_markSentAt; }
    // A silent device drops what it receives.
    void SetSilent(bool silent) { m_silent = silent; }
    // A paused device reads nothing: what the host writes waits on the line and is read at once
    // when it goes on (a device slowed down by a loaded machine). Paused from another thread, it
    // returns once the loop has stopped reading: what a read under way brought is handled first,
    // so nothing the host writes afterwards is read before the device goes on.
    void SetPaused(bool paused);
    // How many bytes came while it was silent (it heard none of them).
    size_t Unheard() const { return m_unheard.load(); }
    // With the device's lock held: bytes the handler queued have not all gone yet (a late answer
    // still waits for its time, or an answer in pieces is under way).
    bool Sending() const { return m_sending || !m_out.empty(); }
    // From the handler: when the host wrote the byte being handled, by the port's record (a timed
    // loop whose port keeps one), else when it was read.
    std::chrono::steady_clock::time_point HeardAt() const { return m_heardAt; }
    // From the handler: when the device's last bytes finished going out.
    std::chrono::steady_clock::time_point LastSentAt() const { return m_sentAt; }
    // A device slow to read: after its next bytes have gone, it reads nothing for `pause`.
    void PauseAfterNextSend(std::chrono::milliseconds pause) { m_pauseAfterSend = pause; }

private:
    struct Out {
        std::string bytes;
        std::chrono::milliseconds delay{0};
        size_t chunk = 0;
        std::chrono::milliseconds gap{0};
        bool marked = false;
    };
    void Run();

    PtyPair& m_pty;
    std::mutex& m_lock;
    Handler m_onByte;
    const std::function<void()> m_outOfTurn;
    const Timing m_timing;
    std::chrono::steady_clock::time_point m_heardAt{};
    std::chrono::steady_clock::time_point m_sentAt{};
    std::chrono::milliseconds m_pauseAfterSend{0};   // under m_lock
    std::optional<std::chrono::steady_clock::time_point> m_markSentAt;   // under m_lock
    std::vector<Out> m_out;  // under m_lock
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_parked{false};   // the loop has seen m_paused and reads nothing
    std::atomic<size_t> m_unheard{0};
    std::atomic<bool> m_sending{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim
