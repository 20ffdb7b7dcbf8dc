// Bytes from a register reach the CHD 3320 link in chunks on one of two connections: each chunk
// is a byte whose low bit picks the connection, a length byte and that many bytes. The link's
// socket is never opened, so its answers go nowhere; the record parser splits whatever came. A
// request or a sales record that reaches its hook reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/reached.h"
#include "server/registers/chd3320/chd3320.h"

namespace {

class Link : public CCHD {
public:
    using CCHD::CCHD;
    bool FindPlu(const std::string&, ChdGoods&) override { return Reached(); }
    bool FindClient(const std::string&, ChdClient&) override { return Reached(); }
    void OnRecordType0(const ChdRecord&) override { Reached(); }
    void OnRecordType1(const ChdRecord&) override { Reached(); }
    void OnRecordType2(const ChdRecord&) override { Reached(); }
    void OnRecordType3(const ChdRecord&) override { Reached(); }

private:
    static bool Reached() {
        fuzz::Reached();
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CServerSocket socket(0, 0, nullptr);
    Link link(socket, "127.0.0.1");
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
