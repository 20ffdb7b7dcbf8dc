/*
 * Finds a vendor library inside the plug-in folder, loads it, and runs its operation so that a
 * server stop can end the caller's wait. ComponentPath reduces the configured name to a base name
 * for Load, and CallCutByStop shares its completion state with the worker thread.
 */
#include "server/devkit/vendor_component.h"

#include <strings.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/reg_config.h"
#include "common/registry.h"
#include "common/shutdown.h"
#include "platform/paths.h"

namespace devkit {

namespace {

bool EndsWithNoCase(const std::string& s, const char* tail) {
    const size_t n = std::char_traits<char>::length(tail);
    return s.size() > n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

}  // namespace

std::string PluginDir() {
    std::string dir;
    // An empty or relative registry value is ignored, and the folder beside the program is used.
    if (RegGetString(RegHive::LocalMachine, CRegConfig::kKey, kPluginDirValue, dir) == RegStatus::Ok && !dir.empty() &&
        dir[0] == '/')
        return dir;
    return ExecutableDir() + "/plugins";
}

std::string ComponentPath(const std::string& name) {
    std::string base = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
    if (EndsWithNoCase(base, ".dll") || EndsWithNoCase(base, ".so")) base.erase(base.rfind('.'));
    // Tested after the ending is removed, since "..so" shrinks to ".". A zero byte would end the
    // path early when it is passed on as a C string.
    if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos) return "";
    return PluginDir() + "/" + base + ".so";
}

bool CVendorComponent::Load(const std::string& name) {
    const std::string path = ComponentPath(name);
    if (path.empty()) {
        m_error = "no library name";
        return false;
    }
    if (!m_library.Open(path)) {
        m_error = m_library.Error();
        return false;
    }
    return true;
}

ComponentCall CallCutByStop(std::function<void()> operation) {
    struct State {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
    };
    // After the cut the terminal is not asked at all: no card is taken that nobody would record.
    if (StopClock::now() >= CutByStop(StopClock::time_point::max(), StopCut::Exchange)) return ComponentCall::Cut;
    // Shared ownership keeps the mutex and the flag alive for a worker that ends after this
    // function has returned.
    auto state = std::make_shared<State>();
    std::thread worker;
    try {
        worker = std::thread([state, operation] {
            operation();
            {
                std::lock_guard lock(state->lock);
                state->done = true;
            }
            state->ended.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to spare: the operation runs on the caller's, as a component's call always did.
        operation();
        return ComponentCall::Done;
    }
    bool done = false;
    {
        CStopWake wake([state] {
            { std::lock_guard lock(state->lock); }
            // Taking and releasing the lock first keeps this notice from falling between the
            // waiter's check and its sleep, where it would be lost.
            state->ended.notify_all();
        });
        std::unique_lock lock(state->lock);
        done = WaitCutByStop(state->ended, lock, StopClock::time_point::max(), StopCut::Exchange,
                             [&] { return state->done; });
    }
    if (!done) {
        // Destroying a thread that is still joinable would terminate the process, so the
        // unfinished worker is detached.
        worker.detach();
        return ComponentCall::Cut;
    }
    worker.join();
    return ComponentCall::Done;
}

}  // namespace devkit
