// Feeds the receiver's framing arbitrary bytes; the first byte picks the serial or the network
// link. A frame it calls complete must hold exactly its declared length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/reached.h"
#include "server/peripherals/shtrihprint/shtrihprint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool serial = data[0] & 1;
    CShtrihFrameReader reader(serial);
    for (size_t i = 1; i < size; ++i) {
        if (reader.Take(data[i]) != CShtrihFrameReader::Outcome::Complete) continue;
        const std::string& f = reader.Frame();
        if (f.size() < 2 || f.size() != size_t(uint8_t(f[1])) + (serial ? 3 : 2) || f.size() > kShtrihMaxFrame)
            std::abort();
        fuzz::Reached();
        reader.Clear();
    }
    return 0;
}
