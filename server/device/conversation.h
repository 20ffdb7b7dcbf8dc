#pragma once
// A register's conversation with the server is longer than one message, and it outlives the
// device object that serves it: what the two are in the middle of between messages (a payment
// approved but not yet collected, the flag that stops a repeated payment, the next step of an
// answer, the last answer by sequence number, half a frame, the receipt's client) lives in an
// object of the family's own. A device that ends leaves it on the shelf under its row once its
// exchanges with outside parties are over; the device made next for the same row and type always
// takes it over before its link opens (EQ_UPDATE, also to another port, and a reload). A deleted
// row or a changed type drops it, logged only when the register was in the middle of something.
// The shelf is memory only: a stop of the process forgets it.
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
//    the talk counts as busy, on the device made next too.
//  - `<Family>State::InTheMiddle()` says whether dropping the conversation loses something the
//    register is in the middle of (a receipt with lines, an outcome not told, half a frame); a key
//    kept only to spot repeats is not. It decides whether a drop is logged, nothing else.
//  - `<Family>State::LinkMoved()` (optional) forgets what was told to the register on the row's
//    old line when the row's device is made again on another line (port or address): what that
//    line carried belongs to the register there, not to the one on the new line.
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
    // The row's device is made again on another line (see above).
    virtual void LinkMoved() {}

    // A work of a device (devkit::CPassWorker) that may still write into the conversation: while
    // one runs, on the device that started it or on one that ended past its bound, the register
    // is in the middle of it, for the device made next too (which starts no second one).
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
    void LinkMoved() override { LinkMovedOf(*Lock()); }

private:
    template <class S>
    static auto LinkMovedOf(S& s) -> decltype(s.LinkMoved()) {
        return s.LinkMoved();
    }
    static void LinkMovedOf(...) {}

    mutable std::mutex m_lock;
    mutable State m_state;
};

// A family's conversation of type T, made empty with the device; TakeOver adopts the one its
// predecessor left (the device's virtual TakeOver calls it before any thread of the device runs).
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
// A device that ended leaves its conversation (every one, also when idle) with the line it was on
// (its port or address).
void LeaveConversation(int eqId, int eqType, const std::string& line, std::shared_ptr<IConversation> talk);
// What the device of the row left, for the device made next of the same type on `line` (LinkMoved
// when the line is another); one left by a device of another type is dropped.
std::shared_ptr<IConversation> TakeConversation(int eqId, int eqType, const std::string& line);
// The row is gone (or its device could not be made or placed): what it left is dropped.
void DropConversation(int eqId);
// A conversation a device took but that no device goes on with (the table was full).
void DropTakenConversation(int eqId, const std::shared_ptr<IConversation>& talk);
// After a start: what no row of the new table took is dropped.
void DropUnclaimedConversations();
// A device drops a part of its conversation that no device will go on with (an outcome owed to
// the register of the row's old line): logged as a drop.
void LogConversationDropped(int eqId);
