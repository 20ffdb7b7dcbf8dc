#pragma once
// A register's conversation with the server is longer than one message, and it outlives the
// device object that serves it: what the two are in the middle of between messages (a payment
// approved but not yet collected, the flag that stops a repeated payment, the next step of an
// answer, the last answer by sequence number, half a frame, the receipt's client, the register's
// identity) lives in an object of the family's own. It belongs to the register, so it is kept
// under who the register is: the family (the type of its state) and the identity the register
// gives, its factory number, register number or the id of its greeting. Not under the cable: a
// register that comes back on another device file, or is moved to another port or row, goes on
// with its own; another register put on the same cable gets nothing of the old one's.
//
// One place decides (CConversationShelf, through CConversationOf):
//  - A device is seated (Seat) on a fresh conversation of its own. Nothing kept reaches it before
//    its register has said who it is (Answered).
//  - Answered(who), who not empty: what is kept under `who` goes on on this device, whatever line
//    and row it was last on (Same); it is told what it is owed once, since there is one
//    conversation. Nothing kept: the device's own conversation is kept under `who` from now
//    (First; New when another register of the family was last on this line). A device that is
//    ending keeps what it has, so that its works finish on it (two devices sharing one
//    conversation tell the register once: the state says).
//  - A move and a second register giving one identity are told apart by what the lines say; the
//    clock (`register.twin`) only picks what is done first. A device that hears an identity a live
//    device on another line holds, whose register spoke (Spoke) within the span, hears a second
//    register at once: it goes on with a conversation of its own under the identity and its line,
//    logged once naming both lines. Silent there for longer, the register is taken for moved: its
//    conversation goes on here, and the device it left goes back to a copy of what it was (its
//    receipt, operator, client as they were) and must hear its register again. When that old line
//    then speaks (any well-formed message), both lines hear one identity: two registers from then
//    on, the old line going on with its copy, logged as above; nothing the new line did meanwhile
//    reaches it. When the other line let the register go meanwhile (its device ended, another
//    register came there), the register speaking on the old line is this line's again and takes
//    its conversation back. A split lasts while both lines hear their registers: once the first
//    line's device no longer does (it forgot its register after a silence, ended, or another
//    register came there), the identity heard again on the second line, by a device that forgot
//    or was made since, is the one register there is, taken for moved there (the second line's
//    own conversation is dropped, logged when it was in the middle of something).
//  - One card payment per register: while a work runs on the conversation kept under `who`
//    (devkit::CPassWorker), or it owes an approval, a device on another line that hears `who` goes on
//    with that conversation whatever the span says, and so does the device it was on while that
//    lasts: the register is told the outcome on whichever line it asks, and no second terminal
//    request is made. What that device would tell unasked of a payment asked on the other line
//    waits while that line still speaks (LeftLineSpeaks): it may be a second register's. Once
//    told, the old line speaking again parts them as above. Before that, a message alone on the
//    old line parts nothing (it may be another register's put there); in a
//    family that can take the payment out of a copy (Partable), its register saying `who` there
//    again, while the other device still serves it, does: two registers. The payment stays with
//    the old line, where it was asked before the other line heard the identity, and the other
//    line goes on with a copy without it (Parted): a request its register made meanwhile, which
//    joined that payment, reached no terminal and is its own to ask again. A request of another
//    amount on the other line while the approval is owed parts them the same way at once
//    (PartFromOwed): the approval stays with the line it was asked on, the request goes on with its
//    own payment; asked on that line itself, the register has moved on from the approval.
//  - Answered(""): no identity (none given, a malformed answer). It matches nothing and is kept
//    nowhere: the device serves its register as one without a past, on a conversation of its
//    own, and the log says so once per device. It is the register on its line all the same: the
//    one before there is elsewhere now, and the device made next on the line goes on in its
//    transport (LastOnLine).
//  - Forget(): the device no longer knows who is on its line (a long silence, the register's own
//    restart hello). It goes back to a fresh conversation until Answered again; what it held stays
//    kept for its register.
//  - Reseat(): its line reopened on another device file behind the row's own port name (an adapter
//    the kernel numbered anew). The same row's port is the same register until it says otherwise:
//    the device goes on with the conversation it has, now kept on the new line, heard as it was
//    (the family may ask its register again; Answered with another identity moves on as above). A
//    device made again on the row finds it there too (TakeLastOnLine and LastOnLine go by the row's
//    port name when nothing was heard on the new device file).
//  - A register answering on a line where another register (of any family) was last: the old
//    register's conversation stays kept for it (moved to another till, it is told there); an
//    approval it was never told is logged then with its amount and its payment's row, and again
//    if it is still owed at the stop.
//  - The stop (DropConversations) forgets everything: what was in the middle of something or
//    owed an approval is logged. The shelf is memory only.
//
// A family says in one place how its register says who it is: the device calls Answered with
// that identity as soon as its register gives it (in the answer to the question its device asks
// at its start, or in the first message that carries it), before it uses anything the
// conversation keeps for the register; what it must do before (a request that needs the kept
// state) waits for the answer.
//
// One shape in every family:
//  - `C<Family>Talk` is `CTalkOf<<Family>State>`: the state is one plain struct, and its one lock
//    is taken by `Lock()`, held for as long as the returned handle lives. Hold it for the reading
//    and writing of the state only, never across a wait on the register, a terminal or the
//    database, never while calling Answered, Forget or Reseat, and never take it twice on one
//    thread (a hook that needs it in several places takes it once and passes the state on).
//  - The device (`CS<Name>` in `s_<family>.h`) holds it as `CConversationOf<C<Family>Talk> m_talk`
//    and reaches it only through `Talk()`, which returns `m_talk.Now()`: a handle that holds the
//    conversation (keep the handle, never a reference, across statements). Where the family's
//    link (the protocol class) reads part of the conversation, the state struct is declared in the
//    link's header and the link reaches the talk through its own `Talk()`, which the device
//    overrides with its `m_talk`.
//  - The device seats itself in `ICashReg::TakeOver` (`m_talk.Seat(seat)`) and follows its line in
//    `ICashReg::LineChanged` (`m_talk.Reseat(seat)`; a family may ask its register again).
//  - Wherever the device (or its link, through a hook the device overrides) takes a well-formed
//    message of its register (a frame whose check is right, a poll or acknowledgement byte), it
//    calls `m_talk.Spoke()`: a stamp, no lock, so that the shelf tells a register still speaking
//    on its line from one moved away (after its register was taken for moved elsewhere, the first
//    one takes the shelf's lock: never call it with a conversation's lock held).
//  - A work that outlives its message (devkit::CPassWorker) is started with the talk and writes into
//    that talk, taken once when it starts, never into `Talk()` read later (the device may go on with
//    another register's meanwhile): while it runs the talk counts as busy, on every device that
//    talks on it (none starts a second one).
//  - `<Family>State::InTheMiddle()` says whether dropping the conversation loses something the
//    register is in the middle of (a receipt with lines, an outcome not told, half a frame); a key
//    kept only to spot repeats, or the register's identity, is not. It decides whether a drop is
//    logged, nothing else. A family that keeps a card approval for its register also gives
//    `std::optional<OwedApproval> Owed() const`, and may give `void PartPayment()`, which takes
//    the payment asked, running or owed out of a copy made for another register.
//
// A family whose register cannot say who it is at all keeps its conversation with the line (the
// bridge below: TakeOver).
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

