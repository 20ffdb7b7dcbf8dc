// Export of the recordsets into DBF and Excel 97-2003 files, read back by independent readers
// (python3-dbfread, python3-xlrd), and import from DBF files, good and broken.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "common/dbf_folder.h"
#include "common/format.h"
#include "common/text.h"
#include "manager/data/table_client.h"
#include "manager/data/table_discounts.h"
#include "manager/data/table_export.h"
#include "manager/data/table_markers.h"
#include "manager/data/table_offline.h"
#include "manager/data/table_plu.h"
#include "tests/manager/data/rowset_fixture.h"
#include "tests/support/rounded_sums.h"
#include "tests/support/test_support.h"

namespace {

// Every row of a DBF file as "name=value|..." lines (texts in 1251, as the table was written).
const char* const kReadDbf = R"(
import sys, dbfread
t = dbfread.DBF(sys.argv[1], encoding='cp1251', char_decode_errors='strict')
print(';'.join(f.name + ':' + f.type + str(f.length) for f in t.fields))
for r in t:
    print('|'.join(k + '=' + ('' if v is None else str(v)) for k, v in r.items()))
)";

// The sheet names, then every row of the first sheet: texts as they are, numbers as Python
// prints them, dates as "YYYY-MM-DD hh:mm:ss", booleans as True/False, empty cells as nothing.
const char* const kReadXls = R"(
import sys, xlrd, datetime
wb = xlrd.open_workbook(sys.argv[1])
print(','.join(wb.sheet_names()))
sh = wb.sheet_by_index(0)
def cell(c):
    if c.ctype == xlrd.XL_CELL_EMPTY: return ''
    if c.ctype == xlrd.XL_CELL_BOOLEAN: return str(bool(c.value))
    if c.ctype == xlrd.XL_CELL_DATE: return str(xlrd.xldate.xldate_as_datetime(c.value, wb.datemode))
    if c.ctype == xlrd.XL_CELL_NUMBER: return str(int(c.value)) if c.value == int(c.value) else repr(c.value)
    return c.value
for r in range(sh.nrows):
    print('|'.join(cell(c) for c in sh.row(r)).rstrip('|'))
)";

