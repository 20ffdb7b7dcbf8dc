// The Fasy Pos6200 as the server's fiscal printer (equipment mode 2): PRINT_TICKET and the
// SERVICE reports as fiscal commands, their refusals, the ACK of the register's state that goes
// before the next command, and a greeting that comes too late.
#include "tests/server/registers/pos6200/pos6200_fixture.h"

#include <algorithm>
#include <future>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/support/family/refused_commands.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

class Pos6200Fiscal : public Pos6200Test {
protected:
    void StartFiscal() { Start({.mode = kModeFiscalPrinter, .terminal = false}); }
    void AddReceipt() {
        AddTicketRow(1, 0, "", "Добро пожаловать", 0, 0, 0, 0);
        AddTicketRow(2, 1, "1234", "Молоко 2,5%", 12.5, 2, 25, 2);
        AddTicketRow(3, 1, "5678", "Хлеб; $ржаной$", 30, 1, 30, 1);
        AddTicketRow(4, 2, "", "Скидка", 0, 0, -5, 0);
    }
};

TEST_P(Pos6200Fiscal, AReceiptIsPrintedPaidAndClosedUnderTheRegistersNumber) {
    StartFiscal();
    reg->SetReceipt(41, true);
    AddReceipt();
    EXPECT_EQ(Command("PRINT_TICKET:1\t1\t0\t20\t0\t0\t30"), "OK:42\t20261212\t");
    const std::vector<std::string> expected = {
        "%S%", "%SK",   // the receipt left open is cancelled first
        "*2;+1;*3;", "%S!", "%S$Добро пожаловать$a", "%S$2 X 1250$a", "%S2500@$Молоко 2,5%$2R",
        // Separators of the register's commands do not pass from a name.
        "%S3000@$Хлеб   ржаной $1R", "%S500@$Скидка$3M", "%S3000@4C", "%S2000@1C", "%S%"};
    EXPECT_EQ(reg->FiscalCommands(), expected);
    EXPECT_FALSE(reg->ReceiptOpen());
    EXPECT_EQ(reg->LastReceipt(), 42);
    EXPECT_EQ(Rows("ticketNumber = '42' AND sFlag IS NULL"), 5);
    EXPECT_EQ(Rows("operationType = 4 AND paymentType = 0 AND summa = 20"), 1);
    EXPECT_EQ(Rows("operationType = 4 AND paymentType = 3 AND summa = 30"), 1);
    EXPECT_EQ(Rows("operationType = 2 AND summa = -5"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 0);
}

TEST_P(Pos6200Fiscal, RefusalsCancelTheReceiptAndKeepTheTicketRows) {
    StartFiscal();
    AddReceipt();
    const struct {
        const char* name;
        uint8_t byte;
        const char* refused;
        const char* last;      // the last command sent
        const char* reply;
    } cases[] = {
        {"open refused in this mode", 0x18, "%S!", "%S!", "ERROR:Команда не может быть выполнена в данном режиме"},
        {"sale line not understood", 0x15, "%S2500@", "%SK", "ERROR:Команда не распознана"},
        {"payment refused", 0x18, "%S5000@1C", "%SK", "ERROR:Команда не может быть выполнена в данном режиме"},
    };
    for (const auto& c : cases) {
        reg->RefuseNextFiscal(c.byte, c.refused);
        EXPECT_EQ(Command("PRINT_TICKET:1\t1\t0\t50\t0\t0\t0"), c.reply) << c.name;
        EXPECT_EQ(reg->FiscalCommands().back(), c.last) << c.name;
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 4) << c.name;
        EXPECT_EQ(Rows("ticketNumber IS NOT NULL"), 0) << c.name;
    }
}

TEST_P(Pos6200Fiscal, TheRegisterHasTheAckOfItsStateBeforeTheNextCommand) {
    StartFiscal();
    AddReceipt();
    // The port is held once the command has the state's result; the command is given time for
    // the register's answer to its next one, which the held port reads only afterwards.
    ShortenTimeouts({{"pos6200.fiscal", 10000}});
    std::future<std::string> printed;
    {
        HeldPoint result("pos6200.fiscal_answer");
        printed = std::async(std::launch::async, [&] { return Command("PRINT_TICKET:1\t1\t0\t50\t0\t0\t0"); });
        ASSERT_TRUE(result.Reached(5s));
        // The next command is let go: the ACK of the D01 is already out, or that command reaches
        // the register first and is taken for the answer to its D01.
        ASSERT_TRUE(WaitFor([&] { return !reg->Replies("D01").empty(); }, 5s));
        EXPECT_EQ(reg->Replies("D01")[0].answer, "\x06");
    }
    EXPECT_EQ(printed.get(), "OK:1\t20261212\t");
    EXPECT_EQ(reg->FiscalCommands().front(), "%S%");
    EXPECT_EQ(reg->FiscalCommands().back(), "%S%");
    EXPECT_EQ(reg->LastReceipt(), 1);
}

