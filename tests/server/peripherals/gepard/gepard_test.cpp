// The Gepard fiscal printer end to end: the printer simulator on a pty, the server's device in a
// real equipment table behind the control server, history in a real database.
#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "tests/sim/gepard/gepard_sim.h"
#include "tests/support/fiscal/fiscal_fixture.h"
#include "tests/support/family/refused_commands.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// Each test sends text commands to the server and compares up to three records of the result: the
// reply, what the simulated printer received, and the ticket and history tables. The fixture puts
// the simulator on the pty first; a test may then script its version, drawer or faults, before or
// after starting the server. Ticket rows go into the database before a print command, which turns
// them into one printer document and history rows. The simulator's counters and the tables carry
// over from one command to the next within a test, so the order of steps matters.
constexpr int kGepardType = 39;
const char* const kName = "ФР \"Гепард НТС-Ф\"";
const std::string kPassword = "AB12";
// Compared with the whole reply, which ends without a full stop, unlike the device errors below.
const std::string kNoAnswer = "ERROR:Оборудование не отвечает";

// The simulator keeps texts in the printer's CP866, while the expected strings are CP1251, so only
// the printer's side is converted before comparing.
std::string Text(const std::string& oem) { return Cp866ToCp1251(oem); }

}  // namespace

class GepardTest : public FiscalPrinterTest {
protected:
    // The base goes first because the simulator needs its pty. A skip or fatal failure there
    // returns only from the base function, so it is checked again here before pty is dereferenced.
    // The quiet time of 300 ms also bounds the 200 ms delay used in LinkFaults.
    void SetUp() override {
        FiscalPrinterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        AnswerTimeouts({{"gepard.quiet", 300}, {"gepard.answer", 3000}});
        printer = std::make_unique<sim::GepardSim>(*pty, kPassword);
        WatchViolations(printer->ViolationRecord());
    }
    // Resetting an empty pointer does nothing, so this also works after the hang-up test has
    // destroyed the simulator itself.
    void StopSimulator() override { printer.reset(); }
    // Left out of SetUp so that a test can script the simulator before the server first talks to
    // it. With penny 0 prices are printed without decimals, as "1 X 1250".
    void Start(int penny = 1) { StartServer(kGepardType, kPassword, penny); }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no
    // document it returns an empty one instead of calling back() on an empty vector; with several
    // it reports the failure and returns the last.
    sim::GpDocument OnlyDocument() {
        const auto documents = printer->Documents();
        EXPECT_EQ(documents.size(), 1u);
        return documents.empty() ? sim::GpDocument{} : documents.back();
    }
    // Counts over the whole test, not since the last command, so expected values are running
    // totals.
    size_t CountOf(char letter) {
        size_t n = 0;
        for (char c : printer->Letters()) n += c == letter;
        return n;
    }

    std::unique_ptr<sim::GepardSim> printer;
};

// An empty subclass gives the receipt test a suite of its own, registered with SQL_BACKENDS, while
// the other tests are registered with SQLITE_ONLY.
class GepardOnBackends : public GepardTest {};

