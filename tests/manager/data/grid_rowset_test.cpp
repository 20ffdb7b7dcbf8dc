// The window, count, filter, search and sort of the rowset, on the goods table.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/text.h"
#include "manager/data/table_plu.h"
#include "tests/manager/data/rowset_fixture.h"

namespace {

using Window = std::pair<long, long>;

// Exercises a rowset that exposes query results through a sliding window of rows, using the goods
// table on the database backends the suite is instantiated for. The tests insert goods, open a
// CTablePlu, and compare its row count, window bounds and cell texts; bounds are zero-based and
// inclusive. A new pattern, sort or condition is followed by Requery before rows are checked,
// because the count and window belong to the last query. The plain test at the end needs no
// database and compares the pattern translators' output as text.
class GridRowsetTest : public RowsetCase {};

// An empty table reports the window 0..0, the same bounds as a one-row window, so only the count
// or the -1 from GetRowIndex tells them apart.
TEST_P(GridRowsetTest, EmptyTableOpensWithEmptyWindow) {
    CTablePlu rs(Db());
    ASSERT_TRUE(rs.Open());
    EXPECT_EQ(rs.m_nRowCount, 0);
    EXPECT_EQ(Window(rs.m_nFirstRow, rs.m_nLastRow), Window(0, 0));
    EXPECT_EQ(rs.GetRowIndex(0), -1);
    EXPECT_EQ(Window(rs.m_nFirstRow, rs.m_nLastRow), Window(0, 0));
}

// A row outside the window moves its start by multiples of 50, just far enough to include the row.
// From 0..99, row 100 gives 50..149, leaving half the old window in place.
TEST_P(GridRowsetTest, WindowFollowsTheAskedRowInStepsOfFifty) {
    InsertGoods(237);
    CTablePlu rs(Db());
    rs.SetRowsetSize(100);
    ASSERT_TRUE(rs.Open());
    EXPECT_EQ(rs.m_nRowCount, 237);
    EXPECT_EQ(Window(rs.m_nFirstRow, rs.m_nLastRow), Window(0, 99));
    struct Step {
        long row;
        Window window;
    };
    // The order matters, since each result depends on the window left by the step before: row 95
    // yields 50..149 only because 150 had moved the window to 100..199. The last window is cut at
    // row 236.
    const Step steps[] = {{99, {0, 99}},   {100, {50, 149}}, {140, {50, 149}},  {150, {100, 199}},
                          {95, {50, 149}}, {45, {0, 99}},    {236, {150, 236}}, {0, {0, 99}}};
    for (const Step& s : steps) {
        int slot = rs.GetRowIndex(s.row);
        EXPECT_EQ(Window(rs.m_nFirstRow, rs.m_nLastRow), s.window) << "row " << s.row;
        // The slot is an offset within the window, not a table row. A mismatch ends the test here,
        // before the slot is used as an index.
        ASSERT_EQ(slot, s.row - rs.m_nFirstRow);
        // Ordered by the code right-aligned: row r holds code r + 1.
        EXPECT_EQ(rs.Slot(slot)[CTablePlu::kPlu].s, std::to_string(s.row + 1));
    }
    EXPECT_EQ(rs.GetRowIndex(237), -1);
}

// Move shifts by a whole window of 100 rows, not by steps of fifty: Last starts at 237 - 100 =
// 137, and Prior at 137 - 100 = 37.
TEST_P(GridRowsetTest, MovesSetTheWindowByFetchType) {
    InsertGoods(237);
    CTablePlu rs(Db());
    ASSERT_TRUE(rs.Open());
    rs.Move(0, CGridRowset::FetchType::Last);
    EXPECT_EQ(Window(rs.m_nFirstRow, rs.m_nLastRow), Window(137, 236));
    rs.Move(0, CGridRowset::FetchType::Prior);
    EXPECT_EQ(Window(rs.m_nFirstRow, rs.m_nLastRow), Window(37, 136));
    rs.Move(0, CGridRowset::FetchType::Next);
    EXPECT_EQ(Window(rs.m_nFirstRow, rs.m_nLastRow), Window(137, 236));
    rs.Move(0, CGridRowset::FetchType::Next);
    EXPECT_TRUE(rs.IsEOF());
    // A window past the end holds no rows, written as a last row one below the first.
    EXPECT_EQ(rs.m_nLastRow, rs.m_nFirstRow - 1);
    // After walking past the end the next read fetches the window it needs.
    EXPECT_EQ(rs.At(5, CTablePlu::kPlu).s, "6");
}

TEST_P(GridRowsetTest, RequeryKeepsTheWindowStartAndRecounts) {
    InsertGoods(237);
    CTablePlu rs(Db());
    ASSERT_TRUE(rs.Open());
    rs.GetRowIndex(150);
    ASSERT_EQ(rs.m_nFirstRow, 100);
    // Leaves 200 rows, so the window start of 100 is still valid and the window fills up to 199.
    ASSERT_TRUE(db->Exec("DELETE FROM plu WHERE pluId > 200"));
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(rs.m_nRowCount, 200);
    EXPECT_EQ(Window(rs.m_nFirstRow, rs.m_nLastRow), Window(100, 199));
    ASSERT_TRUE(db->Exec("DELETE FROM plu WHERE pluId > 50"));
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(rs.m_nRowCount, 50);
    EXPECT_EQ(rs.SlotsFilled(), 0);  // the start lies beyond the end now
    EXPECT_EQ(rs.At(49, CTablePlu::kPlu).s, "50");
}

// The condition is trimmed and put before the base filter. Placeholders are positional, so the
// values must follow the same order: 5 for price, then 1 for department.
TEST_P(GridRowsetTest, FilterCompositionKeepsTheBaseFilterLast) {
    CTablePlu rs(Db());
    rs.m_strBaseFilter = {"department = ?", {SqlValue::Int(1)}};
    rs.SetCondition({"  price > ?  ", {SqlValue::Double(5)}});
    SqlFragment f = rs.CurrentFilter();
    EXPECT_EQ(f.sql, "price > ? AND department = ?");
    EXPECT_EQ(f.params, (std::vector<SqlValue>{SqlValue::Double(5), SqlValue::Int(1)}));
    // An empty filter removes the page's condition but not the base filter.
    rs.SetFilter(CSqlCondition{});
    EXPECT_EQ(rs.CurrentFilter().sql, "department = ?");
    EXPECT_EQ(rs.GetCountSQL().sql, "SELECT COUNT(*) FROM " + rs.m_strSource + " WHERE department = ?");
}

TEST_P(GridRowsetTest, FilterAndSearchTextsAreDataNeverSql) {
    InsertGoods(3);
    Insert({GoodsRow("", "77", "O'Neil; --x")});
    CTablePlu rs(Db());
    rs.SelectSort(1);
    struct Case {
        const char* pattern;
        long rows;
    };
    // Quotes and semicolons count as ordinary characters of the name, so the third and fourth
    // patterns simply match nothing.
    const Case cases[] = {{"O'%", 1}, {"O'Neil; --%", 1}, {"x' OR '1'='1%", 0}, {"%'; DELETE FROM plu; --", 0},
                          {"%", 4},   {"goods%", 3}};
    for (const Case& c : cases) {
        rs.m_strPattern = c.pattern;
        ASSERT_TRUE(rs.Requery());
        EXPECT_EQ(rs.m_nRowCount, c.rows) << c.pattern;
        // The count and the window select the same rows.
        EXPECT_EQ(rs.m_nRowCount == 0 ? 0 : rs.m_nLastRow + 1, c.rows) << c.pattern;
    }
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 4);
    // A page condition carries its values bound, too.
    rs.SetCondition(TextMatch(rs.Dialect(), "pluName", "O'Neil; --x", false));
    // The loop's last pattern, goods%, does not match this name; finding one row shows that it no
    // longer narrows the result once a condition is set.
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(rs.m_nRowCount, 1);
}