TEST_P(Pos6200Fiscal, ALateGreetingIsNotTakenForTheNextCommand) {
    StartFiscal();
    reg->SetReceipt(7, false);
    // The command wakes the register, whose greeting comes only after the command gave up.
    const size_t greetings = reg->Replies("A01").size();
    reg->DelayNextFrame(1500ms);
    EXPECT_EQ(Command("PRINT_TICKET:1\t1\t0\t0\t0\t0\t0"), "ERROR:Оборудование не отвечает");
    EXPECT_TRUE(reg->FiscalCommands().empty());
    // The late greeting arrives and is answered before the next command wakes the register.
    ASSERT_TRUE(WaitFor([&] { return reg->Replies("A01").size() > greetings && reg->Idle(); }, 5s));
    AddTicketRow(1, 1, "1234", "Молоко", 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:1\t1\t0\t12.5\t0\t0\t0"), "OK:8\t20261212\t");
    EXPECT_EQ(Rows("ticketNumber = '8'"), 2);
}

TEST_P(Pos6200Fiscal, ServiceReportsAndCash) {
    StartFiscal();
    const struct {
        const char* command;
        const char* reply;
        std::vector<std::string> sent;
    } cases[] = {
        {"SERVICE:1;X_REPORT:1\t0", "OK:", {"*2;+2;#S49:48:101;*3;"}},
        {"SERVICE:1;Z_REPORT:1\t0", "OK:", {"*2;+3;#Z;*3;"}},
        {"SERVICE:1;CASH_IN:1\t12.34", "OK:", {"*2;+1;*3;", "%SY1234@1CY"}},
        {"SERVICE:1;CASH_OUT:1\t5", "OK:", {"*2;+1;*3;", "%SZ500@1CZ"}},
        {"SERVICE:1;X_REPORT:1\t1", "ERROR:Команда не поддерживается данным устройством", {}},
        {"SERVICE:1;GET_DATE:", "ERROR:Команда не поддерживается данным устройством", {}},
    };
    for (const auto& c : cases) {
        const size_t before = reg->FiscalCommands().size();
        EXPECT_EQ(Command(c.command), c.reply) << c.command;
        const auto all = reg->FiscalCommands();
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), c.sent) << c.command;
    }
}

// Every number a command carries is read strictly and held against the fiscal command's field (a
// sum "%d" of 32 bits) before the register is woken: a 20-digit sum is not sent clamped to 64 bits.
TEST_P(Pos6200Fiscal, CommandNumbersThatAreNoNumbersOrDoNotFitReachNothing) {
    StartFiscal();
    AddTicketRow(1, 1, "1234", "Молоко", 12.5, 1, 12.5, 2);
    const std::string format = "ERROR:Неправильный формат команды";
    const std::string data = "ERROR:Невозможно выполнить команду. Ошибка в данных.";
    const std::vector<RefusedCommand> refused = {
        {"SERVICE:1;Z_REPORT:1\tx", format},
        {"SERVICE:1;Z_REPORT:1\t0x1", format},
        {"SERVICE:1;X_REPORT:1\t", format},
        {"SERVICE:1;Z_REPORT:1\t99999999999999999999", data},
        {"SERVICE:1;CASH_IN:1\t1e3", format},
        {"SERVICE:1;CASH_IN:1\tx", format},
        {"SERVICE:1;CASH_IN:1", format},
        {"SERVICE:1;CASH_OUT:1\t 5", format},
        {"SERVICE:1;CASH_IN:1\t21474836.48", data},
        {"SERVICE:1;CASH_OUT:1\t12345678901234567890", data},
        {"PRINT_TICKET:1\t1\t0\t12345678901234567890", data},
        {"PRINT_TICKET:1\t1\t0\t12.5\t0\t0\t-21474836.49", data},
        {"PRINT_TICKET:1\t1\t256\t1", data},
    };
    ExpectRefusedUnsent(refused, [&](const std::string& line) { return Command(line); },
                        [&] { return reg->FiscalCommands().size() + size_t(reg->Greetings()); });
    EXPECT_EQ(Rows("1 = 1"), 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 1) << "a refused receipt keeps its rows";

    // A row's summa is held against its field before the receipt opens.
    ASSERT_TRUE(db->Exec("UPDATE ticket SET price = 21474836.48, summa = 21474836.48"));
    const size_t before = reg->FiscalCommands().size();
    EXPECT_EQ(Command("PRINT_TICKET:1\t1\t0\t12.5"), data);
    EXPECT_EQ(reg->FiscalCommands().size(), before);

    // The widest sums the field holds, with the sign "%d" writes.
    ASSERT_TRUE(db->Exec("UPDATE ticket SET price = 21474836.47, summa = 21474836.47"));
    EXPECT_EQ(Command("PRINT_TICKET:1\t1\t0\t21474836.47"), "OK:1\t20261212\t");
    const auto sent = reg->FiscalCommands();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "%S2147483647@$Молоко$2R"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "%S2147483647@1C"), sent.end());
    EXPECT_EQ(Command("SERVICE:1;CASH_OUT:1\t-21474836.48"), "OK:");
    EXPECT_EQ(reg->FiscalCommands().back(), "%SZ-2147483648@1CZ");
}

TEST_P(Pos6200Test, FiscalCommandsNeedTheRegistersFiscalMode) {
    // The row says fiscal printer, but the register's greeting does not.
    Start({.mode = kModeFiscalPrinter, .terminal = false, .greetsFiscal = false});
    EXPECT_EQ(Command("SERVICE:1;X_REPORT:1\t0"), "ERROR:Оборудование не в режиме ФР");
    AddTicketRow(1, 1, "1234", "Молоко", 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:1\t1\t0\t12.5\t0\t0\t0"), "ERROR:Оборудование не в режиме ФР");
    EXPECT_TRUE(reg->FiscalCommands().empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Pos6200Fiscal, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
