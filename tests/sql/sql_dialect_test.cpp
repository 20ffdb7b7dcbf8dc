/*
 * Checks the SQL text that the dialects render, first as exact strings and then by running it on a
 * live database. The plain tests need no connection: they take a dialect from DialectFor and
 * compare strings. The parameterized test takes the dialect from an open ISqlDbLib instead, builds
 * statements from its pieces and compares what the database returns.
 */
#include "sql/sql_dialect.h"

#include "sql/sql_db_lib.h"
#include "tests/support/db/test_database.h"

namespace {

TEST(SqlDialect, SqlServerRendersTheDesignedTsql) {
    const ISqlDialect& t = DialectFor(SqlBackend::SqlServer);
    EXPECT_EQ(t.Table("history"), "[dbo].[history]");
    EXPECT_EQ(t.Ident("eqId"), "[eqId]");
    EXPECT_EQ(t.IndexName("plu", "plu"), "plu");
    // A caller writes both row limits, and the one its dialect does not use comes out empty. Here
    // Top(1) gives the text with its own trailing space and Limit(1) gives nothing.
    EXPECT_EQ("SELECT " + t.Top(1) + "x FROM y" + t.Limit(1), "SELECT TOP 1 x FROM y");
    // The offset comes first, then the row count. The leading space belongs to the piece, so it
    // can follow ORDER BY directly.
    EXPECT_EQ(t.Window(20, 10), " OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY");
    EXPECT_EQ(t.Concat({"a", "b"}), "a + b");
    EXPECT_EQ(t.Left("plu", 4), "LEFT(plu, 4)");
    EXPECT_EQ(t.TimestampLiteral(2024, 1, 2, 3, 4, 5), "{ts '2024-01-02 03:04:05'}");
    EXPECT_EQ(t.DateLiteral(2024, 1, 2), "{d '2024-01-02'}");
    EXPECT_EQ(t.Now(), "GETDATE()");
    EXPECT_EQ(t.ColumnType("numeric", 13, 2), "[numeric] (13, 2)");
    EXPECT_EQ(t.CreateDatabase("Ravlen"), "CREATE DATABASE Ravlen");
    EXPECT_EQ(t.DropDatabase("Ravlen"), "DROP DATABASE Ravlen");
}

TEST(SqlDialect, IsChosenFromTheDbmsAndTheDriverName) {
    EXPECT_EQ(BackendFromDbmsName("SQLite"), SqlBackend::Sqlite);
    EXPECT_EQ(BackendFromDbmsName("PostgreSQL"), SqlBackend::PostgreSql);
    EXPECT_EQ(BackendFromDbmsName("Microsoft SQL Server"), SqlBackend::SqlServer);
    EXPECT_EQ(BackendFromDriverName("SQLite3"), SqlBackend::Sqlite);
    EXPECT_EQ(BackendFromDriverName("PostgreSQL Unicode"), SqlBackend::PostgreSql);
    EXPECT_EQ(BackendFromDriverName("FreeTDS"), SqlBackend::SqlServer);
    EXPECT_EQ(QuoteText("O'Brien"), "'O''Brien'");
    // A quote inside the name is doubled, or it would end the identifier early.
    EXPECT_EQ(DialectFor(SqlBackend::PostgreSql).Ident("we\"ird"), "\"we\"\"ird\"");
}

// PostgreSQL folds a plain name's Latin letters: the database of the setting Ravlen is ravlen, and
// every statement and client program names that one.
TEST(SqlDialect, DatabasesAreNamedAsTheBackendHoldsThem) {
    EXPECT_EQ(DialectFor(SqlBackend::SqlServer).DatabaseName("Ravlen"), "Ravlen");
    EXPECT_EQ(DialectFor(SqlBackend::Sqlite).DatabaseName("Ravlen"), "Ravlen");
    const ISqlDialect& pg = DialectFor(SqlBackend::PostgreSql);
    EXPECT_EQ(pg.DatabaseName("Ravlen"), "ravlen");
    // Only the Latin N is folded; the Cyrillic capital, the underscore, the space and the digit
    // stay.
    EXPECT_EQ(pg.DatabaseName("Склад_Nord 2"), "Склад_nord 2");
    EXPECT_EQ(pg.CreateDatabase("Ravlen"), "CREATE DATABASE \"ravlen\" ENCODING 'UTF8' TEMPLATE template0");
    EXPECT_EQ(pg.DropDatabase("My\"Shop"), "DROP DATABASE \"my\"\"shop\"");
}

// The renderings of SQLite and PostgreSQL run on their backends and mean what the T-SQL means.
class SqlDialectTest : public DbTest {};

TEST_P(SqlDialectTest, RenderingsRunOnTheBackend) {
    ISqlDbLib lib;
    ASSERT_TRUE(lib.Connected());
    const ISqlDialect& d = lib.Dialect();
    std::string ts = d.TimestampLiteral(2024, 11, 2, 13, 4, 5);
    // Ten columns: the joined text, the cut text, seven date parts and the clock.
    std::string sql = "SELECT " + d.Top(1) + d.Concat({"'ab'", "'cd'"}) + ", " + d.Left("'Молоко'", 3) + ", " +
                      d.DatePart(SqlDatePart::Year, ts) + ", " + d.DatePart(SqlDatePart::Month, ts) + ", " +
                      d.DatePart(SqlDatePart::Day, ts) + ", " + d.DatePart(SqlDatePart::Hour, ts) + ", " +
                      d.DatePart(SqlDatePart::Minute, ts) + ", " + d.DatePart(SqlDatePart::Second, ts) + ", " +
                      d.DatePart(SqlDatePart::Day, d.DateLiteral(2024, 2, 29)) + ", " + d.Now() + d.Limit(1);
    ASSERT_TRUE(lib.ExecuteSql(sql)) << sql;
    ASSERT_TRUE(lib.Fetch());
    // Date parts are compared as text without leading zeros: month 2 is "2", not "02" as in the
    // literal.
    const char* expected[] = {"abcd", "Мол", "2024", "11", "2", "13", "4", "5", "29"};
    for (int i = 0; i < 9; ++i) {
        std::string v;
        ASSERT_TRUE(lib.GetText(i + 1, v));
        EXPECT_EQ(v, expected[i]) << i;
    }
    std::string now;
    // The clock cannot be predicted, so only the first two digits of its year are compared.
    EXPECT_TRUE(lib.GetText(10, now));
    EXPECT_EQ(now.substr(0, 2), "20");
    lib.CloseCursor();

    // A window of an ordered table, and identifiers of the dialect.
    ASSERT_TRUE(lib.ExecuteSql("CREATE TABLE " + d.Table("winTest") + " (" + d.Ident("sortKey") + " integer)"));
    // The plain names must reach the table and column that Table and Ident created, so this also
    // checks that both spellings agree.
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(lib.ExecuteSql("INSERT INTO winTest (sortKey) VALUES (" + std::to_string(i) + ")"));
    // Skips 1, 2 and 3 and takes two rows, which leaves 4 and 5.
    ASSERT_TRUE(lib.ExecuteSql("SELECT sortKey FROM " + d.Table("winTest") + " ORDER BY " + d.Ident("sortKey") + d.Window(3, 2)));
    std::vector<std::string> got;
    while (lib.Fetch()) {
        std::string v;
        lib.GetText(1, v);
        got.push_back(v);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"4", "5"}));
}

INSTANTIATE_TEST_SUITE_P(Db, SqlDialectTest, RAVLEN_DB_BACKENDS);

}  // namespace
