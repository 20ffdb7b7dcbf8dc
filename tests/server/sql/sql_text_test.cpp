// The SQL Server rendering of the statements is the designed text; the other dialects render
// what differs; quotes in values stay data.
#include <gtest/gtest.h>

#include "server/sql/sql_statements.h"
#include "tests/support/test_time.h"

namespace {

// The dialect comes back by reference, so what DialectFor returns must outlive the call.
const ISqlDialect& Tsql() { return DialectFor(SqlBackend::SqlServer); }


}  // namespace

// Each statement is compared as a whole string, so spacing, column order and number formats are
// all pinned: a stray space or a changed count of decimals fails here even where the server would
// read the SQL the same way.
TEST(SqlText, SqlServerRenderingIsTheDesignedText) {
    HistoryRecord r;
    r.hDate = MakeTime(2026, 3, 5, 10, 11, 12);
    r.plu = "123";
    r.price = 12;
    r.q = 1.5;
    r.summa = 18;
    r.operationType = 1;
    r.ticketNumber = "77";
    r.sFlag = "+";
    // Fields left unset show their defaults: the numeric ones render as 0, the text ones as NULL.
    // The quantity carries three decimals, so 1.5 becomes 1.500, while price 12 and sum 18 stay
    // whole.
    EXPECT_EQ(SqlText::InsertHistory(Tsql(), 4, "01", false, r),
              "INSERT INTO history (eqId, sectionId, q, operationType, department, paymentType, documentType, "
              "operator, price, summa, plu, hDate, ticketNumber, factoryNumber, clientCode, sFlag, mark1, mark2) "
              "VALUES (4, '01', 1.500, 1, 0, 0, 0, 0, 12, 18, '123',{ts '2026-03-05 10:11:12'}, '77', NULL, NULL, "
              "'+', NULL, NULL)");
    // A null flag pointer is written as SQL NULL, and WholeRow adds no condition on factoryNumber
    // or historyId.
    EXPECT_EQ(SqlText::UpdateHistory(Tsql(), 4, true, nullptr, true, false, 0, SqlText::ReceiptRows::WholeRow()),
              "UPDATE history SET sFlag = NULL WHERE eqId = 4 AND sFlag IN ('*', '+')");
    // The LEFT test makes a second run harmless: '15' becomes 'Z15' once and is then skipped. A
    // row whose ticketNumber is NULL is not matched, since the comparison yields NULL.
    EXPECT_EQ(SqlText::MarkZReport(Tsql(), 4),
              "UPDATE history SET ticketNumber = 'Z' + ticketNumber WHERE eqId = 4 AND LEFT(ticketNumber, 1) != 'Z'");
    // History is summed before the join because an UPDATE that meets several joined rows applies
    // just one of them. Two sales of 1 and 2 for the same item and section thus return 3 to stock.
    // With the last argument true, sectionId is in both the grouping and the join, so sections
    // don't mix.
    EXPECT_EQ(SqlText::ReturnAnnulledStock(Tsql(), 4, "15", true),
              "UPDATE plu SET plu.q = plu.q + h.q FROM plu INNER JOIN (SELECT plu, SUM(q) AS q, sectionId FROM "
              "history WHERE eqId = 4 AND ticketNumber = '15' GROUP BY plu, sectionId) AS h ON plu.plu = h.plu AND "
              "plu.sectionId = h.sectionId");
    EXPECT_EQ(SqlText::CountOfflinePlu(Tsql(), 9, true),
              "SELECT cnt = COUNT(offlineplu.npp) FROM offlineplu WHERE offlineplu.eqId = 9 AND offlineplu.flag = 1");
    // MAX limits the change to the newest row still flagged '+' or '*'. With no such row the
    // subquery yields NULL and nothing is updated.
    EXPECT_EQ(SqlText::ReopenLastTicketRow(3),
              "UPDATE history SET sFlag = '+' WHERE historyId IN (SELECT MAX(historyId) FROM history WHERE eqId = 3 "
              "AND sFlag IN ('+', '*'))");
    MarkerRecord m;
    m.plu = "55";
    m.mark1 = "010460";
    m.dtSold = MakeTime(2026, 1, 2, 3, 4, 5);
    m.priceSold = 99.5;
    // The commented-out sectionId and the missing space before VALUES are part of the expected
    // text. The price has two decimals, and the unset mark2 and discount become NULL.
    EXPECT_EQ(SqlText::InsertMarker(Tsql(), m),
              "INSERT INTO markers (plu/*, sectionId*/, mark1, mark2, dtSold, priceSold, percDiscountSold)"
              "VALUES ('55','010460', NULL,{ts '2026-01-02 03:04:05'},99.50, NULL)");
    SysTime when = MakeTime(2026, 1, 2, 3, 4, 5);
    // The factory number is cut to ten characters, so the twelve of FN1234567890 end as
    // FN12345678. The null ticket number is written as NULL.
    EXPECT_EQ(SqlText::InsertEvent(Tsql(), when, 3, 7, "FN1234567890", nullptr),
              "INSERT INTO events (eventType, eventDate, eqId, factoryNumber, ticketNumber) VALUES (3, "
              "{ts '2026-01-02 03:04:05'}, 7, 'FN12345678', NULL)");
    // The filters sit inside the subquery, so locked items and other prices take no number and npp
    // = 2 is the second match. The test on npp has to be outside, as a window function can't be
    // used in WHERE.
    EXPECT_EQ(SqlText::FindPluByPrice(true, 2, "", false, 3, 10),
              "SELECT plu, pluName, price, department, discount, q, sq, dq, npp FROM (SELECT plu, pluName, price, "
              "department, discount, q, sq, dq, ROW_NUMBER() OVER(ORDER BY pluId) AS npp FROM plu WHERE (lockPlu IS "
              "NULL OR lockPlu = 0) AND price = 10.00 AND department = 3) DERIVEDTABLE WHERE npp = 2");
}

