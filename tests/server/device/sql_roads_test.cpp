// The data roads: goods, clients, receipt lines and labels streamed to a device with progress,
// on both backends.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_render.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/device/test_device.h"

namespace {

using Progress = std::tuple<int, int, int>;

// Fills the goods and the per-device queues with plain SQL and then lets the device's manager walk
// them. CTestDevice records what it receives, ProgressLog records the progress lines, and a mark
// is flag = 1 in a queue row.
class Roads : public SqlCase {
protected:
    // extra and values are pieces of SQL that continue the column list and the value list. Each
    // must start with a comma and name its items in the same order. The values are not quoted
    // here, so the caller passes finished SQL.
    void AddPlu(const std::string& plu, const std::string& extra = "", const std::string& values = "") {
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                             "typeMarker" + extra + ") VALUES ('', " + SqlQuote(plu) + ", " + SqlQuote("n" + plu) +
                             ", 10, 2, 0, 0, 0, 1, 0" + values + ")"));
    }
    // bDate is SQL text and goes in as it stands, either NULL or the result of Ts. An unmarked row
    // gets NULL in flag rather than 0, which is also what a delivered row is left with.
    void Offer(int eqId, int npp, const std::string& plu, bool marked, const std::string& bDate = "NULL",
               int bDays = 0) {
        ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, q, bDate, bDays, flag) VALUES (%d, %d, ",
                                    eqId, npp) +
                             SqlQuote(plu) + ", 1, " + bDate + Format(", %d, %s)", bDays, marked ? "1" : "NULL")));
    }
    long Marked(int eqId) { return db->Count(Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND flag = 1", eqId)); }
    // PostgreSQL gets a typed timestamp literal, SQLite a plain string.
    std::string Ts(const char* text) {
        return GetParam() == SqlBackend::PostgreSql ? Format("TIMESTAMP '%s'", text) : Format("'%s'", text);
    }
};

}  // namespace

TEST_P(Roads, GoodsGoToTheDeviceInOrderWithProgressAndLoseTheirMarks) {
    CTestDevice dev(5);
    // The connection number is the first value of each progress line; the other two are the rows
    // done and the total.
    dev.connection = 3;
    ProgressLog progress;
    for (int i = 1; i <= 10; ++i) AddPlu(Format("p'%d", i));
    // npp runs against the order of insertion. The marked goods 3, 6 and 9 get npp 8, 5 and 2, so
    // "p'9" has to arrive first.
    for (int i = 1; i <= 10; ++i) Offer(5, 11 - i, Format("p'%d", i), i % 3 == 0);   // 3 of 10 marked
    Offer(6, 1, "p'1", true);                                                        // another device's row

    // With true only the marked rows are walked, and total counts those 3 and not all 10.
    ASSERT_TRUE(dev.sql->SendOfflinePlu(&dev, 100, true));
    ASSERT_EQ(dev.plu.size(), 3u);
    EXPECT_EQ(dev.plu[0].npp, 2);   // npp order
    EXPECT_EQ(dev.plu[0].plu, "p'9");
    EXPECT_EQ(dev.plu[0].total, 3);
    EXPECT_EQ(dev.plu[0].pluName, "np'9");
    EXPECT_EQ(dev.plu[0].noDiscount, 1);
    EXPECT_EQ(dev.plu[0].isMarkers, 1);
    // One line with 0 done comes before the first row, then one after each row.
    EXPECT_EQ(progress.lines,
              (std::vector<Progress>{{3, 0, 3}, {3, 1, 3}, {3, 2, 3}, {3, 3, 3}}));
    EXPECT_EQ(Marked(5), 0);
    // The walk clears marks only for its own eqId.
    EXPECT_EQ(Marked(6), 1);

    progress.lines.clear();
    dev.plu.clear();
    // With false the whole queue is sent. No row is marked any more, so the 10 rows show that
    // marks play no part in this mode.
    ASSERT_TRUE(dev.sql->SendOfflinePlu(&dev, 100, false));
    EXPECT_EQ(dev.plu.size(), 10u);
    EXPECT_EQ(progress.lines.back(), (Progress{3, 10, 10}));
}

