// The Cipher terminals behind the real ravlen program: the start opens the terminal's port, a pty
// with the simulator on the other side, and GET_HISTORY reads its documents; a CPT-8000 that goes
// away and comes back at another rate is aligned again by the watchdog's reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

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

TEST(CipherServer, TheWatchdogsReopenAlignsACpt8000ThatCameBackAtAnotherRate) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    // Each silent rate of the sweep takes 300 ms: a command comes in the middle of it.
    install.AddTimeouts("cipher.answer=300,cipher.autobaud=300,cipher.autobaud_pause=2");
    const std::string link = install.Root() / "com8";
    auto pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(RepointDeviceLink(link, pty->SlavePath()));
    ASSERT_TRUE(install.MapSerialPort("COM8", link));
    ASSERT_TRUE(install.AddEquipment({.eqId = 36, .eqType = 36, .mode = 0, .portNumber = "COM8"}));
    auto terminal = std::make_unique<sim::CipherSim>(*pty, 0, true, 4800);

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    EXPECT_TRUE(WaitFor([&] { return terminal->TerminalRate() == 9600; }, 10s, 50ms));
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Command("GET_INFO:36"), "OK:12345678\t1\tТСД \"Cipher CPT-8000\"");
    EXPECT_TRUE(terminal->ViolationRecord()->Seen().empty());

    // Its old node name goes with it: another test's pty may take the number meanwhile.
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    terminal.reset();
    pty->HangUp();
    std::this_thread::sleep_for(1500ms);

    sim::PtyPair back;
    sim::CipherSim again(back, 0, true, 2400);
    again.SetSerial("87654321");
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    // No command asks for it: the reopen itself aligns the rates.
    EXPECT_TRUE(WaitFor([&] { return again.TerminalRate() == 9600; }, 30s, 100ms)) << install.LogFile();
    EXPECT_TRUE(again.Requests().empty());
    // GET_INFO answers what it last knew while the reopen still holds the device, and then what
    // the device reads from the terminal that came back: its own serial number.
    const std::string known = "OK:87654321\t1\tТСД \"Cipher CPT-8000\"";
    EXPECT_TRUE(WaitFor([&] { return client.Command("GET_INFO:36") == known; }, 10s, 50ms)) << install.LogFile();
    const std::vector<std::string> asked = again.Requests();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "GSN"), asked.end()) << "the serial number was not read";
    EXPECT_TRUE(again.ViolationRecord()->Seen().empty());

    // Gone once more and back at the sweep's last rate: a command that comes while the watchdog
    // still sweeps waits for the port and runs, instead of finding the device taken.
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    back.HangUp();
    std::this_thread::sleep_for(1500ms);
    sim::PtyPair third;
    sim::CipherSim last(third, 0, true, 2400);
    ASSERT_TRUE(RepointDeviceLink(link, third.SlavePath()));
    ASSERT_TRUE(WaitFor([&] { return last.Probes() > 0; }, 30s, 5ms)) << install.LogFile();
    EXPECT_EQ(client.Command("SEND_PLU:36"), "OK:") << ReadFile(install.LogFile());
    EXPECT_EQ(last.TerminalRate(), 9600u);
    EXPECT_TRUE(last.ViolationRecord()->Seen().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
