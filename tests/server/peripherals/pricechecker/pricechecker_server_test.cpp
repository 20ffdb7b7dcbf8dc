// The price checker behind the real ravlen program: the start builds the equipment table from the
// database and opens the checker's listener.
#include <gtest/gtest.h>

#include "tests/sim/pricechecker/pricechecker_sim.h"
#include "tests/support/control/control_port.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

TEST(PriceCheckerServer, TheServerStartOpensTheCheckersListener) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    const int port = ListenablePort();
    // The row's quantity is 10, but the price checker's line is still expected to start with
    // 1.000.
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7, 3, 10, 0, 0, 0, 0)"));
    // The true asks for a UDP listener, so the simulator has to be made with OverUdp on the same
    // port.
    ASSERT_TRUE(install.AddEquipment(ListenerRow(50, 50, true, port)));

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    auto checker = sim::PriceCheckerSim::OverUdp(port);
    ASSERT_TRUE(checker->Scan("1234\r"));
    ASSERT_TRUE(checker->Show());
    // Each screen line is 30 characters: the name has 5 and gets 25 spaces, "1.000x7.00=7.00" has
    // 15 and gets 15.
    EXPECT_EQ(checker->Line1(), "Кефир" + std::string(25, ' '));
    EXPECT_EQ(checker->Line2(), "1.000x7.00=7.00" + std::string(15, ' '));
    EXPECT_TRUE(checker->ViolationRecord()->Seen().empty());
    // The exit code must be 0 within 20 seconds, which shows that an open listener does not hold
    // up the shutdown.
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