// Splits at each newline and drops whatever follows the last one. Python's print ends every line
// with a newline, so nothing of the readers' output is lost: "a\nb\n" gives two lines and no empty
// third. Empty output gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// The reader's output, converted to 1251 for comparing with the test's literals.
std::vector<std::string> Read(const char* script, const std::string& path) {
    // A failed script is recorded with its stderr but does not stop the test, as EXPECT only notes
    // the failure. Callers therefore assert the number of lines before they index into the result.
    ProcessResult r = RunProcess({"/usr/bin/python3", "-c", script, path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Lines(Utf8ToCp1251(r.out));
}

// Gives each test its own temporary folder beside the database of RowsetCase. Exports are read
// back by the Python scripts; import files are made by Source and, where the DBF module would not
// write such a value itself, altered afterwards by Poke.
class ExportImportTest : public RowsetCase {
protected:
    TempDir dir;
    // Test literals are 1251; paths are UTF-8 on disk.
    std::string Path(const std::string& name) { return dir / Cp1251ToUtf8(name); }
    // A DBF source file of the import, written by our DBF module.
    void Source(const std::string& table, const std::vector<DbfField>& fields,
                const std::vector<std::vector<DbfValue>>& rows) {
        // Tests call this repeatedly with the same table name and count on getting a new file each
        // time, with no records left from the previous one. The ASSERTs here leave only this
        // helper, not the test that called it.
        CDbfFolder folder(dir.Path(), 1251);
        DbfError e;
        ASSERT_TRUE(folder.CreateTable(table, fields, 1251, e)) << e.message;
        for (const auto& row : rows) {
            std::vector<DbfAssign> set;
            // Stops at the shorter of the two lists, so a row may give fewer values than there are
            // fields; the remaining fields are simply not assigned.
            for (size_t i = 0; i < fields.size() && i < row.size(); ++i) set.push_back({fields[i].name, row[i]});
            ASSERT_TRUE(folder.Insert(table, set, e)) << e.message;
        }
    }
    // Writes text into a field of record `record` (from 0) as another program would: right-aligned
    // in a number field, left-aligned in a text field.
    void Poke(const std::string& table, size_t record, const std::string& field, const std::string& text) {
        // Patches the file's bytes in place, so lengths, record count and all other fields stay as
        // they were. In a DBF header, bytes 8-9 hold the header's length and bytes 10-11 that of a
        // record, both little-endian. Field descriptors of 32 bytes follow from byte 32 up to a
        // 0x0D mark.
        const std::string path = Path(table + ".dbf");
        std::string bytes;
        {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // The bytes pass through uint8_t first because char may be signed: a byte such as 0xC1
        // would otherwise become a negative number and spoil the sum.
        auto le16 = [&](size_t at) { return size_t(uint8_t(bytes[at])) | size_t(uint8_t(bytes[at + 1])) << 8; };
        const size_t header = le16(8), recordLength = le16(10);
        // Every DBF record starts with a one-byte deletion mark, so the first field lies at 1.
        // With PLU C18 before PRICE, PRICE starts at 1 + 18 = 19, and in record 1 that is header +
        // recordLength + 19.
        size_t offset = 1;
        // The bound is checked by at(), which throws if the file ends before the 0x0D mark is met,
        // instead of reading past the buffer.
        for (size_t at = 32; bytes.at(at) != '\x0D'; at += 32) {
            const size_t length = uint8_t(bytes[at + 16]);
            // A name takes 11 bytes padded with zeros; going through c_str() cuts the padding off
            // so that the comparison sees the name alone.
            if (EqualsNoCase1251(bytes.substr(at, 11).c_str(), field)) {
                // Must come before the padding is computed: with a longer text the unsigned
                // subtraction would wrap round to a huge length.
                ASSERT_LE(text.size(), length) << field;
                const std::string pad(length - text.size(), ' ');
                bytes.replace(header + record * recordLength + offset, length,
                              bytes[at + 11] == 'C' ? text + pad : pad + text);
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out << bytes;
                return;
            }
            offset += length;
        }
        FAIL() << "no field " << field;
    }
    // Two goods chosen for their differences. The first has a NULL discount, a quote in its name,
    // a date with a time and the lock set; the second has an empty section, a real discount and no
    // date. The first inserted gets pluId 1, which the expected rows rely on.
    void Goods() {
        Insert(
            {"INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, discount, q, sq, dq, bHours, "
             "bDate, taxGroup, lockPlu, isMarkers, typeMarker) VALUES ('1', '10', '4600', 'Молоко O''Neil', 12.5, 3, "
             "NULL, 1.25, 0.001, 0, 24, '2024-03-04 05:06:07', 2, 1, 1, 2)",
             "INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, isMarkers, "
             "typeMarker) VALUES ('', '2', 'Хлеб', 3, 1, 5, 0, 0, 0, 0, 0)"});
    }
};

TEST_P(ExportImportTest, GoodsExportToDbfReadsBack) {
    Goods();
    CTablePlu rs(Db());
    ASSERT_TRUE(rs.Open());
    RecordingProgress progress;
    // ExportToFile returns the error text, so an empty string means success. The progress control
    // gets the row count as its upper bound and one step for each row, hence 2 and 2.
    ASSERT_EQ(ExportToFile(rs, Path("Товары.dbf"), &progress), "");
    EXPECT_EQ(progress.upper, 2);
    EXPECT_EQ(progress.pos, 2);
    std::vector<std::string> lines = Read(kReadDbf, Path("Товары.dbf"));
    ASSERT_EQ(lines.size(), 3u);
    // The layout is part of what is checked: names in upper case, integers as N11, fractional
    // numbers as N18, flags as L1 and texts with a fixed width. A changed width or order breaks
    // this string even if the values still agree.
    EXPECT_EQ(lines[0],
              "PLUID:N11;SECTIONID:C4;PLU:C18;BARCODE:C18;PLUNAME:C60;PRICE:N18;DEPARTMENT:N11;DISCOUNT:N18;Q:N18;"
              "SQ:N18;DQ:N18;BDATE:D8;BHOURS:N11;TAXGROUP:N11;PLUGROUP:N11;LOCK:L1;LOCKDISC:L1;ISMARKERS:N11;"
              "TYPEMARKER:N11");
    // Without SelectSort the good inserted second comes first. Its missing date is an empty D
    // field, while the numbers it was not given are written as 0.
    EXPECT_EQ(lines[1],
              "PLUID=2|SECTIONID=|PLU=2|BARCODE=|PLUNAME=Хлеб|PRICE=3.0|DEPARTMENT=1|DISCOUNT=5.0|Q=0.0|SQ=0.0|"
              "DQ=0.0|BDATE=|BHOURS=0|TAXGROUP=0|PLUGROUP=0|LOCK=False|LOCKDISC=False|ISMARKERS=0|TYPEMARKER=0");
    // The NULL discount goes out as 0.0 with LOCKDISC True, which lets an import tell it from a
    // discount that really is zero. BDATE is a D field and holds the day only, so 05:06:07 is lost
    // here.
    EXPECT_EQ(lines[2],
              "PLUID=1|SECTIONID=1|PLU=10|BARCODE=4600|PLUNAME=Молоко O'Neil|PRICE=12.5|DEPARTMENT=3|DISCOUNT=0.0|"
              "Q=1.25|SQ=0.001|DQ=0.0|BDATE=2024-03-04|BHOURS=24|TAXGROUP=2|PLUGROUP=0|LOCK=True|LOCKDISC=True|"
              "ISMARKERS=1|TYPEMARKER=2");
}

TEST_P(ExportImportTest, ExportToXlsNamesTheSheetAfterTheFileAndKeepsTheValues) {
    Goods();
    CTablePlu rs(Db());
    // Chosen before Open so that the query already uses it. This order puts good 10 first, the
    // reverse of the DBF test, which shows that the export follows the rowset's current order.
    rs.SelectSort(1);
    ASSERT_TRUE(rs.Open());
    // The old file goes: a workbook loses whatever it held.
    {
        std::ofstream old(Path("Список товаров.xls"));
        old << "not a workbook";
    }
    RecordingProgress progress;
    ASSERT_EQ(ExportToFile(rs, Path("Список товаров.xls"), &progress), "");
    EXPECT_EQ(progress.pos, 2);
    std::vector<std::string> lines = Read(kReadXls, Path("Список товаров.xls"));
    // The script prints the sheet names, then the header row, then the goods: 1 + 1 + 2 lines.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Список товаров");
    EXPECT_EQ(lines[1],
              "pluId|sectionId|plu|barCode|pluName|price|department|discount|q|sq|dq|bDate|bHours|taxGroup|"
              "pluGroup|lock|lockDisc|isMarkers|typeMarker");
    // NULLs (a missing date, an empty text) are empty cells; the NULL discount is 0 with its flag.
    EXPECT_EQ(lines[2], "1|1|10|4600|Молоко O'Neil|12.5|3|0|1.25|0.001|0|2024-03-04 05:06:07|24|2|0|True|True|1|2");
    EXPECT_EQ(lines[3], "2||2||Хлеб|3|1|5|0|0|0||0|0|0|False|False|0|0");
}

TEST_P(ExportImportTest, ExportToXlsHoldsAFullSheetWithLongAndRepeatedTexts) {
    // Texts longer than one record and past the 8 KB of one string-table record, repeated texts
    // shared, and as many rows as a worksheet takes with its header.
    std::string names = "INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) VALUES ";
    std::vector<std::string> statements;
    constexpr int kRows = 65000;
    for (int i = 1; i <= kRows; ++i) {
        // Every third row has the same name, and the others take one of 5000 numbered names. As 3
        // and 5000 share no factor, each remainder occurs, so the 65000 rows hold only 5001
        // different names and the string table must share them. The doubled quotes are SQL
        // escaping and arrive as single ones.
        std::string name = i % 3 == 0 ? "Сыр ''Российский'' 45%" : "Товар №" + std::to_string(i % 5000);
        // The ".05" makes each price a fraction that differs from row to row, so the cells cannot
        // all be stored as whole numbers.
        statements.push_back(names + "('', '" + std::to_string(i) + "', '" + name + "', " + std::to_string(i) +
                             ".05, 1, 0.125, 0, 0, 0, 0)");
    }
    Insert(statements);
    CTablePlu rs(Db());
    ASSERT_TRUE(rs.Open());
    ASSERT_EQ(ExportToFile(rs, Path("Всё.xls"), nullptr), "");
    std::vector<std::string> lines = Read(kReadXls, Path("Всё.xls"));
    ASSERT_EQ(lines.size(), size_t(kRows) + 2);
    EXPECT_EQ(lines[0], "Всё");
    int shared = 0, numbered = 0;
    // Starts at 2 to pass over the sheet name and the header.
    for (size_t r = 2; r < lines.size(); ++r) {
        // The bars on both sides make the name match as a whole cell, so a text cut off or joined
        // to another across string-table records is not counted.
        if (lines[r].find("|Сыр 'Российский' 45%|") != std::string::npos) ++shared;
        if (lines[r].find("|Товар №") != std::string::npos) ++numbered;
    }
    // Integer division gives 65000 / 3 = 21666 shared names, the last at row 64998, which leaves
    // 43334 numbered ones. Together the two counts cover every row once.
    EXPECT_EQ(shared, kRows / 3);
    EXPECT_EQ(numbered, kRows - kRows / 3);
    EXPECT_NE(lines.back().find("|0.125|"), std::string::npos) << lines.back();
}

TEST_P(ExportImportTest, EmptyRecordsetExportsColumnsWithoutRowsAndOldFileIsReplaced) {
    {
        std::ofstream old(Path("events.dbf"));
        old << "not a dbf";
    }
    CTableEvents rs(Db(), 1);
    ASSERT_TRUE(rs.Open());
    RecordingProgress progress;
    ASSERT_EQ(ExportToFile(rs, Path("events.dbf"), &progress), "");
    // No rows means an upper bound of 0, and the file still has to be a valid table with its
    // columns.
    EXPECT_EQ(progress.upper, 0);
    std::vector<std::string> lines = Read(kReadDbf, Path("events.dbf"));
    ASSERT_EQ(lines.size(), 1u);
    // The one timestamp of an event becomes two fields, a D field for the day and a text for the
    // time, because a D field cannot hold the time of day.
    EXPECT_EQ(lines[0],
              "EVENTID:N11;EVENTDATE:D8;EVENTTIME:C8;EVENTTYPE:N11;EVENTDESCR:C50;EQID:N11;FACTNUM:C10;"
              "TICKETNUM:C10");
    // The format is chosen by the file name's extension. A longer extension that merely begins
    // with "xls" is refused, as is a name with no extension.
    for (const char* name : {"list.xlsx", "list", "list.txt"})
        EXPECT_EQ(ExportToFile(rs, Path(name), nullptr), "Указанный формат не поддерживается") << name;
}

TEST_P(ExportImportTest, EventAndMarkerExportsCarryTheirRules) {
    Insert(
        {"INSERT INTO equipment (serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber, "
         "compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId, "
         "lockNal, prim) VALUES (1, '', 1, 0, 0, 0, 0, 'F', '', '', 9600, 0, 8, 0, 0, '', 0, 0, 0, '')",
         "INSERT INTO events (eventType, eventDate, eqId, factoryNumber) VALUES (1, '2024-01-02 10:11:12', 1, 'A')",
         "INSERT INTO events (eventType, eventDate, eqId, factoryNumber) VALUES (4, '2024-01-02 10:11:13', 1, 'A')",
         "INSERT INTO markers (plu, mark1, mark2, priceSold) VALUES ('7', 'M''1', NULL, NULL)"});
    CTableEvents ev(Db(), 1);
    ASSERT_TRUE(ev.Open());
    ASSERT_EQ(ExportToFile(ev, Path("ev.dbf"), nullptr), "");
    std::vector<std::string> lines = Read(kReadDbf, Path("ev.dbf"));
    ASSERT_EQ(lines.size(), 3u);
    // The description is not a column of the inserted row: the export derives it from eventType.
    // Type 1 has a text; type 4, checked next, is written with an empty one.
    EXPECT_EQ(lines[1],
              "EVENTID=1|EVENTDATE=2024-01-02|EVENTTIME=10:11:12|EVENTTYPE=1|"
              "EVENTDESCR=Отмена или сторно в незакрытом чеке|EQID=1|FACTNUM=A|TICKETNUM=");
    // The two positions agree when the bar follows the equals sign directly. If a description were
    // there, the first search would give npos and the check would fail.
    EXPECT_EQ(lines[2].find("EVENTDESCR=|"), lines[2].find("EVENTDESCR="));
    CTableMarkers mk(Db());
    ASSERT_TRUE(mk.Open());
    ASSERT_EQ(ExportToFile(mk, Path("mk.dbf"), nullptr), "");
    lines = Read(kReadDbf, Path("mk.dbf"));
    ASSERT_EQ(lines.size(), 2u);
    // DBF field names hold at most ten characters, so percDiscountSold appears as PERCDISCOU. The
    // NULL price and percentage are written as 0.0, whereas the NULL date and second mark are
    // empty.
    EXPECT_EQ(lines[1], "MARKERSID=1|PLU=7|MARK1=M'1|MARK2=|DTSOLD=|PRICESOLD=0.0|PERCDISCOU=0.0");
}

TEST_P(ExportImportTest, GoodsRoundTripRestoresNullsAndDropsTheTime) {
    Goods();
    {
        // The exporting rowset lives only in this block, so it is gone before the table is
        // emptied; the import below starts with a rowset that was never opened.
        CTablePlu rs(Db());
        ASSERT_TRUE(rs.Open());
        ASSERT_EQ(ExportToFile(rs, Path("goods.dbf"), nullptr), "");
    }
    ASSERT_TRUE(db->Exec("DELETE FROM plu"));
    CTablePlu rs(Db());
    RecordingProgress progress;
    ASSERT_EQ(ImportFromFile(rs, Path("goods.dbf"), &progress, 0), "");
    EXPECT_EQ(progress.pos, 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 2);
    EXPECT_EQ(db->Scalar("SELECT pluName FROM plu WHERE plu = '10'"), "Молоко O'Neil");
    // The file says DISCOUNT 0 and LOCKDISC True, and the flag decides: NULL is stored, not 0.
    // Good 2 has the flag off and keeps its 5.
    EXPECT_TRUE(IsNull("SELECT discount FROM plu WHERE plu = '10'"));  // lockDisc
    // Empty texts come back as empty texts, as the page stores them.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '2' AND barCode = '' AND info = '' AND atr = ''"), 1);
    // Both fields are 0 in the file, and the import stores a 0 there as NULL.
    EXPECT_TRUE(IsNull("SELECT bHours FROM plu WHERE plu = '2'"));
    EXPECT_TRUE(IsNull("SELECT taxGroup FROM plu WHERE plu = '2'"));
    EXPECT_EQ(db->Number("SELECT discount FROM plu WHERE plu = '2'"), 5);
    ASSERT_TRUE(rs.Open());
    // The new order takes effect only with Requery, since the rowset is already open. Good 10 is
    // then row 1, after good 2.
    rs.SelectSort(0);
    ASSERT_TRUE(rs.Requery());
    EXPECT_EQ(rs.At(1, CTablePlu::kBDate).ts, (SqlTimestamp{2024, 3, 4, 0, 0, 0, 0}));
}

TEST_P(ExportImportTest, GoodsImportMatchesNamesByCaseAndSumsQuantities) {
    // The same code stands in two sections, and enableSection makes the section part of the match.
    // The import may therefore change only the good of section 2; the one of section 1 must keep
    // the name "old".
    Insert(
        {"INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
         "VALUES ('1', '100', 'old', 1, 1, 2, 0, 0, 0, 0)",
         "INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
         "VALUES ('2', '100', 'other', 1, 1, 2, 0, 0, 0, 0)",
         "UPDATE config SET enableSection = 1"});
    // The fields stand in another order than the table's columns and in upper case, so they can
    // only be found by name and without regard to case. The third record has no code and is
    // skipped, yet it counts in the progress: three steps, but only one good added to the two
    // there were.
    Source("in",
           {{"PLU", 'C', 18},
            {"SECTIONID", 'C', 4},
            {"PLUNAME", 'C', 60},
            {"Q", 'N', 10, 3},
            {"DEPARTMENT", 'N', 5},
            {"DISCOUNT", 'N', 8, 2},
            {"LOCKDISC", 'L', 1},
            {"BDATE", 'C', 8}},
           {{std::string("100"), std::string("2"), std::string("new"), 1.5, 30.0, 7.0, false, std::string("20240101")},
            {std::string("200"), std::string("2"), std::string("added"), 4.0, 0.0, 9.0, true, std::string(" ")},
            {std::string(""), std::string("2"), std::string("skipped"), 1.0, 0.0, 0.0, false, std::string()}});
    CTablePlu rs(Db());
    RecordingProgress progress;
    // The last argument of 1 makes the import add to the quantity of a good that exists: 2 + 1.5 =
    // 3.5. The new good 200 has nothing to add to and takes 4 from the file.
    ASSERT_EQ(ImportFromFile(rs, Path("in.dbf"), &progress, 1), "");
    EXPECT_EQ(progress.upper, 3);
    EXPECT_EQ(progress.pos, 3);
    EXPECT_EQ(db->Scalar("SELECT pluName FROM plu WHERE sectionId = '1'"), "old");
    EXPECT_EQ(db->Scalar("SELECT pluName FROM plu WHERE sectionId = '2' AND plu = '100'"), "new");
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE sectionId = '2' AND plu = '100'"), 3.5);
    EXPECT_EQ(db->Number("SELECT department FROM plu WHERE plu = '100' AND sectionId = '2'"), 30);
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE plu = '200'"), 4);
    // The file gives this good a discount of 9 together with LOCKDISC true; the flag wins and the
    // discount is NULL.
    EXPECT_TRUE(IsNull("SELECT discount FROM plu WHERE plu = '200'"));
    // A date in a text field is read as a D field's: YYYYMMDD, blanks are none.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '100' AND sectionId = '2' AND bDate IS NOT NULL"), 1);
    EXPECT_TRUE(IsNull("SELECT bDate FROM plu WHERE plu = '200'"));
    // A file without barcodes stores empty ones, in the updated row as in the inserted one.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE sectionId = '2' AND barCode = ''"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 3);
}

// A department and a tax group are bytes, in the table and in the devices: one beyond is refused
// by name, never stored (read back as a byte, 258 would be department 2). The goods import stops
// at that row; the discounts, replaced whole, stay as they were.
TEST_P(ExportImportTest, DepartmentOrTaxGroupBeyondAByteIsRefusedByName) {
    // Values next to the byte's limits on both sides, where a plain cast would give a believable
    // number: 256 would become 0, -1 would become 255 and 257 would become 1. The last case is
    // also beyond a 32-bit integer.
    const struct {
        double department, taxGroup;
        const char* error;
    } cases[] = {
        {258, 1, "Запись 2: Значение \"258\" поля DEPARTMENT вне допустимого диапазона"},
        {256, 1, "Запись 2: Значение \"256\" поля DEPARTMENT вне допустимого диапазона"},
        {-1, 1, "Запись 2: Значение \"-1\" поля DEPARTMENT вне допустимого диапазона"},
        {1, 257, "Запись 2: Значение \"257\" поля TAXGROUP вне допустимого диапазона"},
        {1, 1e12, "Запись 2: Значение \"1000000000000\" поля TAXGROUP вне допустимого диапазона"},
    };
    // TAXGROUP is 13 wide so that 1000000000000 fits with all its digits. The error message quotes
    // the value as it stands in the file, so the field must not cut it.
    const std::vector<DbfField> layout = {{"PLU", 'C', 18}, {"DEPARTMENT", 'N', 5}, {"TAXGROUP", 'N', 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Record 1 is stored in every case and survives the refusal, so the table is emptied each
        // time for the count of 1 to hold.
        Insert({"DELETE FROM plu"});
        // A good record on either side of the bad one: the first shows that earlier rows are kept,
        // the third that the import stops and does not merely pass over the bad row.
        Source("in", layout,
               {{std::string("1"), 255.0, 255.0}, {std::string("2"), c.department, c.taxGroup},
                {std::string("3"), 1.0, 1.0}});
        CTablePlu rs(Db());
        EXPECT_EQ(ImportFromFile(rs, Path("in.dbf"), nullptr, 0), c.error);
        // The widest byte goes in whole; nothing of the refused row or after it.
        EXPECT_EQ(db->Number("SELECT department FROM plu WHERE plu = '1'"), 255);
        EXPECT_EQ(db->Number("SELECT taxGroup FROM plu WHERE plu = '1'"), 255);
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 1);
    }

    Insert({"INSERT INTO discounts (discount, plu) VALUES (1, 'keep')"});
    // Record 1 is acceptable with 255 and record 2 is refused with 300. Since the import replaces
    // the table as a whole, neither "a" nor the loss of "keep" may remain afterwards.
    Source("d", {{"discount", 'N', 5, 2}, {"plu", 'C', 18}, {"department", 'N', 5}},
           {{5.0, std::string("a"), 255.0}, {5.0, std::string("b"), 300.0}});
    CTableDiscounts discounts(Db());
    EXPECT_EQ(ImportFromFile(discounts, Path("d.dbf"), nullptr, 0),
              "Запись 2: Значение \"300\" поля DEPARTMENT вне допустимого диапазона");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM discounts"), 1);
    EXPECT_EQ(db->Scalar("SELECT plu FROM discounts"), "keep");
}

// A number, a time or a date of the file that does not read, or that its column cannot hold as
// written, refuses its row by name: the record, the field and the value as the file has it.
// Before, each was converted leniently and stored as another value than the file says ("1e3" as
// 1000, "0x10" as 16, "12.5" as 12, "3x" as 3, "8:5" as 08:05, "9.30" as 09:00, "25:00" as hour
// 25, a type marker of -1 as 255, a date "20241340" as none), or refused by one backend only; a
// sum is beyond its column when rounded to the column's decimals (99999999999.995 is 10^11). The first record of each file holds the widest values its
// columns take, which are stored as written; what the import kept before the refused row follows
// its rule: an upsert keeps the rows before, a replacing import is undone.
TEST_P(ExportImportTest, ANumberTimeOrDateThatDoesNotReadOrFitRefusesItsRowByName) {
    using Row = std::vector<DbfValue>;
    auto text = [](const char* t) { return DbfValue{std::string(t)}; };
    // Describes one kind of import so that the same two loops below can run them all: first the
    // file as it is, which must go in whole, then the file with one bad value in its second
    // record.
    struct Page {
        // A factory and not a rowset, because each import gets a new one and no state of a refused
        // import reaches the next.
        std::function<std::unique_ptr<CGridRowset>()> make;
        std::vector<DbfField> layout;
        std::vector<Row> rows;   // the first the widest; the second is made bad
        std::vector<std::string> before;   // the table's rows before the import
        std::function<void()> fits;   // the first row, stored as written (upsert), or the rows before
    };
    // Q, PLUGROUP, LOCK and LOCKDISC are text fields here, so numbers that arrive as text go
    // through the same limits as those in N fields. The limits show in the first row: a byte for
    // DEPARTMENT and TYPEMARKER, a signed 32-bit integer for BHOURS and PLUGROUP. LOCK takes any
    // number, and 255 is stored as 1.
    const Page goods{
        [this] { return std::make_unique<CTablePlu>(Db()); },
        {{"PLU", 'C', 18}, {"PRICE", 'N', 18, 2}, {"Q", 'C', 16}, {"SQ", 'N', 18, 3}, {"DISCOUNT", 'N', 18, 2},
         {"DEPARTMENT", 'N', 11}, {"BHOURS", 'N', 11}, {"PLUGROUP", 'C', 11}, {"TYPEMARKER", 'N', 11},
         {"LOCK", 'C', 3}, {"LOCKDISC", 'C', 3}, {"BDATE", 'D', 8}},
        {{text("1"), 99999999999.99, text("-9999999999.999"), 999.999, -999.99, 255.0, 2147483647.0,
          text("-2147483648"), 255.0, text("255"), text("0"), DbfDate{2024, 2, 29}},
         {text("2"), 1.0, text("1"), 0.0, 0.0, 1.0, 0.0, text(""), 0.0, text("0"), text("0"), DbfValue{}},
         {text("3"), 1.0, text("1"), 0.0, 0.0, 1.0, 0.0, text(""), 0.0, text("0"), text("0"), DbfValue{}}},
        {"DELETE FROM plu"},
        [this] {
            // The total of 1 shows that records 2 and 3 were not stored; the second query finds
            // record 1 by all its values at once, so a single altered one makes the count 0.
            EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 1);
            EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1' AND price = 99999999999.99 AND "
                                "q = -9999999999.999 AND sq = 999.999 AND discount = -999.99 AND department = 255 "
                                "AND bHours = 2147483647 AND pluGroup = -2147483648 AND typeMarker = 255 AND "
                                "lockPlu = 1"),
                      1);
        }};
    // DISCOUNT declares three decimals, one more than its column keeps, which leaves room for the
    // 999.995 written in later. An upsert like the goods, so record 1 stays after a refusal.
    const Page clients{
        [this] { return std::make_unique<CTableClient>(Db()); },
        {{"CODE", 'C', 13}, {"DISCOUNT", 'N', 8, 3}, {"CREDIT", 'C', 17}, {"ACCUMSUMMA", 'N', 18, 2}},
        {{text("1"), 999.99, text("9999999999999.99"), -9999999999999.99},
         {text("2"), 0.0, text("0"), 0.0},
         {text("3"), 0.0, text("0"), 0.0}},
        {"DELETE FROM client"},
        [this] {
            EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client"), 1);
            EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client WHERE code = '1' AND discount = 999.99 AND "
                                "credit = 9999999999999.99 AND accumSumma = -9999999999999.99"),
                      1);
        }};
    // PERCDISCOU is the shortened field name and lands in percDiscountSold. The sums are at the
    // limit in both directions, negative from a text field and positive from a number field.
    const Page markers{
        [this] { return std::make_unique<CTableMarkers>(Db()); },
        {{"PLU", 'C', 18}, {"MARK1", 'C', 20}, {"PRICESOLD", 'C', 16}, {"PERCDISCOU", 'N', 18, 3}},
        {{text("1"), text("A"), text("-99999999999.99"), 99999999999.99},
         {text("2"), text("B"), text("0"), 0.0},
         {text("3"), text("C"), text("0"), 0.0}},
        {"DELETE FROM markers"},
        [this] {
            EXPECT_EQ(db->Count("SELECT COUNT(*) FROM markers"), 1);
            EXPECT_EQ(db->Count("SELECT COUNT(*) FROM markers WHERE mark1 = 'A' AND priceSold = -99999999999.99 "
                                "AND percDiscountSold = 99999999999.99"),
                      1);
        }};
    // A replacing import, so its check looks for "keep" and not for the first record. TIMETO is
    // ten wide because the nine characters of "11:00:15x" have to fit; a time of five or eight
    // characters is accepted.
    const Page clientDiscounts{
        [this] { return std::make_unique<CTableClientDiscount>(Db()); },
        {{"DISCOUNT", 'C', 8}, {"CODE", 'C', 13}, {"SUMMA", 'N', 18, 2}, {"TIMEFROM", 'C', 8}, {"TIMETO", 'C', 10}},
        {{text("-999.99"), text("A"), 9999999999999.99, text("00:00"), text("23:59:59")},
         {text("5"), text("B"), 0.0, text("08:00"), text("20:00")},
         {text("5"), text("C"), 0.0, text(""), text("")}},
        {"DELETE FROM clientDiscount", "INSERT INTO clientDiscount (discount, code) VALUES (1, 'keep')"},
        [this] { EXPECT_EQ(db->Count("SELECT COUNT(*) FROM clientDiscount WHERE code = 'keep'"), 1); }};
    // PLUGROUP is a number field with one decimal on purpose: "2147483647.0" has a decimal part
    // but is a whole number and must pass, while "7.5" must not. The two dates come one from a D
    // field and one from a text field, and both are held to the same form.
    const Page discounts{
        [this] { return std::make_unique<CTableDiscounts>(Db()); },
        {{"DISCOUNT", 'N', 18, 2}, {"PLU", 'C', 18}, {"Q", 'N', 18, 4}, {"PLUGROUP", 'N', 13, 1},
         {"TIMEFROM", 'C', 8}, {"TIMETO", 'C', 8}, {"DATEFROM", 'D', 8}, {"DATETO", 'C', 8}},
        {{5.0, text("a"), 9999999999.999, 2147483647.0, text("00:00:00"), text("23:59"), DbfDate{2024, 1, 1},
          text("20301231")},
         {5.0, text("b"), 1.0, 1.0, text("08:00"), text("20:00"), DbfValue{}, text("")},
         {5.0, text("c"), 1.0, 1.0, text(""), text(""), DbfValue{}, text("")}},
        {"DELETE FROM discounts", "INSERT INTO discounts (discount, plu) VALUES (1, 'keep')"},
        [this] { EXPECT_EQ(db->Count("SELECT COUNT(*) FROM discounts WHERE plu = 'keep'"), 1); }};
    // The offline lists belong to a device, and without one the client list's import ends with
    // kChooseDevice before it reads the file. The parameter keeps the concrete type so that
    // m_nEqId can be set; the returned pointer then owns the rowset.
    auto list = [this](auto* rs) {
        rs->m_nEqId = 4;
        return std::unique_ptr<CGridRowset>(rs);
    };
    const Page clientList{
        [&] { return list(new CTableOfflineClient(Db())); },
        {{"NPP", 'C', 11}, {"CODE", 'C', 13}},
        {{text("2147483647"), text("A")}, {text("2"), text("B")}, {text("3"), text("C")}},
        {"DELETE FROM offlineclient", "INSERT INTO offlineclient (eqId, npp, code) VALUES (4, 1, 'keep')"},
        [this] { EXPECT_EQ(db->Scalar("SELECT code FROM offlineclient"), "keep"); }};
    // NPP is 13 wide because "-2147483648.0" takes exactly 13 characters. BDAYS is a signed 16-bit
    // number with 32767 as its highest value, narrower than the integer columns of the goods.
    const Page goodsList{
        [&] { return list(new CTableOfflinePlu(Db(), false)); },
        {{"NPP", 'N', 13, 1}, {"PLU", 'C', 18}, {"Q", 'C', 16}, {"BDAYS", 'N', 11}},
        {{-2147483648.0, text("a"), text("9999999999.999"), 32767.0},
         {2.0, text("b"), text("1"), 1.0},
         {3.0, text("c"), text("1"), 1.0}},
        {"DELETE FROM offlineplu", "INSERT INTO offlineplu (eqId, npp, plu) VALUES (4, 1, 'keep')"},
        [this] { EXPECT_EQ(db->Scalar("SELECT plu FROM offlineplu"), "keep"); }};

    // Three kinds of refusal are told apart. The form is checked before the range: "1e+15" is too
    // large as well, but is reported as not a number. Whole-number fields refuse a fraction with a
    // text of their own. The range applies after rounding: 999.9995 with three decimals becomes
    // 1000.000, beyond the 999.999 that SQ takes.
    const struct {
        const Page& page;
        const char* field;
        const char* value;   // written into the second record
        const char* error;
    } cases[] = {
        {goods, "PRICE", "1e3", "Значение \"1e3\" поля PRICE не является числом"},
        {goods, "PRICE", "99999999999.995", "Значение \"99999999999.995\" поля PRICE вне допустимого диапазона"},
        {goods, "PRICE", "100000000000", "Значение \"100000000000\" поля PRICE вне допустимого диапазона"},
        {goods, "Q", "12,5", "Значение \"12,5\" поля Q не является числом"},
        {goods, "SQ", "999.9995", "Значение \"999.9995\" поля SQ вне допустимого диапазона"},
        {goods, "DISCOUNT", "1000", "Значение \"1000\" поля DISCOUNT вне допустимого диапазона"},
        {goods, "DEPARTMENT", "12.5", "Значение \"12.5\" поля DEPARTMENT не является целым числом"},
        {goods, "BHOURS", "2147483648", "Значение \"2147483648\" поля BHOURS вне допустимого диапазона"},
        {goods, "PLUGROUP", "0x10", "Значение \"0x10\" поля PLUGROUP не является числом"},
        {goods, "TYPEMARKER", "-1", "Значение \"-1\" поля TYPEMARKER вне допустимого диапазона"},
        {goods, "LOCK", "1e0", "Значение \"1e0\" поля LOCK не является числом"},
        {goods, "LOCKDISC", "x", "Значение \"x\" поля LOCKDISC не является числом"},
        {clients, "CREDIT", "1e3", "Значение \"1e3\" поля CREDIT не является числом"},
        {clients, "DISCOUNT", "999.995", "Значение \"999.995\" поля DISCOUNT вне допустимого диапазона"},
        {clients, "ACCUMSUMMA", "1e+15", "Значение \"1e+15\" поля ACCUMSUMMA не является числом"},
        {clients, "ACCUMSUMMA", "10000000000000",
         "Значение \"10000000000000\" поля ACCUMSUMMA вне допустимого диапазона"},
        {markers, "PRICESOLD", "inf", "Значение \"inf\" поля PRICESOLD не является числом"},
        {markers, "PERCDISCOU", "-99999999999.995",
         "Значение \"-99999999999.995\" поля PERCDISCOU вне допустимого диапазона"},
        {clientDiscounts, "DISCOUNT", "abc", "Значение \"abc\" поля DISCOUNT не является числом"},
        {clientDiscounts, "TIMEFROM", "8:5", "Значение \"8:5\" поля TIMEFROM не является временем ЧЧ:ММ или ЧЧ:ММ:СС"},
        {clientDiscounts, "TIMETO", "25:00",
         "Значение \"25:00\" поля TIMETO не является временем ЧЧ:ММ или ЧЧ:ММ:СС"},
        {clientDiscounts, "TIMETO", "11:00:15x",
         "Значение \"11:00:15x\" поля TIMETO не является временем ЧЧ:ММ или ЧЧ:ММ:СС"},
        {discounts, "TIMEFROM", "9.30", "Значение \"9.30\" поля TIMEFROM не является временем ЧЧ:ММ или ЧЧ:ММ:СС"},
        {discounts, "TIMETO", "2O:00", "Значение \"2O:00\" поля TIMETO не является временем ЧЧ:ММ или ЧЧ:ММ:СС"},
        {discounts, "PLUGROUP", "7.5", "Значение \"7.5\" поля PLUGROUP не является целым числом"},
        {discounts, "Q", "9999999999.9995", "Значение \"9999999999.9995\" поля Q вне допустимого диапазона"},
        {discounts, "DATEFROM", "20241340", "Значение \"20241340\" поля DATEFROM не является датой ГГГГММДД"},
        {discounts, "DATETO", "2030XXXX", "Значение \"2030XXXX\" поля DATETO не является датой ГГГГММДД"},
        {goods, "BDATE", "2024AB01", "Значение \"2024AB01\" поля BDATE не является датой ГГГГММДД"},
        {goods, "BDATE", "20240230", "Значение \"20240230\" поля BDATE не является датой ГГГГММДД"},
        {clientList, "NPP", "3x", "Значение \"3x\" поля NPP не является числом"},
        {goodsList, "NPP", "1.5", "Значение \"1.5\" поля NPP не является целым числом"},
        {goodsList, "BDAYS", "40000", "Значение \"40000\" поля BDAYS вне допустимого диапазона"},
        {goodsList, "Q", "2e0", "Значение \"2e0\" поля Q не является числом"},
    };
    // Each file must first go in whole without a bad value. This proves that the limits themselves
    // are accepted and that a refusal in the second loop comes from the one value poked in.
    for (const Page* page : {&goods, &clients, &markers, &clientDiscounts, &discounts, &clientList, &goodsList}) {
        SCOPED_TRACE(page->layout[0].name + "," + page->layout[1].name);
        Insert(page->before);
        Source("in", page->layout, page->rows);
        // The rowset that make() returns is a temporary which lives to the end of the full
        // expression, that is until the import has returned.
        EXPECT_EQ(ImportFromFile(*page->make(), Path("in.dbf"), nullptr, 0), "");
    }
    // For the replacing imports, fits only looks for the old row, so their widest values are
    // checked here, while the tables still hold what the first loop imported.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM clientDiscount WHERE code = 'A' AND discount = -999.99 AND "
                        "summa = 9999999999999.99"),
              1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM discounts WHERE plu = 'a' AND q = 9999999999.999 AND "
                        "pluGroup = 2147483647"),
              1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineclient WHERE npp = 2147483647"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE npp = -2147483648 AND q = 9999999999.999 AND "
                        "bDays = 32767"),
              1);

    // Table and file are made anew for each case, since the previous one left a poked file and
    // perhaps a stored first row. Poke counts records from 0 and the message from 1, so index 1 is
    // reported as record 2.
    for (const auto& c : cases) {
        // The literals are in code page 1251, so the trace is converted for a UTF-8 terminal.
        SCOPED_TRACE(Cp1251ToUtf8(c.error));
        Insert(c.page.before);
        Source("in", c.page.layout, c.page.rows);
        Poke("in", 1, c.field, c.value);
        EXPECT_EQ(ImportFromFile(*c.page.make(), Path("in.dbf"), nullptr, 0), std::string("Запись 2: ") + c.error);
        c.page.fits();
    }
}

