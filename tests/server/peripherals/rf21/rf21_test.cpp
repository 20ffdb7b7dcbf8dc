// The RF-2.1F fiscal printer end to end: the printer simulator on a pty, the server's device in
// a real equipment table behind the control server, history in a real database.
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/timeouts.h"
#include "tests/sim/rf21/rf21_sim.h"
#include "tests/support/fiscal/fiscal_fixture.h"
#include "tests/support/family/refused_commands.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRf21Type = 23;
const char* const kName = "ФР \"РФ-2.1Ф\"";
const std::string kAccess = "12345";
const std::string kNoAnswer = "ERROR:Оборудование не отвечает";

}  // namespace

class Rf21Test : public FiscalPrinterTest {
protected:
    void SetUp() override {
        FiscalPrinterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        AnswerTimeouts({{"rf21.quiet", 300}, {"rf21.limit", 5000}});
        printer = std::make_unique<sim::Rf21Sim>(*pty, "5");
        WatchViolations(printer->ViolationRecord());
    }
    void StopSimulator() override { printer.reset(); }
    void Start(int penny = 1) { StartServer(kRf21Type, kAccess, penny); }
    bool Sent(const std::string& text) {
        for (const std::string& c : printer->Commands())
            if (c == text) return true;
        return false;
    }
    size_t Position(const std::string& text) {
        const auto c = printer->Commands();
        for (size_t i = 0; i < c.size(); ++i)
            if (c[i] == text) return i;
        return c.size();
    }

    std::unique_ptr<sim::Rf21Sim> printer;
};

class Rf21OnBackends : public Rf21Test {};

TEST_P(Rf21OnBackends, ReceiptWithDiscountAndChange) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 100, 2, 200, 2);
    AddTicketRow(2, 2, "", "Скидка", 0, 1, -20, 1);
    AddTicketRow(3, 0, "", "Спасибо за покупку", 0, 0, 0, 1);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t250\t0\t0\t0"), "OK:7\t15.03.2024\t10:20:30");
    // The cashier was registered first: the printer showed none.
    EXPECT_LT(Position("$YA01*0005"), Position("$CY"));
    EXPECT_TRUE(Sent("$VA-10.00"));
    EXPECT_TRUE(Sent("$VI 250.00"));
    const auto documents = printer->Documents();
    ASSERT_EQ(documents.size(), 1u);
    const sim::Rf21Document& d = documents[0];
    EXPECT_EQ(d.kind, 1);
    EXPECT_EQ(d.texts, (std::vector<std::string>{kFiscalMilk, "2 X 100.00      ", "Спасибо за покуп", "ку"}));
    EXPECT_EQ(d.amounts, (std::vector<std::string>{"200.00"}));
    EXPECT_EQ(d.paymentKind, 1);
    EXPECT_TRUE(d.closed);

    EXPECT_EQ(HistoryRows("plu = '1234' AND q = 2 AND summa = 200 AND operationType = 1"), 1);
    EXPECT_EQ(HistoryRows("operationType = 2 AND summa = -20"), 1);
    // The payment is the printer's total after the discount.
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 0 AND summa = 180"), 1);
    EXPECT_EQ(HistoryRows("sFlag IS NULL AND ticketNumber = '7' AND factoryNumber = '12345678' AND operator = 1"), 3);
    EXPECT_NE(db->Scalar("SELECT MIN(hDate) FROM history").find("2024-03-15 10:20:00"), std::string::npos);
    EXPECT_EQ(TicketRows(), 0);
}

SQL_BACKENDS(Rf21OnBackends);

TEST_P(Rf21Test, PaymentsAndTheirCommands) {
    printer->SetCashier(true);
    Start();
    // Mixed payments are refused before anything is sent.
    AddTicketRow(1, 1, "1234", kFiscalMilk, 120, 1, 120, 2);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t10\t0\t0\t5"), "ERROR:Смешанные оплаты не поддерживаются");
    EXPECT_TRUE(printer->Commands().empty());
    struct Case {
        const char* payments;  // cash, cheque, credit, card
        int kind;
        const char* tendered;
    };
    const Case cases[] = {
        {"100\t0\t0\t0", 1, ""},
        {"0\t0\t0\t120", 3, ""},
        {"0\t0\t120\t0", 2, ""},
        {"0\t0\t0\t0", 0, ""},
        {"150\t0\t0\t0", 1, "150.00"},
    };
    for (const Case& c : cases) {
        if (TicketRows() == 0) AddTicketRow(1, 1, "1234", kFiscalMilk, 120, 1, 120, 2);
        ASSERT_EQ(Command(std::string("PRINT_TICKET:17\t5\t0\t") + c.payments).rfind("OK:", 0), 0u) << c.payments;
        const auto d = printer->Documents().back();
        EXPECT_EQ(d.paymentKind, c.kind) << c.payments;
        EXPECT_EQ(d.tendered, c.tendered) << c.payments;
        EXPECT_EQ(d.discount, "") << c.payments;
    }
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 3 AND summa = 120"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4 AND paymentType = 2 AND summa = 120"), 1);
}