// A card payment the terminal approved that the register was never told.
struct OwedApproval {
    double amount = 0;   // money, as the terminal was asked
    int eqId = 0;        // the row whose payment it was
};

class IConversation : public std::enable_shared_from_this<IConversation> {
public:
    virtual ~IConversation() = default;
    // The register is in the middle of something that a drop would lose (the drop is logged).
    bool Busy() const { return WorkRunning() || InTheMiddle(); }
    virtual bool InTheMiddle() const = 0;
    // An approval a drop would lose.
    virtual std::optional<OwedApproval> ApprovalOwed() const { return std::nullopt; }
    // A conversation of its own holding a copy of this one's state (no work counts on it).
    virtual std::shared_ptr<IConversation> Clone() const = 0;
    // The same for a register that turned out to be another one than the register whose card
    // payment this one runs or owes: the payment stays out of the copy, when the family can take
    // it out (Partable; one that cannot goes on sharing the payment until it is told).
    virtual std::shared_ptr<IConversation> Parted() const = 0;
    virtual bool Partable() const = 0;

    // A work of a device (devkit::CPassWorker) that may still write into the conversation: while
    // one runs, on the device that started it or on one that ended past its bound, the register
    // is in the middle of it, for every device that talks on it (none starts a second).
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
    friend class CConversationHold;
    std::atomic<int> m_works{0};
    // Under the shelf's lock, for the line-kept bridge only: the talk of a device that takes over
    // its line's (it is kept with the line once the device is placed).
    bool m_byLine = false;
};