TEST_P(GridRowsetTest, SearchIsCaseInsensitiveOnCyrillic) {
    Insert({GoodsRow("", "1", "Молоко"), GoodsRow("", "2", "МОЛОКО ТОПЛЁНОЕ"), GoodsRow("", "3", "молот"),
            GoodsRow("", "4", "Хлеб [белый]*")});
    CTablePlu rs(Db());
    rs.SelectSort(1);
    struct Case {
        const char* pattern;
        long rows;
    };
    // Only % and _ are wildcards here; brackets and the asterisk match themselves. Case is folded,
    // but ё and е stay different letters, so %ТОПЛЕН% finds nothing. Without a leading % the match
    // starts at the first character, which rules out олок%.
    const Case cases[] = {{"мол%", 3},    {"МОЛ%", 3}, {"молоко%", 2}, {"%топлён%", 1}, {"%ТОПЛЕН%", 0},
                          {"хлеб [%", 1}, {"%]*", 1},  {"_леб%", 1},   {"олок%", 0}};
    for (const Case& c : cases) {
        rs.m_strPattern = c.pattern;
        ASSERT_TRUE(rs.Requery());
        EXPECT_EQ(rs.m_nRowCount, c.rows) << c.pattern;
    }
    // The filter dialog's conditions use the same match.
    rs.SetCondition(TextMatch(rs.Dialect(), "pluName", "%молоко%"));
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(rs.m_nRowCount, 2);
    // SetFilter replaces the condition set above. The literal is converted to UTF-8 for this call,
    // while TextMatch took its literal unconverted.
    rs.SetFilter(TextMatchCondition(rs.Dialect(), "pluName", Cp1251ToUtf8("%Топлён%")));
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(rs.m_nRowCount, 1);
}

