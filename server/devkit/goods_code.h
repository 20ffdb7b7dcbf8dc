#pragma once
// Goods codes into the fixed code fields of devices. A code wider than its field is refused
// before anything of it goes to the device: cut to the field, it would load other goods (or
// name other goods in what the device reports back). The load then stops there, so the goods
// that did not reach the device keep their marks.
#include <cstddef>
#include <string>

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

}  // namespace devkit
