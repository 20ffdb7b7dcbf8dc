// Block mode of the VM 8117/8119 register on the network: goods and clients loaded as one file in
// 512-byte blocks over TCP, the sales history fetched as one file, and transfers that break off.
#include "tests/server/registers/vm8117/vm8117_fixture.h"

#include <functional>

#include "common/format.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {
// Settings for StartNetwork in tab-separated fields. With the third at 1, goods and clients go as
// files to a register that has block mode.
const char* const kBlockMode = "0\t0\t1";

// The length is explicit because the expected messages hold zero bytes: built from the pointer
// alone, 0A 01 C2 00 02 00 would stop after C2.
std::string Bytes(const char* s, size_t n) { return std::string(s, n); }
}  // namespace

class Vm8117Block : public Vm8117Test {
protected:
    // Goods 1000 to 1006 besides the fixture's two: nine rows to load.
    void NineGoods() {
        // Good 1000 is the one with a negative group (-1); the other six get 0. A failed ASSERT
        // here leaves only this helper, not the test that called it.
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq,"
                                        " isMarkers, typeMarker, pluGroup) VALUES ('', '%d', 'Товар %d', %d, 1, 5, 1,"
                                        " 0, 0, 0, %d)", 1000 + i, i, 10 + i, i == 0 ? -1 : 0)));
        // The fixture's goods take rows 1 and 2, so 1000 lands in row 3, which is record index 2
        // of the file. The test of the group mark relies on that place.
        AddOfflinePlu(1, "1234");
        AddOfflinePlu(2, "5678");
        for (int i = 0; i < 7; ++i) AddOfflinePlu(3 + i, std::to_string(1000 + i));
    }
};

// A goods record is 64 bytes, so nine rows make 576 bytes, more than one 512-byte block and
// rounded up to two, 1024 bytes.
TEST_P(Vm8117Block, NineGoodsTravelAsTwoBlocksPaddedWithFF) {
    NineGoods();
    StartNetwork(kBlockMode);
    WaitIdentity();
    EXPECT_EQ(Command("SEND_PLU:7"), "OK:") << Trace();
    const auto commands = reg->Commands();
    // The checks below count back from the end of the list, so it must be long enough for the
    // unsigned index not to wrap.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[commands.size() - 2], Bytes("\x0A\x01\xC2\x00\x02\x00", 6));
    EXPECT_EQ(commands.back(), Bytes("\x03\x11", 2));
    ASSERT_EQ(blocks->Headers().size(), 1u);
    EXPECT_EQ(blocks->Headers()[0], Bytes("\x0A\x06\xC2\x00\x00\x00\x01\x00", 8));
    const std::string file = blocks->Files()[0xC2];
    ASSERT_EQ(file.size(), 1024u);
    // The records end at 9 * 64 = 576, and the other 1024 - 576 = 448 bytes of the last block must
    // be FF, not zeros.
    EXPECT_EQ(file.substr(576), std::string(448, '\xFF'));
    // Codes are written backwards: the first row is good 1234.
    EXPECT_EQ(file.substr(0, 4), "4321");
    // In a file the code keeps its first characters; a negative goods group is marked.
    EXPECT_EQ(uint8_t(file[2 * 64 + 56]) & 0x08, 0x08);
    EXPECT_EQ(reg->State().goods.size(), 0u) << "nothing went one record a message";
}

TEST_P(Vm8117Block, AnOldGoodsFileIsRemovedBeforeTheNewOneIsAnnounced) {
    NineGoods();
    StartNetwork(kBlockMode);
    WaitIdentity();
    // The stale file and the refusal go in together, so the first announcement meets a register
    // that already holds file C2.
    reg->Edit([](sim::Vm8117State& s) { s.files[0xC2] = "old"; });
    reg->Refuse(10, 1, 0x04);   // the file exists
    EXPECT_EQ(Command("SEND_PLU:7"), "OK:") << Trace();
    const auto commands = reg->Commands();
    ASSERT_GE(commands.size(), 4u);
    // The last four commands are the refused announcement, the removal of file C2, the same
    // announcement again, and the closing command, which is not checked here.
    EXPECT_EQ(commands[commands.size() - 4], Bytes("\x0A\x01\xC2\x00\x02\x00", 6));
    EXPECT_EQ(commands[commands.size() - 3], Bytes("\x0A\x04\xC2\x00", 4));
    EXPECT_EQ(commands[commands.size() - 2], Bytes("\x0A\x01\xC2\x00\x02\x00", 6));
}

