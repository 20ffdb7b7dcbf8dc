// The Shtrih-Print scale behind the real ravlen program, over UDP as its equipment row says.
#include <gtest/gtest.h>

#include "tests/sim/shtrihprint/shtrih_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

// Runs the server program against a simulated scale, covering the path from a client's line
// through the equipment row and UDP to the scale and back into the history table. Configuration,
// goods and the equipment row are in the database before the server starts. One goods record is
// loaded, then its counter is set on the scale and read back as history. At the end SIGTERM must
// stop the process with code 0 within 20 seconds.
TEST(ShtrihServer, SendPluAndGetHistoryReachTheScaleOverUdp) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    sim::ShtrihPrintSim scale;
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 0, 0, 0, 0)"));
    ASSERT_TRUE(db.Exec("INSERT INTO offlineplu (eqId, npp, plu, q, bDays, flag) VALUES (48, 1, '1234', 0, 3, 1)"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 48, .eqType = 48, .mode = 0, .interface = 1, .portNumber = "UDP",
                                      .baudRate = scale.Port(), .parity = 127, .dataBit = 0, .flowControl = 1,
                                      .factoryNumber = "77", .compsw = "30"}));
    auto server = install.StartAndWait({"RAVLEN_TIMEOUTS=watchdog.step=100,sql.connect=3000,"
                                        "sql.retry_pause=200,sql.use=3000,sql.login=5,shtrihprint.reply=300"});
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Command("SEND_PLU:48"), "OK:");
    ASSERT_EQ(scale.Goods().count(1), 1u);
    // The row's 7.25 travels as a whole number of hundredths, 725.
    EXPECT_EQ(scale.Goods().at(1).price, 725u);
    scale.SetCounter(1, {1450, 2000});
    EXPECT_EQ(client.Command("GET_HISTORY:48"), "OK:");
    // Counter 1450 becomes the sum 14.50 and 2000 the quantity 2; factory number 77 is padded to
    // eight digits.
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM history WHERE eqId = 48 AND q = 2 AND summa = 14.5"
                       " AND factoryNumber = '00000077'"),
              1);
    EXPECT_TRUE(scale.Violations().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
