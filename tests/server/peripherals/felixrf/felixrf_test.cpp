// The Felix-RF fiscal printer end to end: the printer simulator on a pty with its modem lines,
// the server's device in a real equipment table behind the control server, history in a real
// database.
#include "common/format.h"
#include "common/timeouts.h"
#include "server/transport/serial.h"
#include "tests/sim/felixrf/felixrf_sim.h"
#include "tests/support/fiscal/fiscal_fixture.h"
#include "tests/support/family/refused_commands.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kFelixRfType = 24;
const char* const kName = "ФР \"Феликс-РФ\"";
const std::string kPassword = "AB12";
const char kFs = 0x1C;

std::string Text(int number, const std::vector<std::string>& fields) {
    std::string s = Format("%02d", number) + kFs;
    for (const std::string& f : fields) s += f + kFs;
    return s;
}

}  // namespace

class FelixRfTest : public FiscalPrinterTest {
protected:
    void SetUp() override {
        FiscalPrinterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        SetTimeout("felixrf.dsr", 1000);
        SetTimeout("felixrf.answer", 1000);
        SetTimeout("felixrf.status", 1000);
        SetTimeout("felixrf.settle", 0);
        SetTimeout("felixrf.busy", 3000);
        printer = std::make_unique<sim::FelixRfSim>(*pty, kPassword);
        WatchViolations(printer->ViolationRecord());
        printer->SetReceiptNumber(7);
    }
    void StopSimulator() override { printer.reset(); }
    // A pty has no modem lines: the port opens again with the printer's.
    void PrepareDevice(ICashReg& device) override {
        CSerial* port = device.GetSerial();
        ASSERT_TRUE(port);
        port->Close();
        port->SetLineControl(printer->Lines());
        ASSERT_TRUE(port->Open());
    }
    void Start(int penny = 1) { StartServer(kFelixRfType, kPassword, penny); }
    bool Sent(const std::string& text) {
        for (const std::string& c : printer->Commands())
            if (c == text) return true;
        return false;
    }
    size_t CountOf(int number) {
        size_t n = 0;
        for (const std::string& c : printer->Commands()) n += c.rfind(Format("%02d", number) + kFs, 0) == 0;
        return n;
    }

    std::unique_ptr<sim::FelixRfSim> printer;
};

class FelixRfOnBackends : public FelixRfTest {};

TEST_P(FelixRfOnBackends, ReceiptOfSeveralLinesPaidInCashAndByCard) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 10, 2.5, 25, 2);
    AddTicketRow(2, 1, "5678", kFiscalBread, 30, 1, 30, 1);
    AddTicketRow(3, 2, "", "Скидка", 0, 1, -5, 1);
    AddTicketRow(4, 0, "", "Спасибо за покупку", 0, 0, 0, 1);
    AddTicketRow(5, 3, "", "", 0, 0, 0, 1);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t30\t0\t0\t20"), "OK:7\t15.03.2024\t10:20:00");

    // The closed shift began with the printer's own date and time.
    EXPECT_TRUE(Sent(Text(15, {"150324", "1020", std::string(20, ' ')})));
    EXPECT_TRUE(Sent(Text(0, {"00", std::string(15, ' '), "", "", "", "", "00"})));
    // One unit of the line's sum; the quantity line split into fields A and B.
    EXPECT_TRUE(Sent(Text(1, {kFiscalMilk, "2.500 X 10", "25.00", "1.000", "   ", "01", ".00       ", ""})));
    EXPECT_TRUE(Sent(Text(5, {"01", "", "5.00"})));
    EXPECT_TRUE(Sent(Text(31, {"00", "00", "55", "Спасибо за покупку  "})));
    EXPECT_EQ(CountOf(6), 1u);
    const auto documents = printer->Documents();
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].payments, (std::vector<std::pair<int, std::string>>{{2, "20.00"}, {0, "30.00"}}));
    EXPECT_TRUE(printer->ShiftOpen());
    EXPECT_FALSE(printer->Dtr());

    EXPECT_EQ(HistoryRows("plu = '1234' AND q = 2.5 AND summa = 25 AND operationType = 1"), 1);
    EXPECT_EQ(HistoryRows("operationType = 2 AND summa = -5"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 0 AND summa = 30"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 3 AND summa = 20"), 1);
    EXPECT_EQ(HistoryRows("sFlag IS NULL AND ticketNumber = '7' AND factoryNumber = '1234567' AND operator = 1"), 5);
    EXPECT_NE(db->Scalar("SELECT MIN(hDate) FROM history").find("2024-03-15 10:20:00"), std::string::npos);
    EXPECT_EQ(TicketRows(), 0);
}