TEST_P(Rf21Test, LongNameReturnAndMarkup) {
    printer->SetCashier(true);
    Start(0);
    const std::string name = std::string(16, 'A') + std::string(16, 'B') + std::string(8, 'C');
    AddTicketRow(1, 1, "1234", name, 10000, 1, 10000, 2);
    AddTicketRow(2, 2, "", "Надбавка", 0, 1, 500, 1);
    ASSERT_EQ(Command("PRINT_TICKET:17\t5\t1\t10500\t0\t0\t0").rfind("OK:", 0), 0u);
    const auto d = printer->Documents().back();
    EXPECT_EQ(d.kind, 2);
    EXPECT_EQ(d.texts, (std::vector<std::string>{std::string(16, 'A'), std::string(16, 'B')}));
    EXPECT_EQ(d.amounts, (std::vector<std::string>{"100.00"}));
    EXPECT_EQ(d.discount, "+05.00");
    EXPECT_EQ(HistoryRows("q = -1 AND summa = -10000 AND documentType = 1"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4"), 0);
}

TEST_P(Rf21Test, CashierAndFiscalMode) {
    Start();
    EXPECT_EQ(Command("OPEN_CASHIER:17\t4"), "ERROR:Неверный пароль");
    EXPECT_FALSE(printer->CashierRegistered());
    // Five digits are not cut to the four the printer takes.
    EXPECT_EQ(Command("OPEN_CASHIER:17\t10005"), "ERROR:Неверный пароль");
    EXPECT_FALSE(Sent("$YA01*0005"));
    EXPECT_EQ(Command("OPEN_CASHIER:17\t5"), "OK:");
    EXPECT_TRUE(printer->CashierRegistered());
    EXPECT_FALSE(Sent("$YE*00000000012345"));
    EXPECT_EQ(Command("CLOSE_CASHIER:17"), "OK:");
    EXPECT_FALSE(printer->CashierRegistered());
    // A Z report finds the printer fiscal: the fiscal report, and the access password from now on.
    printer->SetFiscal(true);
    EXPECT_EQ(Command("SERVICE:17;Z_REPORT:5\t0"), "OK:");
    EXPECT_TRUE(Sent("$YE*00000000012345"));
    EXPECT_TRUE(Sent("$CC8"));
    EXPECT_TRUE(Sent("$FW"));
    EXPECT_FALSE(Sent("$VZ"));
    EXPECT_EQ(Command("CLOSE_CASHIER:17"), "OK:");
    EXPECT_EQ(Command("OPEN_CASHIER:17\t5"), "OK:");
    const auto c = printer->Commands();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[c.size() - 3], "$YE*00000000012345");
}

// Every number a command carries is read strictly and held against the printer's field (a sum of
// at most 15 digits written whole, four digits of a cashier, two of a clock field, four of the
// year) before the printer is asked anything.
TEST_P(Rf21Test, CommandNumbersThatAreNoNumbersOrDoNotFitReachNothing) {
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    const std::string format = "ERROR:Неправильный формат команды";
    const std::string wrong = "ERROR:Неверные параметры команды", password = "ERROR:Неверный пароль";
    const std::vector<RefusedCommand> refused = {
        {"SERVICE:17;Z_REPORT:5\tx", format},
        {"SERVICE:17;Z_REPORT:5\t0x1", format},
        {"SERVICE:17;X_REPORT:5\t", format},
        {"SERVICE:17;X_REPORT:5a\t0", format},
        {"SERVICE:17;X_REPORT:10005\t0", password},
        {"SERVICE:17;CASH_IN:5\t1e3", format},
        {"SERVICE:17;CASH_IN:5\tx", format},
        {"SERVICE:17;CASH_IN:5\t", format},
        {"SERVICE:17;CASH_OUT:5", format},
        {"SERVICE:17;CASH_IN:5\t-5", wrong},
        {"SERVICE:17;CASH_IN:5\t10000000000000.00", wrong},
        {"SERVICE:17;CASH_OUT:5\t12345678901234567890", wrong},
        {"SERVICE:17;CASH_IN:-5\t10", password},
        {"SERVICE:17;SET_DATE:31\t1\t20250", "ERROR:Неверная дата"},
        {"SERVICE:17;SET_DATE:131\t1\t2025", "ERROR:Неверная дата"},
        {"SERVICE:17;SET_DATE:31\tI\t2025", format},
        {"SERVICE:17;SET_TIME:12\t100\t0", wrong},
        {"OPEN_CASHIER:17\t5.0", format},
        {"PRINT_TICKET:17\t5\t0\t12345678901234567890", wrong},
        {"PRINT_TICKET:17\t5\t0\t12.5\t0\t0\t-1", wrong},
        {"PRINT_TICKET:17\t5\t256\t12.5", wrong},
        {"PRINT_TICKET:17\t10005\t0\t12.5", password},
    };
    ExpectRefusedUnsent(refused, [&](const std::string& line) { return Command(line); },
                        [&] { return printer->Commands().size(); });
    EXPECT_TRUE(printer->Documents().empty());
    EXPECT_FALSE(printer->CashierRegistered());
    EXPECT_EQ(TicketRows(), 1) << "a refused receipt keeps its rows";

    // A row's sum is held against its field before the receipt opens.
    AddTicketRow(2, 1, "5678", kFiscalBread, 10000000000000, 1, 10000000000000, 1);
    const size_t before = printer->Commands().size();
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5"), wrong);
    EXPECT_EQ(printer->Commands().size(), before);
    EXPECT_EQ(TicketRows(), 2);

    // The widest sum the server carries exactly goes whole, not rounded by a double.
    ASSERT_TRUE(db->Exec("DELETE FROM ticket WHERE npp = 1"));
    ASSERT_TRUE(db->Exec("UPDATE ticket SET price = 9999999999999.99, summa = 9999999999999.99"));
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t9999999999999.99"), "OK:7\t15.03.2024\t10:20:30");
    ASSERT_EQ(printer->Documents().size(), 1u);
    EXPECT_EQ(printer->Documents()[0].amounts, (std::vector<std::string>{"9999999999999.99"}));
    EXPECT_EQ(Command("SERVICE:17;CASH_IN:5\t9999999999999.99"), "OK:");
    EXPECT_TRUE(Sent("$VJ 9999999999999.99"));
    EXPECT_EQ(Command("SERVICE:17;SET_TIME:+9\t05\t7"), "OK:");
    EXPECT_TRUE(Sent("$TS09:05:07"));
}

TEST_P(Rf21Test, ServiceSubCommands) {
    struct Case {
        const char* command;
        const char* reply;
    };
    Start();
    const Case cases[] = {
        {"SERVICE:17;X_REPORT:5\t0", "OK:"},
        {"SERVICE:17;X_REPORT:5\t1", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:17;Z_REPORT:5\t2", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:17;Z_REPORT:5\t0", "OK:"},
        {"SERVICE:17;GET_DATE:", "OK:15.03.2024"},
        {"SERVICE:17;GET_TIME:", "OK:10:20:30"},
        {"SERVICE:17;CASH_IN:5\t100.5", "OK:"},
        {"SERVICE:17;CASH_OUT:5\t20", "OK:"},
        {"SERVICE:17;SET_DATE:31\t1\t2025", "OK:"},
        {"SERVICE:17;SET_TIME:12\t5\t7", "OK:"},
        {"SERVICE:17;SET_DATE:31\t13\t2025", "ERROR:Неверная дата"},
        {"SERVICE:17;OPEN_DRAWER:", "ERROR:Команда не поддерживается данным устройством"},
        {"GET_INFO:17", "OK:12345678\t1\tФР \"РФ-2.1Ф\""},
    };
    for (const Case& c : cases) EXPECT_EQ(Command(c.command), c.reply) << c.command;
    const auto d = printer->Documents();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].kind, 7);
    EXPECT_EQ(d[0].texts, (std::vector<std::string>{"$VX"}));
    EXPECT_EQ(d[1].texts, (std::vector<std::string>{"$VZ"}));
    EXPECT_EQ(d[2].kind, 4);
    EXPECT_EQ(d[2].cash, "100.50");
    EXPECT_EQ(d[3].kind, 5);
    EXPECT_EQ(d[3].cash, "20.00");
    EXPECT_TRUE(Sent("$DS31/01/2025"));
    EXPECT_TRUE(Sent("$TS12:05:07"));
    EXPECT_EQ(HistoryRows(), 0);
}

