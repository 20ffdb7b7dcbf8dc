/*
 * Turns the text fields of a command into numbers within a given range and remembers what went
 * wrong. The free functions judge one value each; the members of CCommandFields pass that verdict
 * to Keep, which holds on to the first fault. Since a faulty field reads as 0, a result means
 * something only while Fits() is true.
 */
#include "server/devkit/command_fields.h"

#include "common/format.h"
#include "common/strict_number.h"
#include "server/devkit/fiscal_receipt.h"

namespace devkit {

Fit WholeFits(std::string_view text, long long lo, long long hi, long long& value) {
    long long n = 0;
    bool overflow = false;
    if (!ReadWhole(text, n, overflow)) return Fit::Malformed;
    if (overflow || n < lo || n > hi) return Fit::Outside;
    value = n;
    return Fit::Fits;
}

CCommandFields::CCommandFields(std::string_view payload) : m_fields(TabFields(payload)) {}

// Returns the verdict on this field alone, while m_fault speaks for all fields read so far.
bool CCommandFields::Keep(Fit fit) {
    if (m_fault == Fit::Fits) m_fault = fit;
    return fit == Fit::Fits;
}

long long CCommandFields::Whole(size_t i, long long lo, long long hi) {
    long long value = 0;
    if (!Has(i)) Keep(Fit::Malformed);
    else if (!Keep(WholeFits(m_fields[i], lo, hi, value))) value = 0;
    // Asks for the overall state, so a good field read after a bad one gives 0 as well.
    return Fits() ? value : 0;
}

long long CCommandFields::Whole(size_t i, long long lo, long long hi, long long absent) {
    if (Has(i)) return Whole(i, lo, hi);
    // The default gets no exemption: a Clock whose third field starts at 1 refuses that field when
    // it is left out, as 0 is Outside.
    Keep(absent < lo || absent > hi ? Fit::Outside : Fit::Fits);
    return Fits() ? absent : 0;
}

int64_t CCommandFields::Units(size_t i, int decimals, int64_t lo, int64_t hi) {
    int64_t units = 0;
    double amount = 0;
    if (!Has(i) || !ReadSum(m_fields[i], amount)) Keep(Fit::Malformed);
    else Keep(SumFits(amount, decimals, lo, hi, units));
    return Fits() ? units : 0;
}

long long CCommandFields::Password(size_t i, long long hi) {
    long long value = 0;
    Keep(PasswordFits(Has(i) ? std::string_view(m_fields[i]) : std::string_view(), hi, value));
    return Fits() ? value : 0;
}

std::array<long long, 3> CCommandFields::Clock(long long hi, long long thirdLo, long long thirdHi) {
    // A braced list is evaluated left to right, so the fault kept is that of the earliest bad
    // field.
    std::array<long long, 3> fields = {Whole(0, 0, hi, 0), Whole(1, 0, hi, 0), Whole(2, thirdLo, thirdHi, 0)};
    return fields;
}

Fit SumFits(double amount, int decimals, int64_t lo, int64_t hi, int64_t& units) {
    return UnitsInField(amount, decimals, lo, hi, units) ? Fit::Fits : Fit::Outside;
}

Fit PasswordFits(std::string_view text, long long hi, long long& value) {
    if (text.find_first_not_of(' ') == std::string_view::npos) {
        value = 0;
        return Fit::Fits;
    }
    return WholeFits(text, 0, hi, value);
}

std::string HundredthsText(int64_t units) {
    // Negating as unsigned keeps the lowest int64_t value defined. The sign is printed apart,
    // because -50 has the whole part 0 and would lose it.
    const uint64_t magnitude = units < 0 ? 0 - uint64_t(units) : uint64_t(units);
    return Format("%s%llu.%02llu", units < 0 ? "-" : "", (unsigned long long)(magnitude / 100),
                  (unsigned long long)(magnitude % 100));
}

}  // namespace devkit
