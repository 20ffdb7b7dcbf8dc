#include "common/timeouts.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace {
std::mutex g_mutex;
std::optional<std::map<std::string, long, std::less<>>> g_values;
// Whether any value is overridden: without overrides (a production server) a look-up, made on
// every command and send, takes no lock.
enum class Overrides { Unknown, None, Some };
std::atomic<Overrides> g_overrides{Overrides::Unknown};

void LoadEnvLocked() {
    if (g_values) return;
    g_values.emplace();
    const char* env = std::getenv("RAVLEN_TIMEOUTS");
    if (env && *env)
        g_overrides = Overrides::Some;
    else if (g_overrides != Overrides::Some)
        g_overrides = Overrides::None;
    if (!env) return;
    std::string s(env);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos) end = s.size();
        std::string item = s.substr(pos, end - pos);
        size_t eq = item.find('=');
        if (eq != std::string::npos) (*g_values)[item.substr(0, eq)] = std::atol(item.c_str() + eq + 1);
        pos = end + 1;
    }
}

long Lookup(std::string_view name, long designed) {
    if (g_overrides.load(std::memory_order_acquire) == Overrides::None) return designed;
    std::lock_guard lock(g_mutex);
    LoadEnvLocked();
    auto it = g_values->find(name);
    return it == g_values->end() ? designed : it->second;
}
}  // namespace

std::chrono::milliseconds Timeout(std::string_view name, std::chrono::milliseconds designed) {
    return std::chrono::milliseconds(Lookup(name, designed.count()));
}

long Limit(std::string_view name, long designed) { return Lookup(name, designed); }

void SetTimeout(std::string_view name, long value) {
    std::lock_guard lock(g_mutex);
    g_overrides = Overrides::Some;   // before the load, so no reader sees "none" meanwhile
    LoadEnvLocked();
    (*g_values)[std::string(name)] = value;
}

void ClearTimeouts() {
    std::lock_guard lock(g_mutex);
    g_values.reset();
    g_overrides = Overrides::Unknown;
}
