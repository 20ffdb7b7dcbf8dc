// The automation library against the real control server over loopback: the server's command
// table, routing and equipment table with test devices, filled from a real SQLite database.
#include <thread>

#include "automation/include/oravlen.hpp"
#include "common/text.h"
#include "tests/support/control/control_fixture.h"

using namespace std::chrono_literals;

namespace {

// A u8 literal consists of char8_t, from which std::string cannot be built. The cast changes no
// byte, so the text stays UTF-8.
std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// Runs the control server with a single device, number 5, and gives each test an object that talks
// to it. The row is added before the server starts. ScriptOf(5) then sets how the device behaves
// and tells what it was asked.
class ServerE2eTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        EqRow row;
        row.eqId = 5;
        row.eqInfo = "five";
        AddRow(row);
        StartServer();
    }
    ravlen::Ravlen Connected() {
        ravlen::Ravlen object = ravlen::Ravlen::Create();
        object.SetServerAddress("127.0.0.1", uint16_t(m_port));
        return object;
    }
    // Polls until the answer is no longer a progress line. If the wait runs out, the last progress
    // line is returned, so the caller's comparison fails and shows how far the batch came.
    static std::string Finish(ravlen::Ravlen& object) {
        std::string answer;
        WaitFor([&] {
            answer = object.GetNextAnswer();
            return answer.rfind("PROGRESS:", 0) != 0;
        });
        return answer;
    }
};

// One method call and its traces at both ends: the reply the caller gets and the operation the
// device sees.
struct ServerCase {
    std::function<std::string(ravlen::Ravlen&)> call;
    std::string reply;   // UTF-8
    std::string device;  // what the device was asked (8-bit); empty: no device operation
    // Set for methods that return an opening PROGRESS line at once and deliver their real reply
    // through polling.
    bool batch = false;
};

TEST_F(ServerE2eTest, EachMethodReachesTheDeviceAndReturnsTheServersReply) {
    using R = ravlen::Ravlen;
    // Some arguments change on the way. The password 123456789012 reaches the device as its first
    // ten characters, while the same text for EqGetDrawerSumma arrives whole. An empty text
    // becomes a blank in CASH_OUT and OPEN_DRAWER but stays empty in REPEAT_TICKET. Amounts get
    // two decimals: 12.5 arrives as 12.50.
    const ServerCase cases[] = {
        {[](R& r) { return r.EqSendPlu(5, false); }, "OK:", "LoadPlu(0)", true},
        {[](R& r) { return r.EqSendPlu(5, true); }, "OK:", "LoadPlu(1)", true},
        {[](R& r) { return r.EqGetHistory(5); }, "OK:", "ReadHistory", true},
        {[](R& r) { return r.EqOpenCashier(5, "123456789012"); }, "OK:", "OpenCashier(1234567890)"},
        {[](R& r) { return r.EqOpenCashier(5, U8(u8"пароль")); }, "OK:", "OpenCashier(пароль)"},
        {[](R& r) { return r.EqCloseCashier(5); }, "OK:", "CloseCashier"},
        {[](R& r) { return r.EqCashIn(5, "1", 100); }, "OK:answer", "Service(CASH_IN:1\t100.00)"},
        {[](R& r) { return r.EqCashOut(5, "", 12.5); }, "OK:answer", "Service(CASH_OUT: \t12.50)"},
        {[](R& r) { return r.EqXReport(5, "admin", 1); }, "OK:answer", "Service(X_REPORT:admin\t1)"},
        {[](R& r) { return r.EqZReport(5, "admin", 2); }, "OK:answer", "Service(Z_REPORT:admin\t2)"},
        {[](R& r) { return r.EqRepeatTicket(5, ""); }, "OK:answer", "Service(REPEAT_TICKET:)"},
        {[](R& r) { return r.EqPrintTicket(5, "7", 1, 10.5, 2, 3, 4.25); }, "OK:42\t12.12.2026\t10:11:12",
         "PrintTicket(7,1,10.50,2.00,3.00,4.25)"},
        {[](R& r) { return r.EqGetDate(5); }, "OK:answer", "Service(GET_DATE:)"},
        {[](R& r) { return r.EqGetTime(5); }, "OK:answer", "Service(GET_TIME:)"},
        {[](R& r) { return r.EqSetDate(5, 7, 3, 2021); }, "OK:answer", "Service(SET_DATE:7\t3\t2021)"},
        {[](R& r) { return r.EqSetTime(5, 9, 5, 0); }, "OK:answer", "Service(SET_TIME:9\t5\t0)"},
        {[](R& r) { return r.EqPrintLabel(5); }, "OK:", "PrintLabels"},
        {[](R& r) { return r.EqGetInfo(5); }, U8(u8"OK:info:five\t1\tТест \"Устройство\""), ""},
        {[](R& r) { return r.EqSendClient(5, true); }, "OK:", "LoadClients(1)", true},
        {[](R& r) { return r.EqOpenCashDrawer(5, ""); }, "OK:answer", "Service(OPEN_DRAWER: )"},
        {[](R& r) { return r.EqSendToDisplay(5, U8(u8"Добрый день")); }, "OK:answer",
         "Service(SEND_TODISPLAY:Добрый день)"},
        {[](R& r) { return r.EqGetDrawerSumma(5, "123456789012"); }, "OK:answer",
         "Service(GET_DRAWERSUMMA:123456789012)"},
    };
    ScriptOf(5).progressRows = 2;
    ravlen::Ravlen object = Connected();
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(c.device);
        // Taken before the call, since EqGetInfo is answered without a device operation and the
        // count must then stay as it was.
        const size_t callsBefore = ScriptOf(5).CallCount();
        std::string reply = c.call(object);
        if (c.batch) {
            EXPECT_EQ(reply, "PROGRESS:0\t100");
            // From here on a batch is checked like any other call, by its final reply.
            reply = Finish(object);
        }
        EXPECT_EQ(reply, c.reply);
        if (c.device.empty()) EXPECT_EQ(ScriptOf(5).CallCount(), callsBefore);
        else EXPECT_EQ(ScriptOf(5).LastCall(), c.device);
    }
    // An unknown device number is reported in different words by GET_INFO and by the device
    // commands.
    EXPECT_EQ(object.EqGetInfo(99), U8(u8"ERROR:Ошибка получения информации об устройстве 99."));
    EXPECT_EQ(object.EqCloseCashier(99), U8(u8"ERROR:Оборудование 99 неизвестно."));
    // With the device set to fail with code -100, the caller gets a readable text and not the
    // number.
    ScriptOf(5).fail = true;
    ScriptOf(5).failCode = -100;
    EXPECT_EQ(object.EqGetDate(5), U8(u8"ERROR:Устройство не отвечает"));
}