TEST_P(GepardOnBackends, ReceiptOfSeveralLinesIsOneDocument) {
    Start();
    // The sums make 25 + 30 - 5 = 50, paid below as 30 in cash and 20 by card. The fourth row
    // carries only text.
    AddTicketRow(1, 1, "1234", kFiscalMilk, 10, 2.5, 25, 2);
    AddTicketRow(2, 1, "5678", kFiscalBread, 30, 1, 30, 1);
    AddTicketRow(3, 2, "", "Скидка", 0, 1, -5, 1);
    AddTicketRow(4, 0, "", "Спасибо за покупку", 0, 0, 0, 1);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t30\t0\t0\t20"), "OK:41\t15.03.2024\t10:20:00");

    const sim::GpDocument doc = OnlyDocument();
    EXPECT_EQ(doc.kind, '0');
    EXPECT_EQ(doc.operatorPassword, "5");
    // Header: one header text, the rule, the fixed lines and the phone.
    ASSERT_GE(doc.records.size(), 11u);
    EXPECT_EQ(doc.records[0].type, 1);
    EXPECT_EQ(doc.records[0].flags, 0x8020u);
    EXPECT_EQ(doc.records[1].text, std::string(40, '-'));
    EXPECT_EQ(doc.records[5].text, "PH  5551234");
    const auto texts = doc.Texts();
    auto has = [&](const std::string& text) {
        for (const std::string& t : texts)
            if (Text(t) == text) return true;
        return false;
    };
    // The quantity is right-aligned in what the name leaves of a 40-column line: a name of 6
    // characters would leave a width of 34. strlen equals the column count only while the name has
    // one byte per character.
    EXPECT_TRUE(has(Format("%s%*s", kFiscalMilk, int(40 - std::strlen(kFiscalMilk)), "2.500 X 10.00")));
    EXPECT_TRUE(has("Спасибо за покупку"));
    const auto items = doc.Items();
    // The text row is printed but is not an item, so four ticket rows give three items.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].department, 2);
    EXPECT_EQ(items[0].flags, 0x22u);
    EXPECT_EQ(items[0].amount, "25");
    EXPECT_EQ(items[2].flags, 0xA1u);  // a discount below 0
    // The amount goes without its sign: -5 is sent as "5", and the flags carry the direction.
    EXPECT_EQ(items[2].amount, "5");
    // A device of feature level 2: one line per kind, then the closing line for cash.
    EXPECT_EQ(doc.Payments(), (std::vector<std::pair<unsigned, std::string>>{{0x22, "20"}, {0x20, "30"}}));
    EXPECT_EQ(doc.records.back().type, 14);
    EXPECT_EQ(printer->Finishes(), 1);

    EXPECT_EQ(HistoryRows("plu = '1234' AND q = 2.5 AND summa = 25 AND operationType = 1"), 1);
    EXPECT_EQ(HistoryRows("operationType = 2 AND summa = -5"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 0 AND summa = 30"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 3 AND summa = 20"), 1);
    // Three items and two payments make five rows; the text row is not among them.
    EXPECT_EQ(HistoryRows("sFlag IS NULL AND ticketNumber = '41' AND factoryNumber = '00012345' AND operator = 1"), 5);
    // The rows carry the printer's time, the same as in the reply, not the server's.
    EXPECT_NE(db->Scalar("SELECT MIN(hDate) FROM history").find("2024-03-15 10:20:00"), std::string::npos);
    EXPECT_EQ(TicketRows(), 0);
}

SQL_BACKENDS(GepardOnBackends);

TEST_P(GepardTest, ReturnsChooseTheDocumentKindAndMixedReturnsAreRefused) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    // A return paid partly in cash (100) and partly by card (50) is refused before any command
    // reaches the printer, and its row stays in the ticket.
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t1\t100\t0\t0\t50"),
              "ERROR:Текущее состояние ККМ не позволяет выполнить операцию.");
    EXPECT_TRUE(printer->Letters().empty());
    EXPECT_EQ(TicketRows(), 1);
    struct Case {
        const char* version;
        const char* payments;  // cash, cheque, credit, card
        char kind;
    };
    const Case cases[] = {
        {"GEPARD v.2", "12.5\t0\t0\t0", 'D'},
        {"GEPARD", "12.5\t0\t0\t0", '1'},
        {"GEPARD", "0\t0\t0\t12.5", 'C'},
    };
    for (const Case& c : cases) {
        // Changed while the server runs, yet the next receipt must follow it: the same cash return
        // is 'D' with "v.2" and '1' without.
        printer->SetVersionText(c.version);
        // The refused receipt left its row, so the first pass uses that one. Each printed receipt
        // empties the ticket, so later passes add a row again.
        if (TicketRows() == 0) AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
        ASSERT_EQ(Command(std::string("PRINT_TICKET:17\t5\t1\t") + c.payments).rfind("OK:", 0), 0u) << c.version;
        EXPECT_EQ(printer->Documents().back().kind, c.kind) << c.version << " " << c.payments;
    }
    // Quantity 1 and sum 12.5 are entered as positive numbers and stored negative for a return.
    EXPECT_EQ(HistoryRows("q = -1 AND summa = -12.5 AND documentType = 1"), 3);
}

