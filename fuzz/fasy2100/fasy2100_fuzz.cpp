// Bytes from a register reach the Fasy 2100 link's receive path in chunks: each chunk is a length
// byte and that many bytes. The link has no port behind it, so its answers go nowhere; the base
// dispatchers parse whatever came.
#include <cstddef>
#include <cstdint>

#include "server/registers/fasy2100/fasy2100.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSerial port;
    CFasy2100 link(port);
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        if (n > 0) link.OnReceive(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
    return 0;
}
