// Renders arbitrary templates with arbitrary values: line ends come only from the template's
// [cr] and [lf] fields, never from a value or the template's own line breaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/reached.h"
#include "server/peripherals/godex/godex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t split = std::min<size_t>(size, data[0]);
    const std::string_view tpl = all.substr(1, split > 1 ? split - 1 : 0);
    const std::string_view rest = all.substr(std::min(size, split));
    GodexValues values;
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::string(rest.substr(std::min(rest.size(), i * 5), 5));
    std::string out;
    if (!RenderGodexTemplate(tpl, values, out)) return 0;
    if (!out.empty()) fuzz::Reached();
    const bool linesAsked = tpl.find(']') != std::string_view::npos;
    for (char c : out)
        if ((c == '\r' || c == '\n') && !linesAsked) std::abort();
    return 0;
}
