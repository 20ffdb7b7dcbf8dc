// Feeds the answer reader arbitrary chunks: the first byte picks a write's or a read's answer, then
// the first byte of each piece gives the chunk's length. A record it calls good must be whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/devkit/codec.h"
#include "fuzz/reached.h"
#include "server/peripherals/digism300/digism300.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CDigiAnswerReader reader;
    reader.Start(data[0] & 1);
    size_t at = 1;
    while (at < size) {
        const size_t chunk = std::min<size_t>(data[at] + 1, size - at - 1);
        ++at;
        if (reader.Feed(reinterpret_cast<const char*>(data + at), chunk)) {
            const std::string& r = reader.Record();
            if (reader.Result() == kDigiOk && r.size() >= 8 &&
                (r.size() != devkit::ReadBigEndian(r, 6, 2) + 2 || r.size() >= kDigiReceiveLimit))
                std::abort();
            if (reader.Result() == kDigiOk) fuzz::Reached();
            reader.Start(data[0] & 1);
        }
        at += chunk;
    }
    return 0;
}
