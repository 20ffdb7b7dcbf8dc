// The Shtrih-FR-F fiscal printer end to end: the printer simulator on a pty, the server's device
// in a real equipment table behind the control server, history and stock in a real database.
#include <atomic>
#include <set>
#include <thread>

#include "common/format.h"
#include "common/timeouts.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/shtrihfr/shtrihfr_sim.h"
#include "tests/support/fiscal/fiscal_fixture.h"
#include "tests/support/family/refused_commands.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kShtrihType = 17;
const char* const kName = "ФР \"Штрих-ФР-Ф\"";

std::string Le(uint64_t v, size_t width) {
    std::string s;
    for (size_t i = 0; i < width; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

std::string Message(uint8_t code, uint32_t password, const std::string& data = {}) {
    return std::string(1, char(code)) + Le(password, 4) + data;
}

std::string Zeros(size_t n) { return std::string(n, '\0'); }

std::string Padded(const std::string& text, size_t width) {
    std::string s = text;
    s.resize(width, '\0');
    return s;
}

}  // namespace

class ShtrihTest : public FiscalPrinterTest {
protected:
    void SetUp() override {
        FiscalPrinterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The ENQ again after a silence is the designed second at least; the answer waits out
        // two of them (an ENQ the device acknowledges, LinkFaults).
        AnswerTimeouts({{"shtrihfr.silence", 100}, {"shtrihfr.answer", 4000}});
        SetTimeout("shtrihfr.print_wait", 1500);
        printer = std::make_unique<sim::ShtrihSim>(*pty);
        WatchViolations(printer->ViolationRecord());
        printer->SetFactoryNumber(123456);
        printer->SetDocumentNumber(41);
        printer->SetOperator(3);
        printer->SetClock(2024, 3, 15, 10, 20, 30);
    }
    void StopSimulator() override { printer.reset(); }
    void Start(int penny = 1) { StartServer(kShtrihType, "30", penny); }
    bool Sent(const std::string& message) {
        for (const std::string& r : printer->Requests())
            if (r == message) return true;
        return false;
    }
    size_t CountOf(uint8_t code) {
        size_t n = 0;
        for (uint8_t c : printer->Codes()) n += c == code;
        return n;
    }

    std::unique_ptr<sim::ShtrihSim> printer;
};

class ShtrihOnBackends : public ShtrihTest {};

TEST_P(ShtrihOnBackends, ReceiptOfSeveralLinesPaidInCashAndByCard) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 10, 2.5, 25, 2);
    AddTicketRow(2, 1, "5678", kFiscalBread, 30, 1, 30, 1);
    AddTicketRow(3, 2, "", "Скидка", 0, 1, -5, 1);
    AddTicketRow(4, 0, "", "Спасибо за покупку", 0, 0, 0, 255);
    AddTicketRow(5, 3, "", "", 0, 0, 0, 1);
    EXPECT_EQ(Command("PRINT_TICKET:17\t7\t0\t30\t0\t0\t20"), "OK:42\t15.03.2024\t10:20:30");

    // The wire: the receipt's own password, the quantity printed as a line, one unit of the sum.
    EXPECT_TRUE(Sent(Message(0x8D, 7, std::string(1, '\0'))));
    EXPECT_TRUE(Sent(Message(0x17, 7, "\x02" + Padded(Format("%-36s", "2.500 X 10.00"), 40))));
    EXPECT_TRUE(Sent(Message(0x80, 7, Le(1000, 5) + Le(2500, 5) + "\x02" + Zeros(4) + Padded(kFiscalMilk, 40))));
    EXPECT_TRUE(Sent(Message(0x86, 7, Le(500, 5) + Zeros(4) + Padded("Скидка", 40))));
    EXPECT_TRUE(Sent(Message(0x89, 7)));
    EXPECT_TRUE(Sent(Message(0x85, 7, Le(3000, 5) + Le(0, 5) + Le(0, 5) + Le(2000, 5) + Zeros(6) + Zeros(40))));

    // The printer holds the receipt.
    const auto receipts = printer->Receipts();
    ASSERT_EQ(receipts.size(), 1u);
    ASSERT_EQ(receipts[0].lines.size(), 3u);
    EXPECT_EQ(receipts[0].lines[1].amount, 3000u);
    EXPECT_EQ(receipts[0].lines[1].department, 1);
    EXPECT_EQ(receipts[0].cash, 3000u);
    EXPECT_EQ(receipts[0].card, 2000u);
    EXPECT_FALSE(printer->ReceiptOpen());
    const auto control = printer->ControlTape();
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0], "Спасибо за покупку");

    // History: the lines, the payments, all closed with the receipt's number and date.
    EXPECT_EQ(HistoryRows("plu = '1234' AND q = 2.5 AND summa = 25 AND price = 10 AND operationType = 1"), 1);
    EXPECT_EQ(HistoryRows("plu = '5678' AND q = 1 AND summa = 30"), 1);
    EXPECT_EQ(HistoryRows("operationType = 2 AND summa = -5"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 0 AND summa = 30"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 3 AND summa = 20"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4"), 2);
    EXPECT_EQ(HistoryRows("sFlag IS NULL AND ticketNumber = '42' AND factoryNumber = '00123456' AND operator = 3"), 5);
    EXPECT_NE(db->Scalar("SELECT MIN(hDate) FROM history").find("2024-03-15 10:20:30"), std::string::npos);
    EXPECT_EQ(TicketRows(), 0);
}

SQL_BACKENDS(ShtrihOnBackends);

// A receipt's password is read once from PRINT_TICKET and goes with every frame of the receipt:
// written with a leading zero in eleven characters it is 4000000000 in the lines too, not the
// number of its first ten characters (400000000).
TEST_P(ShtrihTest, AReceiptsPasswordIsTheSameInEveryFrame) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 10, 1, 10, 2);
    AddTicketRow(2, 0, "", "Спасибо", 0, 0, 0, 1);
    AddTicketRow(3, 3, "", "", 0, 0, 0, 1);
    EXPECT_EQ(Command("PRINT_TICKET:17\t04000000000\t0\t10\t0\t0\t0"), "OK:42\t15.03.2024\t10:20:30");
    std::set<uint8_t> codes;
    for (const std::string& r : printer->Requests()) {
        if (uint8_t(r[0]) == 0x6B) continue;   // the error text goes without a password
        codes.insert(uint8_t(r[0]));
        EXPECT_EQ(sim::Hex(r.substr(1, 4)), sim::Hex(Le(4000000000u, 4))) << sim::Hex(r);
    }
    EXPECT_EQ(codes, (std::set<uint8_t>{0x10, 0x11, 0x17, 0x80, 0x85, 0x89, 0x8D}));
}

