// Stand-in for the schema create path until the ODBC branch's manager/data/database.cpp is
// merged; built only while that file is missing (manager/data/mdata.cmake).
#include "manager/data/database.h"

#include "common/logger.h"
#include "common/text.h"

// The SQL text is built before anything runs, so a table with no known columns fails here without
// a statement being sent. Indexes come last because they need the table to exist.
bool IDatabase::CreateTable(ISqlDbLib& db, const std::string& table) {
    std::string sql = BuildCreateTable(db.Dialect(), table);
    if (sql.empty() || !Run(db, sql)) return false;
    return CreateIndexes(db, table);
}

void IDatabase::ReportError(const std::string& text) { LogPrint("[RavlManager] %s", text.c_str()); }

// A null index list means there is nothing to create and counts as success. The first statement
// that fails ends the loop; indexes made before it are left for the caller's rollback.
bool IDatabase::CreateIndexes(ISqlDbLib& db, const std::string& table) {
    const std::vector<tagTableIndex>* indexes = GetTableIndexes(table);
    if (!indexes) return true;
    for (const tagTableIndex& x : *indexes)
        if (!Run(db, BuildCreateIndex(db.Dialect(), table, x))) return false;
    return true;
}

// The first table that fails triggers the rollback and the tables after it are not tried. An empty
// list still begins and commits a transaction.
bool IDatabase::RunInTransaction(ISqlDbLib& db, const std::vector<std::string>& tables) {
    if (!db.BeginTransaction()) return false;
    for (const std::string& t : tables)
        if (!CreateTable(db, t)) {
            db.Rollback();
            return false;
        }
    return db.Commit();
}

bool IDatabase::CreateSchema(ISqlDbLib& db) {
    std::vector<std::string> tables;
    GetTableList(tables);
    return RunInTransaction(db, tables);
}

bool IDatabase::CreateMissingTables(ISqlDbLib& db) {
    std::vector<std::string> tables, present, missing;
    GetTableList(tables);
    db.ReadCatalogTables(present);
    for (const std::string& t : tables) {
        bool found = false;
        // Names are compared without regard to case, so a catalog that lists "PLU" keeps "plu" out
        // of the missing list.
        for (const std::string& p : present) found = found || EqualsNoCase1251(p, t);
        if (!found) missing.push_back(t);
    }
    return RunInTransaction(db, missing);
}

// With withKeys false the identity and primary key parts are left out; forceNull makes the column
// NULL whatever its own nullable flag says.
std::string IDatabase::BuildColumnDef(const ISqlDialect& d, const tagTableColumn& c, bool withKeys, bool forceNull) {
    // Outside SQL Server the dialect writes the whole definition of an identity key, so the NULL,
    // IDENTITY and PRIMARY KEY parts below must not be added to it.
    if (withKeys && c.identity && c.key && d.Backend() != SqlBackend::SqlServer) return d.IdentityKeyColumn(c.name);
    std::string s = d.Ident(c.name) + " " + d.ColumnType(c.type, c.size, c.scale);
    s += (forceNull || c.nullable) ? " NULL" : " NOT NULL";
    if (withKeys) {
        if (c.identity) s += " IDENTITY (1, 1)";
        if (c.key) s += " PRIMARY KEY";
    }
    return s;
}

std::string IDatabase::BuildCreateTable(const ISqlDialect& d, std::string_view table) const {
    const std::vector<tagTableColumn>* columns = GetTableColumns(table);
    // The empty string is the signal for an unknown table; CreateTable turns it into a failure.
    if (!columns) return {};
    std::string s = "CREATE TABLE " + d.Table(table) + " (";
    for (size_t i = 0; i < columns->size(); ++i) s += (i ? ", " : "") + BuildColumnDef(d, (*columns)[i], true, false);
    return s + ")" + d.FileGroup();
}

std::string IDatabase::BuildCreateIndex(const ISqlDialect& d, std::string_view table, const tagTableIndex& x) {
    std::string cols;
    // For the columns "eqId, sFlag" SQL Server gets the names as they are written, while other
    // backends get each one through Ident.
    for (const std::string& c : SplitIndexColumns(x.columns)) cols += (cols.empty() ? "" : ", ") + (d.Backend() == SqlBackend::SqlServer ? c : d.Ident(c));
    // SQL Server needs index names to be unique only within a table, but SQLite and PostgreSQL
    // share them across the schema, hence the name made from both table and index there.
    return "CREATE INDEX " + (d.Backend() == SqlBackend::SqlServer ? "[" + std::string(x.name) + "]" : d.Ident(d.IndexName(table, x.name))) +
           " ON " + d.Table(table) + " (" + cols + ")" + d.FileGroup();
}

bool IDatabase::Run(ISqlDbLib& db, const std::string& sql) {
    bool ok = db.ExecuteSql(sql);
    // The cursor is closed after success and failure alike, before the error text is picked.
    // LastSqlError is used only when the diagnostic has no message.
    db.CloseCursor();
    if (!ok) ReportError(db.LastDiagnostic().message.empty() ? LastSqlError() : db.LastDiagnostic().message);
    return ok;
}

bool CRavlSchema::CreateTable(ISqlDbLib& db, const std::string& table) {
    if (!IDatabase::CreateTable(db, table)) return false;
    // Seed rows can go in only once the table exists. A failed insert makes the whole call fail,
    // so a caller in a transaction rolls the table back too.
    for (const tagSeedRow& row : SchemaSeedRows(table))
        if (!Run(db, BuildSeedInsert(db.Dialect(), table, row))) return false;
    return true;
}
void CRavlSchema::GetTableList(std::vector<std::string>& tables) const { tables = SchemaTableList(); }
const std::vector<tagTableColumn>* CRavlSchema::GetTableColumns(std::string_view t) const { return SchemaTableColumns(t); }
const std::vector<tagTableIndex>* CRavlSchema::GetTableIndexes(std::string_view t) const { return SchemaTableIndexes(t); }
std::string CRavlSchema::BuildSeedInsert(const ISqlDialect& d, std::string_view table, const tagSeedRow& row) {
    std::string cols, vals;
    for (size_t i = 0; i < row.columns.size(); ++i) {
        cols += (i ? ", " : "") + d.Ident(row.columns[i]);
        // Values are pasted in as finished SQL, so text must bring its own quotes: the first
        // documents row ends in VALUES (0, 'Продажа'). Columns and values pair up by position.
        vals += (i ? ", " : "") + row.values[i];
    }
    return "INSERT INTO " + d.Table(table) + " (" + cols + ") VALUES (" + vals + ")";
}