// A sum with more decimals than its column keeps is stored rounded to them, halves away from zero,
// as the server's loads store it, on every backend alike and whatever field carries it. Before, the
// import refused it ("имеет более 2 знаков после точки") where the server's loads took it.
TEST_P(ExportImportTest, ASumWithMoreDecimalsThanItsColumnIsStoredRoundedAsTheServerStoresIt) {
    using Row = std::vector<DbfValue>;
    auto text = [](const char* t) { return DbfValue{std::string(t)}; };
    // The same rounding is asked of a text field and of number fields, and of values on both sides
    // of zero. Away from zero means that -2.345 becomes -2.35, where rounding upwards would give
    // -2.34.
    Source("goods",
           {{"PLU", 'C', 18}, {"PRICE", 'C', 16}, {"Q", 'N', 13, 4}, {"SQ", 'N', 6, 4}, {"DISCOUNT", 'N', 8, 3}},
           {Row{text("1"), text("12.505"), 1.2345, 0.0005, 5.255},
            Row{text("2"), text("-2.345"), 2.0005, 0.0015, -5.255}, Row{text("3"), text("0.125"), 0.0, 0.0, 0.0}});
    CTablePlu plu(Db());
    ASSERT_EQ(ImportFromFile(plu, Path("goods.dbf"), nullptr, 0), "");
    // The field declares two decimals, so Source can only write 1.00. Poke then puts a third
    // decimal into the field's text, which is how such a value gets into a file whose header does
    // not announce it.
    Source("more", {{"PLU", 'C', 18}, {"PRICE", 'N', 13, 2}}, {Row{text("4"), 1.0}, Row{text("5"), 1.0}});
    Poke("more", 0, "PRICE", "12.505");   // more than the field declares
    Poke("more", 1, "PRICE", "1.005");
    ASSERT_EQ(ImportFromFile(plu, Path("more.dbf"), nullptr, 0), "");
    // Both imports are upserts, so goods 1 to 3 of the first file are still there beside 4 and 5
    // of the second, and the expected table covers all five.
    ExpectRoundedGoods(*db, kRoundedGoods);
    Source("disc", {{"DISCOUNT", 'N', 6, 3}, {"PLU", 'C', 18}, {"PRICE", 'N', 13, 3}, {"Q", 'N', 13, 4}},
           {Row{1.005, text("1"), 0.125, 1.0005}});
    CTableDiscounts discounts(Db());
    ASSERT_EQ(ImportFromFile(discounts, Path("disc.dbf"), nullptr, 0), "");
    // 1.005 becomes 1.01, 0.125 becomes 0.13 and 1.0005 becomes 1.001. The first is the hard one:
    // the nearest double lies slightly below 1.005, so rounding the binary value as it is would
    // give 1.00.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM discounts WHERE discount = 1.01 AND price = 0.13 AND q = 1.001"), 1);
    Source("cl", {{"CODE", 'C', 13}, {"DISCOUNT", 'N', 6, 3}, {"CREDIT", 'C', 20}},
           {Row{text("K1"), 2.345, text("100.125")}});
    CTableClient clients(Db());
    ASSERT_EQ(ImportFromFile(clients, Path("cl.dbf"), nullptr, 0), "");
    // Halves again, once from a number field and once from a text: 2.345 becomes 2.35 and 100.125
    // becomes 100.13.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client WHERE code = 'K1' AND discount = 2.35 AND credit = 100.13"), 1);
}

