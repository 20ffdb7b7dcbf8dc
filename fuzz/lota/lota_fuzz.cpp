// Bytes from a register reach the Lota link's receive path in chunks; the first byte of the input
// picks the mode and the address, then each chunk is a length byte and that many bytes. The
// link has no port behind it, so its answers go nowhere; the dispatchers parse whatever came.
#include <cstddef>
#include <cstdint>

#include "server/registers/lota/lota.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CLadoga link((data[0] & 0x80) != 0, data[0] & 0x0F);
    size_t at = 1;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        link.OnReceive(reinterpret_cast<const char*>(data + at), n);
        if (n == 0) link.OnTimeout();
        at += n;
    }
    return 0;
}
