#pragma once
// The one request a device link carries at a time, handed between a command thread and the
// link's port thread. The command side waits until the slot is idle, puts its request and waits
// until the link has finished it, each wait with a deadline; the port thread takes the request
// for sending, puts replies of its own and marks the slot idle when the exchange is over.
//
// One mutex guards the slot. The port thread holds it (Hold) for the whole handling of what the
// device sent, so state that a command prepares for the link (Exchange's `prepare`, run under the
// same lock while the slot is idle) never changes under a running exchange.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace devkit {

class CExchangeSlot {
public:
    using Lock = std::unique_lock<std::mutex>;

    // Requests longer than `capacity` bytes are refused.
    explicit CExchangeSlot(size_t capacity);

    // ---- command side (never with the lock held)
    // True when the slot is idle within `limit`.
    bool WaitIdle(std::chrono::milliseconds limit);
    // Waits up to `limit` for the slot to be idle, runs `prepare` and puts the request, then waits
    // up to `limit` for the link to finish it. False on either time-out, for a request that does
    // not fit, and when the link replaced the request before it was ever sent (a resynchronised
    // link); the slot then stays as the link left it.
    bool Exchange(std::string request, std::chrono::milliseconds limit, const std::function<void()>& prepare = {});

    // ---- port-thread side (with the lock held)
    Lock Hold();
    bool Idle(const Lock&) const { return !m_busy; }
    // The request waiting to be sent; false when the slot is idle. Marks it as sent.
    bool Take(const Lock&, std::string& out);
    // The link's own request (a reply to what the device sent); replaces whatever waits.
    bool Put(const Lock&, std::string request);
    // The exchange is over: the slot is idle again.
    void Finish(const Lock&);

private:
    const size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_request;
    bool m_busy = false;
    uint64_t m_serial = 0;     // of the request in the slot
    uint64_t m_taken = 0;      // serial of the last request taken for sending
    uint64_t m_finished = 0;   // serial of the last request whose exchange ended
    uint64_t m_command = 0;    // serial of the command's request under way, 0 when none
    bool m_commandDropped = false;
};

}  // namespace devkit
