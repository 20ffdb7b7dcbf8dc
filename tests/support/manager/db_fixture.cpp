#include "tests/support/manager/db_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/format.h"
#include "common/reg_config.h"
#include "manager/data/ravl_config.h"
#include "common/registry.h"
#include "sql/schema.h"
#include "manager/data/schema_engine.h"

namespace {
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

SqlSettings PgServer() {
    SqlSettings s;
    s.driver = "PostgreSQL Unicode";
    s.serverName = Env("RAVLEN_PG_HOST") + ":" + Env("RAVLEN_PG_PORT");
    s.user = Env("RAVLEN_PG_USER");
    s.password = Env("RAVLEN_PG_PASSWORD");
    s.databaseName = "postgres";
    s.retry = false;
    return s;
}
}  // namespace

std::string BackendLabel(SqlBackend backend) { return backend == SqlBackend::Sqlite ? "Sqlite" : "Postgres"; }

bool ManagerTestDb::Available(SqlBackend backend) {
    return backend == SqlBackend::Sqlite || (!Env("RAVLEN_PG_HOST").empty() && !Env("RAVLEN_PG_PORT").empty());
}

ManagerTestDb::ManagerTestDb(SqlBackend backend) : m_backend(backend) {
    static std::atomic<int> counter{0};
    if (backend == SqlBackend::Sqlite) {
        m_settings.driver = "SQLite3";
        m_settings.serverName = m_dir.Path();
        m_settings.databaseName = "ravltest";
        m_settings.retry = false;
        return;
    }
    m_settings = PgServer();
    m_settings.databaseName = Format("RavlTest_%d_%d", static_cast<int>(getpid()), ++counter);
    ISqlDbLib server(PgServer());
    if (server.Connected()) Exec(server, "CREATE DATABASE " + m_settings.databaseName);
}

ManagerTestDb::~ManagerTestDb() { Drop(); }

void ManagerTestDb::Drop() {
    if (m_backend == SqlBackend::Sqlite) {
        std::remove(File().c_str());
        std::remove((File() + "-wal").c_str());
        std::remove((File() + "-shm").c_str());
        return;
    }
    ISqlDbLib server(PgServer());
    if (server.Connected()) server.ExecuteSql("DROP DATABASE IF EXISTS " + m_settings.databaseName + " WITH (FORCE)");
}

SqlSettings ManagerTestDb::ConfigSettings() const { return m_settings; }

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
    RegSetString(RegHive::LocalMachine, kManagerKey, "SQLDriver", s.driver);
}

std::string ManagerTestDb::File() const { return ISqlDbLib::SqliteFilePath(m_settings); }

std::unique_ptr<ISqlDbLib> ManagerTestDb::Connect() const { return std::make_unique<ISqlDbLib>(m_settings); }

bool Exec(ISqlDbLib& db, const std::string& sql) {
    bool ok = db.ExecuteSql(sql);
    db.CloseCursor();
    if (!ok) std::fprintf(stderr, "statement failed: %s\n  %s\n", sql.c_str(), db.LastDiagnostic().message.c_str());
    return ok;
}

std::string QueryText(ISqlDbLib& db, const std::string& sql) {
    std::string out;
    if (db.ExecuteSql(sql) && db.Fetch()) db.GetText(1, out);
    db.CloseCursor();
    return out;
}

long QueryCount(ISqlDbLib& db, const std::string& table) {
    return std::atol(QueryText(db, "SELECT COUNT(*) FROM " + db.Dialect().Table(table)).c_str());
}

bool InsertRow(ISqlDbLib& db, const std::string& table, const std::map<std::string, std::string>& values) {
    return InsertRow(db, table, values, CRavlSchema());
}

bool InsertRow(ISqlDbLib& db, const std::string& table, const std::map<std::string, std::string>& values,
               const IDatabase& schema) {
    const ISqlDialect& d = db.Dialect();
    const auto* columns = schema.GetTableColumns(table);
    if (!columns) return false;
    std::string names, literals;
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
