// The exchange inside the real ravlen program: the server start runs the command-file thread
// when DBFCommands is on, and an outside program drives it through command.dbf.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <thread>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/dbf_table.h"
#include "common/format.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "common/registry.h"
#include "platform/owned_name.h"
#include "sql/database.h"
#include "server/exchange/working_file.h"
#include "tests/server/exchange/cmdfile_fixture.h"
#include "tests/support/db/test_database.h"
#include "tests/support/server/server_fixture.h"

namespace {

const char* const kGoodsLayout = "plu C(18); pluName C(60); price N(13,2); q N(13,3)";
const char* const kCommandLayout = "rowId N(10,0); serverId N(3,0); eqId N(10,0); password C(10); commandId N(3,0); "
                                   "fileName C(250); flag N(1,0); info C(250)";

void GoodsFile(const std::string& path, const std::string& plu, double q) {
    RunPeer({"table", path, kGoodsLayout, "cp866", json::array({json::array({plu, "x", 1, q})}).dump()});
}

// command.dbf as the outside program writes it before the server runs: rows of this server
// (rowId, commandId, fileName).
void CommandTable(const std::string& folder, const std::vector<std::tuple<long, long, std::string>>& rows) {
    json records = json::array();
    for (const auto& [rowId, commandId, fileName] : rows)
        records.push_back(json::array({rowId, 1, 0, "", commandId, fileName, 0, ""}));
    RunPeer({"table", folder + "/command.dbf", kCommandLayout, "cp866", records.dump()});
}

// The installed configuration runs the exchange in folder (made here unless it is there), data
// files in 866.
void TurnOnExchange(const std::string& folder, bool make = true) {
    if (make) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    const std::pair<const char*, const char*> values[] = {
        {"DBFCommands", "1"}, {"DBFCodePage", "866"}, {"CommandFilePath", folder.c_str()}};
    for (const auto& [name, value] : values)
        ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, name, value), RegStatus::Ok);
}

}  // namespace

TEST(CommandFileServer, RowsAreCarriedOutByTheRunningServer) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    const std::string folder = install.Root() / "exchange";
    ASSERT_NO_FATAL_FAILURE(TurnOnExchange(folder));
    ASSERT_EQ(RegSetDword(RegHive::LocalMachine, CRegConfig::kKey, "DBFCommandLog", 1), RegStatus::Ok);
    install.AddTimeouts("cmdfile.poll=20");
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install.LogFile());

    RunPeer({"table", folder + "/goods.dbf", "plu C(18); pluName C(60); price N(13,2); q N(13,3)", "cp866",
             json::array({json::array({"77", U("Печенье"), 3.5, 10})}).dump()});
    const json rows = json::array({json{{"rowId", 1}, {"serverId", 1}, {"commandId", 10}, {"fileName", "goods"},
                                        {"password", ""}, {"eqId", 0}, {"flag", 0}},
                                   json{{"rowId", 2}, {"serverId", 1}, {"commandId", 111}, {"fileName", ""},
                                        {"password", "4321"}, {"eqId", 5}, {"flag", 0}}});
    RunPeer({"command", folder, rows.dump()});
    const json ended = PeerWait(folder, {1, 2}, 60);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0]["flag"], 1);
    EXPECT_EQ(ended[1]["flag"], 9);
    EXPECT_EQ(W(ended[1]["info"]), "Оборудование неизвестно.");
    EXPECT_TRUE(WaitFor([&] { return !FileExists(folder + "/goods.dbf"); }));   // right after the row is told
    EXPECT_EQ(install.Db().Scalar("SELECT pluName FROM plu WHERE plu = '77'"), "Печенье");
    EXPECT_TRUE(install.LogHas(
        "[DBFCommand] commandId = 111, fileName = '', eqId = 5, password = '***'. Ошибка: Оборудование неизвестно."));
    EXPECT_EQ(server->Stop(), 0);
}

