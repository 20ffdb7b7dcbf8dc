// The cashier program inside the server's equipment table, driven through the control protocol
// against the program's simulator on loopback TCP: goods and clients out, sales history in.
#include <gtest/gtest.h>

#include <memory>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/external/tarvis/tarvis.h"
#include "tests/sim/tarvis/tarvis_sim.h"
#include "tests/server/external/loopback_row.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using Sim = sim::TarvisSim;

namespace {

constexpr int kEqId = 30;

// One history record of the till, fields in the program's order.
std::string Record(int receipt, int documentType, int operation, const std::string& code, double price, double q,
                   double sum, int flag = 0, double discountSum = 0, const std::string& client = "",
                   const std::string& mark1 = "") {
    return Sim::Fields({"1", "2024-03-15", "10:20:30", std::to_string(documentType), std::to_string(receipt),
                        std::to_string(operation), code, "goods", Format("%.2f", price), Format("%.3f", q),
                        Format("%.2f", sum), "2", std::to_string(flag), "5.00", Format("%.2f", discountSum), client,
                        "3", "TILL0042", mark1, ""});
}

class TarvisTest : public FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The poll stays out of the way unless a test asks for it.
        ShortenTimeouts({{"tarvis.poll", 600000}});
        AnswerTimeouts({{"tarvis.answer", 300}});
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                             " isMarkers, typeMarker, taxGroup, barCode) VALUES"
                             " ('', '1234', 'Молоко', 12.5, 2, -10, 10, 0, 0, 1, 2, 2, '4600000000001')"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '5678', 'Хлеб\tбелый', 3, 1, 5, 1, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                             " VALUES ('777', 'Иванов', -5, 100, 0, ';777=1?')"));
        ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, q, flag) VALUES (%d, 1, '1234', 10, 1)", kEqId)));
        ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, q, flag) VALUES (%d, 2, '5678', 0, 0)", kEqId)));
        ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineclient (eqId, npp, code, flag) VALUES (%d, 1, '777', 1)", kEqId)));
    }
    void TearDown() override {
        FamilyTest::TearDown();
        till.reset();
    }

    void Start(bool penny = true) {
        ServerSqlFlags flags;
        flags.penny = penny;
        flags.enableQuantity = true;
        flags.enableCredit = true;
        UseFlags(flags);
        till = std::make_unique<Sim>();
        WatchViolations(till->ViolationRecord());
        AddEquipment(LoopbackRow(kEqId, 30, kModeOnLine, till->Port()));
        FamilyTest::StartServer();
    }

    std::string Where(const std::string& condition = "") {
        return Format(" FROM history WHERE eqId = %d", kEqId) + (condition.empty() ? "" : " AND " + condition);
    }
    long Rows(const std::string& condition = "") { return db->Count("SELECT COUNT(*)" + Where(condition)); }
    double Sum(const std::string& condition) { return db->Number("SELECT SUM(summa)" + Where(condition)); }

    std::unique_ptr<Sim> till;
};

class TarvisBackends : public TarvisTest {};

