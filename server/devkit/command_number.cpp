#include "server/devkit/command_number.h"

#include "server/device/cash_reg.h"

namespace devkit {

bool CommandNumber(ICashReg& device, std::string_view text, NumberField field, int wrongValue, long long& value) {
    switch (FitWhole(text, field.lo, field.hi, value)) {
    case NumberFit::Fits: return true;
    case NumberFit::Malformed: device.lastError = kErrBadFormat; return false;
    case NumberFit::Outside: device.lastError = wrongValue; return false;
    }
    return false;
}

bool CommandNumberOrZero(ICashReg& device, std::string_view text, NumberField field, int wrongValue,
                         long long& value) {
    if (!text.empty()) return CommandNumber(device, text, field, wrongValue, value);
    // An empty field is 0, which must fit as well.
    return CommandNumber(device, "0", field, wrongValue, value);
}

}  // namespace devkit
