/*
 * Renders CREATE TABLE, CREATE INDEX and seed INSERT statements from the schema lists through a
 * dialect, runs them on a connection, and reads an existing database's catalog back into the same
 * column and index types. Creation picks a list of tables, opens one transaction and calls the
 * virtual CreateTable for each, so whatever a derived class adds to a table shares that
 * transaction. A false from a statement travels up to RunInTransaction, which rolls back. The
 * builders only produce text and run nothing themselves.
 */
#include "sql/database.h"

#include <algorithm>
#include <cctype>

#include "common/logger.h"
#include "common/text.h"

namespace {

std::string JoinIdents(const ISqlDialect& dialect, const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += dialect.Ident(names[i]);
    }
    return out;
}

// The schema's spelling of a table name given in any case (the name itself when unknown).
std::string SchemaName(const std::vector<std::string>& tables, std::string_view table) {
    // The names are compared without regard to case, and the first match wins.
    for (const std::string& t : tables)
        if (EqualsNoCase1251(t, table)) return t;
    return std::string(table);
}

std::string LowerAscii(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "numeric(13,2)" -> numeric, 13, 2; "INTEGER" -> integer, -1, -1.
void ParseDeclaredType(const std::string& declared, std::string& type, int& size, int& scale) {
    // -1 stands for "not given", the same mark the schema's column makers use.
    size = scale = -1;
    size_t open = declared.find('(');
    // Without a parenthesis open is npos, and substr then takes the whole text.
    type = LowerAscii(declared.substr(0, open));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    if (open == std::string::npos) return;
    // atoi stops at the first non-digit, so for "numeric(13,2)" it reads 13 here and 2 after the
    // comma.
    size = std::atoi(declared.c_str() + open + 1);
    size_t comma = declared.find(',', open);
    if (comma != std::string::npos) scale = std::atoi(declared.c_str() + comma + 1);
}

// A catalog column in the schema's terms: SQL Server type names, size and scale only where the
// type takes them.
tagTableColumn Normalize(SqlBackend backend, const SqlCatalogColumn& c) {
    // Only name, nullability, type, size and scale are filled from the catalog; the key and
    // identity flags are not read here.
    tagTableColumn out;
    out.name = c.name;
    out.nullable = c.nullable ? 1 : 0;
    std::string type;
    int size = -1, scale = -1;
    if (backend == SqlBackend::Sqlite) {
        // For SQLite the size and scale are taken from the declared type text, not from the
        // catalog's size fields.
        ParseDeclaredType(c.typeName, type, size, scale);
        if (type == "integer") type = "int";
        if (type == "blob") type = "image";
    } else {
        // The first word: SQL Server reports "int identity".
        type = LowerAscii(c.typeName.substr(0, c.typeName.find(' ')));
        static const std::pair<const char*, const char*> kNames[] = {
            {"int4", "int"}, {"integer", "int"}, {"int2", "smallint"}, {"bpchar", "char"},
            {"timestamp", "datetime"}, {"bytea", "image"}, {"bool", "bit"}};
        // The loop goes on after a match. This works because no target name is also a source name;
        // a new pair must keep to that or a type could be renamed twice.
        for (const auto& [from, to] : kNames)
            if (type == from) type = to;
        // Other types keep -1 even if the catalog reports a size for them, as the schema's own int
        // or datetime columns do.
        if (type == "char" || type == "varchar") size = static_cast<int>(c.size);
        if (type == "numeric" || type == "decimal") {
            size = static_cast<int>(c.size);
            scale = c.scale;
        }
    }
    out.type = type;
    out.size = size;
    out.scale = scale;
    return out;
}

}  // namespace

// ---------------------------------------------------------------- renderers

std::string IDatabase::BuildColumnDef(const ISqlDialect& dialect, const tagTableColumn& column, bool withKeys,
                                      bool forceNull) {
    const bool sqlServer = dialect.Backend() == SqlBackend::SqlServer;
    // Here the dialect supplies the entire definition, so the nullability, identity and key
    // clauses below are not added and forceNull has no effect.
    if (withKeys && column.identity && !sqlServer) return dialect.IdentityKeyColumn(column.name);
    std::string def = dialect.Ident(column.name) + " " + dialect.ColumnType(column.type, column.size, column.scale);
    // forceNull makes a column nullable even where the schema says NOT NULL.
    def += (forceNull || column.nullable) ? " NULL" : " NOT NULL";
    if (withKeys) {
        // Reached only for SQL Server, as other backends have already returned for an identity
        // column. A key without identity, such as documentType, gets just PRIMARY KEY on every
        // backend.
        if (column.identity) def += " IDENTITY (1, 1)";
        if (column.key) def += " PRIMARY KEY";
    }
    return def;
}

