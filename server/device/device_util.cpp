/*
 * Turns device text into a date by a letter picture, and rounds amounts to a step in whole-number
 * arithmetic. Both functions work only on their arguments and keep no state between calls.
 */
#include "server/device/device_util.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "common/format.h"

namespace {

struct PictureField {
    char letter;
    size_t width;
};
constexpr PictureField kFields[] = {{'Y', 4}, {'M', 2}, {'D', 2}, {'h', 2}, {'m', 2}, {'s', 2}};

}  // namespace

SysTime ParseDateTime(const char* text, const char* picture) {
    SysTime result;
    if (!text || !picture) return result;
    size_t n = std::strlen(picture);
    if (std::strlen(text) < n) return result;

    std::string digits[6];
    for (size_t i = 0; i < n; ++i) {
        // Text and picture are read at the same index, so with "DD.MM.YYYY" the text "05.03.2024"
        // gives day "05", month "03", year "2024". Letters beyond a field's width are ignored.
        for (size_t f = 0; f < 6; ++f) {
            if (picture[i] == kFields[f].letter && digits[f].size() < kFields[f].width) {
                digits[f] += text[i];
                break;
            }
        }
    }
    auto number = [](const std::string& s) { return unsigned(std::strtoul(s.c_str(), nullptr, 10)); };
    unsigned year = number(digits[0]);
    // Short years land in this century: 24 becomes 2024, and a picture without Y gives 2000.
    if (year < 1800) year += 2000;
    unsigned hour = number(digits[3]), minute = number(digits[4]), second = number(digits[5]);
    // A time part out of range becomes 0 and the date is kept, while a bad date below discards the
    // whole result.
    if (hour > 23) hour = 0;
    if (minute > 59) minute = 0;
    if (second > 59) second = 0;
    unsigned month = number(digits[1]), day = number(digits[2]);
    if (!IsCalendarDate(year, month, day)) return result;
    result.year = uint16_t(year);
    result.month = uint16_t(month);
    result.day = uint16_t(day);
    result.hour = uint16_t(hour);
    result.minute = uint16_t(minute);
    result.second = uint16_t(second);
    return result;
}

double RoundToStep(int mode, double amount, double step) {
    double sign = amount >= 0 ? 1.0 : -1.0;
    // Whole millionths, rounded to nearest: a binary fraction such as 1.005 must count as the
    // decimal amount it stands for, not as 1.004999.
    long long units = std::llround(std::fabs(amount) * 1000000.0);
    long long stepUnits = std::llround(std::fabs(step) * 1000000.0);
    if (stepUnits <= 0) return amount;
    long long rest = units % stepUnits;
    if (rest == 0) return sign * double(units) / 1000000.0;
    long long down = units - rest;
    long long up = down + stepUnits;
    long long chosen = down;
    if (mode == int(RoundMode::Up)) chosen = up;
    else if (mode == int(RoundMode::HalfUp)) chosen = 2 * rest >= stepUnits ? up : down;
    return sign * double(chosen) / 1000000.0;
}
