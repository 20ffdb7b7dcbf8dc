#include "server/device/conversation.h"

#include <map>
#include <mutex>
#include <utility>

#include "common/logger.h"

namespace {

const char* const kDroppedText = "[EqEnum] Оборудование %d: незавершенный обмен с регистратором сброшен.";

struct Left {
    int eqType = 0;
    std::shared_ptr<IConversation> talk;
};

std::mutex g_lock;
std::map<int, Left> g_shelf;

}  // namespace

void LeaveConversation(int eqId, int eqType, std::shared_ptr<IConversation> talk) {
    if (!talk || talk->Idle()) return;
    std::lock_guard lock(g_lock);
    g_shelf[eqId] = Left{eqType, std::move(talk)};
}

std::shared_ptr<IConversation> TakeConversation(int eqId, int eqType) {
    Left left;
    {
        std::lock_guard lock(g_lock);
        auto it = g_shelf.find(eqId);
        if (it == g_shelf.end()) return nullptr;
        left = std::move(it->second);
        g_shelf.erase(it);
    }
    if (left.eqType == eqType) return std::move(left.talk);
    LogPrint(kDroppedText, eqId);
    return nullptr;
}

void DropConversation(int eqId) {
    bool dropped = false;
    {
        std::lock_guard lock(g_lock);
        dropped = g_shelf.erase(eqId) > 0;
    }
    if (dropped) LogPrint(kDroppedText, eqId);
}

void DropUnclaimedConversations() {
    std::map<int, Left> rest;
    {
        std::lock_guard lock(g_lock);
        rest.swap(g_shelf);
    }
    for (const auto& [eqId, left] : rest) LogPrint(kDroppedText, eqId);
}
