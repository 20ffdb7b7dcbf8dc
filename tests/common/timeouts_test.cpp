// The time-out table: the designed values until something overrides them, and an override
// seen at once whether or not values were looked up before it (look-ups skip the lock while
// nothing is overridden).
#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
