#include "common/fault_point.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

struct Armed {
    std::string name;
    std::string action;
};

// The point armed, under its lock; `any` lets a point that is not armed pass without the lock.
std::mutex g_lock;
Armed g_armed;
std::atomic<bool> g_any{false};
std::once_flag g_environment;

void Arm(std::string_view text) {
    Armed a;
    const size_t eq = text.find('=');
    if (eq != std::string_view::npos) {
        a.name = std::string(text.substr(0, eq));
        a.action = std::string(text.substr(eq + 1));
    }
    std::lock_guard lock(g_lock);
    g_armed = std::move(a);
    g_any = !g_armed.name.empty();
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

void FaultPoint(std::string_view name) {
    ReadEnvironment();
    if (!g_any) return;
    std::string action;
    {
        std::lock_guard lock(g_lock);
        if (g_armed.name != name) return;
        action = g_armed.action;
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
        if (fd >= 0) ::close(fd);
        while (Exists(path)) Pause();
    } else if (action.rfind("mark:", 0) == 0) {
        const std::string path = action.substr(5);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(fd, "+", 1);
            ::close(fd);
        }
    }
}

void ArmFaultPoint(std::string_view point) {
    ReadEnvironment();
    Arm(point);
}
