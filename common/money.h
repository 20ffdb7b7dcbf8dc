#pragma once
// Money as text and as whole device units, rounded to the nearest unit with halves away from zero.
//
// A double holds most decimal amounts only nearly (0.135 is 0.13500000000000000888, 1.005 is
// 1.00499999999999989...), so rounding the binary value would send 1.005 down and 0.135 up by
// accident. The amount is read as the decimal number of its first 15 significant digits, the
// precision a double keeps for every decimal of that length, and that decimal is rounded:
// 0.125 -> 0.13, 0.135 -> 0.14, 1.005 -> 1.01, 2.5 -> 3, -2.5 -> -3. Amounts of more than 15
// significant digits (above 10^13 at two decimals) round on their 15 digits.
#include <cstdint>
#include <string>

// "%.<decimals>f" of the amount with halves away from zero; a result of zero carries no sign.
std::string MoneyText(double amount, int decimals);
// Two decimals when the penny flag is set, whole units when it is not.
std::string PennyMoneyText(double amount, bool penny);
// amount × 10^decimals as a whole number, halves away from zero.
int64_t MoneyUnitsAt(double amount, int decimals);
// The decimals the amount has: those of its decimal of 15 significant digits, trailing zeros not
// counted (0.1349 has 4, 2.50 has 1, 1e20 has 0). MoneyText at that many shows it in full.
int DecimalPlaces(double amount);
