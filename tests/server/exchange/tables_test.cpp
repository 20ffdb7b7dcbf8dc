// Table commands: loads of data files into the database, deletes, and exports read back by the
// outside program; on SQLite and PostgreSQL, data files in code page 866.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/text.h"
#include "tests/server/exchange/cmdfile_fixture.h"
#include "tests/support/db/test_database.h"
#include "common/timeouts.h"

namespace {

// Each entry gives a field's name, type letter and width with decimals. GoodsRow fills these
// fields by position, so a field added, dropped or moved here needs the same change there.
const char* const kGoodsLayout =
    "sectionId C(4); plu C(18); barCode C(18); pluName C(60); price N(13,2); department N(3,0); discount N(6,2); "
    "q N(13,3); sq N(5,3); dq N(6,3); bHours N(10,0); bDate D; taxGroup N(3,0); pluGroup N(10,0); lock L; "
    "lockDisc L";

// Price 12.5, department 2, discount 5 and tax group 3 are the same in each row, and section and
// bar code are empty; the checks on stored values below rest on these constants.
json GoodsRow(const std::string& plu, const std::string& name1251, double q, bool lockDisc = false) {
    return json::array({"", plu, "", U(name1251), 12.5, 2, 5, q, 0, 0, 0, "2024-06-05", 3, 0, false, lockDisc});
}

// The rows in DiscountLoadsReplaceTheTables give their twelve values in this order, so both must
// change together.
const char* const kDiscountLayout =
    "discount N(6,2); sectionId C(4); plu C(18); department N(3,0); pluGroup N(10,0); price N(13,2); q N(13,3); "
    "summa N(15,2); dateFrom D; dateTo D; timeFrom C(8); timeTo C(8)";

}  // namespace

using Tables = CmdFileTest;

// Command 10 adds the file's quantity to the stored one, while command 11 puts it in place of the
// stored one. Code 100 therefore goes from 2 to 4 on the second load and back to 2 on the third.
// The load removes its data file, so the file is written again before each Carry.
TEST_P(Tables, GoodsLoadAddsOrSetsQuantitiesAndRemovesTheFile) {
    const json rows = json::array({GoodsRow("100", "Молоко 'Весёлое'", 2), GoodsRow("200", "Хлеб", 1, true)});
    DataFile("goods.dbf", kGoodsLayout, rows);
    // The command names goods.txt, but goods.dbf is the file loaded: the extension given does not
    // matter, and the later commands leave it out.
    const Outcome first = Carry(1, 10, "goods.txt");
    EXPECT_EQ(first.flag, 1) << Cp1251ToUtf8(first.info);
    EXPECT_TRUE(Gone("goods.dbf"));
    // Apostrophes in the name are stored as double quotes.
    EXPECT_EQ(db->Scalar("SELECT pluName FROM plu WHERE plu = '100'"), "Молоко \"Весёлое\"");
    // Scalar gives empty text for NULL as well, so the next line asks for IS NULL itself.
    EXPECT_EQ(db->Scalar("SELECT barCode FROM plu WHERE plu = '100'"), "");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE barCode IS NULL AND taxGroup = 3 AND department = 2"), 2);
    // Both rows carry discount 5, but lockDisc is set for code 200, and a locked discount is
    // stored as NULL.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '200' AND discount IS NULL"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT discount FROM plu WHERE plu = '100'"), 5);
    // Only the date part is compared, since a backend may return a time after it.
    EXPECT_EQ(db->Scalar("SELECT bDate FROM plu WHERE plu = '100'").substr(0, 10), "2024-06-05");

    DataFile("goods.dbf", kGoodsLayout, rows);
    EXPECT_EQ(Carry(2, 10, "goods").flag, 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '100'"), 4);
    // Two loads in a row show that setting can be repeated: the quantity stays 2 both times, where
    // adding would give 6 and then 8.
    for (long rowId : {3, 4}) {
        DataFile("goods.dbf", kGoodsLayout, rows);
        EXPECT_EQ(Carry(rowId, 11, "goods").flag, 1);
        EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '100'"), 2);
    }
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 2);
}

