// The Felix-FB fiscal printer end to end: the printer simulator on a pty, the server's device in
// a real equipment table behind the control server, history in a real database.
#include "common/format.h"
#include "common/timeouts.h"
#include "tests/sim/felixfb/felixfb_sim.h"
#include "tests/support/fiscal/fiscal_fixture.h"
#include "tests/support/family/refused_commands.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kFelixType = 20;
// GET_INFO replies end with this name even when the printer does not answer, so the tests compare
// it as exact text.
const char* const kName = "ФР \"Феликс-ФБ\"";
// The access password 1003 is 0x10 0x03 in BCD: every frame shows its stuffing.
constexpr uint16_t kAccess = 1003;
// The simulator is built with this password. Reports asked for with 30 run, and the same request
// with 31 comes back as a wrong password.
constexpr long kAdmin = 30;

// Packs two decimal digits into each byte, filling from the last byte backwards, so short values
// get leading zeros: Bcd(2500, 5) gives 00 00 00 25 00. Digits that do not fit in the given bytes
// are dropped silently, so the caller must pass a wide enough field.
std::string Bcd(uint64_t value, size_t bytes) {
    std::string out(bytes, '\0');
    for (size_t i = bytes; i-- > 0; value /= 100) out[i] = char((((value % 100) / 10) << 4) | (value % 10));
    return out;
}

// Takes ints so that bytes above 0x7F and zero bytes can be listed plainly; a string literal would
// end at its first zero.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(char(b));
    return s;
}

}  // namespace

// Puts the simulator on the fixture's pty with a fixed factory number, receipt number, cashier and
// clock, so that whole replies can be compared. The server is not started here: each test calls
// Start or StartRegistered once it has prepared the printer.
class FelixFbTest : public FiscalPrinterTest {
protected:
    void SetUp() override {
        FiscalPrinterTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the pty is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // An ENQ repeated because its ACK came late meets a second ACK, which may then be taken
        // for the frame's: the wait for it is the normal path's too.
        AnswerTimeouts({{"felixfb.enq", 200}, {"felixfb.answer", 1500}, {"felixfb.report", 3000}});
        SetTimeout("felixfb.poll", 20);
        printer = std::make_unique<sim::FelixFbSim>(*pty, kAccess, kAdmin);
        WatchViolations(printer->ViolationRecord());
        printer->SetFactoryNumber(123456);
        printer->SetReceiptNumber(7);
        printer->SetCashier(4);
        // This clock is the source of the 20240315 and 102030 in the receipt replies.
        printer->SetClock(2024, 3, 15, 10, 20, 30);
    }
    void StopSimulator() override { printer.reset(); }
    // The server gets the same access password as the simulator, as text. With penny 1 amounts
    // travel in hundredths, with 0 in whole units.
    void Start(int penny = 1) { StartServer(kFelixType, std::to_string(kAccess), penny); }
    // Registered as cashier 5: the printer in registration mode.
    void StartRegistered() {
        // A failed ASSERT in this helper leaves only the helper; the calling test still runs on.
        Start();
        ASSERT_EQ(Command("OPEN_CASHIER:17\t5"), "OK:");
        ASSERT_EQ(printer->Mode(), 1);
    }
    // Looks for an exact match of the whole command anywhere in what the printer has received
    // since the test began. It proves neither the order nor the number of sendings.
    bool Sent(const std::string& command) {
        for (const std::string& c : printer->Commands())
            if (c == command) return true;
        return false;
    }
    // Counts commands by their first byte, whatever follows it; an empty command is passed over
    // before that byte is read.
    size_t CountOf(char code) {
        size_t n = 0;
        for (const std::string& c : printer->Commands()) n += !c.empty() && c[0] == code;
        return n;
    }

    std::unique_ptr<sim::FelixFbSim> printer;
};

class FelixFbOnBackends : public FelixFbTest {};

