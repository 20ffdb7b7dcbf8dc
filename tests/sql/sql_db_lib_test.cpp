#include "sql/sql_db_lib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"
#include "tests/support/db/test_database.h"

using namespace std::chrono_literals;

namespace {

class SqlDbLibTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db->Exec("CREATE TABLE items (id integer, name varchar(60), note varchar(1024), n integer)"));
    }
    // The last error names the database it came from.
    std::string Prefix() const { return GetParam() == TestBackend::Sqlite ? "SQLite error: " : "PostgreSQL error: "; }
};

TEST_P(SqlDbLibTest, ConnectsToTheDatabaseOfItsSettingsAndPicksTheDialect) {
    ISqlDbLib lib;
    ASSERT_EQ(lib.status, kSqlConnected);
    EXPECT_GT(lib.dbmsVersion, 2);
    if (GetParam() == TestBackend::Sqlite) {
        EXPECT_EQ(lib.Dialect().Backend(), SqlBackend::Sqlite);
        EXPECT_EQ(db->SqliteFile(), RavlenLibDir() + "/Ravlen.db");
        EXPECT_TRUE(FileExists(db->SqliteFile()));
        // WAL mode, so the server's many connections do not block readers.
        auto mode = db->Query("PRAGMA journal_mode");
        ASSERT_EQ(mode.size(), 1u);
        EXPECT_EQ(*mode[0][0], "wal");
    } else {
        EXPECT_EQ(lib.Dialect().Backend(), SqlBackend::PostgreSql);
    }
    EXPECT_EQ(LogText(), "");
}

