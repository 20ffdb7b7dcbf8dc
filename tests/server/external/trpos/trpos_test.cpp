// The TR-POS32 terminal inside the server's equipment table, driven by SERVICE "RavlT:" lines
// and by payments as a register asks for them, against the terminal simulator.
#include <gtest/gtest.h>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/devkit/payment_terminal.h"
#include "tests/server/external/loopback_row.h"
#include "tests/server/external/ravlt_cases.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using Reply = sim::TRPosSim::Reply;

namespace {

// Drives the terminal's device in the server's table by two ways, SERVICE lines and direct Payment
// calls, and checks what reached the simulator, what came back and what history holds. The fixture
// makes the simulator first, then two rows on its port, then starts the server and looks the
// device up. Scripted replies are used up in order by the requests that follow, so a script must
// be set just before the payment it is meant for. Receipt numbers go on from earlier successful
// operations, which makes the order of payments inside a test part of what it expects.
constexpr int kTerminalId = 56;
constexpr int kBadNumberId = 57;   // netNumber 100: no request can carry it
constexpr unsigned kTerminalNumber = 7;

class TRPosTest : public FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        // A skip or a fatal failure in the base ends just the base's SetUp, so it has to be looked
        // for here before its database and server are used.
        if (IsSkipped() || HasFatalFailure()) return;
        // Keeps the silent terminal case short, as that payment ends by running out its wait.
        ShortenTimeouts({{"trpos.answer_margin", 500}});
        ServerSqlFlags flags;
        flags.penny = true;
        UseFlags(flags);
        terminal = std::make_unique<sim::TRPosSim>(kTerminalNumber);
        WatchViolations(terminal->ViolationRecord());
        AddEquipment(Row(kTerminalId, int(kTerminalNumber)));
        // Shares the simulator's port with the good row, so a request sent for this row by mistake
        // would show up in the same request count.
        AddEquipment(Row(kBadNumberId, 100));
        FamilyTest::StartServer();
        if (HasFatalFailure()) return;
        device = table->Lookup(kTerminalId);
        ASSERT_TRUE(device);
    }

    // The base goes down first, while the simulator that the devices talk to still exists.
    void TearDown() override {
        FamilyTest::TearDown();
        terminal.reset();
    }

    // Needs the simulator to exist already, since the port is read from it.
    FamilyRow Row(int eqId, int netNumber) {
        FamilyRow row = LoopbackRow(eqId, 56, kModePaymentTerminal, terminal->Port());
        row.netNumber = netNumber;
        row.compsw = "0";
        return row;
    }

    std::string Service(const std::string& args, int eqId = kTerminalId) {
        return Command(Format("SERVICE:%d;%s", eqId, args.c_str()));
    }
    // Reads the terminal's ticket numbers in the order they were written, one row per query, until
    // a query gives an empty text. An empty ticket number would therefore end the list just as a
    // missing row does. Two sales and a day close give "Z1,Z2".
    std::string Tickets() {
        std::string all;
        for (int i = 1;; ++i) {
            std::string t = db->Scalar(Format("SELECT ticketNumber FROM history WHERE eqId = %d ORDER BY historyId"
                                              " LIMIT 1 OFFSET %d", kTerminalId, i - 1));
            if (t.empty()) return all;
            all += (all.empty() ? "" : ",") + t;
        }
    }

    std::unique_ptr<sim::TRPosSim> terminal;
    std::shared_ptr<ICashReg> device;
};

// A suite of its own, so that this test can be instantiated through SQL_BACKENDS while the
// TRPosTest cases run on Sqlite.
class TRPosBackends : public TRPosTest {};