TEST_P(FelixFbOnBackends, ReceiptOfSeveralLinesPaidInCashAndByCard) {
    // The rows add up to 25 + 30 - 5 = 50, which the command pays as 30 in cash and 20 by card.
    // The fourth row is plain text and carries no money.
    StartRegistered();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 10, 2.5, 25, 2);
    AddTicketRow(2, 1, "5678", kFiscalBread, 30, 1, 30, 1);
    AddTicketRow(3, 2, "", "Скидка", 0, 1, -5, 1);
    AddTicketRow(4, 0, "", "Спасибо за покупку!!", 0, 0, 0, 1);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t30\t0\t0\t20"), "OK:7\t20240315\t102030");

    // Each registration is checked, then done; payments by card before cash; the close.
    const std::string milk = Bcd(2500, 5) + Bcd(1000, 5) + "\x02";
    // The first field is the row's sum, 25.00 as 2500, and the second a quantity of 1.000 as 1000,
    // followed by department 2. The real quantity of 2.5 reaches the paper only through the text
    // line checked below.
    EXPECT_TRUE(Sent("R\x01" + milk));
    // The explicit length keeps the zero byte, which would otherwise end the literal after the R.
    EXPECT_TRUE(Sent(std::string("R\x00", 2) + milk));
    // The discount of -5 goes out as its magnitude, 500, since the BCD field has no sign.
    EXPECT_TRUE(Sent(std::string("C\x00\x01\x01\x00", 5) + Bcd(500, 5)));
    EXPECT_TRUE(Sent("L" + Format("%20s", "2.500 X 10.00")));
    // Only the milk has a quantity line under its name; bread, with a quantity of 1, gets none.
    // The discount's name is not printed either.
    EXPECT_EQ(printer->Printed(), (std::vector<std::string>{kFiscalMilk, "       2.500 X 10.00", kFiscalBread,
                                                            "Спасибо за покупку!!"}));
    const auto receipts = printer->Receipts();
    ASSERT_EQ(receipts.size(), 1u);
    ASSERT_EQ(receipts[0].lines.size(), 3u);
    EXPECT_EQ(receipts[0].lines[1].price, 3000u);
    // The printer numbers the card 4 and cash 1, while the history rows below hold 3 and 0 for the
    // same payments.
    EXPECT_EQ(receipts[0].payments,
              (std::vector<std::pair<uint8_t, uint64_t>>{{4, 2000}, {1, 3000}}));

    EXPECT_EQ(HistoryRows("plu = '1234' AND q = 2.5 AND summa = 25 AND operationType = 1"), 1);
    EXPECT_EQ(HistoryRows("operationType = 2 AND summa = -5"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 0 AND summa = 30"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 3 AND summa = 20"), 1);
    // Five rows are two sales, one discount and two payments; the text row leaves none. The
    // operator is 4, the cashier the printer reports, not the 5 of the command.
    EXPECT_EQ(HistoryRows("sFlag IS NULL AND ticketNumber = '7' AND factoryNumber = '00123456' AND operator = 4"), 5);
    // History keeps the time to the minute: the printer's 10:20:30 is stored as 10:20:00, although
    // the reply carries the seconds.
    EXPECT_NE(db->Scalar("SELECT MIN(hDate) FROM history").find("2024-03-15 10:20:00"), std::string::npos);
    EXPECT_EQ(TicketRows(), 0);
}

SQL_BACKENDS(FelixFbOnBackends);