TEST_P(SqlDbLibTest, CyrillicTextRoundTripsAndIsUtf8InTheDatabase) {
    const std::string name = "Молоко «Домик» ёЁ №5";   // code page 1251 in this source's literals
    const std::string utf8 = Cp1251ToUtf8(name);
    {
        ISqlDbLib lib;
        ASSERT_TRUE(lib.Connected());
        lib.ClearSql();
        lib.AppendFormat("INSERT INTO items (id, name) VALUES (1, '%s')", name.c_str());
        ASSERT_TRUE(lib.Execute());
        lib.ClearSql();
        lib.AppendSql("INSERT INTO items (id, name) VALUES (2, ?)");
        lib.BindText(name);
        ASSERT_TRUE(lib.Execute());
        lib.CloseCursor();

        // Read back through a bound column of the designed width (60 characters + terminator)
        // and through GetText.
        ASSERT_TRUE(lib.ExecuteSql("SELECT name, name FROM items ORDER BY id"));
        char buf[61];
        SQLLEN ind = 0;
        lib.BindColumn(1, SQL_C_CHAR, sizeof buf, buf, &ind);
        int rows = 0;
        while (lib.Fetch()) {
            EXPECT_EQ(std::string(buf), name);
            EXPECT_EQ(ind, static_cast<SQLLEN>(name.size()));
            std::string again;
            EXPECT_TRUE(lib.GetText(2, again));
            EXPECT_EQ(again, name);
            ++rows;
        }
        lib.CloseCursor();
        EXPECT_EQ(rows, 2);
        // Found by a Cyrillic condition.
        lib.ClearSql();
        lib.AppendFormat("SELECT COUNT(*) FROM items WHERE name = '%s'", name.c_str());
        ASSERT_TRUE(lib.Execute());
        long count = 0;
        lib.BindColumn(1, SQL_C_SLONG, 0, &count, nullptr);
        ASSERT_TRUE(lib.Fetch());
        EXPECT_EQ(count, 2);
        lib.CloseCursor();
    }
    auto rows = db->Query("SELECT name FROM items ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0][0], utf8);
    EXPECT_EQ(*rows[1][0], utf8);
    // What an administrator sees with the backend's own shell.
    ProcessResult shell = RunProcess(db->ShellCommand("SELECT name FROM items WHERE id = 1"), db->ShellEnvironment());
    EXPECT_EQ(shell.exitCode, 0) << shell.err;
    EXPECT_EQ(shell.out, utf8 + "\n");
}

TEST_P(SqlDbLibTest, TextOutsideCodePage1251ComesBackAsQuestionMarks) {
    ASSERT_TRUE(db->Exec("INSERT INTO items (id, name) VALUES (1, 'a\xE2\x82\xAC\xE4\xB8\xAD" "b')"));   // a, euro, CJK, b
    ISqlDbLib lib;
    ASSERT_TRUE(lib.ExecuteSql("SELECT name FROM items"));
    ASSERT_TRUE(lib.Fetch());
    std::string text;
    ASSERT_TRUE(lib.GetText(1, text));
    EXPECT_EQ(text, "a\x88?b");   // the euro sign is 0x88 in 1251
}

TEST_P(SqlDbLibTest, BoundTextIsStoredAsItStands) {
    const std::string hostile = "x'); DELETE FROM items; --";
    ISqlDbLib lib;
    lib.ClearSql();
    lib.AppendSql("INSERT INTO items (id, name, n) VALUES (?, ?, ?)");
    lib.BindInt(7);
    lib.BindText(hostile);
    lib.BindNull();
    ASSERT_TRUE(lib.Execute());
    lib.ClearSql();
    lib.AppendSql("INSERT INTO items (id, name) VALUES (8, " + QuoteText(hostile) + ")");
    ASSERT_TRUE(lib.Execute());
    auto rows = db->Query("SELECT id, name, n FROM items ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0][1], hostile);
    EXPECT_FALSE(rows[0][2].has_value());
    EXPECT_EQ(*rows[1][1], hostile);
}

TEST_P(SqlDbLibTest, ExecuteFetchAndRowCountFollowTheirResults) {
    ASSERT_TRUE(db->Exec("INSERT INTO items (id, n) VALUES (1, 10)"));
    ASSERT_TRUE(db->Exec("INSERT INTO items (id, n) VALUES (2, 20)"));
    ISqlDbLib lib;
    // An UPDATE that matches no row succeeds.
    ASSERT_TRUE(lib.ExecuteSql("UPDATE items SET n = 0 WHERE id = 99"));
    EXPECT_EQ(lib.GetRowCount(), 0);
    ASSERT_TRUE(lib.ExecuteSql("UPDATE items SET n = n + 1"));
    EXPECT_EQ(lib.GetRowCount(), 2);
    lib.CloseCursor();
    ASSERT_TRUE(lib.ExecuteSql("SELECT n FROM items ORDER BY id"));
    long n = 0;
    SQLLEN ind = 0;
    lib.BindColumn(1, SQL_C_SLONG, 0, &n, &ind);
    ASSERT_TRUE(lib.Fetch());
    EXPECT_EQ(n, 11);
    ASSERT_TRUE(lib.Fetch());
    EXPECT_EQ(n, 21);
    // After the last row: false, and nothing in the log.
    EXPECT_FALSE(lib.Fetch());
    EXPECT_FALSE(lib.FetchFailed());
    EXPECT_FALSE(lib.Fetch());
    lib.CloseCursor();
    // Execute without text fails without touching the driver.
    lib.ClearSql();
    EXPECT_FALSE(lib.Execute());
    EXPECT_EQ(LogText(), "");
    EXPECT_FALSE(ConnectionLost());
}

// A cursor that breaks off mid-way is told from one read to its end: a load walking it must not
// take the rows it never saw for done. Rows read as they are fetched meet the error at the third.
TEST_P(SqlDbLibTest, ACursorThatBreaksOffIsNotItsEnd) {
    SqlSettings settings = db->Settings();
    settings.stepRows = true;
    ISqlDbLib lib(settings);
    const char* sql = GetParam() == TestBackend::Sqlite
        ? "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5)"
          " SELECT CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END FROM n"
        : "SELECT CASE WHEN x = 3 THEN 1 / (x - 3) ELSE x END FROM generate_series(1, 5) AS g(x)";
    int rows = 0;
    if (lib.ExecuteSql(sql)) {
        while (lib.Fetch()) ++rows;
        EXPECT_TRUE(lib.FetchFailed());
        EXPECT_LT(rows, 3);
    } else {
        EXPECT_NE(GetParam(), TestBackend::Sqlite) << "the embedded database reads its rows as they are fetched";
    }
    EXPECT_NE(LastSqlError(), "");
    lib.CloseCursor();
}

// A cursor whose every column is bound is read many rows at a time: each Fetch must still hand
// over exactly its own row, NULLs and cut texts included, across the blocks' edges.
TEST_P(SqlDbLibTest, ReadsOfManyRowsHandOverEveryRowAsItIs) {
    constexpr int kRows = 150;
    {
        ISqlDbLib writer;
        ASSERT_TRUE(writer.BeginTransaction());
        for (int i = 0; i < kRows; ++i) {
            writer.ClearSql();
            writer.AppendSql("INSERT INTO items (id, name, n) VALUES (?, ?, ?)");
            writer.BindInt(i);
            writer.BindText(Format("Сыр %d", i));
            if (i % 3 == 0) {
                writer.BindNull();
            } else {
                writer.BindInt(i * 10);
            }
            ASSERT_TRUE(writer.Execute());
        }
        ASSERT_TRUE(writer.Commit());
    }
    for (bool pooled : {false, true}) {
        ISqlDbLib lib(db->Settings(), pooled);
        ASSERT_TRUE(lib.ExecuteSql("SELECT id, name, n FROM items ORDER BY id"));
        SQLINTEGER id = -1, n = -1;
        char name[7];   // "Сыр 12" fits, "Сыр 123" is cut
        SQLLEN idInd = 0, nameInd = 0, nInd = 0;
        lib.BindColumn(1, SQL_C_SLONG, 0, &id, &idInd);
        lib.BindColumn(2, SQL_C_CHAR, sizeof name, name, &nameInd);
        lib.BindColumn(3, SQL_C_SLONG, 0, &n, &nInd);
        int rows = 0;
        while (lib.Fetch()) {
            const std::string full = Format("Сыр %d", rows);
            EXPECT_EQ(id, rows);
            EXPECT_EQ(std::string(name), full.substr(0, sizeof name - 1)) << rows;
            EXPECT_EQ(nameInd, SQLLEN(full.size())) << rows;
            if (rows % 3 == 0) {
                EXPECT_EQ(nInd, SQL_NULL_DATA) << rows;
            } else {
                EXPECT_EQ(n, rows * 10) << rows;
            }
            ++rows;
        }
        EXPECT_EQ(rows, kRows) << pooled;
        lib.CloseCursor();
        // The same statement handle reads row by row afterwards when a column is left unbound.
        ASSERT_TRUE(lib.ExecuteSql("SELECT id, name FROM items WHERE id < 3 ORDER BY id"));
        lib.BindColumn(1, SQL_C_SLONG, 0, &id, &idInd);
        std::string text;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(lib.Fetch());
            EXPECT_EQ(id, i);
            EXPECT_TRUE(lib.GetText(2, text));
            EXPECT_EQ(text, Format("Сыр %d", i));
        }
        EXPECT_FALSE(lib.Fetch());
        lib.CloseCursor();
    }
    EXPECT_EQ(LogText(), "");
}

TEST_P(SqlDbLibTest, TransactionsCommitAndRollBack) {
    ISqlDbLib lib;
    ASSERT_TRUE(lib.BeginTransaction());
    ASSERT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (1)"));
    ASSERT_TRUE(lib.Rollback());
    ASSERT_TRUE(lib.BeginTransaction());
    ASSERT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (2)"));
    ASSERT_TRUE(lib.Commit());
    // Autocommit again afterwards.
    ASSERT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (3)"));
    auto rows = db->Query("SELECT id FROM items ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0][0], "2");
    EXPECT_EQ(*rows[1][0], "3");
}

// A held transaction decides the commit for work that begins and ends its own: the work's commit
// stores nothing by itself, a rollback of any of its parts rolls the whole back, and a held one
// ended without a commit leaves nothing (a write given up after its statements ran).
TEST_P(SqlDbLibTest, AHeldTransactionCommitsOnlyWhenItsHolderSays) {
    ISqlDbLib lib;
    const struct {
        const char* name;
        bool innerRollback, commit, stored;
    } cases[] = {
        {"ended without a commit", false, false, false},
        {"a part rolled back", true, true, false},
        {"committed", false, true, true},
    };
    int id = 0;
    for (const auto& c : cases) {
        ++id;
        ASSERT_TRUE(lib.HoldTransaction()) << c.name;
        EXPECT_FALSE(lib.HoldTransaction()) << c.name;
        ASSERT_TRUE(lib.BeginTransaction()) << c.name;
        ASSERT_TRUE(lib.ExecuteSql(Format("INSERT INTO items (id) VALUES (%d)", id))) << c.name;
        ASSERT_TRUE(lib.Commit()) << c.name;
        ASSERT_TRUE(lib.BeginTransaction()) << c.name;
        ASSERT_TRUE(lib.ExecuteSql(Format("INSERT INTO items (id) VALUES (%d)", id + 100))) << c.name;
        if (c.innerRollback) EXPECT_TRUE(lib.Rollback()) << c.name;
        else EXPECT_TRUE(lib.Commit()) << c.name;
        EXPECT_TRUE(lib.EndHeldTransaction(c.commit)) << c.name;
        EXPECT_EQ(db->Query(Format("SELECT id FROM items WHERE id IN (%d, %d)", id, id + 100)).size(), c.stored ? 2u : 0u)
                << c.name;
    }
    // Autocommit again afterwards, and the transactions of its own as before.
    ASSERT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (50)"));
    ASSERT_TRUE(lib.BeginTransaction());
    EXPECT_FALSE(lib.BeginTransaction());
    ASSERT_TRUE(lib.Rollback());
    EXPECT_EQ(db->Query("SELECT id FROM items WHERE id = 50").size(), 1u);
    EXPECT_FALSE(lib.EndHeldTransaction(true));
}

TEST_P(SqlDbLibTest, EveryDiagnosticIsLoggedWithItsSqlstateAndKeptAsTheLastError) {
    ISqlDbLib lib;
    EXPECT_FALSE(lib.ExecuteSql("SELECT x FROM no_such_table"));
    std::string log = LogText();
    std::regex line(R"(\[SQLManager\] \(ODBC error: [0-9A-Z]{5}\): .*no_such_table.*)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    std::string last = LastSqlError();
    EXPECT_EQ(last.rfind(Prefix(), 0), 0u) << last;
    EXPECT_NE(last.find("no_such_table"), std::string::npos) << last;
    EXPECT_LE(last.size(), 250u);
    // A live connection: no reload.
    EXPECT_FALSE(ConnectionLost());
    // The connection goes on working.
    EXPECT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (1)"));
}

TEST_P(SqlDbLibTest, TheLastErrorTextIsCutTo230CharactersOfTheMessage) {
    ISqlDbLib lib;
    // A message that quotes a 300-character token.
    std::string token(300, 'z');
    std::string sql = GetParam() == TestBackend::Sqlite ? "SELECT 1 " + token + " " + token
                                                        : "SELECT CAST('" + token + "' AS integer)";
    EXPECT_FALSE(lib.ExecuteSql(sql));
    std::string last = LastSqlError();
    EXPECT_EQ(last.size(), Prefix().size() + 230);
}

TEST_P(SqlDbLibTest, AStatementThatDoesNotFitFailsInsteadOfLosingAPiece) {
    ISqlDbLib lib;
    // Exactly 4095 characters fit.
    std::string head = "INSERT INTO items (id, note) VALUES (1, '";
    std::string tail = "')";
    lib.ClearSql();
    lib.AppendSql(head);
    lib.AppendSql(std::string(4095 - head.size() - tail.size() - 1, 'a').c_str());
    EXPECT_EQ(lib.AppendFormat("%s%s", "a", tail.c_str()), 3);
    EXPECT_EQ(lib.SqlLength(), 4095);
    EXPECT_FALSE(lib.SqlOverflow());
    lib.AppendSql("x");
    EXPECT_TRUE(lib.SqlOverflow());
    EXPECT_EQ(lib.SqlLength(), 4095);
    // A piece that does not fit marks the statement and is not appended.
    lib.ClearSql();
    lib.AppendSql("DELETE FROM items");
    lib.AppendSql(std::string(4096 - lib.SqlLength() - 1, ' '));
    EXPECT_EQ(lib.SqlLength(), 4095);
    EXPECT_EQ(lib.AppendFormat(" WHERE id = %d", 2), 0);
    EXPECT_TRUE(lib.SqlOverflow());
    ASSERT_TRUE(db->Exec("INSERT INTO items (id) VALUES (1)"));
    EXPECT_FALSE(lib.Execute());   // without its WHERE it would delete every row
    EXPECT_EQ(db->Query("SELECT id FROM items").size(), 1u);
    EXPECT_NE(LogText().find(Cp1251ToUtf8(kCrtErrorText)), std::string::npos);
    // The next statement starts clean.
    lib.ClearSql();
    EXPECT_FALSE(lib.SqlOverflow());
    EXPECT_TRUE(lib.ExecuteSql("DELETE FROM items WHERE id = 1"));
}

TEST_P(SqlDbLibTest, BinaryValuesRoundTrip) {
    ISqlDbLib lib;
    std::string type = GetParam() == TestBackend::Sqlite ? "blob" : "bytea";
    ASSERT_TRUE(lib.ExecuteSql("CREATE TABLE bin (a int, b int, c int, d int, e int, f int, g int, h int, i int, j int, "
                               "k int, l int, m int, n int, o int, p int, q int, r int, s int, data " + type + ")"));
    std::vector<uint8_t> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    lib.ClearSql();
    lib.AppendSql("INSERT INTO bin (a, data) VALUES (1, ?)");
    lib.BindBinary(bytes.data(), bytes.size());
    ASSERT_TRUE(lib.Execute());
    lib.CloseCursor();
    ASSERT_TRUE(lib.ExecuteSql("SELECT a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, data FROM bin"));
    ASSERT_TRUE(lib.Fetch());
    std::vector<uint8_t> back;
    ASSERT_TRUE(lib.GetBinary(20, back));
    EXPECT_EQ(back, bytes);
    lib.CloseCursor();
    // Column 20 through the fixed-column reader.
    ASSERT_TRUE(lib.ExecuteSql("SELECT a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, data FROM bin"));
    ASSERT_TRUE(lib.Fetch());
    std::vector<uint8_t> fixed(8000);
    SQLLEN ind = 0;
    lib.GetData(static_cast<SQLLEN>(fixed.size()), fixed.data(), &ind);
    ASSERT_EQ(ind, 5000);
    fixed.resize(5000);
    EXPECT_EQ(fixed, bytes);
}

INSTANTIATE_TEST_SUITE_P(Db, SqlDbLibTest, RAVLEN_DB_BACKENDS);

// ---------------------------------------------------------------- the connection pool

class SqlPoolTest : public SqlDbLibTest {
protected:
    void TearDown() override {
        ClearTimeouts();
        SqlDbLibTest::TearDown();
    }
    std::vector<std::unique_ptr<ISqlDbLib>> Pooled(int count) {
        std::vector<std::unique_ptr<ISqlDbLib>> libs;
        for (int i = 0; i < count; ++i) libs.push_back(std::make_unique<ISqlDbLib>(db->Settings(), true));
        return libs;
    }
    // Sessions of other clients on this database (PostgreSQL; -1 elsewhere).
    int Sessions() {
        if (GetParam() != TestBackend::Postgres) return -1;
        auto rows = db->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                              " AND pid <> pg_backend_pid()");
        return rows.empty() ? -1 : std::stoi(rows[0][0].value_or("-1"));
    }
};

TEST_P(SqlPoolTest, ManyObjectsShareAtMostThePoolSizeOfConnections) {
    SetTimeout("sql.pool_size", 2);
    auto libs = Pooled(20);
    for (size_t i = 0; i < libs.size(); ++i) {
        ASSERT_TRUE(libs[i]->Connected()) << i;
        libs[i]->ClearSql();
        libs[i]->AppendSql("INSERT INTO items (id) VALUES (?)");
        libs[i]->BindInt(static_cast<long long>(i));
        ASSERT_TRUE(libs[i]->Execute()) << i;
        EXPECT_EQ(libs[i]->GetRowCount(), 1) << i;   // kept although the connection went back
    }
    EXPECT_LE(SqlPoolOpenCount(), 2);
    if (GetParam() == TestBackend::Postgres) {
        EXPECT_LE(Sessions(), 2);
    }
    EXPECT_EQ(db->Query("SELECT id FROM items").size(), 20u);
    // A read keeps its connection until its cursor is read to the end.
    ASSERT_TRUE(libs[0]->ExecuteSql("SELECT id FROM items ORDER BY id"));
    SQLINTEGER id = -1;
    long rows = 0;
    SQLLEN indicator = 0;
    libs[0]->BindColumn(1, SQL_C_SLONG, 0, &id, &indicator);
    for (size_t i = 1; i < libs.size(); ++i) EXPECT_TRUE(libs[i]->ExecuteSql("UPDATE items SET n = 1 WHERE id = 0"));
    while (libs[0]->Fetch()) EXPECT_EQ(id, rows++);
    EXPECT_EQ(rows, 20);
}

TEST_P(SqlPoolTest, AStatementWaitsForAFreeConnectionAndGivesUpAfterTheWait) {
    SetTimeout("sql.pool_size", 2);
    auto libs = Pooled(3);
    // One open cursor and one open transaction hold both connections.
    ASSERT_TRUE(libs[0]->ExecuteSql("SELECT 1"));
    ASSERT_TRUE(libs[1]->BeginTransaction());
    SetTimeout("sql.pool_wait", 200);
    bool failed = false;
    std::thread([&] { failed = !libs[2]->ExecuteSql("INSERT INTO items (id) VALUES (7)"); }).join();
    EXPECT_TRUE(failed);
    EXPECT_EQ(LastSqlError(), Prefix() + "no free database connection");
    EXPECT_FALSE(ConnectionLost());

    SetTimeout("sql.pool_wait", 30000);
    std::atomic<bool> done{false};
    // A read: on SQLite the open transaction holds the write lock from its start.
    std::thread waiting([&] {
        failed = !libs[2]->ExecuteSql("SELECT id FROM items");
        libs[2]->CloseCursor();
        done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done);
    libs[0]->CloseCursor();
    waiting.join();
    EXPECT_FALSE(failed) << LogText();
    EXPECT_TRUE(libs[1]->ExecuteSql("INSERT INTO items (id) VALUES (8)"));
    EXPECT_TRUE(libs[1]->Commit());
    EXPECT_EQ(db->Query("SELECT id FROM items").size(), 1u);
}

TEST_P(SqlPoolTest, ANestedStatementOfOneThreadNeverWaitsForItself) {
    // A command reading with one object and writing with another must not deadlock a full pool.
    SetTimeout("sql.pool_size", 1);
    SetTimeout("sql.pool_wait", 30000);
    auto libs = Pooled(2);
    ASSERT_TRUE(libs[0]->ExecuteSql("SELECT 1"));
    EXPECT_TRUE(libs[1]->ExecuteSql("INSERT INTO items (id) VALUES (1)"));
    libs[0]->CloseCursor();
    // The connection made beyond the bound was closed when it came back.
    EXPECT_LE(SqlPoolOpenCount(), 1);
    EXPECT_EQ(db->Query("SELECT id FROM items").size(), 1u);
}

TEST_P(SqlPoolTest, AnObjectDestroyedInsideATransactionRollsItBackAndFreesItsConnection) {
    SetTimeout("sql.pool_size", 1);
    SetTimeout("sql.pool_wait", 2000);
    {
        ISqlDbLib lib(db->Settings(), true);
        ASSERT_TRUE(lib.BeginTransaction());
        ASSERT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (1)"));
    }
    ISqlDbLib next(db->Settings(), true);
    EXPECT_TRUE(next.ExecuteSql("INSERT INTO items (id) VALUES (2)")) << LogText();
    auto rows = db->Query("SELECT id FROM items");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], "2");
}

TEST_P(SqlPoolTest, AfterATransactionThatFailedTransactionsTellWhatTheDatabaseDid) {
    SetTimeout("sql.pool_size", 1);
    ISqlDbLib lib(db->Settings(), true);
    if (GetParam() == TestBackend::Sqlite) {
        // A full disk: SQLite ends the transaction by itself.
        ASSERT_TRUE(LimitSqliteGrowth(db->Settings(), 3));
        const std::string note(1000, 'x');
        ASSERT_TRUE(lib.BeginTransaction());
        bool full = false;
        for (int i = 0; i < 100 && !full; ++i)
            full = !lib.ExecuteSql(Format("INSERT INTO items (id, note) VALUES (%d, '%s')", i, note.c_str()));
        ASSERT_TRUE(full);
        EXPECT_NE(LastSqlError().find("database or disk is full"), std::string::npos) << LastSqlError();
        lib.Rollback();
    } else {
        // A COMMIT that fails: a deferred constraint broken.
        ASSERT_TRUE(db->Exec("CREATE TABLE refs (id integer PRIMARY KEY,"
                             " ref integer REFERENCES refs (id) DEFERRABLE INITIALLY DEFERRED)"));
        ASSERT_TRUE(lib.BeginTransaction());
        ASSERT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (0)"));
        ASSERT_TRUE(lib.ExecuteSql("INSERT INTO refs (id, ref) VALUES (1, 99)"));
        EXPECT_FALSE(lib.Commit());
    }
    EXPECT_EQ(LastSqlError().rfind(Prefix(), 0), 0u) << LastSqlError();
    EXPECT_TRUE(db->Query("SELECT id FROM items").empty());

    // The space is given back: what Commit and Rollback say is what the database did.
    if (GetParam() == TestBackend::Sqlite) {
        ASSERT_TRUE(LimitSqliteGrowth(db->Settings(), 1L << 30));
    }
    struct Case {
        int id;
        bool commit;
    } cases[] = {{1, true}, {2, false}, {3, true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(lib.BeginTransaction()) << c.id;
        ASSERT_TRUE(lib.ExecuteSql(Format("INSERT INTO items (id) VALUES (%d)", c.id))) << c.id;
        EXPECT_TRUE(c.commit ? lib.Commit() : lib.Rollback()) << c.id << ": " << LastSqlError();
        EXPECT_EQ(db->Query(Format("SELECT id FROM items WHERE id = %d", c.id)).size(), c.commit ? 1u : 0u) << c.id;
    }
}

// Transactions do not nest: a second begin inside one is refused where it is called, on a pooled
// connection and on one of its own, and the open transaction goes on as it was (its connection
// kept, not given back to the pool with the transaction open), so its rollback undoes all of it
// and nobody else waits for its lock afterwards.
TEST_P(SqlPoolTest, ASecondBeginInsideATransactionIsRefusedAndTheFirstGoesOn) {
    SetTimeout("sql.pool_size", 1);
    SetTimeout("sql.pool_wait", 2000);
    SetTimeout("sql.sqlite_busy", 2000);
    for (const bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "pooled" : "own connection");
        ISqlDbLib lib(db->Settings(), pooled);
        ASSERT_TRUE(lib.BeginTransaction());
        ASSERT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (1)"));
        const size_t logged = LogText().size();
        EXPECT_FALSE(lib.BeginTransaction());
        EXPECT_NE(LogText().find(Cp1251ToUtf8("[SQLManager] Транзакция не начата: соединение уже в транзакции"), logged),
                  std::string::npos)
            << LogText();
        EXPECT_EQ(LastSqlError(), Prefix() + "a transaction is already open on this connection");
        ASSERT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (2)"));
        EXPECT_TRUE(lib.Rollback()) << LastSqlError();
        EXPECT_TRUE(db->Query("SELECT id FROM items").empty());
        ISqlDbLib other(db->Settings(), true);
        EXPECT_TRUE(other.ExecuteSql("INSERT INTO items (id) VALUES (3)")) << LogText();
        EXPECT_TRUE(lib.BeginTransaction());
        EXPECT_TRUE(lib.Commit());
        ASSERT_TRUE(db->Exec("DELETE FROM items"));
    }
}

// A begin that fails (the embedded database's write lock held elsewhere past its wait) leaves no
// transaction: the caller's rollback sends nothing and costs neither the connection nor a line of
// the log, and the next begin works once the lock is free.
TEST_P(SqlPoolTest, AFailedBeginLeavesNothingToRollBack) {
    if (GetParam() != TestBackend::Sqlite) GTEST_SKIP() << "only the embedded database's begin is a statement";
    SetTimeout("sql.sqlite_busy", 100);
    for (const bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "pooled" : "own connection");
        ISqlDbLib holder(db->Settings());
        ISqlDbLib lib(db->Settings(), pooled);
        ASSERT_TRUE(lib.Connected());
        ASSERT_TRUE(holder.BeginTransaction());
        EXPECT_FALSE(lib.BeginTransaction());
        const size_t logged = LogText().size();
        EXPECT_TRUE(lib.Rollback());
        EXPECT_FALSE(lib.Commit());
        EXPECT_EQ(LogText().substr(logged), "");
        ASSERT_TRUE(holder.Rollback());
        ASSERT_TRUE(lib.BeginTransaction()) << LogText();
        ASSERT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (1)"));
        EXPECT_TRUE(lib.Commit()) << LogText();
        EXPECT_EQ(db->Query("SELECT id FROM items").size(), 1u);
        ASSERT_TRUE(db->Exec("DELETE FROM items"));
    }
}

