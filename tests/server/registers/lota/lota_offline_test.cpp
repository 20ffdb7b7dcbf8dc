// The Lota register in Off-Line mode end to end: the register simulator on a pty, the server's
// device in a real equipment table behind the control server, history in a real database.
#include "tests/server/registers/lota/lota_fixture.h"

#include <functional>

#include "common/format.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/device/cash_reg.h"
#include "server/transport/serial.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

const std::string kHistory = "SELECT COUNT(*) FROM history WHERE eqId = 5";
const char* const kNotAnswering = "ERROR:Оборудование не отвечает.";

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(char(b));
    return s;
}

std::string OemName(const std::string& name) {
    std::string s = Cp1251ToCp866(name);
    s.resize(17, ' ');
    return s;
}

// Goods row 1 of the register's table: the milk at 12.50 in department 2, 2.5 sold.
sim::LotaGoodsRow SoldMilk() {
    sim::LotaGoodsRow milk;
    milk.code = 1234;
    milk.name = OemName(kMilk);
    milk.price = 1250;
    milk.decimals = 2;
    milk.department = 2;
    milk.sold = 2.5;
    return milk;
}

size_t CountOf(const std::vector<std::string>& requests, uint8_t first) {
    size_t n = 0;
    for (const std::string& r : requests) n += !r.empty() && uint8_t(r[0]) == first;
    return n;
}

}  // namespace

using LotaOffline = LotaTest;

TEST_P(LotaOffline, GetInfoAsksForTheStateThenTheNumber) {
    StartServer(0);
    EXPECT_EQ(client->Command("GET_INFO:5"), "OK:12345678\t1\tКСА \"Лота\"") << Trace();
    // The register keeps its number low digit first; the server announced itself each time.
    EXPECT_EQ(reg->Requests(), (std::vector<std::string>{"z", "\x60"}));
    EXPECT_EQ(reg->Granted(), 2);
}