TEST_P(TRPosBackends, SalesCountTheirReceiptsAndAClosedDayStartsAgain) {
    EXPECT_EQ(Service("RavlT:0\t12.50"), "OK:1");
    EXPECT_EQ(Service("RavlT:0\t3"), "OK:2");
    auto r = terminal->Requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].command, "PUR");
    EXPECT_EQ(r[0].ern, "0000000001");
    // 12.50 is 1250 hundredths, padded to twelve digits; the receipt number above is padded to
    // ten.
    EXPECT_EQ(r[0].amount, "000000001250");
    EXPECT_EQ(r[0].flag, 0);
    EXPECT_EQ(r[1].ern, "0000000002");

    const std::string first = Format(" FROM history WHERE eqId = %d AND ticketNumber = '1'", kTerminalId);
    EXPECT_EQ(db->Number("SELECT operationType" + first), 4);
    EXPECT_EQ(db->Number("SELECT paymentType" + first), 3);
    EXPECT_DOUBLE_EQ(db->Number("SELECT summa" + first), 12.5);
    // The terminal's own number 7 is recorded here, not the equipment id 56.
    EXPECT_EQ(db->Scalar("SELECT factoryNumber" + first), "7");
    // Day, month, hour and minute are the terminal's.
    const std::string when = db->Scalar("SELECT hDate" + first);
    // The search starts at the month, so the year may be any.
    EXPECT_NE(when.find("-03-05 14:15:00"), std::string::npos) << when;

    // Closing the day takes the next number, 3, for its reply but adds no history row. It empties
    // the terminal's journal and puts a Z before the tickets of the closed day, so the next sale
    // can be number 1 again without being confused with the old Z1.
    EXPECT_EQ(Service("RavlT:2"), "OK:3");
    EXPECT_EQ(terminal->Requests().back().command, "SRV");
    EXPECT_EQ(terminal->Requests().back().flag, 2);
    EXPECT_TRUE(terminal->Journal().empty());
    EXPECT_EQ(Tickets(), "Z1,Z2");
    EXPECT_EQ(Service("RavlT:0\t1"), "OK:1");
    EXPECT_EQ(Tickets(), "Z1,Z2,1");
}

// The terminal's answer time (compsw) is whole seconds whose wait, T x 1000 + 10000 ms, still counts
// in 32 bits: the longest such makes a terminal that pays; one longer, a sign, or a text that is no
// whole number ("1e3" read leniently is one second: a payment given up while the terminal still
// waits) makes no device, and the log says why.
TEST_P(TRPosTest, TheAnswerTimeIsWholeAndBoundedOrTheRowMakesNoDevice) {
    device.reset();   // the device ends with its row's change, and lets its line go
    ASSERT_TRUE(RemadeWith(kTerminalId, "compsw", Format("'%lld'", devkit::kMaxAnswerSeconds)));
    // The new device takes the terminal's line once the old one has let it go.
    std::string paid;
    // Repeats the sale just while the reply says the equipment is not working. Any other reply
    // ends the wait, so a different error shows in the comparison below instead of being retried.
    ASSERT_TRUE(WaitFor([&] {
        paid = Service("RavlT:0\t1");
        return paid != Format("ERROR:Оборудование %d не работает.", kTerminalId);
    }, 5s, 5ms));
    EXPECT_EQ(paid, "OK:1");
    // 2147474 is the first value too long: 2147474 x 1000 + 10000 = 2147484000, above the 32-bit
    // limit of 2147483647, while 2147473 gives 2147483000 and fits.
    for (const char* beyond : {"2147474", "-5", "1e3", "9999999999"}) {
        EXPECT_FALSE(RemadeWith(kTerminalId, "compsw", Format("'%s'", beyond))) << beyond;
        EXPECT_TRUE(RefusalLogged(kTerminalId, "Тайм-аут (сек.)", beyond)) << beyond;
    }
    // The one sale above is the whole traffic: neither the repeated attempts nor the refused rows
    // sent a request.
    EXPECT_EQ(terminal->Requests().size(), 1u);
}

TEST_P(TRPosTest, ACancelNamesTheReceiptAndIsRecordedNegative) {
    // The text goes both ways: it brings in the receipt to cancel and returns the receipt of the
    // operation.
    std::string text = "57";
    int result = -1;
    ASSERT_TRUE(device->Payment(devkit::kPayCancel, 4.2, text, 21, &result, nullptr, nullptr));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text, "57");
    auto r = terminal->Requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].command, "VOI");
    EXPECT_EQ(r[0].ern, "0000000057");
    EXPECT_EQ(r[0].amount, "000000000420");
    // The minus exists in history alone; the request carried 420 without a sign, and the command
    // VOI tells the terminal it is a cancel.
    EXPECT_DOUBLE_EQ(db->Number("SELECT summa FROM history WHERE ticketNumber = '57'"), -4.2);
    // The service line's cancel index runs the same operation.
    EXPECT_EQ(Service("RavlT:1\t1\t60"), "OK:60");
    EXPECT_EQ(terminal->Requests().back().ern, "0000000060");
}

TEST_P(TRPosTest, TheServiceOperationWritesNoHistoryAndUnsupportedOnesSendNothing) {
    EXPECT_EQ(Service("RavlT:3"), "OK:1");
    EXPECT_EQ(terminal->Requests().back().command, "SRV");
    EXPECT_EQ(terminal->Requests().back().flag, 0);
    EXPECT_EQ(Service("RavlT:4\t1"), "ERROR:Операция не поддерживается");
    std::string text;
    EXPECT_FALSE(device->Payment(devkit::kPayRefund, 1, text, 21, nullptr, nullptr, nullptr));
    EXPECT_EQ(device->GetErrorText(), "Операция не поддерживается");
    // This row does make a device, but its number is refused when an operation is asked for,
    // before anything is sent.
    EXPECT_EQ(Service("RavlT:0\t1", kBadNumberId), "ERROR:Недопустимое значение параметра");
    // The count is still that of the first service operation, so none of the three refusals
    // reached the terminal.
    EXPECT_EQ(terminal->Requests().size(), 1u);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 0);
}