TEST_P(Roads, OnlyDeliveredGoodsLoseTheirMarks) {
    CTestDevice dev(5);
    for (int i = 1; i <= 5; ++i) Offer(5, i, Format("p%d", i), true);
    // refuseAt counts from zero: two rows are taken and the third is refused.
    dev.refuseAt = 2;
    EXPECT_FALSE(dev.sql->SendOfflinePlu(&dev, 100, true));
    EXPECT_EQ(dev.lastError, kErrData);
    EXPECT_EQ(dev.plu.size(), 2u);
    // The refused row, npp 3, keeps its mark like the rows after it, so the next run starts with
    // it again.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE flag = 1 AND npp >= 3"), 3);
    EXPECT_EQ(Marked(5), 3);

    // More goods than the device holds: nothing is sent and nothing loses its mark.
    dev.refuseAt = -1;
    dev.plu.clear();
    // The second argument is the device's capacity. Five rows are queued for a limit of 4, and the
    // count is checked before the first row is sent.
    EXPECT_FALSE(dev.sql->SendOfflinePlu(&dev, 4, false));
    EXPECT_EQ(dev.lastError, kErrTooManyPlu);
    EXPECT_NE(db->LogText().find("Ошибка. Количество кодов товаров превышает максимально возможное."), std::string::npos);
    EXPECT_TRUE(dev.plu.empty());
    EXPECT_EQ(Marked(5), 3);

    // A progress line that cannot be sent stops the road after that row.
    dev.connection = 1;
    ProgressLog progress;
    // The lines count from zero as well: the opening line and the one after the first row pass,
    // the one after the second row fails.
    progress.failAt = 2;
    EXPECT_FALSE(dev.sql->SendOfflinePlu(&dev, 100, true));
    EXPECT_EQ(dev.lastError, kErrSocket);
    EXPECT_EQ(dev.plu.size(), 2u);
    // Both rows had reached the device before the line failed, so both lose their marks, and of
    // the three marked rows one remains.
    EXPECT_EQ(Marked(5), 1);
}

// The rows reach the device through a reader that runs ahead of it in batches.
TEST_P(Roads, LongWalksKeepTheirOrderAndMarksAndNeedNoSecondPlaceInThePool) {
    // Makes the queue with one recursive statement that both backends understand, instead of
    // hundreds of inserts. npp runs from 1 to rows and every row is marked.
    auto offer = [&](int eqId, int rows) {
        ASSERT_TRUE(db->Exec(Format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                                    "INSERT INTO offlineplu (eqId, npp, plu, q, bDays, flag) "
                                    "SELECT %d, i, CAST(i AS VARCHAR(18)), 1, 0, 1 FROM n", rows, eqId)));
    };
    // Stopped far past what the reader holds ahead: the order held, and only what the device took
    // lost its mark.
    CTestDevice dev(5);
    offer(5, 700);
    // The refusal comes at row 301 of 700. Rows already read ahead but not delivered must keep
    // their marks, which leaves 400.
    dev.refuseAt = 300;
    EXPECT_FALSE(dev.sql->SendOfflinePlu(&dev, 1000, true));
    EXPECT_EQ(dev.lastError, kErrData);
    ASSERT_EQ(dev.plu.size(), 300u);
    // ASSERT stops at the first row out of order instead of reporting each one after it.
    for (size_t i = 0; i < dev.plu.size(); ++i) ASSERT_EQ(dev.plu[i].npp, int(i + 1));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 5 AND flag IS NULL AND npp <= 300"), 300);
    EXPECT_EQ(Marked(5), 400);

    // A history walk: the rows come through a second connection while the device writes through
    // its own. With one connection in the pool, held by the reader, the writes still go (as nested
    // statements of the walk's thread) instead of waiting for a place. The lease rules are the
    // same on every backend; on PostgreSQL each nested write would open a session of its own.
    if (GetParam() != SqlBackend::Sqlite) return;
    CTestDevice walked(6);
    offer(6, 400);
    // One place in the pool and a limited wait: a write that queued for a second connection would
    // fail here instead of hanging the test.
    SetTimeout("sql.pool_size", 1);
    SetTimeout("sql.pool_wait", 1000);
    int written = 0;
    // Runs during the walk for each row and writes through the device's own manager. If a write
    // fails, refuseAt is set to the number of rows taken so far, which ends the walk instead of
    // waiting again for each remaining row.
    walked.onRow = [&] {
        if (walked.sql->InsertTicketRow(6, written + 1, "p", "n", 1, 1, 1, 1))
            ++written;
        else
            walked.refuseAt = int(walked.plu.size());
    };
    {
        // The walk uses a manager of its own, separate from walked.sql, and the block ends its
        // life before the timeouts are cleared.
        CSqlManager walker;
        // The last argument, false, leaves the marks in place: all 400 are still set after a
        // complete delivery.
        EXPECT_TRUE(walker.SendOfflinePlu(&walked, 1000, false, false));
    }
    ClearTimeouts();
    EXPECT_EQ(walked.plu.size(), 400u);
    EXPECT_EQ(written, 400);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket WHERE eqId = 6"), 400);
    EXPECT_EQ(Marked(6), 400);
}

