#pragma once
// The numbers the automation object writes on a command line, judged one way whatever the door:
// a typed call, late binding, ravlen-call. A whole number is read by the strict reader and never
// rounded. An amount goes out with two decimals: one with more decimals, or with more digits than
// a double carries exactly (15), could only go out as another amount, so it is refused before
// anything is sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/money.h"
#include "common/strict_number.h"

namespace automation {

// What a number given to the object turned out to be.
enum class Arg { Fits, Malformed, Outside };

// An eqId the server can take: its equipment keys run from 0 to 2147483647, and the line carries
// the id as a signed number, so 2147483648 would reach the server as -2147483648. 4294967295 alone
// stays, as the interface has always sent it: -1.
inline constexpr uint32_t kMaxEqId = 2147483647u;
inline constexpr uint32_t kEqIdMinusOne = 4294967295u;
inline bool EqIdOnLine(uint32_t eqId) { return eqId <= kMaxEqId || eqId == kEqIdMinusOne; }

inline constexpr int kAmountDecimals = 2;
inline constexpr int64_t kMaxAmountUnits = MaxOfDigits(15);
// The largest amount, as a refusal names it.
inline constexpr const char* kMaxAmountText = "9999999999999.99";

// The amount as the line writes it ("12.50"), when that is exactly the amount.
inline bool AmountOnLine(double amount, std::string& text) {
    int64_t units = 0;
    if (!UnitsInField(amount, kAmountDecimals, -kMaxAmountUnits, kMaxAmountUnits, units) ||
        DecimalPlaces(amount) > kAmountDecimals)
        return false;
    text = MoneyText(amount, kAmountDecimals);
    return true;
}

// An amount's text: a sum of the strict reader whose digits past the second decimal are zeros,
// and which the line carries exactly. A text of more digits than a double holds is judged on its
// own digits, never on the double they round to.
inline Arg ReadAmount(std::string_view text, double& amount) {
    double read = 0;
    if (!ReadSum(text, read)) return Arg::Malformed;
    const size_t point = text.find('.');
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const size_t lastDigit = fraction.find_last_not_of('0');
    std::string line;
    if ((lastDigit != std::string_view::npos && lastDigit >= size_t(kAmountDecimals)) || !AmountOnLine(read, line))
        return Arg::Outside;
    amount = read;
    return Arg::Fits;
}

}  // namespace automation
