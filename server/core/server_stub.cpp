// Stand-in for the server until its start and stop exist: the service only loads, logs and
// waits for its stop signal. RAVLEN_STUB_START_RESULT makes the start fail with that code, so
// the host's failure path can be exercised.
#include <cstdlib>

#include "server/core/server.h"

int StartServer() {
    const char* result = std::getenv("RAVLEN_STUB_START_RESULT");
    return result ? std::atoi(result) : 0;
}

void StopServer() {}
