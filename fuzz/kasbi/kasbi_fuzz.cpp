// Bytes from a register reach the Kasbi link's receive path in chunks; the first byte of the
// input picks the network number and whether the link polls, then each chunk is a length byte and
// that many bytes (a zero length is a time-out). The link has no port behind it, so its answers
// go nowhere; the handler parses whatever came and calls the empty hooks.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "server/registers/kasbi/kasbi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CSerial port;
    CKasbi link(port, data[0] % 100, (data[0] & 0x80) != 0);
    fuzz::FeedChunks(link, data, size, 1);
    return 0;
}