INSTANTIATE_TEST_SUITE_P(Db, SqlPoolTest, RAVLEN_DB_BACKENDS);

// ---------------------------------------------------------------- connection failures

class SqlConnectTest : public DbTest {
protected:
    void TearDown() override {
        ClearTimeouts();
        DbTest::TearDown();
    }
};

TEST_P(SqlConnectTest, AnUnknownDriverIsRefusedAtOnceWithStatus1) {
    SqlSettings s = db->Settings();
    s.driver = "No Such Driver";
    auto start = std::chrono::steady_clock::now();
    ISqlDbLib lib(s);
    EXPECT_EQ(lib.status, kSqlConnectRefused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_NE(LogText().find("[SQLManager] (ODBC error: 01000): [unixODBC][Driver Manager]Can't open lib 'No Such Driver'"),
              std::string::npos)
        << LogText();
    // Every later call does nothing.
    EXPECT_FALSE(lib.ExecuteSql("SELECT 1"));
    EXPECT_FALSE(lib.Fetch());
    EXPECT_EQ(lib.GetRowCount(), 0);
}

TEST_P(SqlConnectTest, NoConfiguredDriverAndNoSqlDriverInstalledRefusesWithStatus1) {
    SqlSettings s = db->Settings();
    s.driver.clear();   // the system's drivers: none whose description begins with "SQL "
    auto start = std::chrono::steady_clock::now();
    ISqlDbLib lib(s);
    EXPECT_EQ(lib.status, kSqlConnectRefused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_NE(LogText().find("[SQLManager] (ODBC error: IM002)"), std::string::npos) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Db, SqlConnectTest, RAVLEN_DB_BACKENDS);

TEST(SqlConnect, AnUnusableSqliteDatabaseNameIsRefused) {
    TempRoot root;
    for (const char* name : {"", "..", "a/b", "x;Database=/etc/passwd"}) {
        ISqlDbLib lib(SqlSettings{"", "", "", name, "SQLite3"});
        EXPECT_EQ(lib.status, kSqlConnectRefused) << name;
    }
}

TEST(SqlConnect, SqlServerNameNamesTheFolderOfTheSqliteFile) {
    TempRoot root;
    TempDir folder;
    SqlSettings s{folder.Path(), "", "", "Shop", "SQLite3"};
    s.create = true;
    ISqlDbLib lib(s);
    ASSERT_EQ(lib.status, kSqlConnected);
    EXPECT_TRUE(FileExists(folder / "Shop.db"));
}

// The shop's data is for the service's owner and group: the new file and the -wal and -shm files
// beside it, whatever the process's umask lets through.
TEST(SqlConnect, ANewSqliteDatabaseAndItsWalFilesAreForOwnerAndGroupOnly) {
    TempRoot root;
    TempDir folder;
    const mode_t saved = ::umask(022);
    SqlSettings s{folder.Path(), "", "", "Shop", "SQLite3"};
    s.create = true;
    {
        ISqlDbLib lib(s);
        ASSERT_EQ(lib.status, kSqlConnected);
        ASSERT_TRUE(lib.ExecuteSql("CREATE TABLE t (a INTEGER)"));
        lib.CloseCursor();
        ASSERT_TRUE(lib.ExecuteSql("INSERT INTO t VALUES (1)"));
        lib.CloseCursor();
        for (const char* suffix : {".db", ".db-wal", ".db-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat((folder / "Shop").append(suffix).c_str(), &st), 0) << suffix;
            EXPECT_EQ(st.st_mode & 0777, 0640u) << suffix;
        }
    }
    ::umask(saved);
    // An existing database is opened as it is, its rows kept.
    ISqlDbLib again(s);
    ASSERT_EQ(again.status, kSqlConnected);
    ASSERT_TRUE(again.ExecuteSql("SELECT a FROM t"));
    EXPECT_TRUE(again.Fetch());
    again.CloseCursor();
}

TEST(SqlConnect, AMissingSqliteFileIsAFailureOfItsOwnAndIsNotCreated) {
    TempRoot root;
    TempDir folder;
    const std::string logPath = root / "test.log";
    SetLogger(std::make_unique<CLogger>(logPath));
    for (const std::string& dir : {folder.Path(), std::string()}) {
        SCOPED_TRACE(dir.empty() ? "the default data folder" : "SQLServerName's folder");
        SqlSettings s{dir, "", "", "Shop", "SQLite3"};
        const std::string file = ISqlDbLib::SqliteFilePath(s);
        auto start = std::chrono::steady_clock::now();
        ISqlDbLib lib(s);
        EXPECT_EQ(lib.status, kSqlNoDatabaseFile);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(FileExists(file));
        EXPECT_NE(ReadFile(logPath).find(Cp1251ToUtf8("[SQLManager] Файл базы данных не найден: ") + file), std::string::npos)
            << ReadFile(logPath);
        EXPECT_FALSE(lib.ExecuteSql("SELECT 1"));
    }
    TakeLogger();
}

// A loopback listener (127.0.0.1, or ::1) that forwards every connection to the real cluster
// once it is opened. Its threads are its own: the destructor ends and joins them before it
// closes the descriptors they read.
class DelayedProxy {
public:
    explicit DelayedProxy(int targetPort, bool ipv6 = false) : m_target(targetPort), m_port(FreeTcpPort()), m_ipv6(ipv6) {}
    ~DelayedProxy() {
        Close();
        for (auto& t : m_threads) t.join();
        Cut();   // also what was accepted meanwhile: no pump starts any more
        for (auto& t : m_pumps) t.join();
        for (int fd : m_links) ::close(fd);
        if (m_fd >= 0) ::close(m_fd);
    }
    int Port() const { return m_port; }
    // Drops every forwarded connection, as a network failure does; new ones are still taken.
    void Cut() {
        std::lock_guard lock(m_mutex);
        for (int fd : m_links) ::shutdown(fd, SHUT_RDWR);
    }
    // Stops listening as well: nothing gets through any more.
    void Close() {
        m_stop = true;
        if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
        Cut();
    }
    void Open() {
        m_fd = ::socket(m_ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (m_ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(m_port));
            a.sin6_addr = in6addr_loopback;
            ASSERT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(m_port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        }
        ASSERT_EQ(::listen(m_fd, 8), 0);
        m_threads.emplace_back([this] { AcceptLoop(); });
    }

private:
    void AcceptLoop() {
        while (!m_stop) {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(m_target));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(c), ::close(s);
                continue;
            }
            std::lock_guard lock(m_mutex);
            m_links.push_back(c);
            m_links.push_back(s);
            m_pumps.emplace_back([c, s] { Pump(c, s); });
            m_pumps.emplace_back([c, s] { Pump(s, c); });
        }
    }
    static void Pump(int from, int to) {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(from, buf, sizeof buf);
            if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(to, SHUT_WR);
    }
    int m_target, m_port;
    bool m_ipv6;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;   // the accepting ones
    std::mutex m_mutex;
    std::vector<int> m_links;   // both ends of every forwarded connection
    std::vector<std::thread> m_pumps;
};

// Log lines without their time stamps.
std::vector<std::string> LogLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        lines.push_back(line.size() > 18 ? line.substr(18) : line);
        pos = end + 2;
    }
    return lines;
}

class SqlServerDownTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The path through a TCP connection that is refused: only the PostgreSQL backend has one.
        if (GetParam() != TestBackend::Postgres) GTEST_SKIP() << "the embedded database has no server";
        ASSERT_TRUE(db->Exec("CREATE TABLE items (id integer, name varchar(60))"));
    }
    void TearDown() override {
        ClearTimeouts();
        DbTest::TearDown();
    }
    SqlSettings Through(int port) const {
        SqlSettings s = db->Settings();
        s.serverName = "127.0.0.1," + std::to_string(port);
        return s;
    }
};

TEST_P(SqlServerDownTest, AServerThatComesUpInTimeIsConnected) {
    SetTimeout("sql.connect", 60000);
    DelayedProxy proxy(std::stoi(FindPgCluster()->port));
    std::thread opener([&] {
        std::this_thread::sleep_for(2500ms);
        proxy.Open();
    });
    auto start = std::chrono::steady_clock::now();
    ISqlDbLib lib(Through(proxy.Port()));
    opener.join();
    EXPECT_EQ(lib.status, kSqlConnected);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(lib.ExecuteSql("SELECT 1"));
    // The first failure is logged, the retries after it are not: no line comes twice.
    std::vector<std::string> lines = LogLines(LogText());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("[SQLManager] (ODBC error: 08001)"), std::string::npos) << LogText();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end()) << LogText();
    EXPECT_FALSE(ConnectionLost());
}

