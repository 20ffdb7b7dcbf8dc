// The Bizerba BC II scale behind the real ravlen program: the start builds the scale's device
// from its equipment row, and SEND_PLU reaches the simulated scale over TCP.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/sim/bizerba/bizerba_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

namespace {
// Runs one goods item through the whole chain: the test seeds the database, starts the server
// process against it, sends a load command as a client and then reads what the simulated scale
// received. The rows must be in place before the start, and the simulator must exist before its
// port can go into the equipment row.
class BizerbaServer : public ::testing::TestWithParam<SqlBackend> {};
}  // namespace

TEST_P(BizerbaServer, TheServerStartServesTheScaleOfItsEquipmentRow) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts("bizerba.answer=1000");
    sim::BizerbaSim scale;
    SqlTestDb& db = install.Db();
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 0, 0, 0, 0)"));
    // eqId 21 ties this row to the equipment row and to the command; plu '1234' picks the goods.
    ASSERT_TRUE(db.Exec("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (21, 1, '1234', 1)"));
    // baudRate carries the simulator's TCP port here, not a line speed.
    ASSERT_TRUE(install.AddEquipment({.eqId = 21, .eqType = 66, .mode = 0, .interface = 1, .baudRate = scale.Port(),
                                      .parity = 127, .dataBit = 0, .flowControl = 1, .eqInfo = "22\t0\t21\t0\t0\t"}));

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Command("SEND_PLU:21"), "OK:");
    ASSERT_EQ(scale.Goods().size(), 1u);
    // Key 1 is the row's npp; the price 7.25 arrives as 725, without a decimal point.
    EXPECT_EQ(scale.Goods().at(1)[1], "GPR1725");
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
    // Checked after the server has exited, so its shutdown is covered too.
    EXPECT_TRUE(scale.Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, BizerbaServer, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
