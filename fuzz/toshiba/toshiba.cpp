// Builds the label of arbitrary values in every layout: each line starts with ESC, ends with its
// one LF, and holds no other control byte, so no value can start a command of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/reached.h"
#include "server/peripherals/toshiba/toshiba.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto piece = [&](size_t i) { return std::string(in.substr(std::min(in.size(), i * 9), 9)); };
    LabelRecord label;
    label.plu = piece(0);
    for (size_t i = 0; i < LabelRecord::kLines; ++i) label.lines[i] = piece(i + 1);
    label.bestBefore = piece(15);
    label.q = size ? data[0] : 1;
    const ToshibaLabelTexts texts{piece(16), piece(17), piece(18)};
    for (uint8_t layout : {30, 40, 50, 60}) {
        for (const std::string& line : ToshibaLabelLines(layout, label, texts)) {
            fuzz::Reached();
            if (line.size() < 2 || line.front() != '\x1B' || line.back() != '\n') std::abort();
            for (size_t i = 1; i + 1 < line.size(); ++i)
                if (static_cast<unsigned char>(line[i]) < 0x20) std::abort();
        }
    }
    return 0;
}
