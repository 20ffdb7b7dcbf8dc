// The CAS CL5000 scale behind the real ravlen program: the start builds the equipment table from
// the database and sets up the scale's link, a loopback TCP peer or a pty.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "server/transport/serial.h"
#include "tests/sim/cascl5000/cas_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

namespace {

// The scale as equipment row 54: over TCP to port `port`, or on COM5 (the path given).
void AddScale(SqlTestDb& db, int port, const std::string& portPath = "") {
    CRegConfig config;
    ASSERT_TRUE(config.Load());
    if (!portPath.empty()) {
        ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM5", portPath), RegStatus::Ok);
    }
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 0, 0, 0, 0)"));
    ASSERT_TRUE(db.Exec("INSERT INTO offlineplu (eqId, npp, plu, q, bDays, flag) VALUES (54, 1, '1234', 0, 3, 1)"));
    const bool tcp = portPath.empty();
    ASSERT_TRUE(db.Exec(Format(
        "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
        " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
        " lockNal, prim) VALUES (54, %d, '', 54, 0, 0, %d, 0, '', '', '%s', %d, %d, %d, 0, %d, '', 0, 0, 0, '')",
        int(config.ServerNumber()), tcp ? 1 : 0, tcp ? "" : "COM5", tcp ? port : 9600, tcp ? 127 : 0, tcp ? 0 : 8,
        tcp ? 1 : 0)));
}

const std::vector<std::string> kShortTimeouts = {
    "RAVLEN_TIMEOUTS=watchdog.step=100,sql.connect=3000,sql.retry_pause=200,sql.use=3000,"
    "sql.login=5,cascl5000.answer=300,cascl5000.settle=300,clientsocket.ping=300"};

}  // namespace

TEST(CasServer, SendPluReachesTheScaleOfItsEquipmentRowOverTcp) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    sim::CasCL5000Sim scale;
    AddScale(install.Db(), scale.Port());
    auto server = install.StartAndWait(kShortTimeouts);
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Command("SEND_PLU:54"), "OK:");
    ASSERT_EQ(scale.Goods().count(1), 1u);
    EXPECT_EQ(scale.Goods().at(1).price, 725u);
    EXPECT_EQ(scale.Goods().at(1).shelfLife, 4u);
    EXPECT_TRUE(scale.Violations().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

TEST(CasServer, TheWatchdogReopensThePortOfAScaleThatCameBack) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    const std::string link = install.Root() / "com5";
    auto pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(RepointDeviceLink(link, pty->SlavePath()));
    AddScale(install.Db(), 0, link);
    auto scale = std::make_unique<sim::CasCL5000Sim>(*pty);
    auto server = install.StartAndWait(kShortTimeouts);
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Command("SERVICE:54;CLEAR_PLU"), "OK:");

    // The scale goes away, then comes back on another node behind the same name. Its old node
    // name goes with it: another pty may take the number meanwhile.
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    scale.reset();
    pty->HangUp();
    std::this_thread::sleep_for(1000ms);
    EXPECT_NE(client.Command("SERVICE:54;CLEAR_PLU"), "OK:");
    sim::PtyPair back;
    sim::CasCL5000Sim again(back);
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    EXPECT_TRUE(WaitFor([&] { return client.Command("SERVICE:54;CLEAR_PLU") == "OK:"; }, 20s, 200ms))
        << install.LogFile();
    EXPECT_TRUE(again.Violations().empty()) << ::testing::PrintToString(again.Violations());
}
