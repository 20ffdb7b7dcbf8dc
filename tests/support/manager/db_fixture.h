#pragma once
// The manager tests' helpers on the shared test database (tests/support/db): a fresh, empty
// database per test, in a folder of its own for SQLite (RAVLEN_ROOT stays the test's own) or on
// the private PostgreSQL cluster that scripts/test.sh starts (without it the PostgreSQL cases
// are skipped).
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "sql/database.h"
#include "sql/sql_db_lib.h"
#include "tests/support/db/test_database.h"
#include "tests/support/test_support.h"

class ManagerTestDb {
public:
    explicit ManagerTestDb(SqlBackend backend);
    // The database under the name the settings give (SQLDatabaseName) and the name PostgreSQL
    // holds it by, for a test of the documented settings ("Ravlen", which is ravlen there). Only
    // one test at a time may use a name.
    struct Named {
        std::string setting, onCluster;
    };
    ManagerTestDb(SqlBackend backend, const Named& name);
    ManagerTestDb(const ManagerTestDb&) = delete;
    ManagerTestDb& operator=(const ManagerTestDb&) = delete;

    static bool Available(SqlBackend backend);
    SqlBackend Backend() const { return m_backend; }
    // The manager tries a connection once: no retry.
    const SqlSettings& Settings() const { return m_settings; }
    // SQLite: the database file.
    std::string File() const { return m_db.SqliteFile(); }
    // The settings as the manager's configuration holds them (the cluster's password fits the 20
    // characters of SQLServerPassword).
    SqlSettings ConfigSettings() const { return m_settings; }
    // Writes them into the server's settings (under the current RAVLEN_ROOT) and the driver into
    // the manager's store.
    void WriteServerSettings() const;
    // A new connection (8-bit text).
    std::unique_ptr<ISqlDbLib> Connect() const;
    // Drops the database (PostgreSQL) or removes the file (SQLite) if it is there.
    void Drop() { m_db.Drop(); }
    TestDatabase& Database() { return m_db; }

private:
    SqlBackend m_backend;
    TestDatabase m_db;
    SqlSettings m_settings;
};

// Runs one statement; false (and the reason on the test's output) on failure.
bool Exec(ISqlDbLib& db, const std::string& sql);
// The first column of the first row as text ("" when there is no row).
std::string QueryText(ISqlDbLib& db, const std::string& sql);
long QueryCount(ISqlDbLib& db, const std::string& table);
// Inserts a row: the given values, every other NOT NULL column of the schema with its default.
bool InsertRow(ISqlDbLib& db, const std::string& table, const std::map<std::string, std::string>& values);
bool InsertRow(ISqlDbLib& db, const std::string& table, const std::map<std::string, std::string>& values,
               const IDatabase& schema);

std::string BackendLabel(SqlBackend backend);

// Skips a test whose backend is missing; under scripts/test.sh (RAVLEN_TEST=1) that is a failure.
#define REQUIRE_BACKEND(backend)                                                                       \
    if (!ManagerTestDb::Available(backend)) {                                                          \
        if (std::getenv("RAVLEN_TEST")) FAIL() << "no PostgreSQL cluster: scripts/test.sh starts one"; \
        GTEST_SKIP() << "no PostgreSQL cluster (scripts/test.sh starts one)";                          \
    }
