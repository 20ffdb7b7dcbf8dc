// Yarus slips: whatever text the terminal sends, the layout ends, starts with its five blank
// lines, and on a narrow printer (18 to 31 columns) no line is wider than the printer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/reached.h"
#include "server/external/yarus_p2100/yarus_p2100.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int width = data[0] % 48;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string out = LayoutSlip(text, width);
    if (out.compare(0, 10, " \r \r \r \r \r") != 0) std::abort();
    if (out.size() > 10) fuzz::Reached();
    if (width >= 18 && width <= 31) {
        size_t start = 10;
        while (start < out.size()) {
            const size_t end = out.find('\r', start);
            if (end == std::string::npos || end - start > size_t(width)) std::abort();
            start = end + 1;
        }
    }
    return 0;
}
