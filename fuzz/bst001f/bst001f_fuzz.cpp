// Bytes from a register reach the BST-001F link's receive path in chunks; the first byte of the
// input is the network number, then each chunk is a length byte and that many bytes (a zero
// length is a time-out). The link has no port behind it, so its answers go nowhere; the base
// dispatchers parse whatever came. A line whose check holds and whose kind has a dispatcher
// reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/bst001f/bst001f.h"

namespace {

class Link : public CBst001F {
public:
    using CBst001F::CBst001F;
    IBst001FDispatcher* SelectDispatcher(uint8_t kind) override {
        IBst001FDispatcher* d = CBst001F::SelectDispatcher(kind);
        if (d) fuzz::Reached();
        return d;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CSerial port;
    CWorkGate requests;
    Link link(port, requests, data[0]);
    fuzz::FeedChunks(link, data, size, 1);
    return 0;
}
