#pragma once
// The Toshiba printers' TPCL label: command lines that begin with ESC and end with LF, in one of
// four fixed layouts whose base line depends on the label's height.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/sql/sql_records.h"

// The layouts' price field: a wider price text is not printed (cut, it would be another price).
// Their text fields cut what is longer: the name lines to 30 characters, the info lines to 45.
constexpr size_t kToshibaPriceWidth = 7;
// The copies field ("XS;I,%04d,..."): four digits.
constexpr size_t kToshibaCopiesDigits = 4;

struct ToshibaLabelTexts {
    std::string price, footer1, footer2;
};

// The base line of a layout (30, 40, 50, 60); 0 for any other number.
int ToshibaBaseLine(uint8_t layout);
// How many info lines (the label's lines from the third) a layout prints: four per 100 dots
// of label height above layout 30.
size_t ToshibaInfoLines(uint8_t layout);

// A value in a command line: a control byte would end the line or start a command, so it
// becomes a space; in names and footers a double quote becomes an apostrophe.
std::string ToshibaValueText(const std::string& value, bool names);

// The command lines of one label, each as the printer gets it (OEM text where the language
// takes text, without the terminating zero). Empty for an unknown layout.
std::vector<std::string> ToshibaLabelLines(uint8_t layout, const LabelRecord& label, const ToshibaLabelTexts& texts);
