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
    std::weak_ptr<CConversationHold> holder;   // the live device that talks on it
    // The holder took it back from the live device it had gone to: heard there again, the register
    // there is a second one.
    bool takenBack = false;
    // An approval it owes was logged since another register took its line.
    bool owedLogged = false;
};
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
    Hold(m_make());
}

void CConversationHold::Lose(const std::shared_ptr<CConversationHold>& to) {
    std::lock_guard lock(m_lock);
    // A device that ends goes on with what its works write into.
    if (Ending()) return;
    m_lostWho = m_who;
    m_lostTo = to;
    m_who.clear();
    m_twinLine.clear();
    m_heard = false;
    Hold(m_make());
}

void CConversationHold::Forget() {
    FaultPoint("talk.forget");   // the shelf benchmark counts the forgets
    std::lock_guard shelf(g_lock);
    std::lock_guard lock(m_lock);
    Leave();
    m_heard = false;
}

void CConversationHold::Reseat(const LineSeat& seat) {
    std::lock_guard shelf(g_lock);
    std::lock_guard lock(m_lock);
    Leave();
    m_seat = seat;
    m_seated = !seat.line.empty();
    m_heard = false;
}

std::string NormalIdentity(std::string_view given) {
    const size_t end = given.find_last_not_of(std::string_view(" \0", 2));
    if (end == std::string_view::npos) return {};
    given = given.substr(0, end + 1);
    if (given.find_first_not_of(std::string_view("0 \0", 3)) == std::string_view::npos) return {};
    return std::string(given);
}

bool WorkOnRowBesides(int eqId, const IConversation* mine) {
    std::lock_guard lock(g_lock);
    for (const auto& [key, kept] : g_byWho)
        if (kept.eqId == eqId && kept.talk.get() != mine && kept.talk->WorkRunning()) return true;
    return false;
}

std::optional<std::string> LineTakenFrom(const IConversation& talk) {
    std::lock_guard lock(g_lock);
    for (const auto& [key, kept] : g_byWho)
        if (kept.talk.get() == &talk) return kept.line.empty() ? std::optional(std::get<1>(key)) : std::nullopt;
    return std::nullopt;
}

bool CConversationHold::SpokeWithin(std::chrono::milliseconds span) const {
    const std::chrono::steady_clock::rep spoke = m_spoke.load(std::memory_order_relaxed);
    if (spoke == std::numeric_limits<std::chrono::steady_clock::rep>::min()) return false;
    const auto since = std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(spoke));
    return since < span;
}

RegisterOnLine CConversationHold::Answered(const std::string& given) {
    const std::string who = NormalIdentity(given);
    // Longer than the pace of a register that is polled or polls, shorter than a cable moved by
    // hand: a register heard on its old line within it is still there.
    const std::chrono::milliseconds twinSpan = Timeout("register.twin", std::chrono::milliseconds(3000));
    Spoke();
    Log log;
    RegisterOnLine answer;
    {
        std::lock_guard shelf(g_lock);
        std::shared_ptr<CConversationHold> lost;
        {
            std::lock_guard lock(m_lock);
            answer = m_seated ? AnsweredSeated(who, twinSpan, log, lost) : AnsweredAlone(who);
            m_heard = true;
        }
        // One device's lock at a time, under the shelf's.
        if (lost) lost->Lose(shared_from_this());
    }
    log.Write();
    return answer;
}

RegisterOnLine CConversationHold::AnsweredSeated(const std::string& who, std::chrono::milliseconds twinSpan, Log& log,
                                                 std::shared_ptr<CConversationHold>& lost) {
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
    // The second of two registers giving one identity goes on under a key of its line.
    WhoKey key{m_family, who, m_seat.line};
    if (!g_byWho.count(key)) std::get<2>(key).clear();
    auto it = g_byWho.find(key);
    const auto mine = [&] { return who == m_who && std::get<2>(key) == m_twinLine; };
    // The register it talks with said it again (a greeting, every record): nothing changes.
    if (mine() && it != g_byWho.end() && it->second.talk == m_talk && it->second.line == m_seat.line) {
        it->second.eqId = m_seat.eqId;
        if (!Ending()) it->second.holder = weak_from_this();
        return RegisterOnLine::Same;
    }
    std::shared_ptr<CConversationHold> other = it == g_byWho.end() ? nullptr : it->second.holder.lock();
    if (other.get() == this) other.reset();
    // A live device on a line of its own holds it (that device's seat changes only under the
    // shelf's lock, held here).
    const bool elsewhere = other && std::get<2>(key).empty() && !other->Ending() && other->m_seat.line != m_seat.line;
    // Heard here again while the device it went to still holds it. Once, it may have been moved
    // back: it is taken back. Heard here again after that device took it back, both lines hear one
    // identity: two registers that are silent between their sales.
    const bool lostToOther = elsewhere && m_lostWho == who && m_lostTo.lock() == other;
    // Its register spoke there a moment ago: both lines hear it at once.
    if (elsewhere && (other->SpokeWithin(twinSpan) || (lostToOther && it->second.takenBack))) {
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
        it = g_byWho.emplace(key, Kept{std::move(own), {}, 0, {}, false}).first;
        answer = another ? RegisterOnLine::New : RegisterOnLine::First;
    } else {
        if (!mine()) Release();
        // The register moved here: the live device it was on hears its own register again.
        it->second.takenBack = lostToOther;
        lost = std::move(other);
    }
    Kept& kept = it->second;
    kept.line = m_seat.line;
    kept.eqId = m_seat.eqId;
    if (!Ending()) kept.holder = weak_from_this();
    Hold(kept.talk);
    m_who = who;
    m_twinLine = std::get<2>(key);
    m_lostWho.clear();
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
    }
    if (who.empty()) return false;
    Answered(who);
    return true;
}

std::shared_ptr<IConversation> CConversationHold::LastOnLine() const {
    std::lock_guard shelf(g_lock);
    std::lock_guard lock(m_lock);
    if (!m_seated) return nullptr;
    for (const auto& [key, kept] : g_byWho)
        if (std::get<0>(key) == m_family && kept.line == m_seat.line) return kept.talk;
    const auto it = g_nameless.find(m_seat.line);
    return it != g_nameless.end() && it->second.family == m_family ? it->second.talk : nullptr;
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
