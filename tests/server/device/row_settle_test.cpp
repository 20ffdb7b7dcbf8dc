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
#include "server/devkit/receipt_days.h"
#include "server/devkit/row_settle.h"
#include "server/sql/sys_time.h"
#include "sql/sql_db_lib.h"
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

// ---- what a register left, by the register and by time
namespace {

const char* const kMilk = "INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                          "typeMarker) VALUES ('', '1234', 'milk', 12.5, 1, 100, 0, 0, 0, 0)";

// A row of the register `number` (as its rows carry it; empty: none) open on row 5: a sale of `q`
// milks, its stock taken, or a payment row.
bool OpenRow(SqlTestDb& db, const std::string& number, bool sale, double q = 1) {
    const std::string n = number.empty() ? "NULL" : "'" + number + "'";
    if (sale && !db.Exec(Format("UPDATE plu SET q = q - %.3f WHERE plu = '1234'", q))) return false;
    return db.Exec(Format("INSERT INTO history (eqId, sectionId, plu, price, q, summa, operationType, factoryNumber, "
                          "sFlag) VALUES (5, '', %s, 12.5, %.3f, %.2f, %d, %s, '+')",
                          sale ? "'1234'" : "NULL", sale ? q : 0, 12.5 * (sale ? q : 1), sale ? 1 : 4, n.c_str()));
}

std::string RowsOf(const std::string& number) {
    return number.empty() ? "(factoryNumber IS NULL OR factoryNumber = '')" : "factoryNumber = '" + number + "'";
}

// The server's clock stopped at `seconds` from the start of the test (an hour before a midnight),
// for this test alone: however long its steps take, a span on it is what the test set.
class ServerClock {
public:
    ServerClock() {
        const std::time_t now = ServerSeconds();
        const SysTime local = LocalTime(now);
        m_start = now + 86400L - (long(local.hour) * 3600 + local.minute * 60 + local.second) - 3600;
        Set(0);
    }
    ~ServerClock() { SetServerClockOffset(0); }
    void Set(long seconds) { HoldServerClock(m_start + seconds); }

private:
    std::time_t m_start = 0;
};

auto Prefix() {
    return [](const std::string& n) { return "[Test (" + n + ")]"; };
}

// Whatever the days kept by an earlier test: a server started now.
void FreshDays() {
    std::filesystem::remove(RavlenLibDir() + "/receipt-days");
    devkit::LoadReceiptDays(ServerSeconds());
}

}  // namespace

// A register without a number is one register: beginning another receipt while its earlier one is
// open settles that one, as a numbered register's does, whether it tells it once or again: without
// a payment row voided (its rows gone, their stock back, event 2 without a number), with one closed
// as it stands. Another register's open receipt stays as it is.
TEST_P(RowSettle, ARegisterWithoutANumberBeginningAnotherReceiptSettlesItsEarlierOne) {
    Flags(false, true);
    struct Case {
        const char* name;
        bool paid;
        bool reported;   // told once (LeftBehindReported), or again until taken (LeftBehind)
    };
    const Case cases[] = {{"unpaid, begun", false, false},
                          {"paid, begun", true, false},
                          {"unpaid, reported", false, true},
                          {"paid, reported", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db->Exec("DELETE FROM history"));
        ASSERT_TRUE(db->Exec("DELETE FROM events"));
        ASSERT_TRUE(db->Exec("DELETE FROM plu"));
        ASSERT_TRUE(db->Exec(kMilk));
        ASSERT_TRUE(OpenRow(*db, "", true, 2));
        if (c.paid) {
            ASSERT_TRUE(OpenRow(*db, "", false));
        }
        ASSERT_TRUE(OpenRow(*db, "11111111", true, 3));

        CTestDevice dev(5);
        devkit::CRowSettle settle(dev, devkit::NumberAsGiven, Prefix());
        settle.Heard("");
        if (c.reported) {
            settle.LeftBehindReported("");
            EXPECT_TRUE(CSqlManager::LeftReceipts(5).empty()) << "the settle kept, not done";
        } else {
            EXPECT_TRUE(settle.LeftBehind(""));
        }
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND sFlag IS NOT NULL AND " + RowsOf("")), 0)
            << "the earlier receipt left open";
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND sFlag = '+' AND factoryNumber = '11111111'"),
                  1)
            << "another register's receipt touched";
        if (c.paid) {
            EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND operator = 1 AND sFlag IS NULL AND " +
                                RowsOf("")),
                      2);
            EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 95);
            EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5"), 0);
        } else {
            EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 97) << "its stock not given back";
            EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5 AND eventType = 2 AND " + RowsOf("")), 1);
            EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5"), 1);
        }
    }
    const std::string log = db->LogText();
    EXPECT_EQ(Occurrences(log, "Незакрытый чек регистратора без номера аннулирован: регистратор начал другой чек."), 2u);
    EXPECT_EQ(Occurrences(log, "Незакрытый чек регистратора без номера с оплатой закрыт: регистратор начал другой чек."),
              2u);
}

