#pragma once
// Check and upgrade of an existing database against the schema of an IDatabase (its table list,
// column and index lists). The catalog is read through ODBC and normalised per backend into the
// schema's own terms (type name, size, scale, nullability), so a database built from the schema
// reports no difference on any backend (column normalisation: IDatabase::ReadColumns). An upgrade adds what is missing, changes what differs,
// drops what the schema does not know, and runs as one transaction that a failure rolls back.
//
// SQLite cannot alter a column in place: there the table is rebuilt (new table, rows copied,
// old table dropped, new one renamed, indexes created), inside the same transaction.
//
// Statement text is 8-bit (code page 1251) like the rest of the schema code.
#include <string>
#include <string_view>
#include <vector>

#include "sql/database.h"
#include "sql/sql_db_lib.h"

// One difference between the database and the schema.
struct SchemaDiff {
    enum Kind { MissingTable, MissingColumn, ChangedColumn, ExtraColumn, MissingKey, MissingIndex, ExtraIndex };
    Kind kind;
    std::string table;
    std::string name;     // column or index; empty for a table
    std::string detail;   // what the database has, for the log and the tests
};
const char* SchemaDiffKindName(SchemaDiff::Kind kind);

// An index as the catalog reports it (every column, in order).
struct ExistingIndex {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

// What the catalog says about one table.
struct ExistingTable {
    std::vector<tagTableColumn> columns;   // in the schema's terms (IDatabase::ReadColumns)
    std::vector<ExistingIndex> indexes;
};

// The upgrade of one table: its differences and the statements that remove them.
struct TablePlan {
    std::vector<SchemaDiff> diffs;
    std::vector<std::string> statements;
    bool rebuild = false;   // SQLite: the statements rebuild the table
};

class CSchemaEngine {
public:
    explicit CSchemaEngine(IDatabase& schema) : m_schema(schema) {}

    // The differences of the connected database, every table of the schema in list order.
    // False when the catalog cannot be read.
    bool Compare(ISqlDbLib& db, std::vector<SchemaDiff>& diffs);
    // Upgrades every table (missing ones are created with their seed rows) in one transaction;
    // on failure everything is rolled back and the error reported through the schema object.
    bool CheckSchema(ISqlDbLib& db);
    // The same without the transaction (the caller owns it).
    bool UpdateSchema(ISqlDbLib& db);
    bool UpdateTable(ISqlDbLib& db, const std::string& table);

    // Reads one table's columns and indexes from the catalog, normalised.
    static bool ReadTable(ISqlDbLib& db, std::string_view table, ExistingTable& out);
    static std::vector<ExistingIndex> GroupIndexes(const std::vector<SqlCatalogIndex>& rows);

    // The differences and statements for one existing table (no database needed).
    TablePlan PlanTable(const ISqlDialect& dialect, const std::string& table, const ExistingTable& existing) const;

    // The literal that fills a new NOT NULL column of the type, for the dialect.
    static std::string GetDefaultValue(const ISqlDialect& dialect, std::string_view type);

private:
    bool Report(ISqlDbLib& db, const std::string& what);
    void PlanColumns(const ISqlDialect& dialect, const std::string& table, const std::vector<tagTableColumn>& schema,
                     const ExistingTable& existing, TablePlan& plan) const;
    void PlanIndexes(const ISqlDialect& dialect, const std::string& table, const ExistingTable& existing,
                     bool tableRebuilt, TablePlan& plan) const;
    std::vector<std::string> RebuildStatements(const ISqlDialect& dialect, const std::string& table,
                                               const std::vector<tagTableColumn>& schema,
                                               const ExistingTable& existing) const;

    IDatabase& m_schema;
};

// The SQL Server native error number a failure stands for, whatever the backend: 207 (invalid
// column name), 911 / 4060 (the database does not exist or cannot be opened), else the driver's
// own number. SQLite and PostgreSQL errors are recognised by their SQLSTATE and message.
int ParseNativeError(SqlBackend backend, const SqlDiagnostic& diagnostic);
inline constexpr int kErrInvalidColumn = 207;
inline constexpr int kErrNoDatabase = 911;
inline constexpr int kErrCannotOpenDatabase = 4060;
