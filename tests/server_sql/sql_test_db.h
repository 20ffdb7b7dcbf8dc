#pragma once
// A database with the system's tables for one test, on SQLite (a file in a private RAVLEN_ROOT)
// or on the private PostgreSQL cluster that scripts/test.d/postgres.sh starts (RAVLEN_PG_*;
// the PostgreSQL cases are skipped without it). The process's SQL settings point at it, so
// every CSqlManager made while it lives connects to it.
#include <memory>
#include <string>

#include "server/core/sql_db_lib.h"
#include "tests/support/test_support.h"

class SqlTestDb {
public:
    // Creates a fresh set of tables; Ready() is false (with Why()) when the backend is missing.
    explicit SqlTestDb(SqlBackend backend);
    ~SqlTestDb();
    bool Ready() const { return m_ready; }
    const std::string& Why() const { return m_why; }
    const SqlSettings& Settings() const { return m_settings; }

    // A connection of the test's own, for arranging rows and checking results (8-bit text).
    ISqlDbLib& Db() { return *m_db; }
    bool Exec(const std::string& sql);
    // The first column of the first row as text ("" for NULL or no row).
    std::string Scalar(const std::string& sql);
    double Number(const std::string& sql);
    long Count(const std::string& sql) { return long(Number(sql)); }

private:
    bool CreateTables();

    SqlBackend m_backend;
    std::unique_ptr<TempRoot> m_root;
    SqlSettings m_settings;
    std::unique_ptr<ISqlDbLib> m_db;
    bool m_ready = false;
    std::string m_why;
};

// The name of a backend for test parameters.
std::string BackendParamName(SqlBackend backend);

#include <gtest/gtest.h>

#include "server/core/server_sql_flags.h"

// A test case on each backend with a fresh database and the given server flags.
class SqlCase : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override {
        db = std::make_unique<SqlTestDb>(GetParam());
        if (!db->Ready()) GTEST_SKIP() << db->Why();
        SetServerSqlFlags(ServerSqlFlags{});
    }
    void TearDown() override { SetServerSqlFlags(ServerSqlFlags{}); }
    void Flags(bool section, bool quantity, bool credit = false) {
        ServerSqlFlags f;
        f.enableSection = section;
        f.enableQuantity = quantity;
        f.enableCredit = credit;
        f.penny = true;
        SetServerSqlFlags(f);
    }
    std::unique_ptr<SqlTestDb> db;
};

#define SQL_BACKENDS(suite)                                                                                  \
    INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql), \
                             [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); })
