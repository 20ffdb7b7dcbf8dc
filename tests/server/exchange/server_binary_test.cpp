// The exchange inside the real ravlen program: the server start runs the command-file thread
// when DBFCommands is on, and an outside program drives it through command.dbf.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/reg_config.h"
#include "common/text.h"
#include "common/registry.h"
#include "tests/server/exchange/cmdfile_fixture.h"
#include "tests/support/server/server_fixture.h"

namespace {

// The installed configuration runs the exchange in folder (made here), data files in 866.
void TurnOnExchange(const std::string& folder) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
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
    const json ended =
        json::parse(RunPeer({"wait", folder, "[1, 2]", "60"}));
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0]["flag"], 1);
    EXPECT_EQ(ended[1]["flag"], 9);
    EXPECT_EQ(W(ended[1]["info"]), "Оборудование неизвестно.");
    EXPECT_FALSE(FileExists(folder + "/goods.dbf"));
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
