// Sales history, stock corrections, marking codes and the config row on both backends.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_render.h"
#include "tests/support/db/test_database.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/device/test_device.h"
#include "tests/support/test_support.h"
#include "tests/support/test_time.h"

namespace {

// Sales in these tests happen at noon unless they say otherwise.
SysTime Date(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) { return MakeTime(y, mo, d, h, mi, s); }

// Builds a goods sale by default: operationType 1, open flag "+", 5 March 2026 at noon, and summa
// worked out as q * price. Tests that need a payment, a discount or another date overwrite the
// fields afterwards. Changing q or price later does not refresh summa.
HistoryRecord Sale(const std::string& plu, double q, double price, const std::string& ticket, uint8_t op = 1) {
    HistoryRecord r;
    r.hDate = Date(2026, 3, 5);
    r.plu = plu;
    r.q = q;
    r.price = price;
    r.summa = q * price;
    r.operationType = op;
    r.ticketNumber = ticket;
    r.sFlag = "+";
    return r;
}

// Runs each test once per backend. The device's manager (dev.sql) does the work under test, while
// db reads and prepares the same database with plain SQL, so a result is not checked with the code
// that produced it.
class History : public SqlCase {
protected:
    void AddPlu(const std::string& plu, double q, const std::string& section = "") {
        // An ASSERT in a helper leaves only the helper. The test body goes on after a failed
        // insert, so later stock checks may fail as well.
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                             "typeMarker) VALUES (" + SqlQuote(section) + ", " + SqlQuote(plu) +
                             ", 'n', 10, 1, " + Format("%.3f", q) + ", 0, 0, 0, 0)"));
    }
    // Looks the goods up by code alone, so it suits tests that keep a code in one section. Tests
    // with the same code in two sections query by sectionId instead.
    double Stock(const std::string& plu) { return db->Number("SELECT q FROM plu WHERE plu = " + SqlQuote(plu)); }
    // Writes the history row and leaves the stock alone: goods added with 10 still hold 10 after a
    // sale. The stock figures below therefore come only from the operation that follows.
    void Sell(CTestDevice& dev, const std::string& plu, double q, const std::string& ticket = "1") {
        HistoryRecord r = Sale(plu, q, 10, ticket);
        ASSERT_TRUE(dev.sql->InsertHistory(&dev, 0, &r));
    }
};

}  // namespace

TEST_P(History, InsertWritesTheRecordAsTheDeviceGaveIt) {
    CTestDevice pennies(3, "01", 1), whole(4, "", 0);
    // Apostrophes in the code, ticket, client and mark check that each text is quoted on its way
    // into the statement. Operation type 0 is there to be turned into 1.
    HistoryRecord r = Sale("O'Neil", 1.5, 0, "T'1", 0);
    r.summa = 0;
    r.clientCode = "cl'1";
    r.mark1 = "01'02";
    // The second argument comes back as the first half of the device's notice. With 0, as in the
    // later insert, no notice is given.
    ASSERT_TRUE(pennies.sql->InsertHistory(&pennies, 5, &r));
    EXPECT_EQ(r.operationType, 1);   // the caller's record holds what was written
    ASSERT_EQ(pennies.notices.size(), 1u);
    EXPECT_EQ(pennies.notices[0].first, 5);
    EXPECT_EQ(db->Scalar("SELECT operationType FROM history WHERE eqId = 3"), "1");
    EXPECT_EQ(db->Scalar("SELECT price FROM history WHERE eqId = 3"), "");   // price 0 is NULL
    EXPECT_EQ(db->Number("SELECT summa FROM history WHERE eqId = 3"), 0);
    EXPECT_EQ(db->Scalar("SELECT sectionId FROM history WHERE eqId = 3"), "01");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE plu = 'O''Neil' AND ticketNumber = 'T''1' AND "
                        "clientCode = 'cl''1' AND mark1 = '01''02'"),
              1);

    // The second device has its penny flag at 0, so a price of 12.4 is written as 12.
    HistoryRecord w = Sale("7", 1, 12.4, "2");
    ASSERT_TRUE(whole.sql->InsertHistory(&whole, 0, &w));
    EXPECT_EQ(db->Number("SELECT price FROM history WHERE eqId = 4"), 12);   // "%.0f" without the penny flag
    EXPECT_TRUE(whole.notices.empty());
    // A missing device or a missing record is answered with false rather than a crash.
    EXPECT_FALSE(whole.sql->InsertHistory(nullptr, 0, &w));
    EXPECT_FALSE(whole.sql->InsertHistory(&whole, 0, nullptr));
}