template <class State>
class CTalkOf : public IConversation {
public:
    // The state under the talk's lock for the handle's life. The handle also keeps the talk
    // alive, so the device may go on with another conversation meanwhile.
    class Held {
    public:
        Held(std::shared_ptr<const IConversation> keep, std::mutex& lock, State& state)
            : m_keep(std::move(keep)), m_lock(lock), m_state(&state) {}
        State* operator->() const { return m_state; }
        State& operator*() const { return *m_state; }

    private:
        std::shared_ptr<const IConversation> m_keep;   // let go after the lock (declared first)
        std::unique_lock<std::mutex> m_lock;
        State* m_state;
    };

    // A talk made outside a shared_ptr (a link's own) is kept alive by its owner.
    Held Lock() const { return Held(weak_from_this().lock(), m_lock, m_state); }
    // A copy of the whole state, for a reader that goes on to wait.
    State Copy() const { return *Lock(); }

    bool InTheMiddle() const override { return Lock()->InTheMiddle(); }
    std::optional<OwedApproval> ApprovalOwed() const override {
        if constexpr (requires(const State& s) { s.Owed(); })
            return Lock()->Owed();
        else
            return std::nullopt;
    }
    std::shared_ptr<IConversation> Clone() const override {
        auto copy = std::make_shared<CTalkOf>();
        copy->m_state = Copy();
        return copy;
    }
    std::shared_ptr<IConversation> Parted() const override {
        auto copy = std::make_shared<CTalkOf>();
        copy->m_state = Copy();
        if constexpr (requires(State& s) { s.PartPayment(); }) copy->m_state.PartPayment();
        return copy;
    }
    bool Partable() const override { return requires(State& s) { s.PartPayment(); }; }

private:
    mutable std::mutex m_lock;
    mutable State m_state;
};

// A conversation held while the handle lives: what a device's `Talk()` returns. A reference
// taken from it is good for as long as the handle (or a Held taken from it) is, whatever the
// device goes on with meanwhile; keep the handle, not a reference, across statements.
template <class T>
class CTalkRef {
public:
    CTalkRef() = default;
    explicit CTalkRef(std::shared_ptr<T> talk) : m_talk(std::move(talk)) {}
    // A link's own talk, outside the shelf: its owner keeps it.
    explicit CTalkRef(T& own) : m_talk(std::shared_ptr<T>(), &own) {}

    T* operator->() const { return m_talk.get(); }
    T& operator*() const { return *m_talk; }
    T* get() const { return m_talk.get(); }
    // For a work that writes into this talk and holds it while it runs.
    const std::shared_ptr<T>& Shared() const { return m_talk; }
    auto Lock() const { return m_talk->Lock(); }
    auto Copy() const { return m_talk->Copy(); }

private:
    std::shared_ptr<T> m_talk;
};

// Where a device sits: the key of its line (its serial port's device file or network address and
// port, or for a device without a line of its own, its row) and its row. Given by the equipment
// table when the device is made (ICashReg::TakeOver), before its link opens, and again when its
// link reopens on another device file (ICashReg::LineChanged). The line only tells which register
// was last there (the log, LastOnLine); it never decides what a register is owed.
struct LineSeat {
    std::string line;
    int eqId = 0;
    // The row's serial port as the row names it (none for a network line): a device made again on
    // its row finds its register under that name though the name now leads to another device file.
    std::string port;
    // Set once the table ends the device: it keeps the conversation it talks on (its works finish
    // on it) whatever another device's register answers. None: never.
    std::shared_ptr<const std::atomic<bool>> ending;
};

