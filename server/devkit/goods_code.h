#pragma once
// Goods codes and goods values into the fixed fields of devices. A code wider than its field is
// refused before anything of it goes to the device: cut to the field, it would load other goods
// (or name other goods in what the device reports back). The load then stops there, so the goods
// that did not reach the device keep their marks.
//
// A price, quantity, sum or discount goes into a field of fixed width the same way (digits, bits,
// BCD, characters): one that does not fit is refused and named, never cut, wrapped, clamped or
// allowed to push the fields after it along. A load or a label stops at those goods; a register's
// look-up answers them as not found.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/devkit/command_number.h"

class ICashReg;

namespace devkit {

// A numeric field of `digits` decimal digits: whether the code's number fits it.
bool CodeFitsDigits(const std::string& code, size_t digits);
// A binary field of `bits` bits: whether the code's number fits it.
bool CodeFitsBits(const std::string& code, unsigned bits);
// Names in the log a goods code that does not fit, for a device that refuses it with an error
// code of its own.
void LogWideCode(ICashReg& device, const std::string& code);
// Refuses the goods row whose code does not fit: the device's error is "error in the data", whose
// text names the code (ICashReg::GetErrorText), as the log does. Always false (the load stops).
bool RefuseCode(ICashReg& device, const std::string& code);

// What of a goods row (or a client) a value is, as a refusal names it.
enum class GoodsValue { Price, Quantity, Sum, Discount, Credit };

// The value as whole units at `decimals` places (halves away from zero) when they fit `field`;
// otherwise false, units left as they were, and the log names the goods, what and the value. The
// caller then refuses the goods its family's way.
bool GoodsUnits(ICashReg& device, const std::string& code, GoodsValue what, double value, int decimals,
                NumberField field, int64_t& units);
// Money in the device's units: hundredths under its penny flag, whole units otherwise.
bool GoodsMoney(ICashReg& device, const std::string& code, GoodsValue what, double amount, NumberField field,
                int64_t& units);
// A value written as text (a label's price) into a field of `width` characters: false, logged as
// above, when the text is wider.
bool GoodsText(ICashReg& device, const std::string& code, GoodsValue what, const std::string& text, size_t width);
// A client's value (its credit, its discount) the same way, the log naming the client.
bool ClientUnits(ICashReg& device, const std::string& code, GoodsValue what, double value, int decimals,
                 NumberField field, int64_t& units);
bool ClientText(ICashReg& device, const std::string& code, GoodsValue what, const std::string& text, size_t width);
// Refuses the goods whose value GoodsUnits, GoodsMoney or GoodsText found too wide, for a device
// whose refusal is "error in the data": its text names the goods and what did not fit
// (ICashReg::GetErrorText). Always false.
bool RefuseValue(ICashReg& device, const std::string& code, GoodsValue what);
// The same for a client whose value ClientUnits found too wide.
bool RefuseClientValue(ICashReg& device, const std::string& code, GoodsValue what);

}  // namespace devkit
