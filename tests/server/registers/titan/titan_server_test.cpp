// The Titan-A register behind the real ravlen program: the start builds the register's device
// from its equipment row, and its requests reach the simulated web interface.
#include <gtest/gtest.h>

#include <csignal>

#include "common/reg_config.h"
#include "common/registry.h"
#include "tests/sim/titan/titan_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

namespace {
class TitanServer : public ::testing::TestWithParam<SqlBackend> {};
}  // namespace

TEST_P(TitanServer, TheServerStartServesTheRegisterOfItsEquipmentRow) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts("titan.connect=2000,titan.answer=2000,titan.receipt_pause=10");
    sim::TitanSim reg;
    SqlTestDb& db = install.Db();
    // Set before the start, because the device is built from its equipment row while the server
    // starts and needs the port by then.
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TitanPort", std::to_string(reg.Port())),
              RegStatus::Ok);
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 0, 0, 0, 0)"));
    ASSERT_TRUE(db.Exec("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (21, 1, '1234', 1)"));
    // The serial columns carry the register's address on loopback, and the port comes from the
    // setting above.
    ASSERT_TRUE(install.AddEquipment({.eqId = 21, .eqType = 73, .mode = 0, .interface = 1, .baudRate = 0,
                                      .parity = 127, .dataBit = 0, .flowControl = 1}));

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    // 123 is the number inside the simulator's serial, and the 1 after it says that the register
    // could be told by that number.
    EXPECT_EQ(client.Command("GET_INFO:21"), "OK:123\t1\tКСА \"Титан-А\"");
    EXPECT_EQ(client.Command("SEND_PLU:21"), "OK:");
    EXPECT_EQ(reg.Goods()["1234"]["Price"], 7.25);
    client.Close();
    server->Signal(SIGTERM);
    // Exit code 0 shows that the signal led to an orderly stop; the wait is limited to 20 seconds.
    EXPECT_EQ(server->Wait(20s), 0);
    // No fixture checks the simulator here, so the test asks for its complaints itself, after the
    // server has sent its last request.
    EXPECT_TRUE(reg.Problems()->Seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, TitanServer, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
