// Values of data files that their use cannot take, loads applied whole or not at all, and export
// values too wide for their fields; on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include "common/text.h"
#include "tests/server/exchange/cmdfile_fixture.h"

namespace {

const char* const kGoodsLayout = "plu C(18); pluName C(60); price N(13,2); q N(13,3); pluGroup N(19,0)";

struct BadValueCase {
    const char* what;
    long command;
    const char* layout;
    json rows;               // the second row is made bad
    const char* field;       // poked into the second record with text, when given
    const char* text;
    const char* info;        // the row's info (8-bit)
    const char* untouched;   // a count of the rows the load would have written: stays 0
};

}  // namespace

using DataValues = CmdFileTest;

// Before, such values were read as 0 (or, from 2^63 on, with the wrong sign) and the command
// ended done; the first rows of the file were applied in any case.
TEST_P(DataValues, ValueThatIsNoUsableNumberFailsTheFileWhole) {
    const json goods = json::array({json::array({"1", "a", 1, 2, 0}), json::array({"2", "b", 1, 3, 0})});
    const BadValueCase cases[] = {
        {"comma in a text field", 10, "plu C(18); pluName C(60); price N(13,2); q C(10)",
         json::array({json::array({"1", "a", 1, "2"}), json::array({"2", "b", 1, "12,5"})}), nullptr, nullptr,
         "Запись 2: Значение \"12,5\" поля Q не является числом", "SELECT COUNT(*) FROM plu"},
        {"letters in a number field", 11, kGoodsLayout, goods, "q", "12abc",
         "Запись 2: Значение \"12abc\" поля Q не является числом", "SELECT COUNT(*) FROM plu"},
        {"2^63 in a whole-number field", 10, kGoodsLayout, goods, "pluGroup", "9223372036854775808",
         "Запись 2: Значение \"9223372036854775808\" поля PLUGROUP вне допустимого диапазона",
         "SELECT COUNT(*) FROM plu"},
        {"above 2^63", 10, kGoodsLayout, goods, "pluGroup", "9999999999999999999",
         "Запись 2: Значение \"9999999999999999999\" поля PLUGROUP вне допустимого диапазона",
         "SELECT COUNT(*) FROM plu"},
        {"device list", 80, "npp N(10,0); plu C(18); q N(13,3)",
         json::array({json::array({1, "1", 2}), json::array({2, "2", 3})}), "q", "1.2.3",
         "Запись 2: Значение \"1.2.3\" поля Q не является числом", "SELECT COUNT(*) FROM offlineplu"},
        {"client", 50, "code C(13); clientName C(40); discount N(6,2); credit N(15,2)",
         json::array({json::array({"K1", "a", 1, 0}), json::array({"K2", "b", 2, 0})}), "credit", "nan",
         "Запись 2: Значение \"nan\" поля CREDIT не является числом", "SELECT COUNT(*) FROM client"},
        {"history of listed devices", 22, "eqId N(10,0)", json::array({json::array({7}), json::array({8})}), "eqId",
         "x", "Запись 2: Значение \"x\" поля EQID не является числом",
         "SELECT COUNT(*) FROM history WHERE flag IS NOT NULL"},
    };
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, operationType, "
                         "ticketNumber) VALUES (7, '2024-05-01 10:00:00', '', '1', 2, 1, 2, 1, '1')"));
    long rowId = 1;
    for (const BadValueCase& c : cases) {
        SCOPED_TRACE(c.what);
        DataFile("data.dbf", c.layout, c.rows);
        if (c.field) RunPeer({"poke", InFolder("data.dbf"), "1", c.field, c.text});
        const Outcome o = Carry(rowId++, c.command, "data", kDevice);
        EXPECT_EQ(o.flag, 9);
        EXPECT_EQ(o.info, c.info) << Cp1251ToUtf8(o.info);
        EXPECT_EQ(db->Count(c.untouched), 0);
        EXPECT_TRUE(FileExists(InFolder("data.dbf")));
        EXPECT_NE(LogText().find(std::string(c.info).substr(std::string(c.info).find(": ") + 2)), std::string::npos);
    }
    EXPECT_TRUE(Calls(kDevice).empty());   // nothing new to load into the device
}

