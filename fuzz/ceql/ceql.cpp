// Bytes from a register reach a CEQL link's receive path in chunks; the first byte of the input
// picks the goods record form and whether tape readings are asked for, then each chunk is a length
// byte and that many bytes (a zero length is a silence). The link has no port behind it and its
// threads do not run, so its answers go nowhere; the bookmarks go to a private registry folder.
// The register's identity, taken from its control sequence, reaches the target's code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/ceql/ceql.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("RAVLEN_ROOT", "/tmp/ravlen-ceql-fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CSerial port;
    CeqlWidths widths;
    widths.longGoods = (data[0] & 1) != 0;
    CEQL link(port, 1, 0, widths);
    // Once the register has identified itself, its blocks can be tape blocks.
    fuzz::FeedChunks(link, data, size, 1, [&] {
        if (data[0] & 2) link.RequestTape();
    });
    if (link.RegisterNumber() != 0) fuzz::Reached();
    return 0;
}