TEST_P(TarvisBackends, GoodsAndClientsReachTheProgramAndSalesComeBack) {
    Start();
    ASSERT_EQ(Command("SEND_PLU:30"), "OK:");
    auto goods = till->Goods();
    ASSERT_EQ(goods.size(), 2u);
    EXPECT_EQ(goods["1234"], (std::vector<std::string>{"1234", "4600000000001", "Молоко", "12.50", "2", "-10.00",
                                                        "10.000", "0.000", "0.000", "2", "0", "0", "0", "1", "2"}));
    // A tab inside a name must not split the program's fields.
    EXPECT_EQ(goods["5678"][2], "Хлеб белый");
    EXPECT_EQ(goods["5678"][12], "1");   // no discount on the goods row
    ASSERT_EQ(Command("SEND_CLIENT:30"), "OK:");
    EXPECT_EQ(till->Clients()["777"], (std::vector<std::string>{"777", "Иванов", "-5.00", "100.00", "0.00", ";777=1?"}));
    const std::vector<std::string> commands = till->Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], "DELETE_PLU:ALL");

    // One receipt: a sale with a line discount, a card payment of a client.
    till->AddHistory(Record(7, 0, 1, "1234", 12.5, 2, 25, 1, -2.5, "777", "010460000000000121abc"));
    till->AddHistory(Record(7, 0, 4, "", 0, 0, 22.5, 2, 0, "777"));
    ASSERT_EQ(Command("GET_HISTORY:30"), "OK:");
    EXPECT_EQ(till->HistoryLeft(), 0u);
    EXPECT_EQ(Rows(), 3);
    EXPECT_EQ(Rows("sFlag IS NULL AND ticketNumber = '7' AND factoryNumber = 'TILL0042'"), 3);
    EXPECT_DOUBLE_EQ(Sum("operationType = 1"), 25);
    EXPECT_DOUBLE_EQ(Sum("operationType = 2"), -2.5);
    EXPECT_DOUBLE_EQ(Sum("operationType = 4 AND paymentType = 2"), 22.5);
    EXPECT_EQ(db->Scalar("SELECT clientCode" + Where("operationType = 4")), "777");
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 8);
    EXPECT_DOUBLE_EQ(db->Number("SELECT credit FROM client WHERE code = '777'"), 77.5);
    EXPECT_DOUBLE_EQ(db->Number("SELECT accumSumma FROM client WHERE code = '777'"), 22.5);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM markers WHERE mark1 = '010460000000000121abc' AND plu = '1234'"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    // The program names its own factory number on request.
    EXPECT_EQ(Command("GET_INFO:30"), "OK:00012345\t1\tККС \"Тарвис. Кассир\"");
    // The program prints its own receipts.
    EXPECT_EQ(Command("PRINT_TICKET:30\t1\t0\t0\t0\t0\t0"), "ERROR:Команда не поддерживается данным устройством");
}

SQL_BACKENDS(TarvisBackends);

TEST_P(TarvisTest, SignsOfReturnsReversalsAndCancelledLines) {
    Start();
    struct Case {
        const char* name;
        int documentType, operation;
        double q, summa;   // of the first row
        long rows;         // rows the record writes
        double stock;      // of goods 1234 afterwards (10 before)
    };
    const Case cases[] = {
        {"sale", 0, 1, 2, 20, 1, 8},
        {"return", 1, 1, -2, -20, 1, 12},
        {"reversed line in a return", 1, 65, 2, 20, 1, 8},
        {"reversed line in a sale", 0, 65, -2, -20, 1, 12},
        {"cancelled line", 0, 129, 2, 20, 2, 10},
    };
    int receipt = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db->Exec("DELETE FROM history"));
        ASSERT_TRUE(db->Exec("DELETE FROM events"));
        ASSERT_TRUE(db->Exec("UPDATE plu SET q = 10"));
        ++receipt;
        till->AddHistory(Record(receipt, c.documentType, c.operation, "1234", 10, 2, 20));
        ASSERT_EQ(Command("GET_HISTORY:30"), "OK:");
        EXPECT_EQ(Rows(), c.rows);
        EXPECT_DOUBLE_EQ(db->Number("SELECT q" + Where("historyId = (SELECT MIN(historyId) FROM history)")), c.q);
        EXPECT_DOUBLE_EQ(Sum("operationType = 1") , c.rows == 2 ? 0 : c.summa);
        EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), c.stock);
        // A cancelled line leaves event 1; every receipt here lacks its payment: event 3.
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 1"), c.rows == 2 ? 1 : 0);
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3"), c.rows == 2 ? 0 : 1);
    }
}

TEST_P(TarvisTest, AnswersSplitOrPrecededByNoiseAreStillRead) {
    Start();
    till->SetSplit(40);   // several reads per answer, lines cut in the middle
    till->SetFault(Sim::Fault::Noise);
    till->AddHistory(Record(5, 0, 1, "5678", 3, 1, 3));
    // A record with only its first five fields takes the defaults for the rest.
    till->AddHistory(Sim::Fields({"2", "2024-03-15", "11:00:00", "0", "6"}));
    ASSERT_EQ(Command("GET_HISTORY:30"), "OK:");
    EXPECT_EQ(Rows("ticketNumber = '5' AND operationType = 1"), 1);
    // The short record wrote nothing (operation 0) but opened receipt 6, closed by the end mark.
    EXPECT_EQ(Rows("ticketNumber = '6'"), 0);
    EXPECT_EQ(Rows("sFlag IS NOT NULL"), 0);
    EXPECT_EQ(Command("GET_INFO:30"), "OK:00012345\t1\tККС \"Тарвис. Кассир\"");
}