TEST_P(Roads, GoodsCarryTheirShelfLife) {
    CTestDevice dev(5);
    // Fifty hours become whole days, 50 / 24 = 2 with the rest dropped. Without a date bestBefore
    // is eight zeros.
    AddPlu("h50", ", bHours", ", 50");
    // Ten hours are less than a day, so the days are 0, and the date stored with the goods is
    // sent.
    AddPlu("h10", ", bHours, bDate", ", 10, " + Ts("2026-03-05 00:00:00"));
    AddPlu("own", ", bHours", ", 100");
    AddPlu("days", "", "");
    Offer(5, 1, "h50", false);
    Offer(5, 2, "h10", false);
    // A date in the queue row takes precedence over the hours of the goods: 100 hours would make 4
    // days, but the device gets 0 days and 1 April.
    Offer(5, 3, "own", false, Ts("2026-04-01 00:00:00"));
    // When the queue row has both days and a date, the days win: 7 is sent and bestBefore is
    // zeros.
    Offer(5, 4, "days", false, Ts("2026-04-01 00:00:00"), 7);
    // No goods row is added for this code, so the join has nothing to offer for it.
    Offer(5, 5, "missing", false);
    ASSERT_TRUE(dev.sql->SendOfflinePlu(&dev, 100, false));
    ASSERT_EQ(dev.plu.size(), 5u);
    EXPECT_EQ(dev.plu[0].bDays, 2);
    EXPECT_EQ(dev.plu[0].bestBefore, "00000000");
    EXPECT_EQ(dev.plu[1].bDays, 0);
    EXPECT_EQ(dev.plu[1].bestBefore, "20260305");
    EXPECT_EQ(dev.plu[2].bDays, 0);
    EXPECT_EQ(dev.plu[2].bestBefore, "20260401");
    EXPECT_EQ(dev.plu[3].bDays, 7);
    EXPECT_EQ(dev.plu[3].bestBefore, "00000000");
    // A row whose goods are missing still reaches the device, with an empty code and name.
    EXPECT_EQ(dev.plu[4].npp, 5);
    EXPECT_TRUE(dev.plu[4].plu.empty());
    EXPECT_TRUE(dev.plu[4].pluName.empty());
}

