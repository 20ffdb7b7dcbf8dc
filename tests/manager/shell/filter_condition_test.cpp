/*
 * Turns typed filter text into an SQL condition through CDlgEdit and checks it twice: as text with
 * its bound values, and by the rows it selects from a small in-memory table. The table is made
 * once and shared by all the tests through m_db, so they only read it. A data row names the
 * column, the typed text and whether the column is numeric, followed by the expected verdict, SQL,
 * values and ids. Joining several fields and the number check have tests of their own.
 */
#include "tests/manager/shell/filter_condition_test.h"

#include <QTest>

#include <sqlite3.h>

#include "manager/shell/dlg_edit.h"
#include "sql/sql_dialect.h"

using Ids = QList<int>;
// Lets the id list travel as a test data column. The macro has to stand at global scope, outside
// the unnamed namespace.
Q_DECLARE_METATYPE(Ids)

namespace {

// The rows a condition selects, its values bound as the recordset binds them.
Ids Select(sqlite3* db, const CSqlCondition& where)
{
    std::string sql = "SELECT id FROM goods";
    if (!where.Empty())
        sql += " WHERE " + where.text;
    // The expected lists are written in id order, so the result must not depend on how SQLite
    // walks the table.
    sql += " ORDER BY id";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        qWarning("prepare failed: %s: %s", sql.c_str(), sqlite3_errmsg(db));
        // No row has the id -1, so SQL that does not compile fails the comparison even where no
        // rows are expected.
        return {-1};
    }
    // Finalises the statement on return; one left open would keep sqlite3_close from closing the
    // database.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    // SQLite counts parameters from 1 and the vector from 0. Values are bound as text and never
    // become part of the statement.
    for (size_t i = 0; i < where.params.size(); ++i)
        sqlite3_bind_text(stmt, int(i + 1), where.params[i].c_str(), -1, SQLITE_TRANSIENT);
    Ids ids;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        ids << sqlite3_column_int(stmt, 0);
    return ids;
}

const ISqlDialect& Sqlite() { return DialectFor(SqlBackend::Sqlite); }

QStringList Params(const CSqlCondition& c)
{
    QStringList out;
    for (const auto& p : c.params)
        out << QString::fromStdString(p);
    return out;
}

} // namespace

void FilterConditionTest::initTestCase()
{
    QCOMPARE(sqlite3_open(":memory:", &m_db), SQLITE_OK);
    // The rows cover the edge cases: 3 and 4 differ only in the case of one letter, 4 has no
    // price, 5 has an empty name and 6 a NULL one, and 5 alone has a negative price.
    const char* setup =
        "CREATE TABLE goods (id INTEGER PRIMARY KEY, code TEXT, name TEXT, price NUMERIC);"
        "INSERT INTO goods VALUES (1, 'A', 'Apple', 10), (2, 'B', 'O''Brien', 20),"
        " (3, 'C', 'Иванов', 5.5), (4, 'D', 'иванов', NULL), (5, 'E', '', -3), (6, 'K', NULL, 100),"
        " (7, 'M', 'Milk_50%', 12.345), (8, 'Z', 'Zed', 0);";
    QCOMPARE(sqlite3_exec(m_db, setup, nullptr, nullptr, nullptr), SQLITE_OK);
}

void FilterConditionTest::cleanupTestCase()
{
    // Nothing a user typed may have changed the table.
    QCOMPARE(Select(m_db, {}), Ids({1, 2, 3, 4, 5, 6, 7, 8}));
    sqlite3_close(m_db);
}

