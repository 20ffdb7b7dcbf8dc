// What another register left open on a row, settled by two connections at once (a payment work
// ending on its own connection beside the register's answer on the device's): the stock comes back
// once and one event 2 is written, whatever the order of their statements. The receipt statements
// of a register without a number beside other registers' open receipts, and the void its start owes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "common/fault_point.h"
#include "common/format.h"
#include "platform/paths.h"
#include "server/device/sql_manager.h"
#include "server/devkit/row_settle.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/device/test_device.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

class RowSettle : public SqlCase {};

uintmax_t Size(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

TEST_P(RowSettle, TwoSettlesOfOneRowAtOnceGiveTheStockBackOnceAndWriteOneEvent) {
    Flags(false, true);
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
                         "VALUES ('', '1234', 'milk', 10, 1, 6, 0, 0, 0, 0)"));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, plu, price, q, summa, operationType, factoryNumber, "
                             "sFlag) VALUES (5, '', '1234', 10, 2, 20, 1, '11111111', '+')"));

    TempDir dir;
    const std::string held = dir / "removed", read = dir / "read";
    ArmFaultPoint("settle.removed=hold:" + held + ";settle.read=mark:" + read);
    CTestDevice first(5), second(5);
    const auto settle = [](CTestDevice& dev) {
        std::vector<CSqlManager::SettledReceipt> settled;
        const bool done = dev.sql->SettleOpenRows(5, "", "22222222", settled);
        return std::make_pair(done, settled.size());
    };
    // The first has removed the rows and given nothing back yet; the second reads them meanwhile.
    auto one = std::async(std::launch::async, settle, std::ref(first));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); })) << "the first settle did not remove the rows";
    auto two = std::async(std::launch::async, settle, std::ref(second));
    // SQLite lets one transaction write at a time from its start: there the second waits to begin.
    if (GetParam() == SqlBackend::PostgreSql) {
        ASSERT_TRUE(WaitFor([&] { return Size(read) >= 2; })) << "the second settle did not read the row";
    }
    std::filesystem::remove(held);
    const auto [oneDone, oneSettled] = one.get();
    // The second reaching the same point has removed rows too: let it go on, and say so.
    bool removedAgain = false;
    WaitFor(
        [&] {
            if (std::filesystem::remove(held)) removedAgain = true;
            return two.wait_for(0s) == std::future_status::ready;
        },
        90s);
    const auto [twoDone, twoSettled] = two.get();
    ArmFaultPoint("");
    EXPECT_FALSE(removedAgain) << "the second settle removed the rows again";

    EXPECT_TRUE(oneDone);
    EXPECT_EQ(oneSettled, 1u);
    // The second either finds nothing left or is refused by the database (done again later).
    EXPECT_EQ(twoSettled, 0u);
    (void)twoDone;
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 10) << "the stock came back twice or not at all";
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5 AND eventType = 2"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5"), 0);
}

// A register without a number is one register. Registers 11111111 (a receipt without a payment) and
// 22222222 (a receipt with its payment row) left receipts open on the row beside the receipt of a
// register without a number (its rows stored without one: NULL, and empty as a family may store
// it). Each receipt statement of the register without a number, and its restart, acts on its own
// rows alone: the other registers' rows stay as they were, no stock of theirs comes back, no event
// or void of theirs.
namespace {

// What a statement of the register without a number leaves of its receipt.
enum class Left { Filled, Closed, Starred, Gone, Negated, Unchanged };

struct UnnumberedStep {
    const char* name;
    std::function<bool(CTestDevice& dev, CSqlManager& sql)> act;
    Left left;
    double stockBack;   // milks given back
    long voids;         // events 2
};

}  // namespace