// A register that gave no number stores rows on this device, then, asked again, tells its number
// 22222222 (no device made between): the rows it stored meanwhile are its receipt's, and the rows
// stored next give them its number. The rows without a number already open when it went nameless
// (a receipt left before), another register's rows, and, when it stored nothing meanwhile, was
// numbered all along, or 22222222 is another register on the line, everything, stay as they were.
TEST_P(RowSettle, ARegisterThatTellsItsNumberLateTakesTheRowsItStoredWithoutOne) {
    Flags(false, true);
    const struct {
        const char* name;
        bool nameless;     // it gave no number first
        bool askedAgain;   // 22222222 answered the family asking it again
        int stored;        // rows it stored before 22222222 was heard
        int numbered;      // of them given its number
    } cases[] = {{"nameless, then numbered", true, true, 2, 2},
                 {"nameless, nothing stored", true, true, 0, 0},
                 {"another register on the line", true, false, 2, 0},
                 {"numbered all along", false, true, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db->Exec("DELETE FROM history"));
        ASSERT_TRUE(db->Exec("DELETE FROM events"));
        ASSERT_TRUE(db->Exec("DELETE FROM plu"));
        ASSERT_TRUE(db->Exec(kMilk));
        ASSERT_TRUE(OpenRow(*db, "", true, 2));           // left without a number before
        ASSERT_TRUE(OpenRow(*db, "11111111", true, 3));   // another register's

        CTestDevice dev(5);
        devkit::CRowSettle settle(dev, devkit::NumberAsGiven, Prefix());
        settle.Heard(c.nameless ? "" : "33333333");
        for (int i = 0; i < c.stored; ++i) {
            ASSERT_TRUE(settle.BeforeRows());
            ASSERT_TRUE(OpenRow(*db, "", true));
        }
        settle.Heard("22222222", c.askedAgain);
        ASSERT_TRUE(settle.BeforeRows());
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND sFlag = '+' AND " + RowsOf("22222222")),
                  c.numbered);
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND sFlag = '+' AND " + RowsOf("")),
                  1 + c.stored - c.numbered);
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND sFlag = '+' AND q = 2 AND " + RowsOf("")), 1)
            << "the receipt left before taken";
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND sFlag = '+' AND " + RowsOf("11111111")), 1);
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5"), 0);
    }
}

// Registers 11111111 and 22222222 on one row both sell across the server's midnight, whoever stores
// first: neither receipt is touched while its register writes to it. Once one has been left without
// a write for a whole day on the server's clock, the next rows another register stores settle it,
// once.
TEST_P(RowSettle, AReceiptIsSettledByTimeOnlyOnceItsRegisterWasSilentForADay) {
    Flags(false, true);
    ASSERT_TRUE(db->Exec(kMilk));
    ServerClock clock;
    FreshDays();
    CTestDevice dev(5);
    devkit::CRowSettle settle(dev, devkit::NumberAsGiven, Prefix());
    const auto sell = [&](const char* number, long at) {
        clock.Set(at);
        settle.Heard(number);
        EXPECT_TRUE(settle.BeforeRows());
        return OpenRow(*db, number, true);
    };
    // 23:59:32 and 23:59:40, then past midnight the other way round.
    ASSERT_TRUE(sell("22222222", 3600 - 28));
    ASSERT_TRUE(sell("11111111", 3600 - 20));
    ASSERT_TRUE(sell("22222222", 3600 + 3));
    ASSERT_TRUE(sell("11111111", 3600 + 10));
    ASSERT_TRUE(sell("22222222", 3600 + 9 * 3600));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND sFlag = '+'"), 5) << "a receipt settled";
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5"), 0);
    // 11111111 wrote last at 00:00:10: a second short of a day later it is still there.
    ASSERT_TRUE(sell("22222222", 3600 + 10 + 86400 - 1));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND factoryNumber = '11111111'"), 2);
    ASSERT_TRUE(sell("22222222", 3600 + 10 + 86400));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND factoryNumber = '11111111'"), 0)
        << "not settled a day after its last write";
    ASSERT_TRUE(sell("22222222", 3600 + 10 + 2 * 86400));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5 AND eventType = 2 AND " + RowsOf("11111111")), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5"), 1) << "settled more than once";
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND factoryNumber = '22222222' AND sFlag = '+'"),
              6);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 100 - 6);
    EXPECT_EQ(Occurrences(db->LogText(), "[Test (22222222)] Незакрытый чек регистратора 11111111 аннулирован: "
                                         "регистратор не обращался к нему сутки."),
              1u);
}

