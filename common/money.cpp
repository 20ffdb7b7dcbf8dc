#include "common/money.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "common/format.h"

namespace {

constexpr int kSignificant = 15;

// The decimal of kSignificant digits a magnitude stands for: its digits (d.ddd...e±x without the
// point and exponent) and the power of ten of the first, so digit i weighs 10^(exponent - i).
// Written by to_chars, whatever the process's locale: the automation library runs in programs
// whose locale writes a decimal comma, which printf would put among the digits.
struct Decimal {
    std::string mantissa;
    int exponent = 0;
};

Decimal DecimalOf(double magnitude) {
    char buf[48];   // the widest, "1.79769313486232e+308", fits
    const char* end =
        std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, kSignificant - 1).ptr;
    const std::string_view sci(buf, size_t(end - buf));
    const size_t e = sci.find('e');
    Decimal d;
    for (char c : sci.substr(0, e))
        if (c != '.') d.mantissa += c;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), end, d.exponent);
    return d;
}

// The amount's magnitude rounded at `decimals` places: its digits with the last `decimals` of them
// after the point (at least decimals + 1 digits), and its sign.
struct Rounded {
    bool negative = false;
    std::string digits;
};

Rounded RoundDecimal(double amount, int decimals) {
    Rounded r;
    r.negative = std::signbit(amount);
    const auto [mantissa, exponent] = DecimalOf(std::fabs(amount));
    // Keep the digits down to 10^-decimals.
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
    // The last digit not 0 counts.
    const auto [mantissa, exponent] = DecimalOf(std::fabs(amount));
    const size_t last = mantissa.find_last_not_of('0');
    const int digits = last == std::string::npos ? 1 : static_cast<int>(last) + 1;
    return std::max(0, digits - 1 - exponent);
}