TEST_P(Vm8117Block, ClientsTravelAsOneFileWithTheirCredit) {
    UseCredit(true);
    AddOfflineClient(1, "777");
    StartNetwork(kBlockMode);
    WaitIdentity();
    EXPECT_EQ(Command("SEND_CLIENT:7"), "OK:") << Trace();
    const std::string file = blocks->Files()[0xC1];
    // One client record takes 128 bytes, so a single client still fills a whole block, with 512 -
    // 128 = 384 bytes of padding.
    ASSERT_EQ(file.size(), 512u);
    EXPECT_EQ(file.substr(0, 3), "777");
    // The credit fields sit at 98 and 102 of the record. A look-up answer puts two bytes before
    // the record, so there they are read at 100 and 104.
    EXPECT_EQ(sim::Le(file, 98, 4), 5000u);
    EXPECT_EQ(uint8_t(file[102]), 2);
    EXPECT_EQ(file.substr(128), std::string(384, '\xFF'));
}

TEST_P(Vm8117Block, AnUploadTheRegisterBreaksOffFailsAndTheNextOneLoads) {
    NineGoods();
    StartNetwork(kBlockMode);
    WaitIdentity();
    // With 0 the register hangs up before it has taken any block. The fault is spent on one
    // transfer: the second load succeeds without clearing it.
    blocks->HangUpAfterBlocks(0);
    EXPECT_EQ(Command("SEND_PLU:7"), "ERROR:Ошибка связи с оборудованием");
    EXPECT_EQ(reg->State().goodsLoadsEnded, 0) << "a broken load is not ended as done";
    EXPECT_EQ(Command("SEND_PLU:7"), "OK:");
    // The repeated load must deliver the whole file, not just a remainder: both blocks are there,
    // and only this load counts as ended.
    EXPECT_EQ(blocks->Files()[0xC2].size(), 1024u);
    EXPECT_EQ(reg->State().goodsLoadsEnded, 1);
}

TEST_P(Vm8117Block, ASilentRegisterEndsTheTransferAtItsDeadline) {
    NineGoods();
    StartNetwork(kBlockMode);
    WaitIdentity();
    // Unlike a hang-up, silence leaves the connection open, so only the deadline can end the wait,
    // and the reply names a time-out instead of a link error.
    blocks->Inject(sim::Fault::Silent);
    EXPECT_EQ(Command("SEND_PLU:7"), "ERROR:Тайм-аут");
    EXPECT_EQ(reg->State().goodsLoadsEnded, 0);
    EXPECT_EQ(Command("SEND_PLU:7"), "OK:");
}

TEST_P(Vm8117Block, HistoryComesAsOneFileAndABrokenDownloadIsTriedAgain) {
    StartNetwork(kBlockMode);
    WaitIdentity();
    blocks->SetHistory({rec::Begin(4, 1, 3, 10, 0, 50), rec::Sale("1234", 1250, 1000, 1250, 2),
                        rec::Payment(0, 1250), rec::Close(1250, 0, 50)});
    // Only the first download is cut, so the single GET_HISTORY must fetch the file again by
    // itself and still answer OK.
    blocks->CutDownloads(1);
    EXPECT_EQ(Command("GET_HISTORY:7"), "OK:") << LogText();
    // The four records of receipt 50 become two rows. Rows kept from the cut download as well
    // would raise the count.
    EXPECT_EQ(db->Count(Hist("ticketNumber = '50' AND sFlag IS NULL")), 2);
    const auto headers = blocks->Headers();
    ASSERT_EQ(headers.size(), 3u) << "cut, again, then 'no file'";
    EXPECT_EQ(headers[0], Bytes("\x0A\x05\xC7\xFF\x00\x00\xFF\xFF", 8));
    // The register has handed its file out: nothing more, nothing twice.
    EXPECT_EQ(Command("GET_HISTORY:7"), "OK:");
    EXPECT_EQ(db->Count(Hist("1 = 1")), 2);
}

TEST_P(Vm8117Block, ADownloadThatFailsTwiceEndsCleanly) {
    StartNetwork(kBlockMode);
    WaitIdentity();
    blocks->SetHistory({rec::Sale("1234", 1250, 1000, 1250, 2)});
    // Two cuts use up both the first try and its one repeat, so the command fails and no row from
    // a partial file may stay.
    blocks->CutDownloads(2);
    EXPECT_EQ(Command("GET_HISTORY:7"), "ERROR:Ошибка связи с оборудованием");
    EXPECT_EQ(db->Count(Hist("1 = 1")), 0);
    // Here the link works and the register itself reports a status, so the reply carries that
    // status's own text and not the link error.
    blocks->SetDownloadStatus(0x01);
    EXPECT_EQ(Command("GET_HISTORY:7"), "ERROR:Нет свободного места");
}

