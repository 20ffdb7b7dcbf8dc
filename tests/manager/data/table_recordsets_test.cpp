// Each table recordset on both backends: its rows, its NULL rules when a row is added or
// written back, its special lists and joins.
#include <gtest/gtest.h>

#include "common/format.h"
#include "manager/data/table_client.h"
#include "manager/data/table_discounts.h"
#include "manager/data/table_markers.h"
#include "manager/data/table_offline.h"
#include "manager/data/table_plu.h"
#include "tests/manager/data/rowset_fixture.h"

namespace {

// Parameterized by backend, so the tests written on this fixture state one expected result for
// both and ask GetParam() only where the backends differ. Most tests take the same path: seed
// tables with plain SQL, open a recordset, edit its slots, write them with AddRow or UpdateRow,
// then check the outcome. The check goes through db's own queries as well as Requery, so a
// recordset that misreads what it wrote is still caught. Keys and row counts are plain literals,
// which holds only while a test starts from empty tables.
class RecordsetTest : public RowsetCase {
protected:
    // Builds the INSERT for one device without running it. The statement leaves out eqId, and
    // tests that refer to devices rely on the first one inserted having eqId 1 and the second eqId
    // 2. The server id also forms the factory number, so Equipment(2) gives 'F2' and two servers'
    // devices differ. The section is pasted between quotes as it is and must not contain an
    // apostrophe.
    std::string Equipment(int serverId, const char* section = "") {
        return Format(
            "INSERT INTO equipment (serverId, sectionId, eqType, version, mode, interface, netNumber, "
            "factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, "
            "paymTermId, videoTermId, lockNal, prim) VALUES (%d, '%s', 1, 0, 0, 0, 0, 'F%d', '', '', 9600, "
            "0, 8, 0, 0, '', 0, 0, 0, '')",
            serverId, section, serverId);
    }
    // The three texts go into the statement unescaped, so an apostrophe in a name would break it.
    // Barcode, info, attribute and discount are left out of the column list, which lets a test see
    // what a write-back puts there.
    static std::string Goods(const char* section, const char* plu, const char* name) {
        return Format(
            "INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
            "VALUES ('%s', '%s', '%s', 5, 1, 0, 0.5, 0, 0, 0)",
            section, plu, name);
    }
    // NULL state of the named columns of the only row of a table, "N" for NULL, "-" for a value.
    std::string Nulls(const std::string& table, const std::vector<std::string>& columns) {
        // One query per column, one letter per answer, in the order of the list: {"clientName",
        // "track2", "prim"} giving "--N" means that only prim is NULL. The table text is pasted
        // after FROM, so it can carry a WHERE clause when the table has more than one row.
        std::string out;
        for (const std::string& c : columns) out += IsNull("SELECT " + c + " FROM " + table) ? "N" : "-";
        return out;
    }
};

// The last member is fixed at 0, so a value read back from the database can be compared with the
// whole structure. The numbers are narrowed without a check; pass real calendar values.
SqlTimestamp Ts(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return SqlTimestamp{int16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s), 0};
}

// Empty texts do not share one rule: an empty name and track are stored as empty texts, an empty
// note as NULL. The apostrophe in the code must reach the table unchanged.
TEST_P(RecordsetTest, ClientAddChangeDeleteWithItsNullRules) {
    CTableClient rs(Db());
    ASSERT_TRUE(rs.Open());
    // The table is empty, so slot 0 holds no row yet; it serves as the buffer from which AddRow
    // takes the new row.
    RowValues& s = rs.Slot(0);
    s[CTableClient::kCode].s = "O'Neil";
    s[CTableClient::kClientName].s = "";
    s[CTableClient::kTrack2].s = "";
    s[CTableClient::kPrim].s = "";
    s[CTableClient::kDiscount].d = 5;
    ASSERT_TRUE(rs.AddRow());
    EXPECT_EQ(Nulls("client", {"clientName", "track2", "prim"}), "--N");
    // AddRow writes to the table; the row count and the window are checked only after they have
    // been read anew.
    ASSERT_TRUE(rs.Requery());
    ASSERT_EQ(rs.m_nRowCount, 1);
    EXPECT_EQ(rs.At(0, CTableClient::kCode).s, "O'Neil");
    rs.At(0, CTableClient::kPrim).s = "note";
    rs.At(0, CTableClient::kClientName).s = "Иванов";
    ASSERT_TRUE(rs.UpdateRow(0));
    EXPECT_EQ(db->Scalar("SELECT clientName FROM client"), "Иванов");
    EXPECT_EQ(db->Scalar("SELECT prim FROM client"), "note");
    ASSERT_TRUE(rs.DeleteRow(0));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client"), 0);
    // The row is gone: writing it back changes nothing and says so.
    EXPECT_FALSE(rs.UpdateRow(0));
}