TEST_P(TarvisTest, ProgramRefusalsAndLinkFaultsGiveTheirTexts) {
    Start();
    till->RefusePlu("5678", "Нет места");
    EXPECT_EQ(Command("SEND_PLU:30"), "ERROR:Нет места");
    EXPECT_EQ(till->Goods().count("1234"), 1u);

    // The silence and the late answer are waited out short.
    ShortenTimeouts({{"tarvis.answer", 300}});
    till->SetFault(Sim::Fault::Silence);
    EXPECT_EQ(Command("SEND_CLIENT:30"), "ERROR:Оборудование не отвечает");
    EXPECT_EQ(Command("GET_INFO:30"), "OK:\t0\tККС \"Тарвис. Кассир\"");

    // An answer that comes after the wait is not taken for the next command's.
    till->SetLateDelay(sim::milliseconds(400));   // the wait is 300 ms here
    till->SetFault(Sim::Fault::Late);
    EXPECT_EQ(Command("GET_INFO:30"), "OK:\t0\tККС \"Тарвис. Кассир\"");
    AnswerTimeouts({{"tarvis.answer", 300}});
    till->AddHistory(Record(21, 0, 1, "1234", 1, 1, 1));
    EXPECT_EQ(Command("GET_HISTORY:30"), "OK:");
    EXPECT_EQ(Rows("ticketNumber = '21'"), 1);

    // The program goes away and comes back: the link is made again on the next command.
    till->SetFault(Sim::Fault::HangUp);
    EXPECT_EQ(Command("GET_HISTORY:30").rfind("ERROR:", 0), 0u);
    EXPECT_TRUE(WaitFor([&] { return Command("GET_HISTORY:30") == "OK:"; }, 5s));
    EXPECT_GE(till->Connections(), 2);
    EXPECT_EQ(Command("SEND_CLIENT:30"), "OK:");
}

TEST_P(TarvisTest, MalformedRecordsAreIgnoredAndAFailedStoreIsReported) {
    Start();
    // Lines the program may send that mean nothing here, in one answer.
    till->AddRawHistoryLine("HISTORYX:1\t2\rHISTORY:abc\tx\ty\tz\t\t\t\t\t\t\t\t");
    till->AddHistory(Record(9, 0, 1, "1234", 1, 1, 1));
    ASSERT_EQ(Command("GET_HISTORY:30"), "OK:");
    EXPECT_EQ(Rows("ticketNumber = '9'"), 1);

    // A history table that refuses rows: the record is reported and the command fails.
    ASSERT_TRUE(db->Exec("DROP TABLE history"));
    till->AddHistory(Record(10, 0, 1, "1234", 1, 1, 1));
    EXPECT_EQ(Command("GET_HISTORY:30"), "ERROR:Ошибка обработки истории продаж");
    EXPECT_NE(LogText().find("[ККС \"Тарвис. Кассир\"] Ошибка записи истории продаж"), std::string::npos);
}

TEST_P(TarvisTest, ThePollBringsSalesWithoutACommand) {
    ShortenTimeouts({{"tarvis.poll", 50}});
    Start();
    till->AddHistory(Record(11, 0, 1, "1234", 2, 1, 2));
    till->AddHistory(Record(11, 0, 4, "", 0, 0, 2));
    ASSERT_TRUE(WaitFor([&] { return till->HistoryLeft() == 0 && Rows("sFlag IS NULL") == 2; }, 5s));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);

    // The device is made again while its poll runs: the old poll ends, the new one polls on and
    // the receipt left open is finished with its rows. The till holds back its history end
    // meanwhile, which would close the receipt before the change however soon it came.
    till->HoldHistoryEnd(true);
    till->AddHistory(Record(12, 0, 1, "1234", 2, 1, 2));
    ASSERT_TRUE(WaitFor([&] { return Rows("ticketNumber = '12'") == 1; }, 5s));
    ASSERT_EQ(Command("EQ_UPDATE:30"), "OK:");
    till->AddHistory(Record(12, 0, 4, "", 0, 0, 2));
    till->AddHistory(Record(13, 0, 5, "", 0, 0, 100));
    till->HoldHistoryEnd(false);
    ASSERT_TRUE(WaitFor([&] { return till->HistoryLeft() == 0 && Rows("sFlag IS NULL") == 5; }, 5s));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, TarvisTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