TEST_P(FelixFbTest, RefundRegistersReturnsAndWritesNegativeRowsWithoutPayments) {
    StartRegistered();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t1\t12.5\t0\t0\t0"), "OK:7\t20240315\t102030");
    // A return has the price and quantity fields of a sale but ends there: the row's department 2
    // is not sent.
    EXPECT_TRUE(Sent(std::string("W\x00", 2) + Bcd(1250, 5) + Bcd(1000, 5)));
    EXPECT_EQ(CountOf('R'), 0u);
    // The ticket row is positive; the sign is turned only when the history is written.
    EXPECT_EQ(HistoryRows("q = -1 AND summa = -12.5 AND documentType = 1 AND sFlag IS NULL"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4"), 0);
}

TEST_P(FelixFbTest, LongNamePrintsTwoLinesOfTwentyAndTheRestIsDropped) {
    StartRegistered();
    // Fifty characters: the As and Bs fill two lines of twenty, and the ten Cs must not appear on
    // a third.
    const std::string name = std::string(20, 'A') + std::string(20, 'B') + std::string(10, 'C');
    AddTicketRow(1, 1, "", name, 3, 1, 3, 1);
    ASSERT_EQ(Command("PRINT_TICKET:17\t5\t0\t3\t0\t0\t0"), "OK:7\t20240315\t102030");
    EXPECT_EQ(printer->Printed(), (std::vector<std::string>{std::string(20, 'A'), std::string(20, 'B')}));
}

TEST_P(FelixFbTest, ReceiptOutsideRegistrationIsRefusedAndTheTicketDropped) {
    // No cashier is opened, so the printer is not in registration mode when the receipt arrives.
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5\t0\t0\t0"), "ERROR:Команда не реализуется в данном режиме ККМ");
    EXPECT_EQ(TicketRows(), 0);
    EXPECT_EQ(CountOf('R'), 0u);
}

TEST_P(FelixFbTest, ReceiptLeftOpenIsCancelledWithItsRowsBeforePrinting) {
    StartRegistered();
    printer->LeaveReceiptOpen();
    // Stands for a row of the receipt left open: the '*' in sFlag marks it as unconfirmed, where
    // rows of a finished receipt have NULL. Cancelling must delete it, or a sale that never closed
    // would stay in the history.
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, q, operationType, department, paymentType, documentType,"
                         " operator, summa, plu, sFlag) VALUES (17, '', 1, 1, 1, 0, 0, 0, 1, '5678', '*')"));
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5\t0\t0\t0"), "OK:7\t20240315\t102030");
    EXPECT_EQ(printer->Cancels(), 1);
    EXPECT_EQ(HistoryRows("plu = '5678'"), 0);
    EXPECT_EQ(HistoryRows("plu = '1234' AND sFlag IS NULL"), 1);
}

TEST_P(FelixFbTest, FailedLineCancelsTheReceiptAndTakesItsRowsBack) {
    StartRegistered();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    AddTicketRow(2, 2, "", "Скидка", 0, 1, -50, 1);
    // The milk is already registered when the discount fails, so there is something to undo on the
    // printer, in the history and in the stock.
    printer->FailOnce('C', 123);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5\t0\t0\t0"), "ERROR:Неверная величина скидки / надбавки");
    EXPECT_EQ(printer->Cancels(), 1);
    EXPECT_TRUE(printer->Receipts().empty());
    EXPECT_EQ(HistoryRows(), 0);
    EXPECT_DOUBLE_EQ(Stock("1234"), 10);
    EXPECT_EQ(TicketRows(), 0);
}