// A text longer than its column is never cut into it: the add and the update stop by the
// column's name, and the table keeps what it held (a 61-character note was stored as its first 60).
TEST_P(RecordsetTest, ATextLongerThanItsColumnIsRefusedByNameNeverCut) {
    CTableClient rs(Db());
    ASSERT_TRUE(rs.Open());
    // The column width counts the terminator, so the longest text that fits is one character
    // shorter.
    const int width = rs.Columns()[CTableClient::kPrim].width - 1;
    RowValues& s = rs.Slot(0);
    s[CTableClient::kCode].s = "7";
    s[CTableClient::kClientName].s = "Иванов";
    s[CTableClient::kPrim].s = std::string(width + 1, 'n');
    // The message itself is part of what is checked, which EXPECT_THROW would not show.
    // ADD_FAILURE catches the case where the row is accepted without an exception.
    try {
        rs.AddRow();
        ADD_FAILURE() << "added";
    } catch (const CDBException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Значение столбца prim длиннее " + std::to_string(width) + " символов: запись не сохранена");
    }
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client"), 0);
    // The exact limit must still pass. The code and the name set before the refused add are still
    // in the slot, so only the note is replaced.
    s[CTableClient::kPrim].s = std::string(width, 'n');
    ASSERT_TRUE(rs.AddRow());
    ASSERT_TRUE(rs.Requery());
    rs.At(0, CTableClient::kPrim).s = std::string(width + 1, 'm');
    EXPECT_THROW(rs.UpdateRow(0), CDBException);
    // The stored note is still the run of 'n', so the refused update wrote no part of the longer
    // text.
    EXPECT_EQ(db->Scalar("SELECT prim FROM client"), std::string(width, 'n'));
}

// Compared as texts, the codes would come out as 10, 100, 2. The names run against the numeric
// order (100 is 'a', 2 is 'c'), so the second list can only come from sorting by name.
TEST_P(RecordsetTest, ClientCodesSortAsNumbersByCode) {
    Insert(
        {"INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES ('100', 'a', 0, 0, 0, '')",
         "INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES ('2', 'c', 0, 0, 0, '')",
         "INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES ('10', 'b', 0, 0, 0, "
         "'')"});
    CTableClient rs(Db());
    ASSERT_TRUE(rs.Open());
    EXPECT_EQ(TextColumn(rs, CTableClient::kCode), (std::vector<std::string>{"2", "10", "100"}));
    // SelectSort returns the caption of the choice; the rows are read in the new order by the
    // Requery that follows.
    EXPECT_EQ(rs.SelectSort(1), "По названию");
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(TextColumn(rs, CTableClient::kCode), (std::vector<std::string>{"100", "10", "2"}));
}