// The days file cannot be written while register 11111111 goes on with its receipt; the server is
// stopped and started: what the file held is older than the register's last write, and nothing is
// settled before a day from that write (nor from the start) has passed. A device made again settles
// nothing of the register on its line before that register has said who it is.
TEST_P(RowSettle, NothingIsSettledEarlyAfterAFailedDaysFileOrBeforeTheRegisterAnswers) {
    Flags(false, true);
    ASSERT_TRUE(db->Exec(kMilk));
    ServerClock clock;
    FreshDays();
    {
        CTestDevice dev(5);
        devkit::CRowSettle settle(dev, devkit::NumberAsGiven, Prefix());
        settle.Heard("11111111");
        EXPECT_TRUE(settle.BeforeRows());
        ASSERT_TRUE(OpenRow(*db, "11111111", true));
        clock.Set(20 * 3600);
        ArmFaultPoint("days.write=fail");
        EXPECT_TRUE(settle.BeforeRows());
        ArmFaultPoint("");
        ASSERT_TRUE(OpenRow(*db, "11111111", true));
    }
    // Started again; another register stores five hours after 11111111's last write.
    devkit::LoadReceiptDays(ServerSeconds());
    clock.Set(25 * 3600);
    {
        CTestDevice dev(5);
        devkit::CRowSettle settle(dev, devkit::NumberAsGiven, Prefix());
        settle.Heard("22222222");
        EXPECT_TRUE(settle.BeforeRows());
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND factoryNumber = '11111111'"), 2)
            << "settled early after the days file failed";
    }
    {
        // Made again: the register on the line, 11111111, has not answered yet.
        CTestDevice dev(5);
        devkit::CRowSettle settle(dev, devkit::NumberAsGiven, Prefix());
        clock.Set(50 * 3600);
        EXPECT_TRUE(settle.BeforeRows());
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND factoryNumber = '11111111'"), 2)
            << "the receipt of the register on the line settled before it answered";
        settle.Heard("11111111");
        EXPECT_TRUE(settle.BeforeRows());
        ASSERT_TRUE(OpenRow(*db, "11111111", true));
    }
    devkit::LoadReceiptDays(ServerSeconds());
    clock.Set(51 * 3600);
    CTestDevice dev(5);
    devkit::CRowSettle settle(dev, devkit::NumberAsGiven, Prefix());
    settle.Heard("22222222");
    EXPECT_TRUE(settle.BeforeRows());
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND factoryNumber = '11111111'"), 3)
        << "settled early";
    clock.Set(50 * 3600 + 86400);
    EXPECT_TRUE(settle.BeforeRows());
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND factoryNumber = '11111111'"), 0)
        << "not settled a day after its last write";
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5 AND eventType = 2"), 1);
}

// Owed voids are done in the order they were kept: register 11111111's start owed first, then
// 22222222's report of another receipt, whose settle the held database refuses; a bound read that
// breaks off and then one that does not leave them in that order, in memory and in the file.
TEST_P(RowSettle, OwedSettlesKeepTheirOrderWhenABoundReadFails) {
    Flags(false, true);
    // A held database refuses at once rather than after a minute.
    SqlSettings settings = CurrentSqlSettings();
    settings.lockWaitMs = 20;
    SetSqlSettings(settings);
    ASSERT_TRUE(db->Exec(kMilk));
    ASSERT_TRUE(OpenRow(*db, "11111111", true));
    ASSERT_TRUE(OpenRow(*db, "22222222", true));
    FreshDays();
    CTestDevice dev(5);
    devkit::CRowSettle settle(dev, devkit::NumberAsGiven, Prefix());
    settle.Restarted("11111111");
    const auto order = [&] {
        std::string numbers;
        for (const CSqlManager::LeftReceipt& left : CSqlManager::LeftReceipts(5)) numbers += left.factoryNumber + " ";
        return numbers;
    };
    {
        ISqlDbLib holder(CurrentSqlSettings(), false);
        ASSERT_TRUE(holder.Connected() && holder.BeginTransaction() &&
                    holder.ExecuteSql(GetParam() == SqlBackend::Sqlite ? "UPDATE config SET penny = penny"
                                                                       : "LOCK TABLE history IN EXCLUSIVE MODE"));
        settle.LeftBehindReported("22222222");
        ASSERT_EQ(order(), "11111111 22222222 ");
        ArmFaultPoint("settle.bound=fail");
        EXPECT_FALSE(settle.BeforeRows());
        ArmFaultPoint("");
        // Both bound now, so rows may be stored; their settles wait for the database.
        EXPECT_TRUE(settle.BeforeRows());
        EXPECT_EQ(order(), "11111111 22222222 ") << "kept out of order";
        CSqlManager::LoadLeftReceipts();
        EXPECT_EQ(order(), "11111111 22222222 ") << "the file out of order";
        holder.Rollback();
    }
    EXPECT_TRUE(settle.BeforeRows());
    EXPECT_EQ(order(), "");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5 AND sFlag IS NOT NULL"), 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5 AND eventType = 2"), 2);
}

SQL_BACKENDS(RowSettle);
