#pragma once
// A register's conversation with the server is longer than one message, and it outlives the
// device object that serves it: what the two are in the middle of between messages (a payment
// approved but not yet collected, the flag that stops a repeated payment, the next step of an
// answer, the last answer by sequence number, half a frame, the receipt's client, the register's
// identity) lives in an object of the family's own. It belongs to the register, and the register
// sits on a line (a serial port, or a network address and port), not in a row: the conversation
// is kept with its line and its family (the type of its state). A device made on a line goes on
// with the conversation of that line of its family, whichever row it serves (EQ_UPDATE, a reload,
// a row moved back to a line it left, a row deleted and added again); several devices on one line
// (one ending, the next made) share it. A device without a line of its own keeps it with its row.
// The shelf is memory only: a stop of the process forgets it.
//
// But a line may have another register on it than the one the conversation was with (a register
// replaced on its cable, a port name remapped, a model corrected). So a family whose device asks
// the register who it is at its start (factory number, identity, model, layout), or learns it
// from the register's first frame, goes on with the kept conversation only once the register has
// said who it is and is the same one (Await, then Answered); until then the device talks on a
// fresh conversation of its own and nothing kept is told to the register. Another register
// answering starts fresh, kept with the line in place of the old; only that drops what the old
// register was owed. A family that cannot tell registers apart goes on with the kept one at once
// (TakeOver). Conversations of several families may be kept with one line: a device of another
// family that hears no register of its own leaves them for when the model is corrected; a
// register of another family answering on the line drops them. Dropping is logged only when the
// register was in the middle of something, and an approval it was never told with its amount
// and the row whose payment it was. Everything is dropped at the stop.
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
//    logged, nothing else. A family that keeps a card approval for its register also gives
//    `std::optional<OwedApproval> Owed() const`: a drop that loses it logs its amount and row.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

// A card payment the terminal approved that the register was never told.
struct OwedApproval {
    double amount = 0;   // money, as the terminal was asked
    int eqId = 0;        // the row whose payment it was
};

class IConversation {
public:
    virtual ~IConversation() = default;
    // The register is in the middle of something that a drop would lose (the drop is logged).
    bool Busy() const { return WorkRunning() || InTheMiddle(); }
    virtual bool InTheMiddle() const = 0;
    // An approval a drop would lose.
    virtual std::optional<OwedApproval> ApprovalOwed() const { return std::nullopt; }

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
    friend class CConversationShelf;
    std::atomic<int> m_works{0};
    // It has been kept with a line: never taken again as a new register's fresh one.
    bool m_shelved = false;   // under the shelf's lock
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
    std::optional<OwedApproval> ApprovalOwed() const override {
        if constexpr (requires(const State& s) { s.Owed(); })
            return Lock()->Owed();
        else
            return std::nullopt;
    }

private:
    mutable std::mutex m_lock;
    mutable State m_state;
};

// Where a device sits: the key of its line (its serial port or network address and port, or for
// a device without a line of its own, its row) and its row. Given by the equipment table when the
// device is made (ICashReg::TakeOver), before its link opens.
struct LineSeat {
    std::string line;
    int eqId = 0;
};

// What a register that said who it is turned out to be.
enum class RegisterOnLine {
    Same,    // the register the line's conversation was with (or one never told apart): it goes on
    New,     // another register: a fresh conversation, the old one dropped
    First,   // nothing was kept with the line for the family: the device's own goes on
};

// The shelf, one per process; any thread. Used by CConversationOf and the equipment table.
class CConversationShelf {
public:
    // The conversation kept with the seat's line for the family `family`; none when there is none.
    static std::shared_ptr<IConversation> Kept(const LineSeat& seat, std::type_index family);
    // The device at `seat` was placed in the table with `talk`: kept with the line when none of
    // its family is there, and the row named as the one whose device took it last when it is the
    // kept one. A device that waits for its register's answer changes nothing else here.
    static void Keep(const LineSeat& seat, const std::shared_ptr<IConversation>& talk);
    // The register at `seat` said it is `who` (empty: a family that cannot tell registers apart,
    // only that its register answered). `mine`: what the device talks on now; `spare`: a new, empty
    // conversation of the family. `talk` is set to what the device goes on with.
    static RegisterOnLine Answered(const LineSeat& seat, std::type_index family, const std::string& who,
                                   const std::shared_ptr<IConversation>& mine,
                                   const std::shared_ptr<IConversation>& spare,
                                   std::shared_ptr<IConversation>& talk);
};

