// Bytes from a register reach a Lota link's receive path in chunks; the first byte of the input
// picks the link (type 5 offline or online, or type 8) and the address, then each chunk is a
// length byte and that many bytes (a zero length is a time-out). The links have no port behind
// them, so their answers go nowhere; the dispatchers parse whatever came. A checked frame of the
// type 5 link that finds its dispatcher reaches the target's code; the type 8 link takes answers
// only for an exchange of its own, which no thread runs here, so it assembles frames only.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/lota/lota.h"
#include "server/registers/lota_on/lota_on.h"

namespace {

class Link : public CLadoga {
public:
    using CLadoga::CLadoga;
    ILadogaDispatcher* GetDispatcher(uint8_t code) override {
        ILadogaDispatcher* d = CLadoga::GetDispatcher(code);
        if (d) fuzz::Reached();
        return d;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 0x40) {
        CSerial port;
        CLadogaON link(port, data[0] & 0x0F);
        fuzz::FeedChunks(link, data, size, 1);
    } else {
        CSerial port;
        Link link(port, (data[0] & 0x80) != 0, data[0] & 0x0F);
        fuzz::FeedChunks(link, data, size, 1);
    }
    return 0;
}
