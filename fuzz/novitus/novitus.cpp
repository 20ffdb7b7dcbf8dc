// Bytes from a register reach the Novitus LAN E link's receiver in chunks (a length byte and that
// many bytes); the whole input is also split as an answer and parsed as a journal record. The link
// has no port behind it and starts no threads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/timeouts.h"
#include "server/registers/novitus/novitus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetTimeout("novitus.answer", 0);
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    NovitusRecord record;
    CNovitus2::ParseJournalRecord(NovitusSplit(all), record);
    CSerial port;
    CNovitus2 link(port, false);
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        link.OnReceive(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
    return 0;
}