// Every number a command carries is read strictly and held against the printer's field (an item's
// amount in 11 characters and its department in two, the clock's digits) before the printer is
// asked anything; a negative cash amount, which would be written as its size, is refused.
TEST_P(GepardTest, CommandNumbersThatAreNoNumbersOrDoNotFitReachNothing) {
    Start();
    // With a valid row waiting, the print commands below are refused for their numbers and not for
    // an empty receipt.
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    const std::string format = "ERROR:Неправильный формат команды", wide = "ERROR:Превышена длина поля команды.";
    // The expected error depends on the fault: text that is no plain decimal is a format error, 20
    // digits overflow the integer, and 100000000.01 is a good number but takes 12 characters where
    // 11 fit.
    const std::vector<RefusedCommand> refused = {
        {"SERVICE:17;Z_REPORT:5\tx", format},
        {"SERVICE:17;X_REPORT:5\t0x1", format},
        {"SERVICE:17;X_REPORT:5\t", format},
        {"SERVICE:17;Z_REPORT:5\t99999999999999999999", "ERROR:Значение поля команды вне диапазона."},
        {"SERVICE:17;CASH_IN:5\t1e3", format},
        {"SERVICE:17;CASH_IN:5\t", format},
        {"SERVICE:17;CASH_OUT:5", format},
        {"SERVICE:17;CASH_IN:5\t-5", wide},
        {"SERVICE:17;CASH_IN:5\t100000000.01", wide},
        {"SERVICE:17;SET_DATE:31\t1\t20245", "ERROR:Неверная дата."},
        {"SERVICE:17;SET_DATE:x\t1\t2024", format},
        {"SERVICE:17;SET_TIME:12\t100", "ERROR:Неверное время."},
        {"PRINT_TICKET:17\t5\t0\t12.5\t-1\t0\t0", wide},
        {"PRINT_TICKET:17\t5\t0\t12345678901234567890", wide},
        {"PRINT_TICKET:17\t5\t256\t1", "ERROR:Значение поля команды вне диапазона."},
    };
    ExpectRefusedUnsent(refused, [&](const std::string& line) { return Command(line); },
                        [&] { return printer->RawFrames().size(); });
    EXPECT_TRUE(printer->Documents().empty());
    EXPECT_TRUE(printer->Reports().empty());
    EXPECT_EQ(TicketRows(), 1) << "a refused receipt keeps its rows";

    // A row's amount and department are held against the item record before anything is sent.
    for (const char* row : {"price = 100000000.01, summa = 100000000.01", "department = 100"}) {
        // There is no WHERE, which is enough because the ticket holds a single row.
        ASSERT_TRUE(db->Exec(Format("UPDATE ticket SET %s", row)));
        const size_t before = printer->RawFrames().size();
        EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5"), wide) << row;
        EXPECT_EQ(printer->RawFrames().size(), before) << row;
        // Restores a valid row, so that the second pass fails on the three-digit department alone.
        ASSERT_TRUE(db->Exec("UPDATE ticket SET price = 12.5, summa = 12.5, department = 2"));
    }

    // The widest amount the item holds.
    ASSERT_TRUE(db->Exec("UPDATE ticket SET price = 99999999.99, summa = 99999999.99, department = 99"));
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t99999999.99"), "OK:41\t15.03.2024\t10:20:00");
    // The value 99999999.99 takes exactly 11 characters and must arrive without rounding or a cut
    // digit.
    const sim::GpDocument doc = OnlyDocument();
    std::string amount;
    for (const auto& r : doc.records)
        if (r.type == 11) amount = r.amount;
    EXPECT_EQ(amount, "99999999.99");
}

TEST_P(GepardTest, OldStyleCreditWithCardPaysTheCardAsCash) {
    // Without "v.2" in its version text the printer gets the old style of payment line.
    printer->SetVersionText("GEPARD");
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 15, 2);
    // Credit 10 and card 5 cover the row's sum of 15.
    ASSERT_EQ(Command("PRINT_TICKET:17\t5\t0\t0\t0\t10\t5").rfind("OK:", 0), 0u);
    // Cash with credit alone: one line, cash, the separator (sent as 0x00) and the credit.
    EXPECT_EQ(OnlyDocument().Payments(), (std::vector<std::pair<unsigned, std::string>>{{0x23, std::string("5\0" "10", 4)}}));
    // History keeps the real kinds of payment, credit 10 and card 5, although the printer was told
    // that the 5 was cash.
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 2 AND summa = 10"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 3 AND summa = 5"), 1);
}

TEST_P(GepardTest, LongNameIsCutAndPrintedOnTwoLines) {
    Start(0);
    // Of these 70 characters the first 60 are printed and the ten C's are dropped.
    const std::string name = std::string(40, 'A') + std::string(20, 'B') + std::string(10, 'C');
    AddTicketRow(1, 1, "1234", name, 1250, 1, 1250, 2);
    ASSERT_EQ(Command("PRINT_TICKET:17\t5\t0\t1250\t0\t0\t0").rfind("OK:", 0), 0u);
    const auto texts = OnlyDocument().Texts();
    ASSERT_GE(texts.size(), 2u);
    // Searched by content because header texts come before the item's lines.
    const auto cut = std::find(texts.begin(), texts.end(), std::string(40, 'A'));
    ASSERT_NE(cut, texts.end());
    ASSERT_NE(cut + 1, texts.end());
    // The second line is also 40 columns wide: 20 letters, 12 spaces and the 8 characters of "1 X
    // 1250".
    EXPECT_EQ(*(cut + 1), std::string(20, 'B') + std::string(12, ' ') + "1 X 1250");
}

