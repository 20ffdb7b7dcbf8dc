// Bytes from a register reach the CHD 3320 link in chunks on one of two connections: each chunk
// is a byte whose low bit picks the connection, a length byte and that many bytes. The link's
// socket is never opened, so its answers go nowhere; the record parser splits whatever came.
#include <cstddef>
#include <cstdint>

#include "server/registers/chd3320/chd3320.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CServerSocket socket(0, 0, nullptr);
    CCHD link(socket, "127.0.0.1");
    size_t at = 0;
    while (at + 2 <= size) {
        const int connection = 2 + (data[at++] & 1);
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        link.OnReceive(connection, reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
    return 0;
}