TEST_P(Tables, AfterADiskFullLoadsAreReportedAsTheyEnded) {
    if (GetParam() != SqlBackend::Sqlite) GTEST_SKIP() << "the full disk is made with SQLite's page limit";
    // This row goes in before the limit is set. It is what must survive the failed load, and its
    // quantity of 1000 is the base for the sums at the end.
    DataFile("seed.dbf", kGoodsLayout, json::array({GoodsRow("1", "Мука", 1000)}));
    ASSERT_EQ(Carry(1, 11, "seed").flag, 1);
    json big = json::array();
    // 3000 rows with names filling all 60 characters are meant to outgrow the few pages allowed
    // below.
    for (int i = 0; i < 3000; ++i) big.push_back(GoodsRow(std::to_string(10000 + i), std::string(60, 'x'), 1));
    DataFile("big.dbf", kGoodsLayout, big);
    // With one connection in the pool, the loads after the failure work on the connection that met
    // the full disk, so a transaction left open on it would show up in their results.
    SetTimeout("sql.pool_size", 1);
    ASSERT_TRUE(LimitSqliteGrowth(CurrentSqlSettings(), 5));
    const Outcome full = Carry(2, 11, "big");
    // The failed load must leave no trace in the table: flag 9 with the database's own message,
    // only the seed row stored, and the data file kept so that it can be sent again.
    EXPECT_EQ(full.flag, 9);
    EXPECT_EQ(full.info, "SQLite error: [SQLite]database or disk is full (13)");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 1);
    EXPECT_TRUE(FileExists(InFolder("big.dbf")));

    // Space given back: each load says how it ended, and a resent one adds once.
    ASSERT_TRUE(LimitSqliteGrowth(CurrentSqlSettings(), 1L << 30));
    // The file is sent twice under new row ids, and each load adds 10 exactly once: 1010 after row
    // 3 and 1020 after row 4. A load that stored its rows but reported failure, or the reverse,
    // would break one of the two checks.
    for (long rowId : {3, 4}) {
        DataFile("add.dbf", kGoodsLayout, json::array({GoodsRow("1", "Мука", 10)}));
        const Outcome o = Carry(rowId, 10, "add");
        EXPECT_EQ(o.flag, 1) << Cp1251ToUtf8(o.info);
        EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1'"), 1000 + 10 * (rowId - 2));
    }
}

