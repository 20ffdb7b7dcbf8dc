// The cashier program's answers: whatever bytes arrive in whatever reads, the line buffer stays
// within its capacity and every record parses to fields within their widths.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/reached.h"
#include "server/external/tarvis/tarvis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CCashierLineBuffer buffer;
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at) n = size - at;
        buffer.Append(reinterpret_cast<const char*>(data + at), n);
        at += n;
        for (const std::string& line : buffer.TakeLines()) {
            if (line.find('\r') != std::string::npos || line.size() >= CCashierLineBuffer::kCapacity) std::abort();
            const CashierHistoryRecord h = ParseCashierHistory(line);
            if (h.code.size() > 18 || h.name.size() > 60 || h.client.size() > 13 || h.factoryNumber.size() > 10 ||
                h.mark1.size() > 120 || h.mark2.size() > 120)
                std::abort();
            const CashierPluRecord p = ParseCashierPlu(line);
            if (p.code.size() > 18 || p.name.size() > 60) std::abort();
            const CashierClientRecord c = ParseCashierClient(line);
            if (c.code.size() > 13 || c.name.size() > 40 || c.text.size() > 40) std::abort();
            if (!h.code.empty() || !p.code.empty() || !c.code.empty()) fuzz::Reached();
        }
    }
    return 0;
}
