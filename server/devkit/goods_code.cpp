#include "server/devkit/goods_code.h"

#include <string_view>

#include "common/logger.h"
#include "server/device/cash_reg.h"
#include "server/devkit/codec.h"

namespace devkit {

namespace {

// The digits a numeric field takes of a code: those it starts with (after blanks), leading
// zeros dropped.
std::string_view Significant(const std::string& code) {
    const std::string_view s(code);
    size_t i = s.find_first_not_of(" \t");
    if (i == std::string_view::npos) return {};
    size_t end = i;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    while (i < end && s[i] == '0') ++i;
    return s.substr(i, end - i);
}

}  // namespace

bool CodeFitsDigits(const std::string& code, size_t digits) { return Significant(code).size() <= digits; }

bool CodeFitsBits(const std::string& code, unsigned bits) {
    uint64_t v = 0;
    const std::string_view digits = Significant(code);
    if (digits.empty()) return true;
    if (!ParseDigits(digits, v)) return false;   // beyond 64 bits
    return bits >= 64 || v >> bits == 0;
}

void LogWideCode(ICashReg& device, const std::string& code) {
    LogPrint("[%s] Ошибка. Код товара %s не помещается в поле устройства.", device.GetName().c_str(), code.c_str());
}

bool RefuseCode(ICashReg& device, const std::string& code) {
    device.lastError = kErrData;
    device.refusedCode = code;
    LogWideCode(device, code);
    return false;
}

}  // namespace devkit