TEST_P(History, UpdateClosesReopensAndMarksZReports) {
    CTestDevice dev(2);
    Sell(dev, "a", 1, "5");
    Sell(dev, "b", 2, "5");
    HistoryRecord change;
    // Document type 255 goes in and 0 comes out, both in the caller's record and in the rows.
    change.documentType = 255;
    change.clientCode = "c'2";
    ASSERT_TRUE(dev.sql->UpdateHistory(&dev, 0, &change, false, true, 0, ReceiptOwner::WholeRow()));
    EXPECT_EQ(change.documentType, 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE clientCode = 'c''2' AND documentType = 0"), 2);

    // Closing turns the open flag "+" into "*" on both rows of the ticket.
    ASSERT_TRUE(dev.sql->CloseTicketRows(2, 0, ReceiptOwner::WholeRow()));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE sFlag = '*'"), 2);
    // Only the newest row is opened again: "b" goes back to "+", while "a" keeps "*".
    ASSERT_TRUE(dev.sql->ReopenLastTicketRow(2));
    EXPECT_EQ(db->Scalar("SELECT plu FROM history WHERE sFlag = '+'"), "b");
    // Without a record the call changes only the flag. It clears both rows, although at this point
    // one holds "*" and the other "+".
    ASSERT_TRUE(dev.sql->UpdateHistory(&dev, 0, nullptr, true, false, 0, ReceiptOwner::WholeRow()));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE sFlag IS NULL"), 2);

    ASSERT_TRUE(dev.sql->MarkZReport(2));
    // The second call must not add another prefix: the ticket number stays "Z5" and does not
    // become "ZZ5".
    ASSERT_TRUE(dev.sql->MarkZReport(2));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE ticketNumber = 'Z5'"), 2);
}

TEST_P(History, DeleteByTicketNumberCoversWholeDays) {
    CTestDevice dev(2);
    // The 5th is stored at its first second, the 4th, 6th and 7th at their last, so each row lies
    // on the edge of its day.
    for (int day : {4, 5, 6, 7}) {
        HistoryRecord r = Sale("a", 1, 1, "9");
        r.hDate = Date(2026, 3, day, day == 5 ? 0 : 23, day == 5 ? 0 : 59, day == 5 ? 0 : 59);
        ASSERT_TRUE(dev.sql->InsertHistory(&dev, 0, &r));
    }
    // The times of day are chosen to mislead. Taken literally, 15:00 on the 5th to 01:00 on the
    // 6th would match neither row; widened to whole days, the range takes both.
    SysTime from = Date(2026, 3, 5, 15), to = Date(2026, 3, 6, 1);
    ASSERT_TRUE(dev.sql->DeleteHistory(&dev, &from, "9", &to));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 2);   // the 5th at 00:00:00 and the 6th at 23:59:59 went
    // With no ticket number and no end date the range is open upwards, so the 7th goes and only
    // the 4th is left.
    ASSERT_TRUE(dev.sql->DeleteHistory(&dev, &from, nullptr, nullptr));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 1);   // from the 5th on
}

TEST_P(History, RollbackGivesBackEveryRowInOneTransaction) {
    // Stock is moved only when the config row says it is kept, and a fresh config row has that
    // switched off. Without this call the quantities below would stay at 100.
    Flags(false, true);
    CTestDevice dev(2);
    for (int i = 0; i < 150; ++i) AddPlu(Format("p%d", i), 100);
    for (int i = 0; i < 150; ++i) Sell(dev, Format("p%d", i), 2);
    // A discount row has no goods code, so there is no stock to return for it, yet it must be
    // removed together with the sales.
    HistoryRecord discount = Sale("", 1, -1, "1", 2);
    ASSERT_TRUE(dev.sql->InsertHistory(&dev, 0, &discount));
    // The true argument asks for the stock to be given back: each of the 150 goods goes from 100
    // to 102 for its sale of 2.
    ASSERT_TRUE(dev.sql->RollbackTicket(2, "", true, 0, ReceiptOwner::WholeRow()));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE q = 102"), 150);   // not only the first hundred
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 0);
    const char* lost = "Ошибка. Удален неверно принятый чек. Возможна потеря данных.";
    EXPECT_EQ(db->LogText().find(lost), std::string::npos);

    // Without giving the stock back, removing rows is worth a warning.
    Sell(dev, "p1", 1);
    // With false the row is removed but "p1" stays at 102 although 1 was sold. That lost quantity
    // is what the log line warns about.
    ASSERT_TRUE(dev.sql->RollbackTicket(2, "", false, 0, ReceiptOwner::WholeRow()));
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE plu = 'p1'"), 102);
    EXPECT_NE(db->LogText().find(lost), std::string::npos);
}

