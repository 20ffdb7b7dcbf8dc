// Scrolling the goods list window by window in orders with ties, NULLs, descending terms, dates
// and texts beyond the 8-bit code page: every row is found where the database's own order puts it,
// whichever way the window moves, and rows changed between scrolls neither repeat nor vanish.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/format.h"
#include "common/text.h"
#include "manager/data/table_plu.h"
#include "tests/manager/data/rowset_fixture.h"

namespace {

class RowsetSeekTest : public RowsetCase {
protected:
    // The keys in the database's order for the sort (of the rows where holds), read in one statement.
    std::vector<long long> OrderedKeys(const std::string& sort, const std::string& where = "") {
        std::vector<long long> keys;
        const ISqlDialect& d = Db().Dialect();
        std::string order = sort.empty() ? d.Ident("pluId") : sort + ", " + d.Ident("pluId");
        EXPECT_TRUE(Db().ExecuteSql("SELECT " + d.Ident("pluId") + " FROM " + d.Table("plu") +
                                    (where.empty() ? "" : " WHERE " + where) + " ORDER BY " + order));
        std::string text;
        while (Db().Fetch())
            if (Db().GetText(1, text)) keys.push_back(std::stoll(text));
        Db().CloseCursor();
        return keys;
    }
    std::vector<std::string> OrderedNames(const std::string& sort) {
        std::vector<std::string> names;
        for (long long key : OrderedKeys(sort))
            names.push_back(db->Scalar(Format("SELECT pluName FROM plu WHERE pluId = %lld", key)));
        return names;
    }
    // Goods whose prices and bar codes repeat across window edges, a quarter without a bar
    // code, codes of one to three digits repeating within and across sections, and names partly
    // outside code page 1251 (inserted as UTF-8).
    void InsertMixedGoods(int n) {
        Db().SetUtf8Text(true);
        std::vector<std::string> rows;
        for (int i = 1; i <= n; ++i) {
            // "漢字" in UTF-8: the source's 8-bit literals cannot hold it.
            std::string name = i % 3 ? Cp1251ToUtf8(Format("Товар %02d", i % 37))
                                     : Format("\xe6\xbc\xa2\xe5\xad\x97 %02d", i % 37);
            std::string barCode = i % 4 == 0 ? "" : std::to_string(1000 + i % 13);
            std::string section = i % 10 == 5 ? "7" : "";
            std::string code = std::to_string(i % 5 == 0 ? i / 5 : i);
            rows.push_back(GoodsRow(section, code, name, (i % 9) * 1.1, barCode));
        }
        Insert(rows);
        Db().SetUtf8Text(false);
        // Four dates over the rows, every fifth row without one.
        for (int k = 1; k < 5; ++k)
            ASSERT_TRUE(db->Exec("UPDATE plu SET bDate = " + Db().Dialect().TimestampLiteral(2026, 3, k, 10, 0, 0) +
                                 Format(" WHERE pluId %% 5 = %d", k)));
    }
};

TEST_P(RowsetSeekTest, EveryMoveFindsTheRowsOfTheDatabaseOrder) {
    const int n = 260;
    InsertMixedGoods(n);
    const ISqlDialect& d = Db().Dialect();
    const std::string sorts[] = {
        d.Ident("price"),                               // long runs of equal values
        d.Ident("price") + " DESC, " + d.Ident("pluName"),  // descending, then ascending
        d.Ident("barCode"),                             // NULLs
        d.Ident("barCode") + " DESC",                   // NULLs, descending
        PaddedOrder(d, "barCode", 18),                  // the page's expression order with NULLs
        CTablePlu(Db()).m_strSort,                      // the page's own order: code lengths, ties
        d.Ident("pluName"),                             // texts the code page cannot hold
        d.Ident("pluName") + " DESC",
        d.Ident("bDate"),                               // timestamps with NULLs
        d.Ident("bDate") + " DESC, " + d.Ident("price"),
        "",                                             // the key alone
        d.Ident("price") + " * 2 DESC",                 // an expression of unknown type: by position
    };
    // Jumps: the end, back into the middle, the start, forward by a window and more.
    const long jumps[] = {n - 1, 130, 0, 160, 75, n - 1, 5, 210, 199, 149};
    for (const std::string& sort : sorts) {
        SCOPED_TRACE(sort.empty() ? "key" : sort);
        std::vector<long long> expected = OrderedKeys(sort);
        ASSERT_EQ(expected.size(), static_cast<size_t>(n));
        CTablePlu rs(Db());
        rs.m_strSort = sort;
        ASSERT_TRUE(rs.Open());
        ASSERT_EQ(rs.m_nRowCount, n);
        auto check = [&](long r) {
            ASSERT_EQ(rs.At(r, CTablePlu::kPluId).i, expected[r]) << "row " << r;
            ASSERT_EQ(rs.m_nLastRow, rs.m_nFirstRow + rs.SlotsFilled() - 1);
        };
        for (long r = 0; r < n; ++r) check(r);
        for (long r = n - 1; r >= 0; --r) check(r);
        for (long r : jumps) check(r);
        // Window by window from the end back to the start.
        rs.Move(0, CGridRowset::FetchType::Last);
        while (true) {
            ASSERT_EQ(rs.m_nLastRow, rs.m_nFirstRow + rs.SlotsFilled() - 1);
            for (long r = rs.m_nFirstRow; r <= rs.m_nLastRow; ++r)
                ASSERT_EQ(rs.Slot(static_cast<int>(r - rs.m_nFirstRow))[CTablePlu::kPluId].i, expected[r]) << r;
            if (rs.m_nFirstRow == 0) break;
            rs.Move(0, CGridRowset::FetchType::Prior);
        }
        EXPECT_EQ(rs.m_nLastRow, 99);  // back at the start the window is full again
    }
}

TEST_P(RowsetSeekTest, RowsChangedBetweenScrollsNeitherRepeatNorVanish) {
    std::vector<std::string> rows;
    for (int i = 1; i <= 300; ++i) rows.push_back(GoodsRow("", std::to_string(i), Format("Goods %03d", i)));
    Insert(rows);
    const std::string sort = Db().Dialect().Ident("pluName");
    CTablePlu rs(Db());
    rs.m_strSort = sort;
    ASSERT_TRUE(rs.Open());
    ASSERT_EQ(rs.At(99, CTablePlu::kPluName).s, "Goods 100");
    // Elsewhere: a row of the window goes, so does its last row, one ahead goes and one comes.
    Insert({"DELETE FROM plu WHERE pluName IN ('Goods 031', 'Goods 100', 'Goods 120')",
            GoodsRow("", "1000", "Goods 150a")});
    rs.Move(0, CGridRowset::FetchType::Next);
    std::vector<std::string> now = OrderedNames(sort);
    auto from = std::find(now.begin(), now.end(), "Goods 101");
    ASSERT_EQ(rs.SlotsFilled(), 100);
    EXPECT_EQ(rs.m_nFirstRow, 100);
    for (int s = 0; s < rs.SlotsFilled(); ++s) ASSERT_EQ(rs.Slot(s)[CTablePlu::kPluName].s, from[s]) << s;
    // Back: the 98 rows before the window as they are now, filled up to the first window.
    rs.Move(0, CGridRowset::FetchType::Prior);
    ASSERT_EQ(rs.SlotsFilled(), 100);
    EXPECT_EQ(rs.m_nFirstRow, 0);
    for (int s = 0; s < rs.SlotsFilled(); ++s) ASSERT_EQ(rs.Slot(s)[CTablePlu::kPluName].s, now[s]) << s;
    // A requery places the window by position again and counts anew.
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(rs.m_nRowCount, 298);
    for (long r = 0; r < rs.m_nRowCount; r += 37) EXPECT_EQ(rs.At(r, CTablePlu::kPluName).s, now[r]) << r;
}

TEST_P(RowsetSeekTest, FilteredAndSearchedScrollKeepsItsBoundValues) {
    std::vector<std::string> rows;
    for (int i = 1; i <= 250; ++i)
        rows.push_back(GoodsRow("", std::to_string(i), Format(i % 2 ? "O'Brien %03d" : "Other %03d", i), i % 5));
    Insert(rows);
    CTablePlu rs(Db());
    rs.SelectSort(2);  // by price, then name
    rs.m_strPattern = "2%";
    ASSERT_TRUE(rs.Requery());
    ASSERT_EQ(rs.m_nRowCount, 50);
    for (long r = 0; r < rs.m_nRowCount; ++r) EXPECT_EQ(rs.At(r, CTablePlu::kPrice).d, 2) << r;
    rs.SetCondition({"pluName LIKE ?", {SqlValue::Text("O'B%")}});
    ASSERT_TRUE(rs.Open());
    ASSERT_EQ(rs.m_nRowCount, 125);
    std::vector<std::string> seen;
    for (long r = 0; r < rs.m_nRowCount; ++r) seen.push_back(rs.At(r, CTablePlu::kPluName).s);
    for (long r = rs.m_nRowCount - 1; r >= 0; --r) EXPECT_EQ(rs.At(r, CTablePlu::kPluName).s, seen[r]) << r;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.front().substr(0, 3), "O'B");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 250);
}