TEST_P(FelixFbTest, ServiceSubCommands) {
    struct Case {
        const char* command;
        const char* reply;
    };
    // In hundredths, so the first GET_DRAWERSUMMA reads 1234.56.
    printer->SetDrawerCash(123456);
    StartRegistered();
    // The order matters, as the cases share one printer. The drawer goes from 1234.56 up by 100.50
    // and down by 0.50 to 1334.56, the payout of 100000 being refused in between, and the date and
    // time are read back after they are set.
    const Case cases[] = {
        {"SERVICE:17;X_REPORT:30\t0", "OK:"},
        {"SERVICE:17;X_REPORT:30\t4", "OK:"},
        {"SERVICE:17;X_REPORT:30\t5", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:17;Z_REPORT:30\t1", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:17;X_REPORT:31\t0", "ERROR:Неверный пароль"},
        {"SERVICE:17;GET_DRAWERSUMMA:", "OK:1234.56"},
        {"SERVICE:17;CASH_IN:5\t100.5", "OK:"},
        {"SERVICE:17;CASH_OUT:5\t0.5", "OK:"},
        {"SERVICE:17;CASH_OUT:5\t100000", "ERROR:В ККМ нет денег для выплаты"},
        {"SERVICE:17;GET_DRAWERSUMMA:", "OK:1334.56"},
        {"SERVICE:17;Z_REPORT:30\t0", "OK:"},
        {"SERVICE:17;SET_DATE:31\t1\t2024", "OK:"},
        {"SERVICE:17;SET_TIME:23\t59\t58", "OK:"},
        {"SERVICE:17;GET_DATE:", "OK:31.01.2024"},
        {"SERVICE:17;GET_TIME:", "OK:23:59:58"},
        {"SERVICE:17;OPEN_DRAWER:", "OK:"},
        {"SERVICE:17;SEND_TODISPLAY:Привет", "OK:"},
        {"SERVICE:17;SEND_TODISPLAY:", "OK:"},
        {"SERVICE:17;REPEAT_TICKET:", "ERROR:Команда не поддерживается данным устройством"},
    };
    for (const Case& c : cases) EXPECT_EQ(Command(c.command), c.reply) << c.command;
    // Report types 0 and 4 run as X1 and X5. The refused types and the wrong password leave no
    // report behind.
    EXPECT_EQ(printer->Reports(), (std::vector<std::string>{"X1", "X5", "Z"}));
    // Reports come back to registration with the cashier's password.
    EXPECT_EQ(printer->Mode(), 1);
    // The reports ran under password 30, yet the mode is entered again with the cashier's 5.
    EXPECT_EQ(printer->ModePassword(), 5);
    EXPECT_TRUE(Sent(std::string("I\x00", 2) + Bcd(10050, 5)));
    // The date needed confirming: sent twice.
    EXPECT_EQ(CountOf('d'), 2u);
    // The date goes as one BCD byte each for day, month and the year's last two digits.
    EXPECT_TRUE(Sent(Bytes({'d', 0x31, 0x01, 0x24})));
    EXPECT_EQ(printer->Clock(), "2024-01-31 23:59:58");
    // The same 1334.56 as before the Z report, which does not empty the drawer here.
    EXPECT_EQ(printer->DrawerCash(), 133456u);
    EXPECT_EQ(printer->DrawerOpened(), 1);
    // The empty text was answered OK but put nothing on the display.
    EXPECT_EQ(printer->Display(), (std::vector<std::string>{"Привет"}));
    EXPECT_EQ(Command("CLOSE_CASHIER:17"), "OK:");
    EXPECT_EQ(printer->Mode(), 0);
    EXPECT_EQ(HistoryRows(), 0);
}

