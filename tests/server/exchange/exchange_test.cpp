// The exchange's rows: which are taken and in what order, how they end, the command file the
// server makes, the log, data file names, and rows another program holds locked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/dbf_table.h"
#include "common/fault_point.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "common/registry.h"
#include "platform/owned_name.h"
#include "server/exchange/dbf_command.h"
#include "tests/server/exchange/cmdfile_fixture.h"

namespace {

const char* const kGoodsLayout = "sectionId C(4); plu C(18); pluName C(60); price N(13,2); q N(13,3)";

struct FileCase {
    const char* fileName;
    const char* folder;   // under the command folder "/x"
    const char* table;
    bool inside;
};

// command.dbf of the folder (made when missing) with `rows` rows of command 99 carried out.
void FinishedRows(const std::string& folder, long rows) {
    ASSERT_TRUE(EnsureCommandFile(Utf8ToCp1251(folder)));
    CDbfTable table;
    DbfError error;
    ASSERT_TRUE(table.Open(folder + "/command.dbf", true, 866, error)) << error.message;
    for (long rowId = 1; rowId <= rows; ++rowId)
        ASSERT_TRUE(table.Append({double(rowId), 1.0, 0.0, DbfValue{}, 99.0, DbfValue{}, 1.0, DbfValue{}}, error))
            << error.message;
}

}  // namespace

TEST(DataFileName, TakenUnderTheCommandFolder) {
    const FileCase cases[] = {
        {"goods", "/x/", "goods", true},
        {"goods.txt", "/x/", "goods", true},
        {"exch\\goods.txt", "/x/exch/", "goods", true},
        {"exch/d.1/goods", "/x/exch/d.1/", "goods", true},
        {"D:\\Exch\\goods.txt", "/x/", "goods", false},
        {"/etc/passwd", "/x/", "passwd", false},
        {"../goods", "/x/", "goods", false},
        {"exch/../../goods.dbf", "/x/", "goods", false},
        {"..", "/x/", ".", false},
    };
    for (const FileCase& c : cases) {
        const DbfDataFile f = ResolveDataFile(c.fileName, "/x");
        EXPECT_EQ(f.folder, c.folder) << c.fileName;
        EXPECT_EQ(f.table, c.table) << c.fileName;
        EXPECT_EQ(f.path, std::string(c.folder) + c.table + ".dbf") << c.fileName;
        EXPECT_EQ(f.inside, c.inside) << c.fileName;
    }
}

using Exchange = CmdFileTest;

TEST_P(Exchange, CommandFileIsMadeWithItsFieldsInTheConfiguredCodePage) {
    ASSERT_TRUE(WaitFor([&] { return FileExists(InFolder("command.dbf")); }));
    const std::string bytes = ReadFile(InFolder("command.dbf"));
    ASSERT_EQ(bytes.size(), 32u * 8 + 33);
    EXPECT_EQ(uint8_t(bytes[0]), 3);
    EXPECT_EQ(uint8_t(bytes[8]) | uint8_t(bytes[9]) << 8, 289);
    EXPECT_EQ(uint8_t(bytes[10]) | uint8_t(bytes[11]) << 8, 538);
    EXPECT_EQ(uint8_t(bytes[29]), 0x65);
    EXPECT_EQ(uint8_t(bytes.back()), 0x0D);
    const json file = Dump(InFolder("command.dbf"));
    EXPECT_EQ(file["fields"], json::parse(R"([["ROWID","N",10,0],["SERVERID","N",3,0],["EQID","N",10,0],
        ["PASSWORD","C",10,0],["COMMANDID","N",3,0],["FILENAME","C",250,0],["FLAG","N",1,0],["INFO","C",250,0]])"));
}

