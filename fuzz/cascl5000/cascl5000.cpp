// Feeds the receiver's framing arbitrary chunks: the first byte of each piece gives the chunk's
// length. A frame it calls complete must be whole and check out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/devkit/codec.h"
#include "fuzz/reached.h"
#include "server/peripherals/cascl5000/cascl5000.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CCasFrameReader reader;
    size_t at = 0;
    while (at < size) {
        size_t chunk = std::min<size_t>(data[at] + 1, size - at - 1);
        ++at;
        if (reader.Feed(reinterpret_cast<const char*>(data + at), chunk)) {
            const std::string& f = reader.Frame();
            const size_t n = size_t(devkit::ReadLittleEndian(f, 7, 2));
            if (f.size() != n + kCasFrameOverhead || f.back() != '\r') std::abort();
            fuzz::Reached();
            reader.Clear();
        }
        at += chunk;
    }
    return 0;
}
