#pragma once
// What the label printers share: their settings in the equipment row, the price and date texts
// of a label, and the expansion of a label template whose fields name the label's values.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sql/sql_records.h"

class ICashReg;

namespace devkit {

// A bottom line of the label (footer 1, footer 2): no printer keeps more of it.
inline constexpr size_t kLabelFooterWidth = 30;

// eqInfo of a label printer: "layout\tfooter1\tfooter2\tdevice name". A field counts only when
// the TAB after it is there (the name: the whole rest after the third TAB).
struct LabelPrinterInfo {
    // The layout number as written: the first field, taken only when a TAB follows it. The
    // family reads it (a byte) with the row's other numbers.
    std::string layout;
    std::string footer1, footer2, deviceName;
    static LabelPrinterInfo Parse(const std::string& eqInfo);
};

// Two decimals with pennies, else whole units; halves away from zero.
std::string LabelPriceText(double price, bool penny);
// "YYYYMMDD" as DD.MM.YYYY; empty before 20000001.
std::string LabelDateText(const std::string& bDate);
// The goods code as EAN-13 data: its first 12 characters, '0' on the left up to 12.
std::string LabelBarCode(const std::string& plu);

struct LabelTemplateSyntax {
    char open = '{', close = '}';
    bool quote = true;           // a field goes out between double quotes
    bool skipLineEnds = false;   // CR and LF in the template are dropped
    bool zeroWidthWhole = false; // width 0 (or none) writes the whole value, else nothing
    // Fields that hold a number: never cut to their width, where the label would show another
    // one. Every other field (a line of the text, the goods code, a footer) is cut to its width,
    // as the template lays it out.
    std::vector<std::string> numbers{"price"};
};

// A number field whose width cannot hold its value: the label is not printed.
struct LabelFieldCut {
    std::string name, value;
    size_t width = 0;
};

// The value of a field by its name in lower case; unknown names give an empty value.
using LabelFieldValue = std::function<std::string(const std::string& name)>;

// "{name,width}": the value aligned in |width| characters (negative: left), cut to them. False
// when a name passes 91 characters, a width 11 or is no signed decimal number, or the output
// would pass budget - 50 bytes. A field still open at the end is dropped. A number field (of
// syntax.numbers) whose width is not 0 and cannot hold its value is never cut: false, with `cut`
// naming it.
bool ExpandLabelTemplate(std::string_view tpl, const LabelTemplateSyntax& syntax, const LabelFieldValue& value,
                         size_t budget, std::string& out, LabelFieldCut* cut = nullptr);

// Whether the label's price, as the device writes it (LabelPriceText under its penny flag), fits
// a field of `width` characters; else the label is refused as RefuseValue does, naming its goods.
bool CheckLabelPrice(ICashReg& device, const LabelRecord& label, size_t width);

// Whether the label's copies (at least 1) fit a field of `digits` decimal digits; else the label is
// refused as RefuseValue does, naming its goods and the quantity.
bool CheckLabelCopies(ICashReg& device, const LabelRecord& label, size_t digits);

// Refuses the label of goods `plu` whose number does not fit its field: logged, and the device's
// error names the goods and the value (devkit::RefuseValue). Always false.
bool RefuseLabel(ICashReg& device, const std::string& plu, const LabelFieldCut& cut);

}  // namespace devkit
