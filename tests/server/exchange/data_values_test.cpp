// Values of data files that their use cannot take (no number, no whole one, beyond their column,
// a time window that is no time), loads applied whole or not at all, and export values too wide
// for their fields; on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <unistd.h>

#include "common/text.h"
#include "tests/server/exchange/cmdfile_fixture.h"
#include "tests/support/rounded_sums.h"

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
    const char* untouched;   // a count of the rows the load would have written: stays as it was
    long count = 0;          // ... which is this
};

}  // namespace

class DataValues : public CmdFileTest {
protected:
    // Rows a refused file must leave: the discounts it would replace, history it would mark.
    void KeptRows() {
        ASSERT_TRUE(db->Exec("INSERT INTO discounts (discount, plu) VALUES (1, 'old')"));
        ASSERT_TRUE(db->Exec("INSERT INTO clientDiscount (discount, code) VALUES (1, 'old')"));
        ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, operationType, "
                             "ticketNumber) VALUES (7, '2024-05-01 10:00:00', '', '1', 2, 1, 2, 1, '1')"));
    }
    // Each case's file carried out by its command for the test device: the row fails with its
    // info, the log tells it, nothing of the file is written and the file stays.
    void ExpectRefusedWhole(std::span<const BadValueCase> cases, long& rowId) {
        for (const BadValueCase& c : cases) {
            SCOPED_TRACE(c.what);
            DataFile("data.dbf", c.layout, c.rows);
            if (c.field) RunPeer({"poke", InFolder("data.dbf"), "1", c.field, c.text});
            const Outcome o = Carry(rowId++, c.command, "data", kDevice);
            EXPECT_EQ(o.flag, 9);
            EXPECT_EQ(o.info, c.info) << Cp1251ToUtf8(o.info);
            EXPECT_EQ(db->Count(c.untouched), c.count);
            EXPECT_TRUE(FileExists(InFolder("data.dbf")));
            const std::string told = std::string(c.info).substr(std::string(c.info).find(": ") + 2);
            EXPECT_NE(LogText().find(told), std::string::npos);
        }
        EXPECT_TRUE(Calls(kDevice).empty());   // nothing new to load into the device
    }
};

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
    ExpectRefusedWhole(cases, rowId);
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

namespace {

const char* const kListLayout = "npp N(10,0); plu C(18); q N(13,3); bDays N(3,0); bDate D";
const char* const kWholeGoodsLayout =
    "plu C(18); pluName C(60); price N(13,2); department N(5,0); taxGroup N(5,0); lock N(3,0)";
const char* const kDiscountLayout = "discount N(6,2); plu C(18); department N(5,0); timeFrom C(10); timeTo C(10)";
const char* const kReceiptLayout = "npp N(10,0); operType N(3,0); plu C(18); price N(13,2); q N(13,3); "
                                   "summa N(15,2); department N(5,0); taxGroup N(5,0)";

json Two(const json& first, const json& second) { return json::array({first, second}); }

}  // namespace

