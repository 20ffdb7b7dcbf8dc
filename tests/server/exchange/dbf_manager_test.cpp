/*
 * Exercises DBF files on a real temporary folder: making a table, setting the code page byte of
 * its header, and inserting, selecting, updating and dropping through a manager object. The
 * fixture supplies the folder, a log capture and a loaded configuration, which the free functions
 * and the manager work against. Reading goes in steps: Select opens a cursor, Fetch moves to a
 * row, the GetData calls convert its columns, and CloseCursor ends it before the next Select.
 * Several tests go below that interface and compare or overwrite raw bytes, so they depend on the
 * DBF layout of a 32-byte header, 32 bytes per field and one closing byte.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/reg_config.h"
#include "server/device/server_config.h"
#include "server/exchange/dbf_manager.h"
#include "server/service/service.h"
#include "tests/support/dbf_test_util.h"

namespace {

// A loaded configuration with this DBFCodePage (none for nullopt) for the life of the object.
class ConfiguredCodePage {
public:
    // With nullopt the pointer stays null, so the server has no configuration at all, which
    // differs from a configuration without this setting.
    explicit ConfiguredCodePage(std::optional<int> cp) {
        std::unique_ptr<CRegConfig> config;
        if (cp) {
            config = std::make_unique<CRegConfig>();
            config->Set(CRegConfig::DBFCodePage, std::to_string(*cp));
        }
        SetServerConfig(std::move(config));
    }
    // Clears the configuration and does not bring back the one before it: once an object nested in
    // a test ends, the fixture's 1251 is gone too.
    ~ConfiguredCodePage() { SetServerConfig(nullptr); }
};

// The layout of the command table. A record takes 538 bytes: 1 for the deletion flag, then
// 10+3+10+10+3+250+1+250. It is returned by value because CreateDbfFile changes the list it is
// given.
std::vector<DbfField> CommandFields() {
    return {{"rowId", 'N', 10, 0},    {"serverId", 'N', 3, 0}, {"eqId", 'N', 10, 0}, {"password", 'C', 10, 0},
            {"commandId", 'N', 3, 0}, {"fileName", 'C', 250, 0}, {"flag", 'N', 1, 0}, {"info", 'C', 250, 0}};
}

// The order of the members matters: log is built from dir, so dir must come first, and it is
// destroyed last.
class DbfManagerTest : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture log{dir};
    ConfiguredCodePage config{1251};
};

}  // namespace

TEST_F(DbfManagerTest, CreateDbfFileNamesTheFileDbf) {
    ASSERT_EQ(::mkdir((dir / "Exch.d").c_str(), 0700), 0);
    struct Case {
        std::string given, written;
    };
    // Only what follows the last dot of the file name is replaced. The dot in the folder name
    // "Exch.d" is no extension, and "two.dots.csv" loses just ".csv".
    const Case cases[] = {
        {dir / "export.txt", dir / "export.dbf"},
        {dir / "Exch.d/export", dir / "Exch.d/export.dbf"},
        {dir / "command", dir / "command.dbf"},
        {dir / "two.dots.csv", dir / "two.dots.dbf"},
    };
    for (const auto& c : cases) {
        auto fields = CommandFields();
        ASSERT_TRUE(CreateDbfFile(c.given, fields, 0)) << c.given;
        EXPECT_TRUE(FileExists(c.written)) << c.written;
        // 289 bytes: the 32-byte header, eight 32-byte field descriptors and the closing byte. The
        // size also shows that a new table has no records and no end-of-file mark after the
        // header.
        EXPECT_EQ(ReadFile(c.written).size(), 32 * 8 + 33u);
    }
    auto fields = CommandFields();
    ASSERT_TRUE(CreateDbfFile(dir / "command", fields, 0));
    EXPECT_EQ(fields[0].name, "ROWID");   // the caller's list is upper-cased too
}

TEST_F(DbfManagerTest, CreateDbfFileTakesTheLanguageByteFromArgumentOrSetting) {
    struct Case {
        std::optional<int> setting;
        int argument;
        unsigned char byte;
    };
    // An argument other than 0 wins over the setting, and 0 falls back to it: {1251, 866} gives
    // 0x65, the byte for 866, while {1251, 0} gives 0xC9. A page without a byte here, 437, leaves
    // 0.
    const Case cases[] = {{866, 0, 0x65}, {1251, 0, 0xC9}, {437, 0, 0}, {1251, 866, 0x65}, {866, 1251, 0xC9}};
    for (const auto& c : cases) {
        ConfiguredCodePage setting(c.setting);
        auto fields = CommandFields();
        // The same name is used in each round, so this also needs CreateDbfFile to replace an
        // existing table; otherwise the byte of the first case would remain.
        ASSERT_TRUE(CreateDbfFile(dir / "t.dbf", fields, c.argument));
        EXPECT_EQ(ByteAt(ReadFile(dir / "t.dbf"), 29), c.byte) << *c.setting << " " << c.argument;
    }
}

TEST_F(DbfManagerTest, CreateDbfFileRefusesWithoutConfigurationNameOrFields) {
    auto fields = CommandFields();
    std::vector<DbfField> none;
    EXPECT_FALSE(CreateDbfFile("", fields, 0));
    EXPECT_FALSE(CreateDbfFile(dir / "t", none, 0));
    {
        // A configuration is required even though the call names its code page. The fixture's
        // configuration is not back after this block, so only the file check follows.
        ConfiguredCodePage noConfig(std::nullopt);
        EXPECT_FALSE(CreateDbfFile(dir / "t", fields, 1251));
    }
    // One check covers both refusals for this name: neither the empty field list nor the absent
    // configuration may leave a file behind.
    EXPECT_FALSE(FileExists(dir / "t.dbf"));
}

TEST_F(DbfManagerTest, CreateDbfFileLogsWhatCannotBeWritten) {
    auto fields = CommandFields();
    const std::string missing = dir / "no/such/folder/export.txt";
    EXPECT_FALSE(CreateDbfFile(missing, fields, 0));
    // The message quotes the name as the caller gave it, with ".txt", not the ".dbf" name that
    // would have been written.
    EXPECT_TRUE(log.Has("[DBFManager] Ошибка создание файла \"" + missing + "\"."));
    EXPECT_TRUE(log.Has("No such file or directory\r\n"));
    // 260 letters pass the 255-byte limit that Linux file systems put on one name, so the system
    // refuses it whatever the folder.
    const std::string longName = dir / std::string(260, 'a');
    EXPECT_FALSE(CreateDbfFile(longName, fields, 0));
    EXPECT_TRUE(log.Has("[DBFManager] Ошибка создание файла \"" + longName + "\"."));
    EXPECT_TRUE(log.Has("File name too long\r\n"));
}

TEST_F(DbfManagerTest, SetDbfCodePageOnlyFillsAnEmptyByteOrClearsIt) {
    struct Case {
        unsigned char before;
        int codePage;
        unsigned char after;
    };
    // A page is written only over a 0 byte: {0xC9, 866} keeps 0xC9. The value -1 clears whatever
    // is there, and 437 has no byte, so 0 stays 0.
    const Case cases[] = {{0, 866, 0x65}, {0, 1251, 0xC9}, {0, 437, 0}, {0xC9, 866, 0xC9}, {0xC9, -1, 0}, {0x65, -1, 0}};
    for (const auto& c : cases) {
        std::string header = CDbfTable::BuildHeader(CommandFields(), c.before, {2024, 1, 1});
        WriteFile(dir / "t.dbf", header);
        SetDbfCodePage(dir / "t.dbf", c.codePage);
        const std::string after = ReadFile(dir / "t.dbf");
        EXPECT_EQ(ByteAt(after, 29), c.after) << int(c.before) << " " << c.codePage;
        // Only byte 29 of the expected header is changed before the whole files are compared, so a
        // rewritten date or any other touched byte would fail the test.
        header[29] = char(c.after);
        EXPECT_EQ(after, header);
    }
    SetDbfCodePage(dir / "missing.dbf", 866);   // nothing happens
    EXPECT_FALSE(FileExists(dir / "missing.dbf"));
}

TEST_F(DbfManagerTest, MissingFolderLeavesTheManagerUnconnected) {
    CDBFManager m(dir / "absent");
    EXPECT_FALSE(m.IsConnected());
    // The folder is the cause, named alone: no driver took part.
    EXPECT_EQ(m.LastError(), "Папка '" + (dir / "absent") + "' не найдена");
    EXPECT_TRUE(log.Has("[DBFManager] Папка '" + (dir / "absent") + "' не найдена"));
    EXPECT_FALSE(log.Has("ODBC"));
    // Without a connection a query fails by its return value; callers need not test IsConnected
    // first to get an orderly answer.
    EXPECT_FALSE(m.Select("command"));
    CDBFManager empty("");
    EXPECT_FALSE(empty.IsConnected());
}

TEST_F(DbfManagerTest, CommandTableRoundTrip) {
    auto fields = CommandFields();
    ASSERT_TRUE(CreateDbfFile(dir / "command", fields, 0));
    CDBFManager m(dir.Path());
    ASSERT_TRUE(m.IsConnected());
    // Rows go in with rowId 5, 3, 4 and empty, so the sorting below cannot pass by insertion
    // order. Fields not named here stay empty, which the reads of password and eqId rely on.
    ASSERT_TRUE(m.Insert("command", {{"rowId", 5.0}, {"serverId", 1.0}, {"commandId", 10.0},
                                     {"fileName", std::string("  O'Brien ")}, {"flag", 0.0}}));
    ASSERT_TRUE(m.Insert("command", {{"rowId", 3.0}, {"serverId", 1.0}, {"eqId", 7.0}, {"password", std::string("12")},
                                     {"commandId", 109.0}, {"flag", 0.0}}));
    ASSERT_TRUE(m.Insert("command", {{"rowId", 4.0}, {"serverId", 2.0}, {"flag", 0.0}}));
    ASSERT_TRUE(m.Insert("command", {{"serverId", 1.0}, {"flag", 2.0}}));   // rowId empty

    // Takes rows of server 1 whose flag is 0 or 2. That leaves out rowId 4, which belongs to
    // server 2.
    auto pending = [](const CDbfRow& r) {
        return r.Number("serverId") == 1 && (r.Number("flag") == 0 || r.Number("flag") == 2);
    };
    ASSERT_TRUE(m.Select("command", pending, "rowId"));
    std::vector<long> ids;
    while (m.Fetch()) {
        long id = -1;
        // Names are matched without regard to case: "ROWID" here and "eqId" below both find their
        // columns.
        EXPECT_TRUE(m.GetDataByName("ROWID", id));
        ids.push_back(id);
    }
    m.CloseCursor();
    EXPECT_EQ(ids, (std::vector<long>{0, 3, 5}));   // the empty rowId reads as 0 and sorts first

    ASSERT_TRUE(m.Select("command", DbfFieldEquals("rowId", 5.0)));
    ASSERT_TRUE(m.Fetch());
    // Columns are numbered from 1, which leaves 0 free to mean that no column has the name.
    EXPECT_EQ(m.FindColumn("eqId"), 3);
    EXPECT_EQ(m.FindColumn("nothing"), 0);
    std::string text = "x";
    EXPECT_TRUE(m.GetDataByName("fileName", text, 260));
    // Two changes show in the value that comes back: the outer blanks are gone and the single
    // quote has become a double one.
    EXPECT_EQ(text, "O\"Brien");
    EXPECT_TRUE(m.GetDataByName("fileName", text, 4));   // cut to 3 bytes, then trimmed
    EXPECT_EQ(text, "O");
    // The size counts a terminating byte, so a C(10) field needs 11 and the C(250) field below
    // needs 251 to be read whole.
    EXPECT_TRUE(m.GetDataByName("password", text, 11));
    EXPECT_EQ(text, "");
    long eqId = -1;
    EXPECT_TRUE(m.GetDataByName("eqId", eqId));
    EXPECT_EQ(eqId, 0);
    // An empty number reads successfully as 0, so IsNull is the only way here to tell it from a
    // stored 0.
    EXPECT_TRUE(m.IsNull(m.FindColumn("eqId")));
    EXPECT_FALSE(m.GetDataByName("missing", text, 10));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(m.GetDataByName("missing", eqId));
    EXPECT_FALSE(m.Fetch());
    m.CloseCursor();

    long changed = 0;
    ASSERT_TRUE(m.Update("command", [](const CDbfRow& r) { return r.Number("rowId") == 0 || r.IsNull("rowId"); },
                         {{"flag", 9.0}, {"info", std::string("Пустой идентификатор команды. Поле RowId = 0 или пустое")}},
                         &changed));
    EXPECT_EQ(changed, 1);
    ASSERT_TRUE(m.Update("command", DbfFieldEquals("rowId", 3.0), {{"flag", 1.0}, {"info", std::string("Чек: 1")}}, &changed));
    // Update sets the counter anew and does not add to it: after two updates of one row each it is
    // 1, not 2.
    EXPECT_EQ(changed, 1);
    ASSERT_TRUE(m.Select("command", DbfFieldEquals("flag", 9.0)));
    ASSERT_TRUE(m.Fetch());
    EXPECT_TRUE(m.GetDataByName("info", text, 251));
    EXPECT_EQ(text, "Пустой идентификатор команды. Поле RowId = 0 или пустое");
    m.CloseCursor();
    ASSERT_TRUE(m.Select("command", DbfFieldEquals("rowId", 3.0)));
    ASSERT_TRUE(m.Fetch());
    double flag = 0;
    EXPECT_TRUE(m.GetData(m.FindColumn("flag"), flag));
    EXPECT_EQ(flag, 1.0);
    m.CloseCursor();
}

TEST_F(DbfManagerTest, ValuesReadAsTextAndTypes) {
    const std::vector<DbfField> fields = {{"price", 'N', 10, 2}, {"bDate", 'D', 8, 0}, {"lock", 'L', 1, 0},
                                          {"code", 'C', 13, 0}};
    // The table is written through CDbfFolder with typed values, so the manager is tested only as
    // a reader here.
    CDbfFolder folder(dir.Path(), 1251);
    DbfError error;
    ASSERT_TRUE(folder.CreateTable("v", fields, 0, error));
    ASSERT_TRUE(folder.Insert("v", {{"price", -3.5}, {"bDate", DbfDate{2024, 6, 5}}, {"lock", true},
                                    {"code", std::string("17.9")}}, error));
    CDBFManager m(dir.Path());
    ASSERT_TRUE(m.Select("v"));
    ASSERT_TRUE(m.Fetch());
    std::string text;
    long n = 0;
    double d = 0;
    DbfDate date;
    EXPECT_TRUE(m.GetData(1, text, 20));
    // The text keeps the two decimals the field declares: -3.5 in N(10,2) comes back as "-3.50".
    EXPECT_EQ(text, "-3.50");
    EXPECT_FALSE(m.GetData(1, n));   // a fraction is no whole number, never cut
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(m.GetData(2, text, 20));
    EXPECT_EQ(text, "2024-06-05");
    EXPECT_TRUE(m.GetData(2, date));
    EXPECT_EQ(date, (DbfDate{2024, 6, 5}));
    EXPECT_TRUE(m.GetData(3, text, 20));
    EXPECT_EQ(text, "1");
    EXPECT_TRUE(m.GetData(4, d));   // a number written as text
    EXPECT_DOUBLE_EQ(d, 17.9);
    EXPECT_FALSE(m.GetData(1, date));
    // The table has four columns, so number 9 is out of range and the read fails.
    EXPECT_FALSE(m.GetData(9, text, 20));
    EXPECT_EQ(m.Columns().size(), 4u);
}

// Field bytes as an outside program may write them, read as numbers: what is no number or does
// not fit a whole number fails and names the field and the value; empty values read as 0. A
// number field's padding is the blanks before its value (dBASE writes numbers right-aligned), a
// text field's the blanks after it: no other blank is taken.
TEST_F(DbfManagerTest, NumbersAreReadExactlyOrFailNamingTheValue) {
    struct Case {
        const char* n;   // the bytes of the N(20,0) field, right-aligned
        const char* c;   // of the C(20) field
        char l;          // of the L field
        bool wholeOk;
        long whole;
        bool numberOk;
        const char* error;   // the last error after the reads of a failing case
    };
    // The first three rows stand at the edges of a 64-bit long; one past the maximum fails as a
    // whole number but still reads as a double. "12.5" fails both reads in the N(20,0) field, yet
    // in the C field only the whole one. The minimum is written as a subtraction because its
    // digits alone do not fit a long literal.
    const Case cases[] = {
        {"9223372036854775807", "", 'T', true, 9223372036854775807L, true, ""},
        {"-9223372036854775808", "", '?', true, -9223372036854775807L - 1, true, ""},
        {"9223372036854775808", "", ' ', false, 0, true,
         "Значение \"9223372036854775808\" поля N вне допустимого диапазона"},
        {"+7", "", 'F', true, 7, true, ""},
        {"1e19", "", 'F', false, 0, false, "Значение \"1e19\" поля N не является числом"},
        {"1e3", "", 'F', false, 0, false, "Значение \"1e3\" поля N не является числом"},
        {"0x10", "", 'F', false, 0, false, "Значение \"0x10\" поля N не является числом"},
        {"12  ", "", 'F', false, 0, false, "Значение \"12  \" поля N не является числом"},
        {"12.5", "", 'F', false, 0, false, "Значение \"12.5\" поля N не является целым числом"},
        {"12abc", "", 'F', false, 0, false, "Значение \"12abc\" поля N не является числом"},
        {"", "12,5", 'F', false, 0, false, "Значение \"12,5\" поля C не является числом"},
        {"", "12.5", 'F', false, 0, true, "Значение \"12.5\" поля C не является целым числом"},
        {"", " 12.5 ", 'F', false, 0, false, "Значение \" 12.5\" поля C не является числом"},
        {"", "inf", 'F', false, 0, false, "Значение \"inf\" поля C не является числом"},
    };
    const std::vector<DbfField> fields = {{"n", 'N', 20, 0}, {"c", 'C', 20, 0}, {"l", 'L', 1, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.n + std::string("|") + k.c);
        CDbfFolder folder(dir.Path(), 1251);
        DbfError error;
        ASSERT_TRUE(folder.CreateTable("v", fields, 0, error));
        // An insert without values adds one empty record, which gives the bytes below a place to
        // be written.
        ASSERT_TRUE(folder.Insert("v", {}, error));
        std::string bytes = ReadFile(dir / "v.dbf");
        // The header of three fields is 129 bytes long. The record starts there with its deletion
        // flag, so n begins at +1, c at +21 and l at +41.
        const size_t record = 32 * 3 + 33;
        char n[21], c[21];
        std::snprintf(n, sizeof n, "%20s", k.n);
        std::snprintf(c, sizeof c, "%-20s", k.c);
        // The padded text is exactly 20 characters, so the replacement keeps the length of the
        // file and the later offsets.
        bytes.replace(record + 1, 20, n);
        bytes.replace(record + 21, 20, c);
        bytes[record + 41] = k.l;
        WriteFile(dir / "v.dbf", bytes);

        CDBFManager m(dir.Path());
        ASSERT_TRUE(m.Select("v"));
        ASSERT_TRUE(m.Fetch());
        const int column = *k.n ? 1 : 2;
        // Starting from -1 shows that a failed whole read sets its result to 0 and does not leave
        // it alone.
        long whole = -1;
        double number = -1, logical = -1;
        EXPECT_EQ(m.GetData(column, whole), k.wholeOk);
        EXPECT_EQ(whole, k.whole);
        EXPECT_EQ(m.GetData(column, number), k.numberOk);
        EXPECT_TRUE(m.GetData(3, logical));
        // Only 'T' reads as 1. '?', a blank and 'F' give 0, and the read still succeeds.
        EXPECT_EQ(logical, k.l == 'T' ? 1 : 0);
        // A later successful read does not clear the error: for 9223372036854775808 the double
        // read works, yet the range message of the whole read is still there.
        if (*k.error) {
            EXPECT_EQ(m.LastError(), k.error);
        }
    }
}

TEST_F(DbfManagerTest, FailuresAreLoggedAndKeptAsLastError) {
    CDBFManager m(dir.Path());
    ASSERT_TRUE(m.IsConnected());
    EXPECT_FALSE(m.Select("nothing"));
    EXPECT_TRUE(log.Has("[DBFManager] (ODBC error: 42S02): "));
    EXPECT_NE(m.LastError().find("nothing.dbf"), std::string::npos);
    // The failed Select left no cursor, so there is nothing to fetch.
    EXPECT_FALSE(m.Fetch());

    auto fields = CommandFields();
    ASSERT_TRUE(CreateDbfFile(dir / "command", fields, 0));
    // 1e12 has 13 digits and rowId holds 10. The value is refused with the SQLSTATE for a number
    // out of range, not cut.
    EXPECT_FALSE(m.Insert("command", {{"rowId", 1e12}}));
    EXPECT_TRUE(log.Has("[DBFManager] (ODBC error: 22003): "));
    EXPECT_FALSE(m.Update("command", {}, {{"nofield", 1.0}}));
    EXPECT_TRUE(log.Has("[DBFManager] (ODBC error: 42S22): "));
    // The text is kept within 250 bytes, the width of the info field in the command table.
    EXPECT_LE(m.LastError().size(), 250u);

    EXPECT_TRUE(m.DropTable("command"));
    EXPECT_FALSE(FileExists(dir / "command.dbf"));
    // The first drop removed the file, so a second one fails: dropping a table that is not there
    // is an error.
    EXPECT_FALSE(m.DropTable("command"));
}