TEST_P(Vm8117Block, AnOldRegisterKindHasNoBlockModeAndClearsItsGoodsInParts) {
    NineGoods();
    StartNetwork(kBlockMode);
    // The kind is changed before GET_INFO, which asks the register anew. The load after it then
    // works with the old kind, although the settings still ask for block mode.
    reg->Edit([](sim::Vm8117State& s) {
        s.deviceKind = 1;
        s.firmware = 0x10;
    });
    ASSERT_EQ(Command("GET_INFO:7"), "OK:12345678\t1\tКСА \"ВМ 8117\"");
    EXPECT_EQ(Command("SEND_PLU:7"), "OK:") << Trace();
    EXPECT_TRUE(blocks->Headers().empty());
    EXPECT_EQ(reg->State().goods.size(), 9u);
    size_t parts = 0;
    // Each comparison adds 0 or 1, so this counts the commands that start with 0A 04 C0. A single
    // clear of the whole table would give 1, not 16.
    for (const auto& c : reg->Commands()) parts += c.substr(0, 3) == Bytes("\x0A\x04\xC0", 3);
    EXPECT_EQ(parts, 16u);
}

// GoogleTest expands parameterised suites when it starts up, so the test defined below this line
// runs for the same backend too.
INSTANTIATE_TEST_SUITE_P(Sqlite, Vm8117Block, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// A goods or clients file is on the register only once its upload ends: whatever breaks the
// transfer, every mark stays for the next load, and a finished load clears them all.
TEST_P(Vm8117Block, MarksStayUntilTheFileIsOnTheRegister) {
    struct Case {
        const char* what;
        const char* command;
        std::function<void()> fault;
    };
    // Each fault is a function because it has to be set just before its own command. The silent
    // cases pass -1 and rely on ClearFaults to end them.
    const Case cases[] = {
        {"full load, hang-up on the header", "SEND_PLU:7", [&] { blocks->HangUpAfterBlocks(0); }},
        {"marked load, hang-up on the header", "SEND_PLU:7\t1", [&] { blocks->HangUpAfterBlocks(0); }},
        {"marked load, silent from the start", "SEND_PLU:7\t1", [&] { blocks->Inject(sim::Fault::Silent, -1); }},
        {"clients, hang-up on the header", "SEND_CLIENT:7", [&] { blocks->HangUpAfterBlocks(0); }},
        {"marked clients, silent from the start", "SEND_CLIENT:7\t1", [&] { blocks->Inject(sim::Fault::Silent, -1); }},
    };
    NineGoods();
    AddOfflineClient(1, "777");
    StartNetwork(kBlockMode);
    WaitIdentity();
    // A row with flag 1 is still waiting to be loaded; these counts are how the test sees the
    // marks.
    const std::string goods = Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND flag = 1", kEqId);
    const std::string clients = Format("SELECT COUNT(*) FROM offlineclient WHERE eqId = %d AND flag = 1", kEqId);
    // The cases share one database and run in a row, so a mark lost in one would also show in the
    // counts of those after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.fault();
        const std::string reply = Command(c.command);
        // Searching from position 0 only tests the prefix. The rest is left open, since a hang-up
        // and a silence give different texts.
        EXPECT_EQ(reply.rfind("ERROR:", 0), 0u) << reply << Trace();
        blocks->ClearFaults();
        EXPECT_EQ(db->Count(goods), 9);
        EXPECT_EQ(db->Count(clients), 1);
    }
    EXPECT_EQ(Command("SEND_PLU:7\t1"), "OK:") << Trace();
    // All nine marked rows must be in this file. With one mark lost, eight records would fit 8 *
    // 64 = 512 bytes exactly, and the file would be one block.
    EXPECT_EQ(blocks->Files()[0xC2].size(), 1024u);
    EXPECT_EQ(db->Count(goods), 0);
    EXPECT_EQ(Command("SEND_CLIENT:7\t1"), "OK:") << Trace();
    EXPECT_EQ(blocks->Files()[0xC1].size(), 512u);
    EXPECT_EQ(db->Count(clients), 0);
}