TEST_P(LotaOffline, SendPluWritesTheGoodsTableRowByRow) {
    StartServer(0);
    AddOfflinePlu(1, "1234");
    AddOfflinePlu(7, "5678");
    AddOfflinePlu(8, "9999", false);  // not marked
    std::vector<std::string> progress;
    EXPECT_EQ(client->Command("SEND_PLU:5\t1", &progress), "OK:") << Trace() << LogText();
    EXPECT_EQ(progress, (std::vector<std::string>{"PROGRESS:0\t2", "PROGRESS:1\t2", "PROGRESS:2\t2"}));
    const auto goods = reg->Goods();
    ASSERT_EQ(goods.size(), 2u);
    EXPECT_EQ(goods.at(1).code, 1234u);
    EXPECT_EQ(goods.at(1).name, OemName(kMilk));
    EXPECT_EQ(goods.at(1).price, 1250u);
    EXPECT_EQ(goods.at(1).decimals, 2);
    EXPECT_EQ(goods.at(1).department, 2);
    EXPECT_EQ(goods.at(7).code, 5678u);
    EXPECT_EQ(goods.at(7).price, 3000u);
    // The whole write of row 7, sum byte included.
    std::string write = Bytes({'}', 0, 7, 0, 0, 0, 0, 0x16, 0x2E, 1}) + OemName(kBread) +
                        Bytes({0, 0, 0, 0, 0, 0x0B, 0xB8, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    unsigned sum = 0;
    for (size_t i = 1; i < write.size(); ++i) sum += uint8_t(write[i]);
    write.push_back(char(sum));
    EXPECT_EQ(reg->Requests().back(), write);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE flag IS NOT NULL"), 0);
}

TEST_P(LotaOffline, PricesAreRoundedHalfAwayFromZeroToTheMoneyUnit) {
    struct Case {
        int penny;
        double price;
        uint64_t sent;
        uint8_t decimals;
    };
    const Case cases[] = {{1, 1.125, 113, 2}, {0, 12.5, 13, 0}, {0, 12.49, 12, 0}};
    penny = 0;
    StartServer(0);
    for (const Case& c : cases) {
        // The device takes the server's penny flag when it is made: one device per case.
        table->RemoveAll();
        reg.reset();
        penny = c.penny;
        ASSERT_TRUE(db->Exec("DELETE FROM equipment"));
        ASSERT_TRUE(db->Exec("DELETE FROM offlineplu"));
        ASSERT_TRUE(db->Exec(Format("UPDATE plu SET price = %.3f WHERE plu = '1234'", c.price)));
        AddOfflinePlu(1, "1234");
        client.reset();
        server.reset();
        StartServer(0);
        EXPECT_EQ(client->Command("SEND_PLU:5"), "OK:") << c.price;
        EXPECT_EQ(reg->Goods().at(1).price, c.sent) << c.price;
        EXPECT_EQ(reg->Goods().at(1).decimals, c.decimals) << c.price;
    }
}

TEST_P(LotaOffline, TheRegistersErrorCodesReachTheControlConnection) {
    struct Case {
        uint8_t request, result;
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {'z', 11, "GET_HISTORY:5", "ERROR:Связь с КСА не установлена."},
        {'}', 9, "SEND_PLU:5", "ERROR:Код товара превысил максимально возможный."},
        {'|', 10, "GET_HISTORY:5", "ERROR:Есть продажи по данному товару."},
        {'}', 4, "SEND_PLU:5", "ERROR:Неизвестная ошибка"},
    };
    StartServer(0);
    AddOfflinePlu(1, "1234");
    for (const Case& c : cases) {
        reg->FailNext(c.request, c.result);
        EXPECT_EQ(client->Command(c.command), c.reply);
    }
    EXPECT_NE(LogText().find("[Лота (12345678)] Есть продажи по данному товару."), std::string::npos);
}

TEST_P(LotaOffline, VirtualPortAnswersGetInfoWithoutTheRegister) {
    StartServer(0, 0, "ОТКЛ.");
    EXPECT_EQ(client->Command("GET_INFO:5"), "OK:\t0\tКСА \"Лота\"");
    EXPECT_EQ(reg->RequestCount(), 0u);
}

TEST_P(LotaOffline, SendPluRefusesMoreGoodsThanTheRegisterHolds) {
    StartServer(0);
    ASSERT_TRUE(db->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1561)"
                         " INSERT INTO offlineplu (eqId, npp, plu, flag) SELECT 5, i, '1234', 1 FROM n"));
    EXPECT_EQ(client->Command("SEND_PLU:5"),
              "ERROR:Количество кодов товаров превышает максимально возможное.");
    EXPECT_EQ(CountOf(reg->Requests(), '}'), 0u);
    // GET_HISTORY meets the same limit after it removed the shift's earlier rows.
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, hDate, plu, q, ticketNumber)"
                         " VALUES (5, '', {ts '2025-03-11 09:00:00'}, '1234', 9, 'Z42')"));
    EXPECT_EQ(client->Command("GET_HISTORY:5"),
              "ERROR:Количество кодов товаров превышает максимально возможное.");
    EXPECT_EQ(db->Count(kHistory), 0);
    EXPECT_EQ(CountOf(reg->Requests(), '|'), 0u);
}

TEST_P(LotaOffline, GetHistoryReplacesTheShiftsRowsWithTheRegistersCounters) {
    StartServer(0);
    const sim::LotaGoodsRow milk = SoldMilk();
    reg->SetGoods(1, milk);
    sim::LotaGoodsRow bread = milk;
    bread.code = 5678;
    bread.sold = 0;  // nothing sold: no row
    reg->SetGoods(2, bread);
    AddOfflinePlu(1, "1234");
    AddOfflinePlu(2, "5678");
    // A row of this shift from an earlier reading, and one of another shift that stays.
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, hDate, plu, q, ticketNumber)"
                         " VALUES (5, '', {ts '2025-03-11 09:00:00'}, '1234', 9, 'Z42')"));
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, hDate, plu, q, ticketNumber)"
                         " VALUES (5, '', {ts '2025-03-11 09:00:00'}, '1234', 9, 'Z41')"));
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(client->Command("GET_HISTORY:5"), "OK:") << Trace() << LogText();
        EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = 'Z42'"), 1);
    }
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = 'Z42' AND plu = '1234' AND q = 2.5 AND price = 12.5"
                                   " AND summa = 31.25 AND department = 2 AND operator = 1 AND operationType = 1"
                                   " AND factoryNumber = '12345678' AND sFlag IS NULL"),
              1);
    EXPECT_EQ(db->Scalar("SELECT hDate FROM history WHERE ticketNumber = 'Z42'").substr(0, 10), "2025-03-11");
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = 'Z41'"), 1);
    // Reading the counters loads no goods: their marks stay.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 5 AND flag = 1"), 2);
    EXPECT_EQ(CountOf(reg->Requests(), '|'), 4u);
    EXPECT_EQ(reg->Requests()[2], Bytes({'|', 0, 1}));
}

