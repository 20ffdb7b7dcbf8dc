// The VM 8117 register behind the real ravlen program: the start builds the equipment table from
// the database and opens the register's serial port; the register's reports reach history; the
// watchdog opens the port again when the register comes back after its line went away.
#include <gtest/gtest.h>

#include <thread>

#include "platform/serial_port.h"
#include "server/transport/serial.h"
#include "tests/server/registers/vm8117/vm8117_fixture.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

TEST(Vm8117Server, ReportsReachHistoryAndTheWatchdogReopensThePort) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    const std::string link = install.Root() / "com7";
    auto pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(RepointDeviceLink(link, pty->SlavePath()));
    ASSERT_TRUE(install.MapSerialPort("COM7", link));
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                        " typeMarker) VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 1, 0, 0, 0)"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 27, .eqType = 41, .portNumber = "COM7"}));
    auto reg = std::make_unique<sim::Vm8117Sim>(*pty);
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    const std::string info = "OK:12345678\t1\tКСА \"ВМ 8117\"";
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:27") == info; }, 20s, 100ms));
    reg->Report(1, rec::Sale("1234", 725, 1000, 725, 3));
    EXPECT_TRUE(WaitFor([&] { return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 27 AND plu = '1234'") == 1; },
                        10s, 50ms));

    // The register goes away, and its old node name with it.
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    EXPECT_TRUE(reg->Violations().empty());
    reg.reset();
    pty->HangUp();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(client.Command("GET_INFO:27"), "OK:\t0\tКСА \"ВМ 8117\"");

    // It comes back on another node behind the same name; the watchdog opens the port again.
    sim::PtyPair back;
    sim::Vm8117Sim again(back);
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:27") == info; }, 30s, 200ms)) << install.LogFile();
    again.Report(2, rec::Sale("1234", 725, 2000, 1450, 3));
    EXPECT_TRUE(WaitFor([&] { return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 27 AND plu = '1234'") == 2; },
                        10s, 50ms));
    EXPECT_TRUE(again.Violations().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
