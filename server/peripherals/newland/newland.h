#pragma once
// The Newland NQuire checker's screens. The checker sends the scanned code (possibly with line
// ends); the server answers at once with a ready screen: display command sequences, code page
// 1251 text and ETX (03) after each block. The goods name is wrapped by the width it takes on
// the screen, 240 units, where a reference text of 24 digits measures exactly 240.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/devkit/checker_listener.h"

namespace newland {

constexpr char kEtx = '\x03';
constexpr char kCr = '\x0D';
constexpr long kLineWidth = 240;
constexpr const char* kReferenceText = "123456789012345678901234";

// Display command sequences (ESC ...).
constexpr std::string_view kNameFont = "\x1B" "B6";
constexpr std::string_view kSmallFont = "\x1B" "B7";
constexpr std::string_view kPriceFont = "\x1B" "B:";
constexpr std::string_view kClearScreen = "\x1B" "$";
constexpr std::string_view kFirstLine = "\x1B" ".1";
constexpr std::string_view kQuantityPlace = "\x1B" ".:";
constexpr std::string_view kPricePlace = "\x1B" ".8";

// The request's code: every CR and LF removed, nothing else trimmed.
std::string ScannedCode(std::string_view request);

// Words of the name at spaces, laid out on lines of kLineWidth units (CR between lines); a word
// wider than a line stays whole on its own line.
std::string WrapName(std::string_view name, const std::function<long(std::string_view)>& measure);

// The goods found: price and realPrice with two decimals under the penny flag, else whole.
struct GoodsScreen {
    std::string name;   // already wrapped
    double q = 0;
    double price = 0;
    double realPrice = 0;
    bool penny = false;
};
std::string LookupFailedScreen();
std::string NotFoundScreen();
std::string FoundScreen(const GoodsScreen& goods);
// q rounded to thousandths is neither 0 nor 1.
bool ShowsQuantity(double q);

}  // namespace newland

class CNewlandChecker : public devkit::CCheckerListener {
public:
    CNewlandChecker() : CCheckerListener(UdpReply::ToConfiguredPort) {}

    // The text's width on the checker's screen, in units where kReferenceText measures 240.
    static long MeasureText(std::string_view text);
    static std::string WrapName(std::string_view name);
};