TEST_P(ExportImportTest, ClientImportUpsertsByCodeAndKeepsSumsWithoutTheColumn) {
    Insert(
        {"INSERT INTO client (code, clientName, discount, credit, accumSumma, track2, prim) "
         "VALUES ('1', 'old', 1, 1, 500, 't', 'p')"});
    // The field names mix upper and lower case, and both have to be found. The code " 1 " matches
    // the stored "1" only after its spaces are cut off; otherwise a second client would be added.
    // "x; --" has to be stored as plain text and not act as SQL.
    Source("cl", {{"code", 'C', 13}, {"CLIENTNAME", 'C', 40}, {"discount", 'N', 8, 2}, {"prim", 'C', 100}},
           {{std::string(" 1 "), std::string("O'Neil"), 2.5, std::string()},
            {std::string("2"), std::string("Новый"), 0.0, std::string("x; --")}});
    CTableClient rs(Db());
    ASSERT_EQ(ImportFromFile(rs, Path("cl.dbf"), nullptr, 0), "");
    EXPECT_EQ(db->Scalar("SELECT clientName FROM client WHERE code = '1'"), "O'Neil");
    // The file has no ACCUMSUMMA field, so the existing client keeps the 500 accumulated so far. A
    // client that is new has no sum to keep and starts at 0, as checked below for code 2.
    EXPECT_EQ(db->Number("SELECT accumSumma FROM client WHERE code = '1'"), 500);
    EXPECT_EQ(db->Number("SELECT discount FROM client WHERE code = '1'"), 2.5);
    // An empty note in the file is stored as NULL.
    EXPECT_TRUE(IsNull("SELECT prim FROM client WHERE code = '1'"));
    // Unlike the accumulated sum, a card track that the file lacks is not kept: the old "t" is
    // replaced by an empty text.
    EXPECT_EQ(db->Scalar("SELECT track2 FROM client WHERE code = '1'"), "");
    EXPECT_EQ(db->Number("SELECT accumSumma FROM client WHERE code = '2'"), 0);
    EXPECT_EQ(db->Scalar("SELECT prim FROM client WHERE code = '2'"), "x; --");
}