SQL_BACKENDS(FelixRfOnBackends);

TEST_P(FelixRfTest, ReceiptWithoutSumsIsPaidInCashWithThePrintersTotal) {
    printer->SetShiftOpen(true);
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t0\t0\t0\t0"), "OK:7\t15.03.2024\t10:20:00");
    EXPECT_EQ(CountOf(15), 0u);
    EXPECT_TRUE(Sent(Text(3, {"00", "12.50", ""})));
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 0 AND summa = 12.5"), 1);
}

TEST_P(FelixRfTest, WithoutPenniesSumsAreHundredthsOfTheRoublesThePrinterTakes) {
    printer->SetShiftOpen(true);
    Start(0);
    AddTicketRow(1, 1, "1234", kFiscalMilk, 1250, 1, 1250, 2);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t0\t0\t0\t0").rfind("OK:", 0), 0u);
    EXPECT_TRUE(Sent(Text(1, {kFiscalMilk, "1 X 1250  ", "12.50", "1.000", "   ", "01", std::string(10, ' '), ""})));
    EXPECT_TRUE(Sent(Text(3, {"00", "12.50", ""})));
    EXPECT_EQ(HistoryRows("operationType = 4 AND summa = 1250"), 1);
}

TEST_P(FelixRfTest, ReturnsOpenKindTwoAndOtherTypesKindZeroBothWithNegativeRows) {
    printer->SetShiftOpen(true);
    Start();
    for (const int type : {1, 2}) {
        AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
        ASSERT_EQ(Command(Format("PRINT_TICKET:17\t5\t%d\t12.5\t0\t0\t0", type)).rfind("OK:", 0), 0u);
    }
    const auto documents = printer->Documents();
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(documents[0].kind, 2);
    EXPECT_EQ(documents[1].kind, 0);
    EXPECT_EQ(HistoryRows("q = -1 AND summa = -12.5 AND documentType = 1"), 2);
    EXPECT_EQ(HistoryRows("operationType = 4"), 0);
}

TEST_P(FelixRfTest, FailedLineCancelsTheDocumentAndTakesItsRowsBack) {
    printer->SetShiftOpen(true);
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    AddTicketRow(2, 1, "5678", kFiscalBread, 30, 1, 30, 1);
    // A result that is sent again, then one that is not.
    printer->FailOnce(1, 2);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t42.5\t0\t0\t0").rfind("OK:", 0), 0u);
    EXPECT_EQ(CountOf(1), 3u);
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    AddTicketRow(2, 2, "", "Скидка", 0, 1, -1, 1);
    printer->FailOnce(5, 13);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t11.5\t0\t0\t0"),
              "ERROR:При данном состоянии документа эта команда недопустима.");
    EXPECT_EQ(printer->Cancels(), 1);
    EXPECT_FALSE(printer->DocumentOpen());
    EXPECT_EQ(HistoryRows("sFlag IS NOT NULL"), 0);
    EXPECT_EQ(TicketRows(), 0);
}

