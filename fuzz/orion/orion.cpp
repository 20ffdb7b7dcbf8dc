// Bytes from a register reach the Orion-200F link's receive path in chunks; the first byte of the
// input picks On-Line or Off-Line, then each chunk is a length byte and that many bytes (a zero
// length is a time-out). The link has no port behind it, so its answers go nowhere. An On-Line
// request that reaches its hook reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/orion/orion.h"

namespace {

class Link : public C1C {
public:
    using C1C::C1C;
    int FindPlu(const std::string& code, OrionGoods& goods, const double* quantity, bool sale) override {
        fuzz::Reached();
        return C1C::FindPlu(code, goods, quantity, sale);
    }
    int OnClientRequest(uint8_t kind, const std::string& code, int& discount) override {
        fuzz::Reached();
        return C1C::OnClientRequest(kind, code, discount);
    }
    int OnReceiptClose(int32_t sum) override {
        fuzz::Reached();
        return C1C::OnReceiptClose(sum);
    }
    int OnPayment(uint8_t kind, int32_t sum, uint16_t extra) override {
        fuzz::Reached();
        return C1C::OnPayment(kind, sum, extra);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CSerial port;
    Link link(port, 7, (data[0] & 1) != 0);
    fuzz::FeedChunks(link, data, size, 1);
    return 0;
}
