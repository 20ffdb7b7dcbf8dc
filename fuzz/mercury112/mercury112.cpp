// Bytes from a register reach the Mercury VM8101 link's receive path in chunks; the first four
// bytes of the input are the register number, then each chunk is a length byte and that many bytes
// (a zero length is a time-out). The link has no port behind it, so its answers go nowhere. A
// checked goods or sales frame handed to its dispatcher reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "common/timeouts.h"
#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/mercury112/mercury112.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    SetTimeout("mercury112.pause", 0);
    const uint32_t number = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    CSerial port;
    CMercury112 link(port, number);
    link.pluDispatcher = std::make_unique<fuzz::Reaching<CMercury112PluDispatcher>>(&link);
    link.historyDispatcher = std::make_unique<fuzz::Reaching<CMercury112HistoryDispatcher>>(&link);
    fuzz::FeedChunks(link, data, size, 4);
    return 0;
}
