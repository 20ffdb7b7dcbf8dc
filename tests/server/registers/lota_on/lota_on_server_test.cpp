// The Lota ON register behind the real ravlen program: its line goes away and comes back on
// another node behind the same name; the watchdog opens the port again.
#include <gtest/gtest.h>

#include <thread>

#include "platform/serial_port.h"
#include "server/transport/serial.h"
#include "tests/sim/lota/lota_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

TEST(LotaOnServer, TheWatchdogReopensThePortOfARegisterThatCameBack) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    const std::string link = install.Root() / "com7";
    auto pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(RepointDeviceLink(link, pty->SlavePath()));
    ASSERT_TRUE(install.MapSerialPort("COM7", link));
    ASSERT_TRUE(install.AddEquipment({.eqId = 28, .eqType = 8, .mode = 0, .netNumber = 1, .portNumber = "COM7"}));
    auto reg = std::make_unique<sim::LotaOnSim>(*pty, 1);
    reg->SetIdentity("11223344", 1, 2, 25, 9, 15);
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Command("SERVICE:28;GET_CONFIG"), "OK:20250201\t09:15\t11223344\t0\t0");

    // Its old node name goes with it: another test's pty may take the number meanwhile.
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    reg.reset();
    pty->HangUp();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(client.Command("SERVICE:28;GET_CONFIG").rfind("ERROR:", 0), 0u);

    sim::PtyPair back;
    sim::LotaOnSim again(back, 1);
    again.SetIdentity("11223344", 1, 2, 25, 9, 20);
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    EXPECT_TRUE(WaitFor([&] { return client.Command("SERVICE:28;GET_CONFIG") == "OK:20250201\t09:20\t11223344\t0\t0"; },
                        30s, 500ms))
        << install.LogFile();
    EXPECT_TRUE(again.ViolationsSeen().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
