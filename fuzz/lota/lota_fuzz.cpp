// Bytes from a register reach a Lota link's receive path in chunks; the first byte of the input
// picks the link (type 5 offline or online, or type 8) and the address, then each chunk is a
// length byte and that many bytes (a zero length is a time-out). The links have no port behind
// them, so their answers go nowhere; the dispatchers parse whatever came.
#include <cstddef>
#include <cstdint>

#include "server/registers/lota/lota.h"
#include "server/registers/lota_on/lota_on.h"

namespace {

template <class Link>
void Feed(Link& link, const uint8_t* data, size_t size) {
    size_t at = 1;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        if (n == 0)
            link.OnTimeout();
        else
            link.OnReceive(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 0x40) {
        CSerial port;
        CLadogaON link(port, data[0] & 0x0F);
        Feed(link, data, size);
    } else {
        CSerial port;
        CLadoga link(port, (data[0] & 0x80) != 0, data[0] & 0x0F);
        Feed(link, data, size);
    }
    return 0;
}