std::string IDatabase::BuildCreateTable(const ISqlDialect& dialect, std::string_view table) const {
    const std::vector<tagTableColumn>* columns = GetTableColumns(table);
    // CreateTable takes the empty text as failure and sends nothing to the database.
    if (!columns || columns->empty()) return {};
    std::string sql = "CREATE TABLE " + dialect.Table(table) + " (";
    for (size_t i = 0; i < columns->size(); ++i) {
        if (i) sql += ", ";
        sql += BuildColumnDef(dialect, (*columns)[i], true, false);
    }
    return sql + ")" + dialect.FileGroup();
}

std::string IDatabase::BuildCreateIndex(const ISqlDialect& dialect, std::string_view table, const tagTableIndex& index) {
    std::string columns;
    // SQL Server gets the schema's column text unchanged, and the loop below then runs over an
    // empty list. Other backends have the text split and each name quoted on its own.
    if (dialect.Backend() == SqlBackend::SqlServer) columns = index.columns;
    for (const std::string& c : dialect.Backend() == SqlBackend::SqlServer ? std::vector<std::string>()
                                                                          : SplitIndexColumns(index.columns)) {
        if (!columns.empty()) columns += ", ";
        // Quoting the whole of "length(plu)" would turn the call into a column name, so only the
        // argument is quoted. That text has 11 characters: 7 for "length(", 1 for the closing
        // bracket, leaving substr(7, 3) = "plu". A size above 8 ensures the argument is not empty.
        const bool length = c.size() > 8 && Lower1251(c.substr(0, 7)) == "length(" && c.back() == ')';
        columns += length ? "length(" + dialect.Ident(c.substr(7, c.size() - 8)) + ")" : dialect.Ident(c);
    }
    return "CREATE INDEX " + dialect.Ident(dialect.IndexName(table, index.name)) + " ON " + dialect.Table(table) + " (" +
           columns + ")" + dialect.FileGroup();
}

// ---------------------------------------------------------------- create path

void IDatabase::ReportError(const std::string& text) { WriteLog("[RavlManager] " + text); }

bool IDatabase::Run(ISqlDbLib& db, const std::string& sql) {
    bool ok = db.ExecuteSql(sql);
    // The cursor is closed after success and failure alike, before the next statement uses the
    // connection.
    db.CloseCursor();
    if (!ok) ReportError(LastSqlError());
    return ok;
}

bool IDatabase::CreateIndexes(ISqlDbLib& db, const std::string& table) {
    // Either list may be null, which means no such indexes. The first index that fails stops the
    // work, and the caller's transaction decides what happens to those already made.
    for (const auto* indexes : {GetTableIndexes(table), GetOrderIndexes(db.Dialect(), table)})
        if (indexes)
            for (const tagTableIndex& index : *indexes)
                if (!Run(db, BuildCreateIndex(db.Dialect(), table, index))) return false;
    return true;
}

bool IDatabase::CreateTable(ISqlDbLib& db, const std::string& table) {
    std::string sql = BuildCreateTable(db.Dialect(), table);
    // The table has to exist before its indexes can be created.
    if (sql.empty() || !Run(db, sql)) return false;
    return CreateIndexes(db, table);
}

bool IDatabase::RunInTransaction(ISqlDbLib& db, const std::vector<std::string>& tables) {
    // When there is no connection or the transaction does not begin, nothing has been started and
    // so nothing is rolled back.
    if (!db.Connected() || !db.BeginTransaction()) return false;
    for (const std::string& table : tables) {
        if (!CreateTable(db, table)) {
            // The rollback covers the tables made earlier in the loop too, not just the one that
            // failed.
            db.Rollback();
            return false;
        }
    }
    return db.Commit();
}

bool IDatabase::CreateSchema(ISqlDbLib& db) {
    std::vector<std::string> tables;
    GetTableList(tables);
    return RunInTransaction(db, tables);
}