TEST_P(SqlServerDownTest, AWrongPasswordIsLoggedAtOnceWhileTheConnectStillRetries) {
    SetTimeout("sql.connect", 4000);
    SetTimeout("sql.retry_pause", 200);
    SqlSettings s = db->Settings();
    s.password = "wrong";
    std::atomic<bool> done{false};
    int status = -1;
    std::thread connecting([&] {
        ISqlDbLib lib(s);
        status = lib.status;
        done = true;
    });
    bool seen = WaitFor([&] { return LogText().find("password authentication failed") != std::string::npos; }, 3s);
    bool stillRetrying = !done;
    connecting.join();
    EXPECT_TRUE(seen) << LogText();
    EXPECT_TRUE(stillRetrying);
    EXPECT_EQ(status, kSqlUnreachable);
    EXPECT_NE(LogText().find("[SQLManager] (ODBC error: 08001)"), std::string::npos) << LogText();
}

TEST_P(SqlServerDownTest, AnIpv6ServerNameInBracketsWithAPortIsConnected) {
    DelayedProxy proxy(std::stoi(FindPgCluster()->port), true);
    proxy.Open();
    SqlSettings s = db->Settings();
    s.serverName = "[::1]:" + std::to_string(proxy.Port());
    ISqlDbLib lib(s);
    ASSERT_EQ(lib.status, kSqlConnected) << LogText();
    EXPECT_TRUE(lib.ExecuteSql("SELECT 1"));
}

