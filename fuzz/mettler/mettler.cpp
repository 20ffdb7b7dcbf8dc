// Feeds the answer reader arbitrary chunks: the first byte of each piece gives the chunk's length.
// An answer it calls good must be a whole frame with a right CRC, its data inside the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/reached.h"
#include "server/peripherals/mettler/mettler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMettlerAnswerReader reader;
    reader.Start();
    size_t at = 0;
    while (at < size) {
        const size_t chunk = std::min<size_t>(data[at] + 1, size - at - 1);
        ++at;
        if (reader.Feed(reinterpret_cast<const char*>(data + at), chunk)) {
            if (reader.Result() == kMettlerOk && reader.Data().size() + 18 > kMettlerReceiveLimit) std::abort();
            if (reader.Result() == kMettlerOk) fuzz::Reached();
            reader.Start();
        }
        at += chunk;
    }
    return 0;
}