// What a register that said who it is turned out to be.
enum class RegisterOnLine {
    Same,       // what was kept for this register goes on on this device
    First,      // nothing was kept for it: the device's own conversation is kept under it from now
    New,        // as First, while another register of the family was last on this line
    Nameless,   // it gave no identity: served without a past, on a conversation kept nowhere
};

// The shelf, one per process; any thread. The equipment table places devices on it (the bridge)
// and drops it at the stop; families reach it through CConversationOf.
class CConversationShelf {
public:
    // The bridge: a device at `seat` was placed in the table with `talk`: kept with the line when
    // none of its family is there (only a talk of a device that took over its line).
    static void Keep(const LineSeat& seat, const std::shared_ptr<IConversation>& talk);
};

// A device's hold on the shelf: what it talks on, where it sits and which register it heard.
// Shared by CConversationOf and (weakly) by the shelf, which tells it when its register answered
// on another device. Any thread; never call it with a conversation's lock held.
class CConversationHold : public std::enable_shared_from_this<CConversationHold> {
public:
    using Maker = std::shared_ptr<IConversation> (*)();
    CConversationHold(std::type_index family, Maker make);

    std::shared_ptr<IConversation> Get() const;
    void Seat(const LineSeat& seat);
    RegisterOnLine Answered(const std::string& given);
    // Its register spoke (a well-formed message): no lock, any thread, unless its register was
    // taken for moved to another line's device that still holds it (then it is a second one).
    void Spoke() {
        m_spoke.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (m_lost.load()) SpokeAfterLoss();
    }
    void Forget();
    void Reseat(const LineSeat& seat);
    bool PartFromOwed();
    bool Heard() const { return m_heard.load(); }
    bool Moved() const { return m_lost.load() && !m_heard.load(); }
    bool LeftLineSpeaks() const;
    bool TakeLastOnLine();
    std::shared_ptr<IConversation> LastOnLine(bool thisFileOnly = false) const;
    // The bridge.
    void TakeOver(const LineSeat& seat);

private:
    friend class CConversationShelf;
    struct Log;
    // Under the shelf's lock and m_lock; `lost`: the device that held the register's conversation;
    // `owing`: the conversations kept under `who` that owe an approval.
    // `parted`: the device on another line it shared a payment with, which goes on with a copy
    // without it.
    RegisterOnLine AnsweredSeated(const std::string& who, std::chrono::milliseconds twinSpan, Log& log,
                                  const std::vector<const IConversation*>& owing, std::shared_ptr<CConversationHold>& lost,
                                  std::shared_ptr<CConversationHold>& parted, bool& share);
    RegisterOnLine AnsweredAlone(const std::string& who);
    void Release();               // lets go of what is kept for its register
    void Leave();                 // the same, and a fresh conversation of its own
    // Its register answered on the device `to` (shelf's lock held): it goes on with `copy`, a copy
    // of what it was; none: while a work runs on the conversation or it owes an approval, both go
    // on with it.
    void Lose(const std::shared_ptr<CConversationHold>& to, std::shared_ptr<IConversation> copy);
    // Its register spoke again after it was taken for moved: two registers, or one moved back.
    void SpokeAfterLoss();
    // Its register turned out to be a second one beside the register whose payment `shared` runs
    // or owes (shelf's lock held): it goes on with `copy`, which is without it.
    void Part(const std::shared_ptr<IConversation>& shared, std::shared_ptr<IConversation> copy);
    // Its row's port, named as before, now leads to another device file (an adapter the kernel
    // numbered anew): the register last heard on that port where no live device serves it now is
    // the one there, and its conversation; none when nothing fits (shelf's lock and m_lock held).
    std::pair<std::string, std::shared_ptr<IConversation>> OnPort() const;
    // Live on its own line, where `keptLine` says its register was heard last, other than `besides`
    // (shelf's lock held).
    bool ServesOn(const std::string& keptLine, const std::string& besides) const;
    // Under the shelf's lock and m_lock; `paying`: the conversation it shares has a work running or
    // owes an approval; `copy`: a copy of it.
    void Split(Log& log, bool paying, std::shared_ptr<IConversation> copy);
    bool Ending() const { return m_seat.ending && m_seat.ending->load(); }
    bool SpokeWithin(std::chrono::milliseconds span) const;
    void Hold(std::shared_ptr<IConversation> talk);

