#include "server/devkit/pass_worker.h"

#include <system_error>
#include <utility>

#include "common/fault_point.h"
#include "common/thread_guard.h"

namespace devkit {

bool CPassWorker::Start(CWorkGate& gate, std::shared_ptr<IConversation> talk, std::function<void()> work) {
    if (m_running) return false;
    CWorkGate::Pass pass = gate.TryEnter();
    if (!pass) return false;
    return Start(std::move(pass), std::move(talk), std::move(work));
}

bool CPassWorker::Start(CWorkGate::Pass pass, std::shared_ptr<IConversation> talk, std::function<void()> work) {
    if (!pass) return false;
    std::lock_guard lock(m_lock);
    bool expected = false;
    if (!m_running.compare_exchange_strong(expected, true)) return false;
    // The work before has returned; its handle is let go here.
    if (m_thread.joinable()) m_thread.join();
    try {
        IConversation::Work busy(talk);
        m_thread = std::thread([this, pass = std::move(pass), busy = std::move(busy), work = std::move(work),
                                talk = std::move(talk)]() mutable {
            RunGuarded(m_logPrefix, work);
            FaultPoint("work.written");   // a test speaks while what the work wrote is still its own
            // The pass and the worker go first: whoever sees the conversation free of the work
            // finds the gate and the worker free of it too.
            pass.Leave();
            m_running = false;
            { IConversation::Work done = std::move(busy); }
            if (m_then && talk) RunGuarded(m_logPrefix, [&] { m_then(*talk); });
        });
    } catch (const std::system_error&) {
        m_running = false;
        return false;
    }
    return true;
}

void CPassWorker::Join() {
    std::lock_guard lock(m_lock);
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace devkit