TEST(CommandFileServer, AStopDuringALoadRollsItBackAndEndsTheRowInterrupted) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    const std::string folder = install.Root() / "exchange";
    ASSERT_NO_FATAL_FAILURE(TurnOnExchange(folder));
    // Without seeing the stop, the load would wait the whole lock time-out of the held record.
    install.AddTimeouts("cmdfile.poll=20,dbf.lock=600000");
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install.LogFile());

    json goods = json::array();
    for (int i = 0; i < 300; ++i) goods.push_back(json::array({std::to_string(1000 + i), "x", 1.5, 10}));
    RunPeer({"table", folder + "/goods.dbf", "plu C(18); pluName C(60); price N(13,2); q N(13,3)", "cp866",
             goods.dump()});
    // Header 32 * 4 + 33 bytes, records 1 + 18 + 60 + 13 + 13: the outside program still writes record 200.
    const std::string release = folder + "/release";
    BackgroundProcess holder(PeerArgs({"hold", folder + "/goods.dbf", std::to_string(161 + 200 * 105), "105", release}));
    ASSERT_TRUE(WaitFor([&] { return holder.Output().find("locked") != std::string::npos; }, std::chrono::seconds(30)));
    RunPeer({"command", folder,
             json::array({json{{"rowId", 1}, {"serverId", 1}, {"commandId", 11}, {"fileName", "goods"},
                               {"password", ""}, {"eqId", 0}, {"flag", 0}}})
                 .dump()});
    ASSERT_TRUE(WaitFor(
        [&] { return json::parse(RunPeer({"dump", folder + "/command.dbf"}))["records"][0]["flag"] == 2; },
        std::chrono::seconds(30)));

    EXPECT_EQ(server->Stop(std::chrono::seconds(60)), 0);
    const json row = json::parse(RunPeer({"dump", folder + "/command.dbf"}))["records"][0];
    EXPECT_EQ(row["flag"], 9);
    EXPECT_EQ(W(row["info"]), "Выполнение команды прервано");
    EXPECT_EQ(install.Db().Scalar("SELECT COUNT(*) FROM plu"), "0");
    EXPECT_TRUE(FileExists(folder + "/goods.dbf"));
    WriteFile(release, "");
    EXPECT_EQ(holder.Wait(std::chrono::seconds(30)), 0);
}

// The server killed in the moment after a load's commit, before the row was told: the restart
// answers the row from the database and the quantities are added once. Rows whose key is no
// whole number are refused where they stand; a key past 32 bits is carried as it is.
class CommandFileCrash : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override {
        install = std::make_unique<ServerInstall>(GetParam());
        if (!install->Ready()) {
            if (std::getenv("RAVLEN_TEST")) FAIL() << install->Why();
            GTEST_SKIP() << install->Why();
        }
        folder = install->Root() / "exchange";
        ASSERT_NO_FATAL_FAILURE(TurnOnExchange(folder));
        install->AddTimeouts("cmdfile.poll=20");
        ASSERT_TRUE(install->Db().Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, "
                                       "isMarkers, typeMarker) VALUES ('', '77', 'x', 1, 0, 2, 0, 0, 0, 0)"));
        GoodsFile(folder + "/goods.dbf", "77", 2);
    }
    double Stock() { return install->Db().Number("SELECT q FROM plu WHERE plu = '77'"); }
    std::string Commands() const { return folder + "/command.dbf"; }

    std::unique_ptr<ServerInstall> install;
    std::string folder;
};

