// Bytes from a register reach the Elektronika link's receive path in chunks: each chunk is a
// length byte and that many bytes (a zero length is a time-out). The base dispatchers take every
// message; the link has no port behind it, so its answers go nowhere.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "server/registers/elektronika/elektronika.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSerial port;
    CElektronika link(port, 12);
    fuzz::FeedChunks(link, data, size, 0);
    return 0;
}
