// Process entry of the server: a switch on the command line is carried out and ends the process;
// without one the service runs in the foreground.
#include <clocale>
#include <csignal>
#include <string>

#include "platform/crash_handler.h"
#include "platform/paths.h"
#include "server/service/service.h"

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    InstallCrashHandler(RavlenLogDir());
    std::signal(SIGPIPE, SIG_IGN);  // a peer that went away is an error result, not the end of the server

    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    if (!line.empty()) return ProcessCommandLine(line);
    return ServiceMain();
}
