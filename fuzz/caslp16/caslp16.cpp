// Feeds the receiver arbitrary chunks for a command whose reply length and address the first
// two bytes give. It never keeps more reply bytes than expected; a whole reply reaches the
// target's code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/reached.h"
#include "server/peripherals/caslp16/caslp16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    CLpReceiver receiver;
    const size_t expected = data[1] % (kLpCounterSize + 1);
    receiver.Start(data[0], expected);
    for (size_t at = 2; at < size;) {
        const size_t chunk = std::min<size_t>(size - at, 1 + data[at] % 16);
        receiver.Feed(reinterpret_cast<const char*>(data + at), chunk);
        if (receiver.reply.size() > expected) std::abort();
        at += chunk;
    }
    if (expected > 0 && receiver.phase == CLpReceiver::Phase::Done && receiver.result == kLpOk &&
        receiver.reply.size() == expected)
        fuzz::Reached();
    return 0;
}
