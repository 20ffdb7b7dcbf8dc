/*
 * Fills the goods table for the recordset tests in one transaction and reads cells back as plain
 * strings that a check can compare.
 */
#include "tests/manager/data/rowset_fixture.h"

#include "common/format.h"

// A failing statement ends the method before Commit, with its text and the SQL error in the
// message.
void RowsetCase::Insert(const std::vector<std::string>& statements) {
    ASSERT_TRUE(Db().BeginTransaction());
    for (const std::string& s : statements) ASSERT_TRUE(db->Exec(s)) << s << ": " << LastSqlError();
    ASSERT_TRUE(Db().Commit());
}

// An empty barCode becomes NULL, while an empty section stays an empty text.
std::string RowsetCase::GoodsRow(const std::string& section, const std::string& plu, const std::string& name,
                                 double price, const std::string& barCode) {
    return "INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
           "VALUES (" + QuoteText(section) + ", " + QuoteText(plu) + ", " +
           (barCode.empty() ? std::string("NULL") : QuoteText(barCode)) + ", " + QuoteText(name) + ", " +
           Format("%.2f", price) + ", 1, 0, 0.5, 0, 0, 0)";
}

void RowsetCase::InsertGoods(int n) {
    std::vector<std::string> rows;
    for (int i = 1; i <= n; ++i) rows.push_back(GoodsRow("", std::to_string(i), Format("Goods %d", i), i));
    Insert(rows);
}

// Also true when the statement fails or gives no row.
bool RowsetCase::IsNull(const std::string& sql) {
    std::string out;
    bool value = Db().ExecuteSql(sql) && Db().Fetch() && Db().GetText(1, out);
    Db().CloseCursor();
    return !value;
}

// Kinds other than Text are taken from the integer member; At moves the window as r advances.
std::vector<std::string> TextColumn(CGridRowset& rs, int column) {
    std::vector<std::string> out;
    for (long r = 0; r < rs.m_nRowCount; ++r) {
        const FieldValue& v = rs.At(r, column);
        out.push_back(v.null ? "NULL" : rs.Columns()[column].kind == FieldKind::Text ? v.s : std::to_string(v.i));
    }
    return out;
}
