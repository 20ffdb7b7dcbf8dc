/*
 * Reads one number of a command against its device field and turns a refusal into the device's
 * lastError. Success leaves lastError alone, so an earlier code stays there.
 */
#include "server/devkit/command_number.h"

#include "server/device/cash_reg.h"
#include "server/devkit/command_fields.h"

namespace devkit {

bool CommandNumber(ICashReg& device, std::string_view text, NumberField field, int wrongValue, long long& value) {
    switch (WholeFits(text, field.lo, field.hi, value)) {
    case Fit::Fits: return true;
    case Fit::Malformed: device.lastError = kErrFormat; return false;
    case Fit::Outside: device.lastError = wrongValue; return false;
    }
    return false;
}

bool CommandNumberOrZero(ICashReg& device, std::string_view text, NumberField field, int wrongValue,
                         long long& value) {
    // Only a text of no characters counts as 0; a field whose range starts at 1 then refuses it
    // with wrongValue.
    if (!text.empty()) return CommandNumber(device, text, field, wrongValue, value);
    // An empty field is 0, which must fit as well.
    return CommandNumber(device, "0", field, wrongValue, value);
}

}  // namespace devkit
