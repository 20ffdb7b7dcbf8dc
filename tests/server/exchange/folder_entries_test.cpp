// What other programs may put in the command folder besides plain data files: another name of
// command.dbf, a file replaced while it is read, a hard link to a file elsewhere, a link in the
// place of command.dbf, rows whose key is no whole number.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/text.h"
#include "common/timeouts.h"
#include "tests/server/exchange/cmdfile_fixture.h"

namespace {

const char* const kGoodsLayout = "sectionId C(4); plu C(18); pluName C(60); price N(13,2); q N(13,3)";
json Goods(const std::string& plu, double q) { return json::array({"", plu, "x", 1, q}); }

}  // namespace

using FolderEntries = CmdFileTest;

// command.dbf read as goods and deleted, or overwritten by an export, would lose every pending
// row, other servers' too: any name that leads to it is refused and the table stays as it is.
TEST_P(FolderEntries, TheCommandTableIsNoDataFileForAnyCommand) {
    ASSERT_TRUE(WaitFor([&] { return FileExists(InFolder("command.dbf")); }));
    Command(json::array({Row(900, 10, "goods", 0, "", 2)}));   // another server's row, waiting
    ASSERT_EQ(::link(InFolder("command.dbf").c_str(), InFolder("alias.dbf").c_str()), 0);
    struct Case {
        long commandId;
        const char* fileName;
    } cases[] = {{10, "command"}, {11, "COMMAND.TXT"}, {12, "Command"},  {14, "command.dbf"}, {50, "command"},
                 {60, "command"}, {40, "command"},     {70, "COMMAND"},  {20, "command"},     {21, "command"},
                 {22, "command"}, {85, "command"},     {11, "./command"}, {10, "alias"},      {40, "alias"}};
    long rowId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fileName) + " " + std::to_string(c.commandId));
        Command(json::array({Row(++rowId, c.commandId, c.fileName, kDevice)}));
        const json ended = Wait({rowId}, 10);
        ASSERT_EQ(ended.size(), 1u) << "the row did not end";
        EXPECT_EQ(ended[0]["flag"], 9);
        EXPECT_EQ(W(ended[0]["info"]), "Недопустимое имя файла \"" + std::string(c.fileName) + "\"");
        const json records = Dump(InFolder("command.dbf"))["records"];
        ASSERT_EQ(records.size(), size_t(rowId) + 1);
        EXPECT_EQ(records[0]["rowid"], 900);
        EXPECT_EQ(records[0]["flag"], 0);
    }
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client"), 0);
}

// The outside program renames a new file into the data file's place while the load still reads
// the old one: the load takes the rows it read, and the new file stays for a row of its own.
TEST_P(FolderEntries, ALoadDeletesOnlyTheFileItRead) {
    json rows = json::array();
    for (int i = 0; i < 300; ++i) rows.push_back(Goods(std::to_string(1000 + i), 1));
    DataFile("goods.dbf", kGoodsLayout, rows);
    DataFile("fresh.dbf", kGoodsLayout, json::array({Goods("5", 7)}));
    const std::string fresh = ReadFile(InFolder("fresh.dbf"));
    SetTimeout("dbf.lock", 60000);
    // Header 32 * 5 + 33 bytes, records of 109: the outside program still writes record 150.
    const std::string release = InFolder("release");
    BackgroundProcess holder(PeerArgs({"hold", InFolder("goods.dbf"), std::to_string(193 + 150 * 109), "109", release}));
    ASSERT_TRUE(WaitFor([&] { return holder.Output().find("locked") != std::string::npos; }, std::chrono::seconds(30)));
    // The row at flag 2 is no sign that the load has its file yet: it is held once it has.
    HeldPoint opened("cmdfile.opened");
    Command(json::array({Row(1, 11, "goods")}));
    ASSERT_TRUE(opened.Reached(std::chrono::seconds(30)));
    ASSERT_EQ(::rename(InFolder("fresh.dbf").c_str(), InFolder("goods.dbf").c_str()), 0);
    opened.Release();
    WriteFile(release, "");
    EXPECT_EQ(holder.Wait(std::chrono::seconds(30)), 0);

    const json ended = Wait({1});
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["flag"], 1);
    EXPECT_EQ(W(ended[0]["info"]), "Файл \"goods.dbf\" изменён во время выполнения команды и не удалён");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 300);
    EXPECT_EQ(ReadFile(InFolder("goods.dbf")), fresh);
    // The new file is loaded by a row of its own, and deleted then.
    EXPECT_EQ(Carry(2, 11, "goods").flag, 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '5'"), 1);
    EXPECT_TRUE(Gone("goods.dbf"));
}

