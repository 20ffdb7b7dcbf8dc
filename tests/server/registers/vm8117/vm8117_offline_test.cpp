// The VM 8117/8119 registers without a link (types 42 and 52): goods and client tables written to
// the work folder, history files imported from it with real files, a half-written one waiting
// until it is whole.
#include "tests/server/registers/vm8117/vm8117_fixture.h"

#include <sys/stat.h>

#include <fstream>

#include "common/format.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// The rest of a file a register is still writing.
void AppendFile(const std::string& path, const std::string& data) {
    // Append mode keeps the bytes already in the file, so a first part and its rest join into the
    // same bytes as one whole write.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << data;
}

// Records of 32 bytes in 512-byte blocks, the rest of the last block 0xFF.
std::string HistoryFile(const std::vector<std::string>& records) {
    std::string file;
    for (const auto& r : records) file += r;
    // The length is rounded up to a full block: five records make 160 bytes, and (160 + 511) / 512
    // * 512 gives 512. A length that is already a multiple of 512, zero included, gets no padding.
    file.resize((file.size() + 511) / 512 * 512, '\xFF');
    return file;
}

}  // namespace

class Vm8117Offline : public Vm8117Test {
protected:
    // Goods and clients are queued before this call, since it ends by starting the server. The
    // folder's own name, 00123456, is the number the tests later expect as the register's. A
    // failed mkdir returns from here only; the calling test goes on.
    void Start(int eqType = 42, const std::string& info = "") {
        folder = root.Path() + "/00123456";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = eqType;
        row.mode = 0;
        row.eqInfo = info.empty() ? folder : info;
        AddEquipment(row);
        UseFlags(flags);
        FamilyTest::StartServer();
    }
    std::string File(const char* name) const { return folder + "/" + name; }

    TempDir root;
    // Empty until Start or the test itself sets it, so File gives a usable path only after that.
    std::string folder;
};

TEST_P(Vm8117Offline, InfoGivesTheFolderNumberWhileTheFolderExists) {
    Start();
    EXPECT_EQ(Command("GET_INFO:7"), "OK:00123456\t1\tОН \"ВМ 8117\"");
    // rmdir removes only an empty folder, so this step also relies on the server having left no
    // file in it.
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    EXPECT_EQ(Command("GET_INFO:7"), "OK:\t0\tОН \"ВМ 8117\"");
}

TEST_P(Vm8117Offline, GoodsAndClientsFilesHoldTheRegistersRecords) {
    AddOfflinePlu(1, "1234");
    AddOfflinePlu(2, "4444");   // no goods row behind it: not written
    AddOfflinePlu(3, "5678");
    AddOfflineClient(1, "777");
    Start(52);
    // At 640 bytes the old table is longer than the new one, so a write that did not cut the file
    // would show in the size check below.
    WriteFile(File("TOVAR.KSA"), std::string(640, 'x'));   // an older table is replaced whole
    EXPECT_EQ(Command("SEND_PLU:7"), "OK:");
    const std::string goods = ReadFile(File("TOVAR.KSA"));
    // Two records of 64 bytes: three rows were queued, and 4444 has no goods to write. The second
    // record, 5678, therefore starts at byte 64.
    ASSERT_EQ(goods.size(), 128u);
    // The code is stored with its digits reversed, so 1234 reads as 4321.
    EXPECT_EQ(goods.substr(0, 4), "4321");
    EXPECT_EQ(sim::Le(goods, 49, 4), 1250u);
    EXPECT_EQ(goods.substr(64, 4), "8765");
    EXPECT_EQ(uint8_t(goods[64 + 56]), 0x21);
    EXPECT_EQ(Command("SEND_CLIENT:7"), "OK:");
    const std::string clients = ReadFile(File("KLIENT.KSA"));
    ASSERT_EQ(clients.size(), 128u);
    EXPECT_EQ(sim::FieldText(clients, 13, 36), "Иванов");
    EXPECT_EQ(sim::FieldText(clients, 61, 37), "TRACK777");
}

