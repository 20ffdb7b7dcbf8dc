// A statement prepared once and run with new values, on SQLite and PostgreSQL, inside a
// transaction of a pooled library as the bulk loads use it.
#include "sql/sql_prepared.h"

#include "common/text.h"
#include "sql/sql_db_lib.h"
#include "tests/support/db/test_database.h"

namespace {

using Kind = CSqlPrepared::Kind;

class SqlPreparedTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns to this point, so without the
        // check the table would be created on a database that may not be there.
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string stamp = GetParam() == TestBackend::Postgres ? "timestamp" : "datetime";
        ASSERT_TRUE(db->Exec("CREATE TABLE goods (code varchar(18), name varchar(60), price numeric(13, 2), "
                             "n integer, seen " + stamp + ")"));
    }
};

TEST_P(SqlPreparedTest, RowsTakeTheirOwnValuesAndNullsOfEveryKind) {
    ISqlDbLib lib(db->Settings(), true);
    ASSERT_TRUE(lib.BeginTransaction());
    {
        // Values are bound in the order of the question marks, one call for each. The statements
        // live in this inner block, so they are gone before the library commits.
        CSqlPrepared insert(lib, "INSERT INTO goods (code, name, price, n, seen) VALUES (?, ?, ?, ?, ?)");
        ASSERT_TRUE(insert.Ready());
        // Literals here are code page 1251, as callers speak.
        const std::string longName = std::string(50, 'x') + "Молоко";   // outgrows the first buffer
        insert.Text("1").Text("Хлеб 'ржаной'").Double(12.5).Int(3).Timestamp("2026-12-31 08:30:00");
        ASSERT_TRUE(insert.Execute());
        // Fifty x's and the six letters of Молоко make 56 characters, which varchar(60) holds. A
        // null has no value to take a type from, so its kind is named.
        insert.Text("2").Text(longName).Null(Kind::Double).Null(Kind::Int).Null(Kind::Timestamp);
        ASSERT_TRUE(insert.Execute());
        // The code is null here although the run before bound "2", so no old value may remain. The
        // SQL inside the name must be stored as text and not run.
        insert.Null(Kind::Text).Text("x'); DELETE FROM goods; --").Double(0.1).Int(-7).Timestamp("2000-01-01 00:00:00");
        ASSERT_TRUE(insert.Execute());
        // The count belongs to the last run alone: 1, though three rows have gone in.
        EXPECT_EQ(insert.RowCount(), 1);

        CSqlPrepared update(lib, "UPDATE goods SET n = ? WHERE code = ?");
        ASSERT_TRUE(update.Ready());
        update.Int(5).Text("1");
        ASSERT_TRUE(update.Execute());
        EXPECT_EQ(update.RowCount(), 1);
        update.Int(6).Text("none");
        ASSERT_TRUE(update.Execute());
        // Matching no row is a success with a count of zero, not an error.
        EXPECT_EQ(update.RowCount(), 0);

        // A mark whose value changes kind from one run to the next takes the new value.
        CSqlPrepared rename(lib, "UPDATE goods SET name = ? WHERE code = ?");
        ASSERT_TRUE(rename.Ready());
        // The first mark is bound as a double, an integer and a text in turn. The text comes last
        // because the checks below expect that name in row 1.
        for (int kind = 0; kind < 3; ++kind) {
            if (kind == 0) rename.Double(2.5);
            else if (kind == 1) rename.Int(7);
            else rename.Text("Хлеб 'ржаной'");
            rename.Text("1");
            ASSERT_TRUE(rename.Execute());
            EXPECT_EQ(rename.RowCount(), 1);
        }

        CSqlPrepared query(lib, "SELECT name FROM goods WHERE code = ?");
        ASSERT_TRUE(query.Ready());
        std::string name;
        // The rows are not committed yet; the query finds them because it runs in the same
        // transaction.
        query.Text("2");
        ASSERT_TRUE(query.Execute());
        ASSERT_TRUE(query.Fetch());
        EXPECT_TRUE(query.GetText(1, name));
        EXPECT_EQ(name, longName);
        EXPECT_FALSE(query.Fetch());
        // Run again before its rows were read to the end.
        query.Text("1");
        ASSERT_TRUE(query.Execute());
        ASSERT_TRUE(query.Fetch());
        EXPECT_TRUE(query.GetText(1, name));
        EXPECT_EQ(name, "Хлеб 'ржаной'");
    }
    ASSERT_TRUE(lib.Commit());

    // Row "2" has a null n and is left out. The others sort as -7, then 5, which the update put in
    // place of 3.
    auto rows = db->Query("SELECT code, name, price, n, seen FROM goods WHERE n IS NOT NULL ORDER BY n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0][0].has_value());
    EXPECT_EQ(*rows[0][1], "x'); DELETE FROM goods; --");
    EXPECT_EQ(*rows[0][3], "-7");
    // Nineteen characters reach to the seconds, so fractions that a backend may add do not matter.
    EXPECT_EQ(rows[0][4]->substr(0, 19), "2000-01-01 00:00:00");
    EXPECT_EQ(*rows[1][0], "1");
    EXPECT_EQ(*rows[1][1], Cp1251ToUtf8("Хлеб 'ржаной'"));   // UTF-8 in the database
    // Compared as a number, since 12.5 and 12.50 are both valid texts of it.
    EXPECT_EQ(std::stod(*rows[1][2]), 12.5);
    EXPECT_EQ(rows[1][4]->substr(0, 19), "2026-12-31 08:30:00");
    auto nulls = db->Query("SELECT price, n, seen FROM goods WHERE code = '2'");
    ASSERT_EQ(nulls.size(), 1u);
    EXPECT_FALSE(nulls[0][0].has_value());
    EXPECT_FALSE(nulls[0][1].has_value());
    EXPECT_FALSE(nulls[0][2].has_value());
}

TEST_P(SqlPreparedTest, AFailureIsReportedAndTheStatementRunsAgainAfterIt) {
    ISqlDbLib lib(db->Settings(), true);
    ASSERT_TRUE(lib.BeginTransaction());
    {
        CSqlPrepared bad(lib, "INSERT INTO nowhere (a) VALUES (?)");
        if (bad.Ready()) {   // PostgreSQL's driver may leave the check to the first execute
            bad.Int(1);
            EXPECT_FALSE(bad.Execute());
        }
        // Whether the preparation or the run met the missing table, an error text must be left
        // behind.
        EXPECT_FALSE(LastSqlError().empty());
    }
    // After an error PostgreSQL refuses further statements until the transaction is rolled back,
    // so the next part needs a new one.
    lib.Rollback();
    ASSERT_TRUE(lib.BeginTransaction());
    {
        CSqlPrepared insert(lib, "INSERT INTO goods (code, n) VALUES (?, ?)");
        ASSERT_TRUE(insert.Ready());
        insert.Text("a").Int(1);
        EXPECT_TRUE(insert.Execute());
        // PostgreSQL's integer refuses this value; SQLite takes any.
        insert.Text("b").Text("no number");
        const bool second = insert.Execute();
        EXPECT_EQ(second, GetParam() == TestBackend::Sqlite);
    }
    // Row "a" was inserted only within this transaction, so the table must end empty on both
    // backends.
    lib.Rollback();
    EXPECT_TRUE(db->Query("SELECT code FROM goods").empty());
}

INSTANTIATE_TEST_SUITE_P(Db, SqlPreparedTest, RAVLEN_DB_BACKENDS);

}  // namespace
