// Expands arbitrary templates with arbitrary values and decodes arbitrary answers. The output
// never passes the budget, and values never bring a quote, backslash or control byte of their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/reached.h"
#include "server/peripherals/zebra/zebra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t split = std::min<size_t>(size, data[0]);
    const std::string_view tpl = all.substr(1, split > 1 ? split - 1 : 0);
    const std::string_view rest = all.substr(std::min(size, split));
    ZebraTemplateValues values;
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = ZebraFieldText(rest.substr(std::min(rest.size(), i * 7), 7));
        for (char c : values[i])
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) std::abort();
    }
    size_t budget = tpl.size() + 200;
    for (const auto& v : values) budget += v.size() + 2;
    std::string out;
    const bool expanded = ExpandZebraTemplate(tpl, values, budget, out);
    if (expanded && out.size() > budget - 50) std::abort();
    if (expanded && !out.empty()) fuzz::Reached();
    const int code = ZebraAnswerCode(rest.substr(0, 4));
    if (code < 0 || (code > 99 && code != kZebraBadAnswer)) std::abort();
    return 0;
}
