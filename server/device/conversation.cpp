#include "server/device/conversation.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/money.h"
#include "common/timeouts.h"

namespace {

const char* const kDroppedText = "[EqEnum] Оборудование %d: незавершенный обмен с регистратором сброшен.";
const char* const kApprovalDroppedText =
    "[EqEnum] Оборудование %d: одобренная оплата картой на сумму %s не получена регистратором и сброшена.";
const char* const kNamelessText = "[EqEnum] Оборудование %d: регистратор не сообщил свой номер.";
const char* const kTwinText =
    "[EqEnum] Оборудование %d: регистратор %s отвечает на двух линиях, %s и %s: это два регистратора,"
    " каждый ведется отдельно.";

// A conversation kept under its register.
struct Kept {
    std::shared_ptr<IConversation> talk;
    std::string line;   // where its register was last heard; empty once another register took it
    int eqId = 0;       // the row of the device that took it last
    std::string port;   // that row's port as named (none for a network line)
    std::weak_ptr<CConversationHold> holder;   // the live device that talks on it
    // An approval it owes was logged since another register took its line.
    bool owedLogged = false;
};
// Where the register of `kept` was last heard, when a device at `seat` goes on with it: none when
// that was the same line or nowhere.
LineSeat TakenFrom(const Kept& kept, const LineSeat& seat) {
    if (kept.line.empty() || kept.line == seat.line) return {};
    return LineSeat{kept.line, kept.eqId, kept.port, {}};
}
// The family, the identity and, for the second of two registers giving it at once, its line.
using WhoKey = std::tuple<std::type_index, std::string, std::string>;

// The bridge: a conversation kept with a line.
struct Shelved {
    int eqId = 0;      // the row of the device that took it last
    std::string who;   // the register it is with; empty while none has said
    std::shared_ptr<IConversation> talk;
};
using LineKey = std::pair<std::string, std::type_index>;

// A register that gave no identity, last heard on a line: its conversation is kept nowhere, but
// what belongs to the line's transport (a link's numbering) goes on with the device made next.
struct NamelessOnLine {
    std::type_index family;
    std::shared_ptr<IConversation> talk;
};

// Longer than the pace of a register that is polled or polls, shorter than a cable moved by hand:
// a register heard on its old line within it is still there.
std::chrono::milliseconds TwinSpan() { return Timeout("register.twin", std::chrono::milliseconds(3000)); }

// One lock for the shelf; a device's hold is locked inside it, never the other way round.
std::mutex g_lock;
std::map<WhoKey, Kept> g_byWho;
std::map<LineKey, Shelved> g_byLine;
std::map<std::string, NamelessOnLine> g_nameless;

// Dropping loses something only when the register was in the middle of it; an approval it was
// never told is named with its amount and its own row.
void Dropped(const Shelved& kept) {
    if (!kept.talk) return;
    if (std::optional<OwedApproval> owed = kept.talk->ApprovalOwed())
        LogApprovalDropped(owed->eqId, owed->amount);
    else if (kept.talk->Busy())
        LogPrint(kDroppedText, kept.eqId);
}

}  // namespace

// What a change of the shelf leaves to log, once its lock is let go (Busy and ApprovalOwed take
// the conversation's own).
struct CConversationHold::Log {
    std::vector<Shelved> dropped;
    std::vector<std::shared_ptr<IConversation>> lineTaken;   // kept, its register's line taken
    int nameless = -1;                                       // the row of a register without identity
    std::string twin;                                        // one identity on two lines

    void Write() const {
        if (!twin.empty()) LogPrint("%s", twin.c_str());
        for (const Shelved& kept : dropped) Dropped(kept);
        for (const auto& talk : lineTaken) LogApprovalLeft(*talk);
        if (nameless >= 0) LogPrint(kNamelessText, nameless);
    }
};

