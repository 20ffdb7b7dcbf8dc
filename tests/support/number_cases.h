#pragma once
// What a device command's number comes to (server/devkit/command_number.h): refused as no number,
// refused as a value its device field does not hold, or sent with exactly its value. The case
// tables of the families check each against the simulator: nothing reached the device, or the
// value did.
#include <string>

enum class NumberOutcome {
    BadFormat,    // "Неправильный формат команды"
    WrongValue,   // the family's text for a wrong value
    Sent,
};

constexpr char kBadFormatReply[] = "ERROR:Неправильный формат команды";
// The base's text for a wrong value, for the families without one of their own.
constexpr char kWrongDataReply[] = "ERROR:Невозможно выполнить команду. Ошибка в данных.";

// The reply a case expects: `sent` when it went out, else the refusal; wrongValue is the family's
// whole reply for a value that does not fit.
inline std::string NumberReply(NumberOutcome outcome, const std::string& sent, const std::string& wrongValue) {
    switch (outcome) {
    case NumberOutcome::BadFormat: return kBadFormatReply;
    case NumberOutcome::WrongValue: return wrongValue;
    case NumberOutcome::Sent: break;
    }
    return sent;
}