// An outside program may make command.dbf itself, with its rows in it, while the server is making
// the empty one: here the moment after the server looked for the file and before its own appears.
// The program's table stays as it wrote it, and its rows are carried out.
TEST_P(Exchange, ACommandTableMadeByAnotherProgramWhileTheServerMakesItKeepsItsRows) {
    StopThread();
    ::unlink(InFolder("command.dbf").c_str());
    const std::string held = InFolder("making");
    struct Disarm {
        std::string held;
        ~Disarm() {
            ArmFaultPoint("");
            ::unlink(held.c_str());
        }
    } disarm{held};
    ArmFaultPoint("dbf.create=hold:" + held);
    ASSERT_TRUE(StartThread());
    ASSERT_TRUE(WaitFor([&] { return FileExists(held); }, std::chrono::seconds(30)));
    RunPeer({"table", InFolder("command.dbf"),
             "rowId N(10,0); serverId N(3,0); eqId N(10,0); password C(10); commandId N(3,0); fileName C(250); "
             "flag N(1,0); info C(250)",
             "cp866",
             json::array({json::array({1, 1, 0, "", 99, "", 0, ""}), json::array({2, 1, 0, "", 99, "", 0, ""})})
                 .dump()});
    ArmFaultPoint("");
    ASSERT_EQ(::unlink(held.c_str()), 0);

    const json ended = Wait({1, 2});
    ASSERT_EQ(ended.size(), 2u) << LogText();
    for (const json& row : ended) EXPECT_EQ(row["flag"], 1);
    EXPECT_EQ(LogText().find("command.dbf"), std::string::npos) << LogText();
}

TEST_P(Exchange, RowsRunInRowIdOrderAndOtherServersRowsStay) {
    // One row per call, the calls half a second apart here.
    SetTimeout("cmdfile.poll", 250);
    DataFile("keep.dbf", kGoodsLayout, json::array());
    Command(json::array({Row(5, 99), Row(3, 99, "keep"), Row(4, 99, "", 0, "", 2)}));
    const json ended = Wait({5, 3});
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0]["rowid"], 3);
    EXPECT_EQ(ended[1]["rowid"], 5);
    EXPECT_GT(ended[1]["ended"].get<double>() - ended[0]["ended"].get<double>(), 0.3);
    for (const json& r : ended) {
        EXPECT_EQ(r["flag"], 1);   // an unknown command is done with nothing to say
        EXPECT_EQ(r["info"], "");
    }
    EXPECT_TRUE(FileExists(InFolder("keep.dbf")));
    // The row of server 2 is never taken.
    EXPECT_TRUE(Wait({4}, 1).empty());
    EXPECT_EQ(Dump(InFolder("command.dbf"))["records"][2]["flag"], 0);
}

// A long command table is read again only where it changed: a row appended at its end is carried
// out, and so is a row that another program sets back to new in its middle (sent again), once
// the table has stood still long enough for its unchanged times to count.
TEST_P(Exchange, RowsAppendedToALongTableOrSentAgainInItsMiddleAreCarriedOut) {
    StopThread();
    SetTimeout("dbf.settle", 50);
    const std::string commands = InFolder("command.dbf");
    ASSERT_NO_FATAL_FAILURE(FinishedRows(Folder(), 20000));
    ASSERT_TRUE(StartThread());
    Command(json::array({Row(20001, 99)}));
    ASSERT_TRUE(WaitFor([&] { return ReadCommandRow(commands, 20000).flag == '1'; }, std::chrono::seconds(30)));
    // Polls that find the table as it was meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Sent again as a command for a device that is not there, whose outcome tells it was carried out.
    RunPeer({"poke", commands, "10000", "commandId", "111"});
    RunPeer({"poke", commands, "10000", "flag", "0"});
    EXPECT_TRUE(WaitFor([&] { return ReadCommandRow(commands, 10000).flag == '9'; }, std::chrono::seconds(30)));
    EXPECT_EQ(ReadCommandRow(commands, 10000).info, "Оборудование неизвестно.");
    EXPECT_EQ(ReadCommandRow(commands, 10000).rowId, "10001");
}