TEST_P(ExportImportTest, ClientDiscountsRoundTripThroughAReplacingImport) {
    Insert(
        {"INSERT INTO clientDiscount (discount, code, summa, dateFrom, dateTo, timeFrom, timeTo) VALUES "
         "(5, 'A', 100, '2024-01-01 00:00:00', '2024-01-31 00:00:00', '2000-01-01 08:00:00', '2000-01-01 20:30:00')",
         "INSERT INTO clientDiscount (discount) VALUES (0)",
         "INSERT INTO clientDiscount (discount, code) VALUES (3, NULL)"});
    CTableClientDiscount rs(Db());
    ASSERT_TRUE(rs.Open());
    ASSERT_EQ(ExportToFile(rs, Path("cd.dbf"), nullptr), "");
    // The table is replaced by its own export, so any difference afterwards comes from the way
    // through the file.
    ASSERT_EQ(ImportFromFile(rs, Path("cd.dbf"), nullptr, 0), "");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM clientDiscount"), 2);  // the zero discount is skipped
    ASSERT_TRUE(rs.Requery());
    ASSERT_EQ(rs.m_nRowCount, 2);
    // The end date went in as midnight and comes back as the last second of that day, so the
    // discount covers January 31 to its end.
    EXPECT_EQ(rs.At(0, CTableClientDiscount::kDateTo).ts, (SqlTimestamp{2024, 1, 31, 23, 59, 59, 0}));
    EXPECT_EQ(rs.At(0, CTableClientDiscount::kTimeTo).ts, (SqlTimestamp{2000, 1, 1, 20, 30, 0, 0}));
    // The missing code and sum are NULL again and have not turned into an empty text or a zero.
    EXPECT_TRUE(rs.At(1, CTableClientDiscount::kCode).null);
    EXPECT_TRUE(rs.At(1, CTableClientDiscount::kSumma).null);
    // A file with two of the columns is enough. The single row left afterwards shows that the two
    // earlier ones were replaced, not added to.
    Source("t", {{"discount", 'N', 5, 2}, {"timeFrom", 'C', 8}}, {{1.0, std::string("08:05")}});
    ASSERT_EQ(ImportFromFile(rs, Path("t.dbf"), nullptr, 0), "");
    ASSERT_TRUE(rs.Requery());
    ASSERT_EQ(rs.m_nRowCount, 1);
    // A time without a day is kept on the fixed date 2000-01-01, and "08:05" without seconds reads
    // as 08:05:00.
    EXPECT_EQ(rs.At(0, CTableClientDiscount::kTimeFrom).ts, (SqlTimestamp{2000, 1, 1, 8, 5, 0, 0}));
}

