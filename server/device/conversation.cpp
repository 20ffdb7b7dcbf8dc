#include "server/device/conversation.h"

#include <map>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "common/logger.h"
#include "common/money.h"

namespace {

const char* const kDroppedText = "[EqEnum] Оборудование %d: незавершенный обмен с регистратором сброшен.";
const char* const kApprovalDroppedText =
    "[EqEnum] Оборудование %d: одобренная оплата картой на сумму %s не получена регистратором и сброшена.";

struct Kept {
    int eqId = 0;   // the row of the device that took it last
    std::shared_ptr<IConversation> talk;
};

std::mutex g_lock;
std::map<std::string, Kept> g_shelf;

// Dropping loses something only when the register was in the middle of it.
void Dropped(int eqId, const std::shared_ptr<IConversation>& talk) {
    if (talk && talk->Busy()) LogPrint(kDroppedText, eqId);
}

bool SameFamily(const IConversation& a, const IConversation& b) { return typeid(a) == typeid(b); }

}  // namespace

std::shared_ptr<IConversation> LineConversation(const std::string& line, int eqId,
                                                std::shared_ptr<IConversation> fresh) {
    Kept dropped;
    {
        std::lock_guard lock(g_lock);
        Kept& kept = g_shelf[line];
        if (kept.talk && fresh && SameFamily(*kept.talk, *fresh)) {
            kept.eqId = eqId;
            return kept.talk;
        }
        dropped = std::exchange(kept, Kept{eqId, fresh});
        if (!fresh) g_shelf.erase(line);
    }
    // Logged outside the shelf's lock: Busy takes the conversation's own.
    Dropped(dropped.eqId, dropped.talk);
    return fresh;
}

void DropConversations() {
    std::map<std::string, Kept> all;
    {
        std::lock_guard lock(g_lock);
        all.swap(g_shelf);
    }
    for (const auto& [line, kept] : all) Dropped(kept.eqId, kept.talk);
}

void LogApprovalDropped(int eqId, double amount) {
    LogPrint(kApprovalDroppedText, eqId, MoneyText(amount, 2).c_str());
}