// A data file is loaded whole or not at all: one cut short, and one holding records past its
// header's count (a writer that died before it wrote the count), are refused and kept, and
// nothing of them is stored. Exactly the counted records, with or without the end byte, load.
TEST_P(Tables, ADataFileWhoseRecordsDisagreeWithItsHeaderCountIsRefusedAndKept) {
    // Ten records give room to cut the file in the middle of a record and to write counts both
    // below and above the records really present.
    json rows = json::array();
    for (int i = 0; i < 10; ++i) rows.push_back(GoodsRow(std::to_string(100 + i), "Соль", 1));
    DataFile("goods.dbf", kGoodsLayout, rows);
    const std::string whole = ReadFile(InFolder("goods.dbf"));
    // In a DBF header, bytes 8 and 9 hold the header's length and bytes 10 and 11 the length of
    // one record, low byte first. The uint8_t casts keep bytes above 127 from turning negative
    // before they are joined.
    const size_t header = uint8_t(whole[8]) | uint8_t(whole[9]) << 8;
    const size_t record = uint8_t(whole[10]) | uint8_t(whole[11]) << 8;
    // The record count lies in bytes 4 to 7, low byte first, so a count of 5 is written as 05 00
    // 00 00. The bytes are taken by value, so each case alters its own copy and leaves the
    // original as it was.
    auto withCount = [](std::string bytes, uint32_t count) {
        for (int i = 0; i < 4; ++i) bytes[size_t(4 + i)] = char((count >> (8 * i)) & 0xFF);
        return bytes;
    };
    // Cut right after the tenth record, this form has no 0x1A end byte; the cases add that byte
    // themselves where they need it.
    const std::string exact = whole.substr(0, header + 10 * record);
    // The first case keeps five and a half records, and the message counts only the five full
    // ones. The case with count 0 makes sure that a file with ten records behind such a header is
    // not taken for an empty one and removed.
    struct Case {
        std::string bytes;
        const char* info;   // empty: loaded
    } cases[] = {
        {whole.substr(0, header + 5 * record + record / 2),
         "Файл \"goods.dbf\" короче, чем указано в заголовке: записей в заголовке 10, полных записей в файле 5"},
        {withCount(exact, 5),
         "Файл \"goods.dbf\" длиннее, чем указано в заголовке: записей в заголовке 5, полных записей в файле 10"},
        {withCount(exact + '\x1A', 0),
         "Файл \"goods.dbf\" длиннее, чем указано в заголовке: записей в заголовке 0, полных записей в файле 10"},
        {withCount(exact + '\x1A', 9),
         "Файл \"goods.dbf\" длиннее, чем указано в заголовке: записей в заголовке 9, полных записей в файле 10"},
        {exact, ""},
        {exact + '\x1A', ""},
    };
    long rowId = 0;
    for (const Case& c : cases) {
        WriteFile(InFolder("goods.dbf"), c.bytes);
        // Each case is sent as a new command row, and the same number identifies the case in the
        // messages of the failed checks.
        const Outcome o = Carry(++rowId, 10, "goods");
        if (*c.info == 0) {
            EXPECT_EQ(o.flag, 1) << Cp1251ToUtf8(o.info);
            EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 10);
            EXPECT_TRUE(Gone("goods.dbf"));
            // The table is emptied again so that the next case counts its ten rows from nothing.
            ASSERT_TRUE(db->Exec("DELETE FROM plu"));
            continue;
        }
        EXPECT_EQ(o.flag, 9) << rowId;
        EXPECT_EQ(o.info, c.info) << rowId;
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 0) << rowId;
        // The refused file must stay byte for byte as it was, with no count corrected and no tail
        // cut off.
        EXPECT_EQ(ReadFile(InFolder("goods.dbf")), c.bytes) << rowId;
    }
}

// New codes are written together, so a code met again (in the same block of rows or a later
// one) must find the row its first mention made, and codes of the table between new ones keep
// their place in the order. Into an empty table too, where no code is looked up in the table.
TEST_P(Tables, GoodsFileNamingACodeAgainAddsToTheRowItMade) {
    // Code A comes twice within the first four rows, so its second mention may meet a row that has
    // not been written to the table yet. B is the code that the seeded pass already holds.
    json rows = json::array({GoodsRow("A", "Первый", 1), GoodsRow("B", "Был", 1), GoodsRow("C", "Новый", 2),
                             GoodsRow("A", "Снова", 3)});
    // 700 other codes stand between the early mentions of A and its last one, which pushes that
    // last one into a later block.
    for (int i = 0; i < 700; ++i) rows.push_back(GoodsRow("N" + std::to_string(i), "Товар", 1));
    rows.push_back(GoodsRow("A", "Последний", 10));
    rows.push_back(GoodsRow("N5", "Товар", 1));
    // The trailing space merges with the padding of the fixed-width field, so the code is stored
    // and found as n600.
    rows.push_back(GoodsRow("n600 ", "Другой", 1));   // another code where the database tells case apart
    rows.push_back(GoodsRow("N600", "Товар", 4));
    for (const bool seeded : {true, false}) {
        SCOPED_TRACE(seeded ? "the table holds B" : "empty table");
        // The first pass leaves its 704 rows behind, and the second one needs a table that is
        // really empty.
        ASSERT_TRUE(db->Exec("DELETE FROM plu"));
        if (seeded) {
            ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                                 "typeMarker) VALUES ('', 'B', 'x', 1, 1, 5, 0, 0, 0, 0)"));
        }
        DataFile("goods.dbf", kGoodsLayout, rows);
        // The two passes need different row ids, because each one is a command of its own.
        const Outcome outcome = Carry(seeded ? 1 : 2, 10, "goods");
        EXPECT_EQ(outcome.flag, 1) << Cp1251ToUtf8(outcome.info);
        // A, B and C, the 700 codes from N0 to N699, and n600 make 704 rows; the repeated mentions
        // of A, N5 and N600 add none.
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 704);
        // The three mentions of A add up, 1 + 3 + 10 = 14, while the name comes from the last of
        // them.
        EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = 'A'"), 14);
        EXPECT_EQ(db->Scalar("SELECT pluName FROM plu WHERE plu = 'A'"), "Последний");
        // The seeded row held 5 and the file adds 1; without it the file's 1 stands alone.
        EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = 'B'"), seeded ? 6 : 1);
        EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = 'C'"), 2);
        EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = 'N5'"), 2);
        // N600 collects 1 from the run of codes and 4 from the last row. Had n600 been taken for
        // the same code, its quantity of 1 would have been added here too.
        EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = 'N600'"), 5);
        EXPECT_EQ(db->Scalar("SELECT pluName FROM plu WHERE plu = 'n600'"), "Другой");
        // Codes repeated within the file must not be reported as codes held twice by the table.
        EXPECT_EQ(LogText().find("более 1 записи"), std::string::npos);
    }
}