TEST_P(TRPosTest, RefusalsAndFaultsGiveTheirTextsAndCodes) {
    Reply declined;
    declined.approval = 'N';
    declined.code = "Z3";
    Reply withMessage;
    withMessage.approval = 0;
    withMessage.code = "01";
    withMessage.message = "НЕТ СРЕДСТВ";
    Reply otherTerminal;
    otherTerminal.terminal = 8;
    Reply shortErn;
    // One digit short of the ten that a receipt number has.
    shortErn.ern = "123456789";
    // Approvals that name another receipt or another amount answer another request.
    Reply otherReceipt;
    // No payment in this test succeeds, so each one asks for receipt 1, and an approval for 2 is
    // about another receipt.
    otherReceipt.ern = "0000000002";
    Reply otherAmount;
    // The sale is for 1, sent as 100 hundredths, so 250 cannot be its approval.
    otherAmount.amount = "000000000250";
    Reply silent;
    silent.silence = true;
    Reply hangUp;
    hangUp.hangUp = true;
    struct Case {
        const char* name;
        Reply reply;
        // The two characters of the terminal's code, the first in the high byte: "Z3" is 0x5A and
        // 0x33, giving 0x5A33. It is 0 where the failure is not a refusal by code.
        int resultCode;
        const char* error;
    } cases[] = {
        {"declined by the card", declined, 0x5A33, "Отклонено картой"},
        {"refused with a message", withMessage, 0x3031, "НЕТ СРЕДСТВ"},
        {"another terminal's answer", otherTerminal, 0, "Несовпадение номера терминала"},
        {"ERN of nine digits", shortErn, 0, "Неверная длина тега"},
        {"another receipt's approval", otherReceipt, 0, "Неизвестный ответ"},
        {"another amount's approval", otherAmount, 0, "Неизвестный ответ"},
        {"silent terminal", silent, 0, "Тайм-аут"},
        {"hang-up", hangUp, 0, "Ошибка связи с TR-POS"},
    };
    for (const Case& c : cases) {
        terminal->Script({c.reply});
        std::string text;
        // Starts at -1 so that an expected 0 proves Payment wrote it.
        int result = -1;
        EXPECT_FALSE(device->Payment(devkit::kPaySale, 1, text, 21, &result, nullptr, nullptr)) << c.name;
        EXPECT_EQ(result, c.resultCode) << c.name;
        EXPECT_EQ(device->GetErrorText(), c.error) << c.name;
    }
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 0);
}

// Three payments share one history, so the numbers run on: the first is settled as receipt 1, and
// the two failed ones both ask for receipt 2, since a failure uses up no number.
TEST_P(TRPosTest, AnOperationLostAtTheHostIsSettledByTheJournal) {
    Reply lost;
    lost.lostAtHost = true;
    terminal->Script({lost});
    EXPECT_EQ(Service("RavlT:0\t5"), "OK:1");
    auto r = terminal->Requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].command, "JRN");
    // The journal is asked about the same receipt and without an amount; its approval then counts
    // as the sale's, which is recorded once.
    EXPECT_EQ(r[1].ern, r[0].ern);
    EXPECT_TRUE(r[1].amount.empty());
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE ticketNumber = '1'"), 1);

    // A journal that does not know the operation: a refusal with the journal's code.
    Reply refused;
    refused.approval = 0;
    refused.code = "TT";
    // One reply is scripted, for the sale. The journal request after it gets the simulator's own
    // answer.
    terminal->Script({refused});
    std::string text;
    int result = 0;
    EXPECT_FALSE(device->Payment(devkit::kPaySale, 5, text, 21, &result, nullptr, nullptr));
    EXPECT_EQ(device->GetErrorText(), "Неверный номер чека");
    // The code is the journal's B4, 66 x 256 + 52 = 16948, and not the TT that answered the sale.
    EXPECT_EQ(result, 'B' * 256 + '4');
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 1);

    // A journal that answers about another receipt settles nothing.
    Reply otherReceipt;
    otherReceipt.ern = "0000000001";
    // The first reply goes to the sale and the second to the journal request, which asks for
    // receipt 2 and is told about 1.
    terminal->Script({lost, otherReceipt});
    result = -1;
    EXPECT_FALSE(device->Payment(devkit::kPaySale, 5, text, 21, &result, nullptr, nullptr));
    EXPECT_EQ(device->GetErrorText(), "Неизвестный ответ");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(terminal->Requests().back().command, "JRN");
    EXPECT_EQ(terminal->Requests().back().ern, "0000000002");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 1);
}

