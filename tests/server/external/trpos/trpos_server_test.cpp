// The TR-POS32 terminal behind the real ravlen program: the start makes the terminal from its
// equipment row, and a SERVICE line runs a sale on it.
#include <gtest/gtest.h>

#include <csignal>

#include "common/format.h"
#include "common/reg_config.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

namespace {

// Runs one sale through a real server process and compares three traces of it: the reply, the
// history row and the request the simulator received. The simulator is created first because the
// equipment row carries its port, and the row is written before the start because the server makes
// the terminal from it. At the end the client closes, and SIGTERM must end the server with code 0
// within 20 seconds.
class TRPosServer : public ::testing::TestWithParam<SqlBackend> {};

TEST_P(TRPosServer, TheServerStartServesTheTerminalOfItsEquipmentRow) {
    ServerInstall install(GetParam());
    // An installation that cannot be used here skips the test with its reason instead of failing
    // it.
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts("trpos.answer_margin=2000");
    SqlTestDb& db = install.Db();
    sim::TRPosSim terminal(7);
    CRegConfig config;
    ASSERT_TRUE(config.Load());
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec(Format(
        "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
        " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
        " lockNal, prim) VALUES (56, %d, '', 56, 0, 6, 1, 7, '', '0', '', %d, 127, 0, 0, 1, '', 0, 0, 0, '')",
        int(config.ServerNumber()), terminal.Port())));

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Command("SERVICE:56;RavlT:0\t9.99"), "OK:1");
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM history WHERE eqId = 56 AND ticketNumber = '1' AND summa = 9.99"), 1);
    ASSERT_EQ(terminal.Requests().size(), 1u);
    // The sum travels in hundredths, padded to twelve digits: 9.99 becomes 999.
    EXPECT_EQ(terminal.Requests()[0].amount, "000000000999");
    EXPECT_TRUE(terminal.ViolationRecord()->Seen().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sqlite, TRPosServer, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
