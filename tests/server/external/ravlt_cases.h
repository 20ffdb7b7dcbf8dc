#pragma once
// The numbers of a "RavlT:" line as every payment terminal must take them (penny flag on): a
// field that is there is a number or the line is refused before the terminal hears of it; an
// amount that its field does not hold, or a negative one (no terminal takes a sign), is the
// terminal's wrong value; a well-formed line reaches the terminal with exactly its value. Each
// family adds the cases of its own amount field and checks its side of the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/number_cases.h"

struct RavlTCase {
    std::string args;     // the SERVICE sub-command
    NumberOutcome outcome;
    long long units = 0;  // Sent: the minor units of the sale the terminal got
};

// The malformed fields and the controls every terminal shares; `own` follows them.
inline std::vector<RavlTCase> RavlTCases(std::vector<RavlTCase> own) {
    std::vector<RavlTCase> all = {
        // the operation index
        {"RavlT:x\t1.00", NumberOutcome::BadFormat},
        {"RavlT:abc\t1.00", NumberOutcome::BadFormat},
        {"RavlT:0x3\t1.00", NumberOutcome::BadFormat},
        {"RavlT: 0\t1.00", NumberOutcome::BadFormat},
        {"RavlT:0 \t1.00", NumberOutcome::BadFormat},
        {"RavlT:1e0\t1.00", NumberOutcome::BadFormat},
        {"RavlT:1.0\t1.00", NumberOutcome::BadFormat},
        {"RavlT:\t1.00", NumberOutcome::BadFormat},
        // the amount
        {"RavlT:0\tx", NumberOutcome::BadFormat},
        {"RavlT:0\tabc", NumberOutcome::BadFormat},
        {"RavlT:0\tnan", NumberOutcome::BadFormat},
        {"RavlT:0\tinf", NumberOutcome::BadFormat},
        {"RavlT:0\t", NumberOutcome::BadFormat},
        {"RavlT:0\t\t", NumberOutcome::BadFormat},
        {"RavlT:0\t0x3", NumberOutcome::BadFormat},
        {"RavlT:0\t1e3", NumberOutcome::BadFormat},
        {"RavlT:0\t 5", NumberOutcome::BadFormat},
        {"RavlT:0\t5 ", NumberOutcome::BadFormat},
        {"RavlT:0\t5,00", NumberOutcome::BadFormat},
        // a negative amount, for a sale or a cancel
        {"RavlT:0\t-5", NumberOutcome::WrongValue},
        {"RavlT:0\t-0.01", NumberOutcome::WrongValue},
        {"RavlT:1\t-5\t5", NumberOutcome::WrongValue},
        // well-formed: a sign, leading zeros and a bare point are numbers; a text left out is empty
        {"RavlT:0\t5", NumberOutcome::Sent, 500},
        {"RavlT:+0\t+5.5\t", NumberOutcome::Sent, 550},
        {"RavlT:00\t.05", NumberOutcome::Sent, 5},
        {"RavlT:0\t12.345", NumberOutcome::Sent, 1235},
    };
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

// Runs the cases on one terminal. service(args) sends the line and gives the reply; operations()
// counts what reached the terminal; lastSent(case) checks the operation a Sent case ran. A Sent
// reply is "OK:" and the terminal's code, a refusal the bad format or `wrongValue`.
template <typename Service, typename Operations, typename LastSent>
void CheckRavlTCases(const std::vector<RavlTCase>& cases, const std::string& wrongValue, Service service,
                     Operations operations, LastSent lastSent) {
    for (const RavlTCase& c : cases) {
        const size_t before = size_t(operations());
        const std::string reply = service(c.args);
        if (c.outcome != NumberOutcome::Sent) {
            EXPECT_EQ(reply, NumberReply(c.outcome, "", wrongValue)) << c.args;
            EXPECT_EQ(size_t(operations()), before) << c.args;
            continue;
        }
        EXPECT_EQ(reply.substr(0, 3), "OK:") << c.args << ": " << reply;
        ASSERT_EQ(size_t(operations()), before + 1) << c.args;
        lastSent(c);
    }
}