TEST_P(RowSettle, TheStatementsOfARegisterWithoutANumberActOnItsOwnRowsAlone) {
    Flags(false, true);
    const std::string none;
    const UnnumberedStep steps[] = {
        {"a sale's row filled",
         [&](CTestDevice& dev, CSqlManager& sql) {
             HistoryRecord fill;
             fill.clientCode = "C9";
             return sql.UpdateHistory(&dev, 0, &fill, false, true, 0, none);
         },
         Left::Filled, 0, 0},
        {"the receipt closed",
         [&](CTestDevice& dev, CSqlManager& sql) {
             HistoryRecord close;
             close.ticketNumber = "9";
             return sql.UpdateHistory(&dev, 0, &close, true, false, 0, none);
         },
         Left::Closed, 0, 0},
        {"its rows taken to the close", [&](CTestDevice&, CSqlManager& sql) { return sql.CloseTicketRows(5, 0, none); },
         Left::Starred, 0, 0},
        {"the receipt annulled",
         [&](CTestDevice&, CSqlManager& sql) { return sql.RollbackTicket(5, "", true, 0, none); }, Left::Gone, 4, 0},
        {"its open rows removed",
         [&](CTestDevice&, CSqlManager& sql) { return sql.DeleteOpenTicketRows(5, "", 0, none); }, Left::Gone, 4, 0},
        {"a line cancelled",
         [&](CTestDevice&, CSqlManager& sql) {
             HistoryRecord line;
             line.plu = "1234";
             return sql.DeleteHistoryRow(5, "", &line, none);
         },
         Left::Gone, 4, 0},
        {"the receipt made a return",
         [&](CTestDevice&, CSqlManager& sql) { return sql.NegateTicket(5, "", none); }, Left::Negated, 8, 0},
        {"the register started again",
         [&](CTestDevice& dev, CSqlManager&) {
             devkit::CRowSettle settle(dev, devkit::NumberAsGiven,
                                       [](const std::string& n) { return "[Test (" + n + ")]"; });
             settle.Heard("");
             settle.Restarted("");
             // The void its start owes is done before its next rows.
             return settle.BeforeRows();
         },
         Left::Gone, 4, 1},
        {"its sums and rows read",
         [&](CTestDevice&, CSqlManager& sql) {
             double total = -1, paid = -1, discounts = -1;
             TicketRowRecord item;
             HistoryRecord newest;
             bool missing = true;
             EXPECT_TRUE(sql.GetTicketTotal(5, &total, 0, none));
             EXPECT_TRUE(sql.GetTicketPaymentTotal(5, &paid, none));
             EXPECT_TRUE(sql.GetTicketDiscountTotal(5, &discounts, none));
             EXPECT_DOUBLE_EQ(total, 50) << "its total";
             EXPECT_DOUBLE_EQ(paid, 0) << "another register's payment taken for its own";
             EXPECT_DOUBLE_EQ(discounts, 0);
             EXPECT_TRUE(sql.GetOpenTicketItems(5, &item, 0, none));
             EXPECT_TRUE(item.found);
             EXPECT_EQ(item.q, item.summa == 37.5 ? 3 : 1) << "another register's line";
             HistoryRecord line;
             line.plu = "1234";
             item = {};
             EXPECT_TRUE(sql.FindTicketRows(5, &line, &item, none));
             EXPECT_TRUE(item.found);
             EXPECT_EQ(item.q, item.summa == 37.5 ? 3 : 1) << "another register's line found";
             EXPECT_TRUE(sql.GetLastHistoryRow(5, none, &newest, &missing));
             EXPECT_EQ(newest.factoryNumber, "") << "another register's newest row";
             EXPECT_EQ(newest.summa, 12.5);
             return true;
         },
         Left::Unchanged, 0, 0},
    };
    const std::string others = "factoryNumber IN ('11111111', '22222222')";
    const std::string mine = "(factoryNumber IS NULL OR factoryNumber = '')";
    for (const UnnumberedStep& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(db->Exec("DELETE FROM history"));
        ASSERT_TRUE(db->Exec("DELETE FROM events"));
        ASSERT_TRUE(db->Exec("DELETE FROM plu"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                             "typeMarker) VALUES ('', '1234', 'milk', 12.5, 1, 100, 0, 0, 0, 0)"));
        const auto row = [&](const char* number, int op, double q, double summa) {
            return db->Exec(Format("INSERT INTO history (eqId, sectionId, plu, price, q, summa, operationType, "
                                   "factoryNumber, sFlag) VALUES (5, '', %s, 12.5, %.3f, %.2f, %d, %s, '+')",
                                   op == 1 ? "'1234'" : "NULL", q, summa, op, number));
        };
        // Its rows first, so that another register's row is the device's newest.
        ASSERT_TRUE(row("NULL", 1, 3, 37.5));
        ASSERT_TRUE(row("''", 1, 1, 12.5));
        ASSERT_TRUE(row("'11111111'", 1, 2, 25));
        ASSERT_TRUE(row("'22222222'", 1, 1, 12.5));
        ASSERT_TRUE(row("'22222222'", 4, 0, 12.5));

        CTestDevice dev(5);
        ASSERT_TRUE(dev.sql && dev.sql->IsConnected());
        EXPECT_TRUE(step.act(dev, *dev.sql));

        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND " + others +
                            " AND sFlag = '+' AND ticketNumber IS NULL AND clientCode IS NULL AND q >= 0"),
                  3)
            << "another register's rows touched";
        EXPECT_DOUBLE_EQ(db->Number("SELECT SUM(summa) FROM history WHERE eqId = 5 AND " + others), 50);
        EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 100 + step.stockBack)
            << "stock given back";
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5 AND eventType = 2"), step.voids);
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5 AND eventType = 2 AND " + mine), step.voids)
            << "a void under another register's number";
        const auto own = [&](const std::string& where) {
            return db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND " + mine + " AND " + where);
        };
        switch (step.left) {
        case Left::Filled: EXPECT_EQ(own("clientCode = 'C9' AND sFlag = '+'"), 2); break;
        case Left::Closed: EXPECT_EQ(own("ticketNumber = '9' AND sFlag IS NULL"), 2); break;
        case Left::Starred: EXPECT_EQ(own("sFlag = '*'"), 2); break;
        case Left::Gone: EXPECT_EQ(own("1 = 1"), 0); break;
        case Left::Negated: EXPECT_EQ(own("q < 0 AND summa < 0"), 2); break;
        case Left::Unchanged: EXPECT_EQ(own("sFlag = '+' AND q > 0 AND clientCode IS NULL"), 2); break;
        }
    }
    EXPECT_EQ(Occurrences(db->LogText(), "Незакрытый чек регистратора без номера аннулирован: регистратор начал работу заново."),
              1u);
}