TEST_P(SqlServerDownTest, AServerThatNeverComesUpEndsWithStatus8AndTheLastDiagnostics) {
    SetTimeout("sql.connect", 2500);
    ISqlDbLib lib(Through(FreeTcpPort()));
    EXPECT_EQ(lib.status, kSqlUnreachable);
    EXPECT_NE(LogText().find("[SQLManager] (ODBC error: 08001)"), std::string::npos) << LogText();
    EXPECT_EQ(LastSqlError().rfind("PostgreSQL error: ", 0), 0u) << LastSqlError();
    EXPECT_TRUE(ConnectionLost());
}

TEST_P(SqlServerDownTest, AConnectionThatDiesAndCannotBeRenewedCallsTheConnectionLostHook) {
    DelayedProxy proxy(std::stoi(FindPgCluster()->port));
    proxy.Open();
    ISqlDbLib lib(Through(proxy.Port()));
    ASSERT_TRUE(lib.Connected());
    ASSERT_TRUE(lib.ExecuteSql("SELECT 1"));
    lib.CloseCursor();
    EXPECT_FALSE(ConnectionLost());
    proxy.Close();
    EXPECT_FALSE(lib.ExecuteSql("SELECT 1"));
    EXPECT_TRUE(ConnectionLost());
    EXPECT_NE(LogText().find("[SQLManager] (ODBC error: "), std::string::npos);
}

