#include "tests/automation/automation_fixture.h"

#include <cstdlib>

namespace {
// The library reads its time limits once, from the environment; replies here come in
// milliseconds, so a reply limit of a few seconds still shows a silent server quickly.
struct ShortLimits {
    ShortLimits() { ::setenv("RAVLEN_TIMEOUTS", "link.reply=2000,clientsocket.connect=5000", 1); }
} g_shortLimits;
}  // namespace

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

ravlen::Ravlen AutomationTest::Connected() {
    ravlen::Ravlen object = ravlen::Ravlen::Create();
    object.SetServerAddress(Host(), uint16_t(Port()));
    return object;
}