// The row's password (compsw) fills the four bytes of the commands that take it: the widest goes
// whole; one beyond would be another password, so such a row makes no device, and the log names
// the setting but never writes a password.
TEST_P(ShtrihTest, TheRowsPasswordFillsItsFourBytesOrTheRowMakesNoDevice) {
    StartServer(kShtrihType, "4294967295");
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "OK:15.03.2024");
    EXPECT_TRUE(Sent(Message(0x11, UINT32_MAX)));
    for (const char* beyond : {"4294967296", "-1", "1e3"}) {
        EXPECT_FALSE(RemadeWith(kFiscalEqId, "compsw", Format("'%s'", beyond))) << beyond;
        EXPECT_TRUE(RefusalLogged(kFiscalEqId, "Пароль сис. администр.", "")) << beyond;
        EXPECT_FALSE(RefusalLogged(kFiscalEqId, "Пароль сис. администр.", beyond)) << beyond;
    }
}

TEST_P(ShtrihTest, RefundOpensAReturnReceiptAndWritesNegativeRowsWithoutPayments) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:17\t7\t1\t12.5\t0\t0\t0"), "OK:42\t15.03.2024\t10:20:30");
    EXPECT_TRUE(Sent(Message(0x8D, 7, "\x02")));
    EXPECT_EQ(CountOf(0x82), 1u);
    EXPECT_EQ(CountOf(0x80), 0u);
    EXPECT_EQ(HistoryRows("q = -1 AND summa = -12.5 AND documentType = 1 AND sFlag IS NULL"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4"), 0);
    ASSERT_EQ(printer->Receipts().size(), 1u);
    EXPECT_EQ(printer->Receipts()[0].kind, 2);
}

TEST_P(ShtrihTest, TextDocumentPrintsEveryRowAsLinesOfThirtySixCharacters) {
    Start();
    const std::string name(45, 'A');
    AddTicketRow(1, 1, "", name, 0, 1, 0, 1);
    AddTicketRow(2, 0, "", "Спасибо", 0, 0, 0, 1);
    EXPECT_EQ(Command("PRINT_TICKET:17\t7\t10\t0\t0\t0\t0"), "OK:42\t15.03.2024\t10:20:30");
    EXPECT_EQ(printer->Tape(), (std::vector<std::string>{std::string(36, 'A'), std::string(9, 'A'), "Спасибо"}));
    EXPECT_EQ(CountOf(0x8D) + CountOf(0x85) + CountOf(0x80), 0u);
    EXPECT_EQ(HistoryRows(), 0);
    EXPECT_EQ(TicketRows(), 0);
}

TEST_P(ShtrihTest, GoodsCommandLengthFollowsTheName) {
    struct Case {
        size_t name, message;
    };
    // The ticket keeps 60 characters of a name.
    const Case cases[] = {{40, 60}, {45, 66}, {60, 81}};
    Start();
    for (const Case& c : cases) {
        AddTicketRow(1, 1, "", std::string(c.name, 'N'), 1, 1, 1, 1);
        ASSERT_EQ(Command("PRINT_TICKET:17\t7\t0\t1\t0\t0\t0").rfind("OK:", 0), 0u);
        size_t size = 0;
        for (const std::string& r : printer->Requests())
            if (!r.empty() && uint8_t(r[0]) == 0x80) size = r.size();
        EXPECT_EQ(size, c.message) << c.name;
    }
}

TEST_P(ShtrihTest, ServiceSubCommands) {
    struct Case {
        const char* command;
        const char* reply;
    };
    printer->SetDrawerCash(123456);
    Start();
    const Case cases[] = {
        {"SERVICE:17;X_REPORT:5\t0", "OK:"},
        {"SERVICE:17;X_REPORT:5\t1", "OK:"},
        {"SERVICE:17;X_REPORT:5\t2", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:17;Z_REPORT:5\t1", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:17;GET_DRAWERSUMMA:5", "OK:1234.56"},
        {"SERVICE:17;CASH_IN:5\t100.5", "OK:"},
        {"SERVICE:17;CASH_OUT:5\t0.5", "OK:"},
        {"SERVICE:17;GET_DRAWERSUMMA:5", "OK:1334.56"},
        {"SERVICE:17;CASH_OUT:5\t100000", "ERROR:Не хватает наличности в кассе"},
        {"SERVICE:17;SET_DATE:31\t1\t2024", "ERROR:Необходимо закрыть смену"},
        {"SERVICE:17;Z_REPORT:5\t0", "OK:"},
        {"SERVICE:17;Z_REPORT:5\t0", "ERROR:Смена уже закрыта"},
        {"SERVICE:17;SET_DATE:31\t1\t2024", "OK:"},
        {"SERVICE:17;SET_TIME:23\t59\t58", "OK:"},
        {"SERVICE:17;GET_DATE:", "OK:31.01.2024"},
        {"SERVICE:17;GET_TIME:", "OK:23:59:58"},
        {"SERVICE:17;REPEAT_TICKET:5", "OK:"},
        {"SERVICE:17;OPEN_DRAWER:5", "OK:"},
        {"SERVICE:17;SEND_TODISPLAY:text", "ERROR:Команда не поддерживается данным устройством"},
        {"OPEN_CASHIER:17\t5", "OK:"},
        {"CLOSE_CASHIER:17", "OK:"},
    };
    for (const Case& c : cases) EXPECT_EQ(Command(c.command), c.reply) << c.command;
    EXPECT_EQ(printer->Reports(), (std::vector<uint8_t>{0x40, 0x42, 0x41, 0x8C}));
    // Reports and cash take the command's password, the clock the row's.
    EXPECT_TRUE(Sent(Message(0x40, 5)));
    EXPECT_TRUE(Sent(Message(0x50, 5, Le(10050, 5))));
    EXPECT_TRUE(Sent(Message(0x51, 5, Le(50, 5))));
    EXPECT_TRUE(Sent(Message(0x22, 30, "\x1F\x01\x18")));
    EXPECT_TRUE(Sent(Message(0x23, 30, "\x1F\x01\x18")));
    EXPECT_TRUE(Sent(Message(0x21, 30, "\x17\x3B\x3A")));
    EXPECT_EQ(printer->Clock(), "2024-01-31 23:59:58");
    EXPECT_EQ(printer->DrawerCash(), 133456u);
    EXPECT_EQ(printer->DrawerOpened(), 1);
    EXPECT_EQ(printer->Shift(), 1);
    EXPECT_EQ(HistoryRows(), 0);
}

// Every number a command carries is read strictly and held against the printer's field (a 4-byte
// password, 5-byte sums, the clock's bytes, the year's distance from 2000) before the printer is
// asked anything at all.
TEST_P(ShtrihTest, CommandNumbersThatAreNoNumbersOrDoNotFitReachNothing) {
    printer->SetDrawerCash(1000);
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    const std::string format = "ERROR:Неправильный формат команды";
    const std::string wrong = "ERROR:Невозможно выполнить команду. Ошибка в данных.";
    const std::vector<RefusedCommand> refused = {
        {"SERVICE:17;Z_REPORT:5\tx", format},
        {"SERVICE:17;Z_REPORT:5\t0x1", format},
        {"SERVICE:17;Z_REPORT:5\t", format},
        {"SERVICE:17;X_REPORT:5\t1e0", format},
        {"SERVICE:17;Z_REPORT:abc\t0", format},
        {"SERVICE:17;Z_REPORT:4294967296\t0", wrong},
        {"SERVICE:17;CASH_IN:5\t1e3", format},
        {"SERVICE:17;CASH_IN:5\tx", format},
        {"SERVICE:17;CASH_IN:5\t", format},
        {"SERVICE:17;CASH_IN:5", format},
        {"SERVICE:17;CASH_OUT:5\tinf", format},
        {"SERVICE:17;CASH_IN:5\t10995116277.76", wrong},
        {"SERVICE:17;CASH_OUT:5\t-10995116277.76", wrong},
        {"SERVICE:17;REPEAT_TICKET:5x", format},
        {"SERVICE:17;OPEN_DRAWER:-1", wrong},
        {"SERVICE:17;GET_DRAWERSUMMA:0x5", format},
        {"SERVICE:17;SET_DATE:31\t1\t24", wrong},
        {"SERVICE:17;SET_DATE:31\t1\t2256", wrong},
        {"SERVICE:17;SET_DATE:256\t1\t2024", wrong},
        {"SERVICE:17;SET_DATE:31\t1", wrong},
        {"SERVICE:17;SET_DATE:31\t1\t", format},
        {"SERVICE:17;SET_TIME:23\t59\t-1", wrong},
        {"SERVICE:17;SET_TIME:23\t 59\t0", format},
        {"OPEN_CASHIER:17\tx5", format},
        {"PRINT_TICKET:17\t5\t0\t10995116277.76", wrong},
        {"PRINT_TICKET:17\t5\t0\t10\t0\t0\t-0.01", wrong},
        {"PRINT_TICKET:17\t5\t256\t10", wrong},
        {"PRINT_TICKET:17\tabc\t0\t10", format},
        {"PRINT_TICKET:17\t4294967296\t0\t10", wrong},
    };
    ExpectRefusedUnsent(refused, [&](const std::string& line) { return Command(line); },
                        [&] { return printer->Requests().size() + printer->Enqs(); });
    EXPECT_TRUE(printer->Reports().empty());
    EXPECT_TRUE(printer->Receipts().empty());
    EXPECT_EQ(printer->DrawerCash(), 1000u);
    EXPECT_EQ(TicketRows(), 1) << "a refused receipt keeps its rows";

    // A row's sum is held against the price field too, before the receipt opens.
    AddTicketRow(2, 1, "5678", kFiscalBread, 10995116277.76, 1, 10995116277.76, 1);
    const size_t before = printer->Requests().size();
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t10"), wrong);
    EXPECT_EQ(printer->Requests().size(), before);
    EXPECT_EQ(TicketRows(), 2);

    // The widest sums the fields hold, and a negative amount's meaning: cash goes the other way.
    ASSERT_TRUE(db->Exec("UPDATE ticket SET price = 10995116277.75, summa = 10995116277.75 WHERE npp = 2"));
    ASSERT_TRUE(db->Exec("DELETE FROM ticket WHERE npp = 1"));
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t10995116277.75"), "OK:42\t15.03.2024\t10:20:30");
    ASSERT_EQ(printer->Receipts().size(), 1u);
    const sim::ShtrihReceipt r = printer->Receipts()[0];
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].amount, 1099511627775u);
    EXPECT_EQ(r.cash, 1099511627775u);
    EXPECT_EQ(Command("SERVICE:17;CASH_OUT:5\t-0.01"), "OK:");
    EXPECT_TRUE(Sent(Message(0x50, 5, Le(1, 5))));
    EXPECT_EQ(Command("SERVICE:17;OPEN_DRAWER: "), "OK:") << "a blank password is none";
    EXPECT_TRUE(Sent(Message(0x28, 0, std::string(1, '\0'))));
}