TEST_P(SqlServerDownTest, APooledConnectionThatDiesAndCannotBeRenewedCallsTheConnectionLostHook) {
    DelayedProxy proxy(std::stoi(FindPgCluster()->port));
    proxy.Open();
    ISqlDbLib lib(Through(proxy.Port()), true);
    ASSERT_TRUE(lib.Connected());
    ASSERT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (1)"));
    EXPECT_FALSE(ConnectionLost());
    proxy.Close();
    EXPECT_FALSE(lib.ExecuteSql("SELECT 1"));
    EXPECT_TRUE(ConnectionLost());
}

TEST_P(SqlServerDownTest, WithoutAHookADeadConnectionIsOnlyAFailedCall) {
    // The manager installs no hook: the failure is reported to the caller and nothing else happens.
    SetConnectionLostHook({});
    DelayedProxy proxy(std::stoi(FindPgCluster()->port));
    proxy.Open();
    ISqlDbLib lib(Through(proxy.Port()));
    ASSERT_TRUE(lib.Connected());
    proxy.Close();
    EXPECT_FALSE(lib.ExecuteSql("SELECT 1"));
    EXPECT_FALSE(lib.ExecuteSql("SELECT 1"));
    EXPECT_FALSE(ConnectionLost());
    EXPECT_FALSE(lib.LastDiagnostic().state.empty());
}

// A database restart ends every session. A statement that meets the ended session runs once more
// on a fresh connection when that cannot apply it twice, so the command that needed it does not fail.
TEST_P(SqlServerDownTest, AReadThatMeetsAnEndedSessionRunsOnAFreshConnection) {
    ASSERT_TRUE(db->Exec("INSERT INTO items (id) VALUES (5)"));
    ISqlDbLib lib;
    ASSERT_TRUE(lib.Connected());
    ASSERT_TRUE(db->TerminateOtherSessions());
    ASSERT_TRUE(lib.ExecuteSql("SELECT id FROM items")) << LogText();
    long id = 0;
    SQLLEN indicator = 0;
    lib.BindColumn(1, SQL_C_SLONG, 0, &id, &indicator);
    EXPECT_TRUE(lib.Fetch());
    EXPECT_EQ(id, 5);
    lib.CloseCursor();
    EXPECT_FALSE(ConnectionLost());
    EXPECT_NE(LogText().find(Cp1251ToUtf8("[SQLManager] Соединение с базой данных восстановлено")), std::string::npos);
}

TEST_P(SqlServerDownTest, AConnectionIdleSinceTheSessionEndedIsRenewedBeforeAWrite) {
    SetTimeout("sql.idle_check", 100);
    ISqlDbLib lib;
    ASSERT_TRUE(lib.Connected());
    ASSERT_TRUE(db->TerminateOtherSessions());
    std::this_thread::sleep_for(300ms);
    lib.ClearSql();
    lib.AppendSql("INSERT INTO items (id, name) VALUES (?, ?)");
    lib.BindInt(1);
    lib.BindText("после перезапуска");
    EXPECT_TRUE(lib.Execute()) << LogText();
    lib.CloseCursor();
    auto rows = db->Query("SELECT id, name FROM items");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][1], Cp1251ToUtf8("после перезапуска"));
    // Nothing failed: the check found the ended session before the write went out.
    EXPECT_EQ(LogText().find("(ODBC error:"), std::string::npos) << LogText();
    EXPECT_NE(LogText().find(Cp1251ToUtf8("[SQLManager] Соединение с базой данных восстановлено")), std::string::npos);
    EXPECT_FALSE(ConnectionLost());
}

TEST_P(SqlServerDownTest, AWriteWhoseLinkFailedIsNotRunAgain) {
    // The link failed while the statement was on its way: whether it ran is unknown, so it fails.
    DelayedProxy proxy(std::stoi(FindPgCluster()->port));
    proxy.Open();
    ISqlDbLib lib(Through(proxy.Port()));
    ASSERT_TRUE(lib.Connected());
    proxy.Cut();
    EXPECT_FALSE(lib.ExecuteSql("INSERT INTO items (id) VALUES (3)"));
    EXPECT_TRUE(db->Query("SELECT id FROM items").empty());
    // The next statement checks the connection first and gets a fresh one.
    EXPECT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (4)")) << LogText();
    EXPECT_EQ(db->Query("SELECT id FROM items").size(), 1u);
}

TEST_P(SqlServerDownTest, NothingIsRunAgainInsideATransaction) {
    // The work before the failure is lost with the session: the transaction fails as a whole.
    ISqlDbLib lib;
    ASSERT_TRUE(lib.Connected());
    ASSERT_TRUE(lib.BeginTransaction());
    ASSERT_TRUE(lib.ExecuteSql("INSERT INTO items (id) VALUES (1)"));
    ASSERT_TRUE(db->TerminateOtherSessions());
    EXPECT_FALSE(lib.ExecuteSql("INSERT INTO items (id) VALUES (2)"));
    EXPECT_FALSE(lib.Commit());
    EXPECT_TRUE(db->Query("SELECT id FROM items").empty());
    EXPECT_TRUE(ConnectionLost());
}

