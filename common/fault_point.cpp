/*
 * Keeps a list of armed points and carries out a point's action when the running code passes it.
 * FaultPoint has the environment read once per process, looks its name up in g_armed and acts on a
 * copy of the action; ArmFaultPoint replaces the whole list through the same Arm parser. g_lock
 * guards the list, while g_any is read without it.
 */
#include "common/fault_point.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

struct Armed {
    std::string name;
    std::string action;
};

// The points armed, under their lock; `any` lets a point that is not armed pass without the lock.
std::mutex g_lock;
std::vector<Armed> g_armed;
std::atomic<bool> g_any{false};
std::once_flag g_environment;

// "name=action" entries separated by ';' (a test that needs the program held at one point and
// counted at another arms both).
void Arm(std::string_view text) {
    std::vector<Armed> armed;
    while (!text.empty()) {
        const size_t end = text.find(';');
        const std::string_view entry = text.substr(0, end);
        // The first '=' splits the entry, so a path may contain '=' but not ';'. "a=kill;b" arms
        // only a: an entry without a name or without '=' is skipped.
        const size_t eq = entry.find('=');
        if (eq != std::string_view::npos && eq > 0)
            armed.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    std::lock_guard lock(g_lock);
    g_armed = std::move(armed);
    g_any = !g_armed.empty();
}

void ReadEnvironment() {
    std::call_once(g_environment, [] {
        if (const char* env = std::getenv("RAVLEN_FAULT")) Arm(env);
    });
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace

bool FaultPoint(std::string_view name) {
    ReadEnvironment();
    if (!g_any) return false;
    std::string action;
    {
        std::lock_guard lock(g_lock);
        const auto armed = std::find_if(g_armed.begin(), g_armed.end(), [&](const Armed& a) { return a.name == name; });
        if (armed == g_armed.end()) return false;
        // Copied so that the lock is free during the waits below: other threads can pass their
        // points meanwhile, and rearming does not end a wait already begun.
        action = armed->action;
    }
    if (action == "kill") {
        ::kill(::getpid(), SIGKILL);
        std::this_thread::sleep_for(std::chrono::hours(1));   // the signal ends the process first
    } else if (action == "stop") {
        ::kill(::getpid(), SIGTERM);
    } else if (action.rfind("wait:", 0) == 0) {
        const std::string path = action.substr(5);
        while (!Exists(path)) Pause();
    } else if (action.rfind("hold:", 0) == 0) {
        const std::string path = action.substr(5);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // If the file could not be made, the loop finds nothing to wait for and the point passes
        // at once.
        if (fd >= 0) ::close(fd);
        while (Exists(path)) Pause();
    } else if (action.rfind("mark:", 0) == 0) {
        const std::string path = action.substr(5);
        // O_APPEND puts each byte at the end even when several threads pass together, so the
        // file's size is the count.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(fd, "+", 1);
            ::close(fd);
        }
    }
    if (action.rfind("fail:", 0) == 0) return Exists(action.substr(5));
    return action == "fail";
}

void ArmFaultPoint(std::string_view point) {
    // Reading the environment first keeps a later FaultPoint from replacing these points with
    // those of RAVLEN_FAULT.
    ReadEnvironment();
    Arm(point);
}