// A load cut off halfway (here: a record another program holds) leaves nothing applied, so
// sending the same file again does not add its quantities twice.
TEST_P(DataValues, LoadFailingHalfwayAppliesNothingAndCanBeSentAgain) {
    DataFile("goods.dbf", kGoodsLayout,
             json::array({json::array({"1", "a", 1, 2, 0}), json::array({"2", "b", 1, 3, 0}),
                          json::array({"3", "c", 1, 4, 0})}));
    const json file = Dump(InFolder("goods.dbf"));
    ASSERT_EQ(file["records"].size(), 3u);
    const std::string bytes = ReadFile(InFolder("goods.dbf"));
    const long header = uint8_t(bytes[8]) | uint8_t(bytes[9]) << 8;
    const long record = uint8_t(bytes[10]) | uint8_t(bytes[11]) << 8;
    const std::string release = InFolder("release");
    {
        BackgroundProcess holder(PeerArgs({"hold", InFolder("goods.dbf"), std::to_string(header + 2 * record),
                                           std::to_string(record), release}));
        ASSERT_TRUE(
            WaitFor([&] { return holder.Output().find("locked") != std::string::npos; }, std::chrono::seconds(30)));
        const Outcome o = Carry(1, 10, "goods");
        WriteFile(release, "");
        EXPECT_EQ(holder.Wait(std::chrono::seconds(30)), 0);
        EXPECT_EQ(o.flag, 9);
        EXPECT_NE(o.info.find("Запись 3"), std::string::npos) << Cp1251ToUtf8(o.info);
    }
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 0);
    ASSERT_TRUE(FileExists(InFolder("goods.dbf")));
    EXPECT_EQ(Carry(2, 10, "goods").flag, 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1'"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 3);

    // A replacing load that fails keeps the rows it would have replaced.
    ASSERT_TRUE(db->Exec("INSERT INTO discounts (discount, plu) VALUES (1, 'old')"));
    DataFile("disc.dbf", "discount N(6,2); plu C(18)", json::array({json::array({5, "1"}), json::array({6, "2"})}));
    RunPeer({"poke", InFolder("disc.dbf"), "1", "discount", "x"});
    EXPECT_EQ(Carry(3, 14, "disc").flag, 9);
    EXPECT_EQ(db->Scalar("SELECT plu FROM discounts"), "old");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM discounts"), 1);
}

// The export layouts are what the outside programs read: a value wider than its field is written
// as an overflow (asterisks), the export still succeeds, and the info and the log name it.
TEST_P(DataValues, ExportValueTooWideForItsFieldIsMarkedAndNamed) {
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                         "typeMarker) VALUES ('', '1', 'a', 1, 1, 0, 1.5, 0, 0, 0)"));
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                         "typeMarker) VALUES ('', '2', 'b', 1, 1, 0, 12.5, 0, 0, 0)"));
    const Outcome goods = Carry(1, 40, "goods");
    EXPECT_EQ(goods.flag, 1);
    EXPECT_EQ(goods.info, "Не поместились в поля и записаны звёздочками значения (1): запись 2: SQ")
        << Cp1251ToUtf8(goods.info);
    const json records = Dump(InFolder("goods.dbf"))["records"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_DOUBLE_EQ(records[0]["sq"].get<double>(), 1.5);
    EXPECT_TRUE(records[1]["sq"].is_null());   // dBASE readers take the asterisks for no value
    // Second record, after sectionId 4, plu 18, barCode 18, pluName 60, price 13, department 3,
    // discount 6, q 13: the five bytes of sq.
    const std::string bytes = ReadFile(InFolder("goods.dbf"));
    const size_t header = uint8_t(bytes[8]) | uint8_t(bytes[9]) << 8;
    const size_t record = uint8_t(bytes[10]) | uint8_t(bytes[11]) << 8;
    EXPECT_EQ(bytes.substr(header + record + 1 + 4 + 18 + 18 + 60 + 13 + 3 + 6 + 13, 5), "*****");
    EXPECT_NE(LogText().find("[DBFCommand] Таблица 'goods', запись 2: значения не помещаются в поля и записаны "
                             "звёздочками: SQ = 12.5"),
              std::string::npos);

    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, operationType, operator, "
                         "ticketNumber) VALUES (7, '2024-05-01 10:00:00', '', '1', 2, 1, 2, 1, 123, '1')"));
    const Outcome history = Carry(2, 20, "hist");
    EXPECT_EQ(history.flag, 1);
    EXPECT_EQ(history.info, "Не поместились в поля и записаны звёздочками значения (1): запись 1: OPERATOR");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE flag = '*'"), 1);
}

CMDFILE_BACKENDS(DataValues);