TEST_P(History, NegateAndDeleteOpenRowsGiveBackEveryRow) {
    Flags(false, true);
    CTestDevice dev(2);
    AddPlu("a", 10);
    AddPlu("b", 10);
    Sell(dev, "a", 1);
    Sell(dev, "b", 2);
    // Negating turns a row of 1 into -1, which moves the stock by twice the quantity: "a" goes
    // from 10 to 12 and "b", with 2 sold, from 10 to 14.
    ASSERT_TRUE(dev.sql->NegateTicket(2, "", ReceiptOwner::WholeRow()));
    EXPECT_EQ(Stock("a"), 12);
    EXPECT_EQ(Stock("b"), 14);
    // The rows themselves stay, now as -1 and -2.
    EXPECT_EQ(db->Number("SELECT SUM(q) FROM history"), -3);

    // Clears the negated rows so that the next call sees only the new sales. The stock is not
    // reset, so the second half starts from 12 and 14.
    ASSERT_TRUE(db->Exec("DELETE FROM history"));
    Sell(dev, "a", 1);
    Sell(dev, "b", 3);
    // Deleting gives each quantity back once: 12 + 1 = 13 and 14 + 3 = 17.
    ASSERT_TRUE(dev.sql->DeleteOpenTicketRows(2, "", 0, ReceiptOwner::WholeRow()));
    EXPECT_EQ(Stock("a"), 13);   // every open row's quantity, not only the first row's
    EXPECT_EQ(Stock("b"), 17);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 0);
}

TEST_P(History, AStockCorrectionThatFailsUndoesTheWholeRollback) {
    Flags(false, true);
    CTestDevice dev(2);
    AddPlu("a", 10);
    AddPlu("BAD", 10);
    // Two goods are sold so that one correction can succeed and the other fail. If "a" was already
    // corrected when "BAD" refuses, that change has to be undone too.
    Sell(dev, "a", 1);
    Sell(dev, "BAD", 1);
    // The goods row "BAD" refuses every change.
    if (GetParam() == SqlBackend::Sqlite) {
        // RAISE(ABORT) undoes only the failing statement and leaves SQLite's transaction open, so
        // undoing the earlier changes is up to the manager.
        ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse BEFORE UPDATE ON plu WHEN NEW.plu = 'BAD' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    } else {
        // PostgreSQL needs a function behind the trigger. It has to return NEW, because a BEFORE
        // row trigger that returns null silently skips the update, and "a" would then stay at 10
        // for the wrong reason.
        ASSERT_TRUE(db->Exec("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.plu = 'BAD' THEN "
                             "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql"));
        ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse BEFORE UPDATE ON plu FOR EACH ROW EXECUTE FUNCTION refuse()"));
    }
    EXPECT_FALSE(dev.sql->RollbackTicket(2, "", true, 0, ReceiptOwner::WholeRow()));
    EXPECT_FALSE(dev.sql->NegateTicket(2, "", ReceiptOwner::WholeRow()));
    EXPECT_EQ(Stock("a"), 10);
    // Both rows are still there and still positive, so neither the deletion nor the negation left
    // a trace.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE q > 0"), 2);
    // The connection is usable afterwards.
    EXPECT_TRUE(dev.sql->CloseTicketRows(2, 0, ReceiptOwner::WholeRow()));
}

