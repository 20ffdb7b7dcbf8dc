// The Sarment-ПЛВ exchange inside the server's equipment table, driven through the control
// protocol: goods and cards out as DBF tables with their flags, the desk's shift report in.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <memory>

#include "common/format.h"
#include "common/text.h"
#include "server/device/cash_reg.h"
#include "tests/server/external/folder_fixture.h"
#include "tests/sim/sarment/sarment_sim.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using Sim = sim::SarmentSim;

namespace {

// Runs the real server against a simulated cash desk that shares folders with it, and checks both
// ends: the DBF tables and flag files on the desk's side, the SQL rows on the server's. SetUp
// seeds the goods, the card and their offline marks and creates the simulator; Start then adds the
// equipment row and launches the server, so a test calls Start before its first Command. Loads go
// from the offline tables through the server to the files read by pos->Table. Reports go the other
// way, from WriteReport through GET_HISTORY into history, stock and client balances.
constexpr int kEqId = 45;
// Serves as the row's netNumber and also as the two digits in the desk's flag names, such as
// cash03.cng.
constexpr unsigned kDesk = 3;

class SarmentTest : public FolderExchangeTest<Sim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it is
        // checked again here before db is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // Keeps the wait for a busy desk short, as one test lets it run out.
        ShortenTimeouts({{"sarment.busy_check", 5}});
        PrepareFolders("sarment");
        pos = std::make_unique<Sim>(root, kDesk);
        WatchViolations(pos->ViolationRecord());
        // Cheese has a discount and a step sq of 0.001, so it yields a discount record and a unit
        // of measure. Its stock of 10 is the base of the later stock check.
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                             " isMarkers, typeMarker, lockPlu) VALUES ('', '1234', 'Сыр', 30, 2, -10, 10, 0.001, 0, 0, 0, 0)"));
        // Bread is the contrast: no discount, sq 0 and lockPlu 1.
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker, lockPlu) VALUES ('', '5678', 'Хлеб', 3, 1, 10, 0, 0, 0, 0, 1)"));
        ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                             " VALUES ('777', 'Иванов', -5, 100, 0, '')"));
        // Only 1234 is marked. A load with the argument 1 sends marked rows alone, while a load
        // without it sends both goods.
        ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 1, '1234', 1)", kEqId)));
        ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 2, '5678', 0)", kEqId)));
        ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineclient (eqId, npp, code, flag) VALUES (%d, 1, '777', 1)", kEqId)));
    }

    void Start() {
        ServerSqlFlags flags;
        flags.penny = true;
        flags.enableQuantity = true;
        flags.enableCredit = true;
        UseFlags(flags);
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 45;
        row.mode = kModeOffLine;
        // Must equal the simulator's number, or the two sides would use different flag names.
        row.netNumber = int(kDesk);
        row.factoryNumber = "SP000045";
        row.eqInfo = pos->EqInfo();
        AddEquipment(row);
        FamilyTest::StartServer();
    }

    // Starts with a blank and FROM so that callers put their own SELECT in front. The condition is
    // joined with AND, so one that contains OR needs its own parentheses to stay within this
    // device's rows.
    std::string Where(const std::string& condition = "") {
        return Format(" FROM history WHERE eqId = %d", kEqId) + (condition.empty() ? "" : " AND " + condition);
    }
    long Rows(const std::string& condition = "") { return db->Count("SELECT COUNT(*)" + Where(condition)); }
    double Sum(const std::string& condition) { return db->Number("SELECT SUM(summa)" + Where(condition)); }

    // Keeps the order of the records, so comparisons check order as well as content. A missing
    // field throws from at() and fails the test.
    static std::vector<std::string> Column(const std::vector<std::map<std::string, std::string>>& rows,
                                           const char* field) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.at(field));
        return out;
    }

    // One receipt: cheese 22.50 after a discount of 2.50, bread 3.00; paid 25.50 by card 777.
    void WriteReceipt(long check, const char* date = "2024-03-15", double paid = 25.5) {
        // The parts of a receipt are tied by check, and the discount to its line by id 1. Line
        // totals are net of the discount: 22.50 + 3.00 = 25.50, the default payment. Passing
        // another paid amount makes a receipt that does not balance.
        pos->WriteReport({{.check = check, .id = 1, .date = date, .time = 1020, .code = "1234", .q = 0.75,
                           .price = 30, .total = 22.5},
                          {.check = check, .id = 2, .date = date, .time = 1021, .code = "5678", .q = 1, .price = 3,
                           .total = 3}},
                         {{.check = check, .id = 1, .amount = -2.5}}, {{.check = check, .money = paid, .kind = 1}},
                         {{.check = check, .number = "777"}});
    }
};