// A whole field with a fraction, a number with an exponent, a value its column (and the device's
// field) cannot hold, a time window that is no time: the file is refused whole, naming the record,
// the field and the value. Stored, a department of 258 came back as 2, a tax group of 257 as 1,
// and a window of 9.30 was 09:00.
TEST_P(DataValues, ADataFileWhoseFieldDoesNotReadOrDoesNotFitIsRefusedWhole) {
    const json goods = Two({"1", "a", 1, 255, 255, 1}, {"2", "b", 1, 1, 1, 0});
    const json discounts = Two({5, "1", 0, "09:30", "18:00"}, {6, "2", 0, "10:00", "11:00:15"});
    const json receipt = Two({1, 1, "10", 4, 1, 4, 1, 0}, {2, 1, "11", 2, 1, 2, 1, 0});
    const BadValueCase cases[] = {
        {"department 258", 10, kWholeGoodsLayout, goods, "department", "258",
         "Запись 2: Значение \"258\" поля DEPARTMENT вне допустимого диапазона", "SELECT COUNT(*) FROM plu", 0},
        {"department -1", 11, kWholeGoodsLayout, goods, "department", "-1",
         "Запись 2: Значение \"-1\" поля DEPARTMENT вне допустимого диапазона", "SELECT COUNT(*) FROM plu", 0},
        {"tax group 257", 10, kWholeGoodsLayout, goods, "taxGroup", "257",
         "Запись 2: Значение \"257\" поля TAXGROUP вне допустимого диапазона", "SELECT COUNT(*) FROM plu", 0},
        {"department 12.5", 10, kWholeGoodsLayout, goods, "department", "12.5",
         "Запись 2: Значение \"12.5\" поля DEPARTMENT не является целым числом", "SELECT COUNT(*) FROM plu", 0},
        {"lock 1e0", 10, kWholeGoodsLayout, goods, "lock", "1e0",
         "Запись 2: Значение \"1e0\" поля LOCK не является числом", "SELECT COUNT(*) FROM plu", 0},
        {"price 1e3", 10, kWholeGoodsLayout, goods, "price", "1e3",
         "Запись 2: Значение \"1e3\" поля PRICE не является числом", "SELECT COUNT(*) FROM plu", 0},
        {"time 9.30", 14, kDiscountLayout, discounts, "timeFrom", "9.30",
         "Запись 2: Значение \"9.30\" поля TIMEFROM не является временем ЧЧ:ММ или ЧЧ:ММ:СС",
         "SELECT COUNT(*) FROM discounts WHERE plu = 'old'", 1},
        {"time 2O:00", 14, kDiscountLayout, discounts, "timeFrom", "2O:00",
         "Запись 2: Значение \"2O:00\" поля TIMEFROM не является временем ЧЧ:ММ или ЧЧ:ММ:СС",
         "SELECT COUNT(*) FROM discounts WHERE plu = 'old'", 1},
        {"time abc", 14, kDiscountLayout, discounts, "timeTo", "abc",
         "Запись 2: Значение \"abc\" поля TIMETO не является временем ЧЧ:ММ или ЧЧ:ММ:СС",
         "SELECT COUNT(*) FROM discounts WHERE plu = 'old'", 1},
        {"time 25:00", 14, kDiscountLayout, discounts, "timeTo", "25:00",
         "Запись 2: Значение \"25:00\" поля TIMETO не является временем ЧЧ:ММ или ЧЧ:ММ:СС",
         "SELECT COUNT(*) FROM discounts WHERE plu = 'old'", 1},
        {"time past its 8 characters", 14, kDiscountLayout, discounts, "timeTo", "11:00:15x",
         "Запись 2: Значение \"11:00:15x\" поля TIMETO не является временем ЧЧ:ММ или ЧЧ:ММ:СС",
         "SELECT COUNT(*) FROM discounts WHERE plu = 'old'", 1},
        {"discount department 300", 14, kDiscountLayout, discounts, "department", "300",
         "Запись 2: Значение \"300\" поля DEPARTMENT вне допустимого диапазона",
         "SELECT COUNT(*) FROM discounts WHERE plu = 'old'", 1},
        {"client discount time 24:00", 15, "discount N(6,2); code C(13); timeFrom C(8); timeTo C(8)",
         Two({5, "K1", "09:30", "18:00"}, {6, "K2", "10:00", "12:00"}), "timeTo", "24:00",
         "Запись 2: Значение \"24:00\" поля TIMETO не является временем ЧЧ:ММ или ЧЧ:ММ:СС",
         "SELECT COUNT(*) FROM clientDiscount WHERE code = 'old'", 1},
        {"receipt department 300", 100, kReceiptLayout, receipt, "department", "300",
         "Запись 2: Значение \"300\" поля DEPARTMENT вне допустимого диапазона", "SELECT COUNT(*) FROM ticket", 0},
        {"receipt tax group 256", 100, kReceiptLayout, receipt, "taxGroup", "256",
         "Запись 2: Значение \"256\" поля TAXGROUP вне допустимого диапазона", "SELECT COUNT(*) FROM ticket", 0},
        {"receipt operation 1.5", 100, kReceiptLayout, receipt, "operType", "1.5",
         "Запись 2: Значение \"1.5\" поля OPERTYPE не является целым числом", "SELECT COUNT(*) FROM ticket", 0},
        {"list number 1.5", 80, kListLayout, Two({1, "10", 2, 0, nullptr}, {2, "11", 3, 0, nullptr}), "npp", "1.5",
         "Запись 2: Значение \"1.5\" поля NPP не является целым числом", "SELECT COUNT(*) FROM offlineplu", 0},
        {"list days 40000", 80, "npp N(10,0); plu C(18); q N(13,3); bDays N(6,0); bDate D",
         Two({1, "10", 2, 0, nullptr}, {2, "11", 3, 0, nullptr}), "bDays", "40000",
         "Запись 2: Значение \"40000\" поля BDAYS вне допустимого диапазона", "SELECT COUNT(*) FROM offlineplu", 0},
        {"label number 2e0", 200, "npp N(10,0); plu C(18); price N(13,2); q N(13,3)",
         Two({1, "10", 5, 1}, {2, "11", 6, 1}), "npp", "2e0",
         "Запись 2: Значение \"2e0\" поля NPP не является числом", "SELECT COUNT(*) FROM label", 0},
        {"history device 7.5", 22, "eqId N(10,1)", Two({7}, {8}), "eqId", "7.5",
         "Запись 2: Значение \"7.5\" поля EQID не является целым числом",
         "SELECT COUNT(*) FROM history WHERE flag IS NOT NULL", 0},
    };
    KeptRows();
    long rowId = 1;
    ExpectRefusedWhole(cases, rowId);
}