TEST_P(ShtrihTest, DrawerSumWithoutPennies) {
    printer->SetDrawerCash(123456);
    Start(0);
    EXPECT_EQ(Command("SERVICE:17;GET_DRAWERSUMMA:5"), "OK:123456");
}

TEST_P(ShtrihTest, GetInfoAnswersTheFactoryNumber) {
    Start();
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00123456\t1\t%s", kName));
    EXPECT_TRUE(Sent(Message(0x11, 30)));
}

TEST_P(ShtrihTest, FailedReceiptIsAnnulledAndItsRowsTakenBack) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 2, 25, 2);
    // The close fails after the line was registered and written.
    printer->FailOnce(0x85, sim::kSimNoCash);
    EXPECT_EQ(Command("PRINT_TICKET:17\t7\t0\t25\t0\t0\t0"), "ERROR:Не хватает наличности в кассе");
    EXPECT_EQ(CountOf(0x88), 1u);
    EXPECT_FALSE(printer->ReceiptOpen());
    EXPECT_TRUE(printer->Receipts().empty());
    EXPECT_EQ(HistoryRows(), 0);
    EXPECT_DOUBLE_EQ(Stock("1234"), 10);
    EXPECT_EQ(TicketRows(), 0);

    // A failure of the opening: the same, with the opening's error.
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    printer->FailOnce(0x8D, sim::kSimBadMode);
    EXPECT_EQ(Command("PRINT_TICKET:17\t7\t0\t12.5\t0\t0\t0"), "ERROR:Команда не поддерживается в данном режиме");
    EXPECT_EQ(CountOf(0x80), 1u);
    EXPECT_EQ(TicketRows(), 0);
}

