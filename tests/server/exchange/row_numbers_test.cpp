// The numbers of command rows and of their data files, read as every number from outside is
// read: a row whose number does not read, or does not fit where it goes, is refused with flag 9
// and a log line naming it, and nothing of it reaches a device or the database.
#include <gtest/gtest.h>

#include "common/text.h"
#include "tests/server/exchange/cmdfile_fixture.h"

namespace {

struct RowCase {
    long commandId;
    const char* fileName;
    const char* field;   // poked into the row's record with text (right-aligned, as dBASE writes)
    const char* text;
    char flag;           // as the record ends: '9' refused, '0' left alone (not this server's)
    const char* info;    // 8-bit
};

const char* const kListLayout = "npp N(10,0); plu C(18); q N(13,3); bDays N(3,0); bDate D";

}  // namespace

using RowNumbers = CmdFileTest;

// Read leniently, each of these ran: eqId 7.5 or " 7 " on device 7, "abc" as device 0, a
// commandId 9.9 as an unknown 9 marked done, "1e2" as a receipt, a rowId 1e3 as row 1000, a
// serverId 1.0 as this server's.
TEST_P(RowNumbers, ACommandRowWhoseNumberDoesNotReadIsRefusedAndNothingIsCarriedOut) {
    const RowCase cases[] = {
        {109, "", "eqId", "7.5", '9', "Значение \"7.5\" поля EQID не является целым числом"},
        {80, "list", "eqId", "7.5", '9', "Значение \"7.5\" поля EQID не является целым числом"},
        {85, "list85", "eqId", "abc", '9', "Значение \"abc\" поля EQID не является числом"},
        {109, "", "eqId", "7e0", '9', "Значение \"7e0\" поля EQID не является числом"},
        {109, "", "eqId", "7 ", '9', "Значение \"7 \" поля EQID не является числом"},
        {109, "", "eqId", "0x7", '9', "Значение \"0x7\" поля EQID не является числом"},
        {109, "", "eqId", "4294967303", '9', "Значение \"4294967303\" поля EQID вне допустимого диапазона"},
        {109, "", "commandId", "abc", '9', "Значение \"abc\" поля COMMANDID не является числом"},
        {109, "", "commandId", "9.9", '9', "Значение \"9.9\" поля COMMANDID не является целым числом"},
        {109, "t", "commandId", "1e2", '9', "Значение \"1e2\" поля COMMANDID не является числом"},
        {109, "", "rowId", "1e3", '9', "Неверный идентификатор команды. Поле RowId = 1e3"},
        {109, "", "serverId", "1.0", '0', ""},
        {109, "", "serverId", "1e0", '0', ""},
    };
    DataFile("list.dbf", kListLayout, json::array({json::array({1, "10", 2, 0, nullptr})}));
    DataFile("t.dbf", "npp N(10,0); operType N(1,0); plu C(18); price N(13,2); q N(13,3); summa N(15,2)",
             json::array({json::array({1, 1, "10", 4, 1, 4})}));
    ASSERT_TRUE(WaitFor([&] { return FileExists(InFolder("command.dbf")); }));
    StopThread();
    json rows = json::array();
    long rowId = 0;
    for (const RowCase& c : cases) rows.push_back(Row(++rowId, c.commandId, c.fileName, kDevice));
    rows.push_back(Row(++rowId, 109, "", kDevice));   // a row that reads: carried out after them all
    Command(rows);
    const std::string commands = InFolder("command.dbf");
    for (size_t i = 0; i < std::size(cases); ++i)
        RunPeer({"poke", commands, std::to_string(i), cases[i].field, cases[i].text});
    ASSERT_TRUE(StartThread());
    ASSERT_TRUE(WaitFor([&] { return ReadCommandRow(commands, rowId - 1).flag == '1'; }, std::chrono::seconds(30)));

    const std::string log = LogText();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const RowCase& c = cases[i];
        SCOPED_TRACE(std::string(c.field) + " " + c.text);
        const RawCommandRow r = ReadCommandRow(commands, long(i));
        EXPECT_EQ(r.flag, c.flag);
        EXPECT_EQ(r.info, c.info) << Cp1251ToUtf8(r.info);
        const std::string row = std::string(c.field) == "rowId" ? std::string(c.text) : std::to_string(i + 1);
        const std::string line = "[DBFCommand] Команда rowId = " + row + " не выполнена: " + c.info;
        EXPECT_EQ(log.find(line) != std::string::npos, c.flag == '9') << Cp1251ToUtf8(log);
    }
    // The one row that read is the only one the device got; the data files were not touched.
    EXPECT_EQ(Calls(kDevice), std::vector<std::string>{"Service(OPEN_DRAWER:)"});
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu"), 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 0);
    EXPECT_TRUE(FileExists(InFolder("list.dbf")));
    EXPECT_TRUE(FileExists(InFolder("t.dbf")));
    EXPECT_FALSE(FileExists(InFolder("list85.dbf")));
}

