// The Kasbi register behind the real ravlen program: the start builds the equipment table from
// the database and opens the register's port; the register is identified and its goods requests
// are answered, also after its line went away and came back on another node.
#include <gtest/gtest.h>

#include <thread>

#include "platform/serial_port.h"
#include "server/transport/serial.h"
#include "tests/sim/kasbi/kasbi_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

TEST(KasbiServer, AnOnlineRegisterIsAnsweredAndTheWatchdogTakesItBack) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    const std::string link = install.Root() / "com7";
    auto pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(RepointDeviceLink(link, pty->SlavePath()));
    ASSERT_TRUE(install.MapSerialPort("COM7", link));
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                        " typeMarker) VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 0, 0, 0, 0)"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 41, .eqType = 57, .netNumber = 21, .portNumber = "COM7"}));
    auto reg = std::make_unique<sim::KasbiSim>(*pty, 21, true);
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:41") == "OK:0000012345678\t1\tКСА \"Касби-02МФ\""; },
                        20s, 100ms));
    reg->Queue(8, sim::KasbiSim::GoodsRequest(1234, 1000));
    ASSERT_TRUE(reg->WaitReplies(1, 10s)) << install.LogFile();
    EXPECT_EQ(reg->Replies()[0].data.size(), 25u);

    // The register goes away; its old node name goes with it.
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    reg.reset();
    pty->HangUp();
    sim::PtyPair back;
    sim::KasbiSim again(back, 21, true);
    again.AssumeIdentified();
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    again.Queue(8, sim::KasbiSim::GoodsRequest(1234, 1000));
    ASSERT_TRUE(again.WaitReplies(1, 40s)) << install.LogFile();
    EXPECT_EQ(again.Replies()[0].data.size(), 25u);
    EXPECT_TRUE(again.ViolationsSeen().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