TEST_P(CommandFileCrash, ALoadCommittedJustBeforeAKillIsDoneOnceAfterTheRestart) {
    GoodsFile(folder + "/other.dbf", "88", 5);
    CommandTable(folder, {{1, 10, "other"}, {2, 10, "other"}, {4294967296, 10, "goods"}});
    RunPeer({"poke", Commands(), "0", "rowId", "1.5"});
    RunPeer({"poke", Commands(), "1", "rowId", "abc"});

    auto crashed = install->Start({"RAVLEN_FAULT=cmdfile.commit=kill"});
    EXPECT_EQ(crashed->Wait(std::chrono::seconds(60)), 128 + SIGKILL);
    EXPECT_DOUBLE_EQ(Stock(), 4);
    EXPECT_EQ(ReadCommandRow(Commands(), 2).flag, '2');

    auto server = install->StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install->LogFile());
    ASSERT_TRUE(WaitFor([&] { return ReadCommandRow(Commands(), 2).flag != '2'; }, std::chrono::seconds(30)));
    const RawCommandRow done = ReadCommandRow(Commands(), 2);
    EXPECT_EQ(done.flag, '1');
    EXPECT_EQ(done.info, "");
    EXPECT_EQ(done.rowId, "4294967296");
    EXPECT_DOUBLE_EQ(Stock(), 4);
    // The file and then the record go once the row holds its outcome.
    EXPECT_TRUE(WaitFor([&] { return install->Db().Count("SELECT COUNT(*) FROM commandDone") == 0; },
                        std::chrono::seconds(10)));
    EXPECT_FALSE(FileExists(folder + "/goods.dbf"));

    EXPECT_EQ(ReadCommandRow(Commands(), 0).flag, '9');
    EXPECT_EQ(ReadCommandRow(Commands(), 0).rowId, "1.5");
    EXPECT_EQ(ReadCommandRow(Commands(), 1).flag, '9');
    EXPECT_EQ(ReadCommandRow(Commands(), 1).rowId, "abc");
    EXPECT_TRUE(FileExists(folder + "/other.dbf"));
    EXPECT_EQ(install->Db().Count("SELECT COUNT(*) FROM plu WHERE plu = '88'"), 0);
    EXPECT_EQ(server->Stop(), 0);
}

// The outside program, not waiting for the restart, sends the row again with the very file that
// was loaded: it is answered from the record, and the quantities are not added twice.
TEST_P(CommandFileCrash, ARowSentAgainWithTheFileThatWasLoadedIsNotLoadedTwice) {
    CommandTable(folder, {{5, 10, "goods"}});
    auto crashed = install->Start({"RAVLEN_FAULT=cmdfile.commit=kill"});
    EXPECT_EQ(crashed->Wait(std::chrono::seconds(60)), 128 + SIGKILL);
    EXPECT_DOUBLE_EQ(Stock(), 4);
    RunPeer({"poke", Commands(), "0", "flag", "0"});

    auto server = install->StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install->LogFile());
    ASSERT_TRUE(WaitFor([&] { return ReadCommandRow(Commands(), 0).flag == '1'; }, std::chrono::seconds(30)));
    EXPECT_DOUBLE_EQ(Stock(), 4);
    EXPECT_EQ(server->Stop(), 0);   // the file goes right after the row is told: by the stop, it has
    EXPECT_FALSE(FileExists(folder + "/goods.dbf"));
}

// The stop arrives while another program holds the row, so the outcome cannot be written before
// the server ends: the next start still reports the committed load as done.
TEST_P(CommandFileCrash, AStopWhileAnotherProgramHoldsTheRowStillEndsTheLoadDone) {
    CommandTable(folder, {{7, 10, "goods"}});
    const std::string committed = install->Root() / "go-on", released = install->Root() / "release";
    install->AddTimeouts("dbf.lock=600000");
    auto server = install->StartAndWait({"RAVLEN_FAULT=cmdfile.commit=wait:" + committed});
    ASSERT_TRUE(server) << ReadFile(install->LogFile());
    ASSERT_TRUE(WaitFor([&] { return Stock() == 4; }, std::chrono::seconds(30)));
    BackgroundProcess holder(PeerArgs({"hold", Commands(), "289", "538", released}));
    ASSERT_TRUE(WaitFor([&] { return holder.Output().find("locked") != std::string::npos; }, std::chrono::seconds(30)));
    server->Signal(SIGTERM);
    WriteFile(committed, "");
    EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(ReadCommandRow(Commands(), 0).flag, '2');
    WriteFile(released, "");
    EXPECT_EQ(holder.Wait(std::chrono::seconds(30)), 0);

    auto again = install->StartAndWait();
    ASSERT_TRUE(again) << ReadFile(install->LogFile());
    ASSERT_TRUE(WaitFor([&] { return ReadCommandRow(Commands(), 0).flag != '2'; }, std::chrono::seconds(30)));
    EXPECT_EQ(ReadCommandRow(Commands(), 0).flag, '1');
    EXPECT_DOUBLE_EQ(Stock(), 4);
    EXPECT_EQ(again->Stop(), 0);
    EXPECT_FALSE(FileExists(folder + "/goods.dbf"));
}

