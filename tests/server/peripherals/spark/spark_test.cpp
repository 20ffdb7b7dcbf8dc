// The Spark-617TF fiscal printer end to end: the printer simulator on a pty, the server's device
// in a real equipment table behind the control server, history in a real database.
#include "common/format.h"
#include "common/timeouts.h"
#include "tests/sim/spark/spark_sim.h"
#include "tests/support/fiscal/fiscal_fixture.h"
#include "tests/support/family/refused_commands.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// Drives the fiscal printer device with control commands and checks three results of each: the
// reply text, the commands the simulated printer received, and the history and ticket tables. The
// fixture creates the simulator on the pty in SetUp, so a test can set its state before Start
// brings up the server. Ticket rows are added before PRINT_TICKET, which turns them into a
// receipt. The simulator's logs grow over a whole test, so later counts include earlier commands.
constexpr int kSparkType = 18;
const char* const kName = "ФР \"Спарк-617ТФ\"";
const std::string kAccess = "123456";
const std::string kNoAnswer = "ERROR:Оборудование не отвечает";

}  // namespace

class SparkTest : public FiscalPrinterTest {
protected:
    void SetUp() override {
        FiscalPrinterTest::SetUp();
        // After a skip or a fatal failure in the base class the fixture may be incomplete, and the
        // code below dereferences the pty.
        if (IsSkipped() || HasFatalFailure()) return;
        // The answer time holds several quiet periods, each of which asks the printer its status.
        AnswerTimeouts({{"spark.answer", 3000}, {"spark.quiet", 300}});
        SetTimeout("spark.pause", 10);
        SetTimeout("spark.exchange", 3000);
        // The access password equals kAccess, which Start puts in the equipment row. The last
        // argument is the cashier password that the commands in these tests give.
        printer = std::make_unique<sim::SparkSim>(*pty, 123456, 0, 5);
        WatchViolations(printer->ViolationRecord());
    }
    // Resetting twice does no harm, so a test may drop the simulator earlier on its own.
    void StopSimulator() override { printer.reset(); }
    void Start(int penny = 1) { StartServer(kSparkType, kAccess, penny); }
    size_t CountOf(const std::string& command) {
        size_t n = 0;
        // Compares the whole command text, so a command with parameters is counted only when they
        // match too.
        for (const std::string& c : printer->Commands()) n += c == command;
        return n;
    }

    std::unique_ptr<sim::SparkSim> printer;
};

// Adds nothing but a suite name of its own, under which the receipt test runs on the SQL backends.
class SparkOnBackends : public SparkTest {};

TEST_P(SparkOnBackends, ReceiptOfSeveralLinesWithMixedPayment) {
    printer->SetCashier(true);
    Start();
    // Price 10 times quantity 3 is 30, but the row's sum is 25, so this line cannot be sent as
    // price and quantity.
    AddTicketRow(1, 1, "1234", "Milk", 10, 3, 25, 2);
    AddTicketRow(2, 1, "5678", "Bread", 15, 2, 30, 1);
    AddTicketRow(3, 2, "", "Discount", 0, 1, -5, 1);
    AddTicketRow(4, 0, "", "Thank you", 0, 0, 0, 1);
    AddTicketRow(5, 3, "", "", 0, 0, 0, 1);
    // The goods come to 55 and the discount takes off 5, leaving 50, paid with 30 in cash and 20
    // by card.
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t30\t0\t0\t20"), "OK:42\t15.03.2024\t10:20:30");

    const auto receipts = printer->Receipts();
    ASSERT_EQ(receipts.size(), 1u);
    const sim::SparkReceipt& r = receipts[0];
    ASSERT_EQ(r.lines.size(), 2u);
    // Price times quantity is not the sum: one unit at the sum, the quantity in the name.
    EXPECT_EQ(r.lines[0].price, 2500);
    EXPECT_EQ(r.lines[0].quantity, 1000);
    EXPECT_EQ(r.lines[0].department, 2);
    EXPECT_EQ(r.lines[0].name, "3 X 10.00 Milk");
    // Here 15 times 2 is the row's sum, so price and quantity go out unchanged, in hundredths and
    // thousandths.
    EXPECT_EQ(r.lines[1].price, 1500);
    EXPECT_EQ(r.lines[1].quantity, 2000);
    EXPECT_EQ(r.lines[1].name, "Bread");
    EXPECT_EQ(r.discounts, (std::vector<std::string>{"q-0000000500Discount"}));
    // A payment is a two-character code and ten digits of hundredths. The card's 20.00 goes before
    // the cash of 30.00, although cash comes first in the command.
    EXPECT_EQ(r.payments, (std::vector<std::string>{"250000002000", "280000003000"}));
    EXPECT_EQ(CountOf("3"), 1u);

    EXPECT_EQ(HistoryRows("plu = '1234' AND q = 3 AND summa = 25 AND operationType = 1"), 1);
    EXPECT_EQ(HistoryRows("operationType = 2 AND summa = -5"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 0 AND summa = 30"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 3 AND summa = 20"), 1);
    // Two goods, one discount and two payments make five rows; the text line and the closing row
    // leave none of their own.
    EXPECT_EQ(HistoryRows("sFlag IS NULL AND ticketNumber = '42' AND factoryNumber = '45678901' AND operator = 1"), 5);
    // The printer's clock said 10:20:30, but history keeps the time to the minute. Searching
    // within the text allows for backends that write the date with something after it.
    EXPECT_NE(db->Scalar("SELECT MIN(hDate) FROM history").find("2024-03-15 10:20:00"), std::string::npos);
    EXPECT_EQ(TicketRows(), 0);
}