// Code 300 stands in the table under sections 1 and 2, while the file's row names no section, so
// the lookup meets two rows. The load still ends with flag 1 and inserts no third row; the doubled
// code is reported in the log.
TEST_P(Tables, GoodsCodeFoundTwiceIsLoggedAndNotInsertedAgain) {
    for (const char* section : {"1", "2"})
        ASSERT_TRUE(db->Exec(std::string("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, "
                                         "isMarkers, typeMarker) VALUES ('") +
                             section + "', '300', 'x', 1, 1, 0, 0, 0, 0, 0)"));
    DataFile("goods.dbf", kGoodsLayout, json::array({GoodsRow("300", "Сыр", 1)}));
    EXPECT_EQ(Carry(1, 11, "goods").flag, 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '300'"), 2);
    EXPECT_NE(LogText().find("[DBFManager] Ошибка. Обнаружено более 1 записи на код товара \"300\"."),
              std::string::npos);
}

TEST_P(Tables, InfoTextsAreJoinedOrCleared) {
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, info, isMarkers, "
                         "typeMarker) VALUES ('', '1', 'a', 1, 1, 0, 0, 0, 'old', 0, 0), "
                         "('', '2', 'b', 1, 1, 0, 0, 0, 'old', 0, 0)"));
    // The layout leaves out info2 to info11 on purpose: fields absent from the file count as empty
    // texts and still keep their places in the joined result.
    DataFile("info.dbf", "sectionId C(4); plu C(18); pluName1 C(60); pluName2 C(60); info1 C(60); info12 C(60)",
             json::array({json::array({"", "1", U("Состав"), "", U("мука"), "end"}),
                          json::array({"", "2", "", "", "", ""})}));
    EXPECT_EQ(Carry(1, 12, "info").flag, 1);
    // The parts are joined with one \r between neighbours, empty ones included. Two stand between
    // the first name and info1 because pluName2 is empty, and eleven between info1 and info12.
    EXPECT_EQ(db->Scalar("SELECT info FROM plu WHERE plu = '1'"), "Состав\r\rмука\r\r\r\r\r\r\r\r\r\r\rend");
    // When all the parts are empty the old text is cleared to NULL, not replaced by a run of bare
    // separators.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '2' AND info IS NULL"), 1);
}

