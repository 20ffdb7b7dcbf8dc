// The Fasy Pos6200 behind the real ravlen program: the start builds the equipment table from the
// database and opens the register's port; the watchdog opens it again when the register comes
// back after its line went away.
#include <gtest/gtest.h>

#include <thread>

#include "server/transport/serial.h"
#include "tests/sim/pos6200/pos6200_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

TEST(Pos6200Server, TheWatchdogReopensThePortOfARegisterThatCameBack) {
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
    ASSERT_TRUE(install.AddEquipment({.eqId = 26, .eqType = 1, .portNumber = "COM7"}));
    auto reg = std::make_unique<sim::Pos6200Sim>(*pty, "87654321", false);
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    const std::string known = "OK:87654321\t1\tКСА \"Fasy Pos6200\"";
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:26") == known; }, 20s, 100ms));

    // The register goes away; its old node name goes with it, as another test's pty may take the
    // number meanwhile.
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    reg.reset();
    pty->HangUp();
    std::this_thread::sleep_for(1500ms);
    // Not answering. A GET_INFO that meets the watchdog holding the device to reopen its port
    // tells what the device knows, its number included.
    const std::string gone = client.Command("GET_INFO:26");
    EXPECT_TRUE(gone == "OK:\t0\tКСА \"Fasy Pos6200\"" || gone == "OK:87654321\t0\tКСА \"Fasy Pos6200\"") << gone;

    // It comes back behind the same name: the watchdog opens the port again and its goods
    // requests are answered.
    sim::PtyPair back;
    sim::Pos6200Sim again(back, "87654321", false);
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:26") == known; }, 30s, 200ms)) << install.LogFile();
    again.Queue("B01", "1234:1");
    ASSERT_TRUE(WaitFor([&] { return !again.Replies("B01").empty(); }, 10s));
    EXPECT_EQ(again.Replies("B01")[0].answer, "1234:725:3:Кефир:0:0:0");
    EXPECT_TRUE(again.ViolationsSeen().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
