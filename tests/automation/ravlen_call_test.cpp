// ravlen-call end to end: a separate process, the library, the server end over loopback.
#include "tests/automation/automation_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

class RavlenCallTest : public AutomationTest {
protected:
    ProcessResult Run(std::vector<std::string> args) {
        std::vector<std::string> argv = {BinPath("ravlen-call"), "--host", Host(), "--port", std::to_string(Port())};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, {"RAVLEN_TIMEOUTS=link.reply=3000,ravlencall.poll=20"});
    }
};

TEST_F(RavlenCallTest, PrintsTheReplyAndExitsByItsKind) {
    ProcessResult r = Run({"EqGetInfo", "5"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, U8(u8"OK:Касса 5\t1\tТестовая касса\n"));

    r = Run({"EqSendToDisplay", "5", U8(u8"Добрый день")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_FALSE(SentLines().empty());
    EXPECT_EQ(SentLines().back(), "SERVICE:5;SEND_TODISPLAY:Добрый день");

    r = Run({"EqGetInfo", "99"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, U8(u8"ERROR:Ошибка получения информации об устройстве 99.\n"));
}

TEST_F(RavlenCallTest, FollowsABatchToItsFinalLine) {
    ProcessResult r = Run({"EqSendPlu", "7", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "OK:\n");
    EXPECT_NE(r.err.find("PROGRESS:0\t100"), std::string::npos) << r.err;
    EXPECT_EQ(SentLines().back(), "SEND_PLU:7\t1");

    peer.SetResponder([](const std::string&) -> sim::Script { return {sim::Pause(4s)}; });
    r = Run({"EqGetHistory", "7"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, U8(u8"ERROR:Превышено время ожидания ответа от сервера\n"));
}

TEST_F(RavlenCallTest, RefusesWhatItCannotCall) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"EqNoSuch", "1"},
                                                 std::vector<std::string>{"EqGetInfo"},
                                                 std::vector<std::string>{"EqGetInfo", "five"}}) {
        ProcessResult r = Run(args);
        EXPECT_EQ(r.exitCode, 2) << args[0];
        EXPECT_TRUE(r.out.empty());
    }
    ProcessResult r = RunProcess({BinPath("ravlen-call")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("EqGetDrawerSumma eqId pswCashier"), std::string::npos);
    EXPECT_TRUE(SentLines().empty());

    r = RunProcess({BinPath("ravlen-call"), "--port", std::to_string(FreeTcpPort()), "EqGetInfo", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, U8(u8"ERROR:Ошибка связи с Ravl сервером\n"));
}

}  // namespace
