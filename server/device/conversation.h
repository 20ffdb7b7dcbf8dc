#pragma once
// A register's conversation with the server is longer than one message, and it outlives the
// device object that serves it: what the two are in the middle of between messages (a payment
// approved but not yet collected, the flag that stops a repeated payment, the next step of an
// answer, the last answer by sequence number, half a frame, the receipt's client, the register's
// identity) lives in an object of the family's own. It belongs to the register, and the register
// sits on a line (a serial port, or a network address and port), not in a row: the conversation
// is kept with its line and its family (the type of its state). A device made on a line takes the
// conversation of that line when it is of its family, whichever row it serves, before its link
// opens (EQ_UPDATE, a reload, a row moved back to a line it left, a row deleted and added again);
// several devices on one line (one ending, the next made) share it. A row moved away or deleted
// leaves its conversation with the old line for the next device of the family there. It is
// dropped only when a device of another family is made on the line, or at the stop, logged only
// when the register was in the middle of something. A device without a line of its own keeps it
// with its row. The shelf is memory only: a stop of the process forgets it.
//
// One shape in every family:
//  - `C<Family>Talk` is `CTalkOf<<Family>State>`: the state is one plain struct, and its one lock
//    is taken by `Lock()`, held for as long as the returned handle lives. Hold it for the reading
//    and writing of the state only, never across a wait on the register, a terminal or the
//    database, and never take it twice on one thread (a hook that needs it in several places takes
//    it once and passes the state on).
//  - The device (`CS<Name>` in `s_<family>.h`) holds it as `CConversationOf<C<Family>Talk> m_talk`
//    and reaches it only through `Talk()`. Where the family's link (the protocol class) reads part of
//    the conversation, the state struct is declared in the link's header and the link reaches the
//    talk through its own `Talk()`, which the device overrides with its `m_talk`.
//  - A work that outlives its message (devkit::CPassWorker) is started with the talk: while it runs
//    the talk counts as busy, on the device made next on the line too (which starts no second one).
//    A work on another line writes into that line's conversation and is no concern of this one.
//  - `<Family>State::InTheMiddle()` says whether dropping the conversation loses something the
//    register is in the middle of (a receipt with lines, an outcome not told, half a frame); a key
//    kept only to spot repeats, or the register's identity, is not. It decides whether a drop is
//    logged, nothing else.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class IConversation {
public:
    virtual ~IConversation() = default;
    // The register is in the middle of something that a drop would lose (the drop is logged).
    bool Busy() const { return WorkRunning() || InTheMiddle(); }
    virtual bool InTheMiddle() const = 0;

    // A work of a device (devkit::CPassWorker) that may still write into the conversation: while
    // one runs, on the device that started it or on one that ended past its bound, the register
    // is in the middle of it, for every device on its line (the one made next starts no second).
    bool WorkRunning() const { return m_works.load() > 0; }
    class Work {
    public:
        explicit Work(std::shared_ptr<IConversation> talk) : m_talk(std::move(talk)) {
            if (m_talk) ++m_talk->m_works;
        }
        ~Work() {
            if (m_talk) --m_talk->m_works;
        }
        Work(Work&& other) noexcept = default;
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;
        Work& operator=(Work&&) = delete;

    private:
        std::shared_ptr<IConversation> m_talk;
    };

private:
    std::atomic<int> m_works{0};
};

template <class State>
class CTalkOf : public IConversation {
public:
    // The state under the talk's lock for the handle's life.
    class Held {
    public:
        Held(std::mutex& lock, State& state) : m_lock(lock), m_state(&state) {}
        State* operator->() const { return m_state; }
        State& operator*() const { return *m_state; }

    private:
        std::unique_lock<std::mutex> m_lock;
        State* m_state;
    };

    Held Lock() const { return Held(m_lock, m_state); }
    // A copy of the whole state, for a reader that goes on to wait.
    State Copy() const { return *Lock(); }

    bool InTheMiddle() const override { return Lock()->InTheMiddle(); }

private:
    mutable std::mutex m_lock;
    mutable State m_state;
};

// A family's conversation of type T, made empty with the device; TakeOver adopts the one kept with
// the device's line (the device's virtual TakeOver calls it before any thread of the device runs).
template <class T>
class CConversationOf {
public:
    T& operator*() const { return *m_talk; }
    T* operator->() const { return m_talk.get(); }
    std::shared_ptr<IConversation> Get() const { return m_talk; }
    void TakeOver(const std::shared_ptr<IConversation>& talk) {
        if (auto mine = std::dynamic_pointer_cast<T>(talk)) m_talk = std::move(mine);
    }

private:
    std::shared_ptr<T> m_talk = std::make_shared<T>();
};

// The shelf, one per process; any thread.
// The conversation a device made on `line` goes on with (`line`: its serial port or network
// address and port, or for a device without a line of its own, its row): the one kept with the
// line when it is of the family of `fresh` (the device's own, new one); otherwise `fresh`, which
// is kept with the line from now on (one of another family there is dropped). A device with no
// conversation (`fresh` empty) drops the line's as well. eqId: the device's row; a drop's log line
// names the row whose device took the dropped conversation last.
std::shared_ptr<IConversation> LineConversation(const std::string& line, int eqId,
                                                std::shared_ptr<IConversation> fresh);
// The process stops: every line's conversation is dropped.
void DropConversations();
// A card payment the terminal approved and the register never collected is dropped because the
// register asked for another amount: the card stays charged, so the log says for how much.
void LogApprovalDropped(int eqId, double amount);
