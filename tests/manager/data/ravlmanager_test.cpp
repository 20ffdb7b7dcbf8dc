/*
 * Starts the ravlmanager program as a child process and judges it by exit code, by the text it
 * prints and by the database or files it leaves behind. The parameterised fixture writes the
 * settings and drops the database, a test then runs /update or /delete, and Diffs and Exists look
 * at the outcome from the test process. The remaining tests break the settings or point them at a
 * dead port and expect exit code 1. Settings are the channel between test and child, so they have
 * to be written before the child starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/reg_config.h"
#include "common/text.h"
#include "manager/data/ravl_config.h"
#include "manager/data/schema_engine.h"
#include "manager/data/server_place.h"
#include "platform/paths.h"
#include "common/registry.h"
#include "tests/support/manager/db_fixture.h"

namespace {

class RavlManagerProgram : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override {
        REQUIRE_BACKEND(GetParam());
        database = std::make_unique<ManagerTestDb>(GetParam());
        database->WriteServerSettings();
        // Every test begins without a database, so its first /update has to take the creating
        // path.
        database->Drop();
    }
    // The program path becomes the first argument, so callers pass only switches. The vector is
    // taken by value, and the insert changes this copy alone.
    ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), BinPath("ravlmanager"));
        return RunProcess(args, {}, std::chrono::seconds(120));
    }
    // Compares the live database with CRavlSchema; an empty list means they agree. A failed
    // connection also returns an empty list, but by then EXPECT_TRUE has failed the test. ASSERT
    // macros can't be used here because they need a function returning void.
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
        // Opening an SQLite database normally creates a missing file, so connecting could not tell
        // whether it was there. The file itself is checked instead.
        if (GetParam() == SqlBackend::Sqlite) return FileExists(database->File());
        SqlSettings s = database->Settings();
        // Changed on a local copy. A failed connection is an expected answer here, as after a
        // deletion, and needs no second attempt.
        s.retry = false;
        return ISqlDbLib(s).Connected();
    }
    // Declared before database, so it is destroyed after it: members go in reverse order.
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
        // The block ends this connection before the child process alters the same tables.
        auto db = database->Connect();
        const ISqlDialect& d = db->Dialect();
        // This row is the witness for the upgrade: if /update rebuilt the table instead of
        // altering it, the count at the end would not be 1.
        ASSERT_TRUE(InsertRow(*db, "plu", {{"plu", "'42'"}}));
        ASSERT_TRUE(Exec(*db, "DROP INDEX " + d.Ident(d.IndexName("plu", "plu"))));
        // Has to go before the column. SQLite refuses to drop an indexed column, while PostgreSQL
        // would drop the index along with it and this statement would then fail if it came later.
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

    // The switch stands in for the answer, so the same empty input no longer stops the deletion.
    r = Run({"/delete", "--yes"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(Cp1251ToUtf8("База данных удалена успешно.")), std::string::npos) << r.out;
    EXPECT_FALSE(Exists());
}

TEST_P(RavlManagerProgram, UpdateWithoutADriverOfItsOwnUsesTheServersAndSaysWhatItMadeAndWhere) {
    // With this value gone, the driver set on the next line under the server's key is the one left
    // to use.
    RegDeleteValue(RegHive::LocalMachine, kManagerKey, "SQLDriver");
    RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLDriver", database->Settings().driver);
    // On one line: the terminal breaks no message before its path.
    const std::string where = Cp1251ToUtf8(DescribeDatabase(database->Settings(), GetParam(), " "));
    // Made absolute before TempCwd changes the working directory, where a relative path would no
    // longer lead to the program.
    const std::string program = std::filesystem::absolute(BinPath("ravlmanager"));
    TempCwd cwd;
    struct Step {
        const char* said;
    };
    // The same command runs twice: the first run finds no database and reports creating it, the
    // second finds that one and reports checking it.
    for (const Step& step : {Step{"Создана база данных: "}, Step{"Проверена база данных: "}}) {
        ProcessResult r = RunProcess({program, "/update"}, {}, std::chrono::seconds(120));
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // The searched text spans the line break, so the line saying what was done and where must
        // directly follow the success line.
        EXPECT_NE(r.out.find(Cp1251ToUtf8("Проверка БД завершена успешно\n") + Cp1251ToUtf8(step.said) + where),
                  std::string::npos)
            << r.out << r.err;
    }
    EXPECT_TRUE(Diffs().empty());
    // /delete follows the same driver: the database the server uses goes.
    ProcessResult r = RunProcess({program, "/delete", "--yes"}, {}, std::chrono::seconds(120));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(Exists());
    // A database file made by mistake in the working directory would show up here.
    EXPECT_TRUE(cwd.Empty());
}

// Runs each TEST_P once per backend. The label becomes part of the test name, so it must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, RavlManagerProgram, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const auto& info) { return BackendLabel(info.param); });

// Without the settings file, or with one broken by hand, /update and /delete name the file (and
// the line that does not read) and the way out, as the server and its install do. Before, both
// said only "Ошибка чтения ситемного реестра".
TEST(RavlManagerProgramErrors, UpdateOrDeleteOnAMissingOrBrokenSettingsFileNamesTheFileAndLine) {
    // The first run depends on this root having no settings file yet; WriteDefaults makes one only
    // afterwards.
    TempRoot root;
    const std::string file = RegHiveFile(RegHive::LocalMachine);
    const std::string lead = Cp1251ToUtf8("Ошибка чтения конфигурации: Ошибка чтения системного реестра\n"
                                          "Нет доступа к конфигурации HKLM\\SOFTWARE\\Kormin\\Ravlen: ");
    ProcessResult r = RunProcess({BinPath("ravlmanager"), "/update"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, lead + Cp1251ToUtf8("файл ") + file + Cp1251ToUtf8(" не найден. Запустите ravlen /install\n"));

    CRegConfig config;
    ASSERT_TRUE(config.WriteDefaults());
    // Gives the line a known value, which the search for dword:00000001 below relies on.
    ASSERT_EQ(RegSetDword(RegHive::LocalMachine, CRegConfig::kKey, "DBFCommandLog", 1), RegStatus::Ok);
    const std::string good = ReadFile(file);
    // A value line cut in half, and a number that is no number, as hand edits leave them.
    const size_t user = good.find("\"SQLServerUser\"");
    const size_t log = good.find("\"DBFCommandLog\"=dword:00000001");
    ASSERT_NE(user, std::string::npos) << good;
    ASSERT_NE(log, std::string::npos) << good;
    // Each entry damages one line and keeps its line break, so the line count stays the same.
    // Keeping 10 characters from user leaves "SQLServer with its opening quote but no closing one.
    // Text before the damage is untouched, so the offset found in good is also right in the broken
    // text.
    const struct {
        std::string text;
        size_t at;
    } broken[] = {
        {good.substr(0, user + 10) + good.substr(good.find('\n', user)), user},
        {good.substr(0, log) + "\"DBFCommandLog\"=dword:xyz" + good.substr(good.find('\n', log)), log},
    };
    for (const auto& b : broken) {
        WriteFile(file, b.text);
        const size_t line = size_t(std::count(b.text.begin(), b.text.begin() + long(b.at), '\n')) + 1;
        const std::string why = lead + Cp1251ToUtf8("строка ") + std::to_string(line) + Cp1251ToUtf8(" файла ") +
                                file +
                                Cp1251ToUtf8(" не читается. Исправьте ее (или удалите файл и запустите ravlen "
                                             "/install: настройки станут настройками по умолчанию)\n");
        for (const char* command : {"/update", "/delete"}) {
            SCOPED_TRACE(std::string(command) + " on line " + std::to_string(line));
            // With --yes given, /delete can't fail merely for want of an answer, so the error has
            // to come from the settings.
            r = RunProcess({BinPath("ravlmanager"), command, "--yes"});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err.substr(0, why.size()), why);   // /delete then says it deleted nothing
            EXPECT_EQ(ReadFile(file), b.text);   // left for the hand that mends it
        }
    }
}

// A backslash that escapes nothing ("C:\data", as typed on another system) is named with its line:
// /update never makes a new empty database under the name read without it ("C:data").
TEST(RavlManagerProgramErrors, UpdateOnAnEscapeTheSettingsFileDoesNotKnowNamesItAndMakesNothing) {
    TempRoot root;
    const std::string file = RegHiveFile(RegHive::LocalMachine);
    CRegConfig config;
    ASSERT_TRUE(config.WriteDefaults());
    // A file-based driver is chosen so that a misread name would leave a file that the checks at
    // the end can find.
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, "SOFTWARE\\Kormin\\RavlManager", "SQLDriver", "SQLite3"), RegStatus::Ok);
    const std::string good = ReadFile(file);
    const size_t at = good.find("\"SQLServerName\"=");
    ASSERT_NE(at, std::string::npos) << good;
    // In the file this reads C:\data with a single backslash, so the reader meets \d inside the
    // quotes.
    const std::string text = good.substr(0, at) + "\"SQLServerName\"=\"C:\\data\"" + good.substr(good.find('\n', at));
    WriteFile(file, text);
    const size_t line = size_t(std::count(text.begin(), text.begin() + long(at), '\n')) + 1;
    const std::string why =
        Cp1251ToUtf8("Ошибка чтения конфигурации: Ошибка чтения системного реестра\n"
                     "Нет доступа к конфигурации HKLM\\SOFTWARE\\Kormin\\Ravlen: строка ") +
        std::to_string(line) + Cp1251ToUtf8(" файла ") + file +
        Cp1251ToUtf8(" не читается: \"\\d\" в кавычках не допускается (знак \"\\\" пишется как \"\\\\\"). Исправьте ее "
                     "(или удалите файл и запустите ravlen /install: настройки станут настройками по умолчанию)\n");
    const ProcessResult r = RunProcess({BinPath("ravlmanager"), "/update"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.substr(0, why.size()), why) << r.err;
    EXPECT_EQ(ReadFile(file), text);
    // Neither the name with its backslash lost nor Ravlen.db may appear, so the refusal has to
    // come before any database is created.
    EXPECT_FALSE(std::filesystem::exists(root / "lib/C:data"));
    EXPECT_FALSE(std::filesystem::exists(root / "lib/Ravlen.db"));
}

TEST(RavlManagerProgramErrors, UpdateOfAnUnreachableServerFailsWithTheDriversText) {
    TempRoot root;
    CRegConfig config;
    config.WriteDefaults();
    // A free port has no listener, so the connection fails without needing a PostgreSQL server on
    // the machine.
    RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLServerName", "127.0.0.1:" + std::to_string(FreeTcpPort()));
    RegSetString(RegHive::LocalMachine, "SOFTWARE\\Kormin\\RavlManager", "SQLDriver", "PostgreSQL Unicode");
    ProcessResult r = RunProcess({BinPath("ravlmanager"), "/update"});
    EXPECT_EQ(r.exitCode, 1);
    // Only the address is looked for, which keeps the test independent of the driver's exact
    // wording.
    EXPECT_NE(r.err.find("127.0.0.1"), std::string::npos) << r.err;
}

TEST(RavlManagerProgramErrors, UpdateOfAServerSetToAnUnreachablePostgreSqlNeverFallsBackToAFile) {
    TempRoot root;
    CRegConfig config;
    config.WriteDefaults();
    const std::string server = "127.0.0.1:" + std::to_string(FreeTcpPort());
    RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLServerName", server);
    // Set under the server's key, not the manager's, so the program has to take both driver and
    // address from there.
    RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLDriver", "PostgreSQL Unicode");
    const std::string program = std::filesystem::absolute(BinPath("ravlmanager"));
    TempCwd cwd;
    ProcessResult r = RunProcess({program, "/update"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(Cp1251ToUtf8("Ошибка проверки базы данных: PostgreSQL, база \"ravlen\" на сервере ") + server),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(cwd.Empty());
    // Together with the empty working directory this rules out a fallback file in either place;
    // the library directory must not even have been created.
    EXPECT_FALSE(std::filesystem::exists(RavlenLibDir()));
}
