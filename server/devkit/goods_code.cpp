/*
 * Checks that goods codes and values fit a device's fixed fields, and records a refusal on the
 * device when they do not. The value checks (GoodsUnits, GoodsMoney, GoodsText and the client
 * pair) only log the misfit and return false; the caller then calls RefuseValue or
 * RefuseClientValue to set the device's error. RefuseCode does both steps for a code, while
 * CodeFitsDigits and CodeFitsBits only answer. The goods and client variants share one
 * implementation and differ in the word put into the message.
 */
#include "server/devkit/goods_code.h"

#include <string_view>

#include "common/logger.h"
#include "common/money.h"
#include "common/strict_number.h"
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
    // "  00123-4" gives "123". A code of zeros only, or one that does not start with a digit,
    // gives an empty view, which both fit checks accept.
    return s.substr(i, end - i);
}

const char* Named(GoodsValue what) {
    switch (what) {
    case GoodsValue::Price: return "Цена";
    case GoodsValue::Quantity: return "Количество";
    case GoodsValue::Sum: return "Сумма";
    case GoodsValue::Discount: return "Скидка";
    case GoodsValue::Credit: return "Кредит";
    }
    return "Значение";
}

// whose: "товара" or "клиента".
void LogWideValue(ICashReg& device, const char* whose, const std::string& code, GoodsValue what,
                  const std::string& value) {
    LogPrint("[%s] Ошибка. %s %s %s %s не помещается в поле устройства.", device.GetName().c_str(), Named(what),
             value.c_str(), whose, code.c_str());
}

bool UnitsFit(ICashReg& device, const char* whose, const std::string& code, GoodsValue what, double value,
              int decimals, NumberField field, int64_t& units) {
    // On failure the log shows the value with its own decimal places, not rounded to the field's.
    if (UnitsInField(value, decimals, field.lo, field.hi, units)) return true;
    LogWideValue(device, whose, code, what, MoneyText(value, DecimalPlaces(value)));
    return false;
}

bool TextFits(ICashReg& device, const char* whose, const std::string& code, GoodsValue what, const std::string& text,
              size_t width) {
    // The width is compared with the length in bytes; a text exactly as long as the field fits.
    if (text.size() <= width) return true;
    LogWideValue(device, whose, code, what, text);
    return false;
}

constexpr char kGoods[] = "товара", kClient[] = "клиента";

// Writes nothing to the log, since the fit check that failed has already done so. The two refused
// fields are kept apart: the bare code, and a phrase such as "Цена товара".
bool Refuse(ICashReg& device, const char* whose, const std::string& code, GoodsValue what) {
    device.lastError = kErrData;
    device.refusedCode = code;
    device.refusedWhat = std::string(Named(what)) + " " + whose;
    return false;
}

}  // namespace

// Leading zeros do not count, so "000123" fits three digits.
bool CodeFitsDigits(const std::string& code, size_t digits) { return Significant(code).size() <= digits; }

bool CodeFitsBits(const std::string& code, unsigned bits) {
    uint64_t v = 0;
    const std::string_view digits = Significant(code);
    if (digits.empty()) return true;
    if (!ParseDigits(digits, v)) return false;   // beyond 64 bits
    // Shifting a 64-bit number by 64 or more is undefined, so that width is answered first. For 8
    // bits, 255 >> 8 is 0 and fits, while 256 >> 8 is 1 and does not.
    return bits >= 64 || v >> bits == 0;
}

void LogWideCode(ICashReg& device, const std::string& code) {
    LogPrint("[%s] Ошибка. Код товара %s не помещается в поле устройства.", device.GetName().c_str(), code.c_str());
}

bool RefuseCode(ICashReg& device, const std::string& code) {
    device.lastError = kErrData;
    device.refusedCode = code;
    // An empty refusedWhat marks the code itself as the misfit; left alone, it could still name
    // the value of an earlier refusal.
    device.refusedWhat.clear();
    LogWideCode(device, code);
    return false;
}

bool GoodsUnits(ICashReg& device, const std::string& code, GoodsValue what, double value, int decimals,
                NumberField field, int64_t& units) {
    return UnitsFit(device, kGoods, code, what, value, decimals, field, units);
}

bool GoodsMoney(ICashReg& device, const std::string& code, GoodsValue what, double amount, NumberField field,
                int64_t& units) {
    // With the penny flag 12.5 is checked against the field as 1250, without it as whole units, so
    // the same field takes a hundred times less money under the flag.
    return GoodsUnits(device, code, what, amount, device.penny ? 2 : 0, field, units);
}

bool GoodsText(ICashReg& device, const std::string& code, GoodsValue what, const std::string& text, size_t width) {
    return TextFits(device, kGoods, code, what, text, width);
}

bool ClientUnits(ICashReg& device, const std::string& code, GoodsValue what, double value, int decimals,
                 NumberField field, int64_t& units) {
    return UnitsFit(device, kClient, code, what, value, decimals, field, units);
}

bool ClientText(ICashReg& device, const std::string& code, GoodsValue what, const std::string& text, size_t width) {
    return TextFits(device, kClient, code, what, text, width);
}

bool RefuseValue(ICashReg& device, const std::string& code, GoodsValue what) {
    return Refuse(device, kGoods, code, what);
}

bool RefuseClientValue(ICashReg& device, const std::string& code, GoodsValue what) {
    return Refuse(device, kClient, code, what);
}

}  // namespace devkit
