// POS-Интеллект blocks: whatever a register's record holds, the block is one whole
// "<TransactionBlock>" whose texts cannot open or close an element of their own.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/reached.h"
#include "server/external/posintellect/posintellect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Ten bytes cover the five read one by one below and leave at least five for the text.
    if (size < 10) return 0;
    HistoryRecord r;
    const int code = data[0] % 20;
    // The signed cast lets sums go negative: 0xFF gives -1.25, 0x80 gives -160. The same byte's
    // low bit is also the flag passed to the builder.
    r.summa = double(int8_t(data[1])) * 1.25;
    r.price = double(data[2]) / 3;
    r.paymentType = data[3];
    r.operatorId = data[4];
    const std::string text(reinterpret_cast<const char*>(data + 5), size - 5);
    r.plu = text.substr(0, 18);
    r.ticketNumber = text.substr(0, 10);
    const std::string block = BuildPosIntellectBlock(code, r, data[1] & 1, text);
    const std::string head = "<TransactionBlock>\r\n", tail = "</TransactionBlock>\r\n";
    // The size test must come before the tail comparison: on a block shorter than the tail the
    // subtraction would wrap and compare would throw.
    if (block.compare(0, head.size(), head) != 0 || block.size() < head.size() + tail.size() ||
        block.compare(block.size() - tail.size(), tail.size(), tail) != 0)
        std::abort();
    const std::string inner = block.substr(head.size(), block.size() - head.size() - tail.size());
    if (inner.find(head) != std::string::npos || inner.find("</TransactionBlock>") != std::string::npos) std::abort();
    // A bare wrapper passes the checks but doesn't count as reached.
    if (!inner.empty()) fuzz::Reached();
    return 0;
}
