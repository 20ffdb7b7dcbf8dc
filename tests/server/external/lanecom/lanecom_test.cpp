// The Lanecom terminal inside the server's equipment table, asked for payments the way a
// register asks its linked terminal, against the terminal simulator on loopback TCP.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/devkit/payment_terminal.h"
#include "tests/server/external/loopback_row.h"
#include "tests/sim/lanecom/lanecom_sim.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using devkit::AskLinkedTerminal;
using devkit::CardPayment;
using Reply = sim::LanecomSim::Reply;

namespace {

constexpr int kTerminalId = 30;
constexpr int kDeadTerminalId = 31;   // its port refuses connections
// The register is an object made by Start and not a row of the equipment table, so the last test
// can also use this id as one the table does not hold.
constexpr int kRegisterId = 5;
// One number is used on both sides: the row carries it as netNumber and the simulator is made with
// it. The history shows it as the factory number "7".
constexpr unsigned kTerminalNumber = 7;

// SetUp does not start the server: each test calls Start itself, because the penny mode and the
// answer time have to be settled before the rows are added and the server runs. Payments then go
// from the register object through AskLinkedTerminal to the simulator.
class LanecomTest : public FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The designed margin is ten seconds on top of the terminal's own time-out (0 here).
        ShortenTimeouts({{"lanecom.answer_margin", 500}});
    }

    void TearDown() override {
        // The base is torn down first, so the simulator and its port last until everything that
        // may still use them has ended.
        FamilyTest::TearDown();
        terminal.reset();
    }

    // seconds: the terminal's answer time, the row's compsw.
    void Start(bool penny = true, const std::string& seconds = "0") {
        ServerSqlFlags flags;
        // The penny mode goes to three places, the server's flags, the simulator and the register,
        // and they must agree on whether amounts have decimals.
        flags.penny = penny;
        UseFlags(flags);
        // The simulator comes before the rows because the terminal's row needs the port it listens
        // on.
        terminal = std::make_unique<sim::LanecomSim>(kTerminalNumber, penny);
        WatchViolations(terminal->ViolationRecord());
        AddEquipment(Row(kTerminalId, terminal->Port(), seconds));
        AddEquipment(Row(kDeadTerminalId, sim::RefusingTcpPort()));
        FamilyTest::StartServer();
        // A fatal failure inside StartServer returns only from there; without this line a register
        // would be made for a server that did not start.
        if (HasFatalFailure()) return;
        reg = std::make_unique<ICashReg>(kRegisterId, "", penny ? 1 : 0, kModeOnLine);
        reg->paymTermId = kTerminalId;
    }

    static FamilyRow Row(int eqId, int port, const std::string& seconds = "0") {
        FamilyRow row = LoopbackRow(eqId, 32, kModePaymentTerminal, port);
        row.netNumber = int(kTerminalNumber);
        row.compsw = seconds;
        return row;
    }

    CardPayment Pay(int operation, double amount, int terminalId = kTerminalId) {
        // The link is set on every call, so a payment sent to the dead terminal does not redirect
        // the next one.
        reg->paymTermId = terminalId;
        return AskLinkedTerminal(*reg, operation, amount, "");
    }

    // Only rows of the working terminal are counted; a record under another id would not show
    // here.
    long HistoryRows() { return db->Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d", kTerminalId)); }

    std::unique_ptr<sim::LanecomSim> terminal;
    std::unique_ptr<ICashReg> reg;
};

// The scenario that runs on every database backend.
class LanecomBackends : public LanecomTest {};

TEST_P(LanecomBackends, ApprovedSaleIsRecordedAsACardPaymentOfTheTerminal) {
    Start();
    CardPayment p = Pay(devkit::kPaySale, 12.5);
    // The two flags answer different questions: found says that the register's link led to a
    // terminal, and ok that the payment was approved.
    ASSERT_TRUE(p.found);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.resultCode, 0);

    auto requests = terminal->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].terminal, kTerminalNumber);
    EXPECT_EQ(requests[0].timeout, 0);
    EXPECT_EQ(requests[0].operation, "000");
    EXPECT_EQ(requests[0].amount, "12.50");
    EXPECT_EQ(terminal->ApprovedAmounts(), std::vector<std::string>{"12.50"});

    ASSERT_EQ(HistoryRows(), 1);
    const std::string where = Format(" FROM history WHERE eqId = %d", kTerminalId);
    EXPECT_EQ(db->Number("SELECT operationType" + where), 4);
    EXPECT_EQ(db->Number("SELECT paymentType" + where), 3);
    EXPECT_DOUBLE_EQ(db->Number("SELECT summa" + where), 12.5);
    // The ticket number is made of the terminal's batch and its receipt, so the first sale ends in
    // /1 and the second, below, in /2.
    EXPECT_EQ(db->Scalar("SELECT ticketNumber" + where), Format("%d/1", sim::LanecomSim::kBatch));
    EXPECT_EQ(db->Scalar("SELECT factoryNumber" + where), "7");

    // Each payment has a connection of its own and the terminal counts its receipts.
    ASSERT_TRUE(Pay(devkit::kPaySale, 3).ok);
    EXPECT_EQ(terminal->Connections(), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE ticketNumber = '" +
                        Format("%d/2", sim::LanecomSim::kBatch) + "'"),
              1);
}