// A date that is no calendar day, or a sum its column cannot hold once rounded to its decimals,
// refuses the file whole like a number that does not read. Before, such a date was stored as none
// (a discount meant for a period given every day, goods without their date).
TEST_P(DataValues, ADateThatIsNoDayOrASumBeyondItsColumnIsRefusedWhole) {
    const char* const goodsLayout = "plu C(18); pluName C(60); price N(13,2); bDate D";
    const json goods = Two({"1", "a", 1, "2024-06-05"}, {"2", "b", 1, nullptr});
    const char* const discountLayout = "discount N(6,2); plu C(18); dateFrom D; dateTo D; timeFrom C(8); timeTo C(8)";
    const json discounts = Two({5, "1", "2024-01-01", "2024-12-31", "09:00", "18:00"},
                               {6, "2", "2024-01-01", "2030-12-31", "09:00", "18:00"});
    const char* const clientLayout = "discount N(6,2); code C(13); summa N(15,2); dateFrom D; dateTo D";
    const json clients = Two({5, "K1", 100, "2024-01-01", "2024-12-31"}, {6, "K2", 200, "2024-01-01", "2024-12-31"});
    const json list = Two({1, "10", 2, 0, "2024-06-05"}, {2, "11", 3, 0, "2024-06-05"});
    const char* const labelLayout = "npp N(10,0); plu C(18); price N(13,2); q N(13,3); bDate D";
    const json labels = Two({1, "10", 5, 1, "2024-06-05"}, {2, "11", 6, 1, "2024-06-05"});
    const BadValueCase cases[] = {
        {"discount from 20241340", 14, discountLayout, discounts, "dateFrom", "20241340",
         "Запись 2: Значение \"20241340\" поля DATEFROM не является датой ГГГГММДД",
         "SELECT COUNT(*) FROM discounts WHERE plu = 'old'", 1},
        {"discount to 2030XXXX", 14, discountLayout, discounts, "dateTo", "2030XXXX",
         "Запись 2: Значение \"2030XXXX\" поля DATETO не является датой ГГГГММДД",
         "SELECT COUNT(*) FROM discounts WHERE plu = 'old'", 1},
        {"client discount 30 February", 15, clientLayout, clients, "dateTo", "20240230",
         "Запись 2: Значение \"20240230\" поля DATETO не является датой ГГГГММДД",
         "SELECT COUNT(*) FROM clientDiscount WHERE code = 'old'", 1},
        {"goods 20241399", 10, goodsLayout, goods, "bDate", "20241399",
         "Запись 2: Значение \"20241399\" поля BDATE не является датой ГГГГММДД", "SELECT COUNT(*) FROM plu", 0},
        {"goods 2024AB01", 11, goodsLayout, goods, "bDate", "2024AB01",
         "Запись 2: Значение \"2024AB01\" поля BDATE не является датой ГГГГММДД", "SELECT COUNT(*) FROM plu", 0},
        {"list date 2024-1-5", 80, kListLayout, list, "bDate", "2024-1-5",
         "Запись 2: Значение \"2024-1-5\" поля BDATE не является датой ГГГГММДД", "SELECT COUNT(*) FROM offlineplu",
         0},
        {"label date 00000000", 200, labelLayout, labels, "bDate", "00000000",
         "Запись 2: Значение \"00000000\" поля BDATE не является датой ГГГГММДД", "SELECT COUNT(*) FROM label", 0},
        {"price 100000000000", 10, goodsLayout, goods, "price", "100000000000",
         "Запись 2: Значение \"100000000000\" поля PRICE вне допустимого диапазона", "SELECT COUNT(*) FROM plu", 0},
    };
    KeptRows();
    long rowId = 1;
    ExpectRefusedWhole(cases, rowId);

    // The history filter's date the same, in a one-row file: no export, the filter kept.
    DataFile("filter.dbf", "sectionId C(4); plu C(18); fromDate D; toDate D",
             json::array({json::array({"", "", "2024-05-01", nullptr})}));
    RunPeer({"poke", InFolder("filter.dbf"), "0", "toDate", "20240532"});
    const Outcome filter = Carry(rowId++, 21, "filter", kDevice);
    EXPECT_EQ(filter.flag, 9);
    EXPECT_EQ(filter.info, "Запись 1: Значение \"20240532\" поля TODATE не является датой ГГГГММДД")
        << Cp1251ToUtf8(filter.info);
    EXPECT_TRUE(FileExists(InFolder("filter.dbf")));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE flag IS NOT NULL"), 0);

    // A real day (29 February of a leap year), zeros past the decimals and an empty date go in.
    DataFile("goods.dbf", goodsLayout, goods);
    RunPeer({"poke", InFolder("goods.dbf"), "0", "bDate", "20240229"});
    RunPeer({"poke", InFolder("goods.dbf"), "1", "price", "12.500"});
    EXPECT_EQ(Carry(rowId++, 11, "goods").flag, 1);
    EXPECT_EQ(db->Scalar("SELECT bDate FROM plu WHERE plu = '1'").substr(0, 10), "2024-02-29");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '2' AND bDate IS NULL"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT price FROM plu WHERE plu = '2'"), 12.5);
}

