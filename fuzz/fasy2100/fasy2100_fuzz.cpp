// Bytes from a register reach the Fasy 2100 link's receive path in chunks: each chunk is a length
// byte and that many bytes. The link has no port behind it, so its answers go nowhere; the base
// dispatchers parse whatever came. A greeting or journal record, taken with its check, reaches the
// target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/reached.h"
#include "server/registers/fasy2100/fasy2100.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSerial port;
    CFasy2100 link(port);
    link.helloDispatcher = std::make_unique<fuzz::Reaching<CF2100HelloDispatcher>>();
    link.historyDispatcher = std::make_unique<fuzz::Reaching<CF2100HistoryDispatcher>>(link);
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        if (n > 0) link.OnReceive(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
    return 0;
}
