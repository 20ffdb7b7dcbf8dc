#pragma once
// Small functions the device classes share: ODBC date literals, a date parser driven by a
// picture of letters, and rounding of money to a step.
#include <string>

#include "server/core/sys_time.h"

// "{d 'YYYY-MM-DD'}", or "NULL" for a date the calendar does not have. A year below 1800 gets
// 2000 added (in the caller's record too).
std::string FormatSqlDate(SysTime& date);
// "{ts 'YYYY-MM-DD hh:mm:ss'}", or "NULL". An hour above 23 and a minute or second of 60 or more
// become 0 (in the caller's record too).
std::string FormatSqlTimestamp(SysTime& date);
// Normalises a date as the two literals do; false when the date does not exist.
bool NormaliseSqlDate(SysTime& date, bool withTime);

// Reads a date and time out of text by a picture: Y year (up to 4), M month, D day, h hour,
// m minute, s second (up to 2 each); other picture characters are skipped. A missing text,
// a text shorter than the picture or a date the calendar does not have gives an all-zero result.
SysTime ParseDateTime(const char* text, const char* picture);

enum class RoundMode { Down = -1, HalfUp = 0, Up = 1 };
// The amount rounded to a multiple of step, symmetric about zero. An amount that already lies
// on a step is left as it is in every mode; a step below one millionth leaves the amount as it is.
double RoundToStep(int mode, double amount, double step);
