// The AMS-100F register behind the real ravlen program: the start builds the equipment table
// from the database and opens the register's port, a pty with the simulator on the other side.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "common/format.h"
#include "server/transport/serial.h"
#include "platform/serial_port.h"
#include "tests/support/server/server_fixture.h"
#include "tests/sim/ams100f/ams100_sim.h"
#include "tests/support/line_client.h"

using namespace std::chrono_literals;

namespace {
class Ams100Server : public ::testing::TestWithParam<SqlBackend> {};

// The register answers at once: the link's designed waits only slow the tests down.
const char* const kLinkTimeouts = "ams100f.event=500,ams100f.phase_switch=10,ams100f.wait=1000";

// An installation with goods 1234 and the register as equipment row 21 on COM4.
void AddRegister(ServerInstall& install, const std::string& portPath) {
    SqlTestDb& db = install.Db();
    ASSERT_TRUE(install.MapSerialPort("COM4", portPath));
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 0, 0, 0, 0)"));
    ASSERT_TRUE(install.AddEquipment(
        {.eqId = 21, .eqType = 11, .version = 1, .netNumber = 9, .portNumber = "COM4", .parity = 3}));
}

long Sales(SqlTestDb& db, unsigned ticket) {
    return db.Count(Format("SELECT COUNT(*) FROM history WHERE eqId = 21 AND plu = '1234' AND ticketNumber = '%u'",
                           ticket));
}

}  // namespace

TEST_P(Ams100Server, TheServerStartServesTheRegisterOfItsEquipmentRow) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts(kLinkTimeouts);
    SqlTestDb& db = install.Db();
    sim::PtyPair pty;
    AddRegister(install, pty.SlavePath());
    sim::Ams100Sim reg(pty, 9);
    reg.SetIdentity("87654321", "123456");

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:21") == "OK:87654321\t1\tКСА \"АМС-100Ф\""; }, 20s,
                        100ms));
    reg.SetReceiptNumber(3);
    reg.Scan("1234", 2.0);
    ASSERT_TRUE(WaitFor([&] { return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 21 AND plu = '1234'"
                                              " AND summa = 14.5 AND ticketNumber = '3'") == 1; },
                        20s));
    reg.CloseReceipt();
    ASSERT_TRUE(WaitFor([&] { return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 21 AND sFlag IS NULL") == 2; },
                        20s));
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

TEST_P(Ams100Server, TheWatchdogReopensThePortOfARegisterThatCameBack) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts(kLinkTimeouts);
    SqlTestDb& db = install.Db();
    const std::string link = install.Root() / "com4";
    auto pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(RepointDeviceLink(link, pty->SlavePath()));
    AddRegister(install, link);
    auto reg = std::make_unique<sim::Ams100Sim>(*pty, 9);
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    ASSERT_TRUE(WaitFor([&] { return reg->RequestCount() > 0; }, 20s));

    // The register goes away: its port fails and stays closed while nothing is there.
    // Its old node name goes with it: another test's pty may take the number meanwhile.
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    reg.reset();
    pty->HangUp();
    std::this_thread::sleep_for(600ms);

    // It comes back on another node behind the same name; the watchdog opens the port again.
    sim::PtyPair back;
    sim::Ams100Sim again(back, 9);
    again.SetReceiptNumber(5);
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    ASSERT_TRUE(WaitFor([&] { return again.RequestCount() > 0; }, 20s)) << install.LogFile();
    again.Scan("1234");
    EXPECT_TRUE(WaitFor([&] { return Sales(db, 5) == 1; }, 20s));
}

TEST_P(Ams100Server, ASaleRightAfterTheDatabaseEndedEverySessionIsServedOnAFreshConnection) {
    if (GetParam() != SqlBackend::PostgreSql) GTEST_SKIP() << "a connection can be killed from outside on PostgreSQL";
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts(kLinkTimeouts);
    SqlTestDb& db = install.Db();
    sim::PtyPair pty;
    AddRegister(install, pty.SlavePath());
    sim::Ams100Sim reg(pty, 9);
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    ASSERT_TRUE(WaitFor([&] { return reg.RequestCount() > 0; }, 20s));

    // Every session of the server ends, as when the database server restarts.
    ASSERT_TRUE(db.EndOtherSessions());
    reg.SetReceiptNumber(7);
    reg.Scan("1234");  // the register's goods request meets the dead connection
    EXPECT_TRUE(WaitFor([&] { return Sales(db, 7) == 1; }, 20s)) << install.LogFile();
    EXPECT_TRUE(install.LogHas("[SQLManager] Соединение с базой данных восстановлено"));
    // Nothing had to be rebuilt: the register was never dropped.
    EXPECT_FALSE(install.LogHas("[Ravlen] Перезагрузка сервера."));
    reg.SetReceiptNumber(8);
    reg.Scan("1234");
    EXPECT_TRUE(WaitFor([&] { return Sales(db, 8) == 1; }, 20s)) << install.LogFile();
    for (const std::string& line : install.LogTexts()) EXPECT_EQ(line.find("COM4"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Backends, Ams100Server, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
