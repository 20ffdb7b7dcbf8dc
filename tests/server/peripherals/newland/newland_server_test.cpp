// The Newland NQuire checker behind the real ravlen program: the start builds the equipment table from the
// database and opens the checker's listener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sim/newland/newland_sim.h"
#include "tests/support/control/control_port.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

TEST(NewlandServer, TheServerStartOpensTheCheckersListener) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    const int port = ListenablePort();
    // The row holds q = 10 and price 7, and the screen is expected to show 7.00: the price is not
    // multiplied by the quantity.
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7, 3, 10, 0, 0, 0, 0)"));
    // The false asks for a TCP listener, so it has to agree with OverTcp below; both sides also
    // share the one port picked above.
    ASSERT_TRUE(install.AddEquipment(ListenerRow(74, 74, false, port)));

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    auto checker = sim::NewlandSim::OverTcp(port);
    ASSERT_TRUE(checker->Send("1234\r\n"));
    ASSERT_TRUE(checker->Show());
    EXPECT_EQ(checker->Screen().lines, std::vector<std::string>{"Кефир"});
    EXPECT_EQ(checker->Screen().price, "7.00");
    EXPECT_TRUE(checker->ViolationRecord()->Seen().empty());
    // A right answer is not enough: the program must also end on SIGTERM with exit code 0 within
    // 20 seconds, so a hang or crash on the way down fails the test.
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
