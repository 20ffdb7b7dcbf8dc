#pragma once
// The numbers a command carries to a device (a SERVICE payload's password, report type, date,
// time or amount; PRINT_TICKET's sums; the sums, quantities and departments of its ticket rows)
// are read here one way (common/strict_number.h) and held against the device field each goes
// into before anything is sent. A number that is no number, or one the field cannot hold (too
// wide, or below 0 where the field has no sign), is refused: never cut, wrapped or clamped, since
// a device takes whatever bits reach it as a real value. The family answers a malformed number
// with kErrFormat and one outside its field with its own text for a wrong value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devkit {

// What a number from a command turned out to be.
enum class Fit { Fits, Malformed, Outside };

// A sum is carried exactly to 15 significant digits (common/money.h): a field written as text,
// whose width the device does not state, takes no more units than that.
constexpr int kExactUnitDigits = 15;

// The fields of a SERVICE payload (split at every tab) read as numbers. The first fault is kept;
// a field read after it gives 0, so that a sub-command reads all it needs and then asks Fits().
class CCommandFields {
public:
    explicit CCommandFields(std::string_view payload);

    // Field i as a whole number within [lo, hi]. Left out (fewer fields), it is malformed where
    // the command needs it, and `absent` (held against [lo, hi] too) where the command has a
    // value for a field left out.
    long long Whole(size_t i, long long lo, long long hi);
    long long Whole(size_t i, long long lo, long long hi, long long absent);
    // Field i as a sum in whole units at `decimals` places within [lo, hi] (halves away from zero).
    int64_t Units(size_t i, int decimals, int64_t lo, int64_t hi);
    // Field i as a password number within [0, hi]; see PasswordFits.
    long long Password(size_t i, long long hi);
    // The three fields of a date or a time (day, month, year; hour, minute, second), each 0 when
    // left out: the first two within [0, hi], the third within [thirdLo, thirdHi].
    std::array<long long, 3> Clock(long long hi, long long thirdLo, long long thirdHi);

    // Whether field i was written (it may still be empty).
    bool Has(size_t i) const { return i < m_fields.size(); }
    bool Fits() const { return m_fault == Fit::Fits; }
    Fit Fault() const { return m_fault; }

private:
    bool Keep(Fit fit);

    std::vector<std::string> m_fields;
    Fit m_fault = Fit::Fits;
};

// A whole number's text within [lo, hi] (value left as it was unless it fits).
Fit WholeFits(std::string_view text, long long lo, long long hi, long long& value);
// A sum the control protocol has read already, as whole units at `decimals` places within [lo, hi].
Fit SumFits(double amount, int decimals, int64_t lo, int64_t hi, int64_t& units);
// A password number within [0, hi]. No text, or only blanks, is no password: 0 (the manager
// writes one blank for a password left empty).
Fit PasswordFits(std::string_view text, long long hi, long long& value);
// Units at two places as text ("1234.05", "-0.50"), exact at any width, where printf of the
// amount as a double would round the digits beyond the fifteenth.
std::string HundredthsText(int64_t units);

}  // namespace devkit