// The section test belongs to the ON clause: in WHERE it would drop the offline rows that have no
// matching plu row, which the outer join keeps with NULL columns.
TEST(SqlText, RoadsSelectTheDesignedColumnsAndTheRowKey) {
    // The row's key follows the designed columns: only delivered rows lose their marks.
    EXPECT_EQ(SqlText::SelectOfflinePlu(Tsql(), 9, "01", true, true),
              "SELECT offlineplu.npp, plu.plu, plu.pluName, plu.price, plu.department, plu.sq, plu.dq, plu.discount, "
              "plu.lockPlu, offlineplu.q, day = DAY(offlineplu.bDate), month = MONTH(offlineplu.bDate), "
              "year = YEAR(offlineplu.bDate), plu.info, offlineplu.bDays, plu.barCode, plu.bHours, plu.taxGroup, "
              "plu.pluGroup, pluDay = DAY(plu.bDate), pluMonth = MONTH(plu.bDate), pluYear = YEAR(plu.bDate), "
              "plu.isMarkers, plu.typeMarker, offlineplu.pluId FROM offlineplu LEFT OUTER JOIN plu ON "
              "offlineplu.plu = plu.plu AND plu.sectionId = '01' WHERE offlineplu.eqId = 9 AND offlineplu.flag = 1 "
              "ORDER BY offlineplu.npp");
    EXPECT_EQ(SqlText::SelectLabels(Tsql(), 9),
              "SELECT npp, plu, pluInfo, price, q, day = DAY(bDate), month = MONTH(bDate), year = YEAR(bDate), "
              "labelId FROM label WHERE eqId = 9 ORDER BY npp");
    // The keys are those read by the select above, so a row that was not delivered keeps its flag.
    EXPECT_EQ(SqlText::ClearOfflineMarks("offlineplu", "pluId", 9, {4, 7}),
              std::vector<std::string>{"UPDATE offlineplu SET flag = NULL WHERE offlineplu.eqId = 9 AND "
                                       "offlineplu.pluId IN (4, 7)"});
}

TEST(SqlText, DeleteHistoryWithATicketNumberCoversWholeDays) {
    SysTime start = MakeTime(2026, 3, 5, 10, 0, 0), end = MakeTime(2026, 3, 7, 8, 0, 0);
    // With a ticket number the times of day are widened: 10:00 on the 5th moves back to midnight
    // and 08:00 on the 7th forward to 23:59:59, both ends included by BETWEEN.
    EXPECT_EQ(SqlText::DeleteHistory(Tsql(), 2, start, "12", &end),
              "DELETE FROM history WHERE eqId = 2 AND ticketNumber = '12' AND hDate BETWEEN "
              "{ts '2026-03-05 00:00:00'} AND {ts '2026-03-07 23:59:59'}");
    // Without a ticket number the start keeps its exact time, and a null end leaves the range
    // open.
    EXPECT_EQ(SqlText::DeleteHistory(Tsql(), 2, start, nullptr, nullptr),
              "DELETE FROM history WHERE eqId = 2 AND hDate >= {ts '2026-03-05 10:00:00'}");
}

TEST(SqlText, OtherDialectsRenderWhatDiffers) {
    const ISqlDialect& pg = DialectFor(SqlBackend::PostgreSql);
    const ISqlDialect& lite = DialectFor(SqlBackend::Sqlite);
    // SQLite joins text with ||, where + would add numbers, and takes the first character with
    // substr, which counts from 1.
    EXPECT_EQ(SqlText::MarkZReport(lite, 4),
              "UPDATE history SET ticketNumber = 'Z' || ticketNumber WHERE eqId = 4 AND substr(ticketNumber, 1, 1) "
              "!= 'Z'");
    EXPECT_EQ(SqlText::CountLabels(pg, 1), "SELECT COUNT(npp) AS cnt FROM label WHERE eqId = 1");
    // PostgreSQL rejects a table prefix on the column being set and already has the updated table
    // in scope, so plu is absent from FROM and the join condition moves to WHERE. The false
    // argument leaves sectionId out.
    EXPECT_EQ(SqlText::ReturnAnnulledStock(pg, 4, "15", false),
              "UPDATE plu SET q = plu.q + h.q FROM (SELECT plu, SUM(q) AS q FROM history WHERE eqId = 4 AND "
              "ticketNumber = '15' GROUP BY plu) AS h WHERE plu.plu = h.plu");
}