// Another connection writes between a transaction's read and its writes (two registers' journals
// on one database): the transaction is stored whole, at once. On SQLite it holds the write lock
// from its start, so the other writer waits (here: is refused at once) rather than leave the
// transaction's reads behind, which made its first write fail only after the whole lock time.
TEST_P(History, ARollbackWithAnotherWriterBetweenItsReadAndItsWritesIsStored) {
    Flags(false, true);
    SetTimeout("sql.sqlite_busy", 3000);
    CTestDevice dev(2);
    AddPlu("a", 10);
    AddPlu("b", 10);
    Sell(dev, "a", 2);
    // The held point must exist before the rollback starts. It stops the worker between its read
    // and its first write until Release is called.
    HeldPoint between("history.rollback");
    // Runs on a thread of its own because the call blocks at the held point while this thread
    // plays the other writer.
    std::future<bool> rollback = std::async(std::launch::async, [&] { return dev.sql->RollbackTicket(2, "", true, 0, ReceiptOwner::WholeRow()); });
    ASSERT_TRUE(between.Reached(std::chrono::seconds(10)));
    const std::string other = "UPDATE plu SET q = q + 5 WHERE plu = 'b'";
    bool written = false;
    if (GetParam() == SqlBackend::Sqlite) {
        sqlite3* raw = nullptr;
        // A raw connection outside the manager has no busy timeout, so a locked database answers
        // at once. The unique_ptr below owns the handle and closes it at the end of the block.
        sqlite3_open_v2(ISqlDbLib::SqliteFilePath(CurrentSqlSettings()).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
        written = sqlite3_exec(raw, other.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;   // no busy wait
    } else {
        written = db->Exec(other);
    }
    // The worker must be let go before its result is asked for, otherwise get() would wait
    // forever.
    between.Release();
    EXPECT_TRUE(rollback.get()) << LastSqlError();
    EXPECT_EQ(Stock("a"), 12);
    // Both outcomes are correct as long as the stock agrees with what the other writer was told:
    // 15 if its update succeeded, 10 if it was refused.
    EXPECT_EQ(Stock("b"), written ? 15 : 10);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 0);
    ClearTimeouts();
}

TEST_P(History, AnnulmentCopiesNegativeRowsAndGivesStockBack) {
    Flags(true, true);
    CTestDevice dev(2, "S1");
    AddPlu("a", 10, "S1");
    // The same code in a second section shows that the stock goes back only to the section of the
    // device, "S1".
    AddPlu("a", 10, "S2");
    Sell(dev, "a", 2, "7'");
    Sell(dev, "a", 1, "7'");
    // The record supplies only the date, number and operator of the new ticket. Goods and
    // quantities are copied from the rows of ticket "7'", with the sign of q reversed.
    HistoryRecord annul;
    annul.hDate = Date(2026, 3, 6);
    annul.ticketNumber = "8";
    annul.operatorId = 4;
    ASSERT_TRUE(dev.sql->InsertTicketAnnulment(&dev, &annul, "7'"));
    EXPECT_EQ(db->Number("SELECT SUM(q) FROM history WHERE ticketNumber = '8' AND documentType = 3 AND operator = 4"),
              -3);
    // The copied rows add up to -3, so 10 becomes 13.
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE sectionId = 'S1'"), 13);
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE sectionId = 'S2'"), 10);
}

TEST_P(History, AfterADiskFullTransactionsReportWhatTheyDid) {
    if (GetParam() != SqlBackend::Sqlite) GTEST_SKIP() << "the full disk is made with SQLite's page limit";
    Flags(false, true);
    CTestDevice dev(2);
    AddPlu("a", 1000);
    // The ticket is long so that copying its 300 rows needs new pages. A few rows might still fit
    // into the free space of existing pages and the limit would not be felt.
    for (int i = 0; i < 300; ++i) Sell(dev, "a", 1, "7");
    // SQLite's page limit belongs to a connection. With one connection in the pool, the limited
    // one is also the one that runs the annulment.
    SetTimeout("sql.pool_size", 1);
    // SQLite does not lower the limit below the present size of the file, so a limit of 1 means
    // that no page can be added.
    ASSERT_TRUE(LimitSqliteGrowth(CurrentSqlSettings(), 1));
    HistoryRecord annul;
    annul.hDate = Date(2026, 3, 6);
    annul.ticketNumber = "8";
    EXPECT_FALSE(dev.sql->InsertTicketAnnulment(&dev, &annul, "7"));
    EXPECT_NE(LastSqlError().find("database or disk is full"), std::string::npos) << LastSqlError();
    // No copy remains and the stock is untouched. On a full disk SQLite may end the transaction by
    // itself, so the manager must cope with a transaction that is already gone.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 300);
    EXPECT_EQ(Stock("a"), 1000);

    // The space is back: the next transactions say what they did.
    ASSERT_TRUE(LimitSqliteGrowth(CurrentSqlSettings(), 1L << 30));
    EXPECT_TRUE(dev.sql->InsertTicketAnnulment(&dev, &annul, "7")) << LastSqlError();
    // The repeated annulment copies all 300 rows once and returns 300 * 1 to the stock.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE ticketNumber = '8'"), 300);
    EXPECT_EQ(Stock("a"), 1300);
    ClearTimeouts();
}

TEST_P(History, DeleteHistoryRowRemovesEveryMatchWithItsStock) {
    Flags(false, true);
    CTestDevice dev(2);
    AddPlu("a", 10);
    Sell(dev, "a", 1);
    Sell(dev, "a", 2);
    Sell(dev, "b", 5);
    HistoryRecord filter;
    // Fields left at their defaults set no condition, so this filter matches both sales of "a",
    // and 1 + 2 is returned to the stock.
    filter.plu = "a";
    ASSERT_TRUE(dev.sql->DeleteHistoryRow(2, "", &filter, ReceiptOwner::WholeRow()));
    EXPECT_EQ(Stock("a"), 13);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 1);
}

