// Test program: installs the crash handler for the folder given and then faults.
#include <cstdlib>
#include <sys/resource.h>

#include "platform/crash_handler.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);  // no core files from tests
    InstallCrashHandler(argv[1]);
    volatile int* p = reinterpret_cast<int*>(std::strtoul("0", nullptr, 10));
    *p = 1;
    return 0;
}