// Jumps the scroll bar makes, with the position map of the list built or not yet: every window
// start gives the rows of the database's order, as a read counting from the first row would.
class RowsetJumpTest : public RowsetSeekTest {
protected:
    static constexpr int kStride = 16;
    // Jumps to every start of a window and compares the window with the keys at those
    // positions. Before each jump the window stands past the end (empty, as after an export), so
    // no jump can seek from a row of the window before.
    static void CheckJumps(CTablePlu& rs, const std::vector<long long>& expected) {
        ASSERT_EQ(rs.m_nRowCount, static_cast<long>(expected.size()));
        for (long start = 0; start < static_cast<long>(expected.size()); ++start) {
            rs.Move(rs.m_nRowCount + 1, CGridRowset::FetchType::Absolute);
            ASSERT_EQ(rs.SlotsFilled(), 0);
            rs.Move(start + 1, CGridRowset::FetchType::Absolute);
            ASSERT_EQ(rs.m_nFirstRow, start);
            ASSERT_EQ(rs.SlotsFilled(), std::min<long>(100, static_cast<long>(expected.size()) - start)) << start;
            for (int s = 0; s < rs.SlotsFilled(); ++s)
                ASSERT_EQ(rs.Slot(s)[CTablePlu::kPluId].i, expected[start + s]) << "start " << start << " slot " << s;
        }
    }
};