namespace {

// A register (`key`) answers on `line`: the registers last heard there, of every family, are
// elsewhere now. What is kept under their identity stays; what is kept with the line (the bridge)
// is theirs no more.
void LineTakenBy(const std::string& line, const WhoKey* key, std::vector<Shelved>& dropped,
                 std::vector<std::shared_ptr<IConversation>>& lineTaken) {
    for (auto& [who, kept] : g_byWho) {
        if (kept.line != line || (key && who == *key)) continue;
        kept.line.clear();
        kept.owedLogged = false;
        lineTaken.push_back(kept.talk);
    }
    g_nameless.erase(line);
    for (auto it = g_byLine.begin(); it != g_byLine.end();) {
        if (it->first.first == line) {
            dropped.push_back(std::move(it->second));
            it = g_byLine.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void CConversationShelf::Keep(const LineSeat& seat, const std::shared_ptr<IConversation>& talk) {
    if (!talk) return;
    std::lock_guard lock(g_lock);
    if (!talk->m_byLine) return;
    auto [it, added] = g_byLine.try_emplace(LineKey{seat.line, std::type_index(typeid(*talk))});
    Shelved& kept = it->second;
    if (added) kept.talk = talk;
    if (kept.talk == talk) kept.eqId = seat.eqId;
}

CConversationHold::CConversationHold(std::type_index family, Maker make) : m_family(family), m_make(make) {
    std::lock_guard lock(m_lock);
    Hold(m_make());
}

std::shared_ptr<IConversation> CConversationHold::Get() const {
    std::lock_guard lock(m_lock);
    return m_talk;
}

void CConversationHold::Hold(std::shared_ptr<IConversation> talk) {
    // The one left lives on only while the shelf, a work or a reader's handle holds it.
    m_talk = std::move(talk);
}

void CConversationHold::Seat(const LineSeat& seat) {
    std::lock_guard shelf(g_lock);
    std::lock_guard lock(m_lock);
    m_seat = seat;
    m_seated = !seat.line.empty();
}

void CConversationHold::Release() {
    if (m_who.empty()) return;
    const auto it = g_byWho.find(WhoKey{m_family, m_who, m_twinLine});
    if (it != g_byWho.end() && it->second.holder.lock().get() == this) it->second.holder.reset();
    m_who.clear();
    m_twinLine.clear();
}

void CConversationHold::Leave() {
    Release();
    m_joined = false;
    m_takenFrom = {};
    Hold(m_make());
}

void CConversationHold::Lose(const std::shared_ptr<CConversationHold>& to, std::shared_ptr<IConversation> copy) {
    std::lock_guard lock(m_lock);
    // A device that ends goes on with what its works write into.
    if (Ending()) return;
    m_lostWho = m_who;
    m_lostTo = to;
    m_lostTalk = m_talk;
    m_lost = true;
    m_who.clear();
    m_twinLine.clear();
    m_heard = false;
    // Its register may still be on this line: what it was in the middle of stays here as it was,
    // and nothing the other line's register does from now on comes into it.
    if (copy) Hold(std::move(copy));
}

void CConversationHold::Part(const std::shared_ptr<IConversation>& shared, std::shared_ptr<IConversation> copy) {
    std::lock_guard lock(m_lock);
    m_joined = false;
    m_takenFrom = {};
    if (m_talk == shared) Hold(std::move(copy));
}

bool CConversationHold::PartFromOwed() {
    Log log;
    {
        std::lock_guard shelf(g_lock);
        std::shared_ptr<IConversation> shared;
        LineSeat from;
        {
            std::lock_guard lock(m_lock);
            if (!m_seated || Ending() || m_takenFrom.line.empty() || m_takenFrom.line == m_seat.line) return false;
            shared = m_talk;
            from = m_takenFrom;
        }
        // The conversation's own lock is taken with no device's held (m_talk changes only under the
        // shelf's lock, held here).
        const std::optional<OwedApproval> owed = shared->ApprovalOwed();
        if (!owed || owed->eqId != from.eqId || !shared->Partable()) return false;
        // Another register was heard on that line since: the approval's register is not there.
        if (g_nameless.count(from.line)) return false;
        for (const auto& [key, kept] : g_byWho)
            if (kept.line == from.line && kept.talk != shared) return false;
        const std::shared_ptr<IConversation> copy = shared->Parted();
        std::lock_guard lock(m_lock);
        // Kept under its register by this device: the copy is kept there from now, and the payment
        // under the identity and the line it was asked on, found there when that line's register
        // says who it is. Held by another device (this one lost the register to it), it stays there.
        std::optional<WhoKey> mine;
        for (const auto& [key, kept] : g_byWho)
            if (kept.talk == shared && kept.holder.lock().get() == this) mine = key;
        if (mine) {
            g_byWho[*mine].talk = copy;
            const WhoKey theirs{m_family, std::get<1>(*mine), from.line};
            const auto there = g_byWho.find(theirs);
            if (there != g_byWho.end())
                log.dropped.push_back(Shelved{there->second.eqId, std::get<1>(theirs), there->second.talk});
            g_byWho[theirs] = Kept{shared, from.line, from.eqId, from.port, {}, false};
        }
        Hold(copy);
        m_joined = false;
        m_takenFrom = {};
    }
    log.Write();
    return true;
}

bool CConversationHold::ServesOn(const std::string& keptLine, const std::string& besides) const {
    return !Ending() && m_seat.line != besides && keptLine == m_seat.line;
}

void CConversationHold::SpokeAfterLoss() {
    Log log;
    {
        std::lock_guard shelf(g_lock);
        std::shared_ptr<IConversation> shared;
        {
            std::lock_guard lock(m_lock);
            if (!m_lost) return;
            shared = m_lostTalk.lock();
            if (shared != m_talk) shared.reset();
        }
        // The conversation's own lock is taken with no device's held (m_talk and m_lostTalk change
        // only under the shelf's lock, held here).
        const bool paying = shared && (shared->WorkRunning() || shared->ApprovalOwed());
        std::shared_ptr<IConversation> copy = shared && !paying ? shared->Clone() : nullptr;
        std::lock_guard lock(m_lock);
        if (m_lost) Split(log, paying, std::move(copy));
    }
    log.Write();
}

void CConversationHold::Split(Log& log, bool paying, std::shared_ptr<IConversation> copy) {
    const std::shared_ptr<IConversation> taken = m_lostTalk.lock();
    const std::shared_ptr<CConversationHold> other = m_lostTo.lock();
    Kept* there = nullptr;
    for (auto& [key, kept] : g_byWho)
        if (taken && kept.talk == taken) there = &kept;
    // The device that took the register still serves it on its own line (its seat changes only
    // under the shelf's lock, held here).
    const bool held = there && other && there->holder.lock() == other && other->ServesOn(there->line, m_seat.line);
    // Both go on with one payment until this line's register says who it is (AnsweredSeated): a
    // message alone may be of another register put on this line.
    if (held && m_talk == taken && paying) return;
    const std::string who = std::exchange(m_lostWho, {});
    m_lost = false;
    m_lostTo.reset();
    m_lostTalk.reset();
    if (!m_seated) return;
    WhoKey key{m_family, who, m_seat.line};
    if (held) {
        // Both lines speak: two registers giving one identity, each with its own from the moment
        // they were taken for one.
        if (m_talk == taken) Hold(copy ? std::move(copy) : m_make());
        m_joined = false;
        m_takenFrom = {};
        // Logged once the line's register says it is the one (another may have come on the line).
        m_twinPending = Format(kTwinText, m_seat.eqId, who.c_str(), other->m_seat.line.c_str(), m_seat.line.c_str());
        g_byWho[key] = Kept{m_talk, {}, 0, {}, {}, false};
    } else if (there) {
        // The other line let it go (its device ended, another register came there): it is this
        // line's register, come back or never gone.
        for (const auto& [k, kept] : g_byWho)
            if (&kept == there) key = k;
        Hold(taken);
        m_joined = false;
        m_takenFrom = TakenFrom(*there, m_seat);
    } else {
        return;
    }
    LineTakenBy(m_seat.line, &key, log.dropped, log.lineTaken);
    Kept& kept = g_byWho[key];
    kept.line = m_seat.line;
    kept.eqId = m_seat.eqId;
    kept.port = m_seat.port;
    kept.holder = weak_from_this();
    // Still asked who it is (another register may have come on the line): the answer finds this.
    m_who = who;
    m_twinLine = std::get<2>(key);
}

void CConversationHold::Forget() {
    FaultPoint("talk.forget");   // the shelf benchmark counts the forgets
    std::lock_guard shelf(g_lock);
    std::lock_guard lock(m_lock);
    Leave();
    m_heard = false;
    m_lost = false;
}

void CConversationHold::Reseat(const LineSeat& seat) {
    Log log;
    {
        std::lock_guard shelf(g_lock);
        std::lock_guard lock(m_lock);
        const LineSeat before = std::exchange(m_seat, seat);
        if (m_seat.port.empty()) m_seat.port = before.port;
        m_seated = !seat.line.empty();
        // The same row's port on another device file is the same register until it says
        // otherwise: it goes on with its own, heard as it was.
        const auto it = g_byWho.find(WhoKey{m_family, m_who, m_twinLine});
        const auto nameless = g_nameless.find(before.line);
        if (!m_seated) {
            Leave();
            m_heard = false;
        } else if (!m_who.empty() && it != g_byWho.end() && it->second.talk == m_talk) {
            LineTakenBy(seat.line, &it->first, log.dropped, log.lineTaken);
            it->second.line = seat.line;
            it->second.eqId = seat.eqId;
        } else if (m_who.empty() && nameless != g_nameless.end() && nameless->second.talk == m_talk) {
            NamelessOnLine moved = nameless->second;
            g_nameless.erase(nameless);
            LineTakenBy(seat.line, nullptr, log.dropped, log.lineTaken);
            g_nameless.emplace(seat.line, std::move(moved));
        }
    }
    log.Write();
}

std::string NormalIdentity(std::string_view given) {
    const size_t end = given.find_last_not_of(std::string_view(" \0", 2));
    if (end == std::string_view::npos) return {};
    given = given.substr(0, end + 1);
    if (given.find_first_not_of(std::string_view("0 \0", 3)) == std::string_view::npos) return {};
    return std::string(given);
}

std::optional<std::string> LineTakenFrom(const IConversation& talk) {
    std::lock_guard lock(g_lock);
    for (const auto& [key, kept] : g_byWho)
        if (kept.talk.get() == &talk) return kept.line.empty() ? std::optional(std::get<1>(key)) : std::nullopt;
    return std::nullopt;
}

bool CConversationHold::LeftLineSpeaks() const {
    std::shared_ptr<CConversationHold> left;
    {
        std::lock_guard shelf(g_lock);
        std::string line;
        {
            std::lock_guard lock(m_lock);
            if (!m_joined || m_takenFrom.line.empty()) return false;
            left = m_left.lock();
            line = m_takenFrom.line;
        }
        if (!left || left.get() == this) return false;
        // One device's lock at a time, under the shelf's.
        std::lock_guard lock(left->m_lock);
        if (!left->m_lost || left->m_lostTo.lock().get() != this || left->Ending() || left->m_seat.line != line)
            return false;
    }
    if (!left->SpokeWithin(TwinSpan())) return false;
    FaultPoint("talk.left_line");   // a test holds a device that keeps back what it would tell
    return true;
}

bool CConversationHold::SpokeWithin(std::chrono::milliseconds span) const {
    const std::chrono::steady_clock::rep spoke = m_spoke.load(std::memory_order_relaxed);
    if (spoke == std::numeric_limits<std::chrono::steady_clock::rep>::min()) return false;
    const auto since = std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(spoke));
    return since < span;
}

RegisterOnLine CConversationHold::Answered(const std::string& given) {
    const std::string who = NormalIdentity(given);
    const std::chrono::milliseconds twinSpan = TwinSpan();
    Spoke();
    Log log;
    RegisterOnLine answer;
    {
        std::lock_guard shelf(g_lock);
        // A conversation's own lock is taken with no device's held.
        std::vector<const IConversation*> owing;
        for (const auto& [key, kept] : g_byWho)
            if (std::get<0>(key) == m_family && std::get<1>(key) == who && kept.talk->ApprovalOwed())
                owing.push_back(kept.talk.get());
        std::shared_ptr<CConversationHold> lost, parted;
        std::shared_ptr<IConversation> taken;
        bool share = false;
        {
            std::lock_guard lock(m_lock);
            answer = m_seated ? AnsweredSeated(who, twinSpan, log, owing, lost, parted, share) : AnsweredAlone(who);
            m_heard = true;
            taken = m_talk;
        }
        // One device's lock at a time, under the shelf's.
        if (lost) lost->Lose(shared_from_this(), share ? nullptr : taken->Clone());
        if (parted) {
            const std::shared_ptr<IConversation> copy = taken->Parted();
            for (auto& [key, kept] : g_byWho)
                if (kept.talk == taken && kept.holder.lock() == parted) kept.talk = copy;
            parted->Part(taken, copy);
        }
    }
    log.Write();
    return answer;
}

RegisterOnLine CConversationHold::AnsweredSeated(const std::string& who, std::chrono::milliseconds twinSpan, Log& log,
                                                 const std::vector<const IConversation*>& owing,
                                                 std::shared_ptr<CConversationHold>& lost,
                                                 std::shared_ptr<CConversationHold>& parted, bool& share) {
    const auto paying = [&](const std::shared_ptr<IConversation>& talk) {
        return talk->WorkRunning() || std::find(owing.begin(), owing.end(), talk.get()) != owing.end();
    };
    // It shares its register's payment with the device that took the register to another line,
    // and hears that identity here again while that device still serves it there: two registers.
    // The payment stays here, where it was asked before the other line heard the identity; the
    // other line goes on with a copy without it (what its register asked meanwhile is its own).
    if (const std::shared_ptr<IConversation> shared = m_lostTalk.lock();
        m_lost && !m_joined && who == m_lostWho && shared && shared == m_talk && shared->Partable() && paying(shared)) {
        const std::shared_ptr<CConversationHold> other = m_lostTo.lock();
        bool held = false;
        for (const auto& [k, kept] : g_byWho)
            held = held || (kept.talk == shared && other && kept.holder.lock() == other && other->ServesOn(kept.line, m_seat.line));
        if (held) {
            m_lost = false;
            m_lostWho.clear();
            m_lostTo.reset();
            m_lostTalk.reset();
            m_twinPending.clear();
            WhoKey key{m_family, who, m_seat.line};
            LineTakenBy(m_seat.line, &key, log.dropped, log.lineTaken);
            Kept& kept = g_byWho[key];
            kept = Kept{m_talk, m_seat.line, m_seat.eqId, m_seat.port, {}, false};
            if (!Ending()) kept.holder = weak_from_this();
            m_who = who;
            m_twinLine = m_seat.line;
            m_takenFrom = {};
            log.twin = Format(kTwinText, m_seat.eqId, who.c_str(), other->m_seat.line.c_str(), m_seat.line.c_str());
            parted = other;
            return RegisterOnLine::Same;
        }
    }
    // Whatever it lost before, the register on its line has said who it is now; what it went on
    // with meanwhile (a copy, or the conversation it shares while a payment is told) is no other
    // register's.
    if (m_lost.exchange(false) && m_who.empty()) Hold(m_make());
    const std::string twinPending = std::exchange(m_twinPending, {});
    m_lostWho.clear();
    m_lostTo.reset();
    m_lostTalk.reset();
    if (who.empty()) {
        if (!m_who.empty()) Leave();
        if (!std::exchange(m_toldNameless, true)) log.nameless = m_seat.eqId;
        // It is the register on the line now, whoever was there before.
        const auto it = g_nameless.find(m_seat.line);
        if (it == g_nameless.end() || it->second.talk != m_talk) {
            LineTakenBy(m_seat.line, nullptr, log.dropped, log.lineTaken);
            g_nameless.emplace(m_seat.line, NamelessOnLine{m_family, m_talk});
        }
        return RegisterOnLine::Nameless;
    }
    // The register it talks with said it again (a greeting, every record), on the line where it is
    // kept (also under a key of another line, its own before a Reseat): nothing changes.
    if (const auto held = g_byWho.find(WhoKey{m_family, who, m_twinLine});
        who == m_who && held != g_byWho.end() && held->second.talk == m_talk && held->second.line == m_seat.line) {
        log.twin = twinPending;
        held->second.eqId = m_seat.eqId;
        if (!Ending()) held->second.holder = weak_from_this();
        return RegisterOnLine::Same;
    }
    // The second of two registers giving one identity goes on under a key of its line.
    WhoKey key{m_family, who, m_seat.line};
    // Once another register took that line, the split ended there.
    const auto twin = g_byWho.find(key);
    if (twin == g_byWho.end() || twin->second.line != m_seat.line) {
        std::get<2>(key).clear();
    } else if (const auto first = g_byWho.find(WhoKey{m_family, who, {}}); first != g_byWho.end() && !paying(twin->second.talk)) {
        // It lasts while both lines speak: once the other line no longer hears its register (its
        // device forgot it after a silence, ended, or another register came there), the identity
        // heard here again is the one register there is, taken for moved here.
        const std::shared_ptr<CConversationHold> holder = first->second.holder.lock();
        if (!holder || holder.get() == this || !holder->Heard() || !holder->ServesOn(first->second.line, m_seat.line)) {
            log.dropped.push_back(Shelved{twin->second.eqId, who, twin->second.talk});
            g_byWho.erase(twin);
            std::get<2>(key).clear();
        }
    }
    auto it = g_byWho.find(key);
    const auto mine = [&] { return who == m_who && std::get<2>(key) == m_twinLine; };
    std::shared_ptr<CConversationHold> other = it == g_byWho.end() ? nullptr : it->second.holder.lock();
    if (other.get() == this) other.reset();
    // A live device on a line of its own holds it (that device's seat changes only under the
    // shelf's lock, held here).
    const bool elsewhere = other && std::get<2>(key).empty() && !other->Ending() && other->m_seat.line != m_seat.line;
    // A work of the register runs on it, or it owes an approval: one card payment per register,
    // whatever the lines turn out to be, so both devices go on with it until it is told.
    share = elsewhere && paying(it->second.talk);
    m_joined = share;
    // Its register spoke there a moment ago: both lines hear it at once. Silent there for longer,
    // it is taken for moved until its old line speaks again (Split).
    if (elsewhere && !share && other->SpokeWithin(twinSpan)) {
        log.twin = Format(kTwinText, m_seat.eqId, who.c_str(), other->m_seat.line.c_str(), m_seat.line.c_str());
        std::get<2>(key) = m_seat.line;
        it = g_byWho.end();
        other.reset();
    }
    bool another = false;
    for (const auto& [k, kept] : g_byWho) another = another || (std::get<0>(k) == m_family && k != key && kept.line == m_seat.line);
    LineTakenBy(m_seat.line, &key, log.dropped, log.lineTaken);
    RegisterOnLine answer = RegisterOnLine::Same;
    if (it == g_byWho.end()) {
        // Its own goes on, unless it is another register's (or a kept one the stop forgot).
        std::shared_ptr<IConversation> own = m_who.empty() || mine() ? m_talk : m_make();
        if (!mine()) Release();
        it = g_byWho.insert_or_assign(key, Kept{std::move(own), {}, 0, {}, {}, false}).first;
        answer = another ? RegisterOnLine::New : RegisterOnLine::First;
        m_takenFrom = {};
    } else {
        if (!mine()) Release();
        m_takenFrom = TakenFrom(it->second, m_seat);
        m_left = other;
        // The register moved here: the live device it was on hears its own register again.
        lost = std::move(other);
    }
    Kept& kept = it->second;
    kept.line = m_seat.line;
    kept.eqId = m_seat.eqId;
    kept.port = m_seat.port;
    if (!Ending()) kept.holder = weak_from_this();
    Hold(kept.talk);
    m_who = who;
    m_twinLine = std::get<2>(key);
    return answer;
}

RegisterOnLine CConversationHold::AnsweredAlone(const std::string& who) {
    // Not seated by the table (a device made outside it): it tells only its own registers apart.
    if (who.empty()) {
        if (!m_who.empty()) Leave();
        return RegisterOnLine::Nameless;
    }
    if (who == m_who) return RegisterOnLine::Same;
    const bool first = m_who.empty();
    m_who = who;
    if (first) return RegisterOnLine::First;
    Hold(m_make());
    return RegisterOnLine::New;
}

bool CConversationHold::TakeLastOnLine() {
    // Called at every message of such a register: once heard, no lock.
    if (m_heard.load()) return true;
    std::string who;
    {
        std::lock_guard shelf(g_lock);
        std::lock_guard lock(m_lock);
        if (m_heard || !m_seated) return m_heard;
        for (const auto& [key, kept] : g_byWho)
            if (std::get<0>(key) == m_family && kept.line == m_seat.line) who = std::get<1>(key);
        if (who.empty()) who = OnPort().first;
    }
    if (who.empty()) return false;
    Answered(who);
    return true;
}

std::pair<std::string, std::shared_ptr<IConversation>> CConversationHold::OnPort() const {
    if (m_seat.port.empty()) return {};
    for (const auto& [key, kept] : g_byWho) {
        if (std::get<0>(key) != m_family || kept.line.empty() || kept.eqId != m_seat.eqId || kept.port != m_seat.port)
            continue;
        const std::shared_ptr<CConversationHold> holder = kept.holder.lock();
        if (!holder || holder.get() == this || holder->Ending()) return {std::get<1>(key), kept.talk};
    }
    return {};
}

std::shared_ptr<IConversation> CConversationHold::LastOnLine(bool thisFileOnly) const {
    std::lock_guard shelf(g_lock);
    std::lock_guard lock(m_lock);
    if (!m_seated) return nullptr;
    for (const auto& [key, kept] : g_byWho)
        if (std::get<0>(key) == m_family && kept.line == m_seat.line) return kept.talk;
    if (const auto it = g_nameless.find(m_seat.line); it != g_nameless.end())
        return it->second.family == m_family ? it->second.talk : nullptr;
    // The link of the register the row's port served goes on too, though its name now leads to
    // another device file.
    return thisFileOnly ? nullptr : OnPort().second;
}

void CConversationHold::TakeOver(const LineSeat& seat) {
    std::lock_guard shelf(g_lock);
    std::lock_guard lock(m_lock);
    m_seat = seat;
    m_seated = !seat.line.empty();
    if (!m_seated) return;
    const auto it = g_byLine.find(LineKey{seat.line, m_family});
    if (it != g_byLine.end())
        Hold(it->second.talk);
    else
        m_talk->m_byLine = true;
}

void DropConversations() {
    std::vector<Shelved> dropped;
    {
        std::lock_guard lock(g_lock);
        for (auto& [key, kept] : g_byLine) dropped.push_back(std::move(kept));
        for (auto& [key, kept] : g_byWho) dropped.push_back(Shelved{kept.eqId, std::get<1>(key), std::move(kept.talk)});
        g_byLine.clear();
        g_byWho.clear();
        g_nameless.clear();
    }
    for (const Shelved& kept : dropped) Dropped(kept);
}

void LogApprovalLeft(const IConversation& talk) {
    const std::optional<OwedApproval> owed = talk.ApprovalOwed();
    if (!owed) return;
    {
        std::lock_guard lock(g_lock);
        for (auto& [key, kept] : g_byWho)
            if (kept.talk.get() == &talk) {
                if (std::exchange(kept.owedLogged, true)) return;
                break;
            }
    }
    LogApprovalDropped(owed->eqId, owed->amount);
}

void LogApprovalDropped(int eqId, double amount) {
    LogPrint(kApprovalDroppedText, eqId, MoneyText(amount, 2).c_str());
}