TEST(SqlText, QuotesInValuesAreData) {
    EXPECT_EQ(SqlQuote("O'Brien"), "'O''Brien'");
    // A cut never splits a doubled quote.
    EXPECT_EQ(SqlQuote("abc'", 4), "'abc'''");
    // The limit counts characters of the value before doubling: the first three, ab', are kept and
    // the quote is then doubled.
    EXPECT_EQ(SqlQuote("ab'c", 3), "'ab'''");
    // A value ends at its first zero byte.
    EXPECT_EQ(SqlQuote(std::string("a\0' OR 1=1", 10)), "'a'");
    // Every quote inside the code is doubled, so the whole input stays one literal to compare with
    // and the OR never becomes a condition.
    EXPECT_EQ(SqlText::GetClient("x' OR '1'='1", nullptr),
              "SELECT clientName, discount, credit, accumSumma, code, track2 FROM client WHERE code = "
              "'x'' OR ''1''=''1'");
}

TEST(SqlText, AReceiptGivenItsRegistersNumberKeepsToItsOwnRows) {
    // A row that serves one register alone, chosen by name.
    EXPECT_EQ(SqlText::CloseTicketRows(4, 0, SqlText::ReceiptRows::WholeRow()),
              "UPDATE history SET sFlag = '*' WHERE eqId = 4 AND sFlag = '+'");
    // The register without a number is one register: the rows without a number alone, however its
    // empty number came (NUL padding ends a value).
    for (const std::string& none : {std::string(), std::string("\0\0\0", 3)}) {
        // Both forms are tested because = '' does not match a NULL factoryNumber.
        EXPECT_EQ(SqlText::CloseTicketRows(4, 0, none),
                  "UPDATE history SET sFlag = '*' WHERE eqId = 4 AND sFlag = '+' AND "
                  "(factoryNumber IS NULL OR factoryNumber = '')");
        EXPECT_EQ(SqlText::DeleteTicketRows(4, 0, SqlText::ReceiptRows(none, 17, true)),
                  "DELETE FROM history WHERE eqId = 4 AND sFlag IN ('*', '+') AND "
                  "(factoryNumber IS NULL OR factoryNumber = '') AND historyId <= 17");
        EXPECT_EQ(SqlText::SetOpenRowsClient(4, none, "C1"),
                  "UPDATE history SET clientCode = 'C1' WHERE eqId = 4 AND sFlag IN ('*', '+') AND "
                  "(factoryNumber IS NULL OR factoryNumber = '')");
    }
    EXPECT_EQ(SqlText::CloseTicketRows(4, 0, "T1' OR '1'='1"),
              "UPDATE history SET sFlag = '*' WHERE eqId = 4 AND sFlag = '+' AND factoryNumber = "
              "'T1'' OR ''1''=''1'");
    // SUM over no matching rows gives NULL rather than 0, so a reader of this total must expect
    // it.
    EXPECT_EQ(SqlText::TicketPaymentTotal(4, "T123456789"),
              "SELECT SUM(summa) FROM history WHERE eqId = 4 AND sFlag IN ('*', '+') AND operationType = 4 AND "
              "factoryNumber = 'T123456789'");
    // A register's annulment takes back its own receipt alone: the rows without a number are the
    // register without a number's.
    EXPECT_EQ(SqlText::DeleteTicketRows(4, 0, "T1"),
              "DELETE FROM history WHERE eqId = 4 AND sFlag IN ('*', '+') AND factoryNumber = 'T1'");
    // Past a receipt it left, its own rows past the bound; the receipt it left (a start's void
    // included), its own rows up to the bound: never the rows without a number, which are the
    // register without a number's receipt.
    EXPECT_EQ(SqlText::CloseTicketRows(4, 0, SqlText::ReceiptRows("T1", 17, false)),
              "UPDATE history SET sFlag = '*' WHERE eqId = 4 AND sFlag = '+' AND factoryNumber = 'T1' AND "
              "historyId > 17");
    // The last argument picks the side of the bound: true takes rows up to and including 17, false
    // those from 18 on, so the two receipts share no row.
    EXPECT_EQ(SqlText::DeleteTicketRows(4, 0, SqlText::ReceiptRows("T1", 17, true)),
              "DELETE FROM history WHERE eqId = 4 AND sFlag IN ('*', '+') AND factoryNumber = 'T1' AND "
              "historyId <= 17");
    // Both flags count as open here, and the result is NULL when the register has no such row.
    EXPECT_EQ(SqlText::NewestRegisterOpenRow(4, "T1"),
              "SELECT MAX(historyId) FROM history WHERE eqId = 4 AND sFlag IN ('*', '+') AND factoryNumber = 'T1'");
}
