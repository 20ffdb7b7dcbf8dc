// The Cipher terminal behind the real ravlen program: the start opens the terminal's port, a pty
// with the simulator on the other side, and GET_HISTORY reads its documents.
#include <gtest/gtest.h>

#include "server/transport/serial.h"
#include "tests/sim/cipher/cipher_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

TEST(CipherServer, TheServerStartReadsTheTerminalsDocuments) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts("cipher.answer=300");
    SqlTestDb& db = install.Db();
    sim::PtyPair pty;
    ASSERT_TRUE(install.MapSerialPort("COM6", pty.SlavePath()));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7, 3, 10, 0, 0, 0, 0)"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 19, .eqType = 19, .mode = 0, .portNumber = "COM6"}));
    sim::CipherSim terminal(pty, 0);
    terminal.AddRecord("01234\t3");

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Command("GET_HISTORY:19"), "OK:");
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM history WHERE eqId = 19 AND plu = '1234' AND summa = 21"
                       " AND factoryNumber = '12345678' AND sFlag IS NULL"),
              1);
    EXPECT_TRUE(terminal.ViolationRecord()->Seen().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
