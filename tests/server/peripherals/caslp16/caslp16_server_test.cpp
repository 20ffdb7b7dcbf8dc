// The CAS LP-1.6 scale behind the real ravlen program, on the serial port of its equipment row.
#include <gtest/gtest.h>

#include "common/registry.h"
#include "server/transport/serial.h"
#include "tests/sim/caslp16/lp16_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

TEST(LpServer, TheScaleOnItsSerialPortAnswersInfoAndConfiguration) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    // The pty and the simulator are declared before the server, so they are destroyed after it and
    // the port stays alive while the program runs.
    sim::PtyPair pty;
    // Address 3 must equal the netNumber of the equipment row below, or the scale would not be the
    // one addressed.
    sim::Lp16Sim scale(pty, 3);
    ASSERT_TRUE(install.MapSerialPort("COM6", pty.SlavePath()));
    ASSERT_TRUE(install.AddEquipment({.eqId = 33, .eqType = 33, .mode = 0, .netNumber = 3, .portNumber = "COM6",
                                      .factoryNumber = "5"}));
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    // The row's factory number comes back padded to eight digits: "5" reads 00000005.
    EXPECT_EQ(client.Command("GET_INFO:33"), "OK:00000005\t1\tВесы \"CAS LP-1.6\"");
    EXPECT_EQ(client.Command("SERVICE:33;SET_CONFIG:12\t1\t2\t3\t4\t5\tЛиния 1\tЛиния 2"), "OK:");
    EXPECT_EQ(client.Command("SERVICE:33;GET_CONFIG"), "OK:12\t1\t2\t3\t4\t5\tЛиния 1\tЛиния 2");
    EXPECT_TRUE(scale.Violations().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
