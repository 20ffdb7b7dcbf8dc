#pragma once
// Test databases for the database suites. A test takes a fresh, empty database of one backend:
//   SQLite:     the file $RAVLEN_ROOT/lib/Ravlen.db under the test's own TempRoot (driver SQLite3);
//   PostgreSQL: a database of its own on the private cluster that scripts/test.sh starts
//               (RAVLEN_PG_HOST/PORT/USER/PASSWORD), dropped afterwards.
// Without the cluster the PostgreSQL cases skip with a message; under scripts/test.sh
// (RAVLEN_TEST=1) they fail instead, so they always run there.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/sql_db_lib.h"
#include "tests/support/test_support.h"

enum class TestBackend { Sqlite, Postgres };

// For INSTANTIATE_TEST_SUITE_P(..., RAVLEN_DB_BACKENDS).
std::string TestBackendName(const testing::TestParamInfo<TestBackend>& info);
#define RAVLEN_DB_BACKENDS testing::Values(TestBackend::Sqlite, TestBackend::Postgres), TestBackendName

// The private cluster, when the environment names one.
struct PgCluster {
    std::string host, port, user, password;
};
std::optional<PgCluster> FindPgCluster();

// Where a SQLite test database lives (PostgreSQL databases are on the cluster either way).
enum class TestDbPlace {
    OwnRoot,     // a TempRoot of its own (RAVLEN_ROOT set while it lives), the server's default folder
    OwnFolder,   // a temporary folder named in SQLServerName; RAVLEN_ROOT stays the caller's
};

// One fresh database. Query/Exec use the backend's own client library; SQL and values are UTF-8.
class TestDatabase {
public:
    using Row = std::vector<std::optional<std::string>>;   // nullopt = NULL

    // pgName: the PostgreSQL database's name as the cluster holds it, for a test that needs that
    // very name; only one test at a time may use it. Empty: a name of this test's own.
    explicit TestDatabase(TestBackend backend, TestDbPlace place = TestDbPlace::OwnRoot, const std::string& pgName = {});
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    bool Ready() const { return m_problem.empty(); }
    const std::string& Problem() const { return m_problem; }
    TestBackend Backend() const { return m_backend; }
    // The settings an ISqlDbLib connects with (8-bit text; SQLite: the file is made when missing).
    const SqlSettings& Settings() const { return m_settings; }

    std::vector<Row> Query(const std::string& sql) const;
    bool Exec(const std::string& sql) const;
    // A command line of the backend's own shell (sqlite3 / psql) that prints the result of sql
    // unaligned, '|'-separated; run it with RunProcess and PgEnvironment().
    std::vector<std::string> ShellCommand(const std::string& sql) const;
    std::vector<std::string> ShellEnvironment() const;
    // SQLite: the database file.
    std::string SqliteFile() const;
    // PostgreSQL: ends every other session of the database (a dead connection for our layer).
    bool TerminateOtherSessions() const;
    // Removes the database (the SQLite file, or the PostgreSQL database with its sessions) if it
    // is there, so that the program under test creates it under the same name.
    void Drop();

private:
    TestBackend m_backend;
    std::unique_ptr<TempRoot> m_root;
    std::unique_ptr<TempDir> m_folder;
    std::optional<PgCluster> m_cluster;
    SqlSettings m_settings;
    std::string m_sqliteFile;   // fixed at creation: RAVLEN_ROOT may change later
    std::string m_problem;
};

// A full disk on SQLite: every connection of the process's pool may grow the database by `pages`
// pages more; past that a write fails as on a full disk ("database or disk is full") and SQLite
// rolls the whole transaction back. A large number gives the space back; connections opened
// later have no limit. Run it with the pool bound to one connection (sql.pool_size=1).
bool LimitSqliteGrowth(const SqlSettings& settings, long pages);

// Base of parameterized database tests: a TempRoot, a fresh database of the parameter's backend,
// its settings made current (a no-argument ISqlDbLib connects to it) and a log file.
class DbTest : public testing::TestWithParam<TestBackend> {
protected:
    void SetUp() override;
    void TearDown() override;
    // Skips (or fails under scripts/test.sh) when the backend is not available.
    static bool Require(const TestDatabase& db);
    std::string LogText() const;
    // Whether the layer has reported a dead connection since SetUp (its hook is the fixture's).
    bool ConnectionLost() const;

    std::unique_ptr<TestDatabase> db;
    std::shared_ptr<std::atomic<int>> lostConnections;
    std::string logPath;
};
