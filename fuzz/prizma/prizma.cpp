// Призма records: whatever events and records come, in whatever order, every record is exactly
// 277 bytes headed by "KKM", and an event gives at most two of them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/reached.h"
#include "server/external/prizma/prizma.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CPrizmaReceipt receipt(size ? data[0] : 0);
    for (size_t at = 1; at + 8 <= size; at += 8) {
        const uint8_t* e = data + at;
        HistoryRecord r;
        r.summa = double(int16_t(e[1] | (e[2] << 8))) / 4;
        r.price = double(e[3]) * 1.5;
        r.q = double(e[4]) / 7;
        r.paymentType = e[5] % 6;
        r.operationType = e[6] % 4;
        r.operatorId = e[7];
        r.ticketNumber = std::string(reinterpret_cast<const char*>(e + 2), e[7] % 6);
        r.plu = std::string(reinterpret_cast<const char*>(e + 1), e[6] % 8);
        r.hDate.year = uint16_t(1890 + e[3]);
        r.hDate.month = e[4];
        r.hDate.day = e[5];
        const auto records = receipt.Event(e[0] % 18, r, e[0] & 0x80, std::string(reinterpret_cast<const char*>(e), 8));
        if (records.size() > 2) std::abort();
        if (!records.empty()) fuzz::Reached();
        for (const std::string& rec : records)
            if (rec.size() != kPrizmaRecordSize || rec.compare(0, 3, "KKM") != 0) std::abort();
    }
    return 0;
}