    const std::type_index m_family;
    const Maker m_make;
    mutable std::mutex m_lock;
    LineSeat m_seat;
    bool m_seated = false;        // by the table; a device made outside it tells only its own apart
    std::string m_who;            // the register whose kept conversation it talks on; empty: its own
    std::string m_twinLine;       // the line of its key when it is the second register giving m_who
    // It went on with the conversation of a register heard on another line while a payment of it
    // ran or was owed there: that payment is not one this device's line asked.
    bool m_joined = false;
    // Where its register was last heard when this device went on with its conversation, on another
    // line than this one; none when it was this line or nowhere.
    LineSeat m_takenFrom;
    // The live device there that lost the register to this one, when it did.
    std::weak_ptr<CConversationHold> m_left;
    bool m_toldNameless = false;
    // The register it last lost to another line's device (taken for moved there), that device and
    // the conversation it took; this device goes on meanwhile with a copy of what it was (or with
    // that conversation itself, while a work runs on it or it owes an approval). Its line speaking
    // again while that device still holds it is a second register (Split).
    std::string m_lostWho;
    std::weak_ptr<CConversationHold> m_lostTo;
    std::weak_ptr<IConversation> m_lostTalk;
    std::atomic<bool> m_lost{false};
    std::string m_twinPending;    // the split's log line, written once its register answers
    // What it talks on now. One it left lives on only while someone holds it: the shelf for its
    // register, a work writing into it, a reader's handle (CTalkRef, Held).
    std::shared_ptr<IConversation> m_talk;
    std::atomic<bool> m_heard{false};
    // When its register last spoke (steady clock ticks); never: the lowest.
    std::atomic<std::chrono::steady_clock::rep> m_spoke{std::numeric_limits<std::chrono::steady_clock::rep>::min()};
};

// A family's conversation of type T (a CTalkOf), what the device talks on now. The device seats
// it in ICashReg::TakeOver, before any thread of the device runs:
//
//   void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
//   void LineChanged(const LineSeat& seat) override { m_talk.Reseat(seat); }
//   ... once the register has said who it is:  m_talk.Answered(number);
//   ... when the device no longer knows who is on its line:  m_talk.Forget();
//
// The conversation the device talks on may change at Answered, Forget, Reseat, or when its
// register answers on another device, while other threads of the device read it: a reader holds
// what it read through the handle Now() gives (and the Held it locks), so the conversation lives
// as long as it is read, and no longer (what a work leaves in it is that conversation's
// register's).
template <class T>
class CConversationOf {
public:
    CConversationOf() : m_hold(std::make_shared<CConversationHold>(typeid(T), &Make)) {}
    CConversationOf(const CConversationOf&) = delete;
    CConversationOf& operator=(const CConversationOf&) = delete;

    // What the device talks on now, held for the handle's life.
    CTalkRef<T> Now() const { return CTalkRef<T>(std::static_pointer_cast<T>(m_hold->Get())); }
    CTalkRef<T> operator->() const { return Now(); }
    std::shared_ptr<IConversation> Get() const { return m_hold->Get(); }

