#include "server/device/conversation.h"

#include <map>
#include <mutex>
#include <utility>

#include "common/logger.h"
#include "common/money.h"

namespace {

const char* const kDroppedText = "[EqEnum] Оборудование %d: незавершенный обмен с регистратором сброшен.";
const char* const kApprovalDroppedText =
    "[EqEnum] Оборудование %d: одобренная оплата картой на сумму %s не получена регистратором и сброшена.";

struct Shelved {
    int eqId = 0;      // the row of the device that took it last
    std::string who;   // the register it is with; empty while none has said
    std::shared_ptr<IConversation> talk;
};

using Key = std::pair<std::string, std::type_index>;

std::mutex g_lock;
std::map<Key, Shelved> g_shelf;

// Dropping loses something only when the register was in the middle of it; an approval it was
// never told is named with its amount and its own row.
void Dropped(const Shelved& kept) {
    if (!kept.talk) return;
    if (std::optional<OwedApproval> owed = kept.talk->ApprovalOwed())
        LogApprovalDropped(owed->eqId, owed->amount);
    else if (kept.talk->Busy())
        LogPrint(kDroppedText, kept.eqId);
}

void DropAll(const std::vector<Shelved>& dropped) {
    // Outside the shelf's lock: Busy and ApprovalOwed take the conversation's own.
    for (const Shelved& kept : dropped) Dropped(kept);
}

}  // namespace

std::shared_ptr<IConversation> CConversationShelf::Kept(const LineSeat& seat, std::type_index family) {
    std::lock_guard lock(g_lock);
    auto it = g_shelf.find(Key{seat.line, family});
    return it == g_shelf.end() ? nullptr : it->second.talk;
}

void CConversationShelf::Keep(const LineSeat& seat, const std::shared_ptr<IConversation>& talk) {
    if (!talk) return;
    std::lock_guard lock(g_lock);
    auto [it, added] = g_shelf.try_emplace(Key{seat.line, std::type_index(typeid(*talk))});
    Shelved& kept = it->second;
    if (added) {
        kept.talk = talk;
        talk->m_shelved = true;
    }
    if (kept.talk == talk) kept.eqId = seat.eqId;
}

RegisterOnLine CConversationShelf::Answered(const LineSeat& seat, std::type_index family, const std::string& who,
                                            const std::shared_ptr<IConversation>& mine,
                                            const std::shared_ptr<IConversation>& spare,
                                            std::shared_ptr<IConversation>& talk) {
    std::vector<Shelved> dropped;
    RegisterOnLine answer = RegisterOnLine::First;
    {
        std::lock_guard lock(g_lock);
        // A register of this family answers on the line: what registers of other families were in
        // the middle of there is theirs no more.
        for (auto it = g_shelf.begin(); it != g_shelf.end();) {
            if (it->first.first == seat.line && it->first.second != family) {
                dropped.push_back(std::move(it->second));
                it = g_shelf.erase(it);
            } else {
                ++it;
            }
        }
        auto [it, added] = g_shelf.try_emplace(Key{seat.line, family});
        Shelved& kept = it->second;
        // A conversation whose register never said who it was is taken as this one's.
        if (!added && (who.empty() || kept.who.empty() || kept.who == who)) {
            answer = RegisterOnLine::Same;
        } else {
            if (!added) {
                answer = RegisterOnLine::New;
                dropped.push_back(std::exchange(kept, Shelved{}));
            }
            // The device's own goes on, unless it was the old register's (or any line's).
            kept.talk = mine && !mine->m_shelved ? mine : spare;
            kept.talk->m_shelved = true;
        }
        if (!who.empty()) kept.who = who;
        kept.eqId = seat.eqId;
        talk = kept.talk;
    }
    DropAll(dropped);
    return answer;
}

void DropConversations() {
    std::vector<Shelved> dropped;
    {
        std::lock_guard lock(g_lock);
        for (auto& [key, kept] : g_shelf) dropped.push_back(std::move(kept));
        g_shelf.clear();
    }
    DropAll(dropped);
}

void LogApprovalDropped(int eqId, double amount) {
    LogPrint(kApprovalDroppedText, eqId, MoneyText(amount, 2).c_str());
}