TEST_P(FelixRfTest, ServiceSubCommands) {
    struct Case {
        const char* command;
        const char* reply;
    };
    Start();
    const Case cases[] = {
        {"SERVICE:17;X_REPORT:\t0", "OK:"},
        {"SERVICE:17;X_REPORT:5\t1", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:17;Z_REPORT:5\t1", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:17;GET_DATE:", "OK:15.03.2024"},
        {"SERVICE:17;GET_TIME:", "OK:10:20:00"},
        {"SERVICE:17;CASH_IN:5\t100.5", "OK:"},
        {"SERVICE:17;CASH_OUT:5\t0.5", "OK:"},
        {"SERVICE:17;Z_REPORT:5\t0", "OK:"},
        {"SERVICE:17;REPEAT_TICKET:", "OK:"},
        {"SERVICE:17;SET_DATE:31\t1\t2024", "OK:"},
        {"SERVICE:17;SET_TIME:12\t30\t45", "OK:"},
        {"SERVICE:17;OPEN_DRAWER:", "ERROR:Команда не поддерживается данным устройством"},
        {"OPEN_CASHIER:17\t5", "OK:"},
        {"CLOSE_CASHIER:17", "OK:"},
    };
    for (const Case& c : cases) EXPECT_EQ(Command(c.command), c.reply) << c.command;
    EXPECT_EQ(printer->Reports(), (std::vector<int>{18, 19, 9}));
    // Cash began the closed shift; the Z report closed it.
    EXPECT_EQ(printer->Cash(), (std::vector<std::string>{"+100.50", "-0.50"}));
    EXPECT_EQ(CountOf(15), 1u);
    EXPECT_FALSE(printer->ShiftOpen());
    // Each setting was asked again once (57); the seconds are not sent.
    EXPECT_EQ(CountOf(11), 4u);
    EXPECT_TRUE(Sent(Text(11, {"310124", "1020"})));
    EXPECT_EQ(printer->Clock(), "310124 1230");
    EXPECT_EQ(HistoryRows(), 0);
}

// Every number a command carries is read strictly and held against its field (a sum of at most 15
// digits of kopecks, two digits of a clock field, a year of this century) before the printer is
// asked anything.
TEST_P(FelixRfTest, CommandNumbersThatAreNoNumbersOrDoNotFitReachNothing) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    const std::string format = "ERROR:Неправильный формат команды", range = "ERROR:Значение поля вне диапазона.";
    const std::vector<RefusedCommand> refused = {
        {"SERVICE:17;Z_REPORT:5\tx", format},
        {"SERVICE:17;Z_REPORT:5\t0x1", format},
        {"SERVICE:17;X_REPORT:5\t", format},
        {"SERVICE:17;CASH_IN:5\t1e3", format},
        {"SERVICE:17;CASH_IN:5\tx", format},
        {"SERVICE:17;CASH_OUT:5", format},
        {"SERVICE:17;CASH_IN:5\t-1", range},
        {"SERVICE:17;CASH_IN:5\t10000000000000.00", range},
        {"SERVICE:17;SET_DATE:31\t1\t24", range},
        {"SERVICE:17;SET_DATE:31\t100\t2024", range},
        {"SERVICE:17;SET_TIME:12\t30\tx", format},
        {"SERVICE:17;SET_TIME:-1\t30\t0", range},
        {"PRINT_TICKET:17\t5\t0\t10000000000000.00", range},
        {"PRINT_TICKET:17\t5\t0\t12.5\t0\t-1\t0", range},
        {"PRINT_TICKET:17\t5\t256\t12.5", range},
    };
    ExpectRefusedUnsent(refused, [&](const std::string& line) { return Command(line); },
                        [&] { return printer->RawFrames().size() + size_t(printer->StatusRequests()); });
    EXPECT_TRUE(printer->Reports().empty());
    EXPECT_TRUE(printer->Cash().empty());
    EXPECT_TRUE(printer->Documents().empty());
    EXPECT_EQ(TicketRows(), 1) << "a refused receipt keeps its rows";

    // A row's sum is held against its field before the document opens.
    ASSERT_TRUE(db->Exec("UPDATE ticket SET price = 10000000000000, summa = 10000000000000"));
    const size_t frames = printer->RawFrames().size();
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5"), range);
    EXPECT_EQ(printer->RawFrames().size(), frames);

    // The widest sum the server carries exactly goes whole.
    ASSERT_TRUE(db->Exec("UPDATE ticket SET price = 9999999999999.99, summa = 9999999999999.99"));
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t9999999999999.99"), "OK:7\t15.03.2024\t10:20:00");
    ASSERT_EQ(printer->Documents().size(), 1u);
    ASSERT_EQ(printer->Documents()[0].goods.size(), 1u);
    EXPECT_EQ(printer->Documents()[0].goods[0][2], "9999999999999.99");
    EXPECT_EQ(printer->Documents()[0].payments, (std::vector<std::pair<int, std::string>>{{0, "9999999999999.99"}}));
    EXPECT_EQ(Command("SERVICE:17;CASH_IN:5\t9999999999999.99"), "OK:");
    EXPECT_EQ(printer->Cash(), (std::vector<std::string>{"+9999999999999.99"}));
}