    // A fresh conversation of the device's own until its register says who it is.
    void Seat(const LineSeat& seat) { m_hold->Seat(seat); }
    // The register said who it is (see RegisterOnLine), taken as NormalIdentity; empty (or only
    // padding and zeros): it gave no identity.
    RegisterOnLine Answered(const std::string& who) { return m_hold->Answered(who); }
    // The register sent a well-formed message (Answered counts as one): cheap, call it at every one.
    // A device on another line that hears its identity meanwhile hears a second register; heard on
    // a device whose register was taken for moved to another line, it is a second register there.
    void Spoke() { m_hold->Spoke(); }
    // The device no longer knows who is on its line: fresh until Answered again.
    void Forget() { m_hold->Forget(); }
    // The device's link reopened on another device file behind the row's port name: the same
    // register goes on, on the new seat, until it says otherwise.
    void Reseat(const LineSeat& seat) { m_hold->Reseat(seat); }
    // Its register asks a card payment other than the one whose approval the conversation owes,
    // and that one was asked on the line where the register was last heard before this device went
    // on with its conversation: another register giving the same identity may still be there to
    // collect it. The approval stays kept for that line's register (told once where it next says
    // who it is, logged as left or dropped as any owed one), and this device goes on with a copy
    // without it (Parted), in which the request is its own: true. False (the payment was asked on
    // this line, or is no longer owed): the register has moved on from it.
    bool PartFromOwed() { return m_hold->PartFromOwed(); }
    // The register has said who it is to this device since it was seated or forgot (a register
    // without an identity included); false again after Forget, or when the register it heard
    // answered on another device.
    bool Heard() const { return m_hold->Heard(); }
    // Its register answered on another device, and nothing has been heard on this line since: what
    // is owed to it is told there, not into a line left open with nothing on it.
    bool Moved() const { return m_hold->Moved(); }
    // It went on with a card payment its register asked on another line (the payment ran or was
    // owed there when this device heard the identity), and the device there, which took the
    // register for moved, has heard its line speak within `register.twin` since, its register not
    // saying who it is: that may be a second register giving the identity, waiting there for that
    // payment. What the payment owes is then not told here on the device's own turn (at most in
    // answer to this line's request); the old line falling silent past the span (a cable moved),
    // its device forgetting its register, ending or hearing none, or the two being parted ends it.
    bool LeftLineSpeaks() const { return m_hold->LeftLineSpeaks(); }
    // For a register that says who it is only at its own start and cannot be asked (a greeting, a
    // hello): until it has spoken to this device, it is the register of the family heard last on
    // the device's line, since another one would have spoken at its start. Answered with that
    // identity; false while nothing is known there (served without a past meanwhile).
    bool TakeLastOnLine() { return m_hold->TakeLastOnLine(); }
    // The conversation of the family whose register was last on this device's line, whoever that
    // was (one without an identity too): only for what belongs to the line's transport (the numbering a register announced on
    // it), read before the register answers; never for what a register is owed. None when none.
    // Nothing heard on this device file: the register the row's port served, unless `thisFileOnly`
    // (what was read of a frame goes on only on the file it was read from).
    std::shared_ptr<T> LastOnLine(bool thisFileOnly = false) const {
        return std::static_pointer_cast<T>(m_hold->LastOnLine(thisFileOnly));
    }

    // The bridge, for a family whose register cannot say who it is: the device goes on at once
    // with the conversation kept with its line.
    void TakeOver(const LineSeat& seat) { m_hold->TakeOver(seat); }

private:
    static std::shared_ptr<IConversation> Make() { return std::make_shared<T>(); }
    const std::shared_ptr<CConversationHold> m_hold;
};

// What an identity a register gave is, the one rule of every family: trailing NUL bytes and blanks
// are padding, never part of it; one of nothing but zeros, blanks and NULs is none (""). Answered
// takes identities in this form; what compares a register's number with one stored takes it too.
std::string NormalIdentity(std::string_view given);

// The identity of the register of `talk` when another register has answered on the line where it
// was last heard (its conversation stays kept for it, to be told wherever it next says who it is);
// none while it is still the line's, or is kept nowhere.
std::optional<std::string> LineTakenFrom(const IConversation& talk);

// An approval `talk` owes its register, whose line another register has taken, is logged with its
// amount and row once for each such taking: when it was owed then, or when a work came to owe it
// later, whichever saw it first.
void LogApprovalLeft(const IConversation& talk);

// The process stops: every conversation is dropped, and what was in the middle of something or
// owed an approval is logged.
void DropConversations();
// A card payment the terminal approved and the register never collected is dropped (the register
// asked for another amount, another register took its line, the stop): the card stays charged,
// so the log says for how much.
void LogApprovalDropped(int eqId, double amount);