TEST_P(Tables, DiscountLoadsReplaceTheTables) {
    // This old row must vanish: the load replaces the whole table, so the count below is 2 and not
    // 3.
    ASSERT_TRUE(db->Exec("INSERT INTO discounts (discount) VALUES (1)"));
    // The first row has both ends of its date and time periods. The second has a start date
    // without an end and an end time without a start, to show what becomes of half a period.
    DataFile("disc.dbf", kDiscountLayout,
             json::array({json::array({10, "", "5", 0, 0, 0, 2, 0, "2024-01-01", "2024-01-31", "09:30", "18:00:15"}),
                          json::array({7.5, "", "", 3, 0, 100, 0, 0, "2024-01-01", nullptr, "", "10:00"})}));
    EXPECT_EQ(Carry(1, 14, "disc").flag, 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM discounts"), 2);
    // Only the first 19 characters are compared, so fractions of a second that a backend may
    // append do not matter.
    EXPECT_EQ(db->Scalar("SELECT timeFrom FROM discounts WHERE plu = '5'").substr(0, 19), "2000-01-01 09:30:00");
    EXPECT_EQ(db->Scalar("SELECT timeTo FROM discounts WHERE plu = '5'").substr(0, 19), "2000-01-01 18:00:15");
    // The end date is stored as the last second of its day, so the discount still holds on 31
    // January.
    EXPECT_EQ(db->Scalar("SELECT dateTo FROM discounts WHERE plu = '5'").substr(0, 19), "2024-01-31 23:59:59");
    // A period with only one end given is dropped whole: both dates and both times are NULL,
    // although the file had 2024-01-01 and 10:00. An empty code and a zero quantity become NULL as
    // well.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM discounts WHERE department = 3 AND plu IS NULL AND q IS NULL AND "
                        "dateFrom IS NULL AND dateTo IS NULL AND timeFrom IS NULL AND timeTo IS NULL"),
              1);

    DataFile("cdisc.dbf", "discount N(6,2); code C(13); summa N(15,2); dateFrom D; dateTo D; timeFrom C(8); timeTo C(8)",
             json::array({json::array({3, "C1", 500, nullptr, nullptr, "", ""})}));
    // The same replacement is checked for clientDiscount: the row added here is gone after the
    // load, which leaves only C1.
    ASSERT_TRUE(db->Exec("INSERT INTO clientDiscount (discount) VALUES (1)"));
    EXPECT_EQ(Carry(2, 15, "cdisc").flag, 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM clientDiscount"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT summa FROM clientDiscount WHERE code = 'C1'"), 500);
}

TEST_P(Tables, DeletesTakeOnlyNamedRows) {
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, q, sq, dq, isMarkers, "
                         "typeMarker) VALUES ('', '1', '461', 'a', 1, 1, 0, 0, 0, 0, 0), "
                         "('', '2', '462', 'b', 1, 1, 0, 0, 0, 0, 0), ('', '3', '463', 'c', 1, 1, 0, 0, 0, 0, 0)"));
    const char* layout = "sectionId C(4); plu C(18); barCode C(18)";
    // Each row deletes by the field it fills in, the first by code 1 and the second by bar code
    // 462, so goods 3 remain.
    DataFile("del.dbf", layout, json::array({json::array({"", "1", ""}), json::array({"", "", "462"})}));
    EXPECT_EQ(Carry(1, 30, "del").flag, 1);
    EXPECT_TRUE(Gone("del.dbf"));
    EXPECT_EQ(db->Scalar("SELECT plu FROM plu"), "3");
    // A row naming no goods (only a section while sections are off) deletes nothing and fails.
    DataFile("del.dbf", layout, json::array({json::array({"1", "", ""}), json::array({"", "", ""})}));
    const Outcome o = Carry(2, 30, "del");
    // A delete without a condition would empty the table, so the command is refused, its file is
    // kept and goods 3 are still there.
    EXPECT_EQ(o.flag, 9);
    EXPECT_EQ(o.info, "Не задано условие удаления товара");
    EXPECT_TRUE(FileExists(InFolder("del.dbf")));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 1);

    ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES "
                         "('A', 'a', 0, 0, 0, ''), ('B', 'b', 0, 0, 0, '')"));
    // Command 60 deletes only the clients its file names, so B stays until command 61 clears the
    // table.
    DataFile("cl.dbf", "code C(13)", json::array({json::array({"A"})}));
    EXPECT_EQ(Carry(3, 60, "cl").flag, 1);
    EXPECT_EQ(db->Scalar("SELECT code FROM client"), "B");
    // These rows give the clearing commands something to remove; without them the zero counts at
    // the end would prove nothing for these two tables.
    ASSERT_TRUE(db->Exec("INSERT INTO discounts (discount) VALUES (1)"));
    ASSERT_TRUE(db->Exec("INSERT INTO clientDiscount (discount) VALUES (1)"));
    long rowId = 4;
    // These commands are sent without a data file, and together they empty the four tables checked
    // below. Row ids go on from 4, since 1 to 3 are used above.
    for (long c : {31, 34, 35, 61}) EXPECT_EQ(Carry(rowId++, c).flag, 1) << c;
    for (const char* t : {"plu", "discounts", "clientDiscount", "client"})
        EXPECT_EQ(db->Count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
}

