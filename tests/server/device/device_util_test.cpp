// Date literals, the date parser and rounding to a step.
#include <gtest/gtest.h>

#include "server/device/device_util.h"
#include "tests/support/test_time.h"

namespace {

// Checks the SQL date literals, the date parser and the rounding of amounts, mostly through tables
// of inputs and expected results. Ymd turns a time into one plain string, so that a parsed result
// is compared in a single check and a failing literal case is named by its input.
std::string Ymd(const SysTime& t) {
    char buf[40];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

}  // namespace

TEST(DateLiterals, AreOdbcLiteralsOrNull) {
    SysTime d = MakeTime(98, 3, 24);
    EXPECT_EQ(FormatSqlDate(d), "{d '2098-03-24'}");
    EXPECT_EQ(d.year, 2098);   // the caller's record is changed too
    // An impossible date turns both literals into NULL, but a time field out of range only becomes
    // 0: 24:59:60 comes out as 00:59:00.
    struct Case {
        SysTime in;
        const char* date;
        const char* ts;
    } cases[] = {
        {MakeTime(2026, 13, 1), "NULL", "NULL"},
        {MakeTime(2026, 2, 29), "NULL", "NULL"},   // a day the calendar does not have
        {MakeTime(2024, 2, 29, 10, 61, 5), "{d '2024-02-29'}", "{ts '2024-02-29 10:00:05'}"},
        {MakeTime(2026, 4, 31), "NULL", "NULL"},
        {MakeTime(2026, 1, 0), "NULL", "NULL"},
        {MakeTime(2026, 12, 31, 24, 59, 60), "{d '2026-12-31'}", "{ts '2026-12-31 00:59:00'}"},
    };
    for (Case& c : cases) {
        // The formatters can alter the record they are given, so each gets its own copy and c.in
        // stays intact for the message.
        SysTime a = c.in, b = c.in;
        EXPECT_EQ(FormatSqlDate(a), c.date) << Ymd(c.in);
        EXPECT_EQ(FormatSqlTimestamp(b), c.ts) << Ymd(c.in);
    }
    SysTime t = MakeTime(2026, 1, 1, 10, 61, 5);
    FormatSqlTimestamp(t);
    EXPECT_EQ(t.minute, 0);
}

// Text and picture are matched by position. A bad date empties the whole result, a bad time field
// only itself.
TEST(ParseDateTime, ReadsFieldsByPicture) {
    struct Case {
        const char* text;
        const char* picture;
        const char* expected;
    } cases[] = {
        {"24.03.15", "YY.MM.DD", "2024-03-15 00:00:00"},
        {"31.12.24", "DD.MM.YY", "2024-12-31 00:00:00"},
        {"2026-03-05 10:11:12", "YYYY-MM-DD hh:mm:ss", "2026-03-05 10:11:12"},
        {"05032026251199", "DDMMYYYYhhmmss", "2026-03-05 00:11:00"},   // hour 25 and second 99 become 0
        {"24.02.30", "YY.MM.DD", "0000-00-00 00:00:00"},                // 30 February does not exist
        {"24.02.29", "YY.MM.DD", "2024-02-29 00:00:00"},
        {"24.03", "YY.MM.DD", "0000-00-00 00:00:00"},                   // shorter than its picture
        {"20261305", "YYYYMMDD", "0000-00-00 00:00:00"},
        {"202603051", "YYYYYMMDD", "0000-00-00 00:00:00"},             // a fifth Y is skipped: month 30
    };
    for (const Case& c : cases) {
        SysTime t = ParseDateTime(c.text, c.picture);
        EXPECT_EQ(Ymd(t), c.expected) << c.text << " / " << c.picture;
    }
    EXPECT_TRUE(ParseDateTime(nullptr, "YY").IsZero());
    EXPECT_TRUE(ParseDateTime("24", nullptr).IsZero());
}

// Mode -1 rounds toward zero, 1 away from zero and 0 to the nearest step: 12.34 / 0.05 is 246.8,
// giving 246 steps (12.30) or 247 (12.35). In binary 0.29 / 0.01 falls just under 29, so plain
// truncation would lose a step. A step of 0 returns the amount unchanged.
TEST(RoundToStep, RoundsSymmetricallyAndLeavesExactMultiples) {
    struct Case {
        int mode;
        double amount, step, expected;
    } cases[] = {
        {-1, 12.34, 0.05, 12.30}, {0, 12.34, 0.05, 12.35},  {1, 12.34, 0.05, 12.35},  {0, -12.34, 0.05, -12.35},
        {0, 12.325, 0.05, 12.35}, {0, 12.32, 0.05, 12.30},  {-1, -12.34, 0.05, -12.30}, {1, -12.31, 0.05, -12.35},
        {1, 12.30, 0.05, 12.30},  {1, 12.0, 1, 12.0},       {0, 1.005, 0.01, 1.01},   {-1, 0.29, 0.01, 0.29},
        {1, 7.5, 0, 7.5},         {0, 7.5, 0.0000001, 7.5}, {0, 0, 0.5, 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(RoundToStep(c.mode, c.amount, c.step), c.expected, 1e-9)
            << "mode " << c.mode << " amount " << c.amount << " step " << c.step;
}
