#pragma once
// One piece of work a register asked for that outlives the message that asked it: a card payment
// and the telling of its outcome, a slip, a cancel, a print. It runs on a thread of its own with a
// pass of the device's gate of requests moved into it and held for the whole work, the pauses
// between retries included; so a device that ends lets it finish while the device's line still
// carries what the register is to be told (bounded by the table's finish wait and the stop's
// deadline), and a device that is ending starts none.
//
// One work at a time per worker. The worker is a member of the device and joins in its
// destructor; the equipment table never destroys a device whose work is still in hand on the
// thread of a change (it ends it off that thread), so a change's bound is not overrun.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "common/work_gate.h"
#include "server/device/conversation.h"

namespace devkit {

class CPassWorker {
public:
    // logPrefix: the family's log prefix, for what the work throws.
    explicit CPassWorker(const char* logPrefix) : m_logPrefix(logPrefix) {}
    ~CPassWorker() { Join(); }
    CPassWorker(const CPassWorker&) = delete;
    CPassWorker& operator=(const CPassWorker&) = delete;

    // Starts `work` holding a pass of `gate` taken now; false, starting nothing, while the gate is
    // held or closed (the device ends) or a work runs. While it runs, `talk` (the register's
    // conversation, which the work writes into) counts as busy, on the device made next too.
    bool Start(CWorkGate& gate, std::shared_ptr<IConversation> talk, std::function<void()> work);
    // The same with a pass the caller already took (when the request came in).
    bool Start(CWorkGate::Pass pass, std::shared_ptr<IConversation> talk, std::function<void()> work);
    // A work was started and has not returned.
    bool Running() const { return m_running.load(); }
    // Called on the work's thread after each work, once its conversation no longer counts it (set
    // before the first Start).
    void ThenEach(std::function<void(const IConversation& talk)> then) { m_then = std::move(then); }
    // Waits for the work under way, if any.
    void Join();

private:
    const char* m_logPrefix;
    std::function<void(const IConversation& talk)> m_then;
    std::mutex m_lock;   // the thread's handle
    std::thread m_thread;
    std::atomic<bool> m_running{false};
};

}  // namespace devkit
