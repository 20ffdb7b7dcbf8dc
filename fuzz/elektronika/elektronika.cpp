// Bytes from a register reach the Elektronika link's receive path in chunks: each chunk is a
// length byte and that many bytes (a zero length is a time-out). The base dispatchers take every
// message; the link has no port behind it, so its answers go nowhere. A goods or journal message,
// taken with its check, reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/elektronika/elektronika.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSerial port;
    CElektronika link(port, 12);
    link.pluDispatcher = std::make_unique<fuzz::Reaching<CE92PluDispatcher>>(&link);
    link.historyDispatcher = std::make_unique<fuzz::Reaching<CE92HistoryDispatcher>>(&link);
    fuzz::FeedChunks(link, data, size, 0);
    return 0;
}