// A command table whose times lie ahead of the server's clock (its writer's clock runs fast) is
// read whole only until it has stood still: rows appended with the writer's times, and a row sent
// again in its middle whose modification time is then put back as it was, are still carried out.
TEST_P(Exchange, RowsOfATableWhoseTimesLieAheadAreCarriedOut) {
    StopThread();
    SetTimeout("dbf.settle", 50);
    const std::string commands = InFolder("command.dbf");
    ASSERT_NO_FATAL_FAILURE(FinishedRows(Folder(), 2000));
    const time_t hourAhead = std::time(nullptr) + 3600;
    auto modified = [&](time_t at) {
        const timespec times[2] = {{0, UTIME_OMIT}, {at, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, commands.c_str(), times, 0), 0);
    };
    modified(hourAhead);
    ASSERT_TRUE(StartThread());
    // Polls that find the table as it was meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Command(json::array({Row(2001, 99)}));
    modified(hourAhead + 1);
    ASSERT_TRUE(WaitFor([&] { return ReadCommandRow(commands, 2000).flag == '1'; }, std::chrono::seconds(30)));

    modified(hourAhead + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RunPeer({"poke", commands, "1000", "commandId", "111"});
    RunPeer({"poke", commands, "1000", "flag", "0"});
    modified(hourAhead + 2);
    EXPECT_TRUE(WaitFor([&] { return ReadCommandRow(commands, 1000).flag == '9'; }, std::chrono::seconds(30)));
    EXPECT_EQ(ReadCommandRow(commands, 1000).info, "Оборудование неизвестно.");
}

// The rows of this ServerId wait while the folder's claim ("ravlen.1.lock") is another server's:
// one of another computer (whose lock may not reach here) until its file is removed; a link in
// the claim's place is never followed. The server says so once and takes the rows as soon as the
// claim is gone. A record of this computer whose lock is free (a server that was killed) is taken
// over at once, and the server's stop clears its own.
TEST_P(Exchange, RowsClaimedByAnotherServerWaitUntilTheClaimIsGone) {
    StopThread();
    ASSERT_TRUE(EnsureCommandFile(Utf8ToCp1251(Folder())));
    const std::string claim = InFolder("ravlen.1.lock");
    const std::string folder8 = Utf8ToCp1251(Folder()), claim8 = Utf8ToCp1251(claim);
    TempDir outside;
    const std::string outsideFile = outside / "file";
    WriteFile(outsideFile, "outside\n");
    const std::string taken = "[DBFCommand] Команды с ServerId = 1 в папке '" + folder8 + "' выполняет этот сервер";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string told;
    } cases[] = {
        {"another computer's record", [&] { WriteFile(claim, "1 elsewhere 4242\n"); },
         "[DBFCommand] Команды с ServerId = 1 в папке '" + folder8 +
             "' выполняет другой сервер (компьютер elsewhere, процесс 4242). Этот сервер их не выполняет, пока тот "
             "работает. Если тот сервер не работает, удалите файл '" + claim8 + "'"},
        // Before, a record whose first field did not read was taken for none and the rows taken over,
        // and a process number past its field was read in part.
        {"a record that does not read", [&] { WriteFile(claim, "x elsewhere 4242\n"); },
         "[DBFCommand] Запись \"x elsewhere 4242\" файла '" + claim8 +
             "' не читается (ServerId, компьютер, номер процесса). Команды с ServerId = 1 этой папки не выполняются, "
             "пока файл не удален"},
        {"a process number past its field", [&] { WriteFile(claim, "1 elsewhere 4242x\n"); },
         "[DBFCommand] Запись \"1 elsewhere 4242x\" файла '" + claim8 +
             "' не читается (ServerId, компьютер, номер процесса). Команды с ServerId = 1 этой папки не выполняются, "
             "пока файл не удален"},
        {"a link", [&] { ASSERT_EQ(::symlink(outsideFile.c_str(), claim.c_str()), 0); },
         "[DBFCommand] Нет доступа к файлу " + claim8 +
             ": Too many levels of symbolic links. Команды с ServerId = 1 этой папки не выполняются"},
    };
    auto count = [&](const std::string& line) {
        const std::string log = LogText();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    long rowId = 0;
    for (const Case& c : cases) {
        ::unlink(claim.c_str());
        c.make();
        Command(json::array({Row(++rowId, 99)}));
        ASSERT_TRUE(StartThread());
        ASSERT_TRUE(WaitFor([&] { return count(c.told) == 1; })) << c.what << ": " << LogText();
        EXPECT_EQ(Dump(InFolder("command.dbf"))["records"][rowId - 1]["flag"], 0) << c.what;
        ASSERT_EQ(::unlink(claim.c_str()), 0);
        const json ended = Wait({rowId});
        ASSERT_EQ(ended.size(), 1u) << c.what;
        EXPECT_EQ(ended[0]["flag"], 1) << c.what;
        EXPECT_EQ(count(c.told), 1u) << c.what;
        EXPECT_EQ(count(taken), size_t(rowId)) << c.what;
        StopThread();
    }
    EXPECT_EQ(ReadFile(outsideFile), "outside\n");

    WriteFile(claim, "1 " + HostNamePart() + " 2147483647\n");   // no process has that id
    ASSERT_TRUE(StartThread());
    EXPECT_EQ(Carry(++rowId, 99).flag, 1);
    EXPECT_EQ(ReadFile(claim), "1 " + HostNamePart() + " " + std::to_string(::getpid()) + "\n");
    EXPECT_EQ(count(taken), std::size(cases));   // no wait before: taken over without a word
    StopThread();
    EXPECT_EQ(ReadFile(claim), "");
}

TEST_P(Exchange, RowsWithoutIdAndInterruptedRowsFail) {
    Command(json::array({Row(0, 31), Row(6, 31, "", 0, "", 1, 2)}));
    ASSERT_TRUE(WaitFor(
        [&] {
            const json r = Dump(InFolder("command.dbf"))["records"];
            return r.size() == 2 && r[0]["flag"] == 9 && r[1]["flag"] == 9;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200)));
    const json r = Dump(InFolder("command.dbf"))["records"];
    EXPECT_EQ(W(r[0]["info"]), "Пустой идентификатор команды. Поле RowId = 0 или пустое");
    EXPECT_EQ(W(r[1]["info"]), "Выполнение команды прервано");
}

TEST_P(Exchange, CommandLogKeepsPasswordsOut) {
    StopThread();
    ASSERT_EQ(RegSetDword(RegHive::LocalMachine, "SOFTWARE\\Kormin\\Ravlen", "DBFCommandLog", 1), RegStatus::Ok);
    ASSERT_TRUE(StartThread());
    const Outcome o = Carry(1, 109, "", kDevice, "Секрет42");
    EXPECT_EQ(o.flag, 1);
    const std::string log = LogText();
    EXPECT_NE(log.find("[DBFCommand] commandId = 109, fileName = '', eqId = 7, password = '***'. OK "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Секрет42"), std::string::npos);
}

TEST_P(Exchange, DataFilesOutsideTheFolderAreRefused) {
    TempDir outside;
    RunPeer({"table", outside / "goods.dbf", kGoodsLayout, "cp866", R"([["", "1", "x", 1, 1]])"});
    const std::string relative = "../" + outside.Path().substr(outside.Path().rfind('/') + 1) + "/goods";
    for (const std::string& name : {outside / "goods", relative}) {
        const Outcome o = Carry(name == relative ? 2 : 1, 10, Utf8ToCp1251(name));
        EXPECT_EQ(o.flag, 9);
        // Single quotes of an info text come back as double quotes.
        EXPECT_EQ(o.info, "Недопустимое имя файла \"" + Utf8ToCp1251(name) + "\"");
    }
    EXPECT_TRUE(FileExists(outside / "goods.dbf"));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 0);
    // Service texts are no file names: a slash in them is passed on.
    EXPECT_EQ(Carry(3, 210, "Итого: 1/2 ../..", kDevice).flag, 1);
    EXPECT_EQ(Calls(kDevice).back(), "Service(SEND_TODISPLAY:Итого: 1/2 ../..)");
}

TEST_P(Exchange, InfoTextsAreOneLine) {
    const Outcome o = Carry(1, 10, "/tmp/a\tb\r\nc");
    EXPECT_EQ(o.flag, 9);
    EXPECT_EQ(o.info, "Недопустимое имя файла \"/tmp/a b  c\"");
}

TEST_P(Exchange, SymbolicLinksInTheFolderLeadNowhereOutsideIt) {
    TempDir outside;
    RunPeer({"table", outside / "outside.dbf", kGoodsLayout, "cp866", R"([["", "1", "x", 1, 1]])"});
    RunPeer({"table", outside / "target.dbf", kGoodsLayout, "cp866", R"([["", "2", "y", 1, 1]])"});
    const std::string before = ReadFile(outside / "outside.dbf");
    ASSERT_EQ(::symlink(outside.Path().c_str(), InFolder("lnk").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "target.dbf").c_str(), InFolder("goods.dbf").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "made.dbf").c_str(), InFolder("made.dbf").c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(InFolder("real")));
    ASSERT_EQ(::symlink(outside.Path().c_str(), (std::filesystem::path(InFolder("real")) / "deeper").c_str()), 0);
    struct Case {
        long commandId;
        const char* fileName;
        const char* info;   // start of the info text
    } cases[] = {
        {11, "lnk/outside", "Недопустимое имя файла"},          // read, then deleted
        {70, "lnk/written", "Недопустимое имя файла"},          // an export written there
        {11, "real/deeper/outside", "Недопустимое имя файла"},  // a link further down
        {11, "goods", ""},                                      // the data file itself a link
        {40, "made", ""},                                       // an export into a dangling link
    };
    long rowId = 0;
    for (const Case& c : cases) {
        const Outcome o = Carry(++rowId, c.commandId, c.fileName);
        EXPECT_EQ(o.flag, 9) << c.fileName;
        EXPECT_EQ(o.info.rfind(c.info, 0), 0u) << c.fileName << ": " << o.info;
    }
    EXPECT_EQ(ReadFile(outside / "outside.dbf"), before);
    EXPECT_TRUE(FileExists(outside / "target.dbf"));
    EXPECT_FALSE(FileExists(outside / "written.dbf"));
    EXPECT_FALSE(FileExists(outside / "made.dbf"));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 0);
    // A real subfolder still serves.
    RunPeer({"table", std::filesystem::path(InFolder("real")) / "sub.dbf", kGoodsLayout, "cp866", R"([["", "3", "z", 1, 1]])"});
    EXPECT_EQ(Carry(++rowId, 11, "real/sub").flag, 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 1);
    EXPECT_TRUE(Gone("real/sub.dbf"));
}

