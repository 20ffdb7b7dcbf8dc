#pragma once
// A date and time with the fields of the designed date-and-time record (16-bit each), as the
// devices and the statements exchange it.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

struct SysTime {
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t dayOfWeek = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;

    bool IsZero() const { return year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0; }
};

// The current local time.
SysTime LocalNow();
// The server's clock that days are counted by (the purge of old rows, the day a receipt left open
// is settled on): the local time, moved by RAVLEN_CLOCK_OFFSET (seconds, read once) or
// SetServerClockOffset, so tests can pass days without waiting for them.
SysTime ServerNow();
// The same clock in seconds: what a span on it (a register silent for a day) is measured by.
std::time_t ServerSeconds();
void SetServerClockOffset(long seconds);
// Stops the server's clock at `seconds` until it is let go (nullopt): a test that measures a span to
// the second is not moved on by the time its own steps take. Setting an offset lets it go too.
void HoldServerClock(std::optional<std::time_t> seconds);
// A calendar time as local time (milliseconds 0).
SysTime LocalTime(std::time_t t);
// A calendar time as UTC, without the computer's time zone (milliseconds 0).
SysTime UtcTime(std::time_t t);
// True when the day exists in the calendar (month length and leap years included).
bool IsCalendarDate(unsigned year, unsigned month, unsigned day);

// "{d 'YYYY-MM-DD'}", or "NULL" for a date the calendar does not have. A year below 1800 gets
// 2000 added (in the caller's record too).
std::string FormatSqlDate(SysTime& date);
// "{ts 'YYYY-MM-DD hh:mm:ss'}", or "NULL". An hour above 23 and a minute or second of 60 or more
// become 0 (in the caller's record too).
std::string FormatSqlTimestamp(SysTime& date);
// Normalises a date as the two literals do; false when the date does not exist.
bool NormaliseSqlDate(SysTime& date, bool withTime);
