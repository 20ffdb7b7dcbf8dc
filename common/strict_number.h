#pragma once
// Numbers from outside the server (a control command's fields, a SERVICE text, a setting) are read
// here, one way, before anything is sent anywhere:
//  - a whole number is decimal digits with an optional sign in front ("12", "-3", "+7");
//  - a sum is that with an optional decimal point and fraction ("12.50", "5.", ".5").
// Nothing else stands in a number's place: no blank, letter, hex, exponent, "inf" or "nan", and
// no empty text. Read leniently, "x" would be 0 and "1e3" a thousand, and either would reach a
// device as a real value.
//
// A number goes into a field of a device (a byte, 32 bits of kopecks, ten digits): one that does
// not fit is refused, never cut, wrapped or clamped. The *In/InField forms say both at once.
#include <cstdint>
#include <string_view>

// A whole number; `overflow` tells one beyond the 64-bit range (value is then the nearest end).
bool ReadWhole(std::string_view text, long long& value, bool& overflow);
// A whole number within [lo, hi]; false when malformed or outside (value left as it was).
bool ReadWholeIn(std::string_view text, long long lo, long long hi, long long& value);
// A sum; false when malformed.
bool ReadSum(std::string_view text, double& value);

// The amount as whole units at `decimals` places, halves away from zero (MoneyUnitsAt), when
// those fit [lo, hi]; false otherwise (not finite, or outside), units left as they were. Units of
// more than 18 digits are refused whatever the field: MoneyUnitsAt gives no exact value for them.
bool UnitsInField(double amount, int decimals, int64_t lo, int64_t hi, int64_t& units);
// A sum read from text into units at `decimals` places that fit [lo, hi]: ReadSum, then UnitsInField.
bool ReadSumInField(std::string_view text, int decimals, int64_t lo, int64_t hi, int64_t& units);

// A time of day "HH:MM" or "HH:MM:SS", two digits each, hour 00 to 23, minute and second 00 to
// 59; false for anything else ("9.30", "2O:00", "25:00", "9:30"), the values left as they were.
bool ReadTimeOfDay(std::string_view text, int& hour, int& minute, int& second);

// The largest value of an unsigned field of `bits` bits (1..63), and of `digits` decimal digits (1..18).
constexpr int64_t MaxOfBits(int bits) { return int64_t((uint64_t(1) << bits) - 1); }
constexpr int64_t MaxOfDigits(int digits) {
    int64_t max = 1;
    for (int i = 0; i < digits; ++i) max *= 10;
    return max - 1;
}