TEST_P(SqlServerDownTest, AConnectionEndsItsSessionWhenDestroyed) {
    auto sessions = [&] {
        auto rows = db->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                              " AND pid <> pg_backend_pid()");
        return rows.empty() ? -1 : std::stoi(rows[0][0].value_or("-1"));
    };
    {
        ISqlDbLib first, second;
        ASSERT_TRUE(first.Connected());
        ASSERT_TRUE(second.Connected());
        EXPECT_EQ(sessions(), 2);
    }
    // The server ends a backend shortly after its client has gone.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sessions() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sessions(), 0);
}

INSTANTIATE_TEST_SUITE_P(Db, SqlServerDownTest, RAVLEN_DB_BACKENDS);

// ---------------------------------------------------------------- driver choice

struct DriverCase {
    const char* what;
    const char* ini;
    const char* expected;
};

TEST(FindSqlDriver, AConfiguredDriverIsTakenAsItStands) { EXPECT_EQ(FindSqlDriver("SQLite3"), "SQLite3"); }

TEST(FindSqlDriver, ChoosesTheSqlDriverWithTheHighestOdbcVersion) {
    const DriverCase cases[] = {
        {"higher version wins", "[SQL Alpha]\nDriver=/a.so\nDriverODBCVer=03.50\n[SQL Beta]\nDriver=/b.so\nDriverODBCVer=03.80\n",
         "SQL Beta"},
        {"first listed on a tie", "[SQL Alpha]\nDriver=/a.so\nDriverODBCVer=03.50\n[SQL Beta]\nDriver=/b.so\nDriverODBCVer=03.50\n",
         "SQL Alpha"},
        {"only descriptions beginning with 'SQL '",
         "[SQLite3]\nDriver=/a.so\nDriverODBCVer=03.80\n[sql lower]\nDriver=/c.so\nDriverODBCVer=03.90\n"
         "[SQL Gamma]\nDriver=/b.so\nDriverODBCVer=02.00\n",
         "SQL Gamma"},
        {"no version, no choice", "[SQL Alpha]\nDriver=/a.so\n", ""},
        {"no driver at all", "", ""},
    };
    for (const DriverCase& c : cases) {
        TempDir dir;
        WriteFile(dir / "odbcinst.ini", c.ini);
        WriteFile(dir / "odbc.ini", "");
        ProcessResult r = RunProcess({BinPath("sql_find_driver_probe")}, {"ODBCSYSINI=" + dir.Path(), "ODBCINSTINI=odbcinst.ini"});
        EXPECT_EQ(r.exitCode, 0) << c.what;
        EXPECT_EQ(r.out, std::string("[") + c.expected + "]\n") << c.what;
    }
}

}  // namespace

namespace {
TEST(SqlSettings, ComeFromTheRegistryConfiguration) {
    CRegConfig config;
    config.Set(CRegConfig::SQLServerName, "db1,5433");
    config.Set(CRegConfig::SQLServerUser, "ravlen");
    config.Set(CRegConfig::SQLServerPassword, "secret");
    config.Set(CRegConfig::SQLDatabaseName, "Shop");
    config.Set(CRegConfig::SQLDriver, "PostgreSQL Unicode");
    SqlSettings s = SqlSettingsFrom(config);
    EXPECT_EQ(s.serverName, "db1,5433");
    EXPECT_EQ(s.user, "ravlen");
    EXPECT_EQ(s.password, "secret");
    EXPECT_EQ(s.databaseName, "Shop");
    EXPECT_EQ(s.driver, "PostgreSQL Unicode");
}

TEST(SqlConnectionString, EachBackendGetsItsForm) {
    TempRoot root;
    SqlSettings s{"db1,5433", "ravlen", "p{w}d", "Shop", ""};
    // The database is named as CREATE DATABASE of the dialect names it: folded to lower case.
    EXPECT_EQ(ISqlDbLib::BuildConnectionString(s, "PostgreSQL Unicode"),
              "DRIVER={PostgreSQL Unicode};SERVER=db1;PORT=5433;DATABASE=shop;UID=ravlen;PWD=p{w}d;ByteaAsLongVarBinary=1");
    // A value that would add attributes is refused: the driver knows no quoting.
    s.password = "x;Database=other";
    EXPECT_EQ(ISqlDbLib::BuildConnectionString(s, "PostgreSQL Unicode"), "");
    s.password = "pw;x";
    EXPECT_EQ(ISqlDbLib::BuildConnectionString(s, "FreeTDS"),
              "DRIVER={FreeTDS};SERVER={db1,5433};UID={ravlen};PWD={pw;x};TRUSTED_CONNECTION=No");
    s.user.clear();
    EXPECT_EQ(ISqlDbLib::BuildConnectionString(s, "FreeTDS"), "DRIVER={FreeTDS};SERVER={db1,5433};TRUSTED_CONNECTION=Yes");
    s.serverName.clear();
    EXPECT_EQ(ISqlDbLib::BuildConnectionString(s, "SQLite3").rfind("DRIVER={SQLite3};Database=" + root.Path() + "/lib/Shop.db;", 0),
              0u);
}
}  // namespace

namespace {
TEST(SqlConnectionString, ServerNameFormsGiveHostAndPort) {
    struct Case {
        const char* serverName;
        const char* expected;   // SERVER= ... up to DATABASE; empty: refused
    } cases[] = {
        {"db1", "SERVER=db1;"},
        {"db1,5433", "SERVER=db1;PORT=5433;"},
        {"db1:5433", "SERVER=db1;PORT=5433;"},
        {"[::1]:5433", "SERVER=::1;PORT=5433;"},
        {"[::1],5433", "SERVER=::1;PORT=5433;"},
        {"[fe80::1%eth0]", "SERVER=fe80::1%eth0;"},
        {"::1", "SERVER=::1;"},
        {"2001:db8::7", "SERVER=2001:db8::7;"},
        {"::1,5433", "SERVER=::1;PORT=5433;"},
        {"[::1", ""},
        {"[]:5433", ""},
        {"[::1]x", ""},
        {"[::1]:54a", ""},
    };
    for (const Case& c : cases) {
        SqlSettings s{c.serverName, "", "", "Shop", "PostgreSQL Unicode"};
        std::string text = ISqlDbLib::BuildConnectionString(s, "PostgreSQL Unicode");
        if (!*c.expected) {
            EXPECT_EQ(text, "") << c.serverName;
            continue;
        }
        EXPECT_EQ(text, std::string("DRIVER={PostgreSQL Unicode};") + c.expected + "DATABASE=shop;ByteaAsLongVarBinary=1")
            << c.serverName;
    }
}
}  // namespace
