// Arbitrary bytes from the printer, in chunks as the port hands them over; the answer of
// whatever frame was taken is read back.
#include <cstddef>
#include <cstdint>

#include "server/peripherals/rf21/rf21.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSerial port;
    CRF21 link(port);
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size; at += CSerial::kReadChunk)
        link.OnReceive(bytes + at, size - at < CSerial::kReadChunk ? size - at : CSerial::kReadChunk);
    (void)link.AnswerType();
    (void)link.AnswerNumber(4, 8);
    return 0;
}