INSTANTIATE_TEST_SUITE_P(Backends, CommandFileCrash, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// A FIFO, a folder where a data file or command.dbf is looked for: each is refused at once,
// the rows after it run, and the server stops when told.
TEST(CommandFileServer, NoFolderEntryThatIsNoRegularFileHoldsTheServer) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    const std::string folder = install.Root() / "exchange";
    ASSERT_NO_FATAL_FAILURE(TurnOnExchange(folder));
    install.AddTimeouts("cmdfile.poll=20");
    ASSERT_EQ(::mkfifo((folder + "/fifo.dbf").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((folder + "/dir.dbf").c_str(), 0700), 0);
    GoodsFile(folder + "/goods.dbf", "77", 2);
    CommandTable(folder, {{1, 11, "fifo"}, {2, 11, "dir"}, {3, 10, "goods"}});
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install.LogFile());

    const json ended = PeerWait(folder, {1, 2, 3}, 30);
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[0]["flag"], 9);
    EXPECT_EQ(W(ended[0]["info"]), "Файл \"fifo.dbf\" не является обычным файлом");
    EXPECT_EQ(ended[1]["flag"], 9);
    EXPECT_EQ(W(ended[1]["info"]), "Файл \"dir.dbf\" не является обычным файлом");
    EXPECT_EQ(ended[2]["flag"], 1);

    // Put in place in one step: a server that found no command table would make a new one.
    ASSERT_EQ(::mkfifo((folder + "/command.fifo").c_str(), 0600), 0);
    ASSERT_EQ(::rename((folder + "/command.fifo").c_str(), (folder + "/command.dbf").c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return install.LogHas("[DBFManager] (ODBC error: HY000): Файл 'command.dbf' не является обычным файлом"); },
                        std::chrono::seconds(10)));
    EXPECT_EQ(server->Stop(std::chrono::seconds(10)), 0);
}

// An export is written under a working name made of the host, the server's process id and a
// count, then renamed into place. Another program that put a hard link there, or a file a killed server left
// under that name, is never written through: the outside file keeps its bytes.
TEST(CommandFileServer, AnExportNeverWritesThroughAFileFoundAtItsWorkingName) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    const std::string folder = install.Root() / "exchange";
    ASSERT_NO_FATAL_FAILURE(TurnOnExchange(folder));
    install.AddTimeouts("cmdfile.poll=20");
    ASSERT_TRUE(install.Db().Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, "
                                  "isMarkers, typeMarker) VALUES ('', '42', 'x', 1, 0, 2, 0, 0, 0, 0)"));
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install.LogFile());
    const std::string outside = install.Root() / "outside.dbf";
    GoodsFile(outside, "1", 1);
    const std::string before = ReadFile(outside);
    for (int n : {0, 1}) {   // the working names of this server's first two exports
        const std::string name = folder + "/" + ExportWorkingName("goods", server->Pid(), unsigned(n));
        ASSERT_EQ(::link(outside.c_str(), name.c_str()), 0);
    }
    CommandTable(folder, {{1, 40, "goods"}, {2, 40, "goods"}});

    const json ended = PeerWait(folder, {1, 2}, 30);
    ASSERT_EQ(ended.size(), 2u);
    for (const json& row : ended) EXPECT_EQ(row["flag"], 1) << W(row["info"]);
    EXPECT_TRUE(ReadFile(outside) == before) << "the outside file was written";
    const json exported = json::parse(RunPeer({"dump", folder + "/goods.dbf"}));
    ASSERT_EQ(exported["records"].size(), 1u);
    EXPECT_EQ(exported["records"][0]["plu"], "42");
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);   // no name in the folder leads to it any more
    EXPECT_EQ(server->Stop(), 0);
}