SQL_BACKENDS(SparkOnBackends);

TEST_P(SparkTest, PaymentCommandsAndReturns) {
    printer->SetCashier(true);
    Start();
    // One payment of the whole total by cheque or card is sent as a bare code without a sum, and
    // so is a command with no payment at all. Cash carries its sum even when it is exact.
    struct Case {
        int type;
        const char* payments;  // cash, cheque, credit, card
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {0, "100\t0\t0\t0", {"280000010000"}},
        {0, "0\t0\t0\t0", {"18"}},
        {0, "0\t0\t0\t100", {"15"}},
        {0, "0\t100\t0\t0", {"16"}},
        {1, "0\t0\t0\t100", {"f50000000000"}},
        // A return's cash is what the total leaves.
        {1, "70\t0\t0\t30", {"f50000003000", "f80000007000"}},
    };
    for (const Case& c : cases) {
        AddTicketRow(1, 1, "1234", "Milk", 50, 2, 100, 2);
        ASSERT_EQ(Command(Format("PRINT_TICKET:17\t5\t%d\t%s", c.type, c.payments)).rfind("OK:", 0), 0u) << c.payments;
        // Receipts pile up over the loop, so the last one belongs to this case.
        const auto r = printer->Receipts().back();
        EXPECT_EQ(r.payments, c.sent) << c.payments;
        // The document type decides the prefix of a line: d for a return, a space for a sale.
        EXPECT_EQ(r.lines.at(0).prefix, c.type ? 'd' : ' ');
    }
    // Every return line came after the access password (the simulator checks).
    EXPECT_EQ(CountOf("W  123456"), 2u);
    // Returns are written with negative quantity and sum; the two return cases give one goods row
    // each.
    EXPECT_EQ(HistoryRows("q = -2 AND summa = -100 AND documentType = 1"), 2);
}

TEST_P(SparkTest, NamesGoThroughThePrintersTable) {
    printer->SetCashier(true);
    Start();
    AddTicketRow(1, 1, "1234", "Ёлка ёж", 50, 1, 50, 2);
    ASSERT_EQ(Command("PRINT_TICKET:17\t5\t0\t0\t0\t0\t0").rfind("OK:", 0), 0u);
    // Each of the seven characters becomes one byte, both forms of ё included.
    EXPECT_EQ(printer->Receipts().back().lines.at(0).name, "\x86\xBC\xBB\xB0 \xB6\xB7");
}

