// The Lota register behind the real ravlen program: the start builds the equipment table from the
// database and opens the register's port; the watchdog opens it again when the register comes
// back after its line went away.
#include <gtest/gtest.h>

#include <thread>

#include "platform/serial_port.h"
#include "server/transport/serial.h"
#include "tests/sim/lota/lota_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

TEST(LotaServer, TheWatchdogReopensThePortOfAnOnlineRegisterThatCameBack) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    const std::string link = install.Root() / "com6";
    auto pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(RepointDeviceLink(link, pty->SlavePath()));
    ASSERT_TRUE(install.MapSerialPort("COM6", link));
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                        " typeMarker) VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 0, 0, 0, 0)"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 25, .eqType = 5, .netNumber = 4, .portNumber = "COM6"}));
    auto reg = std::make_unique<sim::LotaSim>(*pty, 4, true);
    reg->SetIdentity("87654321", 7, 1, 2, 25);
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:25") == "OK:87654321\t1\tКСА \"Лота\""; }, 20s, 100ms));

    // The register goes away: its port fails and stays closed while nothing is there.
    // Its old node name goes with it: another test's pty may take the number meanwhile.
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    reg.reset();
    pty->HangUp();
    std::this_thread::sleep_for(1500ms);
    // Not answering. A GET_INFO that meets the watchdog holding the device to reopen its port
    // tells what the device knows, its number included.
    const std::string gone = client.Command("GET_INFO:25");
    EXPECT_TRUE(gone == "OK:\t0\tКСА \"Лота\"" || gone == "OK:87654321\t0\tКСА \"Лота\"") << gone;

    // It comes back on another node behind the same name; the watchdog opens the port again and
    // the register's requests are answered.
    sim::PtyPair back;
    sim::LotaSim again(back, 4, true);
    again.SetIdentity("87654321", 7, 1, 2, 25);
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    again.Queue(sim::LotaSim::GoodsRequest('0', 1234, 1));
    ASSERT_TRUE(again.WaitReply('0', 0, 30s)) << install.LogFile();
    EXPECT_EQ(again.ReplyTo('0', 0).size(), 45u);
    EXPECT_EQ(again.ViolationsSeen(), std::vector<std::string>{});
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
