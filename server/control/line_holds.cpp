#include "server/control/line_holds.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "server/device/cash_reg.h"

namespace {

// A device is known by its address while it lives, and looked at only through a weak pointer: the
// registry never keeps a device alive, and never becomes the last owner of one under its lock.
struct Known {
    const ICashReg* key = nullptr;
    std::weak_ptr<ICashReg> device;
    bool exclusive = false;
    int eqId = 0;
    LinkOpener open;   // of a waiting device
    bool Is(const ICashReg& d) const { return key == &d && !device.expired(); }
};

using Knowns = std::vector<Known>;

void EraseIf(Knowns& v, const std::function<bool(const Known&)>& which) {
    v.erase(std::remove_if(v.begin(), v.end(), which), v.end());
}

struct Line {
    Knowns live;      // devices that have the line and are not ending
    Knowns ending;    // devices that end and have not let the line go
    Knowns waiting;   // in the order they came; a device of the claiming row first
    std::optional<int> claim;   // the row made again that keeps its place (ClaimLine)

    void Prune() {
        const auto gone = [](const Known& k) { return k.device.expired(); };
        EraseIf(live, gone);
        EraseIf(ending, gone);
        EraseIf(waiting, gone);
    }
    // Whether a device (exclusive or not) of row eqId made on the line now must wait.
    bool HeldFrom(bool exclusive, int eqId) const {
        return !ending.empty() || (claim && *claim != eqId) ||
               std::any_of(live.begin(), live.end(), [&](const Known& k) { return exclusive || k.exclusive; });
    }
    bool RowWaits(int eqId) const {
        return std::any_of(waiting.begin(), waiting.end(), [&](const Known& k) { return k.eqId == eqId; });
    }
    // A device of row eqId holds the line now: the row's claim is met.
    void Took(int eqId) {
        if (claim == eqId) claim.reset();
    }
    void Wait(Known known) {
        if (claim == known.eqId)
            waiting.insert(waiting.begin(), std::move(known));
        else
            waiting.push_back(std::move(known));
    }
    // A device of row eqId waits no more: the claim goes with the row's last one.
    void Stopped(int eqId) {
        if (claim == eqId && !RowWaits(eqId)) claim.reset();
    }
    bool Empty() const { return live.empty() && ending.empty() && waiting.empty() && !claim; }
};

std::mutex g_lock;
std::map<std::string, Line> g_lines;

Knowns::iterator Find(Knowns& v, const ICashReg& device) {
    return std::find_if(v.begin(), v.end(), [&](const Known& k) { return k.Is(device); });
}

// The line of the device as it stands, pruned; none when the registry has none.
Line* LineOf(const std::string& name) {
    const auto it = g_lines.find(name);
    if (it == g_lines.end()) return nullptr;
    it->second.Prune();
    return &it->second;
}

void EraseIfEmpty(const std::string& name) {
    const auto it = g_lines.find(name);
    if (it != g_lines.end() && it->second.Empty()) g_lines.erase(it);
}

// Under g_lock: the device is on its line no more.
void Leave(const ICashReg& device, const std::string& name) {
    Line* l = LineOf(name);
    if (!l) return;
    const auto mine = [&](const Known& k) { return k.key == &device; };
    const bool waited = std::any_of(l->waiting.begin(), l->waiting.end(), mine);
    EraseIf(l->live, mine);
    EraseIf(l->ending, mine);
    EraseIf(l->waiting, mine);
    if (waited) l->Stopped(device.eqId);
    EraseIfEmpty(name);
}

// Under g_lock: the device takes `name` now (true), or waits for it (false).
bool Take(const std::shared_ptr<ICashReg>& device, const std::string& name, bool exclusive, LinkOpener& open) {
    Line& l = g_lines[name];
    l.Prune();
    if (Find(l.waiting, *device) != l.waiting.end()) return false;
    if (!l.HeldFrom(exclusive, device->eqId)) {
        if (Find(l.live, *device) == l.live.end()) l.live.push_back(Known{device.get(), device, exclusive, device->eqId, {}});
        l.Took(device->eqId);
        return true;
    }
    l.Wait(Known{device.get(), device, exclusive, device->eqId, std::move(open)});
    return false;
}

}  // namespace