// A separate suite name lets this test run on the SQL backends while the SarmentTest cases are
// instantiated for Sqlite alone.
class SarmentBackends : public SarmentTest {};

TEST_P(SarmentBackends, GoodsAndCardsGoOutAndTheShiftReportComesIn) {
    Start();
    ASSERT_EQ(Command("SEND_PLU:45"), "OK:");
    const auto goods = pos->Table("plucash");
    ASSERT_EQ(goods.size(), 2u);
    EXPECT_EQ(Column(goods, "ARTICUL"), (std::vector<std::string>{"1234", "5678"}));
    EXPECT_EQ(goods[0].at("NAME"), "Сыр");
    EXPECT_EQ(goods[0].at("MESURIMENT"), "КГ");
    EXPECT_EQ(goods[0].at("MESPRESISI"), "0.001");
    // With sq 0 the unit stays empty, yet the precision below is still 0.001.
    EXPECT_EQ(goods[1].at("MESURIMENT"), "");
    EXPECT_EQ(goods[1].at("MESPRESISI"), "0.001");
    EXPECT_EQ(goods[0].at("PRICERUB"), "30");
    EXPECT_EQ(goods[0].at("CLIENTINDE"), "2");
    // The column runs opposite to lockPlu in these rows: 1234 has lockPlu 0 and gets 1, 5678 has
    // lockPlu 1 and gets 0.
    EXPECT_EQ(Column(goods, "DELETED"), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(goods[0].at("SCALE"), "NOSIZE");
    EXPECT_EQ(Column(pos->Table("bar"), "BARCODE"), (std::vector<std::string>{"1234", "5678"}));
    const auto discounts = pos->Table("plugdisc");
    // Bread has no discount and so gets no record. The stored -10 goes out as a positive percent.
    ASSERT_EQ(discounts.size(), 1u);
    EXPECT_EQ(discounts[0].at("PERCENT"), "10");
    // A full load leaves cash.cng, a marked one cash.upd. The load also creates cash.non on its
    // way, which must be gone once it answers.
    EXPECT_TRUE(pos->HasFile(pos->Data(), "cash.cng"));
    EXPECT_FALSE(pos->HasFile(pos->Data(), "cash.non"));
    EXPECT_TRUE(pos->HasFile(pos->Flags(), "cash03.cng"));

    // The goods are checked before this point because a full card load clears their tables.
    ASSERT_EQ(Command("SEND_CLIENT:45"), "OK:");
    const auto cards = pos->Table("disccli");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].at("BARCODE"), "777");
    EXPECT_EQ(cards[0].at("NAME"), "Иванов");
    EXPECT_EQ(cards[0].at("PERCENT"), "5");

    WriteReceipt(11);
    ASSERT_EQ(Command("GET_HISTORY:45"), "OK:");
    // Cheese, its discount, bread and the payment make one row each.
    EXPECT_EQ(Rows(), 4);
    EXPECT_EQ(Rows("sFlag IS NULL AND ticketNumber = '11' AND factoryNumber = 'SP000045' AND clientCode = '777'"), 4);
    // Payment kind 1 in the desk's report is stored as paymentType 3.
    EXPECT_DOUBLE_EQ(Sum("operationType = 4 AND paymentType = 3"), 25.5);
    EXPECT_DOUBLE_EQ(Sum("operationType < 4"), 25.5);
    // 10 in stock less 0.75 sold. The card's credit likewise falls from 100 by 25.50 to 74.50.
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 9.25);
    EXPECT_DOUBLE_EQ(db->Number("SELECT credit FROM client WHERE code = '777'"), 74.5);
    EXPECT_DOUBLE_EQ(db->Number("SELECT accumSumma FROM client WHERE code = '777'"), 25.5);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    // A report that was taken is removed from the folder.
    EXPECT_TRUE(pos->ReportFiles().empty());
    EXPECT_EQ(Command("PRINT_TICKET:45\t1\t0\t0\t0\t0\t0"), "ERROR:Команда не поддерживается данным устройством");
}

SQL_BACKENDS(SarmentBackends);

TEST_P(SarmentTest, ADeskThatKeepsLoadingMakesTheLoadWait) {
    Start();
    pos->SetLoading(true);
    EXPECT_EQ(Command("SEND_PLU:45"), "ERROR:Касса занята");
    // The refusal comes before anything is written, so the desk's data folder stays untouched.
    EXPECT_FALSE(pos->HasFile(pos->Data(), "cash.non"));
    EXPECT_FALSE(pos->HasFile(pos->Data(), "plucash.dbf"));
    pos->SetLoading(false);
    EXPECT_EQ(Command("SEND_PLU:45"), "OK:");
}