TEST_P(History, ReadsFindTheRowsAndSums) {
    CTestDevice dev(2);
    HistoryRecord last;
    // With no rows the call returns false but still sets the ticket number to "0".
    EXPECT_FALSE(dev.sql->GetLastHistoryRow(2, &last));
    EXPECT_EQ(last.ticketNumber, "0");

    Sell(dev, "a", 1, "3");
    Sell(dev, "b", 2, "3");
    HistoryRecord pay = Sale("", 0, 0, "3", 4);
    pay.summa = 30;
    ASSERT_TRUE(dev.sql->InsertHistory(&dev, 0, &pay));
    HistoryRecord disc = Sale("", 0, 0, "3", 2);
    disc.summa = -1.5;
    ASSERT_TRUE(dev.sql->InsertHistory(&dev, 0, &disc));

    // All four rows carry the same time, so the last one has to be told by the order of insertion:
    // it is the discount.
    ASSERT_TRUE(dev.sql->GetLastHistoryRow(2, &last));
    EXPECT_EQ(last.operationType, 2);
    EXPECT_EQ(last.hDate.year, 2026);
    EXPECT_EQ(last.hDate.hour, 12);
    EXPECT_EQ(last.sFlag, "+");

    HistoryRecord find;
    // Eight o'clock still finds the noon sale, because the search compares the day and not the
    // time.
    find.hDate = Date(2026, 3, 5, 8);
    find.plu = "b";
    ASSERT_TRUE(dev.sql->FindHistoryRow(2, &find));
    EXPECT_EQ(find.q, 2);
    HistoryRecord both;
    both.hDate = Date(2026, 3, 5);
    both.ticketNumber = "3";
    both.operationType = 1;
    EXPECT_FALSE(dev.sql->FindHistoryRow(2, &both));   // two rows match
    EXPECT_TRUE(both.plu.empty());

    TicketRowRecord row;
    HistoryRecord items;
    items.operationType = 1;
    // Two goods rows match: the first is returned and more says that another follows. The same row
    // record then goes into the next call, so the order of the two calls matters.
    ASSERT_TRUE(dev.sql->FindTicketRows(2, &items, &row, ReceiptOwner::WholeRow()));
    EXPECT_EQ(row.found, 1);
    EXPECT_EQ(row.more, 1);
    ASSERT_TRUE(dev.sql->GetOpenTicketItems(2, &row, 0, ReceiptOwner::WholeRow()));
    EXPECT_EQ(row.found, 1);
    EXPECT_EQ(row.more, 0);
    EXPECT_NE(row.historyId, 0);

    double sum = -1;
    ASSERT_TRUE(dev.sql->GetTicketTotal(2, &sum, 0, ReceiptOwner::WholeRow()));
    // Sales of 10 and 20 less the discount of 1.5 make 28.5. The payment of 30 is not part of the
    // total.
    EXPECT_DOUBLE_EQ(sum, 28.5);
    ASSERT_TRUE(dev.sql->GetTicketDiscountTotal(2, &sum, ReceiptOwner::WholeRow()));
    EXPECT_DOUBLE_EQ(sum, -1.5);
    ASSERT_TRUE(dev.sql->GetTicketPaymentTotal(2, &sum, ReceiptOwner::WholeRow()));
    EXPECT_DOUBLE_EQ(sum, 30);
    // Device 9 has no rows. The variable still holds 30 from the call above, so the 0 must have
    // been written by this one.
    ASSERT_TRUE(dev.sql->GetTicketPaymentTotal(9, &sum, ReceiptOwner::WholeRow()));
    EXPECT_EQ(sum, 0);   // NULL sum
}