TEST_P(GridRowsetTest, SortChoicesOrderAndCaption) {
    Insert({GoodsRow("", "100", "Б", 2, "46"), GoodsRow("", "2", "В", 1, "4600"), GoodsRow("", "10", "А", 2, "460")});
    CTablePlu rs(Db());
    ASSERT_TRUE(rs.Open());
    EXPECT_EQ(TextColumn(rs, CTablePlu::kPlu), (std::vector<std::string>{"2", "10", "100"}));
    struct Case {
        int index;
        const char* caption;
        std::vector<std::string> plus;
    };
    // Codes sort by magnitude, where plain text order would put 10 and 100 before 2. Goods 10 and
    // 100 share the price 2, and the lower code comes first.
    const Case cases[] = {{0, "По коду", {"2", "10", "100"}},
                          {1, "По названию", {"10", "100", "2"}},
                          {2, "По цене", {"2", "10", "100"}},
                          {3, "По штрих-коду", {"100", "10", "2"}}};
    for (const Case& c : cases) {
        EXPECT_EQ(rs.SelectSort(c.index), c.caption);
        ASSERT_TRUE(rs.Requery());
        EXPECT_EQ(TextColumn(rs, CTablePlu::kPlu), c.plus) << c.caption;
    }
    EXPECT_THROW(rs.SelectSort(4), std::out_of_range);
    EXPECT_THROW(rs.SelectSort(-1), std::out_of_range);
}

// A 1024-character text must come back whole, not cut to a shorter read buffer.
TEST_P(GridRowsetTest, WidestTextIsReadInFull) {
    std::string info(1024, 'i');
    Insert(
        {"INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, info, isMarkers, typeMarker) "
         "VALUES ('', '1', 'x', 1, 1, 0, 0, 0, '" +
         info + "', 0, 0)"});
    CTablePlu rs(Db());
    ASSERT_TRUE(rs.Open());
    EXPECT_EQ(rs.At(0, CTablePlu::kInfo).s, info);
}

// TEST_P bodies run only for the parameters their suite is instantiated with.
SQL_BACKENDS(GridRowsetTest);

}  // namespace

// The bound pattern forms for each backend (SQL Server's is checked here only: no server in tests).
TEST(TextMatchPatterns, EveryBackendGetsTheCaseClassesAndEscapes) {
    struct Case {
        const char* like;
        bool wildcards;
        const char* glob;
        const char* regex;
        const char* tsql;
    };
    // Glob and regex get both cases of a letter as a class, while the SQL Server form leaves
    // letters alone. With wildcards off, % and _ are literal: glob needs no escape for them, regex
    // takes backslashes and SQL Server takes brackets. The regex is anchored at both ends, because
    // it would otherwise match anywhere in the text.
    const Case cases[] = {
        {"мол%", true, "[Мм][Оо][Лл]*", "^[Мм][Оо][Лл].*$", "мол%"},
        {"a_1*?[", true, "[Aa]?1[*][?][[]", "^[Aa].1\\*\\?\\[$", "a_1*?["},
        {"50%_", false, "50%_", "^50\\%\\_$", "50[%][_]"},
        {"O'Neil; --", true, "[Oo]'[Nn][Ee][Ii][Ll]; --", "^[Oo]\\'[Nn][Ee][Ii][Ll]\\;\\ \\-\\-$", "O'Neil; --"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LikeToGlob(c.like, c.wildcards), c.glob) << c.like;
        EXPECT_EQ(LikeToRegex(c.like, c.wildcards), c.regex) << c.like;
        EXPECT_EQ(LikeToSqlServer(c.like, c.wildcards), c.tsql) << c.like;
    }
    // The pattern travels as a bound value, so the SQL text holds just the quoted column and a
    // placeholder.
    SqlFragment m = TextMatch(DialectFor(SqlBackend::SqlServer), "pluName", "мол%");
    EXPECT_EQ(m.sql, "[pluName] LIKE ?");
    ASSERT_EQ(m.params.size(), 1u);
}
