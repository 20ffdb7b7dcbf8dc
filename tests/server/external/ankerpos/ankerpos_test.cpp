// The Anker-POS exchange inside the server's equipment table, driven through the control
// protocol: goods out as a products file, sales in from report files written the way the POS
// software writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/server/external/folder_fixture.h"
#include "tests/sim/ankerpos/ankerpos_sim.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using Sim = sim::AnkerPosSim;

namespace {

// The command texts below spell out 59 themselves, so they must change together with this id.
constexpr int kEqId = 59;

// SetUp prepares the folders, the simulated POS and the goods, but does not start the server. Each
// test calls Start itself, because the export folder has to be known when the equipment row is
// written.
class AnkerPosTest : public FolderExchangeTest<Sim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        PrepareFolders("ankerpos");
        pos = std::make_unique<Sim>(root);
        WatchViolations(pos->ViolationRecord());
        // The three goods differ for a reason: the first has quotes and a semicolon in its name,
        // the second has sq 0.001, and the third has no price and so must not be sent. Each starts
        // with a stock of 10, from which the expected stocks below are counted.
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '1234', 'Сок \"яблочный\"; 1 л', 12.5, 2, 10, 1, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '5678', 'Сыр', 30, 1, 10, 0.001, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '9999', 'Пакет', 0, 1, 10, 1, 0, 0, 0)"));
        // Flag 1 marks the goods as waiting to be sent to this device; the last test checks that a
        // failed export leaves it set.
        for (const char* code : {"1234", "5678", "9999"})
            ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 1, '%s', 1)", kEqId,
                                        code)));
    }

    void Start(const std::string& exportFolder = "") {
        ServerSqlFlags flags;
        flags.penny = true;
        flags.enableQuantity = true;
        UseFlags(flags);
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 59;
        row.mode = kModeOffLine;
        row.factoryNumber = "AP000777";
        // eqInfo holds two paths parted by a tab, the export folder first and the import folder
        // second. Only the first can be replaced, which lets a test point the export at a folder
        // that does not exist.
        row.eqInfo = (exportFolder.empty() ? pos->ExportFolder().string() : exportFolder) + "\t" +
                     pos->ImportFolder().string();
        AddEquipment(row);
        FamilyTest::StartServer();
    }

    // The text starts at FROM with a leading space, so callers put their own SELECT list before
    // it. The condition is joined with AND and without brackets, so one containing OR would need
    // its own.
    std::string Where(const std::string& condition = "") {
        return Format(" FROM history WHERE eqId = %d", kEqId) + (condition.empty() ? "" : " AND " + condition);
    }
    long Rows(const std::string& condition = "") { return db->Count("SELECT COUNT(*)" + Where(condition)); }
    double Sum(const std::string& condition) { return db->Number("SELECT SUM(summa)" + Where(condition)); }
    double Stock(const char* code) { return db->Number(Format("SELECT q FROM plu WHERE plu = '%s'", code)); }
};

// The class adds nothing; its separate name lets the tests under it run on the SQL_BACKENDS set,
// while those of AnkerPosTest run on SQLite alone.
class AnkerPosBackends : public AnkerPosTest {};

TEST_P(AnkerPosBackends, GoodsGoOutAndAReceiptComesBack) {
    Start();
    ASSERT_EQ(Command("SEND_PLU:59"), "OK:");
    const std::vector<std::string> files = pos->ProductsFiles();
    ASSERT_EQ(files.size(), 1u);
    auto rows = pos->Products(files[0]);
    ASSERT_EQ(rows.size(), 2u);   // goods without a price stay behind
    // The semicolon in the name goes out as a colon, while the double quotes stay as they are.
    EXPECT_EQ(rows["1234"]["NAMELABEL"], "Сок \"яблочный\": 1 л");
    EXPECT_EQ(rows["1234"]["NAMEREPORT"], "0");
    EXPECT_EQ(rows["1234"]["NAMECHECK"], "1234");
    EXPECT_EQ(rows["1234"]["PRICE"], "12.5");
    EXPECT_EQ(rows["1234"]["LOCAL"], "1");
    EXPECT_EQ(rows["5678"]["NAMEREPORT"], "1");

    // Two lines (one price with a decimal comma), a receipt total with a discount of 2.50.
    pos->WriteReport("Report_001.txt",
                     {Sim::Line("41", "1234", "12,50", "2", "25.00", "15.03.2024 10:20:30.250", 1),
                      Sim::Line("41", "5678", "30.00", "0.5", "15.00", "15.03.2024 10:20:31.000", 2),
                      Sim::Line("41", "", "40.00", "0", "37.50", "15.03.2024 10:20:40.000", 9)});
    ASSERT_EQ(Command("GET_HISTORY:59"), "OK:");
    EXPECT_TRUE(pos->ReportsLeft().empty());
    // Three lines give four rows: two sales, and from the total line both a discount and a
    // payment.
    EXPECT_EQ(Rows(), 4);
    EXPECT_EQ(Rows("sFlag IS NULL AND ticketNumber = '41' AND factoryNumber = 'AP000777' AND operator = 1"), 4);
    EXPECT_DOUBLE_EQ(db->Number("SELECT price" + Where("plu = '1234'")), 12.5);
    // The sales come to 25 + 15 = 40 and 37.50 was paid, so the discount row holds -2.5. The three
    // sums agree, and therefore no event is written.
    EXPECT_DOUBLE_EQ(Sum("operationType = 1"), 40);
    EXPECT_DOUBLE_EQ(Sum("operationType = 2"), -2.5);
    EXPECT_DOUBLE_EQ(Sum("operationType = 4"), 37.5);
    // The stock falls by what was sold: 10 - 2 = 8 here and 10 - 0.5 = 9.5 for the second goods.
    EXPECT_DOUBLE_EQ(Stock("1234"), 8);
    EXPECT_DOUBLE_EQ(Stock("5678"), 9.5);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    // Cards are not part of this exchange.
    EXPECT_EQ(Command("SEND_CLIENT:59"), "ERROR:Команда не поддерживается данным устройством");
}

