// The time-out table: the designed values until something overrides them, and an override
// seen at once whether or not values were looked up before it (look-ups skip the lock while
// nothing is overridden).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/timeouts.h"

namespace {

using namespace std::chrono_literals;

class TimeoutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("RAVLEN_TIMEOUTS");
        if (env) m_saved = env;
        m_had = env != nullptr;
        ::unsetenv("RAVLEN_TIMEOUTS");
        ClearTimeouts();
    }
    void TearDown() override {
        if (m_had)
            ::setenv("RAVLEN_TIMEOUTS", m_saved.c_str(), 1);
        else
            ::unsetenv("RAVLEN_TIMEOUTS");
        ClearTimeouts();
    }

private:
    std::string m_saved;
    bool m_had = false;
};

TEST_F(TimeoutsTest, OverridesTakeEffectAfterLookUpsOfTheDesignedValues) {
    EXPECT_EQ(Timeout("test.a", 1000ms), 1000ms);
    EXPECT_EQ(Limit("test.n", 3), 3);
    SetTimeout("test.a", 20);
    EXPECT_EQ(Timeout("test.a", 1000ms), 20ms);
    EXPECT_EQ(Timeout("test.b", 500ms), 500ms);   // only the named value changes
    ClearTimeouts();
    EXPECT_EQ(Timeout("test.a", 1000ms), 1000ms);
    SetTimeout("test.n", 7);
    EXPECT_EQ(Limit("test.n", 3), 7);
}

TEST_F(TimeoutsTest, TheEnvironmentIsReadAgainAfterAClear) {
    EXPECT_EQ(Timeout("test.a", 1000ms), 1000ms);
    ::setenv("RAVLEN_TIMEOUTS", "test.a=15,test.n=2", 1);
    ClearTimeouts();
    EXPECT_EQ(Timeout("test.a", 1000ms), 15ms);
    EXPECT_EQ(Limit("test.n", 9), 2);
    EXPECT_EQ(Timeout("test.b", 500ms), 500ms);
    SetTimeout("test.b", 40);   // on top of the environment's
    EXPECT_EQ(Timeout("test.b", 500ms), 40ms);
    EXPECT_EQ(Timeout("test.a", 1000ms), 15ms);
}

// A value that is no number of milliseconds would read as 0, a wait of nothing: it is left out
// and the wait keeps its designed value; each item that changes nothing is told.
TEST_F(TimeoutsTest, AnItemThatIsNoNameAndNumberChangesNothingAndIsTold) {
    ::setenv("RAVLEN_TIMEOUTS", "test.a=3s,test.b=,test.c,test.d=-5,,zebra.busy=7,zebra.bsy=8", 1);
    ClearTimeouts();
    EXPECT_EQ(Timeout("test.a", 1000ms), 1000ms);
    EXPECT_EQ(Timeout("test.b", 1000ms), 1000ms);
    EXPECT_EQ(Timeout("test.d", 1000ms), 1000ms);
    EXPECT_EQ(Timeout("zebra.busy", 60000ms), 7ms);
    EXPECT_TRUE(IsKnownTimeoutName("zebra.busy"));
    EXPECT_FALSE(IsKnownTimeoutName("zebra.bsy"));
    const std::vector<std::string> problems = TimeoutSettingProblems();
    ASSERT_EQ(problems.size(), 5u);
    EXPECT_NE(problems[0].find("\"test.a=3s\""), std::string::npos);
    EXPECT_NE(problems[2].find("\"test.c\""), std::string::npos);
    EXPECT_NE(problems[3].find("\"test.d=-5\""), std::string::npos);
    EXPECT_NE(problems[4].find("\"zebra.bsy\""), std::string::npos);
}

// A value is a whole number of milliseconds up to kMaxTimeoutValue, read as every number from
// outside is: one that would wrap as 32 bits, or push a deadline past the clock's range, keeps the
// designed wait and is told with the bound.
TEST_F(TimeoutsTest, AValueBeyondTheBoundKeepsTheDesignedWaitAndIsTold) {
    struct Case {
        const char* value;
        std::optional<long> taken;   // none: not taken, the designed 1000 ms stays
        bool beyondBound = false;    // told as outside the bound (else as no number)
    };
    const Case cases[] = {
        {"2147483647", 2147483647},
        {"+15", 15},
        {"0", 0},
        {"2147483648", {}, true},
        {"10000000000000", {}, true},
        {"99999999999999999999", {}, true},
        {"-5", {}, true},
        {"1e3", {}},
        {" 15", {}},
        {"0x10", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("RAVLEN_TIMEOUTS", (std::string("eqenum.finish=") + c.value).c_str(), 1);
        ClearTimeouts();
        EXPECT_EQ(Timeout("eqenum.finish", 1000ms), std::chrono::milliseconds(c.taken.value_or(1000)));
        const std::vector<std::string> problems = TimeoutSettingProblems();
        if (c.taken) {
            EXPECT_TRUE(problems.empty()) << problems[0];
            continue;
        }
        EXPECT_EQ(problems.size(), 1u);
        if (problems.size() != 1) continue;
        const std::string item = std::string("\"eqenum.finish=") + c.value + "\"";
        EXPECT_EQ(problems[0], "RAVLEN_TIMEOUTS: " + item +
                                   (c.beyondBound ? ": значение вне пределов от 0 до 2147483647"
                                                  : ": значение не число миллисекунд") +
                                   ", \"eqenum.finish\" остается прежним");
    }
}

}  // namespace