TEST_P(Roads, ClientsGoToTheDeviceAndOnlyDeliveredOnesLoseTheirMarks) {
    CTestDevice dev(5);
    dev.connection = 2;
    ProgressLog progress;
    for (int i = 1; i <= 4; ++i) {
        // The apostrophe in the code has to survive both the lookup of the client and the clearing
        // of the mark.
        ASSERT_TRUE(db->Exec(Format("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) "
                                    "VALUES ('c''%d', 'n%d', 1.5, 20, 0, 't%d')", i, i, i)));
        ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineclient (eqId, npp, code, flag) VALUES (5, %d, 'c''%d', 1)", i, i)));
    }
    ASSERT_TRUE(dev.sql->SendOfflineClients(&dev, 10, false));
    ASSERT_EQ(dev.clients.size(), 4u);
    EXPECT_EQ(dev.clients[0].code, "c'1");
    EXPECT_EQ(dev.clients[0].track2, "t1");
    EXPECT_DOUBLE_EQ(dev.clients[0].credit, 20);
    EXPECT_EQ(dev.clients[0].total, 4);
    EXPECT_EQ(progress.lines.back(), (Progress{2, 4, 4}));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineclient WHERE flag = 1"), 0);

    // The first run cleared the marks, so they are set again for the refusal below.
    ASSERT_TRUE(db->Exec("UPDATE offlineclient SET flag = 1"));
    dev.clients.clear();
    dev.refuseAt = 1;
    // The device takes one client and refuses the second, so three of the four marks stay.
    EXPECT_FALSE(dev.sql->SendOfflineClients(&dev, 10, true));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineclient WHERE flag = 1"), 3);
    // Three marked clients would fit the limit of 3, but with false all four count, and the road
    // is refused.
    EXPECT_FALSE(dev.sql->SendOfflineClients(&dev, 3, false));
    EXPECT_EQ(dev.lastError, kErrTooManyClients);
}

TEST_P(Roads, ReceiptLinesTakeWhatTheGoodsKnow) {
    CTestDevice dev(5, "", 1);
    AddPlu("g'1", ", taxGroup", ", 4");
    // Name and figures are left blank, so the printed line takes them from the goods: name "ng'1",
    // price 10, department 2, tax group 4. The quantity becomes 1 and the sum 10 * 1.
    ASSERT_TRUE(dev.sql->InsertTicketRow(5, 1, "g'1", nullptr, 0, 0, 0, 0));
    // This code has no goods row. The line keeps its own sum of 6, and its department falls back
    // to 1.
    ASSERT_TRUE(dev.sql->InsertTicketRow(5, 2, "unknown", "Free text", 0, 3, 2, 6));
    // The password is cut to its first ten characters, and the 2 reaches each line as its ticket
    // type.
    ASSERT_TRUE(dev.sql->PrintTicketRows("secret-password", 2, &dev));
    ASSERT_EQ(dev.lines.size(), 2u);
    const TicketLineRecord& a = dev.lines[0];
    EXPECT_EQ(a.plu, "g'1");
    EXPECT_EQ(a.pluName, "ng'1");
    EXPECT_DOUBLE_EQ(a.price, 10);
    EXPECT_DOUBLE_EQ(a.q, 1);
    EXPECT_DOUBLE_EQ(a.summa, 10);
    EXPECT_EQ(a.department, 2);
    EXPECT_EQ(a.taxGroup, 4);
    EXPECT_EQ(a.ticketType, 2);
    EXPECT_EQ(a.password, "secret-pas");
    EXPECT_EQ(dev.lines[1].plu, "unknown");
    EXPECT_EQ(dev.lines[1].department, 1);
    EXPECT_DOUBLE_EQ(dev.lines[1].summa, 6);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 2);   // the device deletes them itself

    dev.lines.clear();
    // The rows are still in the table, so this call has a line to print and fails at the very
    // first. It also passes a null password.
    dev.refuseAt = 0;
    EXPECT_FALSE(dev.sql->PrintTicketRows(nullptr, 0, &dev));
}

