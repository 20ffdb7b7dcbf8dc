// An EKR register behind the real ravlen program, stopped and started in the middle of a receipt.
#include <gtest/gtest.h>

#include <csignal>

#include "common/format.h"
#include "tests/sim/ekr/ekr_sim.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::EkrSim;

namespace {

class EkrServer : public ::testing::TestWithParam<SqlBackend> {};

constexpr uint8_t kAddress = 5;

// The register scans goods 4601 at 2.50 (1000 in stock), the server is stopped and started again,
// and the register scans the same goods again and closes its receipt for 5.00. A data frame after
// the start is the register's next message, never one said again (a frame it had sent again would
// be one it never saw acknowledged, which the server acknowledges before it carries anything out):
// both lines are stored under the register's number, the stock is taken twice, the total matches.
TEST_P(EkrServer, TheSameGoodsScannedAfterARestartAreASecondLine) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts("ekr.event=200,ekr.gap=1");
    SqlTestDb& db = install.Db();
    sim::PtyPair pty;
    ASSERT_TRUE(install.MapSerialPort("COM4", pty.SlavePath()));
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1, enableQuantity = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                        " typeMarker) VALUES ('', '4601', 'Хлеб', 2.5, 1, 1000, 0, 0, 0, 0)"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 31, .eqType = 2, .netNumber = kAddress, .portNumber = "COM4"}));
    EkrSim reg(pty, kAddress, false);
    size_t sent = 0;
    const auto send = [&](const std::string& message) {
        const size_t nth = sent++;
        reg.Queue(message);
        return reg.WaitDone(nth, 20s);
    };
    const auto stock = [&] { return db.Number("SELECT q FROM plu WHERE plu = '4601'"); };

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    ASSERT_TRUE(send(EkrSim::Hello("EKR000000123", "12345678", 0, false))) << install.LogFile();
    ASSERT_TRUE(send(EkrSim::Goods(1, "4601", 1000)));
    ASSERT_EQ(uint8_t(reg.ReplyTo(sent - 1).at(2)), 0) << "found";
    ASSERT_DOUBLE_EQ(stock(), 999);

    server->Signal(SIGTERM);
    ASSERT_EQ(server->Wait(20s), 0);
    server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();

    ASSERT_TRUE(send(EkrSim::Goods(1, "4601", 1000))) << install.LogFile();
    EXPECT_EQ(uint8_t(reg.ReplyTo(sent - 1).at(2)), 0) << "found";
    ASSERT_TRUE(send(EkrSim::Close(12, 12, 2026, 14, 30, 'D', 500, 77, 1, false)));
    const auto rows = [&](const std::string& where) {
        return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 31 AND " + where);
    };
    EXPECT_EQ(rows("plu = '4601' AND q = 1 AND summa = 2.5 AND sFlag IS NULL AND ticketNumber = '77'"
                   " AND factoryNumber = '12345678'"),
              2);
    EXPECT_EQ(rows("operationType = 4 AND summa = 5 AND sFlag IS NULL AND ticketNumber = '77'"), 1);
    EXPECT_DOUBLE_EQ(stock(), 998);
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM events WHERE eventType = 3"), 0);
    EXPECT_TRUE(reg.ViolationRecord()->Seen().empty());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

SQL_BACKENDS(EkrServer);

}  // namespace