// A hard link in the folder is another name of a file elsewhere: an export puts a new file in
// its place and the file elsewhere keeps what it held. An export without a name makes nothing.
TEST_P(FolderEntries, AnExportWritesANewFileAndNeverThroughAnotherName) {
    TempDir outside;
    RunPeer({"table", outside / "target.dbf", kGoodsLayout, "cp866", json::array({Goods("1", 1)}).dump()});
    // Without a language byte, which the exchange writes into a data file found without one.
    std::string before = ReadFile(outside / "target.dbf");
    before[29] = 0;
    WriteFile(outside / "target.dbf", before);
    ASSERT_EQ(::link((outside / "target.dbf").c_str(), InFolder("goods.dbf").c_str()), 0);
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                         "typeMarker) VALUES ('', '42', 'Чай', 3, 1, 2, 0, 0, 0, 0)"));
    const Outcome o = Carry(1, 40, "goods");
    EXPECT_EQ(o.flag, 1) << Cp1251ToUtf8(o.info);
    EXPECT_EQ(ReadFile(outside / "target.dbf"), before);
    const json exported = Dump(InFolder("goods.dbf"));
    ASSERT_EQ(exported["records"].size(), 1u);
    EXPECT_EQ(exported["records"][0]["plu"], "42");
    struct stat st {};
    ASSERT_EQ(::stat(InFolder("goods.dbf").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);

    for (const char* name : {"", ".txt"}) {
        const Outcome empty = Carry(name[0] ? 3 : 2, 70, name);
        EXPECT_EQ(empty.flag, 9) << name;
        EXPECT_EQ(empty.info, "Недопустимое имя файла \"" + std::string(name) + "\"");
    }
    EXPECT_FALSE(FileExists(InFolder(".dbf")));
}