TEST_P(GepardTest, ServiceSubCommands) {
    struct Case {
        const char* command;
        const char* reply;
    };
    // Starting value for the drawer query below: 120.50 + 100.50 - 20.00 = 201.00.
    printer->SetDrawer(120.5);
    Start();
    // The cases share one printer and run in order; moving a cash command past the drawer query
    // changes the expected sum.
    const Case cases[] = {
        {"SERVICE:17;X_REPORT:5\t0", "OK:"},
        {"SERVICE:17;X_REPORT:5\t1", "OK:"},
        {"SERVICE:17;X_REPORT:5\t2", "OK:"},
        {"SERVICE:17;X_REPORT:5\t3", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:17;Z_REPORT:5\t1", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:17;Z_REPORT:5", "OK:"},
        {"SERVICE:17;GET_DATE:", "OK:15.03.2024"},
        {"SERVICE:17;GET_TIME:", "OK:10:20:00"},
        {"SERVICE:17;CASH_IN:5\t100.5", "OK:"},
        {"SERVICE:17;CASH_OUT:5\t20", "OK:"},
        {"SERVICE:17;GET_DRAWERSUMMA:", "OK:201.00"},
        {"SERVICE:17;OPEN_DRAWER:", "OK:"},
        {"SERVICE:17;REPEAT_TICKET:", "OK:"},
        {"SERVICE:17;SET_DATE:31\t1", "OK:"},
        {"SERVICE:17;SET_TIME:12\t5\t45", "OK:"},
        {"SERVICE:17;BEEP:", "ERROR:Команда не поддерживается данным устройством"},
        {"OPEN_CASHIER:17\t5", "OK:"},
    };
    for (const Case& c : cases) EXPECT_EQ(Command(c.command), c.reply) << c.command;
    // X reports 0, 1 and 2 arrive as '1', '3' and '2', and the Z report as '0'. The two refused
    // report numbers leave no entry.
    EXPECT_EQ(printer->Reports(), (std::vector<char>{'1', '3', '2', '0'}));
    const auto documents = printer->Documents();
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(documents[0].kind, '2');
    EXPECT_EQ(documents[0].Items()[0].amount, "100.50");
    EXPECT_EQ(documents[0].Items()[0].quantity, "1");
    EXPECT_TRUE(documents[0].Payments().empty());
    EXPECT_EQ(documents[1].kind, '3');
    // Cash in, cash out and the repeat each end with 'R'.
    EXPECT_EQ(printer->Finishes(), 3);
    EXPECT_EQ(printer->Repeats(), 1);
    EXPECT_EQ(printer->DrawerOpens(), 1);
    // The year kept, the date sent twice, the time once.
    EXPECT_EQ(CountOf('G'), 3u);
    // The 45 seconds of the time command do not reach the clock.
    EXPECT_EQ(printer->Clock(), "31.01.2024 12:05");
    EXPECT_EQ(HistoryRows(), 0);
}

TEST_P(GepardTest, DeviceErrorsRollTheReceiptBack) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    printer->FailOnce('S', 12);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5\t0\t0\t0"), "ERROR:Не открыта смена.");
    EXPECT_EQ(HistoryRows(), 0);
    // A device error removes the ticket rows along with the history, unlike a refused number,
    // which keeps them. That is why the row is added again below.
    EXPECT_EQ(TicketRows(), 0);
    EXPECT_EQ(printer->Finishes(), 0);
    // A failing header read: nothing is sent as a document.
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    printer->FailOnce('\\', 47);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5\t0\t0\t0"), "ERROR:Ошибка. Нет записей.");
    // Still the one from the first receipt: the second failed at the header and never got as far
    // as 'S'.
    EXPECT_EQ(CountOf('S'), 1u);
    EXPECT_EQ(TicketRows(), 0);
    printer->FailOnce('_', 2);
    EXPECT_EQ(Command("SERVICE:17;Z_REPORT:5\t0"), "ERROR:Не закрыта смена.");
    // A code without a text of its own gives the general error.
    printer->FailOnce('_', 99);
    EXPECT_EQ(Command("SERVICE:17;Z_REPORT:5\t0"), "ERROR:Неизвестная ошибка");
}