TEST_P(RowsetJumpTest, JumpsFromTheMapLandOnTheRowsOfEveryOrder) {
    const int n = 260;
    InsertMixedGoods(n);
    const ISqlDialect& d = Db().Dialect();
    struct Case {
        std::string sort;
        bool map;  // the order can be seeked on
    } cases[] = {
        {CTablePlu(Db()).m_strSort, true},  // the page's own: code lengths change inside a stride
        {d.Ident("pluName"), true},         // texts the code page cannot hold
        {d.Ident("price") + " DESC, " + d.Ident("pluName"), true},
        {d.Ident("barCode"), true},         // NULLs
        {d.Ident("bDate") + " DESC", true},  // timestamps with NULLs
        {PaddedOrder(d, "barCode", 18), true},
        {d.Ident("price") + " * 2", false},  // no map: jumps count from the start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sort);
        CTablePlu rs(Db());
        rs.m_strSort = c.sort;
        rs.SetPositionStride(kStride);
        ASSERT_TRUE(rs.Open());
        ASSERT_EQ(rs.WaitForPositions(), c.map);
        CheckJumps(rs, OrderedKeys(c.sort));
    }
    // A list of no more than eight strides gets no map.
    CTablePlu small(Db());
    small.SetPositionStride(n / 8 + 1);
    ASSERT_TRUE(small.Open());
    EXPECT_FALSE(small.WaitForPositions());
}