namespace {

// The entries of a folder whose names begin with prefix.
std::vector<std::string> EntriesStarting(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind(prefix, 0) == 0) names.push_back(e.path().filename().string());
    return names;
}

// The pid of a process that has ended.
pid_t EndedPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace

// The server killed in the middle of a long export leaves its working file, which no program
// that takes *.dbf mistakes for the table, and the next start of a server on this host removes
// it. Working files of processes that still run, or of another host, stay; an export sweeps its
// own folder first.
TEST(CommandFileServer, AnExportCutOffByAKillLeavesNoTableAndItsWorkingFileGoesAtTheNextStart) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    const std::string folder = install.Root() / "exchange";
    ASSERT_NO_FATAL_FAILURE(TurnOnExchange(folder));
    install.AddTimeouts("cmdfile.poll=20");
    ASSERT_TRUE(install.Db().Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
        "INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
        "SELECT '', CAST(100000 + i AS TEXT), 'Товар ' || i, 1.5, 1, 2, 0, 0, 0, 0 FROM n"));
    ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0755), 0);
    const pid_t ended = EndedPid();
    const std::string deadHere = ExportWorkingName("old", ended, 3), running = ExportWorkingName("run", ::getpid(), 0),
                      deadInSub = "sub/" + ExportWorkingName("clients", ended, 0);
    std::string otherHost = ExportWorkingName("far", ended, 0);
    otherHost.replace(otherHost.find('~'), otherHost.find('~', otherHost.find('~') + 1) - otherHost.find('~'), "~elsewhere");
    for (const std::string& name : {deadHere, running, otherHost, deadInSub}) WriteFile(folder + "/" + name, "x");
    CommandTable(folder, {{1, 40, "goods"}});

    auto server = install.Start();
    // The working file in place, and the temporary name its header was made under gone again:
    // the kill cuts the export off in its middle, not in the instant the file is made.
    std::vector<std::string> working;
    ASSERT_TRUE(WaitFor([&] {
        working = EntriesStarting(folder, "goods~");
        return working.size() == 1 && working[0].size() > 5 && working[0].substr(working[0].size() - 5) == ".part";
    }, std::chrono::seconds(60))) << ReadFile(install.LogFile());
    server->Signal(SIGKILL);
    EXPECT_EQ(server->Wait(std::chrono::seconds(30)), 128 + SIGKILL);
    EXPECT_FALSE(FileExists(folder + "/" + deadHere)) << "swept at the start";
    ASSERT_EQ(EntriesStarting(folder, "goods~"), working);
    EXPECT_NE(working[0].substr(working[0].size() - 4), ".dbf") << working[0];
    EXPECT_FALSE(FileExists(folder + "/goods.dbf"));

    auto again = install.StartAndWait();
    ASSERT_TRUE(again) << ReadFile(install.LogFile());
    EXPECT_TRUE(WaitFor([&] { return EntriesStarting(folder, "goods~").empty(); }, std::chrono::seconds(30)))
        << working[0];
    // The file goes first, its log line right after.
    EXPECT_TRUE(WaitFor([&] {
        return install.LogHas("[DBFCommand] Удалён файл '" + Utf8ToCp1251(working[0]) +
                              "', оставленный прерванной выгрузкой (процесс " + std::to_string(server->Pid()) + ")");
    }, std::chrono::seconds(10)));
    const json ended1 = PeerWait(folder, {1}, 30);
    ASSERT_EQ(ended1.size(), 1u);
    EXPECT_EQ(ended1[0]["flag"], 9);
    EXPECT_EQ(W(ended1[0]["info"]), "Выполнение команды прервано");

    RunPeer({"command", folder,
             json::array({json{{"rowId", 2}, {"serverId", 1}, {"commandId", 70}, {"fileName", "sub/clients"},
                               {"password", ""}, {"eqId", 0}, {"flag", 0}}})
                 .dump()});
    const json ended2 = PeerWait(folder, {2}, 30);
    ASSERT_EQ(ended2.size(), 1u);
    EXPECT_EQ(ended2[0]["flag"], 1) << W(ended2[0]["info"]);
    EXPECT_TRUE(FileExists(folder + "/sub/clients.dbf"));
    EXPECT_FALSE(FileExists(folder + "/" + deadInSub)) << "swept before the export";
    EXPECT_TRUE(FileExists(folder + "/" + running));
    EXPECT_TRUE(FileExists(folder + "/" + otherHost));
    EXPECT_EQ(again->Stop(), 0);
}

