#pragma once
// The numbers of a "RavlT:" line as every payment terminal must take them (penny flag on): a
// field that is there is a number or the line is refused before the terminal hears of it; an
// amount that its field does not hold is the terminal's wrong value; a well-formed line reaches
// the terminal with exactly its value. Each family adds the cases of its own amount field and
// checks its side of the wire.
#include <string>
#include <vector>

enum class RavlTOutcome {
    BadFormat,    // "Неправильный формат команды", nothing sent
    WrongValue,   // the family's text for a wrong value, nothing sent
    Sent,         // an operation with exactly these minor units reached the terminal
};

struct RavlTCase {
    std::string args;     // the SERVICE sub-command
    RavlTOutcome outcome;
    long long units = 0;  // Sent: the minor units of the sale the terminal got
};

constexpr char kBadFormatText[] = "Неправильный формат команды";

// The malformed fields and the controls every terminal shares; `own` follows them.
inline std::vector<RavlTCase> RavlTCases(std::vector<RavlTCase> own) {
    std::vector<RavlTCase> all = {
        // the operation index
        {"RavlT:x\t1.00", RavlTOutcome::BadFormat},
        {"RavlT:abc\t1.00", RavlTOutcome::BadFormat},
        {"RavlT:0x3\t1.00", RavlTOutcome::BadFormat},
        {"RavlT: 0\t1.00", RavlTOutcome::BadFormat},
        {"RavlT:0 \t1.00", RavlTOutcome::BadFormat},
        {"RavlT:1e0\t1.00", RavlTOutcome::BadFormat},
        {"RavlT:1.0\t1.00", RavlTOutcome::BadFormat},
        {"RavlT:\t1.00", RavlTOutcome::BadFormat},
        // the amount
        {"RavlT:0\tx", RavlTOutcome::BadFormat},
        {"RavlT:0\tabc", RavlTOutcome::BadFormat},
        {"RavlT:0\tnan", RavlTOutcome::BadFormat},
        {"RavlT:0\tinf", RavlTOutcome::BadFormat},
        {"RavlT:0\t", RavlTOutcome::BadFormat},
        {"RavlT:0\t\t", RavlTOutcome::BadFormat},
        {"RavlT:0\t0x3", RavlTOutcome::BadFormat},
        {"RavlT:0\t1e3", RavlTOutcome::BadFormat},
        {"RavlT:0\t 5", RavlTOutcome::BadFormat},
        {"RavlT:0\t5 ", RavlTOutcome::BadFormat},
        {"RavlT:0\t5,00", RavlTOutcome::BadFormat},
        // well-formed: a sign, leading zeros and a bare point are numbers; a text left out is empty
        {"RavlT:0\t5", RavlTOutcome::Sent, 500},
        {"RavlT:+0\t+5.5\t", RavlTOutcome::Sent, 550},
        {"RavlT:00\t.05", RavlTOutcome::Sent, 5},
        {"RavlT:0\t12.345", RavlTOutcome::Sent, 1235},
    };
    all.insert(all.end(), own.begin(), own.end());
    return all;
}
