// Arbitrary bytes from the printer, in chunks as the port hands them over: the receiver never
// reads outside its frame, whatever LEN says.
#include <cstddef>
#include <cstdint>

#include "server/peripherals/shtrihfr/shtrihfr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSerial port;
    CShtrihFR link(port, "30");
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size; at += CSerial::kReadChunk)
        link.OnReceive(bytes + at, size - at < CSerial::kReadChunk ? size - at : CSerial::kReadChunk);
    return 0;
}