TEST_P(ShtrihTest, ShiftOverTwentyFourHoursRefusesTheReceipt) {
    printer->SetMode(sim::ShtrihSim::kModeDayOver);
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:17\t7\t0\t12.5\t0\t0\t0"), "ERROR:Время изменилось более чем на 24 часа");
    EXPECT_EQ(CountOf(0x8D), 0u);
    EXPECT_EQ(TicketRows(), 0);
}

TEST_P(ShtrihTest, BusyPrinterGetsTheCommandAgain) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    printer->SetPrintingPolls(3);
    printer->FailOnce(0x80, sim::kSimBusy);
    EXPECT_EQ(Command("PRINT_TICKET:17\t7\t0\t12.5\t0\t0\t0").rfind("OK:", 0), 0u);
    EXPECT_EQ(CountOf(0x80), 2u);
    ASSERT_EQ(printer->Receipts().size(), 1u);
    EXPECT_EQ(printer->Receipts()[0].lines.size(), 1u);
}

TEST_P(ShtrihTest, PaperOutInTheMiddleOfAReceiptAndTheRecovery) {
    SetTimeout("shtrihfr.print_wait", 20000);
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    AddTicketRow(2, 1, "5678", kFiscalBread, 30, 1, 30, 1);
    printer->RunOutOfPaperAt(0x80, 2);
    std::string reply;
    std::thread ticket([&] { reply = Command("PRINT_TICKET:17\t7\t0\t42.5\t0\t0\t0"); });
    const bool refused = WaitFor([&] { return printer->PaperRefusals() >= 3; }, 10s);
    printer->SetPaperOut(false);
    ticket.join();
    ASSERT_TRUE(refused) << reply;
    EXPECT_EQ(reply, "OK:42\t15.03.2024\t10:20:30");
    // Continue-print, then the same line again; each line is on the receipt once.
    EXPECT_GE(CountOf(0xB0), 1u);
    ASSERT_EQ(printer->Receipts().size(), 1u);
    EXPECT_EQ(printer->Receipts()[0].lines.size(), 2u);
    EXPECT_EQ(HistoryRows("operationType = 1 AND sFlag IS NULL"), 2);
}

