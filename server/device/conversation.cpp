#include "server/device/conversation.h"

#include <map>
#include <mutex>
#include <utility>

#include "common/logger.h"

namespace {

const char* const kDroppedText = "[EqEnum] Оборудование %d: незавершенный обмен с регистратором сброшен.";

struct Left {
    int eqType = 0;
    std::string line;
    std::shared_ptr<IConversation> talk;
};

std::mutex g_lock;
std::map<int, Left> g_shelf;

// Dropping loses something only when the register was in the middle of it.
void Dropped(int eqId, const std::shared_ptr<IConversation>& talk) {
    if (talk && talk->Busy()) LogPrint(kDroppedText, eqId);
}

}  // namespace

void LeaveConversation(int eqId, int eqType, const std::string& line, std::shared_ptr<IConversation> talk) {
    if (!talk) return;
    std::lock_guard lock(g_lock);
    g_shelf[eqId] = Left{eqType, line, std::move(talk)};
}

std::shared_ptr<IConversation> TakeConversation(int eqId, int eqType, const std::string& line) {
    Left left;
    {
        std::lock_guard lock(g_lock);
        auto it = g_shelf.find(eqId);
        if (it == g_shelf.end()) return nullptr;
        left = std::move(it->second);
        g_shelf.erase(it);
    }
    if (left.eqType != eqType) {
        Dropped(eqId, left.talk);
        return nullptr;
    }
    if (left.line != line) left.talk->LinkMoved();
    return std::move(left.talk);
}

void DropConversation(int eqId) {
    Left left;
    {
        std::lock_guard lock(g_lock);
        auto it = g_shelf.find(eqId);
        if (it == g_shelf.end()) return;
        left = std::move(it->second);
        g_shelf.erase(it);
    }
    Dropped(eqId, left.talk);
}

void DropTakenConversation(int eqId, const std::shared_ptr<IConversation>& talk) { Dropped(eqId, talk); }

void LogConversationDropped(int eqId) { LogPrint(kDroppedText, eqId); }

void DropUnclaimedConversations() {
    std::map<int, Left> rest;
    {
        std::lock_guard lock(g_lock);
        rest.swap(g_shelf);
    }
    for (const auto& [eqId, left] : rest) Dropped(eqId, left.talk);
}
