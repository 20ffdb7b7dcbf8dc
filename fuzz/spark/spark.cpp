// Arbitrary bytes from the printer, in chunks as the port hands them over; the information
// block and status of whatever frames were taken are read back. A checked frame, taken as the
// status or acknowledged on the port, reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/reached.h"
#include "fuzz/written_port.h"
#include "server/peripherals/spark/spark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::WrittenPort port;
    port.Take();
    CSpark link(port.Port(), 1, 123456);
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size; at += CSerial::kReadChunk)
        link.OnReceive(bytes + at, size - at < CSerial::kReadChunk ? size - at : CSerial::kReadChunk);
    (void)link.Info();
    if (link.StatusC() != 0 || port.Take().find(char(kSpAck)) != std::string::npos) fuzz::Reached();
    (void)CSpark::ParseFactoryNumber(std::string_view(bytes, size < 14 ? size : 14));
    return 0;
}