// The rows are read whole before the first is printed: a byte the database holds wider than a
// byte (type, department, tax group) refuses the receipt before any line reaches the device.
TEST_P(Roads, AReceiptRowWhoseByteFieldsDoNotFitIsRefusedBeforeAnyLine) {
    CTestDevice dev(5, "", 1);
    // Values beyond both ends of a byte. Cut to eight bits, 257 would pass as 1, 258 as 2 and -1
    // as 255, so a wrong but plausible line would be printed.
    for (const char* bad : {"operationType = 257", "department = 258", "taxGroup = -1", "department = -1"}) {
        // Each round starts from an empty table, so the bad value of the round before cannot cause
        // the refusal.
        ASSERT_TRUE(db->Exec("DELETE FROM ticket"));
        ASSERT_TRUE(dev.sql->InsertTicketRow(5, 1, "n1", "First", 1, 10, 1, 10));
        ASSERT_TRUE(dev.sql->InsertTicketRow(5, 2, "n2", "Second", 1, 10, 1, 10));
        // Only the second row is spoilt. If rows were printed as they were read, the first would
        // already be on the device when the second is refused.
        ASSERT_TRUE(db->Exec(Format("UPDATE ticket SET %s WHERE npp = 2", bad)));
        dev.lines.clear();
        dev.lastError = 0;
        EXPECT_FALSE(dev.sql->PrintTicketRows("", 0, &dev)) << bad;
        EXPECT_EQ(dev.lastError, kErrData) << bad;
        EXPECT_TRUE(dev.lines.empty()) << bad;
    }
    // 255 is the largest value a byte holds and has to go through.
    ASSERT_TRUE(db->Exec("UPDATE ticket SET operationType = 255, department = 255, taxGroup = 255"));
    EXPECT_TRUE(dev.sql->PrintTicketRows("", 0, &dev));
    ASSERT_EQ(dev.lines.size(), 2u);
    EXPECT_EQ(dev.lines[1].department, 255);
}

TEST_P(Roads, LabelsPrintSplitIntoLinesAndOnlyPrintedOnesGo) {
    CTestDevice dev(5);
    dev.connection = 4;
    ProgressLog progress;
    // Lines are split at "\r" alone. A "\n" that follows stays at the start of the next line,
    // which is why the third line is "\nthree".
    std::string text = "one\rtwo\r\nthree";
    std::string many;
    // A label has fourteen lines of at most 60 characters: what is past them is no line of it.
    for (int i = 0; i < 20; ++i) many += Format("l%d\r", i);
    // The 70 characters are cut at 60 and the other ten do not wrap. This line takes index 0, so
    // "l0" is at 1 and "l12" at 13, the last; "l13" to "l19" appear only in info, which keeps the
    // whole text.
    many.insert(0, std::string(70, 'w') + "\r");
    auto label = [&](int npp, const std::string& info, int q) {
        ASSERT_TRUE(db->Exec(Format("INSERT INTO label (eqId, npp, plu, pluInfo, price, q, bDate) VALUES (5, %d, 'p''1', ",
                                    npp) +
                             SqlQuote(info) + Format(", 9.5, %d, ", q) + Ts("2026-03-05 00:00:00") + ")"));
    };
    // A quantity of 0 is printed as 1.
    label(1, text, 0);
    label(2, many, 3);
    // A label queued while the run prints stays for the next run.
    dev.onRow = [&] {
        // The size test makes this happen while the first label is being handled, so the new label
        // appears after the run has begun.
        if (dev.labels.size() == 1) label(3, "queued", 1);
    };
    ASSERT_TRUE(dev.sql->PrintLabelRows(&dev));
    ASSERT_GE(dev.labels.size(), 2u);
    const LabelRecord& a = dev.labels[0];
    EXPECT_EQ(a.plu, "p'1");
    EXPECT_EQ(a.q, 1);
    EXPECT_EQ(a.bestBefore, "20260305");
    EXPECT_EQ(a.info, text);
    EXPECT_EQ(a.lines[0], "one");
    EXPECT_EQ(a.lines[1], "two");
    EXPECT_EQ(a.lines[2], "\nthree");
    EXPECT_TRUE(a.lines[3].empty());
    const LabelRecord& b = dev.labels[1];
    EXPECT_EQ(b.lines[0], std::string(60, 'w'));
    EXPECT_EQ(b.lines[13], "l12");
    EXPECT_EQ(b.info, many);
    EXPECT_EQ(b.q, 3);
    // Unlike the goods road there is no opening line with 0 done: the first line is 1 of 2. The
    // total was counted before the third label was queued.
    EXPECT_EQ(std::get<1>(progress.lines[0]), 1);
    EXPECT_EQ(std::get<2>(progress.lines[0]), 2);
    long left = db->Count("SELECT COUNT(*) FROM label");
    // Checks the sum and not the split: each of the three labels was either printed and removed or
    // is still in the queue, so none is lost and none is kept after printing.
    EXPECT_EQ(left + long(dev.labels.size()), 3);
    EXPECT_EQ(db->Scalar("SELECT pluInfo FROM label WHERE npp = 3"), left ? "queued" : "");

    // A printer that fails stops the road: the label it printed has left the queue, the one it
    // failed and those after it stay.
    ASSERT_TRUE(db->Exec("DELETE FROM label"));
    // Without this the callback would queue another label 3 during the second run and spoil the
    // counts.
    dev.onRow = nullptr;
    label(1, "a", 1);
    label(2, "b", 1);
    label(3, "c", 1);
    dev.labels.clear();
    // The first label is printed and the second refused.
    dev.refuseAt = 1;
    EXPECT_FALSE(dev.sql->PrintLabelRows(&dev));
    EXPECT_EQ(dev.labels.size(), 1u);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM label WHERE npp IN (2, 3)"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM label"), 2);
}