TEST_P(LotaOffline, PrintTicketRegistersTheLinesAndClosesTheReceipt) {
    StartServer(0);
    reg->SetReceipt(77, 12, 3, 25, 14, 5, 3);
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 2, 25, 2);
    AddTicketRow(2, 0, "", "", 0, 0, 0, 0);           // a text line: nothing registered
    AddTicketRow(3, 1, "5678", kBread, 30, 1, 0, 1);  // the sum comes from price and quantity
    EXPECT_EQ(client->Command("PRINT_TICKET:5\t1\t0\t0\t0\t0\t0"), "OK:77\t12.03.2025\t14:05") << Trace();
    const auto receipts = reg->ClosedReceipts();
    ASSERT_EQ(receipts.size(), 1u);
    ASSERT_EQ(receipts[0].size(), 2u);
    EXPECT_EQ(receipts[0][0].code, 1234u);
    EXPECT_DOUBLE_EQ(receipts[0][0].quantity, 2);
    EXPECT_DOUBLE_EQ(receipts[0][0].price, 12.5);
    EXPECT_DOUBLE_EQ(receipts[0][0].sum, 25);
    EXPECT_EQ(receipts[0][0].department, 2);
    EXPECT_EQ(receipts[0][0].name, OemName(kMilk));
    EXPECT_DOUBLE_EQ(receipts[0][1].quantity, 1);
    EXPECT_DOUBLE_EQ(receipts[0][1].sum, 30);
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL AND ticketNumber = '77' AND operator = 3"
                                   " AND factoryNumber = '12345678' AND operationType = 1"),
              2);
    EXPECT_EQ(db->Count(kHistory + " AND plu = '1234' AND q = 2 AND summa = 25"), 1);
    EXPECT_EQ(db->Scalar("SELECT hDate FROM history WHERE plu = '5678'").substr(0, 16), "2025-03-12 14:05");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 0);
}

