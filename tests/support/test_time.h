#pragma once
// A date and time for tests.
#include "server/sql/sys_time.h"

inline SysTime MakeTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    SysTime t;
    t.year = uint16_t(y), t.month = uint16_t(mo), t.day = uint16_t(d);
    t.hour = uint16_t(h), t.minute = uint16_t(mi), t.second = uint16_t(s);
    return t;
}
