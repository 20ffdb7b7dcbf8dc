/*
 * Checks the database schema at three levels: the model's tables, columns and indexes, the SQL
 * text built from them, and what a real database holds after that text has run. The plain tests
 * compare the model and the statements with literals and need no server. The parameterized ones
 * create the schema through ISqlDbLib, then read it back through the catalog readers and through
 * the fixture's own queries. The closing comparison builds the schema on both backends and matches
 * their descriptions line by line. Russian literals are in code page 1251, so they are converted
 * to UTF-8 before they are compared with query results.
 */
#include "sql/schema.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "sql/database.h"
#include "tests/support/db/test_database.h"

namespace {

// PostgreSQL folds names to lower case and SQLite keeps them as written, so names are lowered
// before they are compared. The unsigned cast matters because std::tolower is undefined for
// negative values.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---------------------------------------------------------------- the model

TEST(Schema, ListsTheSeventeenTablesInCreationOrder) {
    // The order counts as well as the names, since vectors are compared element by element; a new
    // table must be entered here at its place of creation.
    const std::vector<std::string> expected = {"config",  "equipment", "plu",       "markers",    "history",  "offlineplu",
                                               "ticket",  "client",    "events",    "label",      "discounts", "documents",
                                               "operations", "payments", "clientDiscount", "offlineclient", "commandDone"};
    EXPECT_EQ(SchemaTableList(), expected);
    std::vector<std::string> viaEngine;
    CRavlSchema().GetTableList(viaEngine);
    EXPECT_EQ(viaEngine, expected);
}

TEST(Schema, LooksUpTablesWithoutRegardToCase) {
    const auto* upper = SchemaTableColumns("CLIENTDISCOUNT");
    ASSERT_NE(upper, nullptr);
    // Compares pointers: both spellings must lead to the same column list, not to two equal ones.
    EXPECT_EQ(upper, SchemaTableColumns("clientDiscount"));
    EXPECT_EQ((*upper)[0].name, "discountId");
    EXPECT_EQ(SchemaTableColumns("nosuch"), nullptr);
    // A table without indexes and an unknown table both give a null pointer, so callers must test
    // for it before they dereference.
    for (const char* t : {"config", "equipment", "documents", "operations", "payments", "nosuch"})
        EXPECT_EQ(SchemaTableIndexes(t), nullptr) << t;
    ASSERT_NE(SchemaTableIndexes("History"), nullptr);
    EXPECT_EQ((*SchemaTableIndexes("history"))[0].columns, "eqId, sFlag");
    // The blank after the comma must not become part of the second column's name.
    EXPECT_EQ(SplitIndexColumns("eqId, sFlag"), (std::vector<std::string>{"eqId", "sFlag"}));
}

TEST(Schema, EveryTableButTheThreeNameTablesHasAnIdentityKeyFirst) {
    for (const std::string& t : SchemaTableList()) {
        const auto& first = SchemaTableColumns(t)->front();
        // These three tables are keyed by a tinyint code that the seed rows supply, so their key
        // is no identity.
        bool named = t == "documents" || t == "operations" || t == "payments";
        EXPECT_EQ(first.key, 1) << t;
        EXPECT_EQ(first.identity, named ? 0 : 1) << t;
        EXPECT_EQ(first.type, named ? "tinyint" : "int") << t;
        // No later column may be a key, which keeps each primary key to a single column.
        for (size_t i = 1; i < SchemaTableColumns(t)->size(); ++i) EXPECT_EQ((*SchemaTableColumns(t))[i].key, 0);
    }
    // Adding a column to one of these three tables means changing its count here.
    EXPECT_EQ(SchemaTableColumns("equipment")->size(), 22u);
    EXPECT_EQ(SchemaTableColumns("plu")->size(), 20u);
    EXPECT_EQ(SchemaTableColumns("history")->size(), 21u);
}

// ---------------------------------------------------------------- the SQL Server text

TEST(SchemaTsql, ColumnDefinitionsAreTheDesignedText) {
    const ISqlDialect& t = DialectFor(SqlBackend::SqlServer);
    // Returns a copy of the named column. A misspelt column gives an empty one and shows up as a
    // text mismatch, but the table must exist, as its pointer is dereferenced unchecked.
    auto col = [](const char* table, const char* name) {
        for (const auto& c : *SchemaTableColumns(table))
            if (c.name == name) return c;
        return tagTableColumn{};
    };
    EXPECT_EQ(IDatabase::BuildColumnDef(t, col("config", "cfgId"), true, false),
              "[cfgId] [int] NOT NULL IDENTITY (1, 1) PRIMARY KEY");
    EXPECT_EQ(IDatabase::BuildColumnDef(t, col("plu", "price"), true, false), "[price] [numeric] (13, 2) NOT NULL");
    EXPECT_EQ(IDatabase::BuildColumnDef(t, col("plu", "sectionId"), true, false), "[sectionId] [varchar] (4) NOT NULL");
    EXPECT_EQ(IDatabase::BuildColumnDef(t, col("config", "acl"), true, false), "[acl] [image] NULL");
    EXPECT_EQ(IDatabase::BuildColumnDef(t, col("plu", "bDate"), false, false), "[bDate] [dateTime] NULL");
    // With the two flags the other way round, the same key column loses NOT NULL, IDENTITY and
    // PRIMARY KEY and becomes a plain nullable int.
    EXPECT_EQ(IDatabase::BuildColumnDef(t, col("config", "cfgId"), false, true), "[cfgId] [int] NULL");
}

TEST(SchemaTsql, CreateTableIndexAndSeedStatementsAreTheDesignedText) {
    const ISqlDialect& t = DialectFor(SqlBackend::SqlServer);
    CRavlSchema schema;
    EXPECT_EQ(schema.BuildCreateTable(t, "config"),
              "CREATE TABLE [dbo].[config] ([cfgId] [int] NOT NULL IDENTITY (1, 1) PRIMARY KEY, [enableSection] [tinyint] "
              "NOT NULL, [enableQuantity] [tinyint] NOT NULL, [enableCredit] [tinyint] NOT NULL, [penny] [tinyint] NOT "
              "NULL, [historyDays] [smallint] NOT NULL, [acl] [image] NULL) ON [PRIMARY]");
    EXPECT_EQ(schema.BuildCreateTable(t, "documents"),
              "CREATE TABLE [dbo].[documents] ([documentType] [tinyint] NOT NULL PRIMARY KEY, [documentName] [varchar] "
              "(40) NULL) ON [PRIMARY]");
    // An unknown table gives an empty statement instead of an error.
    EXPECT_EQ(schema.BuildCreateTable(t, "nosuch"), "");
    EXPECT_EQ(IDatabase::BuildCreateIndex(t, "history", (*SchemaTableIndexes("history"))[0]),
              "CREATE INDEX [eqId_sFlag] ON [dbo].[history] (eqId, sFlag) ON [PRIMARY]");
    // The row names neither cfgId, which the server numbers itself, nor acl, which may stay NULL.
    EXPECT_EQ(CRavlSchema::BuildSeedInsert(t, "config", SchemaSeedRows("config")[0]),
              "INSERT INTO [dbo].[config] ([enableSection], [enableQuantity], [enableCredit], [penny], [historyDays]) "
              "VALUES (0, 0, 0, 1, 45)");
    // The table is asked for as "Documents" but written in the schema's own spelling; row 3 is the
    // one with documentType 3.
    EXPECT_EQ(CRavlSchema::BuildSeedInsert(t, "Documents", SchemaSeedRows("documents")[3]),
              "INSERT INTO [dbo].[documents] ([documentType], [documentName]) VALUES (3, 'Аннулирование продажи')");
    EXPECT_EQ(t.UseDatabase("Ravlen"), "USE Ravlen");
    // A name that is not a plain identifier is bracketed and its "]" doubled, so the text after it
    // stays part of the name and does not start a second statement.
    EXPECT_EQ(t.UseDatabase("x]; DROP DATABASE y"), "USE [x]]; DROP DATABASE y]");
}

// SQL Server keeps index names apart per table, while SQLite and PostgreSQL do not. There the
// table name goes in front: eqId_sFlag of history becomes history_eqid_sflag on PostgreSQL, in
// lower case.
TEST(SchemaDialects, IndexNamesArePrefixedWhereTheyAreGlobal) {
    const tagTableIndex& plu = (*SchemaTableIndexes("offlineplu"))[1];
    EXPECT_EQ(IDatabase::BuildCreateIndex(DialectFor(SqlBackend::Sqlite), "offlineplu", plu),
              "CREATE INDEX \"offlineplu_plu\" ON \"offlineplu\" (\"plu\")");
    EXPECT_EQ(IDatabase::BuildCreateIndex(DialectFor(SqlBackend::PostgreSql), "history", (*SchemaTableIndexes("history"))[0]),
              "CREATE INDEX \"history_eqid_sflag\" ON \"history\" (\"eqid\", \"sflag\")");
}

// ---------------------------------------------------------------- on the backends

struct SeedCase {
    const char* sql;
    // Expected values as text, in code page 1251, in the order of the query's rows and columns.
    std::vector<std::vector<std::string>> rows;
};

class SchemaCreateTest : public DbTest {};

TEST_P(SchemaCreateTest, CreatesEveryTableWithItsColumnsIndexesAndSeedRows) {
    ISqlDbLib lib;
    ASSERT_TRUE(lib.Connected());
    CRavlSchema schema;
    ASSERT_TRUE(schema.CreateSchema(lib)) << LastSqlError();

    std::vector<std::string> tables;
    ASSERT_TRUE(lib.ReadCatalogTables(tables));
    // Together with the search for each name below, the exact count also rules out tables that are
    // not in the schema.
    EXPECT_EQ(tables.size(), 17u);
    for (const std::string& table : SchemaTableList()) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(std::any_of(tables.begin(), tables.end(), [&](const auto& t) { return EqualsNoCase1251(t, table); }));
        std::vector<tagTableColumn> existing;
        ASSERT_TRUE(IDatabase::ReadColumns(lib, table, existing));
        const auto& model = *SchemaTableColumns(table);
        // Must be an ASSERT: the loop below indexes existing by the model's size, and it compares
        // columns by position, so their order is checked too.
        ASSERT_EQ(existing.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i)
            EXPECT_TRUE(IDatabase::SameColumn(lib.Dialect(), model[i], existing[i]))
                << model[i].name << " " << model[i].type << " against " << existing[i].name << " " << existing[i].type
                << " (" << existing[i].size << ", " << existing[i].scale << ") null " << existing[i].nullable;

        std::vector<tagTableIndex> keys;
        ASSERT_TRUE(IDatabase::ReadKeys(lib, table, keys));
        std::vector<std::string> plain, wanted;
        // The catalog also lists primary keys, which the model does not keep as indexes, so they
        // are left out.
        for (const auto& k : keys)
            if (!k.primary) plain.push_back(Lower(k.name) + "(" + Lower(k.columns) + ")");
        // The expected text carries just the leading column of an index: history's "eqId, sFlag"
        // is awaited on PostgreSQL as history_eqid_sflag(eqid).
        if (const auto* indexes = SchemaTableIndexes(table))
            for (const auto& x : *indexes)
                wanted.push_back(Lower(lib.Dialect().IndexName(table, x.name)) + "(" + Lower(SplitIndexColumns(x.columns)[0]) +
                                 ")");
        // The catalog may list indexes in another order than the model, so both sides are sorted.
        std::sort(plain.begin(), plain.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(plain, wanted);
    }

    // The result of "acl IS NULL" is a number on SQLite and a boolean on PostgreSQL, hence "1" or
    // "t" for the same fact.
    const SeedCase seeds[] = {
        {"SELECT cfgId, enableSection, enableQuantity, enableCredit, penny, historyDays, acl IS NULL FROM config",
         {{"1", "0", "0", "0", "1", "45", GetParam() == TestBackend::Sqlite ? "1" : "t"}}},
        {"SELECT documentType, documentName FROM documents ORDER BY 1",
         {{"0", "Продажа"}, {"1", "Возврат"}, {"2", "Служебный"}, {"3", "Аннулирование продажи"},
          {"4", "Аннулирование возврата"}}},
        {"SELECT operationType, operationName FROM operations ORDER BY 1",
         {{"1", "Основная"}, {"2", "Скидка, надбавка"}, {"3", "Округление"}, {"4", "Оплата"}, {"5", "Внесение, изъятие"}}},
        {"SELECT paymentType, paymentName FROM payments ORDER BY 1",
         {{"0", "Наличные"}, {"1", "Чек"}, {"2", "Кредит"}, {"3", "Кредитная карта"}}},
    };
    for (const SeedCase& c : seeds) {
        SCOPED_TRACE(c.sql);
        auto rows = db->Query(c.sql);
        // Stops here on a wrong row count, since the loop below indexes the expected rows by the
        // actual ones.
        ASSERT_EQ(rows.size(), c.rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
            for (size_t j = 0; j < rows[i].size(); ++j) EXPECT_EQ(*rows[i][j], Cp1251ToUtf8(c.rows[i][j]));
    }
    for (const char* empty : {"equipment", "plu", "history", "clientDiscount", "offlineclient"})
        EXPECT_TRUE(db->Query(std::string("SELECT * FROM ") + empty).empty()) << empty;
}

TEST_P(SchemaCreateTest, IdentityKeysNumberNewRowsFromOne) {
    ISqlDbLib lib;
    ASSERT_TRUE(CRavlSchema().CreateSchema(lib));
    // The history table gets no seed rows, so its first insert must be numbered 1.
    ASSERT_TRUE(lib.ExecuteSql("INSERT INTO history (eqId, sectionId) VALUES (5, '1')"));
    ASSERT_TRUE(lib.ExecuteSql("INSERT INTO history (eqId, sectionId) VALUES (5, '2')"));
    auto rows = db->Query("SELECT historyId FROM history ORDER BY historyId");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0][0], "1");
    EXPECT_EQ(*rows[1][0], "2");
    // A NOT NULL column refuses NULL.
    EXPECT_FALSE(lib.ExecuteSql("INSERT INTO history (eqId, sectionId) VALUES (5, NULL)"));
}

