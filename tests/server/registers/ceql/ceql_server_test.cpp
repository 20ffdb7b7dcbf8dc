// A CEQL register behind the real ravlen program: the start builds the equipment table from the
// database and opens the register's port, a pty with the simulator on the other side; the
// watchdog opens it again after the register went away and came back.
#include <gtest/gtest.h>

#include <thread>

#include "server/transport/serial.h"
#include "tests/sim/ceql/ceql_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

namespace {

class CeqlServer : public ::testing::TestWithParam<SqlBackend> {};

const char* const kLinkTimeouts = "ceql.silence=1500,ceql.wait=200,ceql.tape=4000";

sim::CeqlSim::Options Register() {
    sim::CeqlSim::Options o;
    o.registerNumber = 815;
    o.netNumber = 2;
    return o;
}

// Goods 1234 and the VM 8014 register as equipment row 31 on COM4.
void AddRegister(ServerInstall& install, const std::string& portPath) {
    SqlTestDb& db = install.Db();
    ASSERT_TRUE(install.MapSerialPort("COM4", portPath));
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 0, 0, 0, 0)"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 31, .eqType = 25, .netNumber = 2, .portNumber = "COM4"}));
}

// The register identifies itself until the server greets it (its port may not be open yet).
bool Link(sim::CeqlSim& reg) {
    return WaitFor([&] {
        reg.Connect();
        return reg.WaitLinked(500ms);
    }, 20s, 10ms);
}

TEST_P(CeqlServer, TheServerStartServesTheRegisterOfItsEquipmentRow) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts(kLinkTimeouts);
    SqlTestDb& db = install.Db();
    sim::PtyPair pty;
    AddRegister(install, pty.SlavePath());
    sim::CeqlSim reg(pty, Register());

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    ASSERT_TRUE(Link(reg)) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:31") == "OK:815\t1\tКСА \"ВМ 8014 СМ\""; }, 20s, 50ms));
    auto answer = reg.Lookup(1234);
    EXPECT_TRUE(answer.ended);
    EXPECT_FALSE(answer.goods.empty());
    reg.AddSale(1234, 2000, 725, 1450, 3);
    reg.AddPayment(1, 1450);
    reg.AddReceiptClose(1, 9, 2026, 12, 12, 12, 0, 0);
    EXPECT_EQ(client.Command("GET_HISTORY:31"), "OK:");
    EXPECT_TRUE(WaitFor([&] { return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 31 AND ticketNumber = '9'"
                                              " AND sFlag IS NULL") == 2; }, 20s));
    EXPECT_TRUE(reg.ViolationRecord()->Seen().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

TEST_P(CeqlServer, TheWatchdogReopensThePortOfARegisterThatCameBack) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts(kLinkTimeouts);
    const std::string link = install.Root() / "com4";
    auto pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(RepointDeviceLink(link, pty->SlavePath()));
    AddRegister(install, link);
    auto reg = std::make_unique<sim::CeqlSim>(*pty, Register());
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    ASSERT_TRUE(Link(*reg)) << install.LogFile();

    // The register goes away; its old node name goes with it (another test's pty may take the
    // number meanwhile).
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    reg.reset();
    pty->HangUp();
    std::this_thread::sleep_for(600ms);

    // It comes back on another node behind the same name; the watchdog opens the port again.
    sim::PtyPair back;
    sim::CeqlSim again(back, Register());
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    ASSERT_TRUE(Link(again)) << install.LogFile();
    EXPECT_TRUE(again.Lookup(1234).ended);
    EXPECT_TRUE(again.ViolationRecord()->Seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CeqlServer, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