// A register without a number starts again: its start only owes the void, nothing of the database
// touched yet. The server stops meanwhile; its start reads the owed void back from the file (every
// line taken, nothing put aside), and the device made on the row does it before its next rows: the
// rows without a number alone, once (their stock back, one event 2 without a number); another
// register's receipt stays open.
TEST_P(RowSettle, AStartOfARegisterWithoutANumberOwesItsVoidAcrossAStop) {
    Flags(false, true);
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
                         "VALUES ('', '1234', 'milk', 12.5, 1, 100, 0, 0, 0, 0)"));
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, plu, price, q, summa, operationType, factoryNumber, "
                         "sFlag) VALUES (5, '', '1234', 12.5, 3, 37.5, 1, NULL, '+')"));
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, plu, price, q, summa, operationType, factoryNumber, "
                         "sFlag) VALUES (5, '', '1234', 12.5, 2, 25, 1, '11111111', '+')"));
    const auto prefix = [](const std::string& n) { return "[Test (" + n + ")]"; };
    const std::string none = "(factoryNumber IS NULL OR factoryNumber = '')";
    {
        CTestDevice dev(5);
        devkit::CRowSettle settle(dev, devkit::NumberAsGiven, prefix);
        settle.Restarted("");
    }
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5"), 2) << "voided at the start";
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5"), 0);

    CSqlManager::LoadLeftReceipts();
    const std::vector<CSqlManager::LeftReceipt> kept = CSqlManager::LeftReceipts(5);
    ASSERT_EQ(kept.size(), 1u) << "the owed void not kept in the file";
    EXPECT_TRUE(kept[0].factoryNumber.empty() && kept[0].restarted);
    for (const auto& entry : std::filesystem::directory_iterator(RavlenLibDir()))
        EXPECT_NE(entry.path().filename().string().rfind("left-receipts.damaged-", 0), 0u) << "a line not taken";

    CTestDevice dev(5);
    devkit::CRowSettle settle(dev, devkit::NumberAsGiven, prefix);
    EXPECT_TRUE(settle.BeforeRows());
    EXPECT_TRUE(settle.BeforeRows());
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND " + none), 0) << "not voided";
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND factoryNumber = '11111111' AND sFlag = '+'"), 1)
        << "another register's receipt voided";
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 103);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5 AND eventType = 2 AND " + none), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5"), 1);
    EXPECT_TRUE(CSqlManager::LeftReceipts(5).empty());
}

SQL_BACKENDS(RowSettle);
