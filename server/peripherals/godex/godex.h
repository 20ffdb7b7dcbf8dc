#pragma once
// The Godex template language: "[name,width]" fields put the label's values into the printer's
// command text without quotes; line ends come only from the [cr] and [lf] fields.
#include <array>
#include <string>
#include <string_view>

#include "server/devkit/label_printer.h"

enum GodexField : size_t {
    kGodexName1, kGodexName2, kGodexPlu, kGodexInfo1, kGodexInfo12 = kGodexInfo1 + 11, kGodexPrice, kGodexDate,
    kGodexCopies, kGodexFooter1, kGodexFooter2, kGodexFieldCount
};
using GodexValues = std::array<std::string, kGodexFieldCount>;

// A value as the printer gets it: a double quote becomes an apostrophe and a control byte a
// space (it would end the command line and start a new command), then the OEM code page.
std::string GodexValueText(std::string_view value);

// The printer's command text of one label; false when the template is malformed or too long, or
// when the price or the copies are wider than their field (`cut` names it).
bool RenderGodexTemplate(std::string_view tpl, const GodexValues& values, std::string& out,
                         devkit::LabelFieldCut* cut = nullptr);
