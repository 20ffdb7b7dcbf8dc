#include "server/control/line_holds.h"

#include <algorithm>
#include <map>
#include <mutex>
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
    Knowns waiting;   // in the order they came

    void Prune() {
        const auto gone = [](const Known& k) { return k.device.expired(); };
        EraseIf(live, gone);
        EraseIf(ending, gone);
        EraseIf(waiting, gone);
    }
    // Whether a device (exclusive or not) made on the line now must wait.
    bool HeldFrom(bool exclusive) const {
        return !ending.empty() ||
               std::any_of(live.begin(), live.end(), [&](const Known& k) { return exclusive || k.exclusive; });
    }
    bool Empty() const { return live.empty() && ending.empty() && waiting.empty(); }
};

std::mutex g_lock;
std::map<std::string, Line> g_lines;

Knowns::iterator Find(Knowns& v, const ICashReg& device) {
    return std::find_if(v.begin(), v.end(), [&](const Known& k) { return k.Is(device); });
}

// The line of the device as it stands, pruned; none when the registry has none.
Line* LineOf(const ICashReg& device) {
    const auto it = g_lines.find(device.line);
    if (it == g_lines.end()) return nullptr;
    it->second.Prune();
    return &it->second;
}

void EraseIfEmpty(const ICashReg& device) {
    const auto it = g_lines.find(device.line);
    if (it != g_lines.end() && it->second.Empty()) g_lines.erase(it);
}

}  // namespace

bool TakeLine(const std::shared_ptr<ICashReg>& device, bool exclusive, LinkOpener open) {
    if (!device || device->line.empty()) return true;
    std::lock_guard lock(g_lock);
    Line& l = g_lines[device->line];
    l.Prune();
    if (Find(l.waiting, *device) != l.waiting.end()) return false;
    if (!l.HeldFrom(exclusive)) {
        if (Find(l.live, *device) == l.live.end()) l.live.push_back(Known{device.get(), device, exclusive, {}});
        return true;
    }
    l.waiting.push_back(Known{device.get(), device, exclusive, std::move(open)});
    return false;
}

void EndingOnLine(const std::shared_ptr<ICashReg>& device) {
    if (!device || device->line.empty()) return;
    std::lock_guard lock(g_lock);
    Line& l = g_lines[device->line];
    l.Prune();
    Known known{device.get(), device, false, {}};
    if (const auto it = Find(l.live, *device); it != l.live.end()) {
        known = std::move(*it);
        l.live.erase(it);
    }
    if (Find(l.ending, *device) == l.ending.end()) l.ending.push_back(std::move(known));
}

bool WaitsForLine(const ICashReg& device) {
    if (device.line.empty()) return false;
    std::lock_guard lock(g_lock);
    Line* l = LineOf(device);
    return l && Find(l->waiting, device) != l->waiting.end();
}

void LeaveLine(const ICashReg& device) {
    if (device.line.empty()) return;
    std::lock_guard lock(g_lock);
    Line* l = LineOf(device);
    if (!l) return;
    const auto mine = [&](const Known& k) { return k.key == &device; };
    EraseIf(l->live, mine);
    EraseIf(l->ending, mine);
    EraseIf(l->waiting, mine);
    EraseIfEmpty(device);
}

std::vector<std::shared_ptr<ICashReg>> DevicesOnFreedLines() {
    std::vector<std::shared_ptr<ICashReg>> out;
    std::lock_guard lock(g_lock);
    for (auto it = g_lines.begin(); it != g_lines.end();) {
        Line& l = it->second;
        l.Prune();
        // Taken here, they are let go by the caller, outside the lock.
        for (const Known& k : l.waiting)
            if (!l.HeldFrom(k.exclusive))
                if (auto device = k.device.lock()) out.push_back(std::move(device));
        it = l.Empty() ? g_lines.erase(it) : std::next(it);
    }
    return out;
}

LinkOpener TakeFreedLine(const ICashReg& device) {
    if (device.line.empty()) return {};
    std::lock_guard lock(g_lock);
    Line* l = LineOf(device);
    if (!l) return {};
    const auto w = Find(l->waiting, device);
    if (w == l->waiting.end() || l->HeldFrom(w->exclusive)) return {};
    LinkOpener open = std::move(w->open);
    l->live.push_back(Known{w->key, w->device, w->exclusive, {}});
    l->waiting.erase(w);
    return open;
}