// In these tables a zero number, an empty text and a date with year 0 all mean "no condition" and
// are stored as NULL. Fields that the test does not assign are expected to follow the same rule.
TEST_P(RecordsetTest, DiscountTablesWriteZeroAndEmptyAsNull) {
    {
        CTableClientDiscount rs(Db());
        ASSERT_TRUE(rs.Open());
        RowValues& s = rs.Slot(0);
        s[CTableClientDiscount::kDiscount].d = 3;
        // The last date has year 0: NULL, and the first is written as given (a half period is
        // kept as it is; the dialogs give both or neither).
        s[CTableClientDiscount::kDateFrom].ts = Ts(2024, 1, 2);
        s[CTableClientDiscount::kTimeFrom].ts = Ts(2000, 1, 1, 8, 5);
        s[CTableClientDiscount::kTimeTo].ts = Ts(2000, 1, 1, 20, 0);
        ASSERT_TRUE(rs.AddRow());
        // Read by column: code and summa were never set and are NULL, dateFrom is kept, dateTo is
        // NULL, and both times are kept.
        EXPECT_EQ(Nulls("clientDiscount", {"code", "summa", "dateFrom", "dateTo", "timeFrom", "timeTo"}), "NN-N--");
    }
    CTableDiscounts rs(Db());
    ASSERT_TRUE(rs.Open());
    RowValues& s = rs.Slot(0);
    s[CTableDiscounts::kDiscount].d = 7;
    s[CTableDiscounts::kSectionId].s = "1";
    s[CTableDiscounts::kPrice].d = 12.5;
    s[CTableDiscounts::kDateFrom].ts = Ts(2024, 1, 1);
    s[CTableDiscounts::kDateTo].ts = Ts(2024, 12, 31, 23, 59, 59);
    ASSERT_TRUE(rs.AddRow());
    // Only sectionId, price and the two dates were given, so just these four show "-"; the six
    // others must be NULL, not 0 or an empty text.
    EXPECT_EQ(Nulls("discounts", {"sectionId", "plu", "price", "department", "q", "summa", "pluGroup", "dateFrom",
                                  "dateTo", "timeFrom"}),
              "-N-NNNN--N");
    ASSERT_TRUE(rs.Requery());
    // The seconds must survive the round trip: a period ending at 23:59:59 would otherwise lose
    // its last minute.
    EXPECT_EQ(rs.At(0, CTableDiscounts::kDateTo).ts, Ts(2024, 12, 31, 23, 59, 59));
}

TEST_P(RecordsetTest, MarkersNullRulesAndFullLengthCodes) {
    CTableMarkers rs(Db());
    ASSERT_TRUE(rs.Open());
    // A mark of 255 characters must come back whole, neither cut nor refused.
    std::string mark(255, 'M');
    RowValues& s = rs.Slot(0);
    s[CTableMarkers::kPlu].s = "1";
    s[CTableMarkers::kMark1].s = mark;
    s[CTableMarkers::kMark2].s = "";
    // A percentage of 150 is expected to be stored as NULL, while the -100 written further down is
    // kept as a real value.
    s[CTableMarkers::kPercDiscountSold].d = 150;
    ASSERT_TRUE(rs.AddRow());
    EXPECT_EQ(Nulls("markers", {"mark1", "mark2", "dtSold", "priceSold", "percDiscountSold"}), "-NNNN");
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(rs.At(0, CTableMarkers::kMark1).s, mark);
    rs.At(0, CTableMarkers::kPercDiscountSold).d = -100;
    rs.At(0, CTableMarkers::kPriceSold).d = 9.99;
    rs.At(0, CTableMarkers::kDtSold).ts = Ts(2024, 5, 6, 7, 8, 9);
    ASSERT_TRUE(rs.UpdateRow(0));
    EXPECT_EQ(Nulls("markers", {"dtSold", "priceSold", "percDiscountSold"}), "---");
    EXPECT_EQ(db->Number("SELECT percDiscountSold FROM markers"), -100);
}

