// Bytes from a register reach the Mercury-130F link's receive path in chunks; the first byte of
// the input picks the address and the mode, then each chunk is a length byte and that many bytes
// (a zero length is a time-out). The link has no port behind it, so its answers go nowhere; the
// rest of the input also goes to the journal parser directly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/timeouts.h"
#include "fuzz/chunk_feed.h"
#include "server/registers/mercury130/mercury130.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    SetTimeout("mercury130.pause", 0);
    CSerial port;
    CMercury130 link(port, data[0] % 100, (data[0] & 0x80) != 0);
    fuzz::FeedChunks(link, data, size, 1);
    link.ParseHistory(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
