#include <gtest/gtest.h>

#include "common/reg_config.h"
#include "common/text.h"
#include "manager/data/schema_engine.h"
#include "common/registry.h"
#include "tests/support/manager/db_fixture.h"

namespace {

class RavlManagerProgram : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override {
        REQUIRE_BACKEND(GetParam());
        database = std::make_unique<ManagerTestDb>(GetParam());
        database->WriteServerSettings();
        database->Drop();
    }
    ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), BinPath("ravlmanager"));
        return RunProcess(args, {}, std::chrono::seconds(120));
    }
    std::vector<SchemaDiff> Diffs() {
        auto db = database->Connect();
        std::vector<SchemaDiff> diffs;
        CRavlSchema schema;
        EXPECT_TRUE(db->Connected());
        if (db->Connected()) {
            EXPECT_TRUE(CSchemaEngine(schema).Compare(*db, diffs));
        }
        return diffs;
    }
    bool Exists() {
        if (GetParam() == SqlBackend::Sqlite) return FileExists(database->File());
        SqlSettings s = database->Settings();
        s.retry = false;
        return ISqlDbLib(s).Connected();
    }
    TempRoot root;
    std::unique_ptr<ManagerTestDb> database;
};

}  // namespace

TEST_P(RavlManagerProgram, UpdateCreatesThenUpgradesTheConfiguredDatabase) {
    ProcessResult r = Run({"/update"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(Cp1251ToUtf8("Проверка БД завершена успешно")), std::string::npos) << r.out;
    EXPECT_TRUE(Diffs().empty());

    {
        auto db = database->Connect();
        const ISqlDialect& d = db->Dialect();
        ASSERT_TRUE(InsertRow(*db, "plu", {{"plu", "'42'"}}));
        ASSERT_TRUE(Exec(*db, "DROP INDEX " + d.Ident(d.IndexName("plu", "plu"))));
        ASSERT_TRUE(Exec(*db, "DROP INDEX " + d.Ident(d.IndexName("plu", "barcode"))));
        ASSERT_TRUE(Exec(*db, "ALTER TABLE " + d.Table("plu") + " DROP COLUMN " + d.Ident("barcode")));
    }
    EXPECT_EQ(Diffs().size(), 3u);   // the column and the two indexes
    r = Run({"/update"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Diffs().empty());
    auto db = database->Connect();
    EXPECT_EQ(QueryCount(*db, "plu"), 1);
}

TEST_P(RavlManagerProgram, DeleteNeedsTheConfirmation) {
    ASSERT_EQ(Run({"/update"}).exitCode, 0);
    ProcessResult r = Run({"/delete"});   // standard input is empty: the answer is No
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(Cp1251ToUtf8("Ошибка удаления базы данных.")), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(Exists());

    r = Run({"/delete", "--yes"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(Cp1251ToUtf8("База данных удалена успешно.")), std::string::npos) << r.out;
    EXPECT_FALSE(Exists());
}

INSTANTIATE_TEST_SUITE_P(Backends, RavlManagerProgram, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const auto& info) { return BackendLabel(info.param); });

TEST(RavlManagerProgramErrors, UpdateWithoutSettingsFailsWithAMessage) {
    TempRoot root;
    ProcessResult r = RunProcess({BinPath("ravlmanager"), "/update"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(Cp1251ToUtf8("Ошибка чтения ситемного реестра")), std::string::npos) << r.err;
}

TEST(RavlManagerProgramErrors, UpdateOfAnUnreachableServerFailsWithTheDriversText) {
    TempRoot root;
    CRegConfig config;
    config.WriteDefaults();
    RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLServerName", "127.0.0.1:" + std::to_string(FreeTcpPort()));
    RegSetString(RegHive::LocalMachine, "SOFTWARE\\Kormin\\RavlManager", "SQLDriver", "PostgreSQL Unicode");
    ProcessResult r = RunProcess({BinPath("ravlmanager"), "/update"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("127.0.0.1"), std::string::npos) << r.err;
}