TEST_P(Exchange, RowHeldByAnotherProgramWaitsForIt) {
    ASSERT_TRUE(WaitFor([&] { return FileExists(InFolder("command.dbf")); }));
    const std::string release = InFolder("release");
    // The outside program writes its row and keeps the record locked for a while.
    StopThread();
    Command(json::array({Row(1, 99)}));
    BackgroundProcess holder(PeerArgs({"hold", InFolder("command.dbf"), "289", "538", release}));
    ASSERT_TRUE(WaitFor([&] { return holder.Output().find("locked") != std::string::npos; }, std::chrono::seconds(30)));
    ASSERT_TRUE(StartThread());
    EXPECT_TRUE(Wait({1}, 1).empty());
    WriteFile(release, "");
    EXPECT_EQ(holder.Wait(std::chrono::seconds(30)), 0);
    const json ended = Wait({1});
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["flag"], 1);
}

TEST_P(Exchange, LockedDataFileFailsTheLoadAndStays) {
    DataFile("goods.dbf", kGoodsLayout, json::parse(R"([["", "1", "x", 1, 1]])"));
    const std::string release = InFolder("release");
    BackgroundProcess holder(PeerArgs({"hold", InFolder("goods.dbf"), "0", "0", release}));
    ASSERT_TRUE(WaitFor([&] { return holder.Output().find("locked") != std::string::npos; }, std::chrono::seconds(30)));
    const Outcome o = Carry(1, 10, "goods");
    WriteFile(release, "");
    holder.Wait(std::chrono::seconds(30));
    EXPECT_EQ(o.flag, 9);
    EXPECT_FALSE(o.info.empty());
    EXPECT_TRUE(FileExists(InFolder("goods.dbf")));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 0);
}

TEST_P(Exchange, UnreachableDatabaseFailsTheRow) {
    if (GetParam() != SqlBackend::Sqlite) GTEST_SKIP() << "one backend shows it";
    SetTimeout("sql.connect", 100);
    SetTimeout("sql.retry_pause", 10);
    const SqlSettings good = CurrentSqlSettings();
    SqlSettings broken = good;
    broken.serverName = "/nonexistent/folder";
    SetSqlSettings(broken);
    const Outcome o = Carry(1, 31);
    SetSqlSettings(good);
    EXPECT_EQ(o.flag, 9);
    EXPECT_EQ(o.info, "Ошибка инициализации SQLManager");
}

CMDFILE_BACKENDS(Exchange);
