// Bytes from a register reach the Pos6200 link's receive path in chunks: each chunk is a length
// byte and that many bytes (a zero length is a time-out). The first byte of the input sets the
// fiscal mode. The link has no port behind it, so its answers go nowhere; the base dispatchers
// parse whatever came. The register's greeting, taken from a checked frame, reaches the target's
// code.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/pos6200/pos6200.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CSerial port;
    CPos6200 link(port, (data[0] & 1) != 0);
    link.SetDispatcher('A', 1, std::make_unique<fuzz::Reaching<CHelloDispatcher>>(&link));
    fuzz::FeedChunks(link, data, size, 1);
    return 0;
}