bool IDatabase::CreateMissingTables(ISqlDbLib& db) {
    std::vector<std::string> tables, existing, missing;
    GetTableList(tables);
    // The catalog is read before the transaction begins; if that fails, no table is created.
    if (!db.ReadCatalogTables(existing)) return false;
    for (const std::string& t : tables) {
        bool found = false;
        // Only the name is compared, so a table that exists with different columns counts as
        // present and is left as it is.
        for (const std::string& e : existing) found = found || EqualsNoCase1251(t, e);
        if (!found) missing.push_back(t);
    }
    return RunInTransaction(db, missing);
}

// ---------------------------------------------------------------- catalog

bool IDatabase::ReadColumns(ISqlDbLib& db, std::string_view table, std::vector<tagTableColumn>& columns) {
    // Results are appended to the caller's vector, which is not cleared first; a failed catalog
    // read leaves it untouched.
    std::vector<SqlCatalogColumn> catalog;
    if (!db.ReadCatalogColumns(table, catalog)) return false;
    for (const SqlCatalogColumn& c : catalog) columns.push_back(Normalize(db.Dialect().Backend(), c));
    return true;
}

bool IDatabase::ReadKeys(ISqlDbLib& db, std::string_view table, std::vector<tagTableIndex>& indexes) {
    std::vector<SqlCatalogIndex> catalog;
    if (!db.ReadCatalogIndexes(table, catalog)) return false;
    // Being static, this method cannot call the virtual GetOrderIndexes, so it asks the schema
    // directly, whatever the backend.
    const std::vector<tagTableIndex>* orders = SchemaOrderIndexes(table);
    for (const SqlCatalogIndex& x : catalog) {
        // The list-order indexes are no part of the designed key list.
        const bool order = orders && std::any_of(orders->begin(), orders->end(), [&](const tagTableIndex& o) {
            return EqualsNoCase1251(x.name, db.Dialect().IndexName(table, o.name));
        });
        // A catalog index has one row per column, and seq 1 keeps the first. The history index
        // over eqId and sFlag thus comes back as one entry holding only its first column.
        if (x.seq == 1 && !order) indexes.push_back({x.name, x.column, x.unique ? 1 : 0});
    }
    return true;
}

// Types are compared as the dialect renders them, so two spellings that give the same type text
// count as equal. Key and identity are not compared.
bool IDatabase::SameColumn(const ISqlDialect& dialect, const tagTableColumn& schema, const tagTableColumn& existing) {
    return EqualsNoCase1251(schema.name, existing.name) && schema.nullable == existing.nullable &&
           dialect.ColumnType(schema.type, schema.size, schema.scale) ==
               dialect.ColumnType(existing.type, existing.size, existing.scale);
}

// ---------------------------------------------------------------- the system's schema

void CRavlSchema::GetTableList(std::vector<std::string>& tables) const { tables = SchemaTableList(); }

const std::vector<tagTableColumn>* CRavlSchema::GetTableColumns(std::string_view table) const {
    return SchemaTableColumns(table);
}

const std::vector<tagTableIndex>* CRavlSchema::GetTableIndexes(std::string_view table) const {
    return SchemaTableIndexes(table);
}

const std::vector<tagTableIndex>* CRavlSchema::GetOrderIndexes(const ISqlDialect& dialect, std::string_view table) const {
    // SQL Server does not accept an expression such as length(plu) as an index column, and
    // BuildCreateIndex would pass that text through unchanged, so no order index is offered there.
    return dialect.Backend() == SqlBackend::SqlServer ? nullptr : SchemaOrderIndexes(table);
}

// Values go into the statement as they stand, so each must already be an SQL literal, with text in
// quotes as Named() prepares it. The row's columns and values must match in number and order.
std::string CRavlSchema::BuildSeedInsert(const ISqlDialect& dialect, std::string_view table, const tagSeedRow& row) {
    std::string values;
    for (size_t i = 0; i < row.values.size(); ++i) {
        if (i) values += ", ";
        values += row.values[i];
    }
    return "INSERT INTO " + dialect.Table(SchemaName(SchemaTableList(), table)) + " (" +
           JoinIdents(dialect, row.columns) + ") VALUES (" + values + ")";
}

bool CRavlSchema::CreateTable(ISqlDbLib& db, const std::string& table) {
    // The base call makes the table and its indexes first, since the seed rows need the table. A
    // failed insert returns false, and RunInTransaction then undoes the table as well.
    if (!IDatabase::CreateTable(db, table)) return false;
    for (const tagSeedRow& row : SchemaSeedRows(table))
        if (!Run(db, BuildSeedInsert(db.Dialect(), table, row))) return false;
    return true;
}