TEST_P(History, MarkingCodesAreStoredFoundAndUpdated) {
    CTestDevice dev(2);
    MarkerRecord none;
    // With no code to look for the call succeeds, although the table is still empty.
    EXPECT_TRUE(dev.sql->GetMarker("", "", "", &none));
    MarkerRecord m;
    m.plu = "a";
    // The literal is split after \x1d because a hex escape takes every hex digit that follows, and
    // "91EE" would become part of it.
    m.mark1 = "0104'60\x1d" "91EE";
    m.dtSold = Date(2026, 1, 2, 3, 4, 5);
    m.priceSold = 99.5;
    ASSERT_TRUE(dev.sql->InsertMarker(&dev, &m));
    MarkerRecord found;
    ASSERT_TRUE(dev.sql->GetMarker(m.mark1.c_str(), "", "", &found));
    EXPECT_EQ(found.plu, "a");
    EXPECT_EQ(found.mark1, m.mark1);
    EXPECT_EQ(found.dtSold.minute, 4);
    EXPECT_DOUBLE_EQ(found.priceSold, 99.5);
    // Zero is a value to store here and not "unchanged": the 99.5 in the row has to be replaced.
    m.priceSold = 0;
    m.percDiscountSold = 5;
    ASSERT_TRUE(dev.sql->UpdateMarker(&dev, &m));
    ASSERT_TRUE(dev.sql->GetMarker(m.mark1.c_str(), nullptr, "", &found));
    EXPECT_EQ(found.priceSold, 0);
    EXPECT_DOUBLE_EQ(found.percDiscountSold, 5);
    EXPECT_FALSE(dev.sql->GetMarker("other", "", "", &found));
    MarkerRecord empty;
    EXPECT_FALSE(dev.sql->InsertMarker(&dev, &empty));
    // A statement that outgrows its buffer (quotes doubled) fails instead of running cut.
    MarkerRecord huge;
    huge.plu = "a";
    // Each quote is doubled in the statement, so 2100 characters grow to 4200.
    huge.mark1 = std::string(2100, '\'');
    EXPECT_FALSE(dev.sql->InsertMarker(&dev, &huge));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM markers"), 1);
}

TEST_P(History, ConfigRowAndStock) {
    CTestDevice dev(2);
    ConfigRecord c;
    // The values below are those of the config row in a freshly made test database.
    ASSERT_TRUE(dev.sql->GetConfig(&c));
    EXPECT_EQ(c.penny, 1);
    EXPECT_EQ(c.historyDays, 45);
    EXPECT_EQ(c.enableQuantity, 0);

    AddPlu("a", 10, "S1");
    AddPlu("a", 10, "S2");
    EXPECT_TRUE(dev.sql->DecreasePluStock(1, "a", "S1"));   // stock not kept: nothing happens
    EXPECT_EQ(db->Number("SELECT SUM(q) FROM plu"), 20);
    Flags(true, true);
    // Now that stock is kept, 10 - 1.5 leaves 8.5 in "S1", and the same code in "S2" is not
    // touched.
    EXPECT_TRUE(dev.sql->DecreasePluStock(1.5, "a", "S1"));
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE sectionId = 'S1'"), 8.5);
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE sectionId = 'S2'"), 10);
}

// TEST_P only defines the tests; this line gives them the backends to run on.
SQL_BACKENDS(History);
