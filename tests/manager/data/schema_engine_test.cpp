/*
 * Checks that comparing a database with the designed schema finds the differences planted in it,
 * and that CheckSchema removes them without losing rows. The live cases create a schema, often an
 * older or broken one made with EditedSchema, insert rows, then compare and upgrade with the
 * schema wanted and compare again. SQL Server is covered without a connection: AsSqlServerReports
 * imitates its catalog and the statements planned by PlanTable are checked as text. The last case
 * covers the mapping of driver errors to the numbers the manager uses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/text.h"
#include "manager/data/schema_engine.h"
#include "tests/support/manager/db_fixture.h"

namespace {

// Gives one line per difference and an empty text for none. The failed upgrade case compares two
// of these texts, so there the order of the differences counts too.
std::string Describe(const std::vector<SchemaDiff>& diffs) {
    std::string s;
    for (const SchemaDiff& d : diffs)
        s += d.table + " " + SchemaDiffKindName(d.kind) + " " + d.name + " (" + d.detail + ")\n";
    return s;
}

// The system's schema with changes to some tables: an older version of it, or a broken one.
class EditedSchema : public CRavlSchema {
public:
    // An entry replaces the whole column list of its table; a table without an entry keeps the
    // designed one. Names are matched exactly, case included.
    std::map<std::string, std::vector<tagTableColumn>> columns;
    std::map<std::string, std::vector<tagTableIndex>> indexes;
    // Collects what the engine reports, so that a case can check that a failure was not silent.
    std::vector<std::string> errors;

    // The pointer leads into the map, so it sees later edits of the same table; edits of other
    // tables do not move it.
    const std::vector<tagTableColumn>* GetTableColumns(std::string_view table) const override {
        auto it = columns.find(std::string(table));
        return it != columns.end() ? &it->second : CRavlSchema::GetTableColumns(table);
    }
    const std::vector<tagTableIndex>* GetTableIndexes(std::string_view table) const override {
        auto it = indexes.find(std::string(table));
        return it != indexes.end() ? &it->second : CRavlSchema::GetTableIndexes(table);
    }
    void ReportError(const std::string& text) override { errors.push_back(text); }

    // Starts from the list as edited so far, so drops add up: after "price" and then "barcode"
    // both are gone. The table must be one the schema knows, and a name that matches no column
    // changes nothing.
    void DropColumn(const std::string& table, const std::string& name) {
        auto list = *GetTableColumns(table);
        std::erase_if(list, [&](const tagTableColumn& c) { return c.name == name; });
        columns[table] = list;
    }
    void DropIndex(const std::string& table, const std::string& name) {
        auto list = *GetTableIndexes(table);
        std::erase_if(list, [&](const tagTableIndex& x) { return x.name == name; });
        indexes[table] = list;
    }
    // Copies the designed list on first use and hands out a reference into the copy, to be edited
    // in place. Adding or dropping columns of the same table can invalidate that reference. A
    // wrong name throws here, unlike in DropColumn.
    tagTableColumn& Column(const std::string& table, const std::string& name) {
        if (!columns.count(table)) columns[table] = *CRavlSchema::GetTableColumns(table);
        for (tagTableColumn& c : columns[table])
            if (c.name == name) return c;
        throw std::runtime_error("no column " + name);
    }
};

class SchemaEngine : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override {
        REQUIRE_BACKEND(GetParam());
        database = std::make_unique<ManagerTestDb>(GetParam());
        db = database->Connect();
        ASSERT_TRUE(db->Connected()) << LastSqlError();
    }
    std::vector<SchemaDiff> Diffs(IDatabase& schema) {
        std::vector<SchemaDiff> diffs;
        // A method that returns a value cannot use ASSERT, so a failed comparison is recorded
        // here; its empty list alone would look like a match.
        EXPECT_TRUE(CSchemaEngine(schema).Compare(*db, diffs));
        return diffs;
    }
    std::unique_ptr<ManagerTestDb> database;
    // Declared after database and so destroyed before it: the connection closes while the test
    // database object still exists.
    std::unique_ptr<ISqlDbLib> db;
};

}  // namespace

TEST_P(SchemaEngine, CreatedDatabaseMatchesAndCheckChangesNothing) {
    CRavlSchema schema;
    ASSERT_TRUE(schema.CreateSchema(*db));
    auto diffs = Diffs(schema);
    EXPECT_TRUE(diffs.empty()) << Describe(diffs);
    // A row put in before the check shows that a table which already matches is not emptied or
    // built anew without its data.
    ASSERT_TRUE(InsertRow(*db, "plu", {{"plu", "'100'"}}));
    EXPECT_TRUE(CSchemaEngine(schema).CheckSchema(*db));
    EXPECT_EQ(QueryCount(*db, "plu"), 1);
    EXPECT_EQ(QueryCount(*db, "config"), 1);   // not seeded twice
    diffs = Diffs(schema);
    EXPECT_TRUE(diffs.empty()) << Describe(diffs);
}

// The goods list's order index: made with the database and by the check of an older one that
// lacks it, a difference in neither case; SQL Server keeps the designed indexes alone.
TEST_P(SchemaEngine, GoodsOrderIndexIsMadeWhereMissingAndIsNoDifference) {
    CRavlSchema schema;
    ASSERT_TRUE(schema.CreateSchema(*db));
    const std::string name = db->Dialect().IndexName("plu", "pluOrder");
    auto hasOrderIndex = [&] {
        std::vector<SqlCatalogIndex> indexes;
        EXPECT_TRUE(db->ReadCatalogIndexes("plu", indexes));
        return std::any_of(indexes.begin(), indexes.end(), [&](const SqlCatalogIndex& x) { return EqualsNoCase1251(x.name, name); });
    };
    EXPECT_TRUE(hasOrderIndex());
    auto diffs = Diffs(schema);
    // The order index is not among the designed ones, yet it must not be reported as an extra
    // index.
    EXPECT_TRUE(diffs.empty()) << Describe(diffs);

    ASSERT_TRUE(db->ExecuteSql("DROP INDEX " + db->Dialect().Ident(name)));
    db->CloseCursor();
    ASSERT_FALSE(hasOrderIndex());
    diffs = Diffs(schema);
    EXPECT_TRUE(diffs.empty()) << Describe(diffs);
    // The comparison has just found nothing, and still the check has to make the index. A check
    // that returned early on an empty list of differences would fail here.
    ASSERT_TRUE(CSchemaEngine(schema).CheckSchema(*db));
    EXPECT_TRUE(hasOrderIndex());
    diffs = Diffs(schema);
    EXPECT_TRUE(diffs.empty()) << Describe(diffs);

    EXPECT_EQ(schema.GetOrderIndexes(DialectFor(SqlBackend::SqlServer), "plu"), nullptr);
    // The length comes first in the index, so codes sort by length and then by text: "9" stands
    // before "10", which plain text order would reverse.
    EXPECT_EQ(IDatabase::BuildCreateIndex(db->Dialect(), "plu", (*schema.GetOrderIndexes(db->Dialect(), "plu"))[0]),
              "CREATE INDEX " + db->Dialect().Ident(name) + " ON " + db->Dialect().Table("plu") + " (length(" +
                  db->Dialect().Ident("plu") + "), " + db->Dialect().Ident("plu") + ", " + db->Dialect().Ident("sectionId") +
                  ", " + db->Dialect().Ident("pluId") + ")");
}

TEST_P(SchemaEngine, EmptyDatabaseGetsEveryTableWithSeedRows) {
    CRavlSchema schema;
    std::vector<SchemaDiff> diffs = Diffs(schema);
    std::vector<std::string> tables;
    schema.GetTableList(tables);
    // One difference per table: a missing table counts once, without its columns and indexes being
    // listed as well.
    ASSERT_EQ(diffs.size(), tables.size());
    for (const SchemaDiff& d : diffs) EXPECT_EQ(d.kind, SchemaDiff::MissingTable);
    ASSERT_TRUE(CSchemaEngine(schema).CheckSchema(*db));
    EXPECT_TRUE(Diffs(schema).empty());
    EXPECT_EQ(QueryText(*db, "SELECT historyDays FROM config"), "45");
    EXPECT_EQ(QueryCount(*db, "documents"), static_cast<long>(SchemaSeedRows("documents").size()));
}

TEST_P(SchemaEngine, MissingColumnAndIndexAreAddedAndRowsKept) {
    EditedSchema old;
    old.DropColumn("plu", "price");        // NOT NULL numeric
    old.DropColumn("plu", "barcode");      // nullable
    // The "plu" index goes although its column stays, which gives a gap in the indexes alone. The
    // "barcode" index has to go with its column, since it could not be created without it.
    old.DropIndex("plu", "plu");
    old.DropIndex("plu", "barcode");
    ASSERT_TRUE(old.CreateSchema(*db));
    // Inserted by the old schema, because the table has neither price nor barcode yet.
    ASSERT_TRUE(InsertRow(*db, "plu", {{"plu", "'100'"}, {"sectionId", "'A'"}}, old));
    ASSERT_TRUE(InsertRow(*db, "plu", {{"plu", "'200'"}, {"sectionId", "'B'"}}, old));

    CRavlSchema schema;
    std::set<std::pair<int, std::string>> found;
    // Kept as a set, so the case does not depend on the order in which the engine lists
    // differences.
    for (const SchemaDiff& d : Diffs(schema)) found.insert({d.kind, d.name});
    std::set<std::pair<int, std::string>> expected = {
        {SchemaDiff::MissingColumn, "price"}, {SchemaDiff::MissingColumn, "barcode"}, {SchemaDiff::MissingIndex, "plu"},
        {SchemaDiff::MissingIndex, "barcode"}};
    EXPECT_EQ(found, expected);

    ASSERT_TRUE(CSchemaEngine(schema).CheckSchema(*db));
    auto diffs = Diffs(schema);
    EXPECT_TRUE(diffs.empty()) << Describe(diffs);
    EXPECT_EQ(QueryCount(*db, "plu"), 2);
    EXPECT_EQ(QueryText(*db, "SELECT sectionId FROM " + db->Dialect().Table("plu") + " WHERE plu = '200'"), "B");
    // Rows from before the upgrade need a value in the new NOT NULL column, and it is zero. It is
    // compared as a number because backends may write it as "0" or "0.00".
    EXPECT_EQ(std::stod(QueryText(*db, "SELECT price FROM " + db->Dialect().Table("plu") + " WHERE plu = '100'")), 0.0);
}

TEST_P(SchemaEngine, ChangedAndExtraColumnsAreConvertedKeepingRows) {
    EditedSchema old;
    tagTableColumn& section = old.Column("plu", "sectionId");
    section.size = 2;          // varchar (2) NULL where the schema wants varchar (4) NOT NULL
    section.nullable = 1;
    // Adding to the vector may move its elements and leave the reference section dangling, so the
    // edits made through it come first.
    old.columns["plu"].push_back({"obsolete", "int", -1, -1, 1, 0, 0});
    ASSERT_TRUE(old.CreateSchema(*db));
    ASSERT_TRUE(InsertRow(*db, "plu", {{"plu", "'100'"}, {"sectionId", "NULL"}, {"obsolete", "7"}}, old));
    ASSERT_TRUE(InsertRow(*db, "plu", {{"plu", "'200'"}, {"sectionId", "'AB'"}}, old));
    // The key the database gave to this row, remembered to show that the conversion does not
    // renumber rows.
    std::string firstId = QueryText(*db, "SELECT pluId FROM " + db->Dialect().Table("plu") + " WHERE plu = '100'");

    CRavlSchema schema;
    std::set<std::pair<int, std::string>> found;
    for (const SchemaDiff& d : Diffs(schema)) found.insert({d.kind, d.name});
    std::set<std::pair<int, std::string>> expected = {{SchemaDiff::ChangedColumn, "sectionId"},
                                                      {SchemaDiff::ExtraColumn, "obsolete"}};
    EXPECT_EQ(found, expected);

    ASSERT_TRUE(CSchemaEngine(schema).CheckSchema(*db));
    auto diffs = Diffs(schema);
    EXPECT_TRUE(diffs.empty()) << Describe(diffs);
    EXPECT_EQ(QueryCount(*db, "plu"), 2);
    const std::string plu = db->Dialect().Table("plu");
    // The NULL had to become an empty text for the column to turn NOT NULL, while "AB" passes
    // unchanged from size 2 to size 4.
    EXPECT_EQ(QueryText(*db, "SELECT sectionId FROM " + plu + " WHERE plu = '100'"), "");
    EXPECT_EQ(QueryText(*db, "SELECT sectionId FROM " + plu + " WHERE plu = '200'"), "AB");
    // Keys survive, and numbering goes on after them.
    EXPECT_EQ(QueryText(*db, "SELECT pluId FROM " + plu + " WHERE plu = '100'"), firstId);
    ASSERT_TRUE(InsertRow(*db, "plu", {{"plu", "'300'"}}));
    // Two rows are already there; a key of 1 or 2 would mean that numbering had started over.
    EXPECT_GT(std::stol(QueryText(*db, "SELECT pluId FROM " + plu + " WHERE plu = '300'")), 2);
}

TEST_P(SchemaEngine, MissingTableIsCreatedWithItsSeedRowsAndExtraIndexDropped) {
    CRavlSchema schema;
    ASSERT_TRUE(schema.CreateSchema(*db));
    ASSERT_TRUE(Exec(*db, "DROP TABLE " + db->Dialect().Table("documents")));
    // This index is in no list of the schema. Together with the dropped table it makes one check
    // both create and remove something.
    ASSERT_TRUE(Exec(*db, "CREATE INDEX " + db->Dialect().Ident(db->Dialect().IndexName("plu", "handmade")) + " ON " +
                              db->Dialect().Table("plu") + " (" + db->Dialect().Ident("sectionId") + ")"));
    ASSERT_TRUE(CSchemaEngine(schema).CheckSchema(*db));
    EXPECT_TRUE(Diffs(schema).empty());
    EXPECT_EQ(QueryCount(*db, "documents"), static_cast<long>(SchemaSeedRows("documents").size()));
}

TEST_P(SchemaEngine, FailedUpgradeLeavesTheDatabaseAsItWas) {
    EditedSchema old;
    old.DropColumn("plu", "price");
    ASSERT_TRUE(old.CreateSchema(*db));
    ASSERT_TRUE(InsertRow(*db, "plu", {{"plu", "'100'"}}, old));

    // The last table of the list is missing and cannot be created: it names a column twice.
    EditedSchema broken;
    std::vector<std::string> tables;
    broken.GetTableList(tables);
    // The table that fails is the last one, so a check that follows the list has already worked on
    // the tables before it and has changes to undo.
    const std::string& last = tables.back();
    ASSERT_TRUE(Exec(*db, "DROP TABLE " + db->Dialect().Table(last)));
    auto list = *SchemaTableColumns(last);
    list.push_back(list.back());
    broken.columns[last] = list;

    // Both comparisons use the broken schema, so the two texts differ only if the database itself
    // has changed.
    auto before = Diffs(broken);
    EXPECT_FALSE(CSchemaEngine(broken).CheckSchema(*db));
    EXPECT_FALSE(broken.errors.empty());
    auto after = Diffs(broken);
    EXPECT_EQ(Describe(after), Describe(before));   // plu still lacks price, the last table is still missing
    EXPECT_EQ(QueryCount(*db, "plu"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, SchemaEngine, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const auto& info) { return BackendLabel(info.param); });

// ---------------------------------------------------------------- SQL Server, as statement text

namespace {
// What the catalog gives for a table built from the schema on SQL Server, in the schema's terms:
// type names as stored (any case), sizes only for sized types, the key as a unique index.
ExistingTable AsSqlServerReports(const std::string& table) {
    ExistingTable t;
    for (const tagTableColumn& c : *SchemaTableColumns(table)) {
        tagTableColumn have = c;
        for (char& ch : have.type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The catalog imitation leaves both flags unset and reports the key as a unique index
        // instead. The comparison must therefore recognise the key from that index.
        have.key = have.identity = 0;
        t.columns.push_back(have);
        // Each key column gives an index of its own, which suits keys of a single column. For plu
        // this is "PK__plu__3213E83F" on pluId, the name the DROP CONSTRAINT statement below has
        // to use.
        if (c.key) t.indexes.push_back({"PK__" + table + "__3213E83F", {c.name}, true});
    }
    // A table without designed indexes gives a null pointer and keeps only its key index.
    if (const auto* indexes = SchemaTableIndexes(table))
        for (const tagTableIndex& x : *indexes) t.indexes.push_back({x.name, SplitIndexColumns(x.columns), false});
    return t;
}
}  // namespace

TEST(SchemaEngineSqlServer, CreatedDatabaseReportsNoDifference) {
    CRavlSchema schema;
    CSchemaEngine engine(schema);
    const ISqlDialect& d = DialectFor(SqlBackend::SqlServer);
    for (const std::string& table : SchemaTableList()) {
        TablePlan plan = engine.PlanTable(d, table, AsSqlServerReports(table));
        EXPECT_TRUE(plan.diffs.empty()) << table << "\n" << Describe(plan.diffs);
        // The plan must be empty as well: statements without a difference would rework a matching
        // table at every check.
        EXPECT_TRUE(plan.statements.empty()) << table;
    }
}

TEST(SchemaEngineSqlServer, MissingNotNullNumericColumnGivesTheDesignedStatements) {
    CRavlSchema schema;
    ExistingTable t = AsSqlServerReports("plu");
    std::erase_if(t.columns, [](const tagTableColumn& c) { return c.name == "price"; });
    TablePlan plan = CSchemaEngine(schema).PlanTable(DialectFor(SqlBackend::SqlServer), "plu", t);
    // The order matters. The key and the indexes are dropped before the column work and made again
    // after it. The column is added as NULL because existing rows have no value for it, then
    // filled with 0, and only then made NOT NULL, which SQL Server refuses while a NULL remains.
    std::vector<std::string> expected = {
        "ALTER TABLE [dbo].[plu] DROP CONSTRAINT [PK__plu__3213E83F]",
        "DROP INDEX [dbo].[plu].[plu]",
        "DROP INDEX [dbo].[plu].[barcode]",
        "ALTER TABLE [dbo].[plu] ADD [price] [numeric] (13, 2) NULL",
        "UPDATE [dbo].[plu] SET price=0 WHERE price IS NULL",
        "ALTER TABLE [dbo].[plu] ALTER COLUMN [price] [numeric] (13, 2) NOT NULL",
        "ALTER TABLE [dbo].[plu] ADD PRIMARY KEY (pluId)",
        "CREATE INDEX [plu] ON [dbo].[plu] (plu) ON [PRIMARY]",
        "CREATE INDEX [barcode] ON [dbo].[plu] (barcode) ON [PRIMARY]",
    };
    EXPECT_EQ(plan.statements, expected);
}

TEST(SchemaEngineSqlServer, WiderVarcharIsOneAlterAndDatetimeCaseIsNoChange) {
    CRavlSchema schema;
    ExistingTable t = AsSqlServerReports("plu");
    // The existing column is narrower than designed, 2 against 4, and differs in nothing else.
    for (tagTableColumn& c : t.columns)
        if (c.name == "sectionId") c.size = 2;
    TablePlan plan = CSchemaEngine(schema).PlanTable(DialectFor(SqlBackend::SqlServer), "plu", t);
    // Only the width may count; the type names that AsSqlServerReports put in lower case must not
    // show up as changes.
    ASSERT_EQ(plan.diffs.size(), 1u);
    EXPECT_EQ(plan.diffs[0].name, "sectionId");
    EXPECT_EQ(std::count_if(plan.statements.begin(), plan.statements.end(),
                            [](const std::string& s) { return s.find("ALTER COLUMN [sectionId] [varchar] (4) NOT NULL") != std::string::npos; }),
              1);
    // The column was NOT NULL before, so there are no NULLs to fill and no UPDATE belongs in the
    // plan.
    EXPECT_EQ(std::count_if(plan.statements.begin(), plan.statements.end(),
                            [](const std::string& s) { return s.rfind("UPDATE", 0) == 0; }),
              0);
}

// SQL Server's numbers serve as the common ones: 207 for an unknown column, 4060 for a database
// that cannot be opened. The other drivers repeat one code for different errors: PostgreSQL gives
// 08001 and 101 both for a missing database and for a wrong password, and SQLite gives HY000 and 1
// in all three rows. There only the message tells them apart.
TEST(SchemaEngineErrors, DriverErrorsMapToTheNumbersTheManagerActsOn) {
    struct Case {
        SqlBackend backend;
        SqlDiagnostic d;
        // Errors without such a counterpart keep the driver's own number, such as 101 for the
        // password and 1 for the missing table.
        int expected;
    } cases[] = {
        {SqlBackend::SqlServer, {"42S22", 207, "Invalid column name 'x'."}, 207},
        {SqlBackend::SqlServer, {"08004", 4060, "Cannot open database"}, 4060},
        {SqlBackend::PostgreSql, {"42703", 7, "ERROR: column \"x\" does not exist"}, 207},
        {SqlBackend::PostgreSql, {"08001", 101, "FATAL:  database \"nodb\" does not exist"}, 4060},
        {SqlBackend::PostgreSql, {"08001", 101, "FATAL:  password authentication failed"}, 101},
        {SqlBackend::Sqlite, {"HY000", 1, "no such column: x (1)"}, 207},
        {SqlBackend::Sqlite, {"HY000", 1, "table config has no column named x (1)"}, 207},
        {SqlBackend::Sqlite, {"HY000", 1, "no such table: x (1)"}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseNativeError(c.backend, c.d), c.expected) << c.d.message;
}