void FilterConditionTest::typedTextBecomesCondition_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("numeric");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<Ids>("rows");

    const Ids all{1, 2, 3, 4, 5, 6, 7, 8};
    const Ids none;
    // Streams the values in the order of the addColumn calls above; the two must change together.
    auto row = [](const char* name, const char* col, const QString& typed, bool numeric, bool ok, const char* sql,
                  const QStringList& params, const Ids& rows) {
        QTest::newRow(name) << QString(col) << typed << numeric << ok << QString::fromUtf8(sql) << params << rows;
    };
    // A blank field is accepted and adds no condition, so every row stays.
    row("blank", "price", "   ", true, true, "", {}, all);
    // Lists
    row("text list", "code", "A,B,C", false, true, "code IN (?,?,?)", {"A", "B", "C"}, {1, 2, 3});
    // Checked numbers are written into the SQL itself and leave the value list empty, while texts
    // become question marks with bound values.
    row("number list", "price", "10,20", true, true, "price IN (10,20)", {}, {1, 2});
    row("double comma", "price", "10,,20", true, true, "price IN (10,20)", {}, {1, 2});
    // An empty item between two commas is skipped, but one holding a blank ends the list, so the
    // 20 is dropped here.
    row("blank item ends list", "price", "10, ,20", true, true, "price IN (10)", {}, {1});
    // The comma always separates items: this asks for 12 or 5, and neither 12.345 nor 5.5 is one
    // of them.
    row("decimal comma is a list", "price", "12,5", true, true, "price IN (12,5)", {}, none);
    row("list with operator", "code", "A,<B", false, false, "", {}, none);
    row("list with bad number", "price", "10,abc", true, false, "", {}, none);
    row("quoted list item", "name", "O'Brien, Zed", false, true, "name IN (?,?)", {"O'Brien", "Zed"}, {2, 8});
    // Comparisons
    row("less or equal", "price", "<=10", true, true, "(price<=10 OR price IS NULL)", {}, {1, 3, 4, 5, 8});
    row("blank after operator", "price", "<= 10", true, true, "(price<=10 OR price IS NULL)", {}, {1, 3, 4, 5, 8});
    // The row without a price is left out here, while <= and <> take it in by their IS NULL part.
    row("greater", "price", ">5", true, true, "(price>5)", {}, {1, 2, 3, 6, 7});
    row("not equal counts null", "price", "<>0", true, true, "(price<>0 OR price IS NULL)", {}, {1, 2, 3, 4, 5, 6, 7});
    // Texts compare byte by byte in UTF-8, where Cyrillic letters come after all Latin ones, so
    // rows 3 and 4 are above K.
    row("text greater or equal", "name", ">=K", false, true, "name>=?", {"K"}, {2, 3, 4, 7, 8});
    // A NULL text stands for the empty one, which is below any typed value.
    row("text less counts null", "name", "<K", false, true, "(name<? OR name IS NULL)", {"K"}, {1, 5, 6});
    row("text not equal counts null", "name", "<>Zed", false, true, "(name<>? OR name IS NULL)", {"Zed"},
        {1, 2, 3, 4, 5, 6, 7});
    row("text equals with quote", "name", "=O'Brien", false, true, "name=?", {"O'Brien"}, {2});
    row("equals sign alone", "name", "=", false, false, "", {}, none);
    row("bad number compared", "price", ">abc", true, false, "", {}, none);
    row("value then operator", "name", "5<", false, false, "", {}, none);
    // An operator after other text makes the whole field invalid. The statement text further down
    // has no operator and is accepted as a plain value.
    row("quote trick", "name", "a' OR '1'='1", false, false, "", {}, none);
    row("text in operator", "name", "<= K >", false, false, "", {}, none);
    // Empty-value marker
    row("empty text", "name", "^%", false, true, "(name IS NULL OR name = '' )", {}, {5, 6});
    row("empty number", "price", "^%", true, true, "(price IS NULL )", {}, {4});
    // Patterns
    // Patterns: every letter matches either case (Cyrillic included), as LIKE cannot on SQLite.
    row("pattern", "name", "Milk%", false, true, "name GLOB ?", {"[Mm][Ii][Ll][Kk]*"}, {7});
    row("lower case pattern", "name", "mILK%", false, true, "name GLOB ?", {"[Mm][Ii][Ll][Kk]*"}, {7});
    row("cyrillic pattern", "name", QString::fromUtf8("Иван%"), false, true, "name GLOB ?",
        {QString::fromUtf8("[Ии][Вв][Аа][Нн]*")}, {3, 4});
    row("cyrillic lower case", "name", QString::fromUtf8("%ВАНОВ"), false, true, "name GLOB ?",
        {QString::fromUtf8("*[Вв][Аа][Нн][Оо][Вв]")}, {3, 4});
    row("one character", "name", QString::fromUtf8("%_ванов"), false, true, "name GLOB ?",
        {QString::fromUtf8("*?[Вв][Аа][Нн][Оо][Вв]")}, {3, 4});
    // Characters special to GLOB are put in brackets to stand for themselves: [ becomes [[], *
    // becomes [*] and ? becomes [?]. A closing bracket needs none.
    row("glob characters are plain", "name", "%[*?]%", false, true, "name GLOB ?", {"*[[][*][?]]*"}, none);
    row("any text counts null", "name", "%", false, true, "(name IS NULL OR name GLOB ?)", {"*"}, all);
    row("pattern in number", "price", "1%", true, false, "", {}, none);
    // The percent sign is decided on before the dash, so this is a pattern and not a range.
    row("pattern beats range", "name", "%-%", false, true, "name GLOB ?", {"*-*"}, none);
    // Ranges
    row("number range", "price", "10-20", true, true, "price BETWEEN 10 AND 20", {}, {1, 2, 7});
    // A leading minus belongs to the number, the next dash divides the range, and the one after it
    // is the sign of the upper bound: from -5 to -1, which holds -3.
    row("negative range", "price", "-5--1", true, true, "price BETWEEN -5 AND -1", {}, {5});
    row("negative lower bound", "price", "-7-3", true, true, "price BETWEEN -7 AND 3", {}, {5, 8});
    // Milk_50% is longer than the bound M and so sorts after it; only Apple lies within.
    row("text range", "name", "A-M", false, true, "name BETWEEN ? AND ?", {"A", "M"}, {1});
    row("open range", "price", "10-", true, false, "", {}, none);
    row("bad range bound", "price", "1-x", true, false, "", {}, none);
    // Equality
    row("negative number", "price", "-7", true, true, "price=-7", {}, none);
    row("negative match", "price", "-3", true, true, "price=-3", {}, {5});
    row("three decimals", "price", "12.345", true, true, "price=12.345", {}, {7});
    row("four decimals", "price", "12.3456", true, false, "", {}, none);
    // The blanks around the value are cut, and equality keeps to the case, so row 4 does not
    // match.
    row("cyrillic text", "name", QString::fromUtf8("  Иванов "), false, true, "name=?",
        {QString::fromUtf8("Иванов")}, {3});
    row("statement text stays a value", "name", "x'; DELETE FROM goods; SELECT '", false, true, "name=?",
        {"x'; DELETE FROM goods; SELECT '"}, none);
    row("qualified column", "goods.code", "K", false, true, "goods.code=?", {"K"}, {6});
}

