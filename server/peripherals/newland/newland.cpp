#include "server/peripherals/newland/newland.h"

#include <cmath>

#include "common/format.h"
#include "server/devkit/font_metrics.h"
#include "common/money.h"

namespace {

// The checker's screen font: a proportional sans font whose average character is 18 pixels
// wide (41 pixels to the em), as the widths were taken on the checker's own screen.
constexpr const char* kScreenFont = "Liberation Sans:lang=ru";
constexpr int kScreenFontPixels = 41;
// Without a font every character counts as wide as a digit.
constexpr long kDigitUnits = 10;

const devkit::CFontMetrics& ScreenFont() {
    static const devkit::CFontMetrics font(kScreenFont, kScreenFontPixels);
    return font;
}

std::string Money(double amount, bool penny) { return PennyMoneyText(amount, penny); }

std::string Header(std::string_view font) {
    std::string s(font);
    s += newland::kClearScreen;
    s += newland::kFirstLine;
    return s;
}

std::string TwoLineMessage(const char* line1, const char* line2) {
    return Header(newland::kSmallFont) + newland::kCr + line1 + newland::kCr + line2 + newland::kEtx;
}

}  // namespace

namespace newland {

std::string ScannedCode(std::string_view request) {
    std::string code;
    for (char c : request)
        if (c != '\r' && c != '\n') code += c;
    return code;
}

std::string WrapName(std::string_view name, const std::function<long(std::string_view)>& measure) {
    std::string out;
    long width = 0;
    // Whether the line holds a word, rather than width != 0: a word that measures nothing
    // (control characters) must not glue itself to the next one.
    bool lineStarted = false;
    size_t pos = 0;
    while (pos < name.size()) {
        const size_t end = std::min(name.find(' ', pos), name.size());
        const std::string_view word = name.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        const std::string candidate = lineStarted ? " " + std::string(word) : std::string(word);
        const long c = measure(candidate);
        if (c + width <= kLineWidth) {
            out += candidate;
            width += c;
        } else {
            if (lineStarted) out += kCr;
            out += word;
            width = measure(word);
        }
        lineStarted = true;
    }
    return out;
}

std::string LookupFailedScreen() { return TwoLineMessage("ОШИБКА", "ПОИСКА ТОВАРА"); }

std::string NotFoundScreen() { return TwoLineMessage("ТОВАР", "НЕ НАЙДЕН"); }

bool ShowsQuantity(double q) {
    const long long thousandths = std::llround(q * 1000);
    return thousandths != 0 && thousandths != 1000;
}

std::string FoundScreen(const GoodsScreen& g) {
    std::string s = Header(kNameFont) + g.name + kCr + kEtx;
    if (ShowsQuantity(g.q)) {
        s += kSmallFont;
        s += kQuantityPlace;
        s += Format("%.3f", g.q) + " x " + Money(g.price, g.penny) + kEtx;
    }
    s += kPriceFont;
    s += kPricePlace;
    s += Money(g.realPrice, g.penny) + kEtx;
    return s;
}

}  // namespace newland

long CNewlandChecker::MeasureText(std::string_view text) {
    const devkit::CFontMetrics& font = ScreenFont();
    const long reference = font.Valid() ? font.Width(newland::kReferenceText) : 0;
    if (reference <= 0) return long(text.size()) * kDigitUnits;
    // The smallest whole number of units not below width × 240 / reference.
    return (font.Width(text) * newland::kLineWidth + reference - 1) / reference;
}

std::string CNewlandChecker::WrapName(std::string_view name) { return newland::WrapName(name, &MeasureText); }