bool TakeLine(const std::shared_ptr<ICashReg>& device, bool exclusive, LinkOpener open) {
    if (!device) return true;
    std::lock_guard lock(g_lock);
    const std::string name = device->Line();
    return name.empty() || Take(device, name, exclusive, open);
}

LineMove MoveLine(const std::shared_ptr<ICashReg>& device, const std::string& line, LinkOpener open) {
    if (!device) return LineMove::Same;
    std::lock_guard lock(g_lock);
    const std::string was = device->Line();
    if (was == line) return LineMove::Same;
    Leave(*device, was);
    device->SetLine(line);
    return Take(device, line, true, open) ? LineMove::Taken : LineMove::Waits;
}

void EndingOnLine(const std::shared_ptr<ICashReg>& device) {
    if (!device) return;
    std::lock_guard lock(g_lock);
    const std::string name = device->Line();
    if (name.empty()) return;
    Line& l = g_lines[name];
    l.Prune();
    Known known{device.get(), device, false, device->eqId, {}};
    if (const auto it = Find(l.live, *device); it != l.live.end()) {
        known = std::move(*it);
        l.live.erase(it);
    }
    if (Find(l.ending, *device) == l.ending.end()) l.ending.push_back(std::move(known));
}

bool WaitsForLine(const ICashReg& device) {
    std::lock_guard lock(g_lock);
    const std::string name = device.Line();
    if (name.empty()) return false;
    Line* l = LineOf(name);
    return l && Find(l->waiting, device) != l->waiting.end();
}

void LeaveLine(const ICashReg& device) {
    std::lock_guard lock(g_lock);
    const std::string name = device.Line();
    if (!name.empty()) Leave(device, name);
}

std::vector<std::shared_ptr<ICashReg>> DevicesOnFreedLines() {
    std::vector<std::shared_ptr<ICashReg>> out;
    std::lock_guard lock(g_lock);
    for (auto it = g_lines.begin(); it != g_lines.end();) {
        Line& l = it->second;
        l.Prune();
        // Taken here, they are let go by the caller, outside the lock.
        for (const Known& k : l.waiting)
            if (!l.HeldFrom(k.exclusive, k.eqId))
                if (auto device = k.device.lock()) out.push_back(std::move(device));
        it = l.Empty() ? g_lines.erase(it) : std::next(it);
    }
    return out;
}

LinkOpener TakeFreedLine(const ICashReg& device) {
    std::lock_guard lock(g_lock);
    const std::string name = device.Line();
    if (name.empty()) return {};
    Line* l = LineOf(name);
    if (!l) return {};
    const auto w = Find(l->waiting, device);
    if (w == l->waiting.end() || l->HeldFrom(w->exclusive, w->eqId)) return {};
    LinkOpener open = std::move(w->open);
    Known taken{w->key, w->device, w->exclusive, w->eqId, {}};
    l->waiting.erase(w);
    l->live.push_back(std::move(taken));
    l->Took(device.eqId);
    return open;
}

void ClaimLine(const ICashReg& device) {
    std::lock_guard lock(g_lock);
    const std::string name = device.Line();
    if (name.empty()) return;
    Line* l = LineOf(name);
    // Only a row that holds the line keeps its place: one that waits for it waits again.
    if (l && (Find(l->live, device) != l->live.end() || Find(l->ending, device) != l->ending.end()))
        l->claim = device.eqId;
}

void ReleaseClaim(const std::string& line, int eqId) {
    if (line.empty()) return;
    std::lock_guard lock(g_lock);
    Line* l = LineOf(line);
    if (!l) return;
    l->Stopped(eqId);
    EraseIfEmpty(line);
}
