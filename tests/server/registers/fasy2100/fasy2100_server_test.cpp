// The Fasy 2100 behind the real ravlen program: the start opens the register's port from the
// database; the watchdog opens it again when the register comes back after its line went away.
#include <gtest/gtest.h>

#include <thread>

#include "server/transport/serial.h"
#include "tests/sim/fasy2100/fasy2100_sim.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::Fasy2100Sim;

namespace {

std::string Fit(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}

}  // namespace

TEST(Fasy2100Server, TheWatchdogReopensThePortOfARegisterThatCameBack) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    const std::string link = install.Root() / "com8";
    auto pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(RepointDeviceLink(link, pty->SlavePath()));
    ASSERT_TRUE(install.MapSerialPort("COM8", link));
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                        " typeMarker) VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 0, 0, 0, 0)"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 27, .eqType = 3, .portNumber = "COM8"}));
    auto reg = std::make_unique<Fasy2100Sim>(*pty);
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    const std::string goods = Fit("KEkfP", 18) + "       725" + "C     ";
    auto asked = [](Fasy2100Sim& r, size_t n) {
        return WaitFor([&] { return r.Replies().size() >= n && r.Idle(); }, 20s, 50ms);
    };
    reg->SetRepeats(100);
    reg->Queue(Fasy2100Sim::GoodsRequest("1234", "1000"));
    ASSERT_TRUE(asked(*reg, 1));
    ASSERT_EQ(reg->Replies().back().answer, goods) << install.LogFile();

    // The register goes away; its old node name goes with it, as another test's pty may take the
    // number meanwhile.
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    reg.reset();
    pty->HangUp();
    std::this_thread::sleep_for(1500ms);

    // It comes back behind the same name: the watchdog opens the port again, and the request the
    // register repeats until answered gets its answer.
    sim::PtyPair back;
    Fasy2100Sim again(back);
    again.SetRepeats(100);
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    again.Queue(Fasy2100Sim::GoodsRequest("1234", "1000"));
    ASSERT_TRUE(WaitFor([&] { auto r = again.Replies(); return !r.empty() && r.back().answer == goods; }, 30s, 100ms))
        << install.LogFile();
    EXPECT_TRUE(again.ViolationRecord()->Seen().empty());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
