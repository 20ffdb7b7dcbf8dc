// The object's polling model, its one-command-at-a-time rule, its time limit and its lifetime.
#include <thread>

#include "tests/automation/automation_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::Pause;
using sim::Script;
using sim::SendBytes;

namespace {

// Searching backwards from position 0 can match only at index 0, so a prefix that turns up later
// in the line does not count.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST_F(AutomationTest, SendPluIsFollowedByPollingGetNextAnswer) {
    peer.SetResponder([](const std::string& line) -> Script {
        // The first pause leaves time to poll before any progress has come. The last progress line
        // and the final reply share one write, so the object has to split what it receives at each
        // CR.
        if (StartsWith(line, "SEND_PLU:"))
            return {Pause(300ms), SendBytes("PROGRESS:3\t10\r"), Pause(300ms), SendBytes("PROGRESS:10\t10\rOK:\r")};
        return sim::ServerAnswer(line);
    });
    ravlen::Ravlen object = Connected();
    // Before the first command there is nothing to report, and the answer is an empty text rather
    // than an error.
    EXPECT_EQ(object.GetNextAnswer(), "");

    EXPECT_EQ(object.EqSendPlu(7, false), "PROGRESS:0\t100");
    EXPECT_EQ(object.GetNextAnswer(), "PROGRESS:0\t0");   // no progress line yet, no total before
    // Polling reads the latest state, not a queue: during the pauses the same line comes back
    // again and again, so the test repeats the call until the text changes.
    EXPECT_TRUE(WaitFor([&] { return object.GetNextAnswer() == "PROGRESS:3\t10"; }));
    EXPECT_TRUE(WaitFor([&] { return object.GetNextAnswer() == "OK:"; }));
    // Reading the final reply does not use it up.
    EXPECT_EQ(object.GetNextAnswer(), "OK:");

    // The next batch starts from 0 of the previous total.
    EXPECT_EQ(object.EqSendPlu(7, true), "PROGRESS:0\t100");
    // This has to be read within the responder's first 300 ms, before PROGRESS:3 replaces it. The
    // 10 is the total left by the batch before.
    EXPECT_EQ(object.GetNextAnswer(), "PROGRESS:0\t10");
    EXPECT_TRUE(WaitFor([&] { return object.GetNextAnswer() == "OK:"; }));
    // A false flag adds nothing to the line, a true one adds a tab and 1.
    EXPECT_EQ(SentLines(), (std::vector<std::string>{"SEND_PLU:7", "SEND_PLU:7\t1"}));
}

TEST_F(AutomationTest, ACommandWhileOneIsPendingIsRefusedAndThePendingOneGoesOn) {
    peer.SetResponder([](const std::string& line) -> Script {
        // The 500 ms between the two progress lines are the window in which the refused calls
        // below are made.
        if (StartsWith(line, "GET_HISTORY:"))
            return {SendBytes("PROGRESS:1\t2\r"), Pause(500ms), SendBytes("PROGRESS:2\t2\r"), SendBytes("OK:\r")};
        return sim::ServerAnswer(line);
    });
    ravlen::Ravlen object = Connected();
    ASSERT_EQ(object.EqGetHistory(3), "PROGRESS:0\t100");
    // Waiting for the first progress line gives the pending command a state of its own, so the
    // check after the refusals can tell whether they overwrote it.
    ASSERT_TRUE(WaitFor([&] { return object.GetNextAnswer() == "PROGRESS:1\t2"; }));

    const std::string refusal = U8(u8"ERROR:Необходимо дождаться выполнения предыдущей команды");
    EXPECT_EQ(object.EqSendClient(3, false), refusal);
    EXPECT_EQ(object.EqGetInfo(3), refusal);
    // A refusal goes only to the caller of the refused method; polling still speaks for the
    // pending command.
    EXPECT_EQ(object.GetNextAnswer(), "PROGRESS:1\t2");
    EXPECT_TRUE(WaitFor([&] { return object.GetNextAnswer() == "OK:"; }));
    EXPECT_EQ(SentLines(), std::vector<std::string>{"GET_HISTORY:3"});
}

