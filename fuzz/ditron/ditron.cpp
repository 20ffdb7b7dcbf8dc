// Bytes from a register reach the Ditron link's receive path in chunks: each chunk is a length
// byte and that many bytes (a zero length is a time-out). The base dispatchers take every
// message; the link has no port behind it, so its answers go nowhere. The register's opening BEL
// frame, taken with its check, reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/ditron/ditron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CSerial port;
    CDitron link(port, (data[0] & 1) != 0, true);
    fuzz::FeedChunks(link, data, size, 1);
    if (link.Talk().Lock()->linked) fuzz::Reached();
    return 0;
}
