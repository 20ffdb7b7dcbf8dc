// Arbitrary bytes from the printer, in chunks as the port hands them over; the result code and
// last answer of whatever frame was taken are read back. A checked frame reaches the target's
// code.
#include <cstddef>
#include <cstdint>

#include "fuzz/reached.h"
#include "server/peripherals/gepard/gepard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSerial port;
    CGepard link(port, "AB12");
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size; at += CSerial::kReadChunk)
        link.OnReceive(bytes + at, size - at < CSerial::kReadChunk ? size - at : CSerial::kReadChunk);
    (void)link.Result();
    if (!link.LastAnswer().empty()) fuzz::Reached();
    (void)CGepard::HexByte(link.LastAnswer(), 8);
    return 0;
}
