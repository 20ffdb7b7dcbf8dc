// Bytes from a register reach the Novitus LAN E link's receiver in chunks (a length byte and that
// many bytes); the whole input is also split as an answer and parsed as a journal record. The link
// has no port behind it and starts no threads. A journal record that parses, or a request that
// reaches its hook, reaches the target's code.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/timeouts.h"
#include "fuzz/reached.h"
#include "server/registers/novitus/novitus.h"

namespace {

class Link : public CNovitus2 {
public:
    using CNovitus2::CNovitus2;
    int FindPlu(uint64_t code, double quantity, NovitusGoods& goods) override {
        fuzz::Reached();
        return CNovitus2::FindPlu(code, quantity, goods);
    }
    int FindClient(uint64_t code, std::string& name, double& discount) override {
        fuzz::Reached();
        return CNovitus2::FindClient(code, name, discount);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SetTimeout("novitus.answer", 0);
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    NovitusRecord record;
    if (CNovitus2::ParseJournalRecord(NovitusSplit(all), record)) fuzz::Reached();
    CSerial port;
    CWorkGate requests;
    Link link(port, requests, false);
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        link.OnReceive(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
    return 0;
}