TEST_P(Rf21Test, FailedLineCancelsTheReceiptWithoutClosingIt) {
    printer->SetCashier(true);
    Start();
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    AddTicketRow(2, 1, "5678", kFiscalBread, 30, 1, 30, 1);
    printer->FailOnce("$V1 30.00", 24);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t42.5\t0\t0\t0"), "ERROR:Не была введена цена товара");
    EXPECT_FALSE(Sent("$CP"));
    EXPECT_EQ(HistoryRows("sFlag IS NOT NULL"), 0);
    EXPECT_EQ(TicketRows(), 0);
    // A wrong answer type is no success.
    printer->FailOnce("$CY", 0);
    AddTicketRow(1, 1, "1234", kFiscalMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:17\t5\t0\t12.5\t0\t0\t0"), "ERROR:Неверный ответ на посланную команду");
    EXPECT_EQ(TicketRows(), 0);
}

TEST_P(Rf21Test, LinkFaults) {
    Start();
    const std::string info = Format("OK:12345678\t1\t%s", kName);
    printer->SplitNextAnswer(2, 5ms);
    EXPECT_EQ(Command("GET_INFO:17"), info);
    // Late, but within the silence the printer is allowed.
    printer->DelayNextAnswer(150ms);
    EXPECT_EQ(Command("GET_INFO:17"), info);
    printer->UnsolicitedBeforeNextAnswer();
    EXPECT_EQ(Command("GET_INFO:17"), info);
    printer->SetRefusing(true);
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "ERROR:Нет бумаги в принтере");
    printer->SetRefusing(false);
    // Status bytes for ever, but no answer: the command still ends.
    ShortenTimeouts({{"rf21.limit", 1500}});
    printer->SetMute(true);
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), kNoAnswer);
    printer->SetMute(false);
    printer->SetSilent(true);
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), kNoAnswer);
    printer->SetSilent(false);
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "OK:15.03.2024");
}

