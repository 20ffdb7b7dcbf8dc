#pragma once
// The requests a device link carries one at a time, handed between a command thread and the
// link's port thread.
//
// Two kinds of request wait here: the link's own (a reply of the conversation the device
// started: an answer, the next question of a dispatcher) and one command's. The link sends its
// own first; a command's request goes when the link has nothing of its own, and counts as done
// only when the link has finished the exchange it started (Finish). So a command's request is
// never lost or taken as done by an exchange that ended before it was sent, and a command that
// gives up withdraws its request before the link can send it.
//
// One mutex guards the slot. The port thread holds it (Hold) for the whole handling of what the
// device sent, so state that a command prepares for the link (Exchange's `prepare`, run under the
// same lock once the link is idle) never changes under a running exchange.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace devkit {

class CExchangeSlot {
public:
    using Lock = std::unique_lock<std::mutex>;

    // Requests longer than `capacity` bytes are refused.
    explicit CExchangeSlot(size_t capacity);

    // ---- command side (never with the lock held)
    // True when the link is idle within `limit`.
    bool WaitIdle(std::chrono::milliseconds limit);
    // Waits up to `limit` for the link to be idle, runs `prepare` and places the request, then
    // waits up to `limit` for the link to send it and finish its exchange. False on either
    // time-out (the request is withdrawn), for a request that does not fit, and when the link
    // lost track of the exchange after sending it (Resync).
    bool Exchange(std::string request, std::chrono::milliseconds limit, const std::function<void()>& prepare = {});
    // True when `done` holds within `limit`. `done` is checked under the lock, so the link
    // changes what it reads while holding the slot and then calls Changed.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // ---- port-thread side (with the lock held)
    Lock Hold();
    // A request is under way: the link's own, or a command's that has been sent.
    bool Busy(const Lock&) const;
    // The request to send now (the link's own first, else a command's); false when none.
    bool Take(const Lock&, std::string& out);
    // The link's own next request; replaces the link's previous one.
    bool Put(const Lock&, std::string request);
    // The exchange is over: the link is idle again and a command's request that was sent is done.
    void Finish(const Lock&);
    // The link starts over with `request`: a command's request already sent has failed; one not
    // yet sent stays.
    void Resync(const Lock&, std::string request);
    // State a command waits for in WaitUntil has changed.
    void Changed(const Lock&);

private:
    enum class CommandState { None, Waiting, Sent };

    void EndCommand(bool ok);

    const size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::string> m_link;
    std::string m_command;
    CommandState m_state = CommandState::None;
    uint64_t m_serial = 0;   // of the command's request
    uint64_t m_ended = 0;    // serial of the last command request that ended
    bool m_ok = false;       // how it ended
};

}  // namespace devkit
