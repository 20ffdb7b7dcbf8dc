/*
 * Converts amounts between doubles and a device's whole units, leaving the rounding to
 * MoneyUnitsAt.
 */
#include "server/devkit/money.h"

namespace devkit {

int64_t MoneyToHundredths(double amount) { return MoneyUnitsAt(amount, 2); }

double HundredthsToMoney(int64_t units, bool penny) {
    return penny ? static_cast<double>(units) / 100.0 : static_cast<double>(units);
}

double RoundToHundredths(double amount) { return static_cast<double>(MoneyToHundredths(amount)) / 100.0; }

// Comparing rounded hundredths hides binary noise: 0.1 + 0.2 and 0.3 both become 30.
bool SameMoney(double a, double b) { return MoneyToHundredths(a) == MoneyToHundredths(b); }

}  // namespace devkit

namespace devkit {

int64_t MoneyToUnits(double amount, bool penny) {
    return MoneyUnitsAt(amount, penny ? 2 : 0);
}

}  // namespace devkit
