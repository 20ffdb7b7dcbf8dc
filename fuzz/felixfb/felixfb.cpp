// Arbitrary bytes from the printer, in chunks as the port hands them over.
#include <cstddef>
#include <cstdint>

#include "server/peripherals/felixfb/felixfb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSerial port;
    CAtol link(port, 1003);
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size; at += CSerial::kReadChunk)
        link.OnReceive(bytes + at, size - at < CSerial::kReadChunk ? size - at : CSerial::kReadChunk);
    (void)AtolBcdValue(std::string_view(bytes, size));
    return 0;
}
