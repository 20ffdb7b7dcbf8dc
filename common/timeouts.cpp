/*
 * Answers look-ups of named time-outs and limits with an override if there is one, otherwise with
 * the caller's designed value. Overrides come from the RAVLEN_TIMEOUTS environment variable,
 * parsed at the first look-up or SetTimeout, and from SetTimeout itself; both land in one map
 * guarded by a mutex. An atomic state beside the map lets look-ups skip the mutex once it is known
 * that nothing is overridden. The same parser serves TimeoutSettingProblems, which collects
 * complaints and leaves the map alone.
 */
#include "common/timeouts.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/format.h"
#include "common/strict_number.h"

namespace {
std::mutex g_mutex;
// Empty until the environment has been read; an engaged but empty map means it was read and gave
// nothing. Guarded by g_mutex.
std::optional<std::map<std::string, long, std::less<>>> g_values;
// Whether any value is overridden: without overrides (a production server) a look-up, made on
// every command and send, takes no lock.
enum class Overrides { Unknown, None, Some };
// Unknown sends a look-up through the mutex to load the environment; None is the only state that
// skips it.
std::atomic<Overrides> g_overrides{Overrides::Unknown};

// The items of RAVLEN_TIMEOUTS that can be applied go to `values`; what is wrong with the others
// to `problems`.
void ParseOverrides(const std::string& text, std::map<std::string, long, std::less<>>* values,
                    std::vector<std::string>* problems) {
    // Either output may be null, which skips that half of the work. Empty items, as in "a=1,,b=2",
    // are passed over silently, and for a repeated name the last value wins.
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        // The first '=' splits the item, so "a=1=2" has the value "1=2", which ReadWhole refuses
        // as no number.
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        long long n = 0;
        bool overflow = false;
        if (eq == std::string::npos) {
            if (problems) problems->push_back("RAVLEN_TIMEOUTS: \"" + item + "\" без значения (имя=миллисекунды)");
        } else if (!ReadWhole(value, n, overflow)) {
            if (problems)
                problems->push_back("RAVLEN_TIMEOUTS: \"" + item + "\": значение не число миллисекунд, \"" + name +
                                    "\" остается прежним");
        } else if (overflow || n < 0 || n > kMaxTimeoutValue) {
            if (problems)
                problems->push_back(Format("RAVLEN_TIMEOUTS: \"%s\": значение вне пределов от 0 до %ld, \"%s\" "
                                           "остается прежним",
                                           item.c_str(), kMaxTimeoutValue, name.c_str()));
        } else if (!IsKnownTimeoutName(name)) {
            if (problems) problems->push_back("RAVLEN_TIMEOUTS: имя \"" + name + "\" неизвестно, значение не действует");
            // Still taken: in-process tests name values of their own.
            if (values) (*values)[name] = n;
        } else if (values) {
            (*values)[name] = n;
        }
    }
}

// The caller holds g_mutex. Does nothing once the map exists, so later changes of the environment
// go unseen until ClearTimeouts.
void LoadEnvLocked() {
    if (g_values) return;
    g_values.emplace();
    const char* env = std::getenv("RAVLEN_TIMEOUTS");
    if (env && *env)
        g_overrides = Overrides::Some;
    else if (g_overrides != Overrides::Some)
        g_overrides = Overrides::None;
    if (env) ParseOverrides(env, &*g_values, nullptr);
}

long Lookup(std::string_view name, long designed) {
    if (g_overrides.load(std::memory_order_acquire) == Overrides::None) return designed;
    std::lock_guard lock(g_mutex);
    LoadEnvLocked();
    // The map's std::less<> compares a string_view with its keys directly, so a look-up builds no
    // std::string.
    auto it = g_values->find(name);
    return it == g_values->end() ? designed : it->second;
}
}  // namespace

std::chrono::milliseconds Timeout(std::string_view name, std::chrono::milliseconds designed) {
    return std::chrono::milliseconds(Lookup(name, designed.count()));
}

long Limit(std::string_view name, long designed) { return Lookup(name, designed); }

// Loading first keeps the environment's other overrides, since a map that already exists is never
// filled from it again; storing afterwards lets this value win over the environment's for the same
// name.
void SetTimeout(std::string_view name, long value) {
    std::lock_guard lock(g_mutex);
    g_overrides = Overrides::Some;   // before the load, so no reader sees "none" meanwhile
    LoadEnvLocked();
    (*g_values)[std::string(name)] = value;
}

// The next look-up finds Unknown, takes the mutex and reads the environment again.
void ClearTimeouts() {
    std::lock_guard lock(g_mutex);
    g_values.reset();
    g_overrides = Overrides::Unknown;
}

// Parses the environment afresh on each call, without the mutex, because it touches neither the
// map nor the state. An unset variable gives an empty list.
std::vector<std::string> TimeoutSettingProblems() {
    std::vector<std::string> problems;
    if (const char* env = std::getenv("RAVLEN_TIMEOUTS")) ParseOverrides(env, nullptr, &problems);
    return problems;
}