// A command table that another program made with decimals in its number fields: a whole number
// written with a fraction of zeros is that number; any other fraction is refused, never cut (a
// commandId 102.9 was CASH_IN).
TEST_P(RowNumbers, NumberFieldsWithDecimalsGiveWholeNumbersOnlyWithAFractionOfZeros) {
    ASSERT_TRUE(WaitFor([&] { return FileExists(InFolder("command.dbf")); }));
    StopThread();
    ASSERT_EQ(::unlink(InFolder("command.dbf").c_str()), 0);
    RunPeer({"table", InFolder("command.dbf"),
             "rowId N(10,0); serverId N(3,0); eqId N(12,2); password C(10); commandId N(6,1); fileName C(250); "
             "flag N(1,0); info C(250)",
             "cp866",
             json::array({json::array({1, 1, 7, "", 102.9, "5.00", 0, ""}),
                          json::array({2, 1, 7.5, "", 102, "5.00", 0, ""}),
                          json::array({3, 1, 7, "", 102, "5.00", 0, ""})})
                 .dump()});
    ASSERT_TRUE(StartThread());
    const json ended = Wait({1, 2, 3});
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[0]["flag"], 9);
    EXPECT_EQ(W(ended[0]["info"]), "Значение \"102.9\" поля COMMANDID не является целым числом");
    EXPECT_EQ(ended[1]["flag"], 9);
    EXPECT_EQ(W(ended[1]["info"]), "Значение \"7.50\" поля EQID не является целым числом");
    EXPECT_EQ(ended[2]["flag"], 1);
    EXPECT_EQ(Calls(kDevice), std::vector<std::string>{"Service(CASH_IN: \t5.00)"});
}

namespace {

struct DataCase {
    const char* what;
    long command;
    const char* layout;
    json rows;               // the second row is made bad
    const char* field;       // poked into the second record with text, when given
    const char* text;
    const char* info;        // the row's info (8-bit)
    const char* untouched;   // a count of what the load would have written: stays as it was
    long count;
};

const char* const kGoodsLayout =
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
TEST_P(RowNumbers, ADataFileWhoseFieldDoesNotReadOrDoesNotFitIsRefusedWhole) {
    const json goods = Two({"1", "a", 1, 255, 255, 1}, {"2", "b", 1, 1, 1, 0});
    const json discounts = Two({5, "1", 0, "09:30", "18:00"}, {6, "2", 0, "10:00", "11:00:15"});
    const json receipt = Two({1, 1, "10", 4, 1, 4, 1, 0}, {2, 1, "11", 2, 1, 2, 1, 0});
    const DataCase cases[] = {
        {"department 258", 10, kGoodsLayout, goods, "department", "258",
         "Запись 2: Значение \"258\" поля DEPARTMENT вне допустимого диапазона", "SELECT COUNT(*) FROM plu", 0},
        {"department -1", 11, kGoodsLayout, goods, "department", "-1",
         "Запись 2: Значение \"-1\" поля DEPARTMENT вне допустимого диапазона", "SELECT COUNT(*) FROM plu", 0},
        {"tax group 257", 10, kGoodsLayout, goods, "taxGroup", "257",
         "Запись 2: Значение \"257\" поля TAXGROUP вне допустимого диапазона", "SELECT COUNT(*) FROM plu", 0},
        {"department 12.5", 10, kGoodsLayout, goods, "department", "12.5",
         "Запись 2: Значение \"12.5\" поля DEPARTMENT не является целым числом", "SELECT COUNT(*) FROM plu", 0},
        {"lock 1e0", 10, kGoodsLayout, goods, "lock", "1e0",
         "Запись 2: Значение \"1e0\" поля LOCK не является числом", "SELECT COUNT(*) FROM plu", 0},
        {"price 1e3", 10, kGoodsLayout, goods, "price", "1e3",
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
    ASSERT_TRUE(db->Exec("INSERT INTO discounts (discount, plu) VALUES (1, 'old')"));
    ASSERT_TRUE(db->Exec("INSERT INTO clientDiscount (discount, code) VALUES (1, 'old')"));
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, operationType, "
                         "ticketNumber) VALUES (7, '2024-05-01 10:00:00', '', '1', 2, 1, 2, 1, '1')"));
    long rowId = 1;
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.what);
        DataFile("data.dbf", c.layout, c.rows);
        RunPeer({"poke", InFolder("data.dbf"), "1", c.field, c.text});
        const Outcome o = Carry(rowId++, c.command, "data", kDevice);
        EXPECT_EQ(o.flag, 9);
        EXPECT_EQ(o.info, c.info) << Cp1251ToUtf8(o.info);
        EXPECT_EQ(db->Count(c.untouched), c.count);
        EXPECT_TRUE(FileExists(InFolder("data.dbf")));
        const std::string told = std::string(c.info).substr(std::string(c.info).find(": ") + 2);
        EXPECT_NE(LogText().find(told), std::string::npos);
    }
    EXPECT_TRUE(Calls(kDevice).empty());
}

// The widest department and tax group go in whole and reach the device as they were written.
TEST_P(RowNumbers, TheWidestDepartmentAndTaxGroupReachTheDevice) {
    DataFile("goods.dbf", kGoodsLayout, json::array({json::array({"10", "a", 1, 255, 255, 1})}));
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

CMDFILE_BACKENDS(RowNumbers);
