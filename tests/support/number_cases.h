#pragma once
// What a device command's number comes to (server/devkit/command_number.h): refused as no number,
// refused as a value its device field does not hold, or sent with exactly its value. The case
// tables of the families check each against the simulator: nothing reached the device, or the
// value did.
enum class NumberOutcome {
    BadFormat,    // "Неправильный формат команды"
    WrongValue,   // the family's text for a wrong value
    Sent,
};

constexpr char kBadFormatReply[] = "ERROR:Неправильный формат команды";
