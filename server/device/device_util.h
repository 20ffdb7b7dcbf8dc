#pragma once
// Small functions the device classes share: a date parser driven by a picture of letters and
// rounding of money to a step (the ODBC date literals are in sys_time.h).
#include <string>

#include "server/sql/sys_time.h"

// Reads a date and time out of text by a picture: Y year (up to 4), M month, D day, h hour,
// m minute, s second (up to 2 each); other picture characters are skipped. A missing text,
// a text shorter than the picture or a date the calendar does not have gives an all-zero result.
SysTime ParseDateTime(const char* text, const char* picture);

enum class RoundMode { Down = -1, HalfUp = 0, Up = 1 };
// The amount rounded to a multiple of step, symmetric about zero. An amount that already lies
// on a step is left as it is in every mode; a step below one millionth leaves the amount as it is.
double RoundToStep(int mode, double amount, double step);
