#pragma once
// A database with the system's schema for one test, on SQLite or on the private PostgreSQL
// cluster (tests/support/db), created by the schema engine. The process's SQL settings point at
// it, so every CSqlManager made while it lives connects to it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "server/sql/server_sql_flags.h"
#include "sql/sql_db_lib.h"
#include "tests/support/device/equipment_row.h"
#include "tests/support/db/test_database.h"

class SqlTestDb {
public:
    explicit SqlTestDb(SqlBackend backend);
    ~SqlTestDb();
    bool Ready() const { return m_ready; }
    const std::string& Why() const { return m_why; }

    // A connection of the test's own, for arranging rows and checking results (8-bit text).
    ISqlDbLib& Db() { return *m_db; }
    bool Exec(const std::string& sql);
    // The row as equipment of server `serverId`, its values bound.
    bool AddEquipment(const EquipmentRow& r, int serverId);
    // The first column of the first row as text ("" for NULL or no row).
    std::string Scalar(const std::string& sql);
    double Number(const std::string& sql);
    long Count(const std::string& sql) { return long(Number(sql)); }
    // Settings that reach this database from any RAVLEN_ROOT (the SQLite folder spelt out), for a
    // server process configured to use it.
    SqlSettings PortableSettings() const;
    // The server log of the test.
    std::string LogText() const;
    // PostgreSQL: ends every session of the database, as a restart of the database server
    // does; false on SQLite.
    bool EndOtherSessions() const { return m_test->TerminateOtherSessions(); }
    // A connection of its own holding every writer of the history out until it is rolled back (or
    // goes): SQLite's write lock (BEGIN IMMEDIATE, which in WAL mode is BEGIN EXCLUSIVE), a
    // PostgreSQL lock of the table; readers go on. None when it could not be taken.
    std::unique_ptr<ISqlDbLib> HoldWriters() const;

private:
    std::unique_ptr<TestDatabase> m_test;
    std::unique_ptr<ISqlDbLib> m_db;
    // A test's thread of its own (a register's message told meanwhile) may check rows too: the
    // connection serves one statement at a time.
    std::mutex m_lock;
    std::string m_logPath;
    bool m_ready = false;
    std::string m_why;
};

// The name of a backend for test parameters.
std::string BackendParamName(SqlBackend backend);

// A test case on each backend with a fresh database and the given server flags. A backend that
// is missing skips the case, and fails it under scripts/test.sh.
class SqlCase : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override;
    void TearDown() override;
    void Flags(bool section, bool quantity, bool credit = false);
    std::unique_ptr<SqlTestDb> db;
};

#define SQL_BACKENDS(suite)                                                                                  \
    INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql), \
                             [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); })
