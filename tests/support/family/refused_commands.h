#pragma once
// Commands a device refuses before it sends anything (a number that is none, or one its field
// cannot hold): each is answered as given, and what the device's simulator counts of the traffic it
// got is the same after the command as before it.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct RefusedCommand {
    std::string command;
    std::string reply;
};

inline void ExpectRefusedUnsent(const std::vector<RefusedCommand>& cases,
                                const std::function<std::string(const std::string&)>& command,
                                const std::function<size_t()>& sent) {
    for (const RefusedCommand& c : cases) {
        const size_t before = sent();
        EXPECT_EQ(command(c.command), c.reply) << c.command;
        EXPECT_EQ(sent(), before) << c.command << ": the device heard of it";
    }
}