// Following the link would overwrite a file outside the exchange; the load has to fail and leave
// the target's content as it was.
TEST_P(SarmentTest, AFlagFileThatIsALinkIsNotWrittenThrough) {
    Start();
    const fs::path victim = root / "victim.txt";
    WriteFile(victim.string(), "keep");
    ASSERT_EQ(::symlink(victim.c_str(), (pos->Data() / "cash.non").c_str()), 0);
    EXPECT_EQ(Command("SEND_PLU:45"), "ERROR:Ошибка создания файла");
    EXPECT_EQ(ReadFile(victim.string()), "keep");
}

TEST_P(SarmentTest, MarksStayWhenTheDeskFlagCannotBeRaised) {
    Start();
    for (const char* table : {"offlineplu", "offlineclient"}) {
        SCOPED_TRACE(table);
        const std::string command = std::string(table) == "offlineplu" ? "SEND_PLU:45\t1" : "SEND_CLIENT:45\t1";
        const std::string marked = Format("SELECT COUNT(*) FROM %s WHERE eqId = %d AND flag = 1", table, kEqId);
        // A folder in the flag's place: the tables are written but the desk is never told.
        ASSERT_TRUE(fs::create_directory(pos->Flags() / "cash03.upd"));
        EXPECT_EQ(Command(command), "ERROR:Ошибка создания файла");
        // The mark outlives the failure, so the next marked load sends the row again. It is
        // cleared only by the load that succeeds.
        EXPECT_EQ(db->Count(marked), 1);
        fs::remove(pos->Flags() / "cash03.upd");
        ASSERT_EQ(Command(command), "OK:");
        EXPECT_EQ(db->Count(marked), 0);
        // Clears what this pass left for the desk; a remaining cash03.upd would stand in the way
        // of the folder the next pass creates.
        pos->TakeUp();
    }
}

TEST_P(SarmentTest, MarkedRowsJoinTablesThatStillWaitForTheDesk) {
    Start();
    ASSERT_EQ(Command("SEND_PLU:45\t1"), "OK:");
    EXPECT_EQ(Column(pos->Table("plucash"), "ARTICUL"), std::vector<std::string>{"1234"});
    EXPECT_TRUE(pos->HasFile(pos->Data(), "cash.upd"));
    EXPECT_TRUE(pos->HasFile(pos->Flags(), "cash03.upd"));

    // The first load cleared the mark of 1234, so the second one sends 5678 alone. Finding both
    // afterwards proves that the waiting record was kept.
    ASSERT_TRUE(db->Exec("UPDATE offlineplu SET flag = 1 WHERE plu = '5678'"));
    ASSERT_EQ(Command("SEND_PLU:45\t1"), "OK:");
    EXPECT_EQ(Column(pos->Table("plucash"), "ARTICUL"), (std::vector<std::string>{"1234", "5678"}));

    // Once the desk has taken them, the next marked load starts afresh.
    pos->TakeUp();
    ASSERT_TRUE(db->Exec("UPDATE offlineplu SET flag = 1 WHERE plu = '1234'"));
    ASSERT_EQ(Command("SEND_PLU:45\t1"), "OK:");
    EXPECT_EQ(Column(pos->Table("plucash"), "ARTICUL"), std::vector<std::string>{"1234"});
}

TEST_P(SarmentTest, AFreshStartClearsTheTablesOfEitherKind) {
    Start();
    const std::vector<std::string> goods = {"plucash.dbf", "bar.dbf", "plugdisc.dbf"};
    const std::vector<std::string> all = {"plucash.dbf", "bar.dbf", "plugdisc.dbf", "disccli.dbf"};
    struct Case {
        const char* first;
        const char* second;
        std::vector<std::string> left;   // of the four tables, those the second load leaves
    } cases[] = {
        {"SEND_PLU:45", "SEND_CLIENT:45", {"disccli.dbf"}},
        {"SEND_CLIENT:45", "SEND_PLU:45", goods},
        // A marked load while a flag of the desk waits adds to what waits.
        {"SEND_PLU:45", "SEND_CLIENT:45\t1", all},
        {"SEND_PLU:45\t1", "SEND_CLIENT:45\t1", all},
    };
    // Only the presence of the files is compared, not their records. The third case clears the
    // card's mark, so the fourth expects disccli.dbf even though no card is marked any more.
    for (const Case& c : cases) {
        // Each case must begin with nothing waiting, or its first load could join the tables of
        // the case before.
        pos->TakeUp();
        ASSERT_EQ(Command(c.first), "OK:") << c.first;
        ASSERT_EQ(Command(c.second), "OK:") << c.second;
        std::vector<std::string> left;
        for (const std::string& t : all)
            if (pos->HasFile(pos->Data(), t)) left.push_back(t);
        EXPECT_EQ(left, c.left) << c.first << " then " << c.second;
    }
}