TEST_P(ShtrihTest, PaperOutForManyPollRoundsThenBackCompletesTheReceiptOnce) {
    // Within the print wait the server keeps asking and resending for as long as the paper stays
    // out, whichever submode the printer shows for it; each line is printed once.
    SetTimeout("shtrihfr.print_wait", 5000);
    Start();
    for (const uint8_t submode : {uint8_t(1), uint8_t(2)}) {
        SCOPED_TRACE(int(submode));
        AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
        AddTicketRow(2, 1, "5678", kFiscalBread, 30, 1, 30, 1);
        AddTicketRow(3, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
        printer->SetPaperOutSubmode(submode);
        printer->RunOutOfPaperAt(0x80, 2);
        std::string reply;
        std::atomic<bool> answered{false};
        std::thread ticket([&] {
            reply = Command("PRINT_TICKET:17\t7\t0\t55\t0\t0\t0");
            answered = true;
        });
        // The second line finds the paper gone.
        const bool refused = WaitFor([&] { return printer->PaperRefusals() >= 60 || answered; }, 7s);
        // The paper stays out for seconds, many poll rounds and more than one re-announce period.
        std::this_thread::sleep_for(2s);
        const int refusals = printer->PaperRefusals();
        printer->SetPaperOut(false);
        ticket.join();
        ASSERT_TRUE(refused);
        EXPECT_GE(refusals, 60) << reply;
        EXPECT_EQ(reply.rfind("OK:", 0), 0u) << reply;
        ASSERT_FALSE(printer->Receipts().empty());
        const sim::ShtrihReceipt receipt = printer->Receipts().back();
        ASSERT_EQ(receipt.lines.size(), 3u);
        EXPECT_EQ(receipt.lines[0].amount, 1250u);
        EXPECT_EQ(receipt.lines[1].amount, 3000u);
        EXPECT_EQ(receipt.lines[2].amount, 1250u);
        EXPECT_FALSE(printer->ReceiptOpen());
        EXPECT_EQ(HistoryRows("operationType = 1 AND sFlag IS NULL"), 3 * int(submode));
    }
}

TEST_P(ShtrihTest, PaperThatNeverComesBackEndsTheReceiptWithTheDevicesError) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    AddTicketRow(2, 1, "5678", kFiscalBread, 30, 1, 30, 1);
    printer->RunOutOfPaperAt(0x80, 2);
    EXPECT_EQ(Command("PRINT_TICKET:17\t7\t0\t42.5\t0\t0\t0"), "ERROR:Нет чековой ленты");
    EXPECT_EQ(CountOf(0x88), 1u);
    EXPECT_FALSE(printer->ReceiptOpen());
    EXPECT_EQ(HistoryRows(), 0);
    EXPECT_DOUBLE_EQ(Stock("1234"), 10);
}

