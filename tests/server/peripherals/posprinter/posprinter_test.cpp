// The receipt printer through PRINT_TICKET: a customer bill and a kitchen order, line by line as
// the printer got them, and what happens to the ticket rows.
#include <gtest/gtest.h>

#include <regex>

#include "common/format.h"
#include "tests/sim/posprinter/pos_sim.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 28;

// Builds an expected line with the text at the left and the amount at the right edge. For "2 X
// 12.50" and "25.00" at width 42 it puts 42 - 9 - 5 = 28 spaces between them; the leading "<" is
// not counted in the width. Text and amount together must not exceed the width, or the unsigned
// subtraction wraps.
std::string Right(const std::string& text, const std::string& amount, size_t width) {
    return "<" + text + std::string(width - text.size() - amount.size(), ' ') + amount;
}

class PosTest : public FamilyTest {
protected:
    // The pty and the equipment row must exist before StartServer, and both name COM6 so that the
    // device finds the simulator's port. The signals argument travels in the row's netNumber.
    void Start(int mode, int version, int signals) {
        ServerSqlFlags flags;
        flags.penny = true;
        UseFlags(flags);
        pty = OpenSerialPty("COM6");
        ASSERT_TRUE(pty);
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 28;
        row.mode = mode;
        row.version = version;
        row.netNumber = signals;
        row.portNumber = "COM6";
        AddEquipment(row);
        printer = std::make_unique<sim::PosSim>(*pty);
        WatchViolations(printer->ViolationRecord());
        StartServer();
    }
    void TearDown() override {
        // The base teardown comes first, while the simulator and the pty still exist; the
        // simulator goes before the pty it was built on.
        FamilyTest::TearDown();
        printer.reset();
        pty.reset();
    }
    // The name is bound as a parameter, so control bytes in it reach the table unchanged. In a
    // kitchen order npp also carries the table and the waiter: 305 prints as table 3, waiter 5.
    void AddRow(int npp, int type, const std::string& name, double price, double q, double summa) {
        ISqlDbLib& sql = db->Db();
        sql.ClearSql();
        sql.AppendSql(Format("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department)"
                             " VALUES (%d, %d, %d, '', ?, ?, ?, ?, 1)", kEqId, npp, type));
        sql.BindText(name);
        sql.BindDouble(price);
        sql.BindDouble(q);
        sql.BindDouble(summa);
        ASSERT_TRUE(sql.Execute());
        sql.CloseCursor();
    }
    // Waits for the last bill to be cut, then takes a second copy, because the one from the wait
    // may lack the signals. A timeout is only recorded as a failure and the bills so far are
    // returned, so callers check the count before indexing.
    std::vector<sim::PosBill> WaitBill() {
        std::vector<sim::PosBill> bills;
        EXPECT_TRUE(WaitFor([&] { return !(bills = printer->Bills()).empty() && bills.back().cut; }, 5s));
        std::this_thread::sleep_for(50ms);  // the signals follow the cut
        return printer->Bills();
    }
    long Rows() { return db->Count(Format("SELECT COUNT(*) FROM ticket WHERE eqId = %d", kEqId)); }

    // Declared before the simulator, which refers to it, so that default destruction also removes
    // the simulator first.
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::PosSim> printer;
};

// GoogleTest does not pass the tests of a base suite on to a derived one: the bill runs on each
// backend, the PosTest cases on SQLite only.
class PosBackends : public PosTest {};

