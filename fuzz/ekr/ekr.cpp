// Bytes from a register reach the EKR link's receive path in chunks; the first byte of the input
// picks the polled or the passive register, then each chunk is a length byte and that many bytes
// (a zero length is a time-out). The base dispatchers take every message; the link has no port
// behind it, so its answers go nowhere. The identity message, taken with its check, reaches the
// target's code.
#include <cstddef>
#include <cstdint>

#include "common/timeouts.h"
#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/ekr/ekr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const bool quick = [] {
        SetTimeout("ekr.gap", 0);
        return true;
    }();
    (void)quick;
    CSerial port;
    CWorkGate requests;
    CEkr3102 link(port, requests, 5, (data[0] & 1) != 0);
    link.d0902 = std::make_unique<fuzz::Reaching<C0902Dispatcher>>(&link);
    fuzz::FeedChunks(link, data, size, 1);
    return 0;
}