TEST_P(LotaOffline, PrintTicketRefusals) {
    struct Case {
        const char* name;
        int documentType;
        int failResult;      // the register refuses the sale line with this code (0: it does not)
        bool discountLine;
        const char* reply;
        long flaggedRows;    // history rows left with '*'
        size_t sales;        // sale lines the register saw
        long ticketRows;     // left in the ticket table
    };
    const Case cases[] = {
        // Refused before anything is done: the ticket stays for a corrected command.
        {"refund receipt", 1, 0, false, "ERROR:Невозможно выполнить команду. Ошибка в данных.", 0, 0, 1},
        {"discount line", 0, 0, true, "ERROR:Невозможно выполнить команду. Ошибка в данных.", 1, 1, 0},
        {"register refuses", 0, 8, false, "ERROR:Нет товара с таким кодом.", 0, 0, 0},
    };
    StartServer(0);
    ASSERT_EQ(client->Command("GET_INFO:5").rfind("OK:12345678", 0), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db->Exec("DELETE FROM history"));
        ASSERT_TRUE(db->Exec("DELETE FROM ticket"));
        AddTicketRow(1, 1, "1234", kMilk, 12.5, 1, 12.5, 2);
        if (c.discountLine) AddTicketRow(2, 2, "", "Скидка", 0, 1, -1, 2);
        if (c.failResult) reg->FailNext('g', uint8_t(c.failResult));
        const size_t sales = reg->OpenLines().size();
        EXPECT_EQ(client->Command(Format("PRINT_TICKET:5\t1\t%d\t0\t0\t0\t0", c.documentType)), c.reply);
        EXPECT_EQ(reg->OpenLines().size() - sales, c.sales);
        EXPECT_EQ(db->Count(kHistory + " AND sFlag = '*'"), c.flaggedRows);
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), c.ticketRows);
    }
    EXPECT_EQ(CountOf(reg->Requests(), 'h'), 0u);
    EXPECT_EQ(client->Command("SEND_CLIENT:5"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(client->Command("SERVICE:5;X_REPORT"), "ERROR:Команда не поддерживается данным устройством");
}

// A receipt's rows are read and held against the register's fields (a goods code of 48 bits, 7
// bytes without sign of quantity, price and sum) before the register hears of the receipt.
TEST_P(LotaOffline, ARowThatDoesNotFitTheSaleRecordRefusesTheReceiptBeforeItBegins) {
    StartServer(0);
    ASSERT_EQ(client->Command("GET_INFO:5").rfind("OK:12345678", 0), 0u);
    const std::string data = "ERROR:Невозможно выполнить команду. Ошибка в данных.";
    const struct {
        const char* code;
        double q, summa;
        std::string reply;
    } refused[] = {
        {"281474976710656", 1, 12.5, "ERROR:Код товара 281474976710656 не помещается в поле устройства."},
        {"1234", 1, -12.5, data},
        {"1234", -2, 25, data},
    };
    for (const auto& c : refused) {
        ASSERT_TRUE(db->Exec("DELETE FROM ticket"));
        AddTicketRow(1, 1, c.code, kMilk, 12.5, c.q, c.summa, 2);
        const size_t before = reg->Requests().size();
        EXPECT_EQ(client->Command("PRINT_TICKET:5\t1\t0\t0\t0\t0\t0"), c.reply) << c.code << " " << c.summa;
        EXPECT_EQ(reg->Requests().size(), before) << c.code << " " << c.summa;
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 1) << "the rows stay";
    }
    EXPECT_TRUE(reg->ClosedReceipts().empty());
    EXPECT_EQ(db->Count(kHistory), 0);
    // The widest code the record holds.
    ASSERT_TRUE(db->Exec("UPDATE ticket SET plu = '281474976710655', q = 1, summa = 12.5"));
    EXPECT_EQ(client->Command("PRINT_TICKET:5\t1\t0\t0\t0\t0\t0").rfind("OK:", 0), 0u) << Trace();
    ASSERT_EQ(reg->ClosedReceipts().size(), 1u);
    EXPECT_EQ(reg->ClosedReceipts()[0][0].code, 281474976710655u);
}

TEST_P(LotaOffline, SilentRegisterFailsEveryCommandWithItsError) {
    StartServer(0);
    reg->SetSilent(true);
    AddOfflinePlu(1, "1234");
    EXPECT_EQ(client->Command("GET_INFO:5"), "OK:\t0\tКСА \"Лота\"");
    EXPECT_EQ(client->Command("SEND_PLU:5"), kNotAnswering);
    EXPECT_EQ(client->Command("GET_HISTORY:5"), kNotAnswering);
    EXPECT_NE(LogText().find("[Лота ()] Оборудование не отвечает."), std::string::npos);
    // The register speaks again: the next command goes through.
    reg->SetSilent(false);
    EXPECT_EQ(client->Command("GET_INFO:5"), "OK:12345678\t1\tКСА \"Лота\"");
}

TEST_P(LotaOffline, BadCheckSplitAndLateAnswers) {
    StartServer(0);
    // An answer with a wrong check byte is dropped: the request ends unanswered.
    reg->CorruptNextFrame();
    EXPECT_EQ(client->Command("GET_INFO:5"), "OK:\t0\tКСА \"Лота\"");
    // An answer in pieces is joined.
    reg->SplitNextFrame(2, 20ms);
    EXPECT_EQ(client->Command("GET_INFO:5"), "OK:12345678\t1\tКСА \"Лота\"");
    // An answer after the request gave up is not taken as the next one's.
    AddOfflinePlu(1, "1234");
    reg->FailNext('}', 8);
    reg->DelayNextAnswer(600ms);
    EXPECT_EQ(client->Command("SEND_PLU:5"), kNotAnswering);
    EXPECT_EQ(client->Command("SEND_PLU:5"), "OK:") << Trace();
    EXPECT_EQ(reg->Goods().at(1).code, 1234u);
}

TEST_P(LotaOffline, RegisterThatHangsUpIsRefused) {
    StartServer(0);
    ASSERT_EQ(client->Command("GET_INFO:5").rfind("OK:12345678", 0), 0u);
    reg.reset();
    pty->HangUp();
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 1, 12.5, 2);
    const std::string reply = client->Command("PRINT_TICKET:5\t1\t0\t0\t0\t0\t0");
    EXPECT_EQ(reply.rfind("ERROR:", 0), 0u) << reply;
    EXPECT_EQ(client->Command("GET_INFO:5"), "OK:\t0\tКСА \"Лота\"");
}