TEST_P(Tables, ClientsLoadAndExportInCodePage866) {
    const char* layout = "code C(13); clientName C(40); discount N(6,2); credit N(15,2); track2 C(40); prim C(100)";
    DataFile("cl.dbf", layout,
             json::array({json::array({"K1", U("Иванов Иван"), 5, 100, ";123=", U("постоянный")}),
                          json::array({"K2", U("Петров"), 0, 0, "", ""})}));
    EXPECT_EQ(Carry(1, 50, "cl").flag, 1);
    // K1 comes again with other values: the load must update its row, so the table keeps two
    // clients and not three.
    DataFile("cl.dbf", layout, json::array({json::array({"K1", U("Иванов И."), 7, 50, ";123=", ""})}));
    EXPECT_EQ(Carry(2, 50, "cl").flag, 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client"), 2);
    EXPECT_EQ(db->Scalar("SELECT clientName FROM client WHERE code = 'K1'"), "Иванов И.");

    // The folder is not created for the export; the command fails with flag 9. Once the test has
    // made the folder, the same name works, with its backslash read as a folder separator and its
    // extension replaced by .dbf.
    const Outcome missing = Carry(3, 70, "out\\clients.txt");   // no such folder yet
    EXPECT_EQ(missing.flag, 9);
    EXPECT_EQ(missing.info, "Ошибка инициализации DBFManager");
    ASSERT_EQ(::mkdir(InFolder("out").c_str(), 0755), 0);
    EXPECT_EQ(Carry(4, 70, "out\\clients.txt").flag, 1);
    const json file = Dump(InFolder("out/clients.dbf"));
    // The header's language byte 0x65 stands for DOS code page 866, which tells the reading
    // program how to decode the Cyrillic text.
    EXPECT_EQ(file["language"], 0x65);
    // The header holds the field names in upper case, while the records below are read by
    // lower-case keys.
    EXPECT_EQ(file["fields"], json::parse(R"([["CODE","C",13,0],["CLIENTNAME","C",40,0],["DISCOUNT","N",6,2],
        ["CREDIT","N",15,2],["TRACK2","C",40,0],["PRIM","C",100,0]])"));
    ASSERT_EQ(file["records"].size(), 2u);
    // The order of the exported clients is not relied on, so K1 is looked for in both places.
    const json k1 = file["records"][0]["code"] == "K1" ? file["records"][0] : file["records"][1];
    EXPECT_EQ(W(k1["clientname"]), "Иванов И.");
    EXPECT_DOUBLE_EQ(k1["discount"].get<double>(), 7);
    EXPECT_DOUBLE_EQ(k1["credit"].get<double>(), 50);
}

TEST_P(Tables, ExportsWriteTheirLayouts) {
    // The row has a NULL discount and a NULL tax group on purpose, and its name contains
    // apostrophes, to show how each of them is written to the file.
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, discount, q, sq, dq, "
                         "bHours, bDate, taxGroup, pluGroup, lockPlu, isMarkers, typeMarker) VALUES ('1', '10', '4600', "
                         "'Чай ''Утро''', 99.9, 4, NULL, 1.5, 0, 0, 12, '2024-06-05 00:00:00', NULL, 7, 1, 0, 0)"));
    ASSERT_TRUE(db->Exec("INSERT INTO discounts (discount, plu, dateFrom, dateTo, timeFrom, timeTo) VALUES (5, '10', "
                         "'2024-01-01 00:00:00', '2024-01-31 23:59:59', '2000-01-01 09:30:00', '2000-01-01 18:00:15')"));
    ASSERT_TRUE(db->Exec("INSERT INTO events (eventType, eventDate, eqId, factoryNumber, ticketNumber) VALUES "
                         "(2, '2024-03-04 05:06:07', 7, 'F1', '12')"));
    // The second row belongs to another device, so the list exported for kDevice must not contain
    // code 99.
    ASSERT_TRUE(db->Exec("INSERT INTO offlineplu (eqId, npp, plu, q, bDate, bDays, flag) VALUES (7, 1, '10', 2, NULL, "
                         "5, 1), (8, 1, '99', 1, NULL, NULL, 1)"));
    ASSERT_TRUE(db->Exec("INSERT INTO offlineclient (eqId, npp, code, flag) VALUES (7, 3, 'K1', 1)"));

    EXPECT_EQ(Carry(1, 40, "goods").flag, 1);
    json r = Dump(InFolder("goods.dbf"))["records"];
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(W(r[0]["pluname"]), "Чай \"Утро\"");
    // A NULL discount is exported as lockDisc, the reverse of the goods load, which stores NULL
    // when lockDisc is set.
    EXPECT_EQ(r[0]["lockdisc"], true);
    EXPECT_EQ(r[0]["lock"], true);
    // The numeric field has no NULL here, so the missing tax group is written as 0.
    EXPECT_EQ(r[0]["taxgroup"], 0);
    EXPECT_EQ(r[0]["plugroup"], 7);
    EXPECT_EQ(r[0]["bdate"], "2024-06-05");

    EXPECT_EQ(Carry(2, 44, "disc").flag, 1);
    r = Dump(InFolder("disc.dbf"))["records"];
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["datefrom"], "2024-01-01");
    // The fixed day 2000-01-01 that carries the time in the database is dropped, and only the time
    // is written.
    EXPECT_EQ(r[0]["timefrom"], "09:30:00");
    EXPECT_EQ(r[0]["timeto"], "18:00:15");

    EXPECT_EQ(Carry(3, 75, "ev").flag, 1);
    r = Dump(InFolder("ev.dbf"))["records"];
    ASSERT_EQ(r.size(), 1u);
    // One stored moment is split into two fields, a date and a time.
    EXPECT_EQ(r[0]["eventdate"], "2024-03-04");
    EXPECT_EQ(r[0]["eventtime"], "05:06:07");
    EXPECT_EQ(r[0]["factnum"], "F1");

    EXPECT_EQ(Carry(4, 85, "list", kDevice).flag, 1);
    r = Dump(InFolder("list.dbf"))["records"];
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["plu"], "10");
    EXPECT_EQ(r[0]["bdays"], 5);
    EXPECT_EQ(Carry(5, 89, "clist", kDevice).flag, 1);
    // The whole record is compared, so a field added to this export's layout would fail here.
    EXPECT_EQ(Dump(InFolder("clist.dbf"))["records"], json::parse(R"([{"npp": 3, "code": "K1"}])"));
    // Exports keep their files.
    for (const char* f : {"goods.dbf", "disc.dbf", "ev.dbf", "list.dbf", "clist.dbf"}) EXPECT_TRUE(FileExists(InFolder(f)));
}

