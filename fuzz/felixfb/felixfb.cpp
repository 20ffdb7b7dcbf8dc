// Arbitrary bytes from the printer, in chunks as the port hands them over. Outside a command the
// printer's frames are answered but kept by none: a frame whose check holds is acknowledged on the
// port, and that ACK is the sign that the input reached the target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/reached.h"
#include "fuzz/written_port.h"
#include "server/peripherals/felixfb/felixfb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::WrittenPort port;
    port.Take();
    CAtol link(port.Port(), 1003);
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size; at += CSerial::kReadChunk)
        link.OnReceive(bytes + at, size - at < CSerial::kReadChunk ? size - at : CSerial::kReadChunk);
    if (port.Take().find(char(kAtolAck)) != std::string::npos) fuzz::Reached();
    (void)AtolBcdValue(std::string_view(bytes, size));
    return 0;
}
