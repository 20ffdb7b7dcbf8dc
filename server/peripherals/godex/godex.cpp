/*
 * Builds the printer's command text for one label. The values are first cleaned and recoded, then
 * the shared template expander calls back for the text of a bracketed name, which is either a
 * control character or a label value.
 */
#include "server/peripherals/godex/godex.h"

#include "server/devkit/device_text.h"
#include "server/devkit/label_printer.h"

namespace {

// Indexed by GodexField, so the order must follow the enum: info1 sits at kGodexInfo1 and info12
// eleven places on, just before price.
const char* const kNames[kGodexFieldCount] = {"pluname1", "pluname2", "plu",    "info1",  "info2",   "info3",
                                              "info4",    "info5",    "info6",  "info7",  "info8",   "info9",
                                              "info10",   "info11",   "info12", "price",  "bdate",   "q",
                                              "footer1",  "footer2"};

}  // namespace

std::string GodexValueText(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (c == '"') c = '\'';
        else if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return devkit::ToOem(out);
}

bool RenderGodexTemplate(std::string_view tpl, const GodexValues& values, std::string& out,
                         devkit::LabelFieldCut* cut) {
    // Length limit for the expander: the template, each cleaned value plus two bytes, and 200
    // spare.
    size_t budget = tpl.size() + 200;
    GodexValues oem;
    for (size_t i = 0; i < kGodexFieldCount; ++i) {
        oem[i] = GodexValueText(values[i]);
        budget += oem[i].size() + 2;
    }
    devkit::LabelTemplateSyntax syntax;
    syntax.open = '[';
    syntax.close = ']';
    syntax.quote = false;
    syntax.skipLineEnds = true;
    syntax.zeroWidthWhole = true;
    syntax.numbers = {"price", "q"};
    return devkit::ExpandLabelTemplate(
        tpl, syntax,
        [&](const std::string& name) {
            if (name == "cr") return std::string(1, '\r');
            if (name == "lf") return std::string(1, '\n');
            if (name == "ff") return std::string(1, '\f');
            if (name == "esc") return std::string(1, '\x1B');
            for (size_t f = 0; f < kGodexFieldCount; ++f)
                if (name == kNames[f]) return oem[f];
            // An unknown name expands to nothing here instead of failing the label.
            return std::string();
        },
        budget, out, cut);
}