// Goods treat texts and numbers differently: an empty barcode, info or attribute stays an empty
// text, while zero in bHours, taxGroup or pluGroup becomes NULL. A discount of -200 is stored as
// NULL, one of 100 as a value.
TEST_P(RecordsetTest, PluNullRulesOnWriteBackKeepEmptyTexts) {
    // A new row without barcode, label text or attribute stores them as empty texts.
    {
        CTablePlu rs(Db());
        ASSERT_TRUE(rs.Open());
        RowValues& s = rs.Slot(0);
        s[CTablePlu::kPlu].s = "7";
        s[CTablePlu::kPluName].s = "Батон";
        s[CTablePlu::kDiscount].d = -200;
        ASSERT_TRUE(rs.AddRow());
        EXPECT_EQ(Nulls("plu", {"barCode", "info", "atr", "sectionId", "discount"}), "----N");
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE barCode = '' AND info = '' AND atr = ''"), 1);
        // Nulls reads the only row of the table, so the added row has to go before the next one is
        // inserted.
        ASSERT_TRUE(db->Exec("DELETE FROM plu"));
    }
    Insert({Goods("", "1", "Хлеб")});
    CTablePlu rs(Db());
    ASSERT_TRUE(rs.Open());
    // Slot takes a position in the window, not a row number; GetRowIndex converts row 0 into that
    // position. At takes the row number directly.
    RowValues& r = rs.Slot(rs.GetRowIndex(0));
    r[CTablePlu::kDiscount].d = -200;
    r[CTablePlu::kBarCode].s = "";
    r[CTablePlu::kBHours].i = 0;
    r[CTablePlu::kTaxGroup].i = 0;
    r[CTablePlu::kPluGroup].i = 0;
    r[CTablePlu::kLockPlu].i = 1;
    r[CTablePlu::kAtr].s = "";
    ASSERT_TRUE(rs.UpdateRow(0));
    // The info field is not assigned above and was not in the INSERT, yet it must be non-NULL
    // after the write-back, like the cleared barcode and attribute. The unset bDate goes to NULL,
    // and lockPlu keeps its 1.
    EXPECT_EQ(Nulls("plu", {"discount", "barCode", "info", "bHours", "bDate", "taxGroup", "pluGroup", "lockPlu", "atr",
                            "price"}),
              "N--NNNN---");
    r = rs.Slot(rs.GetRowIndex(0));
    r[CTablePlu::kDiscount].d = 100;
    r[CTablePlu::kBDate].ts = Ts(2025, 2, 3, 4, 5, 6);
    r[CTablePlu::kTaxGroup].i = 2;
    ASSERT_TRUE(rs.UpdateRow(0));
    EXPECT_EQ(Nulls("plu", {"discount", "bDate", "taxGroup"}), "---");
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(rs.At(0, CTablePlu::kBDate).ts, Ts(2025, 2, 3, 4, 5, 6));
    EXPECT_EQ(rs.At(0, CTablePlu::kPluName).s, "Хлеб");
}