// The terminal's answer time (compsw) goes into the request whole: the longest whose wait, T + 10 s,
// still counts in 32 bits of milliseconds reaches the terminal; one longer, a sign, or a text that
// is no whole number ("1e3" read leniently is one second, and the payment is given up while the
// terminal still waits) makes no device, and the log says why.
TEST_P(LanecomTest, TheAnswerTimeGoesWholeOrTheRowMakesNoDevice) {
    // The simulator answers at once, so even the longest answer time does not slow the test.
    Start(true, std::to_string(devkit::kMaxAnswerSeconds));
    ASSERT_TRUE(Pay(devkit::kPaySale, 1).ok);
    ASSERT_EQ(terminal->Requests().size(), 1u);
    EXPECT_EQ(terminal->Requests()[0].timeout, devkit::kMaxAnswerSeconds);
    // 2147474 is one second too long: (2147474 + 10) * 1000 is 2147484000, above the signed 32-bit
    // limit of 2147483647, while 2147473 gives 2147483000 and fits. 9999999999 is too large before
    // the margin is even added.
    for (const char* beyond : {"2147474", "-5", "1e3", "9999999999"}) {
        EXPECT_FALSE(RemadeWith(kTerminalId, "compsw", Format("'%s'", beyond))) << beyond;
        EXPECT_TRUE(RefusalLogged(kTerminalId, "Тайм-аут (сек.)", beyond)) << beyond;
    }
    // Still the one request of the first sale: trying the refused rows sent nothing to the
    // terminal.
    EXPECT_EQ(terminal->Requests().size(), 1u);
}

TEST_P(LanecomTest, RefusalsAndLinkFaultsGiveTheirTextsAndLeaveNoHistory) {
    Start();
    // The code and the message are for a decline and the status for the status reply; where a
    // reply has no use for them they are 0 or empty. The last three fields are what the register
    // must get.
    struct Case {
        const char* name;
        Reply reply;
        int code;
        std::string message;
        int status;
        int resultCode;
        std::string error;
    } cases[] = {
        {"declined", Reply::Decline, 5, "  Карта \r\n заблокирована    банком", 0, 5, "Карта заблокирована банком"},
        {"status byte", Reply::Status, 0, "", 2, 0, "Требуется реверс"},
        {"unknown status", Reply::Status, 0, "", 9, 0, "Неизвестная ошибка"},
        {"fields end early", Reply::ShortFields, 0, "", 0, 998, ""},
        {"answer to another request", Reply::WrongId, 0, "", 0, 0, ""},
        // Read in part, these were this request's approval.
        {"request id with a letter after it", Reply::IdWithTail, 0, "", 0, 0, ""},
        {"answer code 0x", Reply::CodeWithTail, 0, "", 0, 0, ""},
        {"silent terminal", Reply::Silence, 0, "", 0, 0, "Тайм-аут приема"},
        {"hang-up", Reply::HangUp, 0, "", 0, 0, "Связь с БТ прервана"},
    };
    // One server and one simulator serve all the cases, so each case also shows that the fault
    // before it did not leave the terminal busy or the link unusable.
    for (const Case& c : cases) {
        terminal->SetReply(c.reply, c.code, c.message, c.status);
        CardPayment p = Pay(devkit::kPaySale, 1);
        // This is the check that counts. Several faults give result code 0 and an empty error, so
        // neither of those may be taken for an approval. The decline shows how its text is tidied:
        // outer blanks go, and each run of blanks and line ends becomes one space.
        EXPECT_FALSE(p.ok) << c.name;
        EXPECT_EQ(p.resultCode, c.resultCode) << c.name;
        EXPECT_EQ(p.error, c.error) << c.name;
    }
    // A refused connection has a text of its own, different from that of a terminal that accepts
    // the connection and then hangs up.
    CardPayment dead = Pay(devkit::kPaySale, 1, kDeadTerminalId);
    EXPECT_FALSE(dead.ok);
    EXPECT_EQ(dead.error, "Ошибка связи с БТ");
    EXPECT_EQ(HistoryRows(), 0);
    // Both sides are checked: no payment in the server's history and no amount approved by the
    // terminal.
    EXPECT_TRUE(terminal->ApprovedAmounts().empty());
}

