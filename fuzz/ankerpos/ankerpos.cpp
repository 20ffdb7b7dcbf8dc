// Anker-POS report files: whatever a report holds, splitting and parsing end, and a line taken
// is within its width with a date the calendar has.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/reached.h"
#include "server/external/ankerpos/ankerpos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    if (!SplitAnkerLines(bytes, lines)) lines = {bytes};
    for (const std::string& line : lines) {
        AnkerReportLine r;
        if (!ParseAnkerLine(line, r)) continue;
        fuzz::Reached();
        if (r.receipt.size() > 10 || r.code.size() > 18) std::abort();
        if (!IsCalendarDate(r.date.year, r.date.month, r.date.day) || r.date.hour > 23 || r.date.minute > 59 ||
            r.date.second > 59 || r.date.milliseconds > 999)
            std::abort();
    }
    return 0;
}
