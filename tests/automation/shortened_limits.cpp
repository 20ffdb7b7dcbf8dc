// The library reads its time limits once, from the environment; replies here come in
// milliseconds, so a reply limit of a few seconds still shows a silent server quickly.
#include <cstdlib>

namespace {
struct ShortLimits {
    ShortLimits() { ::setenv("RAVLEN_TIMEOUTS", "link.reply=2000,clientsocket.connect=5000", 1); }
} g_shortLimits;
}  // namespace
