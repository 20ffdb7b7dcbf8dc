/*
 * Sets up a database of the chosen backend for a manager test and offers small helpers that run
 * SQL on it. The constructor takes the connection settings from the shared TestDatabase; Connect
 * opens connections with them and WriteServerSettings stores them where the programs look.
 * InsertRow builds its statement from the schema and runs it through Exec, and QueryCount reads
 * through QueryText. Both Exec and QueryText close the cursor before returning, so one connection
 * serves call after call.
 */
#include "tests/support/manager/db_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "common/format.h"
#include "common/reg_config.h"
#include "manager/data/ravl_config.h"
#include "common/registry.h"
#include "sql/schema.h"
#include "manager/data/schema_engine.h"

std::string BackendLabel(SqlBackend backend) { return backend == SqlBackend::Sqlite ? "Sqlite" : "Postgres"; }

bool ManagerTestDb::Available(SqlBackend backend) {
    return backend == SqlBackend::Sqlite || FindPgCluster().has_value();
}

// An empty Named leaves the database name that m_db chose.
ManagerTestDb::ManagerTestDb(SqlBackend backend) : ManagerTestDb(backend, Named{}) {}

// m_settings is filled from m_db, so the class must declare m_db before it.
ManagerTestDb::ManagerTestDb(SqlBackend backend, const Named& name)
    : m_backend(backend),
      m_db(backend == SqlBackend::Sqlite ? TestBackend::Sqlite : TestBackend::Postgres, TestDbPlace::OwnFolder,
           name.onCluster),
      m_settings(m_db.Settings()) {
    m_settings.retry = false;
    // A constructor cannot use ASSERT_TRUE, which returns; the failure is recorded and the object
    // still gets built.
    if (!m_db.Ready()) ADD_FAILURE() << m_db.Problem();
    if (!name.setting.empty()) m_settings.databaseName = name.setting;
}

void ManagerTestDb::WriteServerSettings() const {
    SqlSettings s = ConfigSettings();
    CRegConfig config;
    config.WriteDefaults();
    config.Load();
    config.Set(CRegConfig::SQLServerName, s.serverName);
    config.Set(CRegConfig::SQLServerUser, s.user);
    config.Set(CRegConfig::SQLServerPassword, s.password);
    config.Set(CRegConfig::SQLDatabaseName, s.databaseName);
    config.Save();
    // The server's own driver too, as an installed server has it: a changed login is tried with
    // it before it is stored.
    RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLDriver", s.driver);
    RegSetString(RegHive::LocalMachine, kManagerKey, "SQLDriver", s.driver);
}

std::unique_ptr<ISqlDbLib> ManagerTestDb::Connect() const { return std::make_unique<ISqlDbLib>(m_settings); }

bool Exec(ISqlDbLib& db, const std::string& sql) {
    bool ok = db.ExecuteSql(sql);
    db.CloseCursor();
    if (!ok) std::fprintf(stderr, "statement failed: %s\n  %s\n", sql.c_str(), db.LastDiagnostic().message.c_str());
    return ok;
}

std::string QueryText(ISqlDbLib& db, const std::string& sql) {
    std::string out;
    // A failed statement and an empty result both give "", and neither is reported.
    if (db.ExecuteSql(sql) && db.Fetch()) db.GetText(1, out);
    db.CloseCursor();
    return out;
}

long QueryCount(ISqlDbLib& db, const std::string& table) {
    // atol makes 0 of an empty text, so a failed query looks like an empty table.
    return std::atol(QueryText(db, "SELECT COUNT(*) FROM " + db.Dialect().Table(table)).c_str());
}

bool InsertRow(ISqlDbLib& db, const std::string& table, const std::map<std::string, std::string>& values) {
    return InsertRow(db, table, values, CRavlSchema());
}

bool InsertRow(ISqlDbLib& db, const std::string& table, const std::map<std::string, std::string>& values,
               const IDatabase& schema) {
    // Values go into the statement as they are, so the caller writes them as SQL literals, with
    // text already quoted.
    const ISqlDialect& d = db.Dialect();
    const auto* columns = schema.GetTableColumns(table);
    if (!columns) return false;
    std::string names, literals;
    // The walk follows the schema's columns: a key in `values` that matches none of them is
    // ignored.
    for (const tagTableColumn& c : *columns) {
        auto it = values.find(c.name);
        std::string value;
        if (it != values.end()) value = it->second;
        else if (!c.nullable && !c.identity) value = CSchemaEngine::GetDefaultValue(d, c.type);
        else continue;
        names += (names.empty() ? "" : ", ") + d.Ident(c.name);
        literals += (literals.empty() ? "" : ", ") + value;
    }
    return Exec(db, "INSERT INTO " + d.Table(table) + " (" + names + ") VALUES (" + literals + ")");
}