TEST_F(AutomationTest, AReplyAfterTheTimeLimitNeverAnswersALaterCommand) {
    peer.SetResponder([](const std::string& line) -> Script {
        // This reply has to outlast the object's time limit and the 1500 ms one has to stay within
        // it. With a limit of 2 s, the second command waits from 2 s to 3.5 s, and the late line
        // falls due at 3 s.
        if (line == "GET_INFO:1") return {Pause(3000ms), SendBytes("OK:late\r")};
        if (line == "GET_INFO:2") return {Pause(1500ms), SendBytes("OK:two\r")};
        return sim::ServerAnswer(line);
    });
    ravlen::Ravlen object = Connected();
    const std::string timeout = U8(u8"ERROR:Превышено время ожидания ответа от сервера");
    EXPECT_EQ(object.EqGetInfo(1), timeout);
    // The timeout becomes the command's final answer, so polling repeats it.
    EXPECT_EQ(object.GetNextAnswer(), timeout);
    // This one waits across the moment the late line of the first would come.
    EXPECT_EQ(object.EqGetInfo(2), "OK:two");
    EXPECT_EQ(object.GetNextAnswer(), "OK:two");
    // The second command came over a new connection, which is what keeps the late line of the
    // first away from it.
    EXPECT_EQ(peer.Accepted(), 2);
}

TEST_F(AutomationTest, ALineOfNoKnownKindEndsTheWait) {
    peer.SetResponder([](const std::string&) -> Script { return {SendBytes("HELLO\r")}; });
    ravlen::Ravlen object = Connected();
    // Had the object gone on waiting for a line it knows, the timeout text would come back here
    // instead.
    EXPECT_EQ(object.EqGetDate(1), U8(u8"ERROR:Приняты ошибочные данные"));
}

TEST_F(AutomationTest, WithoutAServerAddressEveryCommandFailsToConnect) {
    ravlen::Ravlen object = ravlen::Ravlen::Create();
    const std::string linkError = U8(u8"ERROR:Ошибка связи с Ravl сервером");
    EXPECT_EQ(object.EqGetInfo(1), linkError);
    // A batch method reports a failed connection at once instead of returning its opening PROGRESS
    // line.
    EXPECT_EQ(object.EqSendPlu(1, false), linkError);
    EXPECT_EQ(object.GetNextAnswer(), linkError);
    // An IPv6 address: the IPv4 client cannot take it, and the machine says so without asking
    // a name server.
    object.SetServerAddress("::1", uint16_t(Port()));
    EXPECT_EQ(object.EqGetInfo(1), linkError);
    EXPECT_EQ(peer.Accepted(), 0);
}

TEST_F(AutomationTest, ANewServerAddressDropsTheConnection) {
    ravlen::Ravlen object = Connected();
    EXPECT_EQ(object.EqCloseCashier(1), "OK:");
    sim::ControlPeer other;
    object.SetServerAddress(Host(), uint16_t(other.Port()));
    // The last reply was OK:, yet after the change of address polling reports the broken
    // connection instead.
    EXPECT_EQ(object.GetNextAnswer(), U8(u8"ERROR:Связь с Ravl сервером прервана"));
    // No separate call is needed to reconnect: the next command reaches the new address by itself.
    EXPECT_EQ(object.EqCloseCashier(2), "OK:");
    EXPECT_EQ(other.Lines(), std::vector<std::string>{"CLOSE_CASHIER:2"});
}

