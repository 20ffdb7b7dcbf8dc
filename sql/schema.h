#pragma once
// The database schema: seventeen tables, their columns, indexes and the rows written into a table
// right after it is created. Constant data shared by the server's statements, the manager's
// recordsets and the schema engine; this is the only copy of the table list.
//
// Types are the SQL Server type names as designed ("dateTime" included); the dialect maps them
// for the other backends (ISqlDialect::ColumnType).
#include <string>
#include <string_view>
#include <vector>

struct tagTableColumn {
    std::string name;
    std::string type;      // SQL Server type name, compared without regard to case
    int size = -1;         // char/varchar length, numeric precision; -1 when the type takes none
    int scale = -1;        // numeric scale; -1 for none
    int nullable = 0;      // 1 = NULL allowed
    int key = 0;           // 1 = primary key
    int identity = 0;      // 1 = IDENTITY (1, 1)
};

struct tagTableIndex {
    std::string name;
    std::string columns;   // as inside CREATE INDEX's parentheses: "eqId, sFlag"
    int primary = 0;       // 1 = primary key (no index of the schema is)
};

// One seed statement: INSERT INTO table (columns) VALUES (values). Values are SQL literals in
// 8-bit text (code page 1251).
struct tagSeedRow {
    std::vector<std::string> columns;
    std::vector<std::string> values;
};

// The seventeen table names in creation order.
const std::vector<std::string>& SchemaTableList();
// The lists of a table (name compared without regard to case); null for a name not in the schema.
const std::vector<tagTableColumn>* SchemaTableColumns(std::string_view table);
// The whole numbers an integer column holds as designed, on every backend alike: tinyint 0 to
// 255, smallint and int their signed ranges. False for a column that is none of them.
bool IntegerColumnRange(std::string_view table, std::string_view column, long long& lowest, long long& highest);

// What a number column can hold, on every backend alike.
struct ColumnLimits {
    double lowest = 0;
    double highest = 0;
    int scale = 0;   // decimals the column keeps; 0 for the integer types
};
// numeric(p, s) holds p digits, s of them after the point (numeric(13, 2): up to
// ±99999999999.99); the integer types hold their range as IntegerColumnRange gives it. A column
// that is not in the schema or holds no numbers is a programming error (std::logic_error).
ColumnLimits NumberColumnLimits(std::string_view table, std::string_view column);
// Null for config, equipment, documents, operations, payments and names not in the schema.
const std::vector<tagTableIndex>* SchemaTableIndexes(std::string_view table);
// Indexes that serve the manager's list orders where the order is an expression (the goods
// list's length of the code): SQLite and PostgreSQL only, where such an index exists; SQL Server
// keeps the designed indexes alone. They come with the table and with an upgrade, but are not
// part of the designed key list: a database with or without them matches the schema. A column
// of the list may be "length(column)". Null for a table without one.
const std::vector<tagTableIndex>* SchemaOrderIndexes(std::string_view table);
// The seed rows of config, documents, operations and payments; empty for every other table.
const std::vector<tagSeedRow>& SchemaSeedRows(std::string_view table);

// The index's column list split at the commas, blanks trimmed.
std::vector<std::string> SplitIndexColumns(std::string_view columns);