TEST_P(TRPosTest, ASlipInPiecesReachesTheCaller) {
    Reply withSlip;
    // Much longer than the split of 64, so the slip has to be put together from several pieces,
    // and the comparison below covers its line ends too.
    withSlip.slip = std::string(300, '=') + "\r\nОПЛАТА 5.00\r\n";
    withSlip.split = 64;
    terminal->Script({withSlip});
    std::string text, slip;
    int copies = 0;
    ASSERT_TRUE(device->Payment(devkit::kPaySale, 5, text, 21, nullptr, &copies, &slip));
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(slip, withSlip.slip);
    // Without a slip pointer the sale still succeeds.
    terminal->Script({withSlip});
    EXPECT_TRUE(device->Payment(devkit::kPaySale, 5, text, 21, nullptr, &copies, nullptr));
}

TEST_P(TRPosTest, ServiceNumbersAreReadStrictlyAndFitTheirFields) {
    const std::vector<RavlTCase> cases = RavlTCases({
        {"RavlT:0\t9999999999.99", NumberOutcome::Sent, 999999999999},   // the widest of twelve digits
        {"RavlT:0\t10000000000.00", NumberOutcome::WrongValue},
        {"RavlT:0\t99999999999999999999", NumberOutcome::WrongValue},
        {"RavlT:0\t-0.01", NumberOutcome::WrongValue},                     // no sign in the field
        {"RavlT:1\t-0.01\t5", NumberOutcome::WrongValue},
    });
    // The shared checker is given the way to send a line, the count of requests so far and the
    // check for a line that was sent.
    CheckRavlTCases(
        cases, "ERROR:Недопустимое значение параметра", [&](const std::string& args) { return Service(args); },
        [&] { return terminal->Requests().size(); },
        [&](const RavlTCase& c) {
            EXPECT_EQ(terminal->Requests().back().command, "PUR") << c.args;
            EXPECT_EQ(terminal->Requests().back().amount, Format("%012lld", c.units)) << c.args;
        });

    // The code to cancel is the ERN sent: a whole number of at most ten digits, or nothing goes.
    const struct {
        const char* code;
        const char* reply;   // null: sent, the ERN being the code
        const char* ern;
    } codes[] = {
        {"abc", "ERROR:Неправильный формат команды", nullptr},
        {"7x", "ERROR:Неправильный формат команды", nullptr},
        {" 7", "ERROR:Неправильный формат команды", nullptr},
        {"0x7", "ERROR:Неправильный формат команды", nullptr},
        {"-7", "ERROR:Недопустимое значение параметра", nullptr},
        {"10000000000", "ERROR:Недопустимое значение параметра", nullptr},
        {"9999999999", nullptr, "9999999999"},
        {"+57", nullptr, "0000000057"},
    };
    for (const auto& c : codes) {
        // Requests pile up over the cases, so each case compares with the count just before its
        // own line.
        const size_t before = terminal->Requests().size();
        const std::string reply = Service(std::string("RavlT:1\t1\t") + c.code);
        const auto r = terminal->Requests();
        if (c.reply) {
            EXPECT_EQ(reply, c.reply) << c.code;
            EXPECT_EQ(r.size(), before) << c.code;
            continue;
        }
        // The reply shows the receipt without its padding, 57 for 0000000057. The widest code,
        // 9999999999, does not fit in 32 bits, hence the 64-bit conversion.
        EXPECT_EQ(reply, std::string("OK:") + std::to_string(std::stoull(c.ern))) << c.code;
        // Has to stop the test on failure, since the checks below would otherwise read an earlier
        // case's request.
        ASSERT_EQ(r.size(), before + 1) << c.code;
        EXPECT_EQ(r.back().command, "VOI") << c.code;
        EXPECT_EQ(r.back().ern, c.ern) << c.code;
        EXPECT_EQ(r.back().amount, "000000000100") << c.code;
    }
}

TEST_P(TRPosTest, ControlClientsSeeTheTerminal) {
    EXPECT_EQ(Command(Format("GET_INFO:%d", kTerminalId)), "OK:TR-POS32\t1\tПТ \"TR-POS32\"");
    // A report command is answered with an empty OK and sends the terminal nothing.
    EXPECT_EQ(Service("X_REPORT:"), "OK:");
    EXPECT_TRUE(terminal->Requests().empty());
}

}  // namespace

SQL_BACKENDS(TRPosBackends);
// The lambda turns the backend into the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(Sqlite, TRPosTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