TEST_F(AutomationTest, ALineLongerThanTheProtocolAllowsIsRefusedNotCut) {
    ravlen::Ravlen object = Connected();
    const std::string tooLong = U8(u8"ERROR:Длина команды превышает допустимую");
    // "SERVICE:5;SEND_TODISPLAY:" is 25 characters, the CR one more: 229 characters still fit.
    EXPECT_EQ(object.EqSendToDisplay(5, std::string(229, 'a')), "OK:");
    EXPECT_EQ(object.EqSendToDisplay(5, std::string(230, 'a')), tooLong);
    // The letter takes two bytes in UTF-8, so the argument is 230 bytes long, but the limit counts
    // the 8-bit text that is sent: 228 + 1 = 229.
    EXPECT_EQ(object.EqSendToDisplay(5, std::string(228, 'a') + U8(u8"я")), "OK:");   // one byte on the wire
    EXPECT_EQ(object.EqGetDrawerSumma(5, std::string(300, '1')), tooLong);
    // An amount never makes the line too long: one of more digits than it carries is refused itself.
    EXPECT_EQ(object.EqCashIn(5, "1", 1e300),
              U8(u8"ERROR:Неверное значение summa: 1e+300 (сумма не более чем с двумя знаками после точки, по модулю "
                 u8"до 9999999999999.99)"));
    // A refused line is no command: the last command's reply stays.
    EXPECT_EQ(object.GetNextAnswer(), "OK:");
    // CR ends a command on the wire, so this text would otherwise arrive as two commands.
    EXPECT_EQ(object.EqSendToDisplay(5, "a\rGET_INFO:1"), U8(u8"ERROR:Недопустимый символ в команде"));
    ASSERT_TRUE(peer.WaitLines(2));
    // A refused line that was sent after all would need a moment to arrive; counting at once could
    // miss it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(SentLines().size(), 2u);
    EXPECT_EQ(object.EqGetInfo(1), U8(u8"OK:Касса 1\t1\tТестовая касса"));
}

TEST_F(AutomationTest, ObjectsHoldTheModuleAndTheirOwnConnection) {
    // S_OK here also means that no object created earlier in this process is still alive.
    EXPECT_EQ(DllCanUnloadNow(), RAVLEN_S_OK);
    {
        ravlen::Ravlen first = Connected();
        ravlen::Ravlen second = Connected();
        // The copy has to let go at the end of the block as well, or the module would still count
        // as in use afterwards.
        ravlen::Ravlen copy = first;
        EXPECT_EQ(DllCanUnloadNow(), RAVLEN_S_FALSE);
        EXPECT_EQ(first.EqCloseCashier(1), "OK:");
        EXPECT_EQ(second.EqCloseCashier(2), "OK:");
        EXPECT_EQ(peer.Accepted(), 2);
    }
    EXPECT_EQ(DllCanUnloadNow(), RAVLEN_S_OK);

    IRavlen* p = nullptr;
    EXPECT_EQ(RavlenCreateObject("{00000000-0000-0000-0000-000000000000}", &p), RAVLEN_CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(RavlenCreateObject(RAVLEN_CLSID, nullptr), RAVLEN_E_POINTER);
    // The class id is accepted with its letters in lower case.
    ASSERT_EQ(RavlenCreateObject("{e00300cc-1f48-4dca-b59c-126900b73b2c}", &p), RAVLEN_S_OK);
    EXPECT_EQ(p->lpVtbl->EqGetInfo(p, 1, nullptr), RAVLEN_E_POINTER);
    // Release returns the references that remain, so 0 shows that the failed call above kept none.
    EXPECT_EQ(p->lpVtbl->Release(p), 0u);
}

TEST_F(AutomationTest, DestroyingAnObjectAbandonsItsPendingCommand) {
    peer.SetResponder([](const std::string&) -> Script { return {Pause(1000ms), SendBytes("OK:\r")}; });
    auto start = std::chrono::steady_clock::now();
    {
        ravlen::Ravlen object = Connected();
        EXPECT_EQ(object.EqSendPlu(1, false), "PROGRESS:0\t100");
    }
    // The reply takes 1000 ms, so staying under 900 ms proves that the destructor did not wait for
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(DllCanUnloadNow(), RAVLEN_S_OK);
}

}  // namespace
