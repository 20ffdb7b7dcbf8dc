// Bytes from a register reach the Kasbi link's receive path in chunks; the first byte of the
// input picks the network number and whether the link polls, then each chunk is a length byte and
// that many bytes (a zero length is a time-out). The link has no port behind it, so its answers
// go nowhere; the handler parses whatever came and calls the empty hooks. A message that reaches
// its hook reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/kasbi/kasbi.h"

namespace {

class Link : public CKasbi {
public:
    using CKasbi::CKasbi;
    void OnRegisterHeard(const std::string&, bool) override { fuzz::Reached(); }
    uint8_t LookupGoods(uint64_t& code, uint32_t& quantity, uint8_t& department, uint32_t& price,
                        std::string& name) override {
        fuzz::Reached();
        return CKasbi::LookupGoods(code, quantity, department, price, name);
    }
    void OnSale(const KasbiSale&) override { fuzz::Reached(); }
    void OnShiftReport(const KasbiShiftReport&) override { fuzz::Reached(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CSerial port;
    Link link(port, data[0] % 100, (data[0] & 0x80) != 0);
    fuzz::FeedChunks(link, data, size, 1);
    return 0;
}
