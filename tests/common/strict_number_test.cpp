// Numbers from outside: one way to read them, and a field they fit or are refused by.
#include "common/strict_number.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <string>

namespace {

// Overflow is reported apart from bad syntax. Text that is well formed but too large still returns
// true, with the value held at the nearest limit and the flag set: "9223372036854775808" is one
// above LLONG_MAX and gives LLONG_MAX with overflow true. Blanks on either side, hex, exponents
// and fractions are refused outright.
TEST(StrictNumber, AWholeNumberIsDigitsWithAnOptionalSign) {
    struct Case {
        const char* text;
        bool ok;
        long long value;
        bool overflow;
    };
    const Case cases[] = {
        {"0", true, 0, false},
        {"42", true, 42, false},
        {"-7", true, -7, false},
        {"+7", true, 7, false},
        {"007", true, 7, false},
        {"9223372036854775807", true, LLONG_MAX, false},
        {"9223372036854775808", true, LLONG_MAX, true},
        {"-9223372036854775809", true, LLONG_MIN, true},
        {"", false, 0, false},
        {"-", false, 0, false},
        {"x", false, 0, false},
        {" 5", false, 0, false},
        {"5 ", false, 0, false},
        {"0x3", false, 0, false},
        {"1e3", false, 0, false},
        {"1.0", false, 0, false},
        {"--1", false, 0, false},
        {"inf", false, 0, false},
    };
    for (const Case& c : cases) {
        // No row expects 12345, so a read that returns true without storing its result shows up in
        // the comparison below.
        long long value = 12345;
        bool overflow = false;
        EXPECT_EQ(ReadWhole(c.text, value, overflow), c.ok) << c.text;
        // For refused text only the return value is part of the contract here; value and overflow
        // are not looked at.
        if (!c.ok) continue;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(overflow, c.overflow) << c.text;
    }
}

// Here bad syntax, overflow and a number out of range all give the same answer, false. The upper
// bound is inclusive: 255 passes with 255 as the limit and 256 does not.
TEST(StrictNumber, AWholeNumberOutsideItsRangeIsRefusedAndLeavesTheValue) {
    long long value = 99;
    EXPECT_TRUE(ReadWholeIn("255", 0, 255, value));
    EXPECT_EQ(value, 255);
    // The twenty-digit text does not fit long long at all, so it covers overflow as well as the
    // range check.
    for (const char* text : {"256", "-1", "99999999999999999999", "abc", ""}) {
        // 99 lies inside 0 to 255 and is set again for each text, so a write made before the
        // refusal cannot pass unnoticed.
        value = 99;
        EXPECT_FALSE(ReadWholeIn(text, 0, 255, value)) << text;
        EXPECT_EQ(value, 99) << text;
    }
}

// At least one digit is needed, on either side of the point: "5." and ".5" are sums, "." is not. A
// comma ends nothing early: "10,50" is refused, not read as 10.
TEST(StrictNumber, ASumIsAWholeNumberWithAnOptionalFraction) {
    const struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"12.50", true, 12.5}, {"5.", true, 5}, {".5", true, 0.5}, {"-0.01", true, -0.01}, {"+3", true, 3},
        {"", false, 0},        {".", false, 0}, {"-", false, 0},   {"1e3", false, 0},     {"0x3", false, 0},
        {"nan", false, 0},     {"inf", false, 0}, {" 5", false, 0}, {"5 ", false, 0},      {"10,50", false, 0},
        {"1.2.3", false, 0},   {"abc", false, 0},
    };
    for (const auto& c : cases) {
        double value = -1;
        EXPECT_EQ(ReadSum(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
    // 400 digits read as a number beyond any double: refused rather than taken as infinity.
    double value = 0;
    EXPECT_FALSE(ReadSum(std::string(400, '9'), value));
}

// The text is read as a sum, turned into units of its last decimal place and then compared with
// the field's bounds. With two decimals 42949672.95 becomes 4294967295, which is 2^32 - 1 and fits
// 32 bits; one kopeck more gives 4294967296 and is refused.
TEST(StrictNumber, AnAmountFitsItsFieldOrIsRefusedNeverCutOrClamped) {
    const int64_t kopecks32 = MaxOfBits(32);
    const struct {
        const char* text;
        int decimals;
        // Both bounds are inclusive and count units, not whole sums: with two decimals an upper
        // bound of 9999999999 admits 99999999.99.
        int64_t lo, hi;
        bool ok;
        int64_t units;
    } cases[] = {
        {"42949672.95", 2, 0, kopecks32, true, 4294967295},     // the widest that fits
        {"42949672.96", 2, 0, kopecks32, false, 0},             // one kopeck too wide
        {"42949672.97", 2, 0, kopecks32, false, 0},
        {"-0.01", 2, 0, kopecks32, false, 0},                   // no sign in the field
        {"99999999999999999999", 2, 0, kopecks32, false, 0},
        {"92233720368547758.08", 2, INT64_MIN, INT64_MAX, false, 0},   // past int64 at kopecks
        {"90000000000000000.00", 2, INT64_MIN, INT64_MAX, false, 0},   // 19 digits: the money kit clamps them
        {"9999999999999990.00", 2, INT64_MIN, INT64_MAX, true, 999999999999999000},
        {"0.005", 2, 0, kopecks32, true, 1},                    // halves away from zero
        {"99999999.99", 2, 0, MaxOfDigits(10), true, 9999999999},
        {"100000000.00", 2, 0, MaxOfDigits(10), false, 0},      // eleven digits into ten
        {"-5.00", 2, -MaxOfDigits(10), MaxOfDigits(10), true, -500},
        {"x", 2, 0, kopecks32, false, 0},
    };
    for (const auto& c : cases) {
        // No accepted row expects -7, so it marks an output that was not written.
        int64_t units = -7;
        // Rounding comes before the range check matters: 0.005 at two decimals is half a unit and
        // is stored as 1.
        EXPECT_EQ(ReadSumInField(c.text, c.decimals, c.lo, c.hi, units), c.ok) << c.text;
        // A refused sum must leave the caller's variable alone, so -7 is still expected there.
        EXPECT_EQ(units, c.ok ? c.units : -7) << c.text;
    }
    int64_t units = 0;
    // Infinity has to be refused even with the whole int64 range allowed, since converting it to
    // an integer is undefined in C++.
    EXPECT_FALSE(UnitsInField(std::numeric_limits<double>::infinity(), 2, INT64_MIN, INT64_MAX, units));
    // Both helpers give the largest value itself, not the count of values: 2^8 - 1 is 255 and 10^1
    // - 1 is 9, so the result can be used directly as an inclusive upper bound.
    EXPECT_EQ(MaxOfBits(8), 255);
    EXPECT_EQ(MaxOfDigits(1), 9);
}

// A discount's time window: another hour than the one written would give it at other times.
TEST(StrictNumber, ATimeOfDayIsHoursAndMinutesWithOptionalSecondsInRange) {
    // Each part is exactly two digits, so "9:30" is refused while "09:30" passes with the seconds
    // taken as 0. The last valid time is 23:59:59; "24:00" is not accepted as midnight. Rows that
    // give only a text and false leave the remaining members zero, and these are not compared.
    const struct {
        const char* text;
        bool ok;
        int hour, minute, second;
    } cases[] = {
        {"09:30", true, 9, 30, 0},   {"18:00:15", true, 18, 0, 15}, {"00:00", true, 0, 0, 0},
        {"23:59:59", true, 23, 59, 59}, {"9.30", false},          {"2O:00", false},
        {"abc", false},              {"25:00", false},              {"24:00", false},
        {"12:60", false},            {"12:00:60", false},           {"9:30", false},
        {"09", false},               {"09:30:", false},             {"09:30:00:00", false},
        {" 09:30", false},           {"09:3x", false},              {"-1:30", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // -1 is no valid hour, minute or second, so it tells an untouched output from a written
        // zero.
        int hour = -1, minute = -1, second = -1;
        EXPECT_EQ(ReadTimeOfDay(c.text, hour, minute, second), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(hour, c.hour) << c.text;
            EXPECT_EQ(minute, c.minute) << c.text;
            EXPECT_EQ(second, c.second) << c.text;
        } else {
            // "12:60" has a good hour and a bad minute, and the hour must still be -1: nothing may
            // be stored in it until the whole text has been accepted.
            EXPECT_EQ(hour, -1) << c.text;
        }
    }
}

}  // namespace
