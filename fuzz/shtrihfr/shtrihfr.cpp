// Arbitrary bytes from the printer, in chunks as the port hands them over: the receiver never
// reads outside its frame, whatever LEN says. Outside a command a frame is answered but kept by
// none: one whose LRC holds is acknowledged on the port, the sign that the input reached the
// target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/reached.h"
#include "fuzz/written_port.h"
#include "server/peripherals/shtrihfr/shtrihfr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::WrittenPort port;
    port.Take();
    CShtrihFR link(port.Port(), 30);
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size; at += CSerial::kReadChunk)
        link.OnReceive(bytes + at, size - at < CSerial::kReadChunk ? size - at : CSerial::kReadChunk);
    if (port.Take().find(char(kShtrihAck)) != std::string::npos) fuzz::Reached();
    return 0;
}
