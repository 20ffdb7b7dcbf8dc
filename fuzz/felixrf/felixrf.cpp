// Arbitrary bytes from the printer, in chunks as the port hands them over; the answer fields of
// whatever frame was taken are read back. A checked answer frame reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "common/timeouts.h"
#include "fuzz/reached.h"
#include "server/peripherals/felixrf/felixrf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quick = (SetTimeout(kRfSettle, 0), true);
    (void)quick;
    CSerial port;
    CFelixRF link(port, "AB12");
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size; at += CSerial::kReadChunk)
        link.OnReceive(bytes + at, size - at < CSerial::kReadChunk ? size - at : CSerial::kReadChunk);
    if (!link.AnswerFields().empty()) fuzz::Reached();
    return 0;
}
