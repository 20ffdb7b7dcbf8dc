// ravlen-call: one method of the automation object from the command line, for scripts.
//   ravlen-call [--host H] [--port P] METHOD [ARG...]      (a server on this computer by default)
// Prints the reply line on standard output; a batch method is followed to its final line, its
// progress going to standard error. Exit status: 0 "OK:", 1 "ERROR:" from the server, 2 a usage
// error or a call that got no answer from the server (told on standard error with its address).
//   ravlen-call --install [user] | --uninstall [user]
// registers or unregisters the library this program runs with, for the machine or the user.
#include <strings.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "automation/arguments.h"
#include "automation/include/oravlen.hpp"
#include "link/sclient_socket.h"
#include "common/text.h"
#include "common/timeouts.h"

namespace {

// This program sets the address itself (--host, --port) and follows a batch to its end, on a
// connection of its own: these two methods have nothing to do here.
bool OwnStep(const RavlenMethodInfo& m) {
    return std::string(m.name) == "SetServerAddress" || std::string(m.name) == "GetNextAnswer";
}

// The server this program calls when no option names another: the one on this computer, on the
// control port a fresh install gives it.
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 6666;

void Usage() {
    std::fprintf(stderr,
                 "usage: ravlen-call [--host HOST] [--port PORT] METHOD [ARG...]\n"
                 "       ravlen-call --install [user] | --uninstall [user]\n"
                 "HOST is %s and PORT %d unless given\nmethods:\n",
                 kDefaultHost, kDefaultPort);
    uint32_t count = 0;
    const RavlenMethodInfo* methods = RavlenGetTypeInfo(&count);
    for (uint32_t i = 0; i < count; ++i) {
        if (OwnStep(methods[i])) continue;
        std::string line = std::string("  ") + methods[i].name;
        for (uint32_t p = 0; p < methods[i].paramCount; ++p) line += std::string(" ") + methods[i].params[p].name;
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// A usage error: why, on standard error, and status 2.
int Refuse(const std::string& why, bool usage = false) {
    std::fprintf(stderr, "ravlen-call: %s\n", why.c_str());
    if (usage) Usage();
    return 2;
}

// Why the argument is not what the parameter takes; empty when it is. Numbers are read as the
// server reads them (common/strict_number.h): a fraction where a whole number goes, a blank, hex,
// an exponent or anything after the digits is no number, never rounded or read in part.
std::string CheckArgument(const RavlenParamInfo& param, const std::string& text) {
    const std::string named = std::string(param.name) + " \"" + text + "\"";
    long long n = 0;
    double amount = 0;
    switch (param.vt) {
    // The one unsigned 32-bit parameter, eqId, goes on the line as a signed number: a larger
    // value would name another device.
    case RAVLEN_VT_UI4: return ReadWholeIn(text, 0, INT32_MAX, n) ? "" : named + " is not a whole number from 0 to 2147483647";
    case RAVLEN_VT_UI2: return ReadWholeIn(text, 0, UINT16_MAX, n) ? "" : named + " is not a whole number from 0 to 65535";
    case RAVLEN_VT_UI1: return ReadWholeIn(text, 0, UINT8_MAX, n) ? "" : named + " is not a whole number from 0 to 255";
    // The amount the object sends, exactly: no exponent, and no third decimal that it would round.
    case RAVLEN_VT_R8:
        return automation::ReadAmount(text, amount) == automation::Arg::Fits
                   ? ""
                   : named + " is not an amount from -" + automation::kMaxAmountText + " to " +
                         automation::kMaxAmountText + " with at most two decimals (digits with a decimal point, as 12.50)";
    case RAVLEN_VT_BOOL:
        for (const char* yes : {"0", "1", "true", "false"})
            if (::strcasecmp(text.c_str(), yes) == 0) return "";
        return named + " is not 1 or 0 (true or false)";
    default: return "";
    }
}

// A failed result code of the object, in words.
std::string CodeText(RAVLEN_HRESULT code) {
    switch (code) {
    case RAVLEN_DISP_E_UNKNOWNNAME: return "no such method";
    case RAVLEN_DISP_E_BADPARAMCOUNT: return "wrong number of arguments";
    case RAVLEN_DISP_E_TYPEMISMATCH: return "an argument is not of its parameter's type";
    case RAVLEN_DISP_E_OVERFLOW: return "an argument is out of its parameter's range";
    case RAVLEN_E_OUTOFMEMORY: return "out of memory";
    default: break;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", unsigned(code));
    return std::string("the call failed with code ") + hex;
}

// What went wrong when the line got no answer from the server, "@" standing for its address: the
// request layer's own error lines, which no server reply carries. Empty for a reply of the server.
std::string CallFailure(const std::string& reply) {
    const std::pair<const char*, const char*> failures[] = {
        {kLinkErrorText, "cannot reach the server at @"},
        {kLinkLostText, "the server at @ closed the connection before its reply"},
        {kReplyTimeoutText, "no reply in time from the server at @"},
        {kWaitErrorText, "the wait for the reply of the server at @ failed"},
        {kLineTooLongText, "the command line is too long to send to the server at @"},
        {kLineBadCharText, "the command line cannot be sent to the server at @"},
    };
    for (const auto& [line, what] : failures)
        if (reply == Cp1251ToUtf8(line)) return what;
    return {};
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

// DllInstall on the library this program is linked with: for the machine, or with "user" for
// the current user. Any other word is refused: taken for no word, it would register for the
// whole machine.
int Install(bool install, const char* cmdLine) {
    if (cmdLine && ::strcasecmp(cmdLine, "user") != 0)
        return Refuse(std::string(install ? "--install" : "--uninstall") + " takes nothing or \"user\", not \"" +
                          cmdLine + "\"",
                      true);
    RAVLEN_HRESULT hr = DllInstall(install, cmdLine);
    if (hr == RAVLEN_S_OK) return 0;
    std::fprintf(stderr, "ravlen-call: %s failed (0x%08X)\n", install ? "registration" : "unregistration",
                 unsigned(hr));
    return 2;
}

const RavlenMethodInfo* FindMethod(const std::string& name) {
    uint32_t count = 0;
    const RavlenMethodInfo* methods = RavlenGetTypeInfo(&count);
    for (uint32_t i = 0; i < count; ++i)
        if (::strcasecmp(methods[i].name, name.c_str()) == 0) return &methods[i];
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && argc <= 3) {
        std::string opt = argv[1];
        if (opt == "--install" || opt == "--uninstall") return Install(opt == "--install", argc == 3 ? argv[2] : nullptr);
    }
    std::string host = kDefaultHost;
    long long port = kDefaultPort;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i += 2) {
        const std::string opt = argv[i];
        if (opt != "--host" && opt != "--port") return Refuse("unknown option " + opt, true);
        if (i + 1 >= argc) return Refuse(opt + " needs a value", true);
        const std::string value = argv[i + 1];
        if (opt == "--host") host = value;
        else if (!ReadWholeIn(value, 1, 65535, port))
            return Refuse("--port \"" + value + "\" is not a port number from 1 to 65535");
    }
    if (i >= argc) {
        Usage();
        return 2;
    }
    const std::vector<std::string> args(argv + i + 1, argv + argc);
    const RavlenMethodInfo* method = FindMethod(argv[i]);
    if (!method) return Refuse(std::string("no method \"") + argv[i] + "\"", true);
    const std::string name = method->name;
    if (name == "SetServerAddress") return Refuse(name + ": the server's address is given with --host and --port");
    if (name == "GetNextAnswer")
        return Refuse(name + ": each ravlen-call sends its own command and follows a batch to its final line itself; "
                             "there is no earlier command to ask about");
    if (args.size() != method->paramCount) {
        std::string params;
        for (uint32_t p = 0; p < method->paramCount; ++p) params += std::string(" ") + method->params[p].name;
        return Refuse(name + " takes " + std::to_string(method->paramCount) +
                      (method->paramCount == 1 ? " argument:" : " arguments:") + params);
    }
    for (uint32_t p = 0; p < method->paramCount; ++p)
        if (std::string why = CheckArgument(method->params[p], args[p]); !why.empty()) return Refuse(name + ": " + why);
    try {
        ravlen::Ravlen object = ravlen::Ravlen::Create();
        object.SetServerAddress(host, uint16_t(port));
        std::string reply = Follow(object, object.Call(name, args));
        if (std::string failure = CallFailure(reply); !failure.empty()) {
            failure.replace(failure.find('@'), 1, host + " port " + std::to_string(port));
            return Refuse(name + ": " + failure + " (" + reply.substr(std::string_view("ERROR:").size()) + ")");
        }
        if (reply.rfind("OK:", 0) != 0 && reply.rfind("ERROR:", 0) != 0) {
            if (!reply.empty()) std::printf("%s\n", reply.c_str());
            return Refuse(name + ": the reply is neither OK: nor ERROR:");
        }
        std::printf("%s\n", reply.c_str());
        return reply.rfind("OK:", 0) == 0 ? 0 : 1;
    } catch (const ravlen::Error& e) {
        return Refuse(name + ": " + CodeText(e.Code()));
    }
}