// Rows holding NULL texts (older data, other programs) are found by every search choice and
// filter pattern that finds an empty text, and are walked through by every order window by window.
TEST_P(RecordsetTest, NullTextsAreFoundWhereEmptyTextsAre) {
    Insert({GoodsRow("", "1", "Хлеб", 1),  // barCode NULL, info and atr NULL
            "INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, q, sq, dq, info, atr, isMarkers, "
            "typeMarker) VALUES ('', '2', '', 'Батон', 2, 1, 0, 0, 0, '', '', 0, 0)",
            GoodsRow("", "3", "Сыр", 3, "4600000000003"),
            "INSERT INTO client (code, clientName, discount, credit, accumSumma, track2, prim) VALUES "
            "('1', 'Иванов', 0, 0, 0, '', NULL)",
            "INSERT INTO client (code, clientName, discount, credit, accumSumma, track2, prim) VALUES "
            "('2', 'Петров', 0, 0, 0, '', 'постоянный')",
            "INSERT INTO markers (plu, mark1, mark2) VALUES ('1', NULL, NULL)",
            "INSERT INTO markers (plu, mark1, mark2) VALUES ('2', '', '')",
            "INSERT INTO markers (plu, mark1, mark2) VALUES ('3', 'M3', 'U3')"});
    CTablePlu plu(Db());
    CTableClient client(Db());
    CTableMarkers markers(Db());
    struct Case {
        // A reference, so the cases of one table share a recordset, and its sort order and pattern
        // stay set from one case to the next. Each case therefore sets both before it requeries.
        CGridRowset& rs;
        int choice;
        const char* typed;
        std::vector<long long> keys;  // in the choice's order
    };
    // Row 1 holds the NULL, row 2 the empty text: NULL sorts where the backend puts it, first on
    // SQLite, last on PostgreSQL.
    const std::vector<long long> padded =
        GetParam() == SqlBackend::PostgreSql ? std::vector<long long>{2, 3, 1} : std::vector<long long>{1, 2, 3};
    // The keys are the rows' numbers in order of insertion. Goods by name give 2, 3, 1 (Батон,
    // Сыр, Хлеб). Typing "46" leaves only the row with a barcode, while a typed "%" must still
    // find the NULL and the empty one. The typed "u" finds 'U3', so the search ignores case.
    const Case cases[] = {
        {plu, 0, "", {1, 2, 3}},       {plu, 1, "", {2, 3, 1}},      {plu, 2, "", {1, 2, 3}},
        {plu, 3, "", padded},       {plu, 3, "46", {3}},          {plu, 3, "%", padded},
        {client, 0, "", {1, 2}},       {client, 1, "", {1, 2}},      {markers, 0, "", {1, 2, 3}},
        {markers, 1, "", padded},      {markers, 2, "", padded},     {markers, 2, "u", {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rs.m_arrCaption[c.choice] + " \"" + c.typed + "\"");
        c.rs.SetRowsetSize(1);  // every next row is sought from the one before it
        c.rs.SelectSort(c.choice);
        // The typed text is matched as a beginning: "46" becomes "46%", and an empty entry becomes
        // "%", which has to select every row, NULL included.
        c.rs.m_strPattern = std::string(c.typed) + "%";
        ASSERT_TRUE(c.rs.Requery());
        // The count covers all matching rows, although the window holds just one of them.
        EXPECT_EQ(c.rs.m_nRowCount, static_cast<long>(c.keys.size()));
        std::vector<long long> keys;
        // Fetches the first window, then steps on by one until the end is passed. Only SlotsFilled
        // slots are read, since a window may hold fewer rows than its size. Column 0 is the row's
        // key.
        for (c.rs.Move(0, CGridRowset::FetchType::First); !c.rs.IsEOF(); c.rs.Move(1, CGridRowset::FetchType::Next))
            for (int i = 0; i < c.rs.SlotsFilled(); ++i) keys.push_back(c.rs.Slot(i)[0].i);
        EXPECT_EQ(keys, c.keys);
    }
    // The filter dialog's pattern: "%" in the barcode field selects every goods row.
    plu.SetFilter(TextMatchCondition(plu.Dialect(), "barCode", "%"));
    ASSERT_TRUE(plu.Requery());
    EXPECT_EQ(plu.m_nRowCount, 3);
    // Here something must follow the "%": only 4600000000003 ends in 3, and neither the NULL nor
    // the empty barcode may match.
    plu.SetFilter(TextMatchCondition(plu.Dialect(), "barCode", "%3"));
    ASSERT_TRUE(plu.Requery());
    EXPECT_EQ(plu.m_nRowCount, 1);
}

// A row deleted since its window was read has no stored key any more, on a plain table and on a
// join whose condition takes values of its own.
TEST_P(RecordsetTest, StoredKeyIsNoneOnceTheRowIsGone) {
    InsertGoods(3);
    Insert({"INSERT INTO offlineplu (eqId, npp, plu, q) VALUES (5, 1, '1', 1)",
            "INSERT INTO offlineplu (eqId, npp, plu, q) VALUES (5, 2, '2', 1)"});
    CTablePlu plu(Db());
    ASSERT_TRUE(plu.Open());
    EXPECT_EQ(plu.StoredKey(1), 2);
    CTableOfflinePlu list(Db(), true);
    // The device number is a value of the query's condition, so it is set before Open.
    list.m_nEqId = 5;
    ASSERT_TRUE(list.Open());
    EXPECT_EQ(list.StoredKey(1), 2);
    ASSERT_TRUE(db->Exec("DELETE FROM plu WHERE pluId = 2"));
    ASSERT_TRUE(db->Exec("DELETE FROM offlineplu WHERE npp = 2"));
    EXPECT_EQ(plu.StoredKey(1), std::nullopt);  // the window still holds it
    // The rows keep the positions they had when the window was read: row 2 still gives key 3,
    // although the row before it is gone from the table.
    EXPECT_EQ(plu.StoredKey(2), 3);
    EXPECT_EQ(plu.StoredKey(3), std::nullopt);  // beyond the rows
    EXPECT_EQ(list.StoredKey(1), std::nullopt);
    EXPECT_EQ(list.StoredKey(0), 1);
}

// The event and history rows inserted here name a device, not a server, so they belong to a server
// only through the device's row. The test counts on the two devices receiving eqId 1 and 2 in the
// order of insertion.
TEST_P(RecordsetTest, EquipmentEventsAndHistoryListOnlyThisServer) {
    Insert({Equipment(1), Equipment(2),
            "INSERT INTO events (eventType, eventDate, eqId, factoryNumber) VALUES (1, '2024-01-01 10:00:00', 1, 'A')",
            "INSERT INTO events (eventType, eventDate, eqId, factoryNumber) VALUES (2, '2024-01-01 11:00:00', 2, 'B')",
            "INSERT INTO history (eqId, hDate, sectionId, plu) VALUES (1, '2024-01-01 10:00:00', '', '1')",
            "INSERT INTO history (eqId, hDate, sectionId, plu) VALUES (2, '2024-01-01 10:00:00', '', '1')"});
    CTableEquipment eq(Db(), 1);
    ASSERT_TRUE(eq.Open());
    EXPECT_EQ(eq.m_nRowCount, 1);
    CTableEvents ev(Db(), 1);
    ASSERT_TRUE(ev.Open());
    EXPECT_EQ(ev.m_nRowCount, 1);
    EXPECT_EQ(ev.At(0, CTableEvents::kFactoryNumber).s, "A");
    CTableHistory hi(Db(), 1, false);
    ASSERT_TRUE(hi.Open());
    EXPECT_EQ(hi.m_nRowCount, 1);
    // A page filter keeps the base filter.
    // The filter dialog's form: text values in UTF-8.
    CSqlCondition byFactory;
    // Factory number B belongs to an event of the other server's device. A filter that replaced
    // the base condition would find one row; added to it, it finds none.
    byFactory.text = "factoryNumber = ?";
    byFactory.params = {"B"};
    ev.SetFilter(byFactory);
    ASSERT_TRUE(ev.Requery());
    EXPECT_EQ(ev.m_nRowCount, 0);
    // The same check for SetCondition, with a typed integer parameter: the only event of type 2 is
    // also the other server's.
    ev.SetCondition({"eventType = ?", {SqlValue::Int(2)}});
    ASSERT_TRUE(ev.Requery());
    EXPECT_EQ(ev.m_nRowCount, 0);
}

TEST_P(RecordsetTest, EquipmentDataIsWrittenBackAsBytes) {
    Insert({Equipment(1)});
    CTableEquipment rs(Db(), 1);
    ASSERT_TRUE(rs.Open());
    FieldValue& data = rs.At(0, CTableEquipment::kEqData);
    // Zero bytes at both ends, an apostrophe (0x27) and 0xFF would be lost or changed if the data
    // were handled as text at any step.
    data.bin = {0, 1, 2, 0xFF, 0x27, 0};
    // The INSERT gives eqData no value, so the field's NULL mark is cleared by hand along with
    // filling in the bytes.
    data.null = false;
    rs.At(0, CTableEquipment::kEqInfo).s = "info";
    ASSERT_TRUE(rs.UpdateRow(0));
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(rs.At(0, CTableEquipment::kEqData).bin, (std::vector<uint8_t>{0, 1, 2, 0xFF, 0x27, 0}));
    EXPECT_EQ(rs.At(0, CTableEquipment::kEqInfo).s, "info");
}

// Code 100 exists in sections 1 and 2 under different names. With sections on, the history row of
// section 2 must take the name from its own section and appear once.
TEST_P(RecordsetTest, HistoryJoinsGoodsNamesBySectionWhenSectionsAreOn) {
    Insert(
        {Equipment(1), Goods("1", "100", "Первый"), Goods("2", "100", "Второй"),
         "INSERT INTO history (eqId, hDate, sectionId, plu, flag) VALUES (1, '2024-01-01 10:00:00', '2', '100', '1')"});
    CTableHistory on(Db(), 1, true);
    ASSERT_TRUE(on.Open());
    ASSERT_EQ(on.m_nRowCount, 1);
    EXPECT_EQ(on.At(0, CTableHistory::kPluName).s, "Второй");
    // Cleared flag is written as NULL; the joined name is never written.
    on.At(0, CTableHistory::kFlag).s = "";
    // The name belongs to the goods table and is only shown here. Changing it in the slot must not
    // stop the update or reach the goods row.
    on.At(0, CTableHistory::kPluName).s = "changed";
    ASSERT_TRUE(on.UpdateRow(0));
    EXPECT_TRUE(IsNull("SELECT flag FROM history"));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE pluName = 'changed'"), 0);
    CTableHistory off(Db(), 1, false);
    ASSERT_TRUE(off.Open());
    // With sections off the join goes by the code alone, so the single history row meets both
    // goods rows and is listed twice.
    EXPECT_EQ(off.m_nRowCount, 2);
}

TEST_P(RecordsetTest, LabelCountIsTheDevicesRows) {
    Insert({"INSERT INTO label (eqId, npp, plu, pluInfo, price, q) VALUES (0, 1, '1', '', 1, 1)",
            "INSERT INTO label (eqId, npp, plu, pluInfo, price, q) VALUES (3, 1, '1', '', 1, 1)",
            "INSERT INTO label (eqId, npp, plu, pluInfo, price, q) VALUES (3, 2, '2', '', 1, 1)"});
    CTableLabel rs(Db());
    ASSERT_TRUE(rs.Open());
    // No device has been chosen yet, and the list shows the row stored under eqId 0.
    EXPECT_EQ(rs.m_nRowCount, 1);
    rs.m_nEqId = 3;
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(TextColumn(rs, CTableLabel::kPlu), (std::vector<std::string>{"1", "2"}));
    // An all-zero timestamp has year 0 and is written as NULL, not as a date.
    rs.At(1, CTableLabel::kBDate).ts = SqlTimestamp{};
    rs.At(1, CTableLabel::kPluInfo).s = "x";
    ASSERT_TRUE(rs.UpdateRow(1));
    EXPECT_TRUE(IsNull("SELECT bDate FROM label WHERE plu = '2'"));
}

// Joins goods names to a device's list by code and section, then checks the two ways of writing
// back: the flag alone, or the whole row with its NULL rules.
TEST_P(RecordsetTest, OfflineListsJoinMarkAndWriteFlagsOnly) {
    Insert({Goods("1", "100", "Первый"), Goods("2", "100", "Второй"),
            "INSERT INTO offlineplu (eqId, npp, plu, q, flag) VALUES (5, 1, '100', 2, NULL)",
            "INSERT INTO offlineplu (eqId, npp, plu, q, flag) VALUES (5, 2, '999', 3, 1)",
            "INSERT INTO offlineplu (eqId, npp, plu, q) VALUES (6, 1, '100', 1)",
            "INSERT INTO offlineclient (eqId, npp, code) VALUES (5, 1, 'C1')"});
    CTableOfflinePlu rs(Db(), true);
    rs.m_nEqId = 5;
    rs.m_strSectionId = "2";
    ASSERT_TRUE(rs.Open());
    // Both rows of device 5 must stay, each once: code 100 is joined only to section 2, and code
    // 999 is listed though it has no goods row.
    ASSERT_EQ(rs.m_nRowCount, 2);
    EXPECT_EQ(rs.At(0, CTableOfflinePlu::kPluName).s, "Второй");
    EXPECT_TRUE(rs.At(1, CTableOfflinePlu::kPluName).null);  // no goods row for the code
    // The marking walk: only the flag changes, even where the slot holds other values.
    rs.m_bFlagOnly = 1;
    for (long r = 0; r < rs.m_nRowCount; ++r) {
        rs.At(r, CTableOfflinePlu::kFlag).i = 1;
        // A quantity of 0 would be stored as NULL by an ordinary write-back. It is set on purpose,
        // so that a walk which wrote more than the flag would be noticed by the count below.
        rs.At(r, CTableOfflinePlu::kQ).d = 0;
        ASSERT_TRUE(rs.UpdateRow(r));
    }
    rs.m_bFlagOnly = 0;
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 5 AND flag = 1 AND q IS NOT NULL"), 2);
    // The row of device 6 has the same code 100 but must not be marked.
    EXPECT_TRUE(IsNull("SELECT flag FROM offlineplu WHERE eqId = 6"));
    // Written back normally: a zero flag and quantity are NULL.
    rs.At(0, CTableOfflinePlu::kFlag).i = 0;
    rs.At(0, CTableOfflinePlu::kQ).d = 0;
    ASSERT_TRUE(rs.UpdateRow(0));
    EXPECT_EQ(Nulls("offlineplu WHERE eqId = 5 AND npp = 1", {"flag", "q", "bDate"}), "NNN");

    CTableOfflineClient cl(Db());
    cl.m_nEqId = 5;
    ASSERT_TRUE(cl.Open());
    ASSERT_EQ(cl.m_nRowCount, 1);
    EXPECT_TRUE(cl.At(0, CTableOfflineClient::kClientName).null);
    // Slot 0 holds the row C1 at this point and is overwritten to build the new one. C1 itself
    // stays in the table, and the Requery brings it back into the window.
    RowValues& s = cl.Slot(0);
    // The device and position numbers of a new row are filled in by the caller, even though
    // m_nEqId already narrows the list to device 5.
    s[CTableOfflineClient::kEqId].i = 5;
    s[CTableOfflineClient::kNpp].i = 2;
    s[CTableOfflineClient::kCode].s = "C2";
    s[CTableOfflineClient::kFlag].i = 1;
    ASSERT_TRUE(cl.AddRow());
    ASSERT_TRUE(cl.Requery());
    EXPECT_EQ(TextColumn(cl, CTableOfflineClient::kCode), (std::vector<std::string>{"C1", "C2"}));
}

// The column list is available without Open, so no query is run here. Text widths include the
// terminator: 256 stands for 255 characters and 2 for a single one. For eqData, which holds bytes,
// the width is compared with its maximum size.
TEST_P(RecordsetTest, TextSlotsAreTheSchemaWidthsWithTheTerminator) {
    CTablePlu plu(Db());
    CTableClient client(Db());
    CTableMarkers markers(Db());
    CTableHistory history(Db(), 1, false);
    CTableEquipment equipment(Db(), 1);
    struct Case {
        const CGridRowset& rs;
        int column;
        int width;
    };
    const Case cases[] = {{plu, CTablePlu::kInfo, CTablePlu::kInfoWidth},
                          {plu, CTablePlu::kPlu, CTablePlu::kPluWidth},
                          {plu, CTablePlu::kAtr, CTablePlu::kAtrWidth},
                          {client, CTableClient::kPrim, CTableClient::kPrimWidth},
                          {client, CTableClient::kCode, CTableClient::kCodeWidth},
                          {markers, CTableMarkers::kMark1, CTableMarkers::kMarkWidth},
                          {history, CTableHistory::kMark2, 256},
                          {history, CTableHistory::kFlag, 2},
                          {equipment, CTableEquipment::kEqInfo, 251},
                          {equipment, CTableEquipment::kEqData, CTableEquipment::kEqDataMax}};
    for (const Case& c : cases) EXPECT_EQ(c.rs.Columns()[c.column].width, c.width) << c.rs.Columns()[c.column].name;
}

// A TEST_P body runs only when its suite is instantiated with parameters; this line supplies the
// backends for all the tests above.
SQL_BACKENDS(RecordsetTest);

}  // namespace
