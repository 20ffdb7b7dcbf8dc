// DBF files shared with an outside program: Python with Debian's dbf and dbfread libraries
// writes and checks the files that the server reads and writes, also at the same time.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/timeouts.h"
#include "server/device/server_config.h"
#include "common/reg_config.h"
#include "server/exchange/dbf_manager.h"
#include "server/service/service.h"
#include "tests/support/dbf_test_util.h"

using nlohmann::json;

namespace {

// Field order and widths fix the layout constants below. The widths add up to 537, and the
// deletion mark in front makes a record of 538 bytes; flag starts at 1 + 10 + 3 + 10 + 10 + 3 +
// 250 = 287. A change here must be carried into those constants and into the value list that the
// peer appends by position.
std::vector<DbfField> CommandFields() {
    return {{"rowId", 'N', 10, 0},    {"serverId", 'N', 3, 0}, {"eqId", 'N', 10, 0}, {"password", 'C', 10, 0},
            {"commandId", 'N', 3, 0}, {"fileName", 'C', 250, 0}, {"flag", 'N', 1, 0}, {"info", 'C', 250, 0}};
}
// Layout of command.dbf: header 32 * 8 + 33 bytes, records of 538 bytes; offsets inside a record.
constexpr long kHeader = 289, kRecord = 538, kFlagOffset = 287;

// A loaded configuration with this DBFCodePage for the life of the object.
class DbfCodePageSetting {
public:
    explicit DbfCodePageSetting(int cp) {
        auto config = std::make_unique<CRegConfig>();
        config->Set(CRegConfig::DBFCodePage, std::to_string(cp));
        SetServerConfig(std::move(config));
    }
    // Clears the configuration and does not bring back an earlier one, so two of these must not
    // overlap.
    ~DbfCodePageSetting() { SetServerConfig(nullptr); }
};

// Text literals here and text from CDBFManager are in 1251, while the peer exchanges JSON in
// UTF-8. Literals with Cyrillic letters need this on their way to the peer and when compared with
// its dumps.
std::string U(const std::string& text1251) { return Cp1251ToUtf8(text1251); }

struct CodePageCase {
    int codePage;
    // Codec name given to the peer's create command.
    const char* python;
    unsigned char languageByte;    // as each side writes it
};

class DbfInterop : public ::testing::TestWithParam<CodePageCase> {
protected:
    void TearDown() override { ClearTimeouts(); }
    // dir stands before log because log is built from it.
    TempDir dir;
    LogCapture log{dir};
};

// Starts a peer that holds a lock and waits until it reports it.
class LockHolder {
public:
    // The peer gets the byte range to lock and the path of a file whose appearance tells it to let
    // go. Optional write arguments, an offset in the range and a text, are applied on release. A
    // peer that does not report within 30 seconds leaves Locked() false, so tests assert that
    // before relying on the lock.
    LockHolder(const TempDir& dir, const std::string& file, long start, long length, std::vector<std::string> write = {})
        : m_release(dir / ("release" + std::to_string(++s_count))) {
        std::vector<std::string> args{"hold", file, std::to_string(start), std::to_string(length), m_release};
        args.insert(args.end(), write.begin(), write.end());
        m_process = std::make_unique<BackgroundProcess>(PeerCommand(args));
        m_locked = WaitFor([&] { return m_process->Output().find("locked") != std::string::npos; },
                           std::chrono::seconds(30));
    }
    ~LockHolder() { Release(); }
    bool Locked() const { return m_locked; }
    // Creates the release file and returns the peer's exit code. Later calls return 0 at once,
    // which lets the destructor follow an explicit release.
    int Release() {
        if (m_done) return 0;
        m_done = true;
        WriteFile(m_release, "");
        return m_process->Wait(std::chrono::seconds(30));
    }

private:
    // Gives each holder its own release file. With a shared name, the file left by the first
    // holder in a directory would release the second one immediately.
    static inline int s_count = 0;
    std::string m_release;
    std::unique_ptr<BackgroundProcess> m_process;
    bool m_locked = false, m_done = false;
};

}  // namespace