TEST_P(GepardTest, DocumentOfTooManyLinesIsRefusedBeforeAnythingIsSent) {
    Start();
    // The header takes 10 records; text lines fill the rest up to 300.
    for (int i = 1; i <= 291; ++i) AddTicketRow(i, 0, "", Format("line %d", i), 0, 0, 0, 1);
    // 10 + 291 = 301 records, one over the limit.
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t0\t0\t0\t0"), "ERROR:Превышение количества реквизитов чека.");
    EXPECT_EQ(CountOf('S'), 0u);
    // The rows are dropped here too, though the printer received no document.
    EXPECT_EQ(TicketRows(), 0);
    EXPECT_EQ(HistoryRows(), 0);
}

TEST_P(GepardTest, PrintedReceiptWithoutLastDocumentUsesTheServersClock) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    // Only the query after printing fails. The paper is already out, so the reply is still OK,
    // with 0 for the number that could not be read.
    printer->SetFailJ(true);
    const std::string reply = Command("PRINT_TICKET:17\t5\t0\t12.5\t0\t0\t0");
    ASSERT_EQ(reply.rfind("OK:0\t", 0), 0u) << reply;
    // One item and one payment, both with operator 0.
    EXPECT_EQ(HistoryRows("sFlag IS NULL AND ticketNumber = '0' AND operator = 0"), 2);
    EXPECT_EQ(db->Scalar("SELECT MIN(hDate) FROM history").find("2024-03-15"), std::string::npos);
}

TEST_P(GepardTest, GetInfoAndTheFrameOnTheWire) {
    Start();
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00012345\t1\t%s", kName));
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "OK:15.03.2024");
    // 'H': the check is the sum of the letter, the password and the zero byte.
    std::string body = "H" + kPassword + std::string(1, '\0');
    unsigned sum = 0;
    // The cast keeps bytes above 0x7F from being added as negative numbers where char is signed.
    // Here the sum is 0x12E, of which the low byte goes out as "2E".
    for (char c : body) sum += uint8_t(c);
    const auto raw = printer->RawFrames();
    ASSERT_FALSE(raw.empty());
    // The date query came last, so its frame is the last one. The start and end bytes are outside
    // the sum.
    EXPECT_EQ(raw.back(), "\x02" + body + Format("%02X", sum & 0xFF) + "\x03");
}

TEST_P(GepardTest, LinkFaults) {
    Start();
    // A damaged answer is asked for again.
    printer->CorruptNextAnswers(2);
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00012345\t1\t%s", kName));
    // One repeat request for each damaged answer.
    EXPECT_EQ(printer->RepeatRequests(), 2);
    printer->SplitNextAnswer(3, 5ms);
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00012345\t1\t%s", kName));
    // Late, but within one quiet period.
    printer->DelayNextAnswer(200ms);
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:00012345\t1\t%s", kName));
    // The printer's request during a command is confirmed, then its answer comes.
    const uint8_t request[4] = {1, 2, 3, 4};
    printer->RequestBeforeNextAnswer(request);
    EXPECT_EQ(Command("SERVICE:17;OPEN_DRAWER:"), "OK:");
    EXPECT_EQ(printer->GoOns(), 1);
    // An ENQ while nothing waits is answered with "go on".
    printer->SendIdleEnq();
    EXPECT_TRUE(WaitFor([&] { return printer->GoOns() >= 2; }, 5s, 10ms));
    // The wait accepts two or more; this then rejects an extra "go on".
    EXPECT_EQ(printer->GoOns(), 2);
    // More damaged answers than repeat requests, and silence: no answer.
    printer->CorruptNextAnswers(20);
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), kNoAnswer);
    // The counter runs through the whole test: 2 from the first command and 10 from this one,
    // after which the server gives up.
    EXPECT_EQ(printer->RepeatRequests(), 12);
    // Clears the damaged answers still left of the 20, so that the next failure comes from silence
    // alone.
    printer->CorruptNextAnswers(0);
    printer->SetSilent(true);
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), kNoAnswer);
    printer->SetSilent(false);
    // Neither failure may leave the link unusable for the next command.
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "OK:15.03.2024");
}

TEST_P(GepardTest, PrinterThatHangsUpFailsAndTheServerGoesOn) {
    Start();
    printer.reset();
    pty->HangUp();
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:").rfind("ERROR:", 0), 0u);
    // The information command still succeeds without a printer, with an empty factory number and 0
    // in place of 1.
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:\t0\t%s", kName));
}

SQLITE_ONLY(GepardTest);
