// A CEQL register behind the real ravlen program: the start builds the equipment table from the
// database and opens the register's port, a pty with the simulator on the other side; the
// watchdog opens it again after the register went away and came back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/text.h"
#include "server/device/sql_manager.h"
#include "server/transport/serial.h"
#include "tests/sim/ceql/ceql_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

class CeqlServer : public ::testing::TestWithParam<SqlBackend> {};

const char* const kLinkTimeouts = "ceql.silence=1500,ceql.wait=200,ceql.tape=4000";

sim::CeqlSim::Options Register() {
    sim::CeqlSim::Options o;
    o.registerNumber = 815;
    o.netNumber = 2;
    return o;
}

// Goods 1234 and the VM 8014 register as equipment row 31 on COM4.
void AddRegister(ServerInstall& install, const std::string& portPath) {
    SqlTestDb& db = install.Db();
    ASSERT_TRUE(install.MapSerialPort("COM4", portPath));
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 0, 0, 0, 0)"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 31, .eqType = 25, .netNumber = 2, .portNumber = "COM4"}));
}

// The register identifies itself until the server greets it (its port may not be open yet).
bool Link(sim::CeqlSim& reg) {
    return WaitFor([&] {
        reg.Connect();
        return reg.WaitLinked(500ms);
    }, 20s, 10ms);
}

TEST_P(CeqlServer, TheServerStartServesTheRegisterOfItsEquipmentRow) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts(kLinkTimeouts);
    SqlTestDb& db = install.Db();
    sim::PtyPair pty;
    AddRegister(install, pty.SlavePath());
    sim::CeqlSim reg(pty, Register());

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    ASSERT_TRUE(Link(reg)) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:31") == "OK:815\t1\tКСА \"ВМ 8014 СМ\""; }, 20s, 50ms));
    auto answer = reg.Lookup(1234);
    EXPECT_TRUE(answer.ended);
    EXPECT_FALSE(answer.goods.empty());
    reg.AddSale(1234, 2000, 725, 1450, 3);
    reg.AddPayment(1, 1450);
    reg.AddReceiptClose(1, 9, 2026, 12, 12, 12, 0, 0);
    EXPECT_EQ(client.Command("GET_HISTORY:31"), "OK:");
    EXPECT_TRUE(WaitFor([&] { return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 31 AND ticketNumber = '9'"
                                              " AND sFlag IS NULL") == 2; }, 20s));
    EXPECT_TRUE(reg.ViolationRecord()->Seen().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

TEST_P(CeqlServer, TheWatchdogReopensThePortOfARegisterThatCameBack) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts(kLinkTimeouts);
    const std::string link = install.Root() / "com4";
    auto pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(RepointDeviceLink(link, pty->SlavePath()));
    AddRegister(install, link);
    auto reg = std::make_unique<sim::CeqlSim>(*pty, Register());
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    ASSERT_TRUE(Link(*reg)) << install.LogFile();

    // The register goes away; its old node name goes with it (another test's pty may take the
    // number meanwhile).
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    reg.reset();
    pty->HangUp();
    std::this_thread::sleep_for(600ms);

    // It comes back on another node behind the same name; the watchdog opens the port again.
    sim::PtyPair back;
    sim::CeqlSim again(back, Register());
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    ASSERT_TRUE(Link(again)) << install.LogFile();
    EXPECT_TRUE(again.Lookup(1234).ended);
    EXPECT_TRUE(again.ViolationRecord()->Seen().empty());
}

// Register 777 left a receipt open on the row, taken as gone as soon as the server sees it (the
// silence a receipt is settled after made nothing). The VM 8014 closes a receipt of one
// kefir and GET_HISTORY reads its tape while another connection holds the database's writers out:
// the tape's rows wait for the settle of 777's receipt, and the settle for the database (a fault
// point marks it on its way; no stock is kept, so that nothing else of the tape writes before it).
// The register starts again meanwhile: its identification and hello are answered at once. Once
// the hold ends, 777's receipt is voided once (its row gone, one event 2, logged once) before the
// tape's rows are stored, and the register's receipt is stored whole.
class CeqlHeldServer : public ::testing::TestWithParam<SqlBackend> {};

TEST_P(CeqlHeldServer, ARestartIsAnsweredWhileASettleWaitsForAHeldDatabase) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts(kLinkTimeouts);
    SqlTestDb& db = install.Db();
    sim::PtyPair pty;
    AddRegister(install, pty.SlavePath());
    // Undated: a row older than the history's 45 days is the server's purge's to remove at its first
    // pass, before or after the settle as the start happens to go.
    ASSERT_TRUE(db.Exec("INSERT INTO history (eqId, sectionId, plu, price, q, summa, operationType, department, "
                        "factoryNumber, sFlag) VALUES (31, '', '1234', 7.25, 2, 14.5, 1, 3, '777', '+')"));
    // 777 is taken as gone as soon as the server sees its receipt: the settle is due at once.
    install.AddTimeouts("receipt.silence=0");
    TempDir dir;
    const std::string begun = dir / "settle-begun";
    sim::CeqlSim reg(pty, Register());
    auto server = install.StartAndWait({"RAVLEN_FAULT=settle.begin=mark:" + begun});
    ASSERT_TRUE(server) << install.LogFile();
    ASSERT_TRUE(Link(reg)) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:31").rfind("OK:815\t", 0) == 0; }, 20s, 50ms));
    // Held before the tape has records: the device may read it unasked.
    std::unique_ptr<ISqlDbLib> hold = db.HoldWriters();
    ASSERT_TRUE(hold);
    reg.AddSale(1234, 1000, 725, 725, 3);
    reg.AddPayment(1, 725);
    reg.AddReceiptClose(1, 9, 2026, 12, 12, 12, 0, 0);
    std::future<std::string> read = std::async(std::launch::async, [&] { return client.Command("GET_HISTORY:31"); });
    const bool waits = WaitFor([&] { return MarkCount(begun) >= 1; }, 20s);
    EXPECT_TRUE(waits) << "the settle did not go to the database";
    reg.Connect();
    EXPECT_TRUE(reg.WaitLinked(1s)) << "the restart waited for the settle";
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM history WHERE eqId = 31"), 1) << "rows stored while the database was held";
    EXPECT_TRUE(hold->Rollback());
    hold.reset();
    EXPECT_EQ(read.get(), "OK:") << install.LogFile();
    ASSERT_TRUE(waits);

    EXPECT_TRUE(WaitFor([&] { return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 31 AND ticketNumber = '9'"
                                              " AND sFlag IS NULL") == 2; }, 20s))
        << "the register's receipt not stored whole";
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM history WHERE eqId = 31"), 2) << "777's rows left";
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM events WHERE eqId = 31 AND eventType = 2 AND factoryNumber = '777'"), 1);
    const std::vector<std::string> log = install.LogTexts();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& line) {
                  return line.find("Незакрытый чек регистратора 777 аннулирован: регистратор не обращался к нему сутки.") !=
                         std::string::npos;
              }),
              1);
    EXPECT_EQ(MarkCount(begun), 1) << "the settle tried more than once";
    EXPECT_TRUE(reg.ViolationRecord()->Seen().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

SQL_BACKENDS(CeqlHeldServer);

INSTANTIATE_TEST_SUITE_P(Sqlite, CeqlServer, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
