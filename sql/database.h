#pragma once
// The schema engine: turns a schema (table list, column and index lists) into DDL for the
// connection's dialect and runs it. This file holds the create path (every table with its
// primary key, indexes and seed rows, in one transaction); the check and upgrade of an existing
// database (catalog compare, ALTER, index rebuild) build on the same renderers.
//
// Statements go through the connection's ISqlDbLib (8-bit text, converted at its edge).
#include <string>
#include <string_view>
#include <vector>

#include "sql/schema.h"
#include "sql/sql_db_lib.h"

class IDatabase {
public:
    virtual ~IDatabase() = default;

    // Creates one table with its primary key and indexes. Derived classes extend it (seed rows).
    virtual bool CreateTable(ISqlDbLib& db, const std::string& table);
    virtual void GetTableList(std::vector<std::string>& tables) const = 0;
    virtual const std::vector<tagTableColumn>* GetTableColumns(std::string_view table) const = 0;
    virtual const std::vector<tagTableIndex>* GetTableIndexes(std::string_view table) const = 0;
    // Indexes of the list orders on this backend (SchemaOrderIndexes): created with the table and
    // by an upgrade, never reported as a difference. None in the base.
    virtual const std::vector<tagTableIndex>* GetOrderIndexes(const ISqlDialect&, std::string_view) const {
        return nullptr;
    }

    // A database error: logged here; the manager's shell shows it to the user.
    virtual void ReportError(const std::string& text);

    // Every table of the list, in list order, inside one transaction; rolled back on failure.
    bool CreateSchema(ISqlDbLib& db);
    // Creates the tables of the list that do not exist yet (in one transaction), leaves the rest.
    bool CreateMissingTables(ISqlDbLib& db);

    // Index creation for a table (the primary key is declared with the columns).
    bool CreateIndexes(ISqlDbLib& db, const std::string& table);

    // Renderers (8-bit text). Empty when the schema has no column list for the table.
    std::string BuildCreateTable(const ISqlDialect& dialect, std::string_view table) const;
    static std::string BuildColumnDef(const ISqlDialect& dialect, const tagTableColumn& column, bool withKeys,
                                      bool forceNull);
    static std::string BuildCreateIndex(const ISqlDialect& dialect, std::string_view table, const tagTableIndex& index);

    // The existing columns and indexes of a table, read through the ODBC catalog and put in the
    // schema's terms (SQL Server type names; index rows reduced to their first column, primary = unique).
    static bool ReadColumns(ISqlDbLib& db, std::string_view table, std::vector<tagTableColumn>& columns);
    static bool ReadKeys(ISqlDbLib& db, std::string_view table, std::vector<tagTableIndex>& indexes);
    // Name, nullability and the dialect's type of a schema column against an existing one.
    static bool SameColumn(const ISqlDialect& dialect, const tagTableColumn& schema, const tagTableColumn& existing);

protected:
    // Runs one statement; on failure reports the last SQL error and returns false.
    bool Run(ISqlDbLib& db, const std::string& sql);
    bool RunInTransaction(ISqlDbLib& db, const std::vector<std::string>& tables);
};

// The system's schema (schema.h) with its seed rows: the schema source of the manager's
// configuration object and of the tests.
class CRavlSchema : public IDatabase {
public:
    bool CreateTable(ISqlDbLib& db, const std::string& table) override;
    void GetTableList(std::vector<std::string>& tables) const override;
    const std::vector<tagTableColumn>* GetTableColumns(std::string_view table) const override;
    const std::vector<tagTableIndex>* GetTableIndexes(std::string_view table) const override;
    const std::vector<tagTableIndex>* GetOrderIndexes(const ISqlDialect& dialect, std::string_view table) const override;

    static std::string BuildSeedInsert(const ISqlDialect& dialect, std::string_view table, const tagSeedRow& row);
};