TEST_P(Vm8117Offline, MarksStayUntilTheirFileIsWritten) {
    AddOfflinePlu(1, "1234");
    AddOfflinePlu(3, "5678");
    AddOfflineClient(1, "777");
    Start(52);
    const struct {
        const char* command;
        const char* file;
        const char* table;
        // The rows queued above for that table, all still marked after a refused write.
        int marks;
    } cases[] = {{"SEND_PLU:7", "TOVAR.KSA", "offlineplu", 2}, {"SEND_CLIENT:7", "KLIENT.KSA", "offlineclient", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A folder where the table belongs: the table cannot take its place.
        ASSERT_EQ(::mkdir(File(c.file).c_str(), 0755), 0);
        const std::string marked = Format("SELECT COUNT(*) FROM %s WHERE eqId = %d AND flag = 1", c.table, kEqId);
        // Searching from position 0 makes this a test of the prefix alone, whatever the error text
        // says.
        EXPECT_EQ(Command(c.command).rfind("ERROR:", 0), 0u);
        EXPECT_EQ(db->Count(marked), c.marks);
        // This succeeds only if the failed write left nothing inside the folder standing in the
        // table's place.
        ASSERT_EQ(::rmdir(File(c.file).c_str()), 0);
        EXPECT_EQ(Command(c.command), "OK:");
        EXPECT_EQ(db->Count(marked), 0);
    }
}

TEST_P(Vm8117Offline, HistoryFilesAreImportedAndTheirPeriodReplaced) {
    Start();
    // The two Begin records, at 08:00 and 20:00 on 1 March, stretch the file's period over the
    // 10:00 row inserted below, which is why that row goes while the February one stays.
    const std::string file = HistoryFile({rec::Begin(2, 1, 3, 8, 0), rec::Sale("1234", 1250, 1000, 1250, 2),
                                          rec::Payment(0, 1250), rec::Close(1250, 0, 61),
                                          rec::Begin(3, 1, 3, 20, 0, 61)});
    WriteFile(File("SALES.HST"), file);
    WriteFile(File("SALES.TXT"), file);                 // not a history file
    // Nor one whose extension only begins with 199.
    WriteFile(File("SALES.199X"), HistoryFile({rec::Begin(5, 2, 3, 9, 0, 63), rec::Sale("5678", 3000, 1000, 3000, 1),
                                               rec::Close(3000, 0, 63, false, 2)}));
    WriteFile(File("0001.199"), HistoryFile({rec::Begin(4, 2, 3, 9, 0, 62), rec::Sale("5678", 3000, 1000, 3000, 1),
                                             rec::Close(3000, 0, 62, false, 2)}));
    // A row of the period that the file replaces, and one outside it.
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, q, operationType, summa, plu, hDate, ticketNumber)"
                         " VALUES (7, '', 1, 1, 5, '1234', '2024-03-01 10:00:00', '60')"));
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, q, operationType, summa, plu, hDate, ticketNumber)"
                         " VALUES (7, '', 1, 1, 5, '1234', '2024-02-28 10:00:00', '59')"));
    EXPECT_EQ(Command("GET_HISTORY:7"), "OK:") << LogText();
    EXPECT_EQ(db->Count(Hist("ticketNumber = '60'")), 0);
    EXPECT_EQ(db->Count(Hist("ticketNumber = '59'")), 1);
    // Two rows for one receipt: the sale and its payment. Receipt 62 has no payment record and
    // gives one.
    EXPECT_EQ(db->Count(Hist("ticketNumber = '61' AND sFlag IS NULL AND factoryNumber = '00123456'")), 2);
    EXPECT_EQ(db->Count(Hist("ticketNumber = '62' AND sFlag IS NULL")), 1);
    EXPECT_EQ(db->Count(Hist("ticketNumber = '63'")), 0);
    // Two rows of receipt 61, one of 62 and the untouched 59.
    EXPECT_EQ(db->Count(Hist("1 = 1")), 4);
    // The files stay; the next read replaces the period again instead of adding to it.
    EXPECT_EQ(Command("GET_HISTORY:7"), "OK:");
    EXPECT_EQ(db->Count(Hist("ticketNumber = '61'")), 2);
}

TEST_P(Vm8117Offline, AHalfWrittenFileWaitsUntilItIsWhole) {
    Start();
    const std::string file = HistoryFile({rec::Begin(2, 1, 3, 8, 0), rec::Sale("1234", 1250, 1000, 1250, 2),
                                          rec::Close(1250, 0, 70)});
    // The three records take only 96 bytes, so all of them are already in these 300. The file
    // waits because its 512-byte block is incomplete, not because a record is missing.
    WriteFile(File("A.HST"), file.substr(0, 300));
    EXPECT_EQ(Command("GET_HISTORY:7"), "OK:");
    // An unfinished file is no error to the caller: the command answers OK, stores nothing and
    // leaves a line in the log under the folder's number.
    EXPECT_EQ(db->Count(Hist("1 = 1")), 0);
    EXPECT_NE(LogText().find("[ОН 8117 (00123456)]"), std::string::npos);
    AppendFile(File("A.HST"), file.substr(300));
    EXPECT_EQ(Command("GET_HISTORY:7"), "OK:");
    EXPECT_EQ(db->Count(Hist("ticketNumber = '70' AND sFlag IS NULL")), 1);
}

TEST_P(Vm8117Offline, FullRecordsOfAVersionedRegister) {
    folder = root.Path() + "/00654321";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 42;
    row.mode = 0;
    row.version = 1;
    // The trailing slash is deliberate input: the register's number must still come out as
    // 00654321. Start is not used here because it sets no version.
    row.eqInfo = folder + "/";
    AddEquipment(row);
    UseFlags(flags);
    FamilyTest::StartServer();
    // Six records of 80 bytes a block, then 32 bytes that are not read.
    std::string block = rec::Full(rec::Sale("1234", 1250, 1000, 1250, 2), 5, 3, 11, 81) +
                        rec::Full(rec::Close(1250, 0, 0), 5, 3, 11, 81);
    // Six records of 80 bytes fill 480 of the 512, leaving the 32 unread. Only two are given here,
    // and the 0xFF filling stands in for the other four.
    block.resize(512, '\xFF');
    WriteFile(folder + "/X.hst", block);
    EXPECT_EQ(Command("GET_HISTORY:7"), "OK:");
    // The Close record itself carries receipt number 0, so 81 can only come from the fields added
    // around each full record.
    EXPECT_EQ(db->Count(Hist("ticketNumber = '81' AND factoryNumber = '00654321'")), 1);
}

TEST_P(Vm8117Offline, NoFolderSettingAnswersEveryCommand) {
    // The row is built by hand with no folder in it, because Start replaces an empty setting with
    // its own folder.
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 42;
    row.mode = 0;
    AddEquipment(row);
    UseFlags(flags);
    FamilyTest::StartServer();
    for (const char* command : {"SEND_PLU:7", "SEND_CLIENT:7", "GET_HISTORY:7"})
        EXPECT_EQ(Command(command), "ERROR:Рабочий каталог не определен") << command;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Vm8117Offline, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
