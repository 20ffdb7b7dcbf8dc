// Test program: installs the crash handler for the folder given and then faults.
#include <cstdlib>
#include <sys/resource.h>

#include "platform/crash_handler.h"

namespace {

// The store through a null pointer is the point: the sanitizer build must let it reach the
// signal, not stop it with a report of its own (out of line, or main's checks would apply).
__attribute__((no_sanitize("null"), noinline)) void Fault() {
    volatile int* p = reinterpret_cast<int*>(std::strtoul("0", nullptr, 10));
    *p = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);  // no core files from tests
    InstallCrashHandler(argv[1]);
    Fault();
    return 0;
}
