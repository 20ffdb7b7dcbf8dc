#include "common/strict_number.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/money.h"

namespace {

bool DigitsOnly(std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; }

std::string_view Unsigned(std::string_view text) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    return text;
}

}  // namespace

bool ReadWhole(std::string_view text, long long& value, bool& overflow) {
    const std::string_view digits = Unsigned(text);
    if (digits.empty() || !DigitsOnly(digits)) return false;
    const std::string copy(text);   // strtoll needs its terminator
    errno = 0;
    value = std::strtoll(copy.c_str(), nullptr, 10);
    overflow = errno == ERANGE;
    return true;
}

bool ReadWholeIn(std::string_view text, long long lo, long long hi, long long& value) {
    long long n = 0;
    bool overflow = false;
    if (!ReadWhole(text, n, overflow) || overflow || n < lo || n > hi) return false;
    value = n;
    return true;
}

bool ReadSum(std::string_view text, double& value) {
    const std::string_view number = Unsigned(text);
    const size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    if ((whole.empty() && fraction.empty()) || !DigitsOnly(whole) || !DigitsOnly(fraction)) return false;
    // from_chars reads a point whatever the process's locale (strtod would want the locale's
    // comma in a program of a Russian desktop, and stop at the point); it takes no plus sign.
    double read = 0;
    const char* begin = text.data() + (text[0] == '+');
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), read);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(read)) return false;
    value = read;
    return true;
}

bool UnitsInField(double amount, int decimals, int64_t lo, int64_t hi, int64_t& units) {
    if (!std::isfinite(amount) || lo > hi) return false;
    // A first look in long double, whose 64-bit mantissa holds every int64: beyond the field by
    // more than the rounding, the amount never reaches MoneyUnitsAt, which clamps at the int64 ends.
    const long double scaled = static_cast<long double>(amount) * std::pow(10.0L, decimals);
    if (scaled > static_cast<long double>(hi) + 1 || scaled < static_cast<long double>(lo) - 1) return false;
    const int64_t rounded = MoneyUnitsAt(amount, decimals);
    // The int64 ends are where MoneyUnitsAt clamps what it cannot carry: never a value to send.
    if (rounded == INT64_MAX || rounded == INT64_MIN || rounded < lo || rounded > hi) return false;
    units = rounded;
    return true;
}

bool ReadSumInField(std::string_view text, int decimals, int64_t lo, int64_t hi, int64_t& units) {
    double amount = 0;
    return ReadSum(text, amount) && UnitsInField(amount, decimals, lo, hi, units);
}

bool ReadTimeOfDay(std::string_view text, int& hour, int& minute, int& second) {
    if (text.size() != 5 && text.size() != 8) return false;
    int parts[3] = {0, 0, 0};
    const int limits[3] = {23, 59, 59};
    for (size_t i = 0; i * 3 < text.size(); ++i) {
        const std::string_view two = text.substr(i * 3, 2);
        if (!DigitsOnly(two) || (i * 3 + 2 < text.size() && text[i * 3 + 2] != ':')) return false;
        parts[i] = (two[0] - '0') * 10 + (two[1] - '0');
        if (parts[i] > limits[i]) return false;
    }
    hour = parts[0], minute = parts[1], second = parts[2];
    return true;
}
