/*
 * Checks dBASE tables from the bytes up: header layout, field encoding, folder operations,
 * locking, damaged files and a watch that follows a changing table. Tests build a table in a
 * temporary folder, change it through CDbfFolder or CDbfTable, then read it back through a cursor
 * or compare the raw file. Failures are told apart by the state code in DbfError, and where a
 * refusal must leave no trace the file is compared byte for byte. Lock and settle limits are
 * shortened inside single tests and cleared there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <thread>

#include "common/dbf_folder.h"
#include "common/dbf_watch.h"
#include "common/exchange_fields.h"
#include "common/timeouts.h"
#include "tests/support/dbf_test_util.h"

namespace {

// The widths add up to 78, and the deletion flag makes a record of 79 bytes; the header takes 32 *
// 7 + 33 = 257. Several tests depend on these sizes and on the order: price is at index 2, which
// is why they write values[2].
const std::vector<DbfField> kGoods = {
    {"plu", 'C', 18, 0}, {"pluName", 'C', 20, 0}, {"price", 'N', 13, 2}, {"q", 'N', 10, 3},
    {"bDate", 'D', 8, 0}, {"lock", 'L', 1, 0}, {"rate", 'F', 8, 4},
};

// Gives each test its own folder with an empty goods table. The shared error holds the outcome of
// the latest call, so check it before making another.
class DbfFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps googletest from running the test body, so no test works
        // on a missing table.
        ASSERT_TRUE(folder.CreateTable("goods", kGoods, 0, error)) << error.message;
    }
    // Fields not named in values are left blank and read back as NULL.
    void Insert(const std::vector<DbfAssign>& values) { ASSERT_TRUE(folder.Insert("goods", values, error)) << error.message; }
    std::vector<CDbfRow> SelectAll(const DbfFilter& where = {}, std::string_view order = {}) {
        CDbfCursor cursor;
        std::vector<CDbfRow> rows;
        EXPECT_TRUE(folder.Select("goods", where, order, cursor, error)) << error.message;
        while (cursor.Fetch(error)) rows.push_back(cursor.Row());
        // Fetch returns false at the end of the rows and also on failure; the empty state is what
        // proves that the end was reached.
        EXPECT_EQ(error.state, "");
        return rows;
    }

    TempDir dir;
    // Declared after dir because it is initialised from dir's path, and members are built in
    // declaration order.
    CDbfFolder folder{dir.Path(), 1251};
    DbfError error;
};

}  // namespace

TEST(DbfHeader, ThreeFieldsGiveTheDesignedBytes) {
    const std::vector<DbfField> fields = {{"code", 'C', 10, 0}, {"eqId", 'N', 8, 2}, {"ok", 'L', 1, 0}};
    const std::string h = CDbfTable::BuildHeader(fields, 0xC9, {2024, 6, 5});
    // A 32-byte head, three 32-byte field descriptors and one end byte: 32 + 96 + 1 = 129.
    ASSERT_EQ(h.size(), 129u);
    EXPECT_EQ(ByteAt(h, 0), 3);
    // The year is stored as years since 1900, so 2024 gives 124.
    EXPECT_EQ(ByteAt(h, 1), 124);
    EXPECT_EQ(ByteAt(h, 2), 6);
    EXPECT_EQ(ByteAt(h, 3), 5);
    EXPECT_EQ(Le(h, 4, 4), 0u);
    // Header length, low byte first; it is also the offset of the first record.
    EXPECT_EQ(Le(h, 8, 2), 129u);
    // Record length counts the deletion flag before the fields: 1 + 10 + 8 + 1 = 20.
    EXPECT_EQ(Le(h, 10, 2), 20u);
    EXPECT_EQ(ByteAt(h, 29), 0xC9);
    for (size_t i : {12, 20, 28, 30, 31}) EXPECT_EQ(ByteAt(h, i), 0) << i;
    // Names are stored in upper case and filled with zero bytes up to 11. The explicit length is
    // needed because a std::string built from the bare literal would stop at the first zero.
    EXPECT_EQ(h.substr(32, 11), std::string("CODE\0\0\0\0\0\0\0", 11));
    EXPECT_EQ(h.substr(64, 11), std::string("EQID\0\0\0\0\0\0\0", 11));
    // Descriptors start at 32 and are 32 bytes apart, so 64 is the second one. Its type stands at
    // offset 11, its length at 16 and its decimals at 17.
    EXPECT_EQ(h[64 + 11], 'N');
    EXPECT_EQ(ByteAt(h, 64 + 16), 8);
    EXPECT_EQ(ByteAt(h, 64 + 17), 2);
    EXPECT_EQ(h.substr(64 + 12, 4), std::string(4, '\0'));
    EXPECT_EQ(h.substr(64 + 18, 14), std::string(14, '\0'));
    // The end byte follows the last descriptor: 32 + 3 * 32 = 128.
    EXPECT_EQ(ByteAt(h, 128), 0x0D);
}

TEST(DbfHeader, CreatedFileIsHeaderOnlyWithTodaysDate) {
    TempDir dir;
    DbfError error;
    ASSERT_TRUE(CDbfTable::Create(dir / "t.dbf", kGoods, 0x65, error));
    const std::string data = ReadFile(dir / "t.dbf");
    // 257 bytes for the seven fields: no record, and no end-of-file byte either.
    EXPECT_EQ(data.size(), 32 * kGoods.size() + 33);
    EXPECT_EQ(data.back(), 0x0D);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The date in the header is local, not UTC. tm_year counts from 1900 just as the header does,
    // while tm_mon starts at 0 and needs the 1 added.
    localtime_r(&now, &tm);
    EXPECT_EQ(ByteAt(data, 1), tm.tm_year);
    EXPECT_EQ(ByteAt(data, 2), tm.tm_mon + 1);
    EXPECT_EQ(ByteAt(data, 3), tm.tm_mday);
    EXPECT_EQ(ByteAt(data, 29), 0x65);
    // A new file is linked into place whole, and nothing of its making stays behind; an existing
    // one is made anew in place.
    size_t entries = 0;
    // A temporary file left over from the creation would make this count 2.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
    EXPECT_EQ(entries, 1u);
    // Creating over an existing table succeeds and replaces its header, as the changed language
    // byte shows.
    ASSERT_TRUE(CDbfTable::Create(dir / "t.dbf", kGoods, 0x26, error));
    EXPECT_EQ(ByteAt(ReadFile(dir / "t.dbf"), 29), 0x26);
}

TEST(DbfHeader, LanguageBytes) {
    EXPECT_EQ(DbfLanguageByte(866), 0x65);
    EXPECT_EQ(DbfLanguageByte(1251), 0xC9);
    // A code page without a language byte of its own gives 0.
    EXPECT_EQ(DbfLanguageByte(437), 0);
    EXPECT_EQ(DbfCodePageOf(0x65), 866);
    // Two bytes read as 866 but only 0x65 is written for it, so the mapping does not survive a
    // round trip from 0x26.
    EXPECT_EQ(DbfCodePageOf(0x26), 866);
    EXPECT_EQ(DbfCodePageOf(0xC9), 1251);
    // An unmapped byte gives code page 0, not a guess.
    EXPECT_EQ(DbfCodePageOf(0x57), 0);
}

TEST(DbfFields, ValuesTakeTheirFixedWidthForms) {
    TempDir dir;
    DbfError error;
    ASSERT_TRUE(CDbfTable::Create(dir / "t.dbf", kGoods, 0xC9, error));
    // EncodeField and DecodeField take the field as an argument, so the cases can use fields that
    // this table does not have.
    CDbfTable t;
    ASSERT_TRUE(t.Open(dir / "t.dbf", true, 1251, error));
    struct Case {
        DbfField field;
        DbfValue value;
        std::string bytes;
    };
    // Text is filled with blanks on the right and cut when too long; numbers are right-aligned
    // with exactly their decimals. NULL is blanks for the four types tried here. -0.001 rounds to
    // zero at two decimals and must lose its minus sign as well.
    const Case cases[] = {
        {{"A", 'C', 6, 0}, std::string("ab"), "ab    "},
        {{"A", 'C', 3, 0}, std::string("abcdef"), "abc"},
        {{"A", 'C', 4, 0}, DbfValue{}, "    "},
        {{"A", 'N', 8, 2}, 12.5, "   12.50"},
        {{"A", 'N', 8, 2}, -0.001, "    0.00"},
        {{"A", 'N', 6, 0}, -42.0, "   -42"},
        {{"A", 'N', 6, 0}, std::string(" 17 "), "    17"},
        {{"A", 'N', 6, 0}, DbfValue{}, "      "},
        {{"A", 'F', 8, 4}, 0.125, "  0.1250"},
        {{"A", 'D', 8, 0}, DbfDate{2024, 6, 5}, "20240605"},
        {{"A", 'D', 8, 0}, DbfDate{}, "        "},
        {{"A", 'L', 1, 0}, true, "T"},
        {{"A", 'L', 1, 0}, false, "F"},
        {{"A", 'L', 1, 0}, DbfValue{}, " "},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(t.EncodeField(c.field, c.value, out, error)) << c.bytes << ": " << error.message;
        EXPECT_EQ(out, c.bytes);
    }
    std::string out;
    // 1234.5 with two decimals is 1234.50, seven characters for a width of five. Unlike text, a
    // number is refused when it does not fit, because cutting it would store a different value.
    EXPECT_FALSE(t.EncodeField({"PRICE", 'N', 5, 2}, 1234.5, out, error));
    EXPECT_EQ(error.state, "22003");
    // Text is accepted for a number field just when the whole of it is a number: " 17 " passes
    // above, while the trailing letter here gives a conversion error, not a range error.
    EXPECT_FALSE(t.EncodeField({"PRICE", 'N', 5, 2}, std::string("12x"), out, error));
    EXPECT_EQ(error.state, "22018");
    // Dates are checked against the calendar: month 13, 29 February in a common year and 31 April
    // are refused. The leap day of 2024 passes below.
    for (DbfDate bad : {DbfDate{2024, 13, 1}, DbfDate{2023, 2, 29}, DbfDate{2024, 4, 31}})
        EXPECT_FALSE(t.EncodeField({"D", 'D', 8, 0}, bad, out, error));
    EXPECT_TRUE(t.EncodeField({"D", 'D', 8, 0}, DbfDate{2024, 2, 29}, out, error));

    EXPECT_EQ(t.DecodeField({"A", 'N', 8, 2}, "   12.50"), DbfValue(12.5));
    EXPECT_EQ(t.DecodeField({"A", 'N', 8, 2}, "        "), DbfValue{});
    // A field full of asterisks reads as NULL and not as an error, so the rest of the row stays
    // readable.
    EXPECT_EQ(t.DecodeField({"A", 'N', 8, 2}, "********"), DbfValue{});
    // A date of zeros counts as no date, just like blanks.
    EXPECT_EQ(t.DecodeField({"A", 'D', 8, 0}, "00000000"), DbfValue{});
    EXPECT_EQ(t.DecodeField({"A", 'L', 1, 0}, "?"), DbfValue{});
    EXPECT_EQ(t.DecodeField({"A", 'L', 1, 0}, "y"), DbfValue(true));
    // Trailing blanks are padding and are dropped; leading ones belong to the value.
    EXPECT_EQ(t.DecodeField({"A", 'C', 6, 0}, " ab   "), DbfValue(std::string(" ab")));
}

// A number field holds a number right-aligned after blanks, as dBASE writes it, with a point only
// where the field has decimals; anything else is no value (and its text names it, CDBFManager).
TEST(DbfFields, NumberFieldsHoldRightAlignedNumbersOnly) {
    TempDir dir;
    DbfError error;
    ASSERT_TRUE(CDbfTable::Create(dir / "t.dbf", kGoods, 0xC9, error));
    CDbfTable t;
    ASSERT_TRUE(t.Open(dir / "t.dbf", false, 1251, error));
    const DbfField whole{"A", 'N', 6, 0}, money{"A", 'N', 6, 2}, real{"A", 'F', 6, 2};
    // Each case refers to one of the three fields above and does not copy it, so they must outlive
    // the array. The bytes are a std::string because some cases contain zero bytes.
    const struct {
        const DbfField& field;
        std::string bytes;
        DbfValue value;
    } cases[] = {
        {whole, "    12", 12.0},         {whole, "   -12", -12.0},    {whole, "000012", 12.0},
        {whole, "    +7", 7.0},          {money, "  1.50", 1.5},      {money, "    .5", 0.5},
        {real, "  2.25", 2.25},          {whole, "      ", DbfValue{}}, {whole, std::string(6, '\0'), DbfValue{}},
        {whole, "  12.5", DbfValue{}},   {whole, "   12.", DbfValue{}}, {whole, "12    ", DbfValue{}},
        {money, " 1 000", DbfValue{}},   {whole, "   1e3", DbfValue{}}, {money, "  1e-2", DbfValue{}},
        {whole, "  0x10", DbfValue{}},   {money, "  10,5", DbfValue{}}, {whole, "   inf", DbfValue{}},
        {whole, "   nan", DbfValue{}},   {whole, std::string("   12\0", 6), DbfValue{}}, {whole, "******", DbfValue{}},
    };
    // The refused forms are ones a lenient parser would take: exponents, hex, inf, a decimal
    // comma, a point in a whole-number field and a left-aligned number. Reading "12    " as 12
    // would hide a damaged field.
    for (const auto& c : cases) EXPECT_EQ(t.DecodeField(c.field, c.bytes), c.value) << c.bytes;
}

TEST(DbfFields, Code866FilesHoldOemBytes) {
    TempDir dir;
    CDbfFolder folder(dir.Path(), 866);
    DbfError error;
    const std::vector<DbfField> fields = {{"name", 'C', 10, 0}};
    // With 0 passed for the language, the file gets the byte for the folder's code page: 0x65 for
    // 866, checked below.
    ASSERT_TRUE(folder.CreateTable("names", fields, 0, error));
    ASSERT_TRUE(folder.Insert("names", {{"NAME", std::string("Привет")}}, error)) << error.message;
    const std::string data = ReadFile(dir / "names.dbf");
    EXPECT_EQ(ByteAt(data, 29), 0x65);
    // The name starts at 66: 32 bytes of head, 32 for the single descriptor, the end byte and the
    // record's deletion flag. Six letters take six bytes in this code page.
    EXPECT_EQ(data.substr(32 + 32 + 1 + 1, 6), Cp1251ToCp866("Привет"));
    // A 1251 folder default does not override the file's own language byte.
    CDbfFolder other(dir.Path(), 1251);
    CDbfCursor cursor;
    ASSERT_TRUE(other.Select("names", {}, {}, cursor, error));
    ASSERT_TRUE(cursor.Fetch(error));
    // Text comes back in the encoding of the source literals, whatever code page the file uses.
    EXPECT_EQ(cursor.Row().Text("name"), "Привет");
}

TEST_F(DbfFolderTest, InsertSelectUpdateDeleteInPlace) {
    Insert({{"plu", std::string("A1")}, {"pluName", std::string("Хлеб")}, {"price", 10.5}, {"q", 2.0}});
    Insert({{"plu", std::string("B2")}, {"pluName", std::string("O'Brien")}, {"bDate", DbfDate{2024, 6, 5}},
            {"lock", true}});
    Insert({{"plu", std::string("C3")}, {"price", 3.0}});
    // Measured after the inserts, so that the update and the delete can be shown to leave the
    // length alone.
    const size_t size = ReadFile(dir / "goods.dbf").size();

    long changed = 0;
    // Only the named fields change: the checks below still find the name and date of B2. An empty
    // DbfValue sets the field to NULL.
    ASSERT_TRUE(folder.Update("goods", DbfFieldEquals("plu", std::string("B2")), {{"price", 7.25}, {"q", DbfValue{}}},
                              changed, error));
    EXPECT_EQ(changed, 1);
    // Deleting takes the row out of selects and counts, but its bytes stay in the file.
    ASSERT_TRUE(folder.Delete("goods", DbfFieldEquals("plu", std::string("A1")), changed, error));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(ReadFile(dir / "goods.dbf").size(), size);   // in place

    auto rows = SelectAll();
    ASSERT_EQ(rows.size(), 2u);
    long count = 0;
    // Counted without the deleted row, both with and without a filter.
    ASSERT_TRUE(folder.Count("goods", {}, count, error));
    EXPECT_EQ(count, 2);
    ASSERT_TRUE(folder.Count("goods", DbfFieldEquals("plu", std::string("A1")), count, error));
    EXPECT_EQ(count, 0);
    // B2 is first now that A1 is gone. Field names are looked up without regard to case.
    EXPECT_EQ(rows[0].Text("PLU"), "B2");
    EXPECT_EQ(rows[0].Text("pluname"), "O'Brien");
    EXPECT_EQ(rows[0].Number("price"), 7.25);
    EXPECT_TRUE(rows[0].IsNull("q"));
    EXPECT_EQ(rows[0].Get("bDate"), DbfValue(DbfDate{2024, 6, 5}));
    EXPECT_EQ(rows[0].Get("lock"), DbfValue(true));
    EXPECT_EQ(rows[1].Text("plu"), "C3");
    EXPECT_TRUE(rows[1].IsNull("bDate"));
    // An unknown field name reads as NULL here, while the same mistake in an insert or in the sort
    // order is an error. A misspelt name in a read therefore goes unreported.
    EXPECT_TRUE(rows[1].IsNull("nosuchfield"));
}

TEST_F(DbfFolderTest, SelectFiltersAndOrders) {
    for (auto [plu, price] : {std::pair{"5", 1.0}, {"3", 2.0}, {"9", 1.0}, {"1", 0.0}}) Insert({{"plu", std::string(plu)}, {"price", price}});
    // Row 7 has no price, so it is the NULL in the filters and orderings below.
    Insert({{"plu", std::string("7")}});
    // Prices equal to 1.0 belong to 5 and 9, the missing one to 7; sorted by plu that gives 5, 7,
    // 9 and not the file order 5, 9, 7.
    auto rows = SelectAll([](const CDbfRow& r) { return r.Number("price") == 1.0 || r.IsNull("price"); }, "plu");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Text("plu"), "5");
    EXPECT_EQ(rows[1].Text("plu"), "7");
    EXPECT_EQ(rows[2].Text("plu"), "9");
    rows = SelectAll({}, "price");   // NULL first, equal keys in file order
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].Text("plu"), "7");
    EXPECT_EQ(rows[1].Text("plu"), "1");
    // 5 and 9 share the price 1.0 and keep the order in which they were inserted, so the sort has
    // to be stable.
    EXPECT_EQ(rows[2].Text("plu"), "5");
    EXPECT_EQ(rows[3].Text("plu"), "9");
    EXPECT_EQ(rows[4].Text("plu"), "3");
    // Equality with an empty value finds the NULL rows, unlike SQL, where NULL equals nothing.
    rows = SelectAll(DbfFieldEquals("price", DbfValue{}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Text("plu"), "7");
    CDbfCursor cursor;
    // An unknown sort field fails the whole select, so a caller does not get unsorted rows
    // unawares.
    EXPECT_FALSE(folder.Select("goods", {}, "nofield", cursor, error));
    EXPECT_EQ(error.state, "42S22");
}

TEST_F(DbfFolderTest, QuotesInValuesAreData) {
    const std::string tricky = "x' OR '1'='1";
    Insert({{"plu", std::string("A")}, {"pluName", tricky}});
    Insert({{"plu", std::string("B")}, {"pluName", std::string("x")}});
    long changed = 0;
    // The value is compared as plain text and matches one row. Spliced into a query, its '1'='1'
    // would match both rows and changed would be 2.
    ASSERT_TRUE(folder.Update("goods", DbfFieldEquals("pluName", tricky), {{"price", 1.0}}, changed, error));
    EXPECT_EQ(changed, 1);
    auto rows = SelectAll();
    EXPECT_EQ(rows[0].Text("pluName"), tricky);
    EXPECT_EQ(rows[0].Number("price"), 1.0);
    EXPECT_TRUE(rows[1].IsNull("price"));
}

TEST_F(DbfFolderTest, TablesAreFoundWithoutRegardToCaseAndNamesStayInTheFolder) {
    Insert({{"plu", std::string("A")}});
    // Linux file names are case-sensitive, so goods.dbf no longer exists under that spelling and
    // has to be found by a search of the folder.
    ASSERT_EQ(::rename((dir / "goods.dbf").c_str(), (dir / "GOODS.DBF").c_str()), 0);
    EXPECT_EQ(SelectAll().size(), 1u);
    // The path returned carries the file's real spelling, with or without the extension in the
    // request.
    EXPECT_EQ(folder.TablePath("Goods"), dir / "GOODS.DBF");
    EXPECT_EQ(folder.TablePath("goods.dbf"), dir / "GOODS.DBF");
    // A name that is empty or leads out of the folder is refused as a bad name, with a state
    // different from that of a table that does not exist.
    for (const char* bad : {"", "..", "../goods", "sub/goods"}) {
        CDbfCursor cursor;
        EXPECT_FALSE(folder.Select(bad, {}, {}, cursor, error)) << bad;
        EXPECT_EQ(error.state, "42000") << bad;
    }
    EXPECT_TRUE(folder.DropTable("goods", error));
    EXPECT_FALSE(FileExists(dir / "GOODS.DBF"));
    CDbfCursor cursor;
    EXPECT_FALSE(folder.Select("goods", {}, {}, cursor, error));
    // A valid name with no file behind it, hence the state for a missing table and not 42000.
    EXPECT_EQ(error.state, "42S02");
}

TEST_F(DbfFolderTest, BadValuesAndUnknownFieldsFailWithoutWriting) {
    Insert({{"plu", std::string("A")}});
    const std::string before = ReadFile(dir / "goods.dbf");
    EXPECT_FALSE(folder.Insert("goods", {{"nofield", 1.0}}, error));
    EXPECT_EQ(error.state, "42S22");
    // 1e20 needs 21 digits before the point, and the price field is 13 characters wide in all.
    EXPECT_FALSE(folder.Insert("goods", {{"price", 1e20}}, error));
    EXPECT_EQ(error.state, "22003");
    long changed = 0;
    // The empty filter takes in every row, so a value converted too late could leave some of them
    // changed.
    EXPECT_FALSE(folder.Update("goods", {}, {{"bDate", std::string("tomorrow")}}, changed, error));
    EXPECT_EQ(error.state, "22018");
    // The comparison covers the header too: a failed call must not touch the record count or the
    // date.
    EXPECT_EQ(ReadFile(dir / "goods.dbf"), before);
}

// A table swapped for a hard link to a file elsewhere while the server fills it: nothing is
// written through that other name.
TEST_F(DbfFolderTest, NoRecordIsAppendedToAFileWithAnotherName) {
    Insert({{"plu", std::string("A")}});
    TempDir elsewhere;
    const std::string outside = elsewhere / "outside.dbf";
    // Copied out, removed and linked back, so that goods.dbf and outside.dbf are two names of one
    // file. A write through either would appear in both.
    std::filesystem::copy_file(dir / "goods.dbf", outside);
    std::filesystem::remove(dir / "goods.dbf");
    std::filesystem::create_hard_link(outside, dir / "goods.dbf");
    const std::string before = ReadFile(outside);
    EXPECT_FALSE(folder.Insert("goods", {{"plu", std::string("B")}}, error));
    // The refusal has to say that the file has other names, which a plain write error would not
    // explain.
    EXPECT_NE(error.message.find("имеет другие имена"), std::string::npos) << error.message;
    EXPECT_EQ(ReadFile(outside), before);
}

TEST(DbfFiles, DamagedFilesGiveAClearError) {
    TempDir dir;
    DbfError error;
    const std::string good = CDbfTable::BuildHeader(kGoods, 0xC9, {2024, 1, 1});
    // Replaces as many bytes as it is given, in a copy, so later offsets stay put and good can be
    // used again.
    auto patched = [&](size_t at, std::string bytes) {
        std::string h = good;
        h.replace(at, bytes.size(), bytes);
        return h;
    };
    // The patched numbers are stored low byte first: FF 7F is 32767, far beyond the 257 bytes
    // present, and 05 00 is a record of 5 where the fields need 79. An end byte at 32 stands where
    // the first descriptor should be, which leaves no fields.
    const std::string damaged[] = {
        "",
        good.substr(0, 20),
        patched(8, std::string("\xFF\x7F", 2)),       // header longer than the file
        patched(10, std::string("\x05\x00", 2)),      // record shorter than its fields
        patched(32, std::string(1, '\x0D')),          // no fields
    };
    for (const auto& bytes : damaged) {
        WriteFile(dir / "bad.dbf", bytes);
        // A new table object for each case, so nothing from an earlier failed open can carry over.
        CDbfTable t;
        EXPECT_FALSE(t.Open(dir / "bad.dbf", false, 1251, error));
        EXPECT_EQ(error.state, "HY000");
        EXPECT_FALSE(error.message.empty());
    }
    // A count larger than the records in the file is refused, not read in part.
    std::string h = patched(4, std::string("\x10\x00\x00\x00", 4));
    // The first blank is the flag of a record that is not deleted. The 5 bytes left over are not a
    // full record, so 84 bytes count as one while the header claims 16.
    h += std::string(79, ' ') + std::string(5, ' ');   // one record of 79 bytes and a piece
    WriteFile(dir / "short.dbf", h);
    CDbfFolder folder(dir.Path(), 1251);
    CDbfCursor cursor;
    EXPECT_FALSE(folder.Select("short", {}, {}, cursor, error));
    // The message names both counts, so the user can see how much of the table is missing.
    EXPECT_NE(error.message.find("в заголовке 16, полных записей в файле 1"), std::string::npos) << error.message;
}

// Plain fcntl locks belong to a process, so two handles in one process would not stop each other
// by those alone. This test demands that they do.
TEST(DbfLocks, TwoTablesOnOneFileInOneProcessExcludeEachOther) {
    TempDir dir;
    DbfError error;
    CDbfFolder folder(dir.Path(), 1251);
    ASSERT_TRUE(folder.CreateTable("t", kGoods, 0, error));
    ASSERT_TRUE(folder.Insert("t", {{"plu", std::string("A")}}, error));
    // Keeps the blocked update below from waiting out the usual limit.
    SetTimeout("dbf.lock", 200);
    CDbfTable holder;
    ASSERT_TRUE(holder.Open(dir / "t.dbf", true, 1251, error));
    long changed = 0;
    // The holder keeps record 0 locked while its change runs; others wait, then give up.
    ASSERT_TRUE(holder.Modify([&](std::vector<DbfValue>& values, bool&) {
        // The inner calls get their own error, because the outer one is in use by the Modify call
        // around them.
        long n = 0;
        DbfError inner;
        EXPECT_FALSE(folder.Update("t", {}, {{"price", 1.0}}, n, inner));
        // Running out of time on a lock has its own state, so a caller can tell a busy table from
        // a broken one.
        EXPECT_EQ(inner.state, "HYT00");
        // Creating the file anew is refused while it is in use.
        EXPECT_FALSE(folder.CreateTable("t", kGoods, 0, inner));
        // Index 2 is price. Returning true has the changed values written, as the read below
        // shows.
        values[2] = 2.0;
        return true;
    }, changed, error));
    // This test has no fixture to reset the limits, so it does so itself.
    ClearTimeouts();
    CDbfCursor cursor;
    ASSERT_TRUE(folder.Select("t", {}, {}, cursor, error));
    ASSERT_TRUE(cursor.Fetch(error));
    // 2.0 is the holder's value; 1.0 would mean that the blocked update got through.
    EXPECT_EQ(cursor.Row().Number("price"), 2.0);
}

namespace {
// Counts this process's open descriptors through /proc, which ties the test to Linux. The
// directory iterator's own descriptor is counted as well, but equally in each call, so differences
// between two calls are exact.
size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}
}  // namespace

TEST(DbfFiles, AMovedTableTakesItsFileAlongAndClosesItOnce) {
    TempDir dir;
    DbfError error;
    CDbfFolder folder(dir.Path(), 1251);
    ASSERT_TRUE(folder.CreateTable("t", kGoods, 0, error));
    ASSERT_TRUE(folder.Insert("t", {{"plu", std::string("A")}}, error));
    // Taken once the folder calls are done, so later differences come from the tables opened
    // below.
    const size_t before = OpenDescriptors();
    {
        CDbfTable first;
        ASSERT_TRUE(first.Open(dir / "t.dbf", false, 1251, error)) << error.message;
        CDbfTable second = std::move(first);
        // The moved-from table is closed and empty, not dangling.
        EXPECT_FALSE(first.IsOpen());
        EXPECT_TRUE(first.Fields().empty());
        // The shared field list must still be a valid pointer to an empty list after the move,
        // because callers dereference it without a check.
        EXPECT_TRUE(first.SharedFields()->empty());
        EXPECT_EQ(first.FindField("plu"), -1);
        ASSERT_TRUE(second.IsOpen());
        EXPECT_EQ(second.FindField("plu"), 0);
        std::vector<DbfValue> values;
        // Starts as true so that the false expected below must have been written by Read.
        bool deleted = true;
        ASSERT_TRUE(second.Read(0, values, deleted, error)) << error.message;
        EXPECT_FALSE(deleted);

        // Assigning over an open table closes the file it held.
        CDbfTable third;
        ASSERT_TRUE(third.Open(dir / "t.dbf", false, 1251, error));
        // One descriptor for second and one for third; the moved-from first holds none.
        EXPECT_EQ(OpenDescriptors(), before + 2);
        third = std::move(second);
        // third gave up its old file and took over that of second, so one descriptor is left. A
        // count still at 2 would be a leak.
        EXPECT_EQ(OpenDescriptors(), before + 1);
        ASSERT_TRUE(third.Read(0, values, deleted, error)) << error.message;
        // A table reopened after being moved from works as new.
        ASSERT_TRUE(first.Open(dir / "t.dbf", false, 1251, error));
        // The field list is read again on reopening; price is back at index 2.
        EXPECT_EQ(first.FindField("price"), 2);
    }
    // Leaving the scope closes first and third, while the moved-from second closes nothing.
    // Closing a number twice could hit a descriptor that someone else has opened since.
    EXPECT_EQ(OpenDescriptors(), before);
}

// A data file is read whole or not at all: records past the header's count (a writer that died
// before it wrote the count) are as much a fault as a count past the records. A table that
// grows while read takes the counted records and leaves the rest for the next reading.
TEST_F(DbfFolderTest, AFileWhoseRecordsDisagreeWithItsHeaderCountIsRefusedWhole) {
    for (int i = 0; i < 10; ++i) Insert({{"plu", std::string("P") + std::to_string(i)}});
    const std::string whole = ReadFile(dir / "goods.dbf");
    // Read low byte first. The casts matter because char may be signed, and a byte above 127 would
    // otherwise spread its sign over the high bits. Here both bytes are 1, which gives 1 + 256 =
    // 257.
    const size_t header = uint8_t(whole[8]) | uint8_t(whole[9]) << 8;
    const size_t record = uint8_t(whole[10]) | uint8_t(whole[11]) << 8;
    // 257 + 10 * 79 + 1 = 1048 bytes; the cases below cut the file at offsets worked out from
    // these sizes.
    ASSERT_EQ(whole.size(), header + 10 * record + 1);   // ends with 0x1A
    // Works on a copy and stores the count low byte first in bytes 4 to 7: 1000 is 0x3E8 and
    // becomes E8 03 00 00.
    auto withCount = [](std::string bytes, uint32_t count) {
        for (int i = 0; i < 4; ++i) bytes[size_t(4 + i)] = char((count >> (8 * i)) & 0xFF);
        return bytes;
    };
    // A second folder object on the same directory, so each file is read under both rules.
    CDbfFolder growing(dir.Path(), 1251);
    growing.SetGrowing(true);
    // Each case gives the outcome under both rules. The two differ when the file holds more full
    // records than its header counts: a growing table then yields the counted ones. A piece of a
    // record at the end is tolerated by both, but too few records are refused by both. The largest
    // count also checks that the number is read as unsigned, since it would be negative in 32
    // signed bits.
    struct Case {
        const char* what;
        std::string bytes;
        long rows;             // read from a data file; -1: refused
        long growingRows;      // read from a table that grows while read
        const char* counts;    // named in the refusal
        const char* how;
    } cases[] = {
        {"whole, with the end byte", whole, 10, 10, "", ""},
        {"whole, without the end byte", whole.substr(0, whole.size() - 1), 10, 10, "", ""},
        {"half a record past the count", whole.substr(0, header + 10 * record + record / 2), 10, 10, "", ""},
        {"counts 9 of 10", withCount(whole, 9), -1, 9, "9, 10", "длиннее"},
        {"counts 5 of 10, without the end byte", withCount(whole, 5).substr(0, whole.size() - 1), -1, 5, "5, 10",
         "длиннее"},
        {"counts 0 of 10", withCount(whole, 0), -1, 0, "0, 10", "длиннее"},
        {"stops inside record 6", whole.substr(0, header + 5 * record + record / 2), -1, -1, "10, 5", "короче"},
        {"counts 1000 over 500 and a half", withCount(whole, 1000).substr(0, header + 5 * record + 3), -1, -1,
         "1000, 5", "короче"},
        {"counts 0xFFFFFFF0 over 10", withCount(whole, 0xFFFFFFF0u), -1, -1, "4294967280, 10", "короче"},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "goods.dbf", c.bytes);
        long count = 0;
        // A failed count becomes -1, so a refusal and a number of rows can be compared in one
        // step.
        EXPECT_EQ(growing.Count("goods", {}, count, error) ? count : -1, c.growingRows) << c.what;
        CDbfCursor cursor;
        const bool selected = folder.Select("goods", {}, {}, cursor, error);
        EXPECT_EQ(selected, c.rows >= 0) << c.what;
        if (c.rows >= 0) {
            EXPECT_TRUE(folder.Count("goods", {}, count, error)) << c.what << ": " << error.message;
            EXPECT_EQ(count, c.rows) << c.what;
            // The checks after this are for refused files alone.
            continue;
        }
        // The wording must tell a file that is too long from one that is too short, as the two
        // have different causes.
        EXPECT_NE(error.message.find("goods.dbf' " + std::string(c.how) + ", чем указано в заголовке"), std::string::npos)
            << c.what << ": " << error.message;
        const std::string counts = c.counts;
        // Splits a pair such as "9, 10" at the comma and after the blank: 9 is the header's count,
        // 10 the number of full records found.
        const std::string first = counts.substr(0, counts.find(',')), second = counts.substr(counts.find(' ') + 1);
        EXPECT_NE(error.message.find("в заголовке " + first), std::string::npos) << c.what << ": " << error.message;
        EXPECT_NE(error.message.find("в файле " + second), std::string::npos) << c.what << ": " << error.message;
        // Nothing is written into such a file either.
        long changed = 0;
        EXPECT_FALSE(folder.Update("goods", {}, {{"q", 1.0}}, changed, error)) << c.what;
        // An append placed by a header count of 9 would land on the tenth record and destroy it,
        // so inserting has to be refused too.
        EXPECT_FALSE(folder.Insert("goods", {{"q", 1.0}}, error)) << c.what;
        EXPECT_EQ(ReadFile(dir / "goods.dbf"), c.bytes) << c.what;
    }
}

// A scan reads the file a block at a time; a record another program holds is waited for alone,
// as reading record by record did, and the rows before it come as they are.
TEST(DbfLocks, AScanWaitsOnlyForTheRecordAnotherProgramHolds) {
    TempDir dir;
    DbfError error;
    CDbfFolder folder(dir.Path(), 1251);
    ASSERT_TRUE(folder.CreateTable("t", kGoods, 0, error));
    // A handle of its own plays the other program and will hold one record while the folder reads.
    CDbfTable writer;
    ASSERT_TRUE(writer.Open(dir / "t.dbf", true, 1251, error));
    // 3000 records of 79 bytes make 237000 bytes.
    constexpr uint32_t kRows = 3000;   // several blocks
    // The price equals the record's index, so each row read back shows whether it came in its
    // place. Values are given for the first three fields alone.
    for (uint32_t i = 0; i < kRows; ++i)
        ASSERT_TRUE(writer.Append({std::string("P") + std::to_string(i), std::string(), double(i)}, error)) << error.message;

    SetTimeout("dbf.lock", 200);
    bool changed = false;
    // The record stays locked while this callback runs, so the scan inside it meets the lock.
    ASSERT_TRUE(writer.ModifyRecord(1500, [&](std::vector<DbfValue>& values, bool&) {
        CDbfCursor cursor;
        DbfError inner;
        EXPECT_TRUE(folder.Select("t", {}, {}, cursor, inner));
        // Counts the rows and serves as the expected price at the same time.
        uint32_t fetched = 0;
        while (cursor.Fetch(inner)) EXPECT_EQ(cursor.Row().Number("price"), double(fetched++));
        // Rows 0 to 1499 arrive although the locked one may share a block with the last of them.
        // The scan then stops with a lock timeout, which the state tells apart from the end of the
        // table.
        EXPECT_EQ(fetched, 1500u);
        EXPECT_EQ(inner.state, "HYT00");
        // Records are numbered from 1 in messages, so index 1500 is named as 1501.
        EXPECT_NE(inner.message.find("1501"), std::string::npos) << inner.message;
        values[2] = -1.0;
        return true;
    }, changed, error));
    ClearTimeouts();

    CDbfCursor cursor;
    ASSERT_TRUE(folder.Select("t", {}, {}, cursor, error));
    uint32_t fetched = 0;
    // With the lock gone the scan must pass the block boundaries without losing or repeating a
    // row, and find the new price in row 1500.
    while (cursor.Fetch(error)) {
        EXPECT_EQ(cursor.Row().Text("plu"), "P" + std::to_string(fetched));
        EXPECT_EQ(cursor.Row().Number("price"), fetched == 1500 ? -1.0 : double(fetched));
        ++fetched;
    }
    // An empty state shows that the loop stopped at the end and not at an error.
    EXPECT_TRUE(error.state.empty()) << error.message;
    EXPECT_EQ(fetched, kRows);
}

// A watch keeps the rows a filter takes as the file now holds them, in the order asked for,
// whatever changed: rows appended (read alone), a row changed in the middle, a record past the
// count (an append not finished), another file renamed into the table's place, the file gone.
TEST_F(DbfFolderTest, AWatchKeepsTheTakenRowsAsTheFileHoldsThem) {
    for (const char* plu : {"5", "3", "", "8"}) Insert({{"plu", std::string(plu)}, {"q", 1.0}});
    // Needed for the step with a record past the count, which a plain folder would refuse.
    CDbfFolder growing(dir.Path(), 1251);
    growing.SetGrowing(true);
    // The watch gets the fields to keep, the filter and the sort field; the table itself is named
    // at each refresh.
    CDbfWatch watch({"plu", "q"}, [](const CDbfRow& r) { return r.Number("q") == 1; }, "plu");
    // Refreshes first, then gives each row as plu@record. The record number counts from 0 in file
    // order and shows which record a row came from even when the sorting moves it.
    auto taken = [&] {
        EXPECT_TRUE(watch.Refresh(growing, "goods", error)) << error.message;
        std::vector<std::string> plus;
        for (const CDbfRow& r : watch.Rows()) plus.push_back(r.Text("plu") + "@" + std::to_string(r.Record()));
        return plus;
    };
    using Rows = std::vector<std::string>;
    EXPECT_EQ(taken(), (Rows{"@2", "3@1", "5@0", "8@3"}));
    // A second refresh of an unchanged table must neither double rows nor lose them.
    EXPECT_EQ(taken(), (Rows{"@2", "3@1", "5@0", "8@3"}));

    Insert({{"plu", std::string("4")}, {"q", 1.0}});
    // Record 4 is read alone but has to be sorted in between 3 and 5, not put at the end.
    EXPECT_EQ(taken(), (Rows{"@2", "3@1", "4@4", "5@0", "8@3"}));
    EXPECT_EQ(watch.LastReading(), CDbfWatch::Reading::Appended);
    long changed = 0;
    ASSERT_TRUE(folder.Update("goods", DbfFieldEquals("plu", std::string("3")), {{"q", 2.0}}, changed, error));
    // Record 1 still exists, but its q is now 2, so the filter no longer takes it and the row must
    // go.
    EXPECT_EQ(taken(), (Rows{"@2", "4@4", "5@0", "8@3"}));

    // A record written past the count: no row until the count says so.
    const std::string bytes = ReadFile(dir / "goods.dbf");
    const size_t header = uint8_t(bytes[8]) | uint8_t(bytes[9]) << 8;
    ASSERT_TRUE(folder.Insert("goods", {{"plu", std::string("1")}, {"q", 1.0}}, error)) << error.message;
    std::string pastCount = ReadFile(dir / "goods.dbf");
    // Sets the count back from 6 to 5 with the sixth record still in the file, as when a writer
    // has not finished. One byte is enough because the count is below 256.
    pastCount[4] = 5;
    WriteFile(dir / "goods.dbf", pastCount);
    EXPECT_EQ(taken(), (Rows{"@2", "4@4", "5@0", "8@3"}));
    pastCount[4] = 6;
    WriteFile(dir / "goods.dbf", pastCount);
    // The count alone has changed since the last refresh, and that must bring in record 5.
    EXPECT_EQ(taken(), (Rows{"@2", "1@5", "4@4", "5@0", "8@3"}));

    // Another file of the same size in its place.
    std::string other = pastCount;
    // The first byte of a record is its deletion flag, so the plu starts one byte later.
    other[header + 1] = '9';   // record 0: plu "5" becomes "9"
    WriteFile(dir / "other.dbf", other);
    ASSERT_EQ(::rename((dir / "other.dbf").c_str(), (dir / "goods.dbf").c_str()), 0);
    // The row of record 0 moves from the fourth place to the last, because 9 sorts after 8. The
    // size is unchanged, so a watch that went by the size alone would miss it.
    EXPECT_EQ(taken(), (Rows{"@2", "1@5", "4@4", "8@3", "9@0"}));

    ASSERT_EQ(::unlink((dir / "goods.dbf").c_str()), 0);
    // A missing table is an error and not an empty result, so a caller can tell the two apart.
    EXPECT_FALSE(watch.Refresh(growing, "goods", error));
    EXPECT_EQ(error.state, "42S02");
}

// A table whose times lie ahead of this clock (its writer's clock runs fast): once it has stood
// still for dbf.settle, a poll reads nothing, as for any table. Every change is still seen: one
// with the writer's time, and one whose modification time is put back as it was.
TEST_F(DbfFolderTest, AWatchOfATableWhoseTimesLieAheadReadsNothingOnceItStandsStill) {
    // Shorter than the 60 ms slept below, so one sleep always outlasts the settle time.
    SetTimeout("dbf.settle", 50);
    for (const char* plu : {"5", "3"}) Insert({{"plu", std::string(plu)}, {"q", 1.0}});
    const std::string path = dir / "goods.dbf";
    const time_t hourAhead = std::time(nullptr) + 3600;
    auto modified = [&](time_t at) {
        // UTIME_OMIT leaves the access time as it is; the modification time is set to a whole
        // second.
        const timespec times[2] = {{0, UTIME_OMIT}, {at, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    CDbfWatch watch({"plu", "q"}, [](const CDbfRow& r) { return r.Number("q") == 1; }, "plu");
    auto refresh = [&] {
        EXPECT_TRUE(watch.Refresh(folder, "goods", error)) << error.message;
        return watch.LastReading();
    };
    // Read whole until a reading comes a whole settle after the table was first found so.
    auto standStill = [&] {
        // The first reading finds a table that has just changed. The one after the sleep is still
        // whole, because a write soon after the first could have left the times the same. Only
        // then may polls skip the reading.
        EXPECT_EQ(refresh(), CDbfWatch::Reading::Whole);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(refresh(), CDbfWatch::Reading::Whole);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(refresh(), CDbfWatch::Reading::Nothing);
    };
    modified(hourAhead);
    standStill();
    EXPECT_EQ(watch.Rows().size(), 2u);

    long changed = 0;
    ASSERT_TRUE(folder.Update("goods", DbfFieldEquals("plu", std::string("3")), {{"q", 2.0}}, changed, error));
    // One second later than before, as a writer with a fast clock would leave it, and still ahead
    // of this clock.
    modified(hourAhead + 1);
    standStill();
    ASSERT_EQ(watch.Rows().size(), 1u);
    EXPECT_EQ(watch.Rows()[0].Text("plu"), "5");

    ASSERT_TRUE(folder.Update("goods", DbfFieldEquals("plu", std::string("5")), {{"q", 2.0}}, changed, error));
    // The update was made in place and the time is set back to its earlier value, so neither the
    // size nor the modification time can give the change away.
    modified(hourAhead + 1);
    // Must be whole at once: a watch that trusted the modification time would answer Nothing and
    // keep a row that no longer passes the filter.
    EXPECT_EQ(refresh(), CDbfWatch::Reading::Whole);
    // Both rows now have q = 2, so nothing passes the filter.
    EXPECT_TRUE(watch.Rows().empty());
    ClearTimeouts();
}

// What the manager lets a dialog store is bounded by the exports' number fields: every one of
// them writes the ends of its range in full and refuses a step beyond either end.
TEST(DbfFields, EveryExportNumberFieldHoldsItsRangeAndNothingBeyond) {
    TempDir dir;
    DbfError error;
    CDbfTable t;
    ASSERT_TRUE(CDbfTable::Create(dir / "t.dbf", kGoods, 0xC9, error));
    ASSERT_TRUE(t.Open(dir / "t.dbf", true, 1251, error));
    // Counts the fields tested, so that the loops cannot pass without having checked anything.
    int checked = 0;
    for (const char* table : {"plu", "discounts", "clientDiscount", "client", "offlineplu", "offlineclient"}) {
        const std::vector<DbfField>* fields = ExportFields(table);
        ASSERT_TRUE(fields) << table;
        for (const DbfField& f : *fields) {
            // Character, date and other types have no number range to test.
            if (f.type != 'N') continue;
            ++checked;
            const DbfNumberRange range = NumberRangeOf(f);
            // The smallest amount the field can express: 0.01 for two decimals, 1 for none. One
            // such step past an end has to be refused, which leaves no gap between the stated
            // range and what can be written.
            const double step = std::pow(10.0, -f.decimals);
            const std::string where = std::string(table) + "." + f.name;
            std::string out;
            for (double fits : {range.lowest, range.highest})
                EXPECT_TRUE(t.EncodeField(f, fits, out, error)) << where << " " << fits << ": " << error.message;
            for (double beyond : {range.lowest - step, range.highest + step})
                EXPECT_FALSE(t.EncodeField(f, beyond, out, error)) << where << " " << beyond << " gave " << out;
        }
    }
    // Has to be adjusted when a number field is added to these exports or taken out.
    EXPECT_EQ(checked, 23);
    // Of 13 characters the point and two decimals take 3, which leaves ten digits before the
    // point.
    EXPECT_EQ(NumberRangeOf({"price", 'N', 13, 2}).highest, 9999999999.99);
    // A digit, the point and three decimals fill all 5 characters, so there is no room for a minus
    // sign and the range starts at zero.
    EXPECT_EQ(NumberRangeOf({"sq", 'N', 5, 3}).lowest, 0.0);
    EXPECT_EQ(ExportField("plu", "SQ")->length, 5);
    // A table without an export list gives a null pointer, so callers have to check before they
    // use the result.
    EXPECT_EQ(ExportFields("label"), nullptr);
}