TEST_P(ExportImportTest, FailedReplacingImportLeavesTheTableAsItWas) {
    Insert({"INSERT INTO discounts (discount, plu) VALUES (1, 'keep')"});
    // The database refuses the second file row.
    if (GetParam() == SqlBackend::Sqlite)
        ASSERT_TRUE(
            db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON discounts WHEN NEW.discount = 99 "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    else
        ASSERT_TRUE(db->Exec("ALTER TABLE discounts ADD CONSTRAINT refuse CHECK (discount <> 99)"));
    // The row with 5 is accepted before the one with 99 fails, so the old rows are already deleted
    // and a new one is in when the error comes. Only a rollback of both steps can bring back
    // "keep" alone.
    Source("d", {{"discount", 'N', 5, 2}, {"plu", 'C', 18}}, {{5.0, std::string("a")}, {99.0, std::string("b")}});
    CTableDiscounts rs(Db());
    // Just a non-empty text is expected, because the wording comes from the database and differs
    // between the backends.
    EXPECT_NE(ImportFromFile(rs, Path("d.dbf"), nullptr, 0), "");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM discounts"), 1);
    EXPECT_EQ(db->Scalar("SELECT plu FROM discounts"), "keep");
    // The connection is usable and back in autocommit.
    Source("d", {{"discount", 'N', 5, 2}, {"plu", 'C', 18}, {"department", 'N', 5}}, {{5.0, std::string("a"), 30.0}});
    EXPECT_EQ(ImportFromFile(rs, Path("d.dbf"), nullptr, 0), "");
    // This file has no row that the trigger or constraint refuses, so now the old row is really
    // replaced.
    EXPECT_EQ(db->Scalar("SELECT plu FROM discounts"), "a");
    EXPECT_EQ(db->Number("SELECT department FROM discounts"), 30);
}

TEST_P(ExportImportTest, BrokenAndMissingFilesAreReportedAndChangeNothing) {
    Insert({"INSERT INTO offlineclient (eqId, npp, code) VALUES (4, 1, 'old')"});
    {
        std::ofstream bad(Path("bad.dbf"), std::ios::binary);
        // Forty bytes of 0x03: the first is a valid dBASE type mark, but bytes 8-9 then claim a
        // header of 0x0303 = 771 bytes in a file of 40. The reader has to notice this from the
        // lengths.
        bad << std::string(40, '\x03');
    }
    CTableOfflineClient rs(Db());
    // Without a device the import ends before the file is looked at, so even a broken file gives
    // this message and no complaint about its content.
    EXPECT_EQ(ImportFromFile(rs, Path("bad.dbf"), nullptr, 0), kChooseDevice);
    rs.m_nEqId = 4;
    EXPECT_NE(ImportFromFile(rs, Path("bad.dbf"), nullptr, 0), "");
    EXPECT_NE(ImportFromFile(rs, Path("missing.dbf"), nullptr, 0), "");
    // Neither failure may have deleted the device's list, although a successful import replaces
    // it.
    EXPECT_EQ(db->Scalar("SELECT code FROM offlineclient WHERE eqId = 4"), "old");
    // The number comes as text, the code has spaces to be cut off and a quote to be kept, and the
    // second record is entirely blank and is skipped. One row is therefore left of the two.
    Source("oc", {{"NPP", 'C', 6}, {"CODE", 'C', 13}},
           {{std::string("3"), std::string("  C'1 ")}, {std::string(""), std::string("")}});
    EXPECT_EQ(ImportFromFile(rs, Path("oc.dbf"), nullptr, 0), "");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineclient"), 1);
    EXPECT_EQ(db->Scalar("SELECT code FROM offlineclient WHERE eqId = 4 AND npp = 3"), "C'1");
}

// A file is imported whole or not at all: one cut short, and one whose header counts fewer
// records than it holds (a writer that died before it wrote the count).
TEST_P(ExportImportTest, AFileWhoseRecordsDisagreeWithItsHeaderCountImportsNothing) {
    Source("goods", {{"PLU", 'C', 18}, {"PLUNAME", 'C', 60}, {"Q", 'N', 10, 3}},
           {{std::string("1"), std::string("a"), 1.0}, {std::string("2"), std::string("b"), 1.0},
            {std::string("3"), std::string("c"), 1.0}, {std::string("4"), std::string("d"), 1.0}});
    std::string bytes;
    {
        std::ifstream in(Path("goods.dbf"), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The record length is counted by hand: one byte for the deletion mark plus the widths 18, 60
    // and 10, which makes 89.
    const size_t header = uint8_t(bytes[8]) | uint8_t(bytes[9]) << 8, record = 1 + 18 + 60 + 10;
    std::string counts2 = bytes;
    // The record count is a little-endian number in bytes 4-7, so setting its lowest byte turns 4
    // into 2 while all four records stay in the file.
    counts2[4] = 2;
    // The first file is cut 44 bytes into its third record, which leaves two whole records against
    // a count of 4. The second has all four against a count of 2. The message must give both
    // numbers and name the direction.
    for (const auto& [file, counts] : {std::pair{bytes.substr(0, header + 2 * record + record / 2),
                                                 "короче, чем указано в заголовке: записей в заголовке 4, полных записей в файле 2"},
                                       std::pair{counts2,
                                                 "длиннее, чем указано в заголовке: записей в заголовке 2, полных записей в файле 4"}}) {
        {
            std::ofstream out(Path("goods.dbf"), std::ios::binary | std::ios::trunc);
            out << file;
        }
        CTablePlu rs(Db());
        const std::string error = ImportFromFile(rs, Path("goods.dbf"), nullptr, 0);
        EXPECT_NE(error.find("goods.dbf"), std::string::npos) << error;
        EXPECT_NE(error.find(counts), std::string::npos) << error;
        // Goods are otherwise stored row by row and kept up to the bad one. A count of 0 thus
        // shows that the file's length is checked before the first row is stored, although two
        // records are readable in both files.
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 0);
    }
}

TEST_P(ExportImportTest, MarkerImportUpsertsByEitherMark) {
    Insert({"INSERT INTO markers (plu, mark1, mark2) VALUES ('1', 'A', 'x')",
            "INSERT INTO markers (plu, mark1, mark2) VALUES ('2', 'B', 'Y')"});
    // Record 1 finds its marker by mark1 although mark2 differs. Record 2 has no mark1 and is
    // found by mark2 "Y". Record 3 matches neither and is added, which makes three markers in the
    // end.
    Source("m",
           {{"plu", 'C', 18}, {"mark1", 'C', 120}, {"mark2", 'C', 120}, {"dtSold", 'D', 8}, {"percDiscou", 'N', 8, 2}},
           {{std::string("10"), std::string("A"), std::string("z"), DbfDate{2024, 2, 3}, 150.0},
            {std::string("20"), std::string(""), std::string("Y"), DbfValue{}, 0.0},
            {std::string("30"), std::string("C"), std::string(""), DbfValue{}, 0.0}});
    CTableMarkers rs(Db());
    ASSERT_EQ(ImportFromFile(rs, Path("m.dbf"), nullptr, 0), "");
    EXPECT_EQ(db->Scalar("SELECT plu FROM markers WHERE mark1 = 'A'"), "10");
    EXPECT_EQ(db->Number("SELECT percDiscountSold FROM markers WHERE mark1 = 'A'"), 150);
    // Looking the row up by "B" also shows that the empty mark1 of the file did not overwrite the
    // stored one.
    EXPECT_EQ(db->Scalar("SELECT plu FROM markers WHERE mark1 = 'B'"), "20");
    EXPECT_EQ(db->Scalar("SELECT plu FROM markers WHERE mark1 = 'C'"), "30");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM markers"), 3);
}

// A progress control that fails the way a rowset's lookups can: with something other than a
// database error.
class ThrowingProgress : public RecordingProgress {
public:
    enum class Throws { OutOfRange, NotAnException };
    explicit ThrowingProgress(Throws what) : m_what(what) {}
    // Throws at the first step. Rows are written before the step is reported, so one row has been
    // handled by then. The exception's text "slot" is expected back as the job's error; the plain
    // int has no text, so a general message has to stand in for it.
    void StepIt() override {
        if (m_what == Throws::OutOfRange) throw std::out_of_range("slot");
        throw 42;
    }

private:
    Throws m_what;
};

TEST_P(ExportImportTest, AnythingThrownDuringAJobBecomesItsErrorText) {
    Goods();
    Source("in", {{"PLU", 'C', 18}, {"SECTIONID", 'C', 4}, {"PLUNAME", 'C', 60}},
           {{std::string("100"), std::string("2"), std::string("new")}});
    struct Case {
        ThrowingProgress::Throws what;
        const char* text;
    } cases[] = {{ThrowingProgress::Throws::OutOfRange, "slot"},
                 {ThrowingProgress::Throws::NotAnException, "Неизвестная ошибка"}};
    for (const Case& c : cases) {
        {
            CTablePlu rs(Db());
            ASSERT_TRUE(rs.Open());
            ThrowingProgress progress(c.what);
            // Both formats have to turn the exception into a returned text, since one that escaped
            // would end the test here. The same opened rowset serves both exports, so the second
            // also shows that the first failure left it usable.
            EXPECT_EQ(ExportToFile(rs, Path("out.dbf"), &progress), c.text);
            EXPECT_EQ(ExportToFile(rs, Path("out.xls"), &progress), c.text);
            // The row written before the failure stays in the workbook, under the header.
            EXPECT_EQ(Read(kReadXls, Path("out.xls")).size(), 3u);
        }
        // A new rowset for the import, after the exporting one has gone with its block.
        CTablePlu rs(Db());
        ThrowingProgress progress(c.what);
        EXPECT_EQ(ImportFromFile(rs, Path("in.dbf"), &progress, 0), c.text);
    }
    // The connection goes on working.
    CTablePlu rs(Db());
    EXPECT_TRUE(rs.Open());
}

TEST_P(ExportImportTest, AReplacingImportThatThrowsRollsBackAndLeavesAutocommitOn) {
    Insert({"INSERT INTO discounts (discount, plu) VALUES (1, 'keep')"});
    Source("d", {{"discount", 'N', 5, 2}, {"plu", 'C', 18}}, {{5.0, std::string("a")}, {6.0, std::string("b")}});
    CTableDiscounts rs(Db());
    // The exception comes at the first step, when the replacing import has begun its work but not
    // finished it. It is no database error, so the rollback must not depend on the kind of
    // exception.
    ThrowingProgress progress(ThrowingProgress::Throws::OutOfRange);
    EXPECT_EQ(ImportFromFile(rs, Path("d.dbf"), &progress, 0), "slot");
    EXPECT_EQ(db->Scalar("SELECT plu FROM discounts"), "keep");
    // A later statement on the same connection is committed at once, seen from another connection.
    ASSERT_TRUE(Db().ExecuteSql("INSERT INTO discounts (discount, plu) VALUES (2, 'next')"));
    // Ends the statement on the rowsets' connection before the count is taken through db, the
    // other connection. The count is 2, "keep" and "next"; were a transaction still open, "next"
    // would not be visible there.
    Db().CloseCursor();
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM discounts"), 2);
}

SQL_BACKENDS(ExportImportTest);

}  // namespace