// Every operation fails, and says so, when its statement fails.
TEST_P(Roads, EveryOperationFailsWhenItsStatementFails) {
    // Must come before the tables are dropped, because the flags are kept in the database. Stock
    // has to be kept here: otherwise DecreasePluStock succeeds without running a statement.
    Flags(false, true, true);
    CTestDevice dev(5);
    for (const char* t : {"config", "equipment", "plu", "markers", "history", "offlineplu", "ticket", "client",
                          "events", "label", "discounts", "clientDiscount", "offlineclient"})
        ASSERT_TRUE(db->Exec(std::string("DROP TABLE ") + t));
    CSqlManager& s = *dev.sql;
    HistoryRecord h;
    // The records are filled so that the calls get as far as their statements. An empty marker,
    // for example, is refused by InsertMarker beforehand, and GetMarker without a code even
    // succeeds.
    h.plu = "a";
    h.sFlag = "+";
    h.hDate.year = 2026, h.hDate.month = 1, h.hDate.day = 1;
    TicketRowRecord row;
    MarkerRecord m;
    m.mark1 = "x";
    PluRecord p;
    ClientRecord c;
    EquipmentRecord e;
    ConfigRecord cfg;
    double sum = 0, q = 1;
    SysTime when = h.hDate;
    struct Op {
        const char* name;
        // Gives true for success. GetEquipment answers with a RowRead instead of a bool, so its
        // entry compares with Failed; a row that is merely absent would count as success and fail
        // the test.
        std::function<bool()> run;
        int error;   // the device's error afterwards (0: not checked)
    } ops[] = {
        {"GetConfig", [&] { return s.GetConfig(&cfg); }, 0},
        {"InsertHistory", [&] { return s.InsertHistory(&dev, 0, &h); }, 0},
        {"UpdateHistory", [&] { return s.UpdateHistory(&dev, 0, &h, false, false, 0, ReceiptOwner::WholeRow()); }, 0},
        {"CloseTicketRows", [&] { return s.CloseTicketRows(5, 0, ReceiptOwner::WholeRow()); }, 0},
        {"ReopenLastTicketRow", [&] { return s.ReopenLastTicketRow(5); }, 0},
        {"MarkZReport", [&] { return s.MarkZReport(5); }, 0},
        {"InsertTicketAnnulment", [&] { return s.InsertTicketAnnulment(&dev, &h, "1"); }, 0},
        {"DeleteHistory", [&] { return s.DeleteHistory(&dev, nullptr, "1", nullptr); }, 0},
        {"DeleteOpenTicketRows", [&] { return s.DeleteOpenTicketRows(5, "", 0, ReceiptOwner::WholeRow()); }, 0},
        {"DeleteHistoryRow", [&] { return s.DeleteHistoryRow(5, "", &h, ReceiptOwner::WholeRow()); }, 0},
        {"RollbackTicket", [&] { return s.RollbackTicket(5, "", true, 0, ReceiptOwner::WholeRow()); }, 0},
        {"NegateTicket", [&] { return s.NegateTicket(5, "", ReceiptOwner::WholeRow()); }, 0},
        {"DecreasePluStock", [&] { return s.DecreasePluStock(1, "a", ""); }, 0},
        {"GetLastHistoryRow", [&] { return s.GetLastHistoryRow(5, &h); }, 0},
        {"FindHistoryRow", [&] { return s.FindHistoryRow(5, &h); }, 0},
        {"FindTicketRows", [&] { return s.FindTicketRows(5, nullptr, &row, ReceiptOwner::WholeRow()); }, 0},
        {"GetOpenTicketItems", [&] { return s.GetOpenTicketItems(5, &row, 0, ReceiptOwner::WholeRow()); }, 0},
        {"GetTicketTotal", [&] { return s.GetTicketTotal(5, &sum, 0, ReceiptOwner::WholeRow()); }, 0},
        {"GetTicketDiscountTotal", [&] { return s.GetTicketDiscountTotal(5, &sum, ReceiptOwner::WholeRow()); }, 0},
        {"GetTicketPaymentTotal", [&] { return s.GetTicketPaymentTotal(5, &sum, ReceiptOwner::WholeRow()); }, 0},
        {"GetMarker", [&] { return s.GetMarker("x", "", "", &m); }, 0},
        {"InsertMarker", [&] { return s.InsertMarker(&dev, &m); }, 0},
        {"UpdateMarker", [&] { return s.UpdateMarker(&dev, &m); }, 0},
        {"GetPlu", [&] { return s.GetPlu("a", "", &q, &p); }, 0},
        {"GetPluDiscount", [&] { return s.GetPluDiscount("", &q, &p); }, 0},
        {"FindPluByPrice", [&] { return s.FindPluByPrice(1, "", 0, &p, 5); }, 0},
        {"GetClient", [&] { return s.GetClient("a", &c, nullptr); }, 0},
        {"GetClientDiscount", [&] { return s.GetClientDiscount(&c); }, 0},
        {"DecreaseClientCredit", [&] { return s.DecreaseClientCredit(1, "a"); }, 0},
        {"AddClientAccumSumma", [&] { return s.AddClientAccumSumma(1, "a"); }, 0},
        {"GetEquipment", [&] { return s.GetEquipment(&e, -1) != CSqlManager::RowRead::Failed; }, 0},
        {"SendOfflinePlu", [&] { return s.SendOfflinePlu(&dev, 10, false); }, kErrSql},
        {"SendOfflineClients", [&] { return s.SendOfflineClients(&dev, 10, false); }, kErrSql},
        {"PrintTicketRows", [&] { return s.PrintTicketRows("", 0, &dev); }, kErrSql},
        {"PrintLabelRows", [&] { return s.PrintLabelRows(&dev); }, kErrSql},
        {"DeleteTicket", [&] { return s.DeleteTicket(&dev); }, 0},
        {"InsertTicketRow", [&] { return s.InsertTicketRow(5, 1, "a", "b", 1, 1, 1, 1); }, 0},
        {"InsertEvent", [&] { return s.InsertEvent(when, 1, 5, "f", nullptr); }, 0},
    };
    for (const Op& op : ops) {
        // Adds the name of the operation to any failure, since all of them share the same EXPECT
        // line.
        SCOPED_TRACE(op.name);
        // Reset each time, so that an error left by one road cannot satisfy the check of the next.
        dev.lastError = 0;
        EXPECT_FALSE(op.run());
        // Only the four roads to the device are checked for kErrSql; for the others the returned
        // false is enough.
        if (op.error) {
            EXPECT_EQ(dev.lastError, op.error);
        }
    }
}

// Runs each Roads test on the backends; without it gtest has no parameters for them.
SQL_BACKENDS(Roads);
