#include "server/control/line_holds.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "server/device/cash_reg.h"

namespace {

// A device is known by its address while it lives, and looked at only through a weak pointer: the
// registry never keeps a device alive, and never becomes the last owner of one under its lock.
struct Waiting {
    const ICashReg* key = nullptr;
    std::weak_ptr<ICashReg> device;
    LinkOpener open;
};

struct Line {
    const ICashReg* holderKey = nullptr;
    std::weak_ptr<ICashReg> holder;
    std::deque<Waiting> waiting;

    // A holder that is gone has let the line go.
    bool Held() const { return holderKey && !holder.expired(); }
    bool Holds(const ICashReg& d) const { return holderKey == &d && !holder.expired(); }
    void Prune() {
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [](const Waiting& w) { return w.device.expired(); }),
                      waiting.end());
    }
    bool Empty() const { return !Held() && waiting.empty(); }
};

std::mutex g_lock;
std::map<std::string, Line> g_lines;

}  // namespace

bool TakeLine(const std::shared_ptr<ICashReg>& device, LinkOpener open) {
    if (!device || device->line.empty()) return true;
    std::lock_guard lock(g_lock);
    Line& l = g_lines[device->line];
    l.Prune();
    if (l.Holds(*device)) return true;
    if (!l.Held() && l.waiting.empty()) {
        l.holderKey = device.get();
        l.holder = device;
        return true;
    }
    const auto known = std::find_if(l.waiting.begin(), l.waiting.end(),
                                    [&](const Waiting& w) { return w.key == device.get() && !w.device.expired(); });
    if (known == l.waiting.end()) l.waiting.push_back(Waiting{device.get(), device, std::move(open)});
    return false;
}

bool WaitsForLine(const ICashReg& device) {
    if (device.line.empty()) return false;
    std::lock_guard lock(g_lock);
    const auto it = g_lines.find(device.line);
    if (it == g_lines.end()) return false;
    const auto& waiting = it->second.waiting;
    return std::any_of(waiting.begin(), waiting.end(),
                       [&](const Waiting& w) { return w.key == &device && !w.device.expired(); });
}

void LeaveLine(const ICashReg& device) {
    if (device.line.empty()) return;
    std::lock_guard lock(g_lock);
    const auto it = g_lines.find(device.line);
    if (it == g_lines.end()) return;
    Line& l = it->second;
    if (l.holderKey == &device) {
        l.holderKey = nullptr;
        l.holder.reset();
    }
    l.waiting.erase(std::remove_if(l.waiting.begin(), l.waiting.end(), [&](const Waiting& w) { return w.key == &device; }),
                    l.waiting.end());
    l.Prune();
    if (l.Empty()) g_lines.erase(it);
}

std::vector<std::shared_ptr<ICashReg>> DevicesOnFreedLines() {
    std::vector<std::shared_ptr<ICashReg>> out;
    std::lock_guard lock(g_lock);
    for (auto it = g_lines.begin(); it != g_lines.end();) {
        Line& l = it->second;
        l.Prune();
        if (!l.Held() && !l.waiting.empty()) {
            // Taken here, it is let go by the caller, outside the lock.
            if (auto device = l.waiting.front().device.lock()) out.push_back(std::move(device));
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
    if (l.Held() || l.waiting.empty() || l.waiting.front().key != &device) return {};
    Waiting first = std::move(l.waiting.front());
    l.waiting.pop_front();
    l.holderKey = first.key;
    l.holder = first.device;
    return std::move(first.open);
}
