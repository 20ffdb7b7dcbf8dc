#pragma once
// Money between the database (amounts in roubles, two decimals under the penny flag) and the
// devices, which count whole hundredths. Money as text (MoneyText, PennyMoneyText) comes from
// common/money.h, with the same rounding.
#include <cstdint>

#include "common/money.h"

namespace devkit {

// amount × 100 rounded to the nearest integer, halves away from zero (12.5 → 1250).
int64_t MoneyToHundredths(double amount);
// An amount in hundredths as the history stores it: with two decimals when penny is set
// (1250 → 12.50, the hundredths kept), as it stands otherwise.
double HundredthsToMoney(int64_t units, bool penny);
// An amount rounded to whole hundredths (a sum read back from the database, for comparing).
double RoundToHundredths(double amount);
// Two amounts equal to the hundredth.
bool SameMoney(double a, double b);

}  // namespace devkit

namespace devkit {

// An amount in the device's whole units: hundredths under the penny flag, the amount itself
// otherwise; halves away from zero.
int64_t MoneyToUnits(double amount, bool penny);

}  // namespace devkit