TEST_P(FelixRfTest, GetInfoAndTheFrameOnTheWire) {
    printer->SetFactoryNumber("12345");
    Start();
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:012345  \t1\t%s", kName));
    // STX, password, '>', "24" FS, ETX, the 16-bit sum low byte first in hex.
    const std::string body = "\x02" + kPassword + ">24\x1C\x03";
    unsigned sum = 0;
    for (char c : body) sum += uint8_t(c);
    const auto raw = printer->RawFrames();
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), body + Format("%02X%02X", sum & 0xFF, sum >> 8));
}

TEST_P(FelixRfTest, BusyPrinterIsWaitedForWithoutResendingAndNotForEver) {
    Start();
    // The printer that is idle again sends the answer it held right behind that status, or a
    // moment later: the answer is taken, and no command reaches the printer twice.
    for (const auto delay : {0ms, 200ms}) {
        SCOPED_TRACE(delay.count());
        const size_t before = printer->Commands().size();
        const int asked = printer->StatusRequests();
        printer->BusyFor(3);
        printer->DelayNextAnswer(delay);
        EXPECT_EQ(Command("SERVICE:17;X_REPORT:\t0"), "OK:");
        const auto commands = printer->Commands();
        EXPECT_EQ(std::vector<std::string>(commands.begin() + long(before), commands.end()),
                  (std::vector<std::string>{Text(24, {}), Text(28, {}), Text(18, {})}));
        EXPECT_GE(printer->StatusRequests() - asked, 3);
    }
    // A command lost on the line, whose status finds the printer idle and no answer after it, is
    // sent again, once.
    const size_t frames = printer->RawFrames().size();
    printer->LoseNextCommand();
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:01234567\t1\t%s", kName));
    const auto raw = printer->RawFrames();
    ASSERT_EQ(raw.size(), frames + 2);
    EXPECT_EQ(raw[frames], raw[frames + 1]);
    const size_t asked = CountOf(24);
    printer->BusyFor(-1);
    EXPECT_EQ(Command("SERVICE:17;X_REPORT:\t0"), "ERROR:Превышено время ожидания при печати.");
    EXPECT_EQ(CountOf(24), asked + 1);
}

TEST_P(FelixRfTest, LinkFaults) {
    Start();
    // A wrong sum from the printer gives 4, and 4 sends the command again.
    printer->CorruptNextAnswer();
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:01234567\t1\t%s", kName));
    EXPECT_EQ(CountOf(24), 2u);
    printer->SplitNextAnswer(3, 10ms);
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:01234567\t1\t%s", kName));
    // No DSR: no frame goes, DTR is lowered again.
    printer->SetDsrFollowsDtr(false);
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "ERROR:Оборудование не отвечает.");
    EXPECT_FALSE(printer->Dtr());
    printer->SetDsrFollowsDtr(true);
    // Silence: neither an answer nor a status.
    printer->SetSilent(true);
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "ERROR:Оборудование не отвечает.");
    printer->SetSilent(false);
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "OK:15.03.2024");
}

TEST_P(FelixRfTest, PrinterThatHangsUpFailsAndTheServerGoesOn) {
    Start();
    printer.reset();
    pty->HangUp();
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:").rfind("ERROR:", 0), 0u);
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:\t0\t%s", kName));
}

SQLITE_ONLY(FelixRfTest);