TEST_P(SchemaCreateTest, AFailureRollsBackEveryTableOfTheRun) {
    // A table of the schema exists already: its CREATE fails half way through the list.
    ASSERT_TRUE(db->Exec("CREATE TABLE ticket (x integer)"));
    ISqlDbLib lib;
    EXPECT_FALSE(CRavlSchema().CreateSchema(lib));
    std::vector<std::string> tables;
    ASSERT_TRUE(lib.ReadCatalogTables(tables));
    // ticket is seventh in the creation order, so the six tables from config to offlineplu come
    // before the failure; none of them may remain.
    EXPECT_EQ(tables, std::vector<std::string>{"ticket"});
    // The connection is usable afterwards, in autocommit again.
    EXPECT_TRUE(lib.ExecuteSql("INSERT INTO ticket (x) VALUES (1)"));
    EXPECT_EQ(db->Query("SELECT x FROM ticket").size(), 1u);
}

TEST_P(SchemaCreateTest, MissingTablesAreCreatedAndExistingOnesAreNotSeededAgain) {
    ISqlDbLib lib;
    ASSERT_TRUE(CRavlSchema().CreateSchema(lib));
    // documents is emptied but still exists, while payments is gone: just the table created anew
    // may get its seed rows again.
    ASSERT_TRUE(db->Exec("DELETE FROM documents"));
    ASSERT_TRUE(db->Exec("DROP TABLE payments"));
    ASSERT_TRUE(CRavlSchema().CreateMissingTables(lib)) << LastSqlError();
    EXPECT_TRUE(db->Query("SELECT * FROM documents").empty());
    EXPECT_EQ(db->Query("SELECT * FROM payments").size(), 4u);
    // One row, not two: a second seeding of config would have added another.
    EXPECT_EQ(db->Query("SELECT * FROM config").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Db, SchemaCreateTest, RAVLEN_DB_BACKENDS);

// Both backends hold the same schema: same tables, columns in the same order with the same
// nullability, types that are the same SQL Server type in each one's mapping, the same indexes.
TEST(SchemaBackends, TheSchemaIsCreatedIdenticallyOnSqliteAndPostgresql) {
    struct Described {
        std::vector<std::string> lines;
    };
    // Creates the schema on one backend and writes it down as text lines. It returns false when
    // that backend is not available; with RAVLEN_TEST set this is also a failure, so a full run
    // cannot quietly skip it.
    auto describe = [](TestBackend backend, Described& out) {
        TestDatabase database(backend);
        if (!database.Ready()) {
            if (std::getenv("RAVLEN_TEST")) ADD_FAILURE() << database.Problem();
            return false;
        }
        ISqlDbLib lib(database.Settings());
        // EXPECT instead of ASSERT, because a failed ASSERT returns without a value and this
        // lambda returns bool.
        EXPECT_TRUE(lib.Connected());
        EXPECT_TRUE(CRavlSchema().CreateSchema(lib));
        for (const std::string& table : SchemaTableList()) {
            std::vector<tagTableColumn> columns;
            EXPECT_TRUE(IDatabase::ReadColumns(lib, table, columns));
            for (const auto& c : columns) {
                // The type in PostgreSQL's mapping: the narrower of the two (tinyint is smallint there).
                std::string type = DialectFor(SqlBackend::PostgreSql).ColumnType(c.type, c.size, c.scale);
                out.lines.push_back(Lower(table) + "." + Lower(c.name) + " " + type + (c.nullable ? " NULL" : " NOT NULL"));
            }
            std::vector<tagTableIndex> keys;
            EXPECT_TRUE(IDatabase::ReadKeys(lib, table, keys));
            std::vector<std::string> names;
            for (const auto& k : keys)
                if (!k.primary) names.push_back(Lower(table) + " index " + Lower(k.name) + " (" + Lower(k.columns) + ")");
            // Index lines are sorted within their table, while column lines keep the catalog's
            // order, so a difference in column order still shows.
            std::sort(names.begin(), names.end());
            out.lines.insert(out.lines.end(), names.begin(), names.end());
        }
        return true;
    };
    Described sqlite, postgres;
    // SQLite is required, whereas a missing PostgreSQL cluster skips the comparison.
    ASSERT_TRUE(describe(TestBackend::Sqlite, sqlite));
    if (!describe(TestBackend::Postgres, postgres)) GTEST_SKIP() << "no PostgreSQL test cluster";
    // Two empty descriptions would be equal too; more than 180 lines means at least nine index
    // lines beside the 172 columns.
    EXPECT_GT(sqlite.lines.size(), 180u);   // 172 columns and the indexes
    EXPECT_EQ(sqlite.lines, postgres.lines);
}

}  // namespace
