// The numbers of a command's payload, read strictly and held against the field they go into.
#include <gtest/gtest.h>

#include <climits>

#include "server/devkit/command_fields.h"

using namespace devkit;

// Field 0 is the command word, so the value under test is field 1. Both bounds are inclusive: 255
// fits in 0 to 255 and 256 is Outside.
TEST(CommandFields, AFieldIsANumberThatFitsOrTheFirstFaultIsKept) {
    const struct {
        const char* payload;
        long long lo, hi;
        Fit fit;
        // A fault gives 0 as well, so the value alone cannot tell "pw\t0" from "pw\tx"; that is
        // why the fit is checked beside it.
        long long value;
    } cases[] = {
        {"pw\t0", 0, 255, Fit::Fits, 0},        {"pw\t+7", 0, 255, Fit::Fits, 7},
        {"pw\t255", 0, 255, Fit::Fits, 255},    {"pw\t256", 0, 255, Fit::Outside, 0},
        {"pw\t-1", 0, 255, Fit::Outside, 0},    {"pw\t99999999999999999999", LLONG_MIN, LLONG_MAX, Fit::Outside, 0},
        {"pw\tx", 0, 255, Fit::Malformed, 0},   {"pw\t0x1", 0, 255, Fit::Malformed, 0},
        {"pw\t1e3", 0, 9999, Fit::Malformed, 0}, {"pw\t 1", 0, 255, Fit::Malformed, 0},
        {"pw\t1 ", 0, 255, Fit::Malformed, 0},  {"pw\t", 0, 255, Fit::Malformed, 0},
        {"pw", 0, 255, Fit::Malformed, 0},
    };
    for (const auto& c : cases) {
        // A new reader for each case, because a fault stays with the reader and would spoil the
        // next one.
        CCommandFields f(c.payload);
        EXPECT_EQ(f.Whole(1, c.lo, c.hi), c.value) << c.payload;
        EXPECT_EQ(f.Fault(), c.fit) << c.payload;
    }
    // A field left out takes the command's value for it; one written empty does not.
    CCommandFields absent("pw");
    EXPECT_EQ(absent.Whole(1, 0, 9, 4), 4);
    EXPECT_TRUE(absent.Fits());
    CCommandFields outside("pw");
    // The command's own value is held to the range too: 0 is not within 2000 to 2099.
    EXPECT_EQ(outside.Whole(1, 2000, 2099, 0), 0);
    EXPECT_EQ(outside.Fault(), Fit::Outside);
    CCommandFields empty("pw\t");
    EXPECT_EQ(empty.Whole(1, 0, 9, 4), 0);
    EXPECT_EQ(empty.Fault(), Fit::Malformed);
    // The first fault stays; what is read after it is 0.
    CCommandFields two("300\tx\t5");
    // 300 is past 255 and sets Outside; "x" does not turn that into Malformed, and the 5, which
    // would fit, is still read as 0.
    EXPECT_EQ(two.Whole(0, 0, 255), 0);
    EXPECT_EQ(two.Whole(1, 0, 255), 0);
    EXPECT_EQ(two.Whole(2, 0, 255), 0);
    EXPECT_EQ(two.Fault(), Fit::Outside);
}

TEST(CommandFields, SumsInUnitsOfTheirField) {
    const struct {
        const char* payload;
        int decimals;
        // The limit counts units, not whole sums: with two decimals 42949672.95 is 4294967295
        // units, exactly UINT32_MAX, and one hundredth more is Outside.
        int64_t hi;
        Fit fit;
        int64_t units;
    } cases[] = {
        {"1\t10.50", 2, UINT32_MAX, Fit::Fits, 1050},
        {"1\t42949672.95", 2, UINT32_MAX, Fit::Fits, 4294967295},
        {"1\t42949672.96", 2, UINT32_MAX, Fit::Outside, 0},
        {"1\t-0.01", 2, UINT32_MAX, Fit::Outside, 0},
        {"1\t12.345", 2, 9999, Fit::Fits, 1235},
        {"1\t.5", 0, 9, Fit::Fits, 1},
        {"1\t12345678901234567890", 2, INT64_MAX, Fit::Outside, 0},
        {"1\t1e3", 2, UINT32_MAX, Fit::Malformed, 0},
        {"1\tinf", 2, UINT32_MAX, Fit::Malformed, 0},
        {"1\tnan", 2, UINT32_MAX, Fit::Malformed, 0},
        {"1\t0x10", 2, UINT32_MAX, Fit::Malformed, 0},
        {"1\t10,50", 2, UINT32_MAX, Fit::Malformed, 0},
        {"1\t", 2, UINT32_MAX, Fit::Malformed, 0},
        {"1", 2, UINT32_MAX, Fit::Malformed, 0},
    };
    for (const auto& c : cases) {
        CCommandFields f(c.payload);
        // Digits beyond the decimals are rounded, halves upward here: 12.345 is 1234.5 hundredths
        // and gives 1235, and .5 with no decimals gives 1.
        EXPECT_EQ(f.Units(1, c.decimals, 0, c.hi), c.units) << c.payload;
        EXPECT_EQ(f.Fault(), c.fit) << c.payload;
    }
}

TEST(CommandFields, APasswordLeftBlankIsNone) {
    // Only a text of nothing but spaces counts as blank; a space before digits, as in " 30", is
    // Malformed.
    const struct {
        const char* text;
        Fit fit;
        long long value;
    } cases[] = {
        {"", Fit::Fits, 0},       {" ", Fit::Fits, 0},          {"   ", Fit::Fits, 0},
        {"30", Fit::Fits, 30},    {"9999", Fit::Fits, 9999},    {"10000", Fit::Outside, 0},
        {"-1", Fit::Outside, 0},  {"abc", Fit::Malformed, 0},   {" 30", Fit::Malformed, 0},
    };
    for (const auto& c : cases) {
        long long value = 0;
        EXPECT_EQ(PasswordFits(c.text, 9999, value), c.fit) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
}

TEST(CommandFields, HundredthsAsTextAtAnyWidth) {
    EXPECT_EQ(HundredthsText(0), "0.00");
    EXPECT_EQ(HundredthsText(5), "0.05");
    // The remainder is padded to two digits: 123405 leaves 5, written as 05.
    EXPECT_EQ(HundredthsText(123405), "1234.05");
    // The whole part of -50 is 0, which carries no sign, so the minus has to come from the number
    // itself.
    EXPECT_EQ(HundredthsText(-50), "-0.50");
    // Eighteen digits are more than a double holds exactly; going through one would round this up
    // to 10000000000000000.00.
    EXPECT_EQ(HundredthsText(999999999999999999), "9999999999999999.99");
}