// Every number a command carries is read strictly and held against the printer's BCD field (5
// bytes of a sum, 4 of a password, one of each clock field) before the printer is asked anything.
TEST_P(FelixFbTest, CommandNumbersThatAreNoNumbersOrDoNotFitReachNothing) {
    printer->SetDrawerCash(1000);
    StartRegistered();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    const std::string format = "ERROR:Неправильный формат команды", sum = "ERROR:Неверная цена (сумма)";
    // Text that is not a plain decimal number gets the format error, while a number too large for
    // its field, even one of twenty digits, gets that field's own error. A sum holds ten digits,
    // so 99999999.99 fits and 100000000.00 does not; a password holds eight.
    const std::vector<RefusedCommand> refused = {
        {"SERVICE:17;Z_REPORT:30\tx", format},
        {"SERVICE:17;Z_REPORT:30\t0x0", format},
        {"SERVICE:17;X_REPORT:30\t", format},
        {"SERVICE:17;Z_REPORT:99999999999999999999", "ERROR:Неверный пароль"},
        {"SERVICE:17;Z_REPORT:30\t99999999999999999999", "ERROR:Неверный тип отчета"},
        {"SERVICE:17;Z_REPORT:100000000\t0", "ERROR:Неверный пароль"},
        {"SERVICE:17;X_REPORT:-30\t0", "ERROR:Неверный пароль"},
        {"SERVICE:17;CASH_IN:5\t1e3", format},
        {"SERVICE:17;CASH_IN:5\tx", format},
        {"SERVICE:17;CASH_IN:5\t", format},
        {"SERVICE:17;CASH_OUT:5", format},
        {"SERVICE:17;CASH_IN:5\t100000000.00", sum},
        {"SERVICE:17;CASH_OUT:5\t-100000000.00", sum},
        {"SERVICE:17;SET_DATE:31\t1\t24", "ERROR:Неверная дата"},
        {"SERVICE:17;SET_DATE:31\t1\t2124", "ERROR:Неверная дата"},
        {"SERVICE:17;SET_DATE:131\t1\t2024", "ERROR:Неверная дата"},
        {"SERVICE:17;SET_DATE:31\t1", "ERROR:Неверная дата"},
        {"SERVICE:17;SET_DATE:31\t1\t", format},
        {"SERVICE:17;SET_TIME:23\t60x\t0", format},
        {"SERVICE:17;SET_TIME:123\t0\t0", "ERROR:Неверное время"},
        {"SERVICE:17;SET_TIME:23\t59\t-1", "ERROR:Неверное время"},
        {"OPEN_CASHIER:17\t5x", format},
        {"OPEN_CASHIER:17\t100000000", "ERROR:Неверный пароль"},
        {"PRINT_TICKET:17\t5\t0\t100000000.00", sum},
        {"PRINT_TICKET:17\t5\t0\t12.5\t-1\t0\t0", sum},
        {"PRINT_TICKET:17\t5\t256\t12.5", "ERROR:Неверный тип чека"},
    };
    // The second callback counts the frames the printer has received, so a refusal passes only if
    // it caused no traffic at all.
    ExpectRefusedUnsent(refused, [&](const std::string& line) { return Command(line); },
                        [&] { return printer->RawFrames().size(); });
    EXPECT_TRUE(printer->Reports().empty());
    EXPECT_TRUE(printer->Receipts().empty());
    EXPECT_EQ(printer->DrawerCash(), 1000u);
    EXPECT_EQ(printer->Mode(), 1) << "still registered with its cashier";
    EXPECT_EQ(TicketRows(), 1) << "a refused receipt keeps its rows";

    // A row's sum is held against its field before the receipt starts.
    AddTicketRow(2, 1, "5678", kFiscalBread, 100000000, 1, 100000000, 1);
    // The command's own amount is valid here; only the second row is too large, and it must stop
    // the receipt before the first row is registered.
    const size_t before = printer->RawFrames().size();
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5"), sum);
    EXPECT_EQ(printer->RawFrames().size(), before);
    EXPECT_EQ(TicketRows(), 2);

    // The widest sums that fit, and a negative amount's meaning: the cash goes the other way.
    ASSERT_TRUE(db->Exec("UPDATE ticket SET price = 99999999.99, summa = 99999999.99 WHERE npp = 2"));
    // Leaves one row whose sum equals the cash paid.
    ASSERT_TRUE(db->Exec("DELETE FROM ticket WHERE npp = 1"));
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t99999999.99"), "OK:7\t20240315\t102030");
    ASSERT_EQ(printer->Receipts().size(), 1u);
    // 99999999.99 becomes 9999999999, which fills all ten digits of the field.
    EXPECT_TRUE(Sent(Bytes({'R', 1}) + Bcd(9999999999, 5) + Bcd(1000, 5) + '\x01'));
    EXPECT_TRUE(Sent(Bytes({0x99, 1, 1}) + Bcd(9999999999, 5)));
    EXPECT_EQ(Command("SERVICE:17;CASH_OUT:5\t-0.01"), "OK:");
    // Paying out -0.01 is sent as the command CASH_IN uses, with the positive amount 1.
    EXPECT_TRUE(Sent(std::string("I\x00", 2) + Bcd(1, 5)));
    EXPECT_EQ(Command("SERVICE:17;SET_DATE:1\t2\t2099"), "OK:");
    EXPECT_TRUE(Sent(Bytes({'d', 0x01, 0x02, 0x99})));
}

TEST_P(FelixFbTest, WithoutPenniesAmountsAreWholeUnits) {
    printer->SetDrawerCash(123456);
    Start(0);
    ASSERT_EQ(Command("OPEN_CASHIER:17\t5"), "OK:");
    EXPECT_EQ(Command("SERVICE:17;GET_DRAWERSUMMA:"), "OK:123456");
    EXPECT_EQ(Command("SERVICE:17;CASH_IN:5\t250"), "OK:");
    // 250 stays 250; with pennies it would have gone out as 25000.
    EXPECT_TRUE(Sent(std::string("I\x00", 2) + Bcd(250, 5)));
}

