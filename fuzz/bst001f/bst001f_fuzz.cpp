// Bytes from a register reach the BST-001F link's receive path in chunks; the first byte of the
// input is the network number, then each chunk is a length byte and that many bytes (a zero
// length is a time-out). The link has no port behind it, so its answers go nowhere; the base
// dispatchers parse whatever came.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "server/registers/bst001f/bst001f.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CSerial port;
    CBst001F link(port, data[0]);
    fuzz::FeedChunks(link, data, size, 1);
    return 0;
}