// GET_INFO asks the register without taking it: while a command holds it, a line that went away
// meanwhile is only reported, never closed under the command (the holder closes it).
TEST_P(LotaOffline, GetInfoLeavesAFailedPortToTheCommandThatHoldsTheRegister) {
    ShortenTimeouts({{"lota.exchange", 3000}});
    StartServer(0);
    auto holder = std::make_unique<LineClient>(port);
    reg->DelayNextAnswer(5s);
    holder->SendRaw("GET_HISTORY:5\r");
    ASSERT_TRUE(reg->WaitForRequest([](const std::string&) { return true; })) << Trace();
    // The register goes away while the command waits for its answer.
    reg.reset();
    pty->HangUp();
    CSerial& serial = *table->Lookup(kEqId)->GetSerial();
    ASSERT_TRUE(WaitFor([&] { return serial.threadEnded.load(); }));
    EXPECT_EQ(client->Command("GET_INFO:5"), "OK:\t0\tКСА \"Лота\"");
    EXPECT_TRUE(serial.open);
    EXPECT_TRUE(serial.threadEnded);
    EXPECT_EQ(holder->Final().rfind("ERROR:", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, LotaOffline, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// GET_HISTORY on every backend.
class LotaOfflineBackends : public LotaOffline {};

// The rows GET_HISTORY replaces are the shift's of the day the register's status has just told,
// and the counters are filed under that shift and day: a status request answered by another
// request's answer (one that came after its time-out) tells no shift, and a shift day that is no
// date matches none of the shift's rows; either fails the reading and leaves every row as it was.
TEST_P(LotaOfflineBackends, GetHistoryReplacesOnlyTheShiftTheRegisterHasJustTold) {
    StartServer(0);
    reg->SetGoods(1, SoldMilk());
    AddOfflinePlu(1, "1234");
    // This shift's earlier reading, the same shift number the day before, and another shift of
    // the day: number 0, what a status not yet answered leaves.
    for (const char* row : {"'2025-03-11 09:00:00'}, 9, 'Z42'", "'2025-03-10 09:00:00'}, 7, 'Z42'",
                            "'2025-03-11 09:00:00'}, 5, 'Z0'"})
        ASSERT_TRUE(db->Exec(std::string("INSERT INTO history (eqId, sectionId, hDate, q, ticketNumber)"
                                         " VALUES (5, '', {ts ") + row + ")"));
    const auto rowsAsRead = [&] {
        EXPECT_EQ(db->Count(kHistory), 3);
        EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = 'Z42' AND q = 2.5"), 1);
        EXPECT_EQ(db->Scalar("SELECT hDate FROM history WHERE q = 2.5").substr(0, 10), "2025-03-11");
        EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = 'Z42' AND q = 7"), 1);
        EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = 'Z0' AND q = 5"), 1);
    };
    ASSERT_EQ(client->Command("GET_HISTORY:5"), "OK:") << Trace() << LogText();
    rowsAsRead();

    const struct {
        const char* name;
        std::function<void()> fault;
        const char* reply;
    } cases[] = {
        {"the number's late answer in the status's place",
         [&] { reg->AnswerNext('z', sim::LotaSim::NumberAnswer("12345678")); }, kNotAnswering},
        {"a shift day that is no date", [&] { reg->SetIdentity("12345678", 42, 31, 2, 25); },
         "ERROR:Невозможно выполнить команду. Ошибка в данных."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        EXPECT_EQ(client->Command("GET_HISTORY:5"), c.reply) << Trace();
        rowsAsRead();
        reg->SetIdentity("12345678", 42, 11, 3, 25);
    }
    EXPECT_NE(LogText().find("[Лота (12345678)] Дата смены \"20250231\" не является датой: история не прочитана"),
              std::string::npos);
    // The register's status as it should be: the reading goes through again.
    EXPECT_EQ(client->Command("GET_HISTORY:5"), "OK:") << Trace();
    rowsAsRead();
    EXPECT_EQ(reg->ViolationsSeen(), std::vector<std::string>{});
}
SQL_BACKENDS(LotaOfflineBackends);
