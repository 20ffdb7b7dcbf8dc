// Bytes from a register reach the Mercury-130F link's receive path in chunks; the first byte of
// the input picks the address and the mode, then each chunk is a length byte and that many bytes
// (a zero length is a time-out). The link has no port behind it, so its answers go nowhere; the
// rest of the input also goes to the journal parser directly. A request or journal record that
// reaches its hook reaches the target's code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/timeouts.h"
#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/mercury130/mercury130.h"

namespace {

class Link : public CMercury130 {
public:
    using CMercury130::CMercury130;
    int OnRegistration(const std::string& a, const std::string& b, const std::string& c) override {
        fuzz::Reached();
        return CMercury130::OnRegistration(a, b, c);
    }
    int LookupGoods(uint8_t kind, uint64_t code, double& quantity, Mercury130Goods& goods) override {
        fuzz::Reached();
        return CMercury130::LookupGoods(kind, code, quantity, goods);
    }
    void OnSaleRecord(uint8_t, uint64_t, uint64_t, double, uint8_t) override { fuzz::Reached(); }
    void OnShiftRecord(uint8_t, uint8_t, uint32_t, const SysTime&, uint8_t) override { fuzz::Reached(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    SetTimeout("mercury130.pause", 0);
    CSerial port;
    Link link(port, data[0] % 100, (data[0] & 0x80) != 0);
    fuzz::FeedChunks(link, data, size, 1);
    link.ParseHistory(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