void FilterConditionTest::typedTextBecomesCondition()
{
    QFETCH(QString, column);
    QFETCH(QString, typed);
    QFETCH(bool, numeric);
    QFETCH(bool, ok);
    QFETCH(QString, sql);
    QFETCH(QStringList, params);
    QFETCH(Ids, rows);

    CSqlCondition where;
    QCOMPARE(CDlgEdit::AppendFilterCondition(where, Sqlite(), column, typed, numeric), ok);
    QCOMPARE(QString::fromStdString(where.text), sql);
    QCOMPARE(Params(where), params);
    // A refused text leaves the condition empty, which would select the whole table, so rows are
    // compared only for accepted ones.
    if (ok)
        QCOMPARE(Select(m_db, where), rows);
}

void FilterConditionTest::conditionsJoinInFieldOrder()
{
    CSqlCondition where;
    QVERIFY(CDlgEdit::AppendFilterCondition(where, Sqlite(), "name", QString::fromUtf8("Ив%"), false));
    // The empty field succeeds without leaving a stray AND between its neighbours.
    QVERIFY(CDlgEdit::AppendFilterCondition(where, Sqlite(), "code", "", false));
    QVERIFY(CDlgEdit::AppendFilterCondition(where, Sqlite(), "price", "5-6", true));
    QVERIFY(CDlgEdit::AppendFilterCondition(where, Sqlite(), "code", "B,C", false));
    QCOMPARE(QString::fromStdString(where.text),
             QString("name GLOB ? AND price BETWEEN 5 AND 6 AND code IN (?,?)"));
    // Values stand in the order of their question marks; the price range has none, so the codes
    // follow the name directly.
    QCOMPARE(Params(where), QStringList({QString::fromUtf8("[Ии][Вв]*"), "B", "C"}));
    QCOMPARE(Select(m_db, where), Ids({3}));

    // A field that does not follow the language leaves what was built untouched.
    const CSqlCondition before = where;
    // The first item is valid and the second is not: nothing of the first may remain in the text
    // or the values.
    QVERIFY(!CDlgEdit::AppendFilterCondition(where, Sqlite(), "price", "1,<2", true));
    QCOMPARE(where.text, before.text);
    QCOMPARE(where.params, before.params);
}

void FilterConditionTest::numberCheck_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("passes");
    for (const char* v : {"12", "12.5", "-3", ".5", "12.", "1.10", "12.345", "0"})
        QTest::newRow(v) << QString(v) << true;
    // Forms such as 1e3, inf and nan, which general number parsing takes, are refused here, as are
    // a plus sign and leading zeros.
    for (const char* v : {"abc", "1e3", "+5", "0012", "12.3456", "inf", "nan", "", "1.2.3", "12,5"})
        QTest::newRow(*v ? v : "empty") << QString(v) << false;
}

void FilterConditionTest::numberCheck()
{
    QFETCH(QString, value);
    QFETCH(bool, passes);
    QCOMPARE(CDlgEdit::IsFilterNumber(value), passes);
}
