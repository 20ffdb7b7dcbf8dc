// Money as text and as whole units: halves go away from zero, on the decimal the amount stands for.
#include "common/money.h"

#include <gtest/gtest.h>

namespace {

struct MoneyCase {
    double amount;
    int decimals;
    const char* text;
    int64_t units;
};

TEST(MoneyText, HalvesGoAwayFromZero) {
    const MoneyCase cases[] = {
        {0.5, 0, "1", 1},
        {1.5, 0, "2", 2},
        {2.5, 0, "3", 3},  // printf's "%.0f" gives 2
        {-0.5, 0, "-1", -1},
        {-2.5, 0, "-3", -3},
        {0.125, 2, "0.13", 13},  // exact in binary: "%.2f" gives 0.12
        {-0.125, 2, "-0.13", -13},
        {0.135, 2, "0.14", 14},  // 0.13500000000000000888 in binary, read as 0.135
        {-0.135, 2, "-0.14", -14},
        {1.005, 2, "1.01", 101},  // 1.00499999999999989 in binary, read as 1.005
        {2.675, 2, "2.68", 268},
        {3 * 0.445, 2, "1.34", 134},  // a product that lands just below 1.335
        {0.1 + 0.2, 2, "0.30", 30},
        {0.0005, 3, "0.001", 1},  // 0.0005 at thousandths: rounds up into the first digit
        {0.004, 2, "0.00", 0},
        {-0.004, 2, "0.00", 0},  // no "-0.00"
        {0.005, 2, "0.01", 1},
        {9.995, 2, "10.00", 1000},  // the carry runs through every digit
        {99.5, 0, "100", 100},
        {19.99, 2, "19.99", 1999},
        {1234.56, 2, "1234.56", 123456},
        {0.0, 2, "0.00", 0},
        {0.0, 0, "0", 0},
        {123456789.125, 2, "123456789.13", 12345678913},
        {1e12, 2, "1000000000000.00", 100000000000000},
        {25.0, 0, "25", 25},
        {2.449, 1, "2.4", 24},  // only the first dropped digit decides
    };
    for (const MoneyCase& c : cases) {
        EXPECT_EQ(MoneyText(c.amount, c.decimals), c.text) << c.amount << " at " << c.decimals;
        EXPECT_EQ(MoneyUnitsAt(c.amount, c.decimals), c.units) << c.amount << " at " << c.decimals;
    }
    EXPECT_EQ(PennyMoneyText(2.5, false), "3");
    EXPECT_EQ(PennyMoneyText(0.125, true), "0.13");
}

// The decimals a stored amount has, so that it can be shown without losing any: those of its
// decimal of 15 significant digits, whatever noise the binary value carries past them.
TEST(DecimalPlaces, CountTheDecimalsOfTheAmountsDecimal) {
    const struct {
        double amount;
        int places;
        const char* text;  // MoneyText at that many
    } cases[] = {
        {0, 0, "0"},
        {25, 0, "25"},
        {2.5, 1, "2.5"},
        {0.1349, 4, "0.1349"},
        {100.005, 3, "100.005"},  // 100.00499999999999545 in binary
        {-20.1249, 4, "-20.1249"},
        {0.1 + 0.2, 1, "0.3"},
        {20.1249 + 5, 4, "25.1249"},  // 25.124900000000000233 in binary
        {1e-7, 7, "0.0000001"},
        {9999999999999.99, 2, "9999999999999.99"},
        {1e20, 0, "100000000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecimalPlaces(c.amount), c.places) << c.text;
        EXPECT_EQ(MoneyText(c.amount, DecimalPlaces(c.amount)), c.text);
    }
}

}  // namespace
