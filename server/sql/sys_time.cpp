/*
 * Converts clock seconds into calendar records, and those records into the ODBC date literals that
 * statements carry. The server's clock is the system time plus an offset, unless a held time is
 * set, which wins over both. The offset, its read flag and the held time are shared between
 * threads under one mutex. Both literal builders normalise the caller's record first and fall back
 * to NULL.
 */
#include "server/sql/sys_time.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "common/format.h"

namespace {

std::mutex g_clockMutex;
bool g_clockRead = false;
long g_clockOffset = 0;
std::optional<std::time_t> g_clockHeld;

long ClockOffset() {
    std::lock_guard lock(g_clockMutex);
    if (!g_clockRead) {
        if (const char* env = std::getenv("RAVLEN_CLOCK_OFFSET")) g_clockOffset = std::atol(env);
        // Set even when the variable is absent, so the environment is consulted only once.
        g_clockRead = true;
    }
    return g_clockOffset;
}

SysTime FromFields(const tm& f) {
    SysTime t;
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    t.year = uint16_t(f.tm_year + 1900);
    t.month = uint16_t(f.tm_mon + 1);
    t.dayOfWeek = uint16_t(f.tm_wday);
    t.day = uint16_t(f.tm_mday);
    t.hour = uint16_t(f.tm_hour);
    t.minute = uint16_t(f.tm_min);
    t.second = uint16_t(f.tm_sec);
    return t;
}

}  // namespace

SysTime LocalTime(std::time_t seconds) {
    tm local{};
    localtime_r(&seconds, &local);
    return FromFields(local);
}

SysTime UtcTime(std::time_t seconds) {
    tm utc{};
    if (!gmtime_r(&seconds, &utc)) return SysTime{};
    return FromFields(utc);
}

SysTime LocalNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    SysTime t = LocalTime(ts.tv_sec);
    t.milliseconds = uint16_t(ts.tv_nsec / 1000000);
    return t;
}

std::time_t ServerSeconds() {
    {
        // This scope must end before ClockOffset, which locks the same non-recursive mutex.
        std::lock_guard lock(g_clockMutex);
        if (g_clockHeld) return *g_clockHeld;
    }
    return std::time(nullptr) + ClockOffset();
}

SysTime ServerNow() { return LocalTime(ServerSeconds()); }

void SetServerClockOffset(long seconds) {
    std::lock_guard lock(g_clockMutex);
    // Keeps a later first read of the environment from overwriting this offset.
    g_clockRead = true;
    g_clockOffset = seconds;
    g_clockHeld.reset();
}

void HoldServerClock(std::optional<std::time_t> seconds) {
    std::lock_guard lock(g_clockMutex);
    g_clockHeld = seconds;
}

bool IsCalendarDate(unsigned year, unsigned month, unsigned day) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year > 9999 || month < 1 || month > 12 || day < 1) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February 2000 gets 29 days, 1900 only 28.
    unsigned last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= last;
}

bool NormaliseSqlDate(SysTime& date, bool withTime) {
    // 24 becomes 2024; an all-zero record becomes year 2000 but still fails on month 0.
    if (date.year < 1800) date.year = uint16_t(date.year + 2000);
    if (withTime) {
        if (date.hour > 23) date.hour = 0;
        if (date.minute >= 60) date.minute = 0;
        if (date.second >= 60) date.second = 0;
    }
    return IsCalendarDate(date.year, date.month, date.day);
}

std::string FormatSqlDate(SysTime& date) {
    if (!NormaliseSqlDate(date, false)) return "NULL";
    return Format("{d '%04u-%02u-%02u'}", unsigned(date.year), unsigned(date.month), unsigned(date.day));
}

std::string FormatSqlTimestamp(SysTime& date) {
    if (!NormaliseSqlDate(date, true)) return "NULL";
    return Format("{ts '%04u-%02u-%02u %02u:%02u:%02u'}", unsigned(date.year), unsigned(date.month),
                  unsigned(date.day), unsigned(date.hour), unsigned(date.minute), unsigned(date.second));
}