TEST_P(SparkTest, Cashier) {
    Start();
    EXPECT_EQ(Command("OPEN_CASHIER:17\t100000"), "ERROR:Пароль не введен, или неверный");
    // 100000 has six digits and a password holds five, so the device refuses it without asking the
    // printer. Password 4 below fits, and there the printer itself refuses.
    EXPECT_TRUE(printer->Commands().empty());
    EXPECT_EQ(Command("OPEN_CASHIER:17\t4"), "ERROR:Пароль не введен, или неверный");
    EXPECT_FALSE(printer->CashierRegistered());
    printer->SetOpenDocument(true);
    EXPECT_EQ(Command("OPEN_CASHIER:17\t5"), "OK:");
    EXPECT_TRUE(printer->CashierRegistered());
    const auto c = printer->Commands();
    // Guards the iterator arithmetic below, which needs at least four commands.
    ASSERT_GE(c.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(c.end() - 4, c.end()),
              (std::vector<std::string>{"W  123456", "o0000005", "7", "500005"}));
    // Closing must end the registration on the printer as well, which the simulator's state shows.
    EXPECT_EQ(Command("CLOSE_CASHIER:17"), "OK:");
    EXPECT_FALSE(printer->CashierRegistered());
}

TEST_P(SparkTest, ServiceSubCommands) {
    struct Case {
        const char* command;
        std::string reply;
    };
    // The field is longer than a factory number in the reply: the trailing space is dropped and
    // the last eight digits, 45678901, are kept.
    printer->SetFactoryField("12345678901 ");
    Start();
    // The order matters, as all cases run on one server. GET_DATE is blank at first and shows the
    // printer's date once the reports and cash operations have run.
    const Case cases[] = {
        {"SERVICE:17;GET_DATE:", "OK:  .  .    "},
        {"SERVICE:17;X_REPORT:5\t0", "OK:"},
        {"SERVICE:17;X_REPORT:5\t1", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:17;Z_REPORT:5\t0", "OK:"},
        {"SERVICE:17;CASH_IN:5\t100.5", "OK:"},
        {"SERVICE:17;CASH_OUT:5\t20", "OK:"},
        {"SERVICE:17;GET_DATE:", "OK:15.03.2024"},
        {"SERVICE:17;GET_TIME:", "OK:10:20:30"},
        {"SERVICE:17;SET_DATE:31\t1\t2024", "OK:"},
        {"SERVICE:17;SET_TIME:12\t5", "OK:"},
        {"SERVICE:17;OPEN_DRAWER:", "OK:"},
        {"SERVICE:17;BEEP:", "ERROR:Команда не поддерживается данным устройством"},
        {"GET_INFO:17", Format("OK:45678901\t1\t%s", kName)},
    };
    for (const Case& c : cases) EXPECT_EQ(Command(c.command), c.reply) << c.command;
    // The X report asked for with 1 was refused, so it is missing here.
    EXPECT_EQ(printer->Reports(), (std::vector<std::string>{"X", "Z"}));
    // Each report registered the cashier for its duration.
    EXPECT_EQ(CountOf("500005"), 2u);
    EXPECT_EQ(CountOf("6"), 2u);
    // The second digit tells cash in (1) from cash out (0). The last ten digits are hundredths:
    // 100.5 gives 0000010050.
    EXPECT_EQ(printer->Cash(), (std::vector<std::string>{"9180000010050", "9080000002000"}));
    EXPECT_EQ(CountOf("t"), 2u);
    EXPECT_EQ(CountOf("w"), 1u);
    // The year is sent with two digits, and the seconds left out of SET_TIME count as zero.
    EXPECT_EQ(printer->Clock(), "310124 120500");
    EXPECT_EQ(HistoryRows(), 0);
}

// Every number a command carries is read strictly and held against the printer's digits (ten of
// a sum, eight of a line's price and quantity, two of the clock's fields and the department, five
// of a password) before the printer is asked anything.
TEST_P(SparkTest, CommandNumbersThatAreNoNumbersOrDoNotFitReachNothing) {
    printer->SetCashier(true);
    Start();
    // One valid row is waiting, so a PRINT_TICKET below can be refused only for its own numbers.
    AddTicketRow(1, 1, "1234", "Milk", 12.5, 1, 12.5, 2);
    const std::string format = "ERROR:Неправильный формат команды";
    const std::string range = "ERROR:Значение выходит за пределы допустимого";
    const std::string password = "ERROR:Пароль не введен, или неверный";
    // A value that is not a number gives the format text and one too large for its field the range
    // text; a password of six digits has its own. 100000000.00 is eleven digits in hundredths, one
    // more than a sum can hold.
    const std::vector<RefusedCommand> refused = {
        {"SERVICE:17;Z_REPORT:5\tx", format},
        {"SERVICE:17;X_REPORT:5\t0x0", format},
        {"SERVICE:17;Z_REPORT:5\t", format},
        {"SERVICE:17;Z_REPORT:5x\t0", format},
        {"SERVICE:17;Z_REPORT:100000\t0", password},
        {"SERVICE:17;CASH_IN:5\t1e3", format},
        {"SERVICE:17;CASH_IN:5\tx", format},
        {"SERVICE:17;CASH_IN:5\t", format},
        {"SERVICE:17;CASH_OUT:5", format},
        {"SERVICE:17;CASH_IN:5\t100000000.00", range},
        {"SERVICE:17;CASH_OUT:5\t-100000000.00", range},
        {"SERVICE:17;SET_DATE:31\t1\t24", range},
        {"SERVICE:17;SET_DATE:31\t1\t2100", range},
        {"SERVICE:17;SET_DATE:100\t1\t2024", range},
        {"SERVICE:17;SET_TIME:12\t5\tx", format},
        {"SERVICE:17;SET_TIME:12\t-5\t0", range},
        {"OPEN_CASHIER:17\t5x", format},
        {"OPEN_CASHIER:17\t100000", password},
        {"PRINT_TICKET:17\t5\t0\t100000000.00", range},
        {"PRINT_TICKET:17\t5\t0\t12.5\t0\t0\t-1", range},
        {"PRINT_TICKET:17\t5\t256\t12.5", range},
    };
    // Raw frames are counted, so even a status request sent before the refusal would show.
    ExpectRefusedUnsent(refused, [&](const std::string& line) { return Command(line); },
                        [&] { return printer->RawFrames().size(); });
    EXPECT_TRUE(printer->Reports().empty());
    EXPECT_TRUE(printer->Cash().empty());
    EXPECT_TRUE(printer->Receipts().empty());
    EXPECT_EQ(TicketRows(), 1) << "a refused receipt keeps its rows";

    // A row's price (eight digits) and department (two) are held against their fields first.
    for (const char* row : {"price = 1000000, summa = 1000000", "department = 100"}) {
        ASSERT_TRUE(db->Exec(Format("UPDATE ticket SET %s", row)));
        const size_t before = printer->RawFrames().size();
        EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5"), range) << row;
        EXPECT_EQ(printer->RawFrames().size(), before) << row;
        // Puts the valid values back, so that the next pass has a single bad field.
        ASSERT_TRUE(db->Exec("UPDATE ticket SET price = 12.5, summa = 12.5, department = 2"));
    }

    // The widest values that fit, and a negative amount's meaning: the cash goes the other way.
    ASSERT_TRUE(db->Exec("UPDATE ticket SET price = 999999.99, summa = 999999.99, department = 99"));
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t999999.99"), "OK:42\t15.03.2024\t10:20:30");
    ASSERT_EQ(printer->Receipts().size(), 1u);
    ASSERT_EQ(printer->Receipts()[0].lines.size(), 1u);
    // 999999.99 is 99999999 hundredths and fills all eight digits; the 1000000 refused above would
    // need nine.
    EXPECT_EQ(printer->Receipts()[0].lines[0].price, 99999999);
    EXPECT_EQ(printer->Receipts()[0].lines[0].department, 99);
    EXPECT_EQ(Command("SERVICE:17;CASH_IN:5\t99999999.99"), "OK:");
    EXPECT_EQ(Command("SERVICE:17;CASH_OUT:5\t-0.01"), "OK:");
    // The second entry comes from CASH_OUT with -0.01, yet it has the cash-in code and a positive
    // sum of 1.
    EXPECT_EQ(printer->Cash(), (std::vector<std::string>{"9189999999999", "9180000000001"}));
    EXPECT_EQ(Command("SERVICE:17;SET_DATE:1\t2\t2099"), "OK:");
    // 2099 is sent as 99; the year 2100, refused above, would need a third digit to be told from
    // 2000.
    EXPECT_EQ(printer->Clock().substr(0, 6), "010299");
}

TEST_P(SparkTest, DeviceErrorCancelsTheReceipt) {
    printer->SetCashier(true);
    Start();
    AddTicketRow(1, 1, "1234", "Milk", 12.5, 1, 12.5, 2);
    AddTicketRow(2, 1, "5678", "Bread", 30, 1, 30, 1);
    // The pattern is the start of the second goods line, a space and the price 30.00 as eight
    // digits. The first line is already on the receipt when error 62 comes, so there is an open
    // document to cancel.
    printer->FailOnce(" 00003000", 62);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t42.5\t0\t0\t0"), "ERROR:Конец бумаги");
    const auto receipts = printer->Receipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_TRUE(receipts[0].cancelled);
    EXPECT_EQ(HistoryRows("sFlag IS NOT NULL"), 0);
    // The ticket rows are gone although printing failed, unlike after a refused number, when they
    // stay.
    EXPECT_EQ(TicketRows(), 0);
}

TEST_P(SparkTest, LinkFaults) {
    Start();
    const std::string info = Format("OK:45678901\t1\t%s", kName);
    // The printer's NAK: the same frame again.
    printer->NakNext();
    EXPECT_EQ(Command("GET_INFO:17"), info);
    // The refused frame and its repeat are both in the log.
    EXPECT_EQ(CountOf("S1"), 2u);
    const auto raw = printer->RawFrames();
    ASSERT_FALSE(raw.empty());
    // The check byte is the XOR of the command's bytes and the closing 0x03, without the opening
    // 0x02: 0x53, 0x31 and 0x03 give 0x61.
    EXPECT_EQ(raw.back(), std::string("\x02S1\x03") + char(0x53 ^ 0x31 ^ 0x03));
    // A damaged answer is NAKed and comes again.
    printer->CorruptNextAnswer();
    EXPECT_EQ(Command("GET_INFO:17"), info);
    // A busy printer is waited out and gets the command again.
    printer->BusyNext(3);
    EXPECT_EQ(Command("SERVICE:17;OPEN_DRAWER:"), "OK:");
    EXPECT_EQ(CountOf("w"), 2u);
    // A pending condition is cleared ("e") before the command goes again.
    printer->ConditionNext();
    EXPECT_EQ(Command("SERVICE:17;OPEN_DRAWER:"), "OK:");
    EXPECT_EQ(CountOf("e"), 1u);
    // The two sent for the busy printer are included; this exchange adds the refused command and
    // its repeat.
    EXPECT_EQ(CountOf("w"), 4u);
    // The link's own failures have texts of their own.
    printer->MemoryFaultNext();
    EXPECT_EQ(Command("SERVICE:17;OPEN_DRAWER:"), "ERROR:Ошибка фискальной памяти");
    // A delay of 200 ms is shorter than the quiet time of 300 ms, so the acknowledgement still
    // counts.
    printer->DelayNextAck(200ms);
    EXPECT_EQ(Command("SERVICE:17;OPEN_DRAWER:"), "OK:");
    printer->SetSilent(true);
    EXPECT_EQ(Command("SERVICE:17;OPEN_DRAWER:"), kNoAnswer);
    printer->SetSilent(false);
    // After the silence the same server must reach the printer again without a restart.
    EXPECT_EQ(Command("GET_INFO:17"), info);
}

TEST_P(SparkTest, PrinterThatHangsUpFailsAndTheServerGoesOn) {
    Start();
    // The simulator has to go before its line does.
    printer.reset();
    pty->HangUp();
    // Only the prefix is checked, as the exact text of this failure is not part of the test.
    EXPECT_EQ(Command("SERVICE:17;OPEN_DRAWER:").rfind("ERROR:", 0), 0u);
    // The server still answers: without a printer the number is empty and the state 0, but the
    // name is known.
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:\t0\t%s", kName));
}

SQLITE_ONLY(SparkTest);
