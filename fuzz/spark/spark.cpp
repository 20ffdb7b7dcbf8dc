// Arbitrary bytes from the printer, in chunks as the port hands them over; the information
// block and status of whatever frames were taken are read back.
#include <cstddef>
#include <cstdint>

#include "server/peripherals/spark/spark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSerial port;
    CSpark link(port, 1, "123456");
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size; at += CSerial::kReadChunk)
        link.OnReceive(bytes + at, size - at < CSerial::kReadChunk ? size - at : CSerial::kReadChunk);
    (void)link.Info();
    (void)link.StatusC();
    (void)CSpark::ParseFactoryNumber(std::string_view(bytes, size < 14 ? size : 14));
    return 0;
}