TEST_P(RowsetJumpTest, FilteredAndSearchedListsGetTheirOwnMap) {
    InsertMixedGoods(260);
    CTablePlu rs(Db());
    rs.SetPositionStride(kStride);
    rs.SetCondition({"price > ?", {SqlValue::Double(2)}});
    ASSERT_TRUE(rs.Open());
    ASSERT_TRUE(rs.WaitForPositions());
    std::vector<long long> expected = OrderedKeys(rs.m_strSort, "price > 2");
    ASSERT_GT(expected.size(), 3u * kStride);
    CheckJumps(rs, expected);
    // The find dialog's search by bar code, in its order: a map of its own once requeried.
    rs.SelectSort(3);
    rs.m_strPattern = "100%";
    ASSERT_TRUE(rs.Requery());
    ASSERT_TRUE(rs.WaitForPositions());
    expected = OrderedKeys(rs.m_strSort, "barCode LIKE '100%'");
    ASSERT_GT(expected.size(), 3u * kStride);
    CheckJumps(rs, expected);
}

TEST_P(RowsetJumpTest, RowsAddedOrDeletedThroughThePageMoveNoJumpAstray) {
    InsertMixedGoods(260);
    CTablePlu rs(Db());
    rs.SetPositionStride(kStride);
    ASSERT_TRUE(rs.Open());
    ASSERT_TRUE(rs.WaitForPositions());
    // A row that sorts first shifts every position by one; jumps right after the write and the
    // requery (the map not built yet) and once the new map is in.
    RowValues& slot = rs.Slot(0);
    slot[CTablePlu::kSectionId] = FieldValue{false, 0, 0, ""};
    slot[CTablePlu::kPlu] = FieldValue{false, 0, 0, "0"};
    slot[CTablePlu::kPluName] = FieldValue{false, 0, 0, "First"};
    ASSERT_TRUE(rs.AddRow());
    ASSERT_TRUE(rs.Requery());
    CheckJumps(rs, OrderedKeys(rs.m_strSort));
    ASSERT_TRUE(rs.WaitForPositions());
    CheckJumps(rs, OrderedKeys(rs.m_strSort));
    // Rows deleted through the page in the middle and near the start.
    for (long row : {130L, 3L, 40L}) {
        ASSERT_TRUE(rs.DeleteRow(row));
        ASSERT_TRUE(rs.Requery());
    }
    CheckJumps(rs, OrderedKeys(rs.m_strSort));
    ASSERT_TRUE(rs.WaitForPositions());
    CheckJumps(rs, OrderedKeys(rs.m_strSort));
    // A code changed through the page moves its row to the end of the order.
    const long moved = 20;
    rs.At(moved, CTablePlu::kPlu).s = "9999";
    ASSERT_TRUE(rs.UpdateRow(moved));
    ASSERT_TRUE(rs.WaitForPositions());
    CheckJumps(rs, OrderedKeys(rs.m_strSort));
    // Rows added elsewhere: the requery drops the map and builds it again.
    Insert({GoodsRow("", "00", "Elsewhere"), GoodsRow("", "000", "Elsewhere too")});
    ASSERT_TRUE(rs.Requery());
    CheckJumps(rs, OrderedKeys(rs.m_strSort));
    ASSERT_TRUE(rs.WaitForPositions());
    CheckJumps(rs, OrderedKeys(rs.m_strSort));
}

SQL_BACKENDS(RowsetSeekTest);
SQL_BACKENDS(RowsetJumpTest);

}  // namespace