SQL_BACKENDS(AnkerPosBackends);

TEST_P(AnkerPosTest, ReportsAreTakenAllInOneImportAndALockedOneWaits) {
    Start();
    pos->WriteReport("Report_1.txt", {Sim::Line("1", "1234", "12.50", "1", "12.50", "15.03.2024 09:00:00.000", 1),
                                      Sim::Line("1", "", "12.50", "0", "12.50", "15.03.2024 09:00:05.000", 9)});
    // The closing line has 3 as its last field instead of 9, which cancels the receipt.
    pos->WriteReport("Report_2.txt", {Sim::Line("2", "1234", "12.50", "1", "12.50", "15.03.2024 09:10:00.000", 1),
                                      Sim::Line("2", "", "0", "0", "0", "15.03.2024 09:10:01.000", 3)});
    pos->WriteReport("Report_3.txt", {Sim::Line("3", "5678", "30.00", "1", "30.00", "15.03.2024 09:20:00.000", 1),
                                      Sim::Line("3", "", "30.00", "0", "29.00", "15.03.2024 09:20:05.000", 9)});
    pos->WriteReport("Report_5.txt", {Sim::Line("5", "5678", "30.00", "1", "30.00", "15.03.2024 09:40:00.000", 1)},
                     Sim::Write::Locked);
    // Not a report, and a report name that is a link out of the folder: neither is touched.
    pos->WriteReport("Summary.txt", {"x"});
    fs::create_symlink(root / "outside.txt", pos->ImportFolder() / "Report_9.txt");

    ASSERT_EQ(Command("GET_HISTORY:59"), "OK:");
    // The locked report is passed over without failing the command, so the reports beside it are
    // still imported.
    EXPECT_EQ(pos->ReportsLeft(), (std::vector<std::string>{"Report_5.txt", "Report_9.txt", "Summary.txt"}));
    // Receipt 2 was cancelled: its rows are gone and its goods back in stock.
    EXPECT_EQ(Rows("ticketNumber = '2'"), 0);
    EXPECT_EQ(Rows("ticketNumber = '1'"), 2);
    // Only the unit from receipt 1 is missing; the one sold in receipt 2 came back when it was
    // cancelled.
    EXPECT_DOUBLE_EQ(Stock("1234"), 9);
    // Receipt 3 was paid 29.00 for 30.00 of goods: a discount row, and the sum checks out.
    EXPECT_DOUBLE_EQ(Sum("ticketNumber = '3' AND operationType = 2"), -1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);

    // Once the writer is done, the next import takes the report that had to wait.
    pos->FinishWriting();
    ASSERT_EQ(Command("GET_HISTORY:59"), "OK:");
    EXPECT_EQ(pos->ReportsLeft(), (std::vector<std::string>{"Report_9.txt", "Summary.txt"}));
    EXPECT_EQ(Rows("ticketNumber = '5'"), 1);
    // Receipts 3 and 5 each sold one unit, so 10 falls to 8.
    EXPECT_DOUBLE_EQ(Stock("5678"), 8);
}

