/*
 * Turns label data into the texts a label printer needs: settings from the equipment row, price,
 * date and bar code strings, and a template with its fields filled in. ExpandLabelTemplate walks
 * the template once, asking the caller's function for each value; when a number is too wide it
 * stops and describes it in a LabelFieldCut, which RefuseLabel turns into a log line and a device
 * error. CheckLabelPrice and CheckLabelCopies make the same kind of refusal for values checked
 * outside a template.
 */
#include "server/devkit/label_printer.h"

#include <cstdlib>

#include <algorithm>

#include "common/format.h"
#include "common/money.h"
#include "server/device/cash_reg.h"
#include "server/devkit/goods_code.h"

namespace devkit {

namespace {

constexpr size_t kMaxFieldName = 91;
constexpr size_t kMaxWidthText = 11;

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A field's width as written after its name: empty is 0; anything but a signed decimal number is
// refused (false).
bool FieldWidth(const std::string& text, long& width) {
    width = 0;
    if (text.empty()) return true;
    const size_t sign = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (sign == text.size()) return false;
    // Each character is checked first because strtol would stop quietly at a stray one and take
    // "12x" as 12.
    for (size_t k = sign; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    width = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

// Each missing TAB ends the parsing with what has been read so far: "5\tThanks" gives layout "5"
// and no footer, as no TAB closes the footer. Only the first 250 bytes of the row are looked at.
LabelPrinterInfo LabelPrinterInfo::Parse(const std::string& eqInfo) {
    LabelPrinterInfo info;
    const std::string text = eqInfo.substr(0, 250);
    const size_t t1 = text.find('\t');
    if (t1 == std::string::npos) return info;
    info.layout = text.substr(0, t1);
    const size_t t2 = text.find('\t', t1 + 1);
    if (t2 == std::string::npos) return info;
    info.footer1 = text.substr(t1 + 1, std::min(t2 - t1 - 1, kLabelFooterWidth));
    const size_t t3 = text.find('\t', t2 + 1);
    if (t3 == std::string::npos) return info;
    info.footer2 = text.substr(t2 + 1, std::min(t3 - t2 - 1, kLabelFooterWidth));
    info.deviceName = text.substr(t3 + 1, 250);
    return info;
}

std::string LabelPriceText(double price, bool penny) { return PennyMoneyText(price, penny); }

std::string LabelDateText(const std::string& bDate) {
    // The length test keeps the substr calls below in range. "20240315" becomes "15.03.2024";
    // "19991231" gives an empty text.
    if (bDate.size() < 8 || std::atol(bDate.c_str()) < 20000001) return {};
    return bDate.substr(6, 2) + "." + bDate.substr(4, 2) + "." + bDate.substr(0, 4);
}

std::string LabelBarCode(const std::string& plu) {
    const std::string code = plu.substr(0, 12);
    // "4601" becomes "000000004601". The cut to 12 above keeps the subtraction from wrapping.
    return std::string(12 - code.size(), '0') + code;
}

bool ExpandLabelTemplate(std::string_view tpl, const LabelTemplateSyntax& syntax, const LabelFieldValue& value,
                         size_t budget, std::string& out, LabelFieldCut* cut) {
    out.clear();
    // A budget of 50 or less leaves no room at all instead of wrapping to a huge limit: 200 gives
    // 150, 40 gives 0.
    const size_t limit = budget > 50 ? budget - 50 : 0;
    const size_t quotes = syntax.quote ? 2 : 0;
    bool inField = false, inWidth = false;
    std::string name, widthText;
    for (char c : tpl) {
        if (syntax.skipLineEnds && (c == '\r' || c == '\n')) continue;
        // An opening character inside a field starts the field over and drops what was collected,
        // so "{na{price}" reads as "{price}".
        if (c == syntax.open) {
            inField = true;
            inWidth = false;
            name.clear();
            widthText.clear();
            continue;
        }
        if (!inField) {
            out.push_back(c);
            continue;
        }
        if (c == syntax.close) {
            inField = false;
            long width = 0;
            if (!FieldWidth(widthText, width)) return false;
            const size_t n = size_t(width < 0 ? -width : width);
            const std::string field = Lower(name);
            std::string text = value(field);
            if (n || !syntax.zeroWidthWhole) {
                // A width beyond what is left would be written past the label's buffer.
                if (n > limit) return false;
                // A six-character price of "123.45" in a width of 5 is refused here, while a field
                // not listed in numbers goes on and is cut to 5. A zero width skips this test, so
                // a number then comes out empty unless zeroWidthWhole is set.
                if (n && text.size() > n &&
                    std::find(syntax.numbers.begin(), syntax.numbers.end(), field) != syntax.numbers.end()) {
                    if (cut) *cut = {field, text, n};
                    return false;
                }
                if (text.size() > n) text.resize(n);
                const std::string pad(n - text.size(), ' ');
                // "12.50" in width 8 gets three spaces on the left, in width -8 three on the
                // right.
                text = width < 0 ? text + pad : pad + text;
            }
            // The quotes are counted before anything is appended, so a field is written whole or
            // not at all.
            if (out.size() + text.size() + quotes > limit) return false;
            if (syntax.quote) out.push_back('"');
            out += text;
            if (syntax.quote) out.push_back('"');
            continue;
        }
        if (c == ',') {
            inWidth = true;  // a further comma is dropped
            continue;
        }
        std::string& part = inWidth ? widthText : name;
        if (part.size() >= (inWidth ? kMaxWidthText : kMaxFieldName)) return false;
        part.push_back(c);
    }
    // Literal text is not measured as it is copied, so the text after the last field is checked
    // here.
    return out.size() <= limit;
}

bool CheckLabelPrice(ICashReg& device, const LabelRecord& label, size_t width) {
    // Cut to its field, the price would print as another one.
    if (GoodsText(device, label.plu, GoodsValue::Price, LabelPriceText(label.price, device.penny != 0), width))
        return true;
    return RefuseValue(device, label.plu, GoodsValue::Price);
}

// A count of zero or less is checked as 1. A count of 1000 in three digits is refused.
bool CheckLabelCopies(ICashReg& device, const LabelRecord& label, size_t digits) {
    // A wider count would push the rest of the command along.
    const std::string copies = Format("%d", std::max<int32_t>(1, label.q));
    if (GoodsText(device, label.plu, GoodsValue::Quantity, copies, digits)) return true;
    return RefuseValue(device, label.plu, GoodsValue::Quantity);
}

bool RefuseLabel(ICashReg& device, const std::string& plu, const LabelFieldCut& cut) {
    const GoodsValue what = cut.name == "price" ? GoodsValue::Price : GoodsValue::Quantity;
    // Called for its log line only: the value is already known to be wider than the field. Number
    // fields other than "price" are reported as a quantity.
    GoodsText(device, plu, what, cut.value, cut.width);
    return RefuseValue(device, plu, what);
}

}  // namespace devkit