// A sum with more decimals than its column keeps is stored rounded to them, halves away from zero,
// the same on every backend, whatever field carries it (a text, a number field with more decimals,
// or one whose text holds more than it declares). Before, SQLite kept 12.505 in a price column of
// two decimals, PostgreSQL 12.51, and a number field written with more decimals than it declares
// refused the file.
TEST_P(DataValues, ASumWithMoreDecimalsThanItsColumnIsStoredRoundedAlike) {
    DataFile("goods.dbf", "plu C(18); pluName C(60); price C(16); q N(13,4); sq N(6,4); discount N(8,3)",
             json::array({json::array({"1", "a", "12.505", 1.2345, 0.0005, 5.255}),
                          json::array({"2", "b", "-2.345", 2.0005, 0.0015, -5.255}),
                          json::array({"3", "c", "0.125", 0, 0, 0})}));
    EXPECT_EQ(Carry(1, 11, "goods").flag, 1);
    DataFile("goods.dbf", "plu C(18); pluName C(60); price N(13,3)",
             json::array({json::array({"4", "d", 12.505}), json::array({"5", "e", 1})}));
    RunPeer({"poke", InFolder("goods.dbf"), "1", "price", "1.005"});
    EXPECT_EQ(Carry(2, 11, "goods").flag, 1);
    DataFile("goods.dbf", "plu C(18); pluName C(60); price N(13,2)", json::array({json::array({"6", "f", 1})}));
    RunPeer({"poke", InFolder("goods.dbf"), "0", "price", "99.995"});
    const Outcome declared = Carry(3, 11, "goods");
    EXPECT_EQ(declared.flag, 1) << Cp1251ToUtf8(declared.info);
    ExpectRoundedGoods(*db, kRoundedGoods);
    ExpectRoundedGoods(*db, std::initializer_list<RoundedGoods>{{"6", 100, 0, 0, 0}});

    // The other loads by the same rule: discounts, client discounts, clients, a device's list.
    DataFile("disc.dbf", "discount N(6,3); plu C(18); price N(13,3); q N(13,4); summa C(20)",
             json::array({json::array({1.005, "1", 0.125, 1.0005, "10.005"})}));
    EXPECT_EQ(Carry(4, 14, "disc").flag, 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM discounts WHERE discount = 1.01 AND price = 0.13 AND q = 1.001 AND "
                        "summa = 10.01"),
              1);
    DataFile("cdisc.dbf", "discount N(6,3); code C(13); summa N(15,3)", json::array({json::array({2.345, "K", 0.005})}));
    EXPECT_EQ(Carry(5, 15, "cdisc").flag, 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM clientDiscount WHERE discount = 2.35 AND summa = 0.01"), 1);
    DataFile("cl.dbf", "code C(13); clientName C(40); discount N(6,3); credit C(20)",
             json::array({json::array({"K1", "a", 2.345, "100.125"})}));
    EXPECT_EQ(Carry(6, 50, "cl").flag, 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client WHERE code = 'K1' AND discount = 2.35 AND credit = 100.13"), 1);
    DataFile("list.dbf", "npp N(10,0); plu C(18); q N(13,4)", json::array({json::array({1, "1", 1.0005})}));
    EXPECT_EQ(Carry(7, 80, "list", kDevice).flag, 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE plu = '1' AND q = 1.001"), 1);

    // Rounded past what the column holds: refused by name, as any value beyond it.
    DataFile("goods.dbf", "plu C(18); pluName C(60); price C(20)",
             json::array({json::array({"7", "g", "1"}), json::array({"8", "h", "99999999999.995"})}));
    const Outcome beyond = Carry(8, 11, "goods");
    EXPECT_EQ(beyond.flag, 9);
    EXPECT_EQ(beyond.info, "Запись 2: Значение \"99999999999.995\" поля PRICE вне допустимого диапазона")
        << Cp1251ToUtf8(beyond.info);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu IN ('7', '8')"), 0);
}

// A refused data file is told in the log once, whatever DBFCommandLog says: its row, the file, the
// record and the field with the value, as the exchange's own refusal. Before, the log had only the
// data folder's line, worded as a database error ("ODBC error"), and no row, file or record.
TEST_P(DataValues, ARefusedFileIsLoggedOnceWithItsRowFileAndRecord) {
    const char* const layout = "discount N(6,2); plu C(18); dateFrom D; dateTo D";
    const json discounts = Two({5, "1", "2024-01-01", "2024-12-31"}, {6, "2", "2024-01-01", "2024-12-31"});
    const std::string why = "Запись 2: Значение \"20241340\" поля DATEFROM не является датой ГГГГММДД";
    const auto count = [this](const std::string& text) {
        const std::string log = LogText();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    for (const long rowId : {1L, 2L}) {
        const bool commandLog = rowId == 2;
        SCOPED_TRACE(commandLog ? "DBFCommandLog 1" : "DBFCommandLog off");
        // The exchange reads the switch as it starts.
        StopThread();
        if (commandLog)
            ASSERT_EQ(RegSetDword(RegHive::LocalMachine, CRegConfig::kKey, "DBFCommandLog", 1), RegStatus::Ok);
        else
            RegDeleteValue(RegHive::LocalMachine, CRegConfig::kKey, "DBFCommandLog");
        ASSERT_TRUE(StartThread());
        DataFile("disc.dbf", layout, discounts);
        RunPeer({"poke", InFolder("disc.dbf"), "1", "dateFrom", "20241340"});
        const Outcome o = Carry(rowId, 14, "disc");
        EXPECT_EQ(o.flag, 9);
        EXPECT_EQ(o.info, why) << Cp1251ToUtf8(o.info);
        const std::string line = "[DBFCommand] Команда rowId = " + std::to_string(rowId) +
                                 " (commandId = 14, файл '" + Utf8ToCp1251(InFolder("disc.dbf")) +
                                 "') не выполнена: " + why;
        EXPECT_EQ(count(line), 1u) << Cp1251ToUtf8(LogText());
        EXPECT_EQ(count(why), size_t(rowId)) << Cp1251ToUtf8(LogText());
    }
    EXPECT_EQ(count("ODBC"), 0u) << Cp1251ToUtf8(LogText());
    EXPECT_EQ(count("[DBFCommand] commandId = 14"), 0u) << Cp1251ToUtf8(LogText());
    // A file that loads still has the command's own line.
    DataFile("disc.dbf", layout, discounts);
    EXPECT_EQ(Carry(3, 14, "disc").flag, 1);
    EXPECT_EQ(count("[DBFCommand] commandId = 14, fileName = 'disc', eqId = 0, password = ''. OK "), 1u)
        << Cp1251ToUtf8(LogText());
    StopThread();
    RegDeleteValue(RegHive::LocalMachine, CRegConfig::kKey, "DBFCommandLog");
}

// A data file that is missing, empty, no table at all or cut short is refused like one with a bad
// value, and told in the log once with its row and file with DBFCommandLog off too. Before, only
// the data folder's own line (worded as a database error) was logged, naming neither.
TEST_P(DataValues, AnUnreadableDataFileIsLoggedWithItsRowAndFileWithTheCommandLogOff) {
    StopThread();
    RegDeleteValue(RegHive::LocalMachine, CRegConfig::kKey, "DBFCommandLog");
    ASSERT_TRUE(StartThread());
    DataFile("whole.dbf", "plu C(18); pluName C(60); price N(13,2)",
             json::array({json::array({"1", "a", 1}), json::array({"2", "b", 2})}));
    const std::string whole = ReadFile(InFolder("whole.dbf"));
    const size_t header = uint8_t(whole[8]) | uint8_t(whole[9]) << 8;
    const size_t record = uint8_t(whole[10]) | uint8_t(whole[11]) << 8;
    const struct {
        const char* what;
        std::optional<std::string> bytes;   // none: no file at all
        long command;
    } cases[] = {
        {"missing", std::nullopt, 11},
        {"empty", std::string(), 11},
        {"no table", std::string("plu;price\r\n1;12.50\r\n"), 14},
        {"cut short", whole.substr(0, header + record + record / 2), 11},
        {"list cut short", whole.substr(0, header + record / 2), 80},
    };
    long rowId = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(InFolder("data.dbf").c_str());
        if (c.bytes) WriteFile(InFolder("data.dbf"), *c.bytes);
        const std::string before = LogText();
        const Outcome o = Carry(++rowId, c.command, "data", c.command == 80 ? kDevice : 0);
        EXPECT_EQ(o.flag, 9);
        EXPECT_FALSE(o.info.empty());
        const std::string line = "[DBFCommand] Команда rowId = " + std::to_string(rowId) + " (commandId = " +
                                 std::to_string(c.command) + ", файл '" + Utf8ToCp1251(InFolder("data.dbf")) +
                                 "') не выполнена: " + o.info;
        const std::string added = LogText().substr(before.size());
        EXPECT_NE(added.find(line), std::string::npos) << Cp1251ToUtf8(added);
        EXPECT_EQ(added.find(line), added.rfind(line)) << Cp1251ToUtf8(added);
        EXPECT_EQ(added.find("ODBC"), std::string::npos) << Cp1251ToUtf8(added);
    }
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 0);
    StopThread();
}

// The widest department and tax group go in whole and reach the device as they were written.
TEST_P(DataValues, TheWidestDepartmentAndTaxGroupReachTheDevice) {
    DataFile("goods.dbf", kWholeGoodsLayout, json::array({json::array({"10", "a", 1, 255, 255, 1})}));
    EXPECT_EQ(Carry(1, 11, "goods").flag, 1);
    EXPECT_EQ(db->Number("SELECT department FROM plu WHERE plu = '10'"), 255);
    EXPECT_EQ(db->Number("SELECT taxGroup FROM plu WHERE plu = '10'"), 255);
    EXPECT_EQ(db->Number("SELECT lockPlu FROM plu WHERE plu = '10'"), 1);
    DataFile("list.dbf", kListLayout, json::array({json::array({1, "10", 2, 0, nullptr})}));
    EXPECT_EQ(Carry(2, 80, "list", kDevice).flag, 1);
    DataFile("t.dbf", kReceiptLayout, json::array({json::array({1, 1, "10", 4, 1, 4, 255, 255})}));
    EXPECT_EQ(Carry(3, 100, "t", kDevice).flag, 1);
    DeviceRecord& d = DeviceOf(kDevice);
    std::lock_guard lock(d.mutex);
    ASSERT_EQ(d.plu.size(), 1u);
    EXPECT_EQ(d.plu[0].department, 255);
    ASSERT_EQ(d.lines.size(), 1u);
    EXPECT_EQ(d.lines[0].department, 255);
    EXPECT_EQ(d.lines[0].taxGroup, 255);
}

CMDFILE_BACKENDS(DataValues);
