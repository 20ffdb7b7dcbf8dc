#pragma once
// A number that a control command carries to a device that the device takes as it stands (a
// SERVICE field, a setting of a SET_CONFIG:, a RavlT: code) is read by the strict reader
// (devkit::WholeFits, server/devkit/command_fields.h) and checked against the device field it
// goes into before anything is sent: a byte, 16 bits, two BCD digits. The refusal is the device's
// lastError:
//  - kErrFormat ("Неправильный формат команды") for a text that is no number (blanks, letters,
//    hex, an exponent; an empty field where the command needs a value);
//  - the family's own code for a wrong value, for a number that does not fit its field.
// Nothing is cut, wrapped or clamped into a field.
#include <cstdint>
#include <string_view>

#include "common/strict_number.h"

class ICashReg;

namespace devkit {

// The range of a device field.
struct NumberField {
    long long lo = 0, hi = 0;
};

// An unsigned field of `bits` bits (1..63).
constexpr NumberField BitsField(int bits) { return {0, MaxOfBits(bits)}; }
// An unsigned field of `digits` decimal digits (BCD or text); a wider one than 18 digits (a width
// a device reports) holds whatever a number of 18 digits does.
constexpr NumberField DigitsField(int digits) { return {0, MaxOfDigits(digits < 18 ? digits : 18)}; }
// A two's complement field of `bits` bits (2..63).
constexpr NumberField SignedBitsField(int bits) { return {-MaxOfBits(bits - 1) - 1, MaxOfBits(bits - 1)}; }
// Any whole number a long long holds: a flag the device's rule reads as "not 0", an index whose
// other values the rule gives a meaning of their own.
constexpr NumberField kAnyWholeField{INT64_MIN, INT64_MAX};

// The number in `text` when it fits `field`; otherwise false with the device's lastError set
// (kErrFormat, or `wrongValue`) and value left as it was.
bool CommandNumber(ICashReg& device, std::string_view text, NumberField field, int wrongValue, long long& value);
// The same where the family's rule reads an empty field as 0.
bool CommandNumberOrZero(ICashReg& device, std::string_view text, NumberField field, int wrongValue,
                         long long& value);

}  // namespace devkit
