// ravlen-call: one method of the automation object from the command line, for scripts.
//   ravlen-call [--host H] [--port P] METHOD [ARG...]
// Prints the reply line on standard output; a batch method is followed to its final line, its
// progress going to standard error. Exit status: 0 "OK:", 1 "ERROR:", 2 a usage or call failure.
//   ravlen-call --install [user] | --uninstall [user]
// registers or unregisters the library this program runs with, for the machine or the user.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "automation/include/oravlen.hpp"
#include "link/sclient_socket.h"
#include "common/text.h"
#include "common/timeouts.h"

namespace {

void Usage() {
    std::fprintf(stderr, "usage: ravlen-call [--host HOST] [--port PORT] METHOD [ARG...]\n"
                         "       ravlen-call --install [user] | --uninstall [user]\nmethods:\n");
    uint32_t count = 0;
    const RavlenMethodInfo* methods = RavlenGetTypeInfo(&count);
    for (uint32_t i = 0; i < count; ++i) {
        std::string line = std::string("  ") + methods[i].name;
        for (uint32_t p = 0; p < methods[i].paramCount; ++p) line += std::string(" ") + methods[i].params[p].name;
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

bool IsProgress(const std::string& reply) { return reply.rfind("PROGRESS:", 0) == 0; }

// Polls a batch command to its final line; gives up when nothing moves for the reply limit.
std::string Follow(ravlen::Ravlen& object, std::string reply) {
    auto limit = Timeout("link.reply", std::chrono::milliseconds(300000));
    auto poll = Timeout("ravlencall.poll", std::chrono::milliseconds(100));
    auto lastChange = std::chrono::steady_clock::now();
    std::string shown;
    while (IsProgress(reply)) {
        if (reply != shown) {
            std::fprintf(stderr, "%s\n", reply.c_str());
            shown = reply;
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange >= limit) {
            return Cp1251ToUtf8(kReplyTimeoutText);
        }
        std::this_thread::sleep_for(poll);
        reply = object.GetNextAnswer();
    }
    return reply;
}

// DllInstall on the library this program is linked with.
int Install(bool install, const char* cmdLine) {
    RAVLEN_HRESULT hr = DllInstall(install, cmdLine);
    if (hr == RAVLEN_S_OK) return 0;
    std::fprintf(stderr, "ravlen-call: %s failed (0x%08X)\n", install ? "registration" : "unregistration",
                 unsigned(hr));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && argc <= 3) {
        std::string opt = argv[1];
        if (opt == "--install" || opt == "--uninstall") return Install(opt == "--install", argc == 3 ? argv[2] : nullptr);
    }
    std::string host = "127.0.0.1";
    long port = 6666;
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--host") host = argv[i + 1];
        else if (opt == "--port") port = std::strtol(argv[i + 1], nullptr, 10);
        else break;
    }
    if (i >= argc || port <= 0 || port > 65535 || argv[i][0] == '-') {
        Usage();
        return 2;
    }
    std::string method = argv[i];
    std::vector<std::string> args(argv + i + 1, argv + argc);
    try {
        ravlen::Ravlen object = ravlen::Ravlen::Create();
        object.SetServerAddress(host, uint16_t(port));
        std::string reply = Follow(object, object.Call(method, args));
        std::printf("%s\n", reply.c_str());
        return reply.rfind("OK:", 0) == 0 ? 0 : 1;
    } catch (const ravlen::Error& e) {
        std::fprintf(stderr, "ravlen-call: %s %s (0x%08X)\n", method.c_str(), e.what(), unsigned(e.Code()));
        if (e.Code() == RAVLEN_DISP_E_UNKNOWNNAME || e.Code() == RAVLEN_DISP_E_BADPARAMCOUNT) Usage();
        return 2;
    }
}
