#include "common/fault_point.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

struct Armed {
    std::string name;
    std::string action;
};

const Armed& ArmedPoint() {
    static const Armed armed = [] {
        Armed a;
        const char* env = std::getenv("RAVLEN_FAULT");
        if (!env) return a;
        const std::string text(env);
        const size_t eq = text.find('=');
        if (eq == std::string::npos) return a;
        a.name = text.substr(0, eq);
        a.action = text.substr(eq + 1);
        return a;
    }();
    return armed;
}

}  // namespace

void FaultPoint(std::string_view name) {
    const Armed& armed = ArmedPoint();
    if (armed.name.empty() || armed.name != name) return;
    if (armed.action == "kill") {
        ::kill(::getpid(), SIGKILL);
        std::this_thread::sleep_for(std::chrono::hours(1));   // the signal ends the process first
    } else if (armed.action == "stop") {
        ::kill(::getpid(), SIGTERM);
    } else if (armed.action.rfind("wait:", 0) == 0) {
        const std::string path = armed.action.substr(5);
        struct stat st {};
        while (::stat(path.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
