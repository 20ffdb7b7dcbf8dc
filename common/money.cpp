#include "common/money.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/format.h"

namespace {

constexpr int kSignificant = 15;

// The amount's magnitude rounded at `decimals` places: its digits with the last `decimals` of them
// after the point (at least decimals + 1 digits), and its sign.
struct Rounded {
    bool negative = false;
    std::string digits;
};

Rounded RoundDecimal(double amount, int decimals) {
    Rounded r;
    r.negative = std::signbit(amount);
    // d.dddddddddddddde±x: the decimal the amount stands for.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*e", kSignificant - 1, std::fabs(amount));
    std::string mantissa;
    for (const char* p = buf; *p && *p != 'e'; ++p)
        if (*p != '.') mantissa += *p;
    const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
    // Digit i of `mantissa` has the weight 10^(exponent - i); keep those down to 10^-decimals.
    const int keep = exponent + 1 + decimals;  // how many mantissa digits lie at or above 10^-decimals
    std::string kept;
    bool up = false;
    if (keep <= 0) {
        up = keep == 0 && mantissa[0] >= '5';
    } else if (keep >= int(mantissa.size())) {
        kept = mantissa + std::string(size_t(keep) - mantissa.size(), '0');
    } else {
        kept = mantissa.substr(0, size_t(keep));
        up = mantissa[size_t(keep)] >= '5';
    }
    if (up) {
        int i = int(kept.size()) - 1;
        for (; i >= 0 && kept[size_t(i)] == '9'; --i) kept[size_t(i)] = '0';
        if (i >= 0)
            ++kept[size_t(i)];
        else
            kept.insert(kept.begin(), '1');
    }
    if (int(kept.size()) < decimals + 1) kept.insert(0, size_t(decimals + 1) - kept.size(), '0');
    if (kept.find_first_not_of('0') == std::string::npos) r.negative = false;
    r.digits = kept;
    return r;
}

}  // namespace

std::string MoneyText(double amount, int decimals) {
    if (!std::isfinite(amount) || decimals < 0) return Format("%.*f", decimals < 0 ? 0 : decimals, amount);
    const Rounded r = RoundDecimal(amount, decimals);
    std::string s = r.negative ? "-" : "";
    s += r.digits.substr(0, r.digits.size() - size_t(decimals));
    if (decimals > 0) s += "." + r.digits.substr(r.digits.size() - size_t(decimals));
    return s;
}

std::string PennyMoneyText(double amount, bool penny) { return MoneyText(amount, penny ? 2 : 0); }

int64_t MoneyUnitsAt(double amount, int decimals) {
    if (std::isnan(amount)) return 0;
    const Rounded r = std::isfinite(amount) ? RoundDecimal(amount, decimals) : Rounded{};
    if (!std::isfinite(amount) || r.digits.size() > 18)
        return std::signbit(amount) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    const int64_t units = std::strtoll(r.digits.c_str(), nullptr, 10);
    return r.negative ? -units : units;
}

int DecimalPlaces(double amount) {
    if (!std::isfinite(amount) || amount == 0) return 0;
    // d.dddddddddddddde±x: digit i of the mantissa weighs 10^(x - i); the last one not 0 counts.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*e", kSignificant - 1, std::fabs(amount));
    const char* e = std::strchr(buf, 'e');
    std::string mantissa;
    for (const char* p = buf; p < e; ++p)
        if (*p != '.') mantissa += *p;
    const size_t last = mantissa.find_last_not_of('0');
    const int digits = last == std::string::npos ? 1 : static_cast<int>(last) + 1;
    return std::max(0, digits - 1 - std::atoi(e + 1));
}