TEST_P(ShtrihTest, LateAnswerIsNotTakenForTheNextCommand) {
    Start();
    ShortenTimeouts({{"shtrihfr.answer", 2000}});   // waited out
    printer->DelayAnswerTo(0x10, 2700ms);
    EXPECT_EQ(Command("OPEN_CASHIER:17\t5"), "ERROR:Нет связи с КСА");
    // The short status comes while the status is pending: acknowledged and dropped.
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00123456\t1\t%s", kName));
}

TEST_P(ShtrihTest, LinkFaults) {
    Start();
    // A damaged answer is refused with NAK and comes again; one in pieces is joined.
    printer->CorruptNextAnswer();
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00123456\t1\t%s", kName));
    printer->SplitNextAnswer(3, 20ms);
    EXPECT_EQ(Command("SERVICE:17;GET_TIME:"), "OK:10:20:30");
    // An ACK to the ENQ: the host waits and asks again.
    printer->AckEnqs(2);
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "OK:15.03.2024");
    // A device that cannot take the command.
    printer->SetNakAlways(true);
    EXPECT_EQ(Command("OPEN_CASHIER:17\t5"), "ERROR:Нераспознанная команда");
    printer->SetNakAlways(false);
    // A description that fills the longest frame (LEN 255).
    const std::string longText(253, 'Я');
    printer->SetDescription(0x99, longText);
    printer->FailOnce(0x10, 0x99);
    EXPECT_EQ(Command("OPEN_CASHIER:17\t5"), "ERROR:" + longText);
    // A description the device cannot give.
    printer->FailOnce(0x10, sim::kSimBadMode);
    printer->FailOnce(0x6B, sim::kSimBadMode);
    EXPECT_EQ(Command("OPEN_CASHIER:17\t5"), "ERROR:Сбой чтения описания ошибки");
}

TEST_P(ShtrihTest, SilentPrinterIsAskedAgainEverySecondAndFailsWithNoLink) {
    Start();
    ShortenTimeouts({{"shtrihfr.answer", 2000}});   // waited out
    printer->SetSilent(true);
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:\t0\t%s", kName));
    EXPECT_EQ(Command("PRINT_TICKET:17\t7\t0\t12.5\t0\t0\t0"), "ERROR:Нет связи с КСА");
    EXPECT_EQ(TicketRows(), 0);
    printer->SetSilent(false);
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00123456\t1\t%s", kName));
}

TEST_P(ShtrihTest, SwitchedOffPrinterIsNeverAsked) {
    StartServer(kShtrihType, "30", 1, "ОТКЛ.");
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:\t0\t%s", kName));
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "ERROR:Оборудование 17 не работает.");
    EXPECT_TRUE(printer->Requests().empty());
}

TEST_P(ShtrihTest, PrinterThatHangsUpFailsAtOnceAndTheServerGoesOn) {
    Start();
    printer.reset();
    pty->HangUp();
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:").rfind("ERROR:", 0), 0u);
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:\t0\t%s", kName));
}

SQLITE_ONLY(ShtrihTest);