// A kill in the instant a new table file is made (its header written under a temporary name,
// not yet linked into place) leaves that temporary, named after the host and the process; the
// next start of a server on this host removes it, as it removes an export's working file. One of
// a process that still runs stays.
TEST(CommandFileServer, ATableFileCutOffByAKillWhileItIsMadeGoesAtTheNextStart) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    const std::string folder = install.Root() / "exchange";
    ASSERT_NO_FATAL_FAILURE(TurnOnExchange(folder));
    install.AddTimeouts("cmdfile.poll=20");
    const std::string running = OwnedName("made.dbf", ::getpid(), 0, kDbfTemporaryEnding);
    WriteFile(folder + "/" + running, "x");
    CommandTable(folder, {{1, 70, "clients"}});

    auto killed = install.Start({"RAVLEN_FAULT=dbf.create=kill"});
    EXPECT_EQ(killed->Wait(std::chrono::seconds(60)), 128 + SIGKILL);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind("clients~", 0) == 0) left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 1u) << ReadFile(install.LogFile());
    EXPECT_EQ(left[0].substr(left[0].size() - 4), ".new") << left[0];

    auto again = install.StartAndWait();
    ASSERT_TRUE(again) << ReadFile(install.LogFile());
    const json ended = PeerWait(folder, {1}, 30);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(W(ended[0]["info"]), "Выполнение команды прервано");
    EXPECT_FALSE(FileExists(folder + "/" + left[0]));
    EXPECT_TRUE(install.LogHas("[DBFCommand] Удалён файл '" + Utf8ToCp1251(left[0]) +
                               "', оставленный прерванным созданием таблицы (процесс " +
                               std::to_string(killed->Pid()) + ")"));
    EXPECT_TRUE(FileExists(folder + "/" + running));
    EXPECT_EQ(again->Stop(), 0);
}