// The printer has the event time-out of silence to answer in, counted from its last byte: an
// answer after that, or the rest of a frame after that, answers nothing, not even the next command.
TEST_P(Rf21Test, AnAnswerAfterItsSilenceIsNeverTaken) {
    SetTimeout("rf21.quiet", 400);
    Start();
    const auto after = [&](const std::function<void()>& fault) {
        fault();
        const std::string reply = Command("SERVICE:17;GET_DATE:");
        // Its late bytes have gone before the next command (which may still meet them: the
        // next test makes that order certain).
        EXPECT_TRUE(WaitFor([&] { return !printer->Answering() && pty->UnreadBySlave() == 0; }, 5s, 5ms));
        return reply;
    };
    EXPECT_EQ(after([&] { printer->DelayNextAnswer(600ms); }), kNoAnswer);
    EXPECT_EQ(after([&] { printer->SplitNextAnswer(6, 600ms); }), kNoAnswer);
    AnswerTimeouts({{"rf21.quiet", 300}});
    EXPECT_EQ(Command("SERVICE:17;GET_TIME:"), "OK:10:20:30");
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "OK:15.03.2024");
}

// The same late bytes, whole answer or its rest, met by the next command while it waits for its
// invitation (the printer, still at work, invites nothing before they go): they end the late
// answer and nothing else, never read as the next command's status byte.
TEST_P(Rf21Test, ALateAnswerThatComesWhileTheNextCommandWaitsIsNoStatusByte) {
    Start();
    TempDir points;
    const std::string pending = points / "pending";
    for (size_t inTime : {size_t(0), size_t(6)}) {
        SCOPED_TRACE(inTime);
        ::unlink(pending.c_str());
        SetTimeout("rf21.quiet", 400);
        printer->HoldNextAnswer(inTime);
        EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), kNoAnswer);
        // The next command's silence outlasts the handshake.
        SetTimeout("rf21.quiet", 5000);
        ArmFaultPoint("rf21.pending=mark:" + pending);
        auto next = std::async(std::launch::async, [&] { return Command("SERVICE:17;GET_TIME:"); });
        ASSERT_TRUE(WaitFor([&] { return ::access(pending.c_str(), F_OK) == 0; }, 10s, 2ms)) << "no command waited";
        ArmFaultPoint("");
        printer->ReleaseAnswer();
        EXPECT_EQ(next.get(), "OK:10:20:30");
    }
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:"), "OK:15.03.2024");
}

TEST_P(Rf21Test, PrinterThatHangsUpFailsAndTheServerGoesOn) {
    Start();
    printer.reset();
    pty->HangUp();
    EXPECT_EQ(Command("SERVICE:17;GET_DATE:").rfind("ERROR:", 0), 0u);
    EXPECT_EQ(Command("GET_INFO:17"), Format("OK:\t0\t%s", kName));
}

SQLITE_ONLY(Rf21Test);
