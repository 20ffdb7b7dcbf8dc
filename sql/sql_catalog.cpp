// Catalog reads (tables, columns, indexes) as the driver reports them, for the manager's schema
// check. Apart because they use the catalog functions instead of statement text, with the
// schema and name case of each backend.
#include "sql/sql_db_lib.h"

#include <cctype>

#include "sql/odbc_handle.h"

// Runs one ODBC catalog function per reader on the object's own statement and walks the result row
// by row into the caller's vector. Each reader first closes the open cursor and makes sure a
// connection is leased, then narrows the request with the backend's schema and, for a single
// table, its name in the backend's case. Rows are appended, so earlier contents of the vector
// stay. A false return means the lease or the catalog call failed.
std::string ISqlDbLib::CatalogSchema() const {
    switch (m_dialect->Backend()) {
    case SqlBackend::PostgreSql: return "public";
    case SqlBackend::SqlServer: return "dbo";
    case SqlBackend::Sqlite: break;
    }
    // Empty means no schema filter: the readers then pass a null pointer with length 0.
    return {};
}

std::string ISqlDbLib::CatalogName(std::string_view table) const {
    std::string name = In(table);
    // PostgreSQL stores unquoted names in lower case, so "Users" has to be looked up as "users".
    if (m_dialect->Backend() == SqlBackend::PostgreSql)
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// On NULL or an error the value stays untouched, so callers assign a field only on true and
// otherwise keep its default.
bool ISqlDbLib::GetNumber(int column, long& value) {
    SQLINTEGER number = 0;
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(Stmt().Get(), static_cast<SQLUSMALLINT>(column), SQL_C_SLONG, &number, 0, &indicator);
    if (CheckError(rc, SQL_HANDLE_STMT, Stmt().Get()) || indicator == SQL_NULL_DATA) return false;
    value = number;
    return true;
}

bool ISqlDbLib::ReadCatalogTables(std::vector<std::string>& tables) {
    CloseCursor();
    if (!Lease() || !Stmt()) return false;
    std::string schema = CatalogSchema();
    std::string type = "TABLE";
    SQLRETURN rc = SQLTables(Stmt().Get(), nullptr, 0, schema.empty() ? nullptr : OdbcText(schema), schema.empty() ? 0 : SQL_NTS,
                             nullptr, 0, OdbcText(type), SQL_NTS);
    if (CheckError(rc, SQL_HANDLE_STMT, Stmt().Get())) return false;
    while (Fetch()) {
        std::string name;
        GetText(3, name);
        // SQLite reserves this prefix for its internal tables, such as sqlite_sequence; searching
        // from position 0 matches it only at the start.
        if (m_dialect->Backend() == SqlBackend::Sqlite && name.rfind("sqlite_", 0) == 0) continue;
        tables.push_back(name);
    }
    CloseCursor();
    return true;
}

bool ISqlDbLib::ReadCatalogColumns(std::string_view table, std::vector<SqlCatalogColumn>& columns) {
    CloseCursor();
    if (!Lease() || !Stmt()) return false;
    std::string schema = CatalogSchema();
    std::string name = CatalogName(table);
    SQLRETURN rc = SQLColumns(Stmt().Get(), nullptr, 0, schema.empty() ? nullptr : OdbcText(schema), schema.empty() ? 0 : SQL_NTS,
                              OdbcText(name), SQL_NTS, nullptr, 0);
    if (CheckError(rc, SQL_HANDLE_STMT, Stmt().Get())) return false;
    while (Fetch()) {
        SqlCatalogColumn c;
        long number = 0;
        // Columns are read in ascending order, since SQLGetData need not support going back.
        GetText(3, c.table);
        GetText(4, c.name);
        if (GetNumber(5, number)) c.dataType = static_cast<int>(number);
        GetText(6, c.typeName);
        if (GetNumber(7, number)) c.size = number;
        if (GetNumber(9, number)) c.scale = static_cast<int>(number);
        // A driver that reports nullability as unknown counts as nullable.
        if (GetNumber(11, number)) c.nullable = number != SQL_NO_NULLS;
        columns.push_back(std::move(c));
    }
    CloseCursor();
    return true;
}

bool ISqlDbLib::ReadCatalogIndexes(std::string_view table, std::vector<SqlCatalogIndex>& indexes) {
    CloseCursor();
    if (!Lease() || !Stmt()) return false;
    std::string schema = CatalogSchema();
    std::string name = CatalogName(table);
    SQLRETURN rc = SQLStatistics(Stmt().Get(), nullptr, 0, schema.empty() ? nullptr : OdbcText(schema),
                                 schema.empty() ? 0 : SQL_NTS, OdbcText(name), SQL_NTS, SQL_INDEX_ALL, SQL_QUICK);
    if (CheckError(rc, SQL_HANDLE_STMT, Stmt().Get())) return false;
    while (Fetch()) {
        SqlCatalogIndex x;
        long number = 0;
        GetText(3, x.table);
        // The driver reports NON_UNIQUE, so false there means a unique index.
        if (GetNumber(4, number)) x.unique = number == SQL_FALSE;
        GetText(6, x.name);
        // A statistics row describes the table itself, not an index.
        if (GetNumber(7, number) && number == SQL_TABLE_STAT) continue;
        // An index over (a, b) arrives as two rows with the same name and positions 1 and 2.
        if (GetNumber(8, number)) x.seq = static_cast<int>(number);
        GetText(9, x.column);
        if (!x.name.empty()) indexes.push_back(std::move(x));
    }
    CloseCursor();
    return true;
}