TEST_P(DbfInterop, FilesWrittenByThePeerAreReadHere) {
    const auto& c = GetParam();
    const std::string path = dir / "goods.dbf";
    Peer({"create", path, "plu C(18); pluName C(30); price N(13,2); q N(13,3); bDate D; lock L", c.python});
    Peer({"append", path, U(R"([["A1", "Хлеб ржаной", 10.5, 2.25, "2024-06-05", true],
                              ["B2", "O'Brien", null, null, null, null],
                              ["C3", "", 0, -1.5, "1999-12-31", false]])")});
    // The other code page as the setting: the file's own language byte decides.
    DbfCodePageSetting setting(c.codePage == 866 ? 1251 : 866);
    CDBFManager m(dir.Path());
    ASSERT_TRUE(m.Select("goods", {}, "plu"));
    ASSERT_TRUE(m.Fetch());
    // Checks through this reference come before the next Fetch, which moves the cursor on.
    const CDbfRow& a = m.Row();
    EXPECT_EQ(a.Text("plu"), "A1");
    EXPECT_EQ(a.Text("pluName"), "Хлеб ржаной");
    // 10.5, 2.25 and -1.5 have exact binary forms, so plain equality is enough for them.
    EXPECT_EQ(a.Number("price"), 10.5);
    EXPECT_EQ(a.Number("q"), 2.25);
    EXPECT_EQ(a.Get("bDate"), DbfValue(DbfDate{2024, 6, 5}));
    EXPECT_EQ(a.Get("lock"), DbfValue(true));
    ASSERT_TRUE(m.Fetch());
    std::string name;
    // GetDataByName turns the apostrophe into a double quote; the row itself keeps the stored
    // text.
    EXPECT_TRUE(m.GetDataByName("pluName", name, 61));
    EXPECT_EQ(name, "O\"Brien");
    EXPECT_EQ(m.Row().Text("pluName"), "O'Brien");
    EXPECT_TRUE(m.Row().IsNull("price"));
    EXPECT_TRUE(m.Row().IsNull("bDate"));
    EXPECT_TRUE(m.Row().IsNull("lock"));
    ASSERT_TRUE(m.Fetch());
    EXPECT_EQ(m.Row().Number("q"), -1.5);
    // A stored false must stay distinct from the empty logical field of the row before.
    EXPECT_EQ(m.Row().Get("lock"), DbfValue(false));
    EXPECT_FALSE(m.Fetch());
}

TEST_P(DbfInterop, FilesWrittenHereAreReadAndExtendedByThePeer) {
    const auto& c = GetParam();
    DbfCodePageSetting setting(c.codePage);
    auto fields = CommandFields();
    // The name is given without an extension; the file appears as command.dbf.
    ASSERT_TRUE(CreateDbfFile(dir / "command", fields, 0));
    const std::string path = dir / "command.dbf";
    EXPECT_EQ(PeerJson({"dump", path})["count"], 0);   // the header-only file is a valid empty table

    CDBFManager m(dir.Path());
    ASSERT_TRUE(m.Insert("command", {{"rowId", 1.0}, {"serverId", 1.0}, {"commandId", 40.0},
                                     {"fileName", std::string("/srv/exch/товары.txt")}, {"flag", 0.0}}));
    ASSERT_TRUE(m.Insert("command", {{"rowId", 2.0}, {"serverId", 1.0}, {"commandId", 109.0},
                                     {"password", std::string("It's")}, {"flag", 0.0}}));
    ASSERT_TRUE(m.Update("command", DbfFieldEquals("rowId", 1.0),
                         {{"flag", 9.0}, {"info", std::string("Ошибка инициализации DBFManager")}}));

    json dump = PeerJson({"dump", path});
    // The language byte follows the configured code page: 0x65 for 866, 0xC9 for 1251.
    EXPECT_EQ(dump["language"], c.languageByte);
    EXPECT_EQ(dump["count"], 2);
    ASSERT_EQ(dump["records"].size(), 2u);
    EXPECT_EQ(dump["records"][0]["FILENAME"], U("/srv/exch/товары.txt"));
    EXPECT_EQ(dump["records"][0]["FLAG"], 9);
    EXPECT_EQ(dump["records"][0]["INFO"], U("Ошибка инициализации DBFManager"));
    EXPECT_EQ(dump["records"][1]["PASSWORD"], "It's");
    // eqId was left out of the insert, and the peer sees it as null, not as 0.
    EXPECT_EQ(dump["records"][1]["EQID"], nullptr);

    // The peer appends and changes a row in place with its own library; we see both.
    Peer({"append", path, U(R"([[3, 1, 0, "", 111, "", 0, "Смена"]])")});
    // The peer counts records from 0, so this changes the row with rowId 2, whose flag goes from 0
    // to 1.
    Peer({"update", path, "1", "flag", "1"});
    // This dump keys fields by their names in lower case, the other one in upper case.
    json rows = PeerJson({"dumpdbf", path});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["info"], U("Ошибка инициализации DBFManager"));
    ASSERT_TRUE(m.Select("command", {}, "rowId"));
    std::vector<std::pair<long, std::string>> seen;
    while (m.Fetch()) {
        // Reset for each row, so a failed read shows as -1 instead of repeating the previous row's
        // flag.
        long flag = -1;
        std::string info;
        m.GetDataByName("flag", flag);
        m.GetDataByName("info", info, 251);
        seen.emplace_back(flag, info);
    }
    m.CloseCursor();
    const std::vector<std::pair<long, std::string>> expected = {
        {9, "Ошибка инициализации DBFManager"}, {1, ""}, {0, "Смена"}};
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(CodePages, DbfInterop,
                         ::testing::Values(CodePageCase{866, "cp866", 0x65}, CodePageCase{1251, "cp1251", 0xC9}),
                         [](const auto& info) { return "Cp" + std::to_string(info.param.codePage); });

class DbfSharedFile : public ::testing::Test {
protected:
    void SetUp() override {
        auto fields = CommandFields();
        ASSERT_TRUE(CreateDbfFile(dir / "command", fields, 0));
        for (double id : {1.0, 2.0, 3.0})
            ASSERT_TRUE(m.Insert("command", {{"rowId", id}, {"serverId", 1.0}, {"flag", 0.0}}));
    }
    void TearDown() override { ClearTimeouts(); }
    // Reads through the peer, so results do not depend on the server's own reader.
    std::vector<json> Records() { return PeerJson({"dump", path})["records"].get<std::vector<json>>(); }

    TempDir dir;
    LogCapture log{dir};
    // Declared before m, so the configuration is in place when m is built and outlives it.
    DbfCodePageSetting setting{1251};
    const std::string path = dir / "command.dbf";
    CDBFManager m{dir.Path()};
};

TEST_F(DbfSharedFile, UpdateWaitsForTheRecordLockOfAnotherProgram) {
    // The peer holds record 2 (rowId 2) and writes flag 2 into its own copy of it when released.
    LockHolder peer(dir, path, kHeader + kRecord, kRecord, {std::to_string(kFlagOffset), "2"});
    ASSERT_TRUE(peer.Locked());
    bool updated = false;
    // Only this thread uses m and updated until the join.
    std::thread writer([&] {
        updated = m.Update("command", DbfFieldEquals("rowId", 2.0), {{"info", std::string("Чек: 7")}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // let the update reach the lock
    EXPECT_EQ(peer.Release(), 0);
    writer.join();
    ASSERT_TRUE(updated) << m.LastError();
    // Neither write is lost: ours was made after the peer's, on the record as the peer left it.
    auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    // Would be 0 if the update wrote back a record image read before it got the lock.
    EXPECT_EQ(records[1]["FLAG"], 2);
    EXPECT_EQ(records[1]["INFO"], U("Чек: 7"));
    EXPECT_EQ(records[0]["FLAG"], 0);
}

TEST_F(DbfSharedFile, LocksHeldTooLongFailTheOperationAndChangeNothing) {
    // Shortens the lock wait so that blocked calls fail soon; TearDown clears it.
    SetTimeout("dbf.lock", 300);
    const std::string before = ReadFile(path);
    {
        // These 32 bytes include the record count, which an append has to change. The end of the
        // block releases the lock and waits for the peer to exit.
        LockHolder peer(dir, path, 0, 32);   // the header: appends wait
        ASSERT_TRUE(peer.Locked());
        EXPECT_FALSE(m.Insert("command", {{"rowId", 4.0}}));
        EXPECT_TRUE(log.Has("[DBFManager] (ODBC error: HYT00): "));
        auto fields = CommandFields();
        EXPECT_FALSE(CreateDbfFile(path, fields, 0));   // in use: not replaced
        EXPECT_TRUE(log.Has("[DBFManager] Ошибка создание файла \"" + path + "\"."));
    }
    {
        LockHolder peer(dir, path, kHeader + 2 * kRecord, kRecord);   // record 3: readers wait
        ASSERT_TRUE(peer.Locked());
        ASSERT_TRUE(m.Select("command"));
        EXPECT_TRUE(m.Fetch());
        EXPECT_TRUE(m.Fetch());
        // False here means failure, not the end of the table; the error text tells the two apart.
        EXPECT_FALSE(m.Fetch());
        EXPECT_FALSE(m.LastError().empty());
        m.CloseCursor();
        // The empty condition takes in all three records. Records 1 and 2 are not locked, yet the
        // comparison below requires them unchanged too.
        EXPECT_FALSE(m.Update("command", {}, {{"flag", 1.0}}));
        EXPECT_FALSE(m.DropTable("command"));
    }
    // Compares the records only; the header's record count, four little-endian bytes at offset 4,
    // is checked separately.
    EXPECT_EQ(ReadFile(path).substr(kHeader), before.substr(kHeader));
    EXPECT_EQ(Le(ReadFile(path), 4, 4), 3u);
}

TEST_F(DbfSharedFile, AppendsOfBothProgramsAtOnceAreAllKept) {
    constexpr int kEach = 40;
    BackgroundProcess peer(PeerCommand({"appendmany", path, std::to_string(kEach), "password", "p"}));
    for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(m.Insert("command", {{"rowId", 100.0 + i}, {"password", "c" + std::to_string(i)}}))
            << m.LastError();
    // The dump must wait until the peer has finished its appends.
    ASSERT_EQ(peer.Wait(std::chrono::seconds(60)), 0) << peer.Output();
    json dump = PeerJson({"dump", path});
    EXPECT_EQ(dump["count"], 3 + 2 * kEach);
    // Sets of distinct passwords reveal a row that was overwritten or stored twice, which the
    // total of 3 + 80 = 83 alone could hide.
    std::set<std::string> ours, theirs;
    for (const auto& r : dump["records"]) {
        // The number check comes first because get<int> throws on a null rowId. The three rows
        // from SetUp, with rowId 1 to 3 and no password, land in neither set.
        if (r["ROWID"].is_number() && r["ROWID"].get<int>() >= 100) ours.insert(r["PASSWORD"].get<std::string>());
        else if (r["PASSWORD"].get<std::string>().starts_with("p")) theirs.insert(r["PASSWORD"].get<std::string>());
    }
    EXPECT_EQ(ours.size(), size_t(kEach));
    EXPECT_EQ(theirs.size(), size_t(kEach));
    // And we count them all as well.
    ASSERT_TRUE(m.Select("command"));
    int n = 0;
    while (m.Fetch()) ++n;
    EXPECT_EQ(n, 3 + 2 * kEach);
}
