// Bytes from a register reach the VM 8117/8119 link: the first input byte picks the serial line
// (frames with their check and control bytes) or the network (one datagram a chunk, from the
// register's address or a stranger's), then each chunk is a length byte and that many bytes.
// Nothing is behind the link, so its answers go nowhere; the parser takes whatever came, and a
// frame the encoder builds must decode to the same message. The register's identity, or a request
// that reaches its hook, reaches the target's code.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/reached.h"
#include "server/registers/vm8117/vm8117.h"

namespace {

constexpr int kPort = 40117;

class Link : public vm8117::CKormin {
public:
    using vm8117::CKormin::CKormin;
    ~Link() override { StopLink(); }
    CConversationOf<vm8117::CTalk>& TalkHold() const override { return m_talk; }

protected:
    void OnGoodsRequest(std::string&, bool) override { fuzz::Reached(); }
    void OnReceiptData(const std::string&, bool) override { fuzz::Reached(); }
    void OnClientRequest(uint8_t, std::string&) override { fuzz::Reached(); }
    void OnGoodsSearch(uint16_t, std::string&) override { fuzz::Reached(); }

private:
    mutable CConversationOf<vm8117::CTalk> m_talk;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool network = data[0] & 0x80;
    CSerial serial;
    CServerSocket socket(0, 0);
    Link link(serial, socket, network ? "127.0.0.1" : "", network ? kPort : 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t at = 1;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        const char* chunk = reinterpret_cast<const char*>(data + at);
        if (network) {
            peer.sin_port = htons(uint16_t((n & 1) ? kPort : kPort + 1));
            link.OnReceiveFrom(&peer, sizeof peer, chunk, n);
        } else {
            link.OnReceive(chunk, n);
        }
        at += n;
    }
    if (link.FactoryNumber() != 0) fuzz::Reached();
    // The encoder and the register's framing agree on every message that fits a frame.
    const std::string message(reinterpret_cast<const char*>(data), std::min<size_t>(size, 200));
    const std::string frame = vm8117::EncodeFrame(message);
    std::string decoded;
    if (!frame.empty() && (!vm8117::DecodeFrame(frame, decoded) || decoded != message)) std::abort();
    return 0;
}
