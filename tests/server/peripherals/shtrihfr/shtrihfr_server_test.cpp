// The Shtrih-FR-F printer behind the real ravlen program: the start builds the equipment table
// from the database and opens the printer's port, a pty with the simulator on the other side.
#include <gtest/gtest.h>

#include <csignal>

#include "server/transport/serial.h"
#include "tests/sim/shtrihfr/shtrihfr_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

TEST(ShtrihServer, TheServerPrintsAReceiptOnThePrinterOfItsEquipmentRow) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    // Locals go in reverse order, so the simulator is destroyed before the pty it was built on.
    sim::PtyPair pty;
    sim::ShtrihSim printer(pty);
    printer.SetFactoryNumber(7654321);
    printer.SetDocumentNumber(9);
    // The name must equal the row's portNumber below, which is how the server's port leads to this
    // pty.
    ASSERT_TRUE(install.MapSerialPort("COM4", pty.SlavePath()));
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 31, .eqType = 17, .mode = 2, .portNumber = "COM4", .compsw = "30"}));
    // Two at 7.25 make the 14.5 that the command below pays in cash.
    ASSERT_TRUE(db.Exec("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department)"
                        " VALUES (31, 1, 1, '', 'Кефир', 7.25, 2, 14.5, 3)"));

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    // The factory number is padded to eight digits: 7654321 comes back as 07654321.
    EXPECT_EQ(client.Command("GET_INFO:31"), "OK:07654321\t1\tФР \"Штрих-ФР-Ф\"");
    // Document number 9 was set above, so this receipt is 10; the test sets no clock, so the time
    // is the simulator's own.
    EXPECT_EQ(client.Command("PRINT_TICKET:31\t1\t0\t14.5\t0\t0\t0"), "OK:10\t15.03.2024\t10:20:30");
    // The cash payment row carries the same sum; q = 2 picks out the goods row.
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM history WHERE eqId = 31 AND summa = 14.5 AND q = 2 AND ticketNumber = '10'"
                       " AND sFlag IS NULL"),
              1);
    ASSERT_EQ(printer.Receipts().size(), 1u);
    EXPECT_TRUE(printer.ViolationRecord()->Seen().empty());
    client.Close();
    // SIGTERM's default action would kill the process, so status 0 means the server caught it and
    // finished by itself.
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