TEST_P(AnkerPosTest, ABadReportIsRefusedWholeAndKeptUntilItReadsCleanly) {
    Start();
    // A sale of 12.50 paid with 12.00 gives three rows when imported: the sale, a discount of 0.50
    // and the payment.
    const std::vector<std::string> good = {
        Sim::Line("7", "1234", "12.50", "1", "12.50", "16.03.2024 11:00:00.000", 1),
        Sim::Line("7", "", "12.50", "0", "12.00", "16.03.2024 11:00:09.000", 9)};
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        Sim::Write how = Sim::Write::Whole;
    };
    // Most cases keep a good line beside the bad one. If the import stored lines as it read them,
    // the good one would leave a row or lower the stock.
    const Case cases[] = {
        {"too few fields", {good[0], "1;7;x;y;1234;z;12.50;1"}},
        {"price that is no number", {"1;7;x;y;1234;z;12q;1;12.50;16.03.2024 11:00:00.000;1", good[1]}},
        {"date that does not exist", {"1;7;x;y;1234;z;12.50;1;12.50;31.02.2024 11:00:00.000;1", good[1]}},
        {"line too long", {good[0] + std::string(1100, ' '), good[1]}},
        // No whole line to take: not waited for, or its sales would never be told.
        {"empty", {}},
        {"its only line without CR LF", {good[0]}, Sim::Write::Unended},
        {"its last line without CR LF", good, Sim::Write::Unended},
        {"its last line cut short", good, Sim::Write::HalfWritten},
    };
    const std::string logged = "[Анкер-POS (AP000777)] Report_7.txt";
    // The log keeps the entries of earlier cases, so the expected number of mentions grows by one
    // with each case.
    size_t times = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pos->WriteReport("Report_7.txt", c.lines, c.how);
        EXPECT_EQ(Command("GET_HISTORY:59"), "ERROR:Ошибка чтения записи файла");
        EXPECT_EQ(pos->ReportsLeft(), std::vector<std::string>{"Report_7.txt"});
        EXPECT_EQ(Rows(), 0);
        EXPECT_DOUBLE_EQ(Stock("1234"), 10);
        // Each refusal names the file in the log.
        const std::string log = LogText();
        size_t found = 0;
        for (size_t at = log.find(logged); at != std::string::npos; at = log.find(logged, at + 1)) ++found;
        EXPECT_EQ(found, ++times);
        pos->FinishWriting();
    }
    // Importing the same report twice leaves the history as after one import.
    pos->WriteReport("Report_7.txt", good);
    ASSERT_EQ(Command("GET_HISTORY:59"), "OK:");
    pos->WriteReport("Report_7.txt", good);
    ASSERT_EQ(Command("GET_HISTORY:59"), "OK:");
    // A second import replaces the receipt's rows instead of adding to them, so there are 3 rows
    // and not 6, and the payment still sums to 12.
    EXPECT_EQ(Rows(), 3);
    EXPECT_DOUBLE_EQ(Sum("operationType = 4"), 12);
    // A total that does not match the lines leaves event 3.
    pos->WriteReport("Report_8.txt", {Sim::Line("8", "1234", "12.50", "1", "12.50", "16.03.2024 12:00:00.000", 1),
                                      Sim::Line("8", "", "20.00", "0", "20.00", "16.03.2024 12:00:09.000", 9)});
    ASSERT_EQ(Command("GET_HISTORY:59"), "OK:");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '8'"), 1);

    // A report whose lines are not in time order is replaced whole when it comes again.
    const std::vector<std::string> unordered = {
        Sim::Line("9", "1234", "12.50", "1", "12.50", "17.03.2024 12:00:00.000", 1),
        Sim::Line("9", "", "12.50", "0", "12.50", "17.03.2024 11:00:00.000", 9)};
    for (int i = 0; i < 2; ++i) {
        pos->WriteReport("Report_9.txt", unordered);
        ASSERT_EQ(Command("GET_HISTORY:59"), "OK:");
    }
    EXPECT_EQ(Rows("ticketNumber = '9'"), 2);
}

TEST_P(AnkerPosTest, AnExportThatCannotBeMovedLeavesNoFileBehind) {
    Start((root / "missing").string());
    // The products file is written first and then moved to the export folder. When the move fails,
    // the written file must be removed too.
    EXPECT_EQ(Command("SEND_PLU:59\t1"), "ERROR:Ошибка перемещения файла");
    EXPECT_TRUE(pos->ProductsFiles().empty());
    // The goods never reached the outside system: they keep their mark.
    EXPECT_EQ(db->Count(Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND flag = 1", kEqId)), 3);
    // The missing folder must not be created by the attempt.
    EXPECT_FALSE(fs::exists(root / "missing"));
    EXPECT_NE(LogText().find("[Анкер-POS (AP000777)]"), std::string::npos);
}

// These tests run on SQLite only, and the last argument names each run after its backend.
INSTANTIATE_TEST_SUITE_P(Sqlite, AnkerPosTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