// Two servers of separate installations left at the same ServerId on one command folder. The
// second, started while the first is held inside a load (its row at 2), leaves that row to it and
// says so in its log, once; the row ends as the first one's load ends, done once. When the first
// has stopped, the second carries out the folder's rows.
// An exchange folder that is not there when the server starts (a share mounted later) is named
// on standard error and stops no start; the log names the folder, not a driver, when the thread
// first meets it and then once per log.repeat however often it polls, and tells its return once.
TEST(CommandFileServer, AMissingFolderIsLoggedOncePerMinuteAndItsReturnOnce) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    const std::string folder = install.Root() / "exchange";
    ASSERT_NO_FATAL_FAILURE(TurnOnExchange(folder, false));
    // A poll every 40 ms: some 25 a second, where the log may take one line a second.
    install.AddTimeouts("cmdfile.poll=20,log.repeat=1000");
    const std::string folder8 = Utf8ToCp1251(folder) + "/";   // as the configuration keeps it
    const std::string missing = "[DBFManager] Папка '" + folder8 + "' не найдена";
    const std::string back = "[DBFCommand] Папка командного файла '" + folder8 + "' снова доступна";
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install.LogFile());
    EXPECT_NE(server->Output().find("CommandFilePath"), std::string::npos) << server->Output();
    EXPECT_NE(server->Output().find(folder), std::string::npos) << server->Output();

    ASSERT_TRUE(WaitFor([&] { return install.LogCount(missing) >= 2; }, std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    const size_t seen = install.LogCount(missing);
    const auto since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    EXPECT_LE(install.LogCount(missing) - seen, size_t(waited.count() / 1000 + 1)) << ReadFile(install.LogFile());
    for (const std::string& line : install.LogTexts()) EXPECT_EQ(line.find("ODBC"), std::string::npos) << line;
    EXPECT_FALSE(install.LogHas(back));

    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(WaitFor([&] { return FileExists(folder + "/command.dbf") && install.LogHas(back); },
                        std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    const size_t told = install.LogCount(missing);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(install.LogCount(back), 1u);
    EXPECT_EQ(install.LogCount(missing), told);
    EXPECT_EQ(server->Stop(), 0);
}

TEST(CommandFileServer, ASecondServerOfTheSameServerIdLeavesTheFolderToTheOneRunning) {
    ServerInstall first(SqlBackend::Sqlite);
    ASSERT_TRUE(first.Ready()) << first.Why();
    const std::string folder = first.Root() / "exchange", commands = folder + "/command.dbf";
    ASSERT_NO_FATAL_FAILURE(TurnOnExchange(folder));
    first.AddTimeouts("cmdfile.poll=20");
    GoodsFile(folder + "/goods.dbf", "77", 2);
    CommandTable(folder, {{1, 10, "goods"}});
    const std::string committed = first.Root() / "go-on";
    auto running = first.StartAndWait({"RAVLEN_FAULT=cmdfile.commit=wait:" + committed});
    ASSERT_TRUE(running) << ReadFile(first.LogFile());
    // Held right after its commit, the row still at 2.
    ASSERT_TRUE(WaitFor([&] { return first.Db().Count("SELECT COUNT(*) FROM plu") == 1; }, std::chrono::seconds(30)));
    ASSERT_EQ(ReadCommandRow(commands, 0).flag, '2');

    ServerInstall second(SqlBackend::Sqlite);   // the settings written from here on are its own
    ASSERT_TRUE(second.Ready()) << second.Why();
    ASSERT_NO_FATAL_FAILURE(TurnOnExchange(folder, false));
    second.AddTimeouts("cmdfile.poll=20");
    const std::string folder8 = Utf8ToCp1251(folder) + "/";   // as the configuration keeps it
    const std::string told = Format("[DBFCommand] Команды с ServerId = 1 в папке '%s' выполняет другой сервер "
                                    "(компьютер %s, процесс %d). Этот сервер их не выполняет, пока тот работает",
                                    folder8.c_str(), HostNamePart().c_str(), running->Pid());
    auto other = second.StartAndWait();
    ASSERT_TRUE(other) << ReadFile(second.LogFile());
    // Its first poll meets the running one (before, it called the row interrupted).
    ASSERT_TRUE(WaitFor([&] { return second.LogHas(told) || ReadCommandRow(commands, 0).flag != '2'; },
                        std::chrono::seconds(30)))
        << ReadFile(second.LogFile());
    EXPECT_TRUE(second.LogHas(told)) << ReadFile(second.LogFile());
    EXPECT_EQ(ReadCommandRow(commands, 0).flag, '2');

    WriteFile(committed, "");
    ASSERT_TRUE(WaitFor([&] { return ReadCommandRow(commands, 0).flag != '2'; }, std::chrono::seconds(30)));
    EXPECT_EQ(ReadCommandRow(commands, 0).flag, '1');
    EXPECT_EQ(ReadCommandRow(commands, 0).info, "");
    EXPECT_DOUBLE_EQ(first.Db().Number("SELECT q FROM plu WHERE plu = '77'"), 2);
    EXPECT_EQ(second.Db().Count("SELECT COUNT(*) FROM plu"), 0);
    EXPECT_EQ(second.LogCount(told), 1u);

    EXPECT_EQ(running->Stop(), 0);
    RunPeer({"command", folder,
             json::array({json{{"rowId", 2}, {"serverId", 1}, {"commandId", 99}, {"fileName", ""},
                               {"password", ""}, {"eqId", 0}, {"flag", 0}}})
                 .dump()});
    const json ended = PeerWait(folder, {2}, 30);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["flag"], 1);
    EXPECT_TRUE(second.LogHas("[DBFCommand] Команды с ServerId = 1 в папке '" + folder8 + "' выполняет этот сервер"))
        << ReadFile(second.LogFile());
    EXPECT_EQ(ReadFile(folder + "/ravlen.1.lock"), Format("1 %s %d\n", HostNamePart().c_str(), other->Pid()));
    EXPECT_EQ(other->Stop(), 0);
}

// The disk is full (the write-ahead log can take nothing): at the commit of a small load, or in
// the middle of a large one, where SQLite ends the transaction by itself. The row names the
// cause, nothing of the load is stored, and the log tells the failure once, without what the
// clean-up meets after it (no transaction left to roll back or to commit).
TEST(CommandFileServer, ALoadOnAFullDiskNamesTheCauseAndLogsItOnce) {
    const struct {
        int rows;
        const char* info;
    } cases[] = {{1, "SQLite error: [SQLite]database or disk is full (13)"},
                 {20000, "SQLite error: [SQLite]database or disk is full (13)"}};
    for (const auto& c : cases) {
        ServerInstall install(SqlBackend::Sqlite);
        ASSERT_TRUE(install.Ready()) << install.Why();
        // The server's database in a folder of its own, with no connection of this process open on it.
        TestDatabase full(TestBackend::Sqlite, TestDbPlace::OwnFolder);
        {
            ISqlDbLib lib(full.Settings());
            ASSERT_TRUE(lib.Connected()) << LastSqlError();
            ASSERT_TRUE(CRavlSchema().CreateSchema(lib)) << LastSqlError();
        }
        const std::string wal = full.SqliteFile() + "-wal";
        ASSERT_FALSE(FileExists(wal));
        if (::mknod(wal.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) != 0)   // the kernel's device that is always full
            GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
        SqlSettings settings = full.Settings();
        settings.create = false;
        WriteSqlSettings(settings);
        const std::string folder = install.Root() / "exchange";
        ASSERT_NO_FATAL_FAILURE(TurnOnExchange(folder));
        install.AddTimeouts("cmdfile.poll=20");
        {
            const std::vector<DbfField> fields = {{"plu", 'C', 18, 0}, {"pluName", 'C', 60, 0}, {"price", 'N', 13, 2},
                                                  {"q", 'N', 13, 3}};
            CDbfTable goods;
            DbfError error;
            ASSERT_TRUE(CDbfTable::Create(folder + "/goods.dbf", fields, DbfLanguageByte(866), error) &&
                        goods.Open(folder + "/goods.dbf", true, 866, error))
                << error.message;
            for (int i = 0; i < c.rows; ++i)
                ASSERT_TRUE(goods.Append({std::to_string(1000 + i), std::string(60, 'x'), 1.5, 2.0}, error));
        }
        CommandTable(folder, {{1, 10, "goods"}});
        auto server = install.StartAndWait();
        ASSERT_TRUE(server) << ReadFile(install.LogFile());
        const json ended = PeerWait(folder, {1}, 30);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0]["flag"], 9);
        EXPECT_EQ(W(ended[0]["info"]), c.info);
        EXPECT_TRUE(FileExists(folder + "/goods.dbf"));
        EXPECT_EQ(server->Stop(), 0);
        const std::string log = ReadFile(install.LogFile());
        size_t told = 0;
        for (const std::string& line : install.LogTexts())
            told += line.find("database or disk is full") != std::string::npos;
        EXPECT_EQ(told, 1u) << c.rows << " rows:\n" << log;
        EXPECT_EQ(log.find("no transaction is active"), std::string::npos) << c.rows << " rows:\n" << log;
        // The server's last connection may have removed it as it closed.
        ASSERT_TRUE(::unlink(wal.c_str()) == 0 || errno == ENOENT) << std::strerror(errno);
        const auto rows = full.Query("SELECT COUNT(*) FROM plu");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "0");
    }
}
