// A failure met at every pass of a loop: what reaches the log of its passes, and of the pass
// that ends it.
#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/repeated_failure.h"
#include "common/timeouts.h"
#include "tests/support/test_support.h"

namespace {

class RepeatedFailureTest : public ::testing::Test {
protected:
    void SetUp() override { SetLogger(std::make_unique<CLogger>(m_dir / "Ravlen.log")); }
    void TearDown() override {
        TakeLogger();
        ClearTimeouts();
    }

    // A pass whose work logs these lines and fails.
    void FailingPass(CRepeatedFailure& failure, const std::vector<std::string>& lines) {
        CLogCapture capture;
        for (const std::string& line : lines) WriteLog(line);
        failure.Failed(capture);
    }
    // The log's lines without their time stamps.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        const std::string text = ReadFile(m_dir / "Ravlen.log");
        for (size_t pos = 0, end; pos < text.size(); pos = end + 2) {
            end = text.find("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(pos + std::min<size_t>(18, end - pos), end - pos - std::min<size_t>(18, end - pos)));
        }
        return lines;
    }

    TempDir m_dir;
};

}  // namespace

TEST_F(RepeatedFailureTest, ToldWhenItBeginsOrChangesAndWhenItEnds) {
    SetTimeout("log.repeat", 60000);
    CRepeatedFailure failure;
    FailingPass(failure, {"[A] folder gone", "[A] detail"});
    FailingPass(failure, {"[A] folder gone", "[A] detail"});   // the same within the minute
    FailingPass(failure, {});                                  // a pass that says nothing
    EXPECT_TRUE(failure.Failing());
    FailingPass(failure, {"[A] no permission"});               // another cause
    FailingPass(failure, {"[A] no permission"});
    failure.Failed(std::string("[A] no permission"));          // one line, the same cause
    failure.Succeeded("[A] back");
    failure.Succeeded("[A] back");
    EXPECT_FALSE(failure.Failing());
    FailingPass(failure, {"[A] folder gone"});                 // a new failure after the end
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[A] folder gone", "[A] detail", "[A] no permission", "[A] back",
                                                 "[A] folder gone"}));

    // A failure whose passes never said anything has no end to tell either.
    CRepeatedFailure silent;
    FailingPass(silent, {});
    silent.Succeeded("[B] back");
    EXPECT_EQ(Lines().size(), 5u);
}

TEST_F(RepeatedFailureTest, TheSameFailureIsToldAgainOnceItsTimeIsUp) {
    SetTimeout("log.repeat", 0);
    CRepeatedFailure failure;
    FailingPass(failure, {"[A] folder gone"});
    FailingPass(failure, {"[A] folder gone"});
    failure.Failed(std::string("[A] folder gone"));
    EXPECT_EQ(Lines(), (std::vector<std::string>(3, "[A] folder gone")));
}

// A kept capture writes at once and remembers; inside a held one, the outer still holds.
TEST_F(RepeatedFailureTest, AKeptCaptureWritesAtOnceAndRemembers) {
    {
        CLogCapture kept(CLogCapture::Mode::Kept);
        WriteLog("[A] one");
        LogPrint("[A] %d", 2);
        EXPECT_EQ(Lines(), (std::vector<std::string>{"[A] one", "[A] 2"}));
        EXPECT_EQ(kept.Text(), "[A] one\n[A] 2\n");
        kept.Release();   // nothing more to write
    }
    {
        CLogCapture held;
        CLogCapture kept(CLogCapture::Mode::Kept);
        WriteLog("[A] three");
        EXPECT_EQ(kept.Text(), "[A] three\n");
        EXPECT_EQ(Lines().size(), 2u);
        held.Release();
    }
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[A] one", "[A] 2", "[A] three"}));
}