// A command table that cannot be read is told in the log once, not at every poll; another
// problem with it is told once again.
TEST_P(FolderEntries, ACommandTableThatIsALinkIsLoggedOnce) {
    ASSERT_TRUE(WaitFor([&] { return FileExists(InFolder("command.dbf")); }));
    StopThread();
    TempDir outside;
    ASSERT_EQ(::rename(InFolder("command.dbf").c_str(), (outside / "command.dbf").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "command.dbf").c_str(), InFolder("command.dbf").c_str()), 0);
    ASSERT_TRUE(StartThread());
    const std::string link = "'command.dbf': Too many levels of symbolic links";
    ASSERT_TRUE(WaitFor([&] { return LogText().find(link) != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // some fifty polls
    ASSERT_EQ(::unlink(InFolder("command.dbf").c_str()), 0);
    ASSERT_EQ(::mkfifo(InFolder("command.dbf").c_str(), 0600), 0);
    const std::string fifo = "Файл 'command.dbf' не является обычным файлом";
    ASSERT_TRUE(WaitFor([&] { return LogText().find(fifo) != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string log = LogText();
    EXPECT_EQ(Occurrences(log, link), 1u);
    EXPECT_EQ(Occurrences(log, fifo), 1u);
}

// A key that is no whole number names no row: refused in that row, nothing carried out, and the
// outside program's bytes stay as it wrote them. Letters are no key either, where blanks are an
// empty one. A key of eleven digits' worth is carried out.
TEST_P(FolderEntries, RowsWhoseKeyIsNoWholeNumberAreRefusedWhereTheyStand) {
    DataFile("goods.dbf", kGoodsLayout, json::array({Goods("1", 5)}));
    ASSERT_TRUE(WaitFor([&] { return FileExists(InFolder("command.dbf")); }));
    StopThread();
    Command(json::array({Row(1, 10, "goods"), Row(2, 10, "goods"), Row(4294967296, 10, "goods"), Row(3, 10, "goods")}));
    RunPeer({"poke", InFolder("command.dbf"), "0", "rowId", "1.5"});
    RunPeer({"poke", InFolder("command.dbf"), "1", "rowId", "abc"});
    RunPeer({"poke", InFolder("command.dbf"), "3", "rowId", " "});
    ASSERT_TRUE(StartThread());
    const std::string commands = InFolder("command.dbf");
    ASSERT_TRUE(WaitFor([&] { return ReadCommandRow(commands, 2).flag == '1'; }, std::chrono::seconds(30)));
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE plu = '1'"), 5);
    EXPECT_TRUE(Gone("goods.dbf"));
    const RawCommandRow fraction = ReadCommandRow(commands, 0), letters = ReadCommandRow(commands, 1), wide = ReadCommandRow(commands, 2);
    EXPECT_EQ(fraction.rowId, "1.5");
    EXPECT_EQ(fraction.flag, '9');
    EXPECT_EQ(fraction.info, "Неверный идентификатор команды. Поле RowId = 1.5");
    EXPECT_EQ(letters.rowId, "abc");
    EXPECT_EQ(letters.flag, '9');
    EXPECT_EQ(letters.info, "Неверный идентификатор команды. Поле RowId = abc");
    EXPECT_EQ(wide.rowId, "4294967296");
    EXPECT_EQ(wide.info, "");
    ASSERT_TRUE(WaitFor([&] { return ReadCommandRow(commands, 3).flag == '9'; }, std::chrono::seconds(30)));
    EXPECT_EQ(ReadCommandRow(commands, 3).rowId, "");
    EXPECT_EQ(ReadCommandRow(commands, 3).info, "Пустой идентификатор команды. Поле RowId = 0 или пустое");
}

// A database made before the server kept its record of the rows it carried out: the table is made
// when it is first missed, and the rows run as before.
TEST_P(FolderEntries, ADatabaseWithoutTheTableOfCarriedOutRowsGetsIt) {
    ASSERT_TRUE(db->Exec("DROP TABLE commandDone"));
    DataFile("goods.dbf", kGoodsLayout, json::array({Goods("1", 5)}));
    const auto outcome = Carry(1, 11, "goods");
    EXPECT_EQ(outcome.flag, 1) << W(outcome.info) << LogText();
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE plu = '1'"), 5);
    EXPECT_TRUE(Gone("goods.dbf"));
    // There again, and the row's record gone (after the file).
    EXPECT_TRUE(WaitFor([&] { return db->Count("SELECT COUNT(*) FROM commandDone") == 0; }));
    EXPECT_NE(LogText().find("[DBFCommand] Создана таблица commandDone"), std::string::npos);
}

// A row left running may well have been done when its record cannot be read at the moment (the
// database answers, the read of the record fails): it waits for the record, since "interrupted"
// would have the outside program send it again and the load be applied twice.
TEST_P(FolderEntries, ARowLeftRunningWaitsWhileItsRecordCannotBeRead) {
    ASSERT_TRUE(WaitFor([&] { return FileExists(InFolder("command.dbf")); }));
    StopThread();
    ASSERT_TRUE(db->Exec("INSERT INTO commandDone (serverId, rowId, commandId, fileName, fileStamp, flag, info) "
                         "VALUES (1, 7, 11, 'goods', '', 1, NULL)"));
    ASSERT_TRUE(db->Exec("ALTER TABLE commandDone RENAME COLUMN fileStamp TO fileStampAside"));
    Command(json::array({Row(7, 11, "goods", 0, "", 1, 2)}));
    const std::string unread = "[DBFCommand] Запись о выполнении команды rowId = 7 не прочитана";
    ASSERT_TRUE(StartThread());
    ASSERT_TRUE(WaitFor([&] {
        return LogText().find(unread) != std::string::npos || ReadCommandRow(InFolder("command.dbf"), 0).flag != '2';
    }));
    EXPECT_EQ(ReadCommandRow(InFolder("command.dbf"), 0).flag, '2');
    EXPECT_NE(LogText().find(unread), std::string::npos);

    ASSERT_TRUE(db->Exec("ALTER TABLE commandDone RENAME COLUMN fileStampAside TO fileStamp"));
    const json ended = Wait({7});
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["flag"], 1) << W(ended[0]["info"]);
    EXPECT_EQ(Occurrences(LogText(), unread), 1u);
}

CMDFILE_BACKENDS(FolderEntries);