TEST_P(SarmentTest, ReportsThatCannotBeTakenAndReportsTakenTwice) {
    Start();
    EXPECT_EQ(Command("GET_HISTORY:45"), "ERROR:Ошибка чтения файла");
    // The log says why.
    const std::string log = LogText();
    const size_t at = log.find("[Сармент-ПЛВ (SP000045)] ");
    ASSERT_NE(at, std::string::npos) << log;
    // The search starts at the device's prefix, so the file name has to follow it in the log.
    EXPECT_NE(log.find("cashsail.dbf", at), std::string::npos) << log;

    WriteReceipt(12, "1900-12-31");
    EXPECT_EQ(Command("GET_HISTORY:45"), "ERROR:Неверная дата отчета");
    // A refused report stays in the folder and stores no rows, so the sales are not lost.
    EXPECT_FALSE(pos->ReportFiles().empty());
    EXPECT_EQ(Rows(), 0);

    WriteReceipt(12);
    ASSERT_EQ(Command("GET_HISTORY:45"), "OK:");
    // The same receipt delivered again must add nothing: still 4 rows and 25.50, not 8 rows and
    // 51.00.
    WriteReceipt(12);
    ASSERT_EQ(Command("GET_HISTORY:45"), "OK:");
    EXPECT_EQ(Rows(), 4);
    EXPECT_DOUBLE_EQ(Sum("operationType = 4"), 25.5);

    // Payments that do not add up to the lines leave event 3.
    WriteReceipt(13, "2024-03-16", 20);
    ASSERT_EQ(Command("GET_HISTORY:45"), "OK:");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '13'"), 1);
}

TEST_P(SarmentTest, AReportTheDeskIsStillWritingIsLeftWholeForTheNextRead) {
    Start();
    pos->WriteReport({{.check = 21, .id = 1, .date = "2024-03-15", .time = 1000, .code = "1234", .q = 1, .price = 30, .total = 30},
                      {.check = 21, .id = 2, .date = "2024-03-15", .time = 1001, .code = "5678", .q = 1, .price = 3, .total = 3},
                      {.check = 22, .id = 1, .date = "2024-03-15", .time = 1002, .code = "1234", .q = 1, .price = 30, .total = 30},
                      {.check = 23, .id = 1, .date = "2024-03-15", .time = 1003, .code = "5678", .q = 1, .price = 3, .total = 3},
                      {.check = 24, .id = 1, .date = "2024-03-15", .time = 1004, .code = "1234", .q = 1, .price = 30, .total = 30}});
    fs::path sail;
    // The name is matched without regard to case, as the file may be written in either.
    for (const auto& e : fs::directory_iterator(pos->Report()))
        if (EqualsNoCase1251(e.path().filename().string(), "cashsail.dbf")) sail = e.path();
    ASSERT_FALSE(sail.empty());
    const std::string whole = ReadFile(sail);
    // A DBF header holds its own length in bytes 8 and 9 and the record length in bytes 10 and 11,
    // low byte first. The casts keep a byte above 127 from turning negative.
    const size_t headerLength = uint8_t(whole[8]) | uint8_t(whole[9]) << 8;
    const size_t recordLength = uint8_t(whole[10]) | uint8_t(whole[11]) << 8;
    ASSERT_GE(whole.size(), headerLength + 5 * recordLength);
    // The header already counts 5 records and the file stops inside the 3rd; or the 5 records are
    // there and the header counts 3 (the count is written last).
    std::string counts3 = whole;
    // The record count starts at byte 4, low byte first, so for a count as small as 5 changing
    // this one byte is enough.
    counts3[4] = 3;
    for (const auto& [bytes, how] : {std::pair{whole.substr(0, headerLength + 2 * recordLength + recordLength / 2),
                                               "cashsail.dbf' короче"},
                                     std::pair{counts3, "cashsail.dbf' длиннее"}}) {
        WriteFile(sail, bytes);
        // Taken before the command, to show that the failed read neither removes nor renames a
        // file.
        const auto files = pos->ReportFiles();
        EXPECT_EQ(Command("GET_HISTORY:45"), "ERROR:Ошибка чтения файла") << how;
        EXPECT_EQ(Rows(), 0) << how;
        EXPECT_EQ(pos->ReportFiles(), files) << how;
        EXPECT_NE(LogText().find(how), std::string::npos) << LogText();
    }

    WriteFile(sail, whole);
    ASSERT_EQ(Command("GET_HISTORY:45"), "OK:");
    // All five sale lines arrive once: the failed reads stored none of them and cost none.
    EXPECT_EQ(Rows("operationType = 1"), 5);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SarmentTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