TEST_F(ServerE2eTest, SendPluProgressIsPolledWhileTheDeviceWorks) {
    TestDeviceScript& device = ScriptOf(5);
    device.progressRows = 4;
    // The device stays inside its operation until Release, so the checks in between do not depend
    // on timing.
    device.Hold();
    ravlen::Ravlen object = Connected();
    EXPECT_EQ(object.EqSendPlu(5, false), "PROGRESS:0\t100");
    // Without this wait the poll below could run before the command had even reached the device.
    ASSERT_TRUE(device.WaitInside(1));
    // The device has reported no row yet and no earlier batch has left a total, so both numbers
    // are 0.
    EXPECT_EQ(object.GetNextAnswer(), "PROGRESS:0\t0");
    // Another command while this one runs is refused here and never reaches the server.
    EXPECT_EQ(object.EqGetInfo(5), U8(u8"ERROR:Необходимо дождаться выполнения предыдущей команды"));
    device.Release();
    EXPECT_EQ(Finish(object), "OK:");
    EXPECT_EQ(object.GetNextAnswer(), "OK:");
    EXPECT_EQ(object.EqSendPlu(5, true), "PROGRESS:0\t100");
    EXPECT_EQ(Finish(object), "OK:");
    // One call for each of the two batches.
    EXPECT_EQ(device.CallCount(), 2u);
}

TEST_F(ServerE2eTest, AReplyThatComesTooLateIsNeverTakenForTheNextOne) {
    TestDeviceScript& device = ScriptOf(5);
    device.Hold();
    ravlen::Ravlen object = Connected();
    // The reply limit of this binary is 2 s (RAVLEN_TIMEOUTS).
    EXPECT_EQ(object.EqCloseCashier(5), U8(u8"ERROR:Превышено время ожидания ответа от сервера"));
    // Only now can the server finish the first command, after the object has given up on it. Its
    // plain OK: differs from the reply expected next, so a mix-up would show.
    device.Release();
    EXPECT_EQ(object.EqGetInfo(5), U8(u8"OK:info:five\t1\tТест \"Устройство\""));
    // Leaves time for the late OK: to arrive. The poll after it has to return the second command's
    // reply still.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(object.GetNextAnswer(), U8(u8"OK:info:five\t1\tТест \"Устройство\""));
}

}  // namespace

namespace {

TEST_F(ServerE2eTest, RavlenCallTalksToTheServer) {
    ScriptOf(5).progressRows = 3;
    const std::vector<std::string> base = {BinPath("ravlen-call"), "--host", "127.0.0.1", "--port",
                                           std::to_string(m_port)};
    // Puts the server's address in front of the arguments of each call.
    auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv);
    };
    ProcessResult r = run({"EqGetInfo", "5"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, U8(u8"OK:info:five\t1\tТест \"Устройство\"\n"));
    // The flag is given as the text 1 and reaches the device as LoadClients(1). The tool waits for
    // the batch to end and prints the final reply alone, although the device reports three
    // progress rows.
    r = run({"EqSendClient", "5", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "OK:\n");
    EXPECT_EQ(ScriptOf(5).LastCall(), "LoadClients(1)");
    r = run({"EqCloseCashier", "99"});
    // An ERROR: reply gives exit code 1, but its text still goes to standard output, where a
    // successful reply goes too.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, U8(u8"ERROR:Оборудование 99 неизвестно.\n"));
}

}  // namespace