// A family's conversation of type T, made empty with the device. The device's virtual TakeOver
// calls TakeOver (a family that cannot tell its registers apart) or Await (one that asks, or
// reads from the first frame, who its register is) before any thread of the device runs; the
// latter calls Answered once its register has said who it is (again after it forgot, when the
// register may have been replaced meanwhile).
//
// The conversation the device talks on may change at Answered, on the thread that heard the
// register, while other threads of the device read it: every conversation the device has talked
// on lives as long as the device, so a reference taken before the change stays valid (a work
// started on the old one finishes on it, and what it leaves there is the old register's).
template <class T>
class CConversationOf {
public:
    CConversationOf() { Hold(std::make_shared<T>()); }
    CConversationOf(const CConversationOf&) = delete;
    CConversationOf& operator=(const CConversationOf&) = delete;

    T& operator*() const { return *m_now.load(std::memory_order_acquire); }
    T* operator->() const { return m_now.load(std::memory_order_acquire); }
    std::shared_ptr<IConversation> Get() const {
        std::lock_guard lock(m_lock);
        return m_talk;
    }

    // Goes on at once with the conversation kept with the seat's line for the family.
    void TakeOver(const LineSeat& seat) {
        SetSeat(seat);
        if (auto kept = std::dynamic_pointer_cast<T>(CConversationShelf::Kept(seat, typeid(T)))) Hold(std::move(kept));
    }
    // Talks on its own fresh conversation until Answered: nothing kept with the line reaches the
    // register before it has said who it is.
    void Await(const LineSeat& seat) { SetSeat(seat); }
    // The register said who it is (see RegisterOnLine). Never with a lock of the conversation held.
    RegisterOnLine Answered(const std::string& who) {
        LineSeat seat;
        {
            std::lock_guard lock(m_lock);
            seat = m_seat;
        }
        std::shared_ptr<IConversation> talk;
        RegisterOnLine answer;
        if (seat.line.empty()) {
            // Not seated on a line (a device made outside the table): it tells only its own apart.
            std::lock_guard lock(m_lock);
            answer = m_who.empty() || who.empty() || m_who == who ? RegisterOnLine::Same : RegisterOnLine::New;
            if (!who.empty()) m_who = who;
            talk = answer == RegisterOnLine::New ? std::make_shared<T>() : m_talk;
        } else {
            answer = CConversationShelf::Answered(seat, typeid(T), who, Get(), std::make_shared<T>(), talk);
        }
        if (auto mine = std::dynamic_pointer_cast<T>(talk)) Hold(std::move(mine));
        m_heard = true;
        return answer;
    }
    // The register has said who it is to this device (Answered).
    bool Heard() const { return m_heard; }

private:
    void SetSeat(const LineSeat& seat) {
        std::lock_guard lock(m_lock);
        m_seat = seat;
    }
    void Hold(std::shared_ptr<T> talk) {
        std::lock_guard lock(m_lock);
        if (talk == m_talk) return;
        m_held.push_back(talk);
        m_now.store(talk.get(), std::memory_order_release);
        m_talk = std::move(talk);
    }

    mutable std::mutex m_lock;
    LineSeat m_seat;
    std::string m_who;   // not seated only
    std::shared_ptr<T> m_talk;
    std::vector<std::shared_ptr<T>> m_held;
    std::atomic<T*> m_now{nullptr};
    std::atomic<bool> m_heard{false};
};

// The process stops: every line's conversation is dropped.
void DropConversations();
// A card payment the terminal approved and the register never collected is dropped (the register
// asked for another amount, another register answered on its line, the stop): the card stays
// charged, so the log says for how much.
void LogApprovalDropped(int eqId, double amount);