TEST_P(FelixFbTest, InterruptedReports) {
    StartRegistered();
    // Paper running out has a text of its own; a report that simply does not finish gets the
    // shorter one.
    printer->PaperOutInNextReport();
    EXPECT_EQ(Command("SERVICE:17;Z_REPORT:30\t0"), "ERROR:Отчет прерван. Нет бумаги");
    printer->ReportNeverEnds();
    EXPECT_EQ(Command("SERVICE:17;X_REPORT:30\t0"), "ERROR:Отчет прерван");
}

TEST_P(FelixFbTest, GetInfoReadsTheFactoryNumberRegister) {
    Start();
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00123456\t1\t%s", kName));
    // STX, the password 10 03 stuffed, 0x91 0x16 0 0, ETX, the XOR of all after STX.
    const std::string body = Bytes({0x10, 0x10, 0x10, 0x03, 0x91, 0x16, 0, 0, 0x03});
    // The XOR runs over the stuffed bytes, doubled 0x10 included, and over ETX but not STX; for
    // this body it comes to 0x97.
    uint8_t x = 0;
    for (char c : body) x ^= uint8_t(c);
    const auto raw = printer->RawFrames();
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), "\x02" + body + char(x));
}

TEST_P(FelixFbTest, LinkFaults) {
    Start();
    // A damaged answer is refused with NAK; the printer sends it again.
    printer->CorruptNextAnswer();
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00123456\t1\t%s", kName));
    printer->SplitNextAnswer(2, 20ms);
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00123456\t1\t%s", kName));
    // A late answer fails its command and is not taken by the next one.
    ShortenTimeouts({{"felixfb.answer", 1500}});
    // The answer comes 700 ms after the 1500 ms wait has ended, so it is still on its way when the
    // command has already failed.
    printer->DelayNextAnswer(2200ms);
    EXPECT_EQ(Command("SERVICE:17;GET_TIME:"), "ERROR:Нет связи с КСА");
    AnswerTimeouts({{"felixfb.answer", 1500}});
    // Returning the time, not an error, shows that the stale answer was discarded.
    EXPECT_EQ(Command("SERVICE:17;GET_TIME:"), "OK:10:20:30");
    // A status that is not one.
    printer->AnswerOnce('?', "X");
    EXPECT_EQ(Command("SERVICE:17;GET_TIME:"), "ERROR:Ответ не распознан");
    // A command longer than 200 bytes is not sent.
    EXPECT_EQ(Command("SERVICE:17;SEND_TODISPLAY:" + std::string(250, 'x')), "ERROR:Нет связи с КСА");
    EXPECT_TRUE(printer->Display().empty());
}

TEST_P(FelixFbTest, SilentPrinterFailsAfterTenEnqs) {
    Start();
    ShortenTimeouts({{"felixfb.enq", 200}});
    printer->SetSilent(true);
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    // A printer that does not answer is no error for GET_INFO: the number is empty and the state
    // is 0 instead of 1.
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:\t0\t%s", kName));
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5\t0\t0\t0"), "ERROR:Нет связи с КСА");
    // The rows go even though nothing was printed, unlike those of a command refused for its
    // numbers.
    EXPECT_EQ(TicketRows(), 0);
    printer->SetSilent(false);
    AnswerTimeouts({{"felixfb.enq", 200}});
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00123456\t1\t%s", kName));
}

TEST_P(FelixFbTest, PrinterThatHangsUpFailsAndTheServerGoesOn) {
    Start();
    // The simulator works on the pty, so it is destroyed before the line is hung up.
    printer.reset();
    pty->HangUp();
    // Tests only the prefix, so any error text will do.
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:").rfind("ERROR:", 0), 0u);
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:\t0\t%s", kName));
}

SQLITE_ONLY(FelixFbTest);
