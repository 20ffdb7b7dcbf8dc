// Bytes from a register reach the Favorit link's receive path in chunks; the first byte of the
// input picks the extended codes, then each chunk is a length byte and that many bytes (a zero
// length is a time-out). The link has no port behind it, so its answers go nowhere; the
// dispatchers parse whatever came. An identity record, taken from a checked frame, reaches the
// target's code, and so does a journal record once an identity has named the register (before,
// the link holds it for the identity).
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/favorit/favorit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CSerial port;
    CWorkGate requests;
    CFavorit link(port, requests, (data[0] & 1) != 0);
    link.infoDispatcher = std::make_unique<fuzz::Reaching<CFavoritInfoDispatcher>>(&link);
    link.historyDispatcher = std::make_unique<fuzz::Reaching<CFavoritHistoryDispatcher>>(&link);
    fuzz::FeedChunks(link, data, size, 1);
    return 0;
}