TEST_P(LanecomTest, ANegativeAmountIsRefusedBeforeTheTerminalHearsOfIt) {
    Start();
    // -0.01 is the smallest negative amount in minor units; a check made after rounding to whole
    // units would see it as 0 and let it pass.
    for (double amount : {-5.0, -0.01}) {
        CardPayment p = Pay(devkit::kPaySale, amount);
        EXPECT_FALSE(p.ok) << amount;
        EXPECT_EQ(p.error, "Ошибочные данные") << amount;
    }
    EXPECT_TRUE(terminal->Requests().empty());
    EXPECT_EQ(HistoryRows(), 0);
}

TEST_P(LanecomTest, AnAnswerInPiecesIsJoined) {
    Start();
    // TCP keeps no message boundaries, so one answer may take several reads. A reader that took
    // the first piece for the whole would fail a good sale.
    terminal->SetSplit(3);
    CardPayment p = Pay(devkit::kPaySale, 2);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(HistoryRows(), 1);
}

TEST_P(LanecomTest, CloseOfDayNeedsNoTerminalAndOtherOperationsAreRefused) {
    Start();
    // The close succeeds without a connection: the list of requests is still empty at the end. The
    // 9 in the loop below is a plain number beside the named operations and is refused in the same
    // way.
    CardPayment close = Pay(devkit::kPayCloseDay, 0);
    EXPECT_TRUE(close.ok);
    for (int op : {int(devkit::kPayCancel), int(devkit::kPayCancelByCode), int(devkit::kPayService),
                   int(devkit::kPayRefund), 9}) {
        CardPayment p = Pay(op, 1);
        EXPECT_FALSE(p.ok) << op;
        EXPECT_EQ(p.error, "Операция не поддерживается") << op;
        EXPECT_EQ(p.resultCode, 0) << op;
    }
    EXPECT_TRUE(terminal->Requests().empty());
    EXPECT_EQ(HistoryRows(), 0);
}

TEST_P(LanecomTest, WithoutPennyTheAmountGoesWhole) {
    Start(false);
    ASSERT_TRUE(Pay(devkit::kPaySale, 150).ok);
    ASSERT_EQ(terminal->Requests().size(), 1u);
    // Sent as "150" and not "150.00": without penny the amount has no decimal part.
    EXPECT_EQ(terminal->Requests()[0].amount, "150");
}

TEST_P(LanecomTest, ASecondPaymentWhileOneIsPendingFindsTheTerminalBusy) {
    Start();
    terminal->SetReply(Reply::Silence);
    // The wait is made longer than the fixture's 500 ms, so the first payment is still pending
    // when the second one is made.
    ShortenTimeouts({{"lanecom.answer_margin", 800}});
    auto first = std::async(std::launch::async, [&] { return AskLinkedTerminal(*reg, devkit::kPaySale, 1, ""); });
    // The request seen by the simulator proves that the first payment holds the terminal; without
    // this wait the second could get there first. Both payments call AskLinkedTerminal directly,
    // since Pay would write to the register while the other thread reads it.
    ASSERT_TRUE(WaitFor([&] { return terminal->Requests().size() == 1; }, 5s, 5ms));
    CardPayment second = AskLinkedTerminal(*reg, devkit::kPaySale, 2, "");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "БТ занят");
    // get() waits for the first payment to run out of time. Its own error shows that the busy
    // refusal did not cut it short, and the single request shows that the second never reached the
    // terminal.
    EXPECT_EQ(first.get().error, "Тайм-аут приема");
    EXPECT_EQ(terminal->Requests().size(), 1u);
}

TEST_P(LanecomTest, ControlClientsSeeTheTerminalButHaveNoServiceOfIt) {
    Start();
    EXPECT_EQ(Command(Format("GET_INFO:%d", kTerminalId)), "OK:LANECOM\t1\tПТ \"Lanecom\"");
    const std::string reply = Command(Format("SERVICE:%d;RavlT:0\t5.00", kTerminalId));
    // Only the start of the reply is compared, so the test holds whatever the wording of the
    // refusal; the empty request list shows that no payment was tried.
    EXPECT_EQ(reply.rfind("ERROR:", 0), 0u) << reply;
    EXPECT_TRUE(terminal->Requests().empty());
}

TEST_P(LanecomTest, ARegisterWithoutALinkedTerminalFindsNone) {
    Start();
    reg->paymTermId = 0;
    // Two ways to have no terminal give the same answer: a link of 0, and a link to an id the
    // equipment table lacks. In both found is false, which differs from a payment that was
    // refused.
    EXPECT_FALSE(AskLinkedTerminal(*reg, devkit::kPaySale, 1).found);
    reg->paymTermId = kRegisterId;   // not in the table
    EXPECT_FALSE(AskLinkedTerminal(*reg, devkit::kPaySale, 1).found);
}

}  // namespace

SQL_BACKENDS(LanecomBackends);
// Only the approved sale is repeated on the SQL_BACKENDS list; faults, time-outs and refusals run
// once, on SQLite.
INSTANTIATE_TEST_SUITE_P(Sqlite, LanecomTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
