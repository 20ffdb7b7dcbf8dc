// The numbers of command rows, read as every number from outside is read: a row whose number does
// not read, or does not fit where it goes, is refused with flag 9 and a log line naming it, and
// nothing of it reaches a device or the database. (Their data files' numbers: data_values_test.)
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

CMDFILE_BACKENDS(RowNumbers);