TEST_P(PosBackends, ABillPrintsEveryRowWithItsTotalAndKeepsTheRows) {
    Start(4, 0, 3);
    // Both the escape and the line feed turn into one space each, so "Кафе \x1B@\nЛето" is
    // expected as "Кафе  @ Лето".
    AddRow(1, 0, "Кафе \x1B@\nЛето", 0, 0, 0);
    AddRow(2, 1, "Молоко", 12.5, 2, 25);
    AddRow(3, 1, "Сыр", 100, 0.5, 50);
    AddRow(4, 2, "", 0, 0, -5);
    AddRow(5, 3, "", 0, 0, 0);
    // An operation type that prints nothing; its row is still counted among the six that remain.
    AddRow(6, 9, "nothing", 0, 0, 0);
    EXPECT_EQ(Command(Format("PRINT_TICKET:%d\t\t0", kEqId)), "OK:0\t\t");
    const auto bills = WaitBill();
    ASSERT_EQ(bills.size(), 1u);
    // A control byte from the database would be a printer command: it prints as a space.
    EXPECT_EQ(bills[0].lines,
              (std::vector<std::string>{"<Кафе  @ Лето", "<Молоко", Right("2 X 12.50", "25.00", 42), "<Сыр",
                                        Right("0.500 X 100.00", "50.00", 42), Right("Скидка", "-5.00", 42),
                                        Right("Предварительный итог", "70.00", 42), "|" + std::string(42, '-'),
                                        Right("ИТОГО:", "70.00", 42)}));
    // Three signals are configured, but this bill gives none, unlike the kitchen order below,
    // which gives its two.
    EXPECT_EQ(bills[0].signals, 0);
    EXPECT_EQ(Rows(), 6);
}

TEST_P(PosTest, AKitchenOrderNamesWaiterAndTableOnceAndTakesItsRows) {
    Start(5, 1, 2);
    // This row and the next share npp 305, so one heading covers both; 407 then brings a new
    // heading for waiter 7, table 4. The total runs over both: 150 + 60 = 210.
    AddRow(305, 0, "Без лука", 0, 0, 0);
    AddRow(305, 1, "Суп", 150, 1, 150);
    AddRow(407, 1, "Чай", 30, 2, 60);
    EXPECT_EQ(Command(Format("PRINT_TICKET:%d\t\t0", kEqId)), "OK:0\t\t");
    const auto bills = WaitBill();
    ASSERT_EQ(bills.size(), 1u);
    const auto& l = bills[0].lines;
    ASSERT_EQ(l.size(), 12u);
    const std::string rule = "|" + std::string(30, '-');
    EXPECT_EQ(l[0], rule);
    // Date and time come from the clock, so only their shape is matched. The length of 31 is the
    // "<" mark plus the 30 columns of the line.
    EXPECT_TRUE(std::regex_match(l[1], std::regex(R"(<\d\d\.\d\d\.\d{4} +ЗАКАЗ +\d\d:\d\d:\d\d)"))) << l[1];
    EXPECT_EQ(l[1].size(), 31u);
    EXPECT_EQ(std::vector<std::string>(l.begin() + 2, l.end()),
              (std::vector<std::string>{rule, "<ОФИЦИАНТ: 5, СТОЛ: 3", "<Без лука", "<Суп",
                                        Right("1 X 150.00", "150.00", 30), "<ОФИЦИАНТ: 7, СТОЛ: 4", "<Чай",
                                        Right("2 X 30.00", "60.00", 30), rule, Right("ИТОГО:", "210.00", 30)}));
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(bills[0].signals, 2);
}

TEST_P(PosTest, APrinterThatWentAwayIsATransferError) {
    Start(4, 0, 0);
    AddRow(1, 0, "x", 0, 0, 0);
    pty->HangUp();
    std::string reply;
    // The command is repeated because the first one after the hang-up may still be answered OK.
    ASSERT_TRUE(WaitFor([&] { return (reply = Command(Format("PRINT_TICKET:%d\t\t0", kEqId))) != "OK:0\t\t"; }, 5s,
                        50ms));
    // Timing decides which error comes: the transfer itself may fail, or the device may already be
    // known as not working.
    EXPECT_TRUE(reply == "ERROR:Ошибка передачи данных" || reply == Format("ERROR:Оборудование %d не работает.", kEqId))
        << reply;
    EXPECT_EQ(Rows(), 1);
}

}  // namespace

SQL_BACKENDS(PosBackends);
INSTANTIATE_TEST_SUITE_P(Sqlite, PosTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
