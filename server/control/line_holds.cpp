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
    LinkOpener open;   // of a waiting device
    bool Is(const ICashReg& d) const { return key == &d && !device.expired(); }
};

struct Line {
    std::vector<Known> ending;    // devices that end and have not let the line go
    std::vector<Known> waiting;   // in the order they came

    void Prune() {
        const auto gone = [](const Known& k) { return k.device.expired(); };
        ending.erase(std::remove_if(ending.begin(), ending.end(), gone), ending.end());
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), gone), waiting.end());
    }
    bool Held() const { return !ending.empty(); }
    bool Empty() const { return ending.empty() && waiting.empty(); }
};

std::mutex g_lock;
std::map<std::string, Line> g_lines;

bool Waits(const Line& l, const ICashReg& device) {
    return std::any_of(l.waiting.begin(), l.waiting.end(), [&](const Known& k) { return k.Is(device); });
}

}  // namespace

void EndingOnLine(const std::shared_ptr<ICashReg>& device) {
    if (!device || device->line.empty()) return;
    std::lock_guard lock(g_lock);
    Line& l = g_lines[device->line];
    l.Prune();
    l.ending.push_back(Known{device.get(), device, {}});
}

bool TakeLine(const std::shared_ptr<ICashReg>& device, LinkOpener open) {
    if (!device || device->line.empty()) return true;
    std::lock_guard lock(g_lock);
    const auto it = g_lines.find(device->line);
    if (it == g_lines.end()) return true;
    Line& l = it->second;
    l.Prune();
    if (!l.Held()) return true;
    if (!Waits(l, *device)) l.waiting.push_back(Known{device.get(), device, std::move(open)});
    return false;
}

bool WaitsForLine(const ICashReg& device) {
    if (device.line.empty()) return false;
    std::lock_guard lock(g_lock);
    const auto it = g_lines.find(device.line);
    return it != g_lines.end() && Waits(it->second, device);
}

void LeaveLine(const ICashReg& device) {
    if (device.line.empty()) return;
    std::lock_guard lock(g_lock);
    const auto it = g_lines.find(device.line);
    if (it == g_lines.end()) return;
    Line& l = it->second;
    const auto mine = [&](const Known& k) { return k.key == &device; };
    l.ending.erase(std::remove_if(l.ending.begin(), l.ending.end(), mine), l.ending.end());
    l.waiting.erase(std::remove_if(l.waiting.begin(), l.waiting.end(), mine), l.waiting.end());
    l.Prune();
    if (l.Empty()) g_lines.erase(it);
}

std::vector<std::shared_ptr<ICashReg>> DevicesOnFreedLines() {
    std::vector<std::shared_ptr<ICashReg>> out;
    std::lock_guard lock(g_lock);
    for (auto it = g_lines.begin(); it != g_lines.end();) {
        Line& l = it->second;
        l.Prune();
        if (!l.Held()) {
            // Taken here, they are let go by the caller, outside the lock.
            for (const Known& k : l.waiting)
                if (auto device = k.device.lock()) out.push_back(std::move(device));
        }
        it = l.Empty() ? g_lines.erase(it) : std::next(it);
    }
    return out;
}

LinkOpener TakeFreedLine(const ICashReg& device) {
    if (device.line.empty()) return {};
    std::lock_guard lock(g_lock);
    const auto it = g_lines.find(device.line);
    if (it == g_lines.end()) return {};
    Line& l = it->second;
    l.Prune();
    if (l.Held()) return {};
    const auto w = std::find_if(l.waiting.begin(), l.waiting.end(), [&](const Known& k) { return k.Is(device); });
    if (w == l.waiting.end()) return {};
    LinkOpener open = std::move(w->open);
    l.waiting.erase(w);
    if (l.Empty()) g_lines.erase(it);
    return open;
}
