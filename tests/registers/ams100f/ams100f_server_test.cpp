// The AMS-100F register behind the real ravlen program: the start builds the equipment table
// from the database and opens the register's port, a pty with the simulator on the other side.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/reg_config.h"
#include "platform/registry.h"
#include "platform/serial_port.h"
#include "tests/server_core/server_fixture.h"
#include "tests/sim/ams100f/ams100_sim.h"
#include "tests/support/line_client.h"

using namespace std::chrono_literals;

namespace {
// The parameter is the database backend, so the whole scenario runs once for each one listed at
// the end.
class Ams100Server : public ::testing::TestWithParam<SqlBackend> {};
}  // namespace

TEST_P(Ams100Server, TheServerStartServesTheRegisterOfItsEquipmentRow) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    CRegConfig config;
    ASSERT_TRUE(config.Load());
    sim::PtyPair pty;
    // Maps COM4 to the simulator's pty. The equipment row below names the same port, and the
    // mapping must be there before the server starts.
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM4", pty.SlavePath()), RegStatus::Ok);
    // The 9 is the register's network number and has to match netNumber in the equipment row.
    sim::Ams100Sim reg(pty, 9);
    reg.SetIdentity("87654321", "123456");
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 0, 0, 0, 0)"));
    // The row takes serverId from the loaded configuration, so that it belongs to the server being
    // started.
    ASSERT_TRUE(db.Exec(Format(
        "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
        " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
        " lockNal, prim) VALUES (21, %d, '', 11, 1, 1, 0, 9, '', '', 'COM4', 9600, 3, 8, 0, 0, '', 0, 0, 0, '')",
        int(config.ServerNumber()))));

    // The rows must be in the database by now, because the start reads the equipment from it.
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    // The register may not have been reached yet when the port answers, so the command is repeated
    // until the reply carries the identity set on the simulator.
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:21") == "OK:87654321\t1\tКСА \"АМС-100Ф\""; }, 20s,
                        100ms));
    reg.SetReceiptNumber(3);
    reg.Scan("1234", 2.0);
    // The sum comes from the plu row: 2.0 * 7.25 = 14.5. The ticket number is the receipt number
    // set above.
    ASSERT_TRUE(WaitFor([&] { return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 21 AND plu = '1234'"
                                              " AND summa = 14.5 AND ticketNumber = '3'") == 1; },
                        20s));
    reg.CloseReceipt();
    // The scan alone gave one row for the item; after the close there must be two rows with no
    // sFlag.
    ASSERT_TRUE(WaitFor([&] { return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 21 AND sFlag IS NULL") == 2; },
                        20s));
    client.Close();
    server->Signal(SIGTERM);
    // Exit code 0 shows that the server handled SIGTERM and finished by itself instead of being
    // killed by it.
    EXPECT_EQ(server->Wait(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Ams100Server, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