TEST_P(Tables, HistoryExportsMarkWhatTheyWrote) {
    const char* insert = "INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, operationType, flag, "
                         "sflag, ticketNumber) VALUES ";
    // Of these four rows the first two are free to export. The third belongs to a receipt still
    // open, marked by sflag '*', and the fourth to device 8.
    ASSERT_TRUE(db->Exec(std::string(insert) +
                         "(7, '2024-05-01 10:00:00', '', '10', 2, 1, 2, 1, NULL, NULL, '1'), "
                         "(7, '2024-05-02 11:12:13', '', '11', 3, 1, 3, 1, NULL, NULL, '2'), "
                         "(7, '2024-05-02 12:00:00', '', '12', 3, 1, 3, 1, NULL, '*', '3'), "
                         "(8, '2024-05-02 12:00:00', '', '13', 3, 1, 3, 1, NULL, NULL, '4')"));
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, q, sq, dq, isMarkers, "
                         "typeMarker) VALUES ('', '11', '4611', 'Кефир', 3, 1, 0, 0, 0, 0, 0)"));
    // Command 20 exports the rows not yet marked and then sets their flag to '*'. A second run
    // thus finds nothing new, yet it still writes the file, with no records in it.
    EXPECT_EQ(Carry(1, 20, "hist").flag, 1);
    json r = Dump(InFolder("hist.dbf"))["records"];
    ASSERT_EQ(r.size(), 2u);   // not the open receipt row, not the other server's device
    // Ticket 1 sells code 10, which has no row in plu, and is exported all the same; the name and
    // bar code are there only for goods that plu knows.
    EXPECT_EQ(r[1]["plu"], "11");
    EXPECT_EQ(W(r[1]["pluname"]), "Кефир");
    EXPECT_EQ(r[1]["barcode"], "4611");
    EXPECT_EQ(r[1]["hdate"], "2024-05-02");
    EXPECT_EQ(r[1]["htime"], "11:12:13");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE flag = '*'"), 2);
    EXPECT_EQ(Carry(2, 20, "hist").flag, 1);
    EXPECT_TRUE(Dump(InFolder("hist.dbf"))["records"].empty());

    // A filter file: its first row chooses; the export takes its place.
    DataFile("flt.dbf", "sectionId C(4); plu C(18); fromDate D; toDate D",
             json::array({json::array({"", "", "2024-05-02", "2024-05-02"})}));
    // Command 21 chooses by the filter and the device, and pays no heed to marks: ticket 2 comes
    // out again although it is already marked, and so does ticket 3 of the open receipt. The end
    // date takes in its whole day, or neither sale of 2 May would be found.
    EXPECT_EQ(Carry(3, 21, "flt", kDevice).flag, 1);
    r = Dump(InFolder("flt.dbf"))["records"];
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["ticketnum"], "2");
    DataFile("flt.dbf", "sectionId C(4); plu C(18); fromDate D; toDate D", json::array());
    EXPECT_EQ(Carry(4, 21, "flt").flag, 1);
    // With no row in the filter file nothing narrows the choice, so all three sales of device 7
    // come out; the sale of device 8 still stays away.
    EXPECT_EQ(Dump(InFolder("flt.dbf"))["records"].size(), 3u);

    // The marks are cleared so that the next export has rows to take and its own marking can be
    // counted.
    ASSERT_TRUE(db->Exec("UPDATE history SET flag = NULL"));
    DataFile("eq.dbf", "eqId N(10,0)", json::array({json::array({7})}));
    EXPECT_EQ(Carry(5, 22, "eq").flag, 1);
    // The file lists the devices wanted and is then replaced by the export. Two records come out,
    // as the open receipt is again left out.
    EXPECT_EQ(Dump(InFolder("eq.dbf"))["records"].size(), 2u);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE flag = '*'"), 2);
}

// A TEST_P suite runs only when it is instantiated; this line does that for the backends.
CMDFILE_BACKENDS(Tables);
