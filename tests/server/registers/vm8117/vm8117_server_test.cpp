// The VM 8117 register behind the real ravlen program: the start builds the equipment table from
// the database and opens the register's serial port; the register's reports reach history; the
// watchdog opens the port again when the register comes back after its line went away.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/format.h"
#include "common/ini_file.h"
#include "common/text.h"
#include "platform/serial_port.h"
#include "server/transport/serial.h"
#include "tests/server/registers/vm8117/vm8117_fixture.h"
#include "tests/sim/harness/test_scale.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/sim/oplati/oplati_sim.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/support/answer_waits.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

TEST(Vm8117Server, ReportsReachHistoryAndTheWatchdogReopensThePort) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    const std::string link = install.Root() / "com7";
    auto pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(RepointDeviceLink(link, pty->SlavePath()));
    ASSERT_TRUE(install.MapSerialPort("COM7", link));
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                        " typeMarker) VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 1, 0, 0, 0)"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 27, .eqType = 41, .portNumber = "COM7"}));
    auto reg = std::make_unique<sim::Vm8117Sim>(*pty);
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    const std::string info = "OK:12345678\t1\tКСА \"ВМ 8117\"";
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:27") == info; }, 20s, 100ms));
    reg->Report(1, rec::Sale("1234", 725, 1000, 725, 3));
    EXPECT_TRUE(WaitFor([&] { return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 27 AND plu = '1234'") == 1; },
                        10s, 50ms));

    // The register goes away, and its old node name with it.
    ASSERT_TRUE(RepointDeviceLink(link, install.Root() / "gone"));
    EXPECT_TRUE(reg->Violations().empty());
    reg.reset();
    pty->HangUp();
    const std::string gone = "OK:\t0\tКСА \"ВМ 8117\"";
    std::string now;
    EXPECT_TRUE(WaitFor([&] { return (now = client.Command("GET_INFO:27")) == gone; }, 20s, 100ms)) << now;

    // It comes back on another node behind the same name; the watchdog opens the port again.
    sim::PtyPair back;
    sim::Vm8117Sim again(back);
    ASSERT_TRUE(RepointDeviceLink(link, back.SlavePath()));
    ASSERT_TRUE(WaitFor([&] { return client.Command("GET_INFO:27") == info; }, 30s, 200ms)) << install.LogFile();
    again.Report(2, rec::Sale("1234", 725, 2000, 1450, 3));
    EXPECT_TRUE(WaitFor([&] { return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 27 AND plu = '1234'") == 2; },
                        10s, 50ms));
    EXPECT_TRUE(again.Violations().empty());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

// The register sells a kefir and begins another receipt (4) while the database refuses the void of
// the one it left (the events table away); it sells a kefir in the new receipt, stored beside the
// left one. The server is stopped, or killed, before the database takes the void; the database
// takes it again and the server starts. The register pays 7.25 and closes: the left receipt is
// voided once (its row gone, its stock back, one event 2, logged once) and the new one holds its
// own line and payment alone, its total matching (no event 3).
class Vm8117ServerBackends : public ::testing::TestWithParam<SqlBackend> {};

TEST_P(Vm8117ServerBackends, ALeftReceiptsVoidTheDatabaseRefusedIsDoneAfterTheServerIsStoppedOrKilled) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    sim::PtyPair pty;
    ASSERT_TRUE(install.MapSerialPort("COM7", pty.SlavePath()));
    // The register's receipts are dated 2024: the purge each start does at its watchdog's first pass
    // would delete them whenever that pass comes after they are stored, so it is kept off.
    ASSERT_TRUE(db.Exec("UPDATE config SET penny = 1, enableQuantity = 1, historyDays = 0"));
    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                        " typeMarker) VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 1, 0, 0, 0)"));
    ASSERT_TRUE(install.AddEquipment({.eqId = 27, .eqType = 41, .portNumber = "COM7"}));
    sim::Vm8117Sim reg(pty);
    uint16_t sequence = 0;
    const auto stock = [&] { return db.Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const auto rows = [&](const std::string& where) {
        return db.Count("SELECT COUNT(*) FROM history WHERE eqId = 27 AND " + where);
    };
    const auto events = [&](int type) {
        return db.Count(Format("SELECT COUNT(*) FROM events WHERE eqId = 27 AND eventType = %d", type));
    };
    const std::string voided =
        "[ВМ 8117 (12345678)] Незакрытый чек регистратора 12345678 аннулирован: регистратор начал другой чек.";
    std::unique_ptr<BackgroundProcess> server;
    const auto start = [&] { return StartKnowingRow27(install, server); };
    ASSERT_TRUE(start()) << install.LogFile();
    uint32_t ticket = 40;
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "stopped" : "killed");
        const double before = stock();
        const long voids = events(2);
        const size_t logged = install.LogCount(voided);
        reg.Report(++sequence, rec::Begin(4, 14, 3, 12, 0));
        reg.Report(++sequence, rec::Sale("1234", 725, 1000, 725, 3));
        ASSERT_TRUE(WaitFor([&] { return rows("sFlag IS NOT NULL") == 1; }, 10s, 20ms)) << "the sale not stored open";
        ASSERT_TRUE(db.Exec("ALTER TABLE events RENAME TO events_away"));
        reg.Report(++sequence, rec::Begin(4, 14, 3, 12, 5));
        reg.Report(++sequence, rec::Sale("1234", 725, 1000, 725, 3));
        ASSERT_TRUE(WaitFor([&] { return rows("sFlag IS NOT NULL") == 2; }, 10s, 20ms))
            << "the new receipt's sale not stored while the void was refused";
        EXPECT_DOUBLE_EQ(stock(), before - 2);

        server->Signal(signal);
        ASSERT_GE(server->Wait(20s), 0);
        ASSERT_TRUE(db.Exec("ALTER TABLE events_away RENAME TO events"));
        ASSERT_TRUE(start()) << install.LogFile();

        reg.Report(++sequence, rec::Payment(0, 725));
        reg.Report(++sequence, rec::Close(725, 0, ++ticket));
        const std::string mine = Format("ticketNumber = '%u' AND sFlag IS NULL", ticket);
        EXPECT_TRUE(WaitFor([&] { return rows(mine + " AND plu = '1234'") >= 1; }, 10s, 20ms)) << "not closed";
        EXPECT_EQ(rows(mine + " AND plu = '1234'"), 1) << "the new receipt took the left one's line";
        EXPECT_EQ(rows(mine + " AND operationType = 4 AND summa = 7.25"), 1);
        EXPECT_EQ(rows("sFlag IS NOT NULL"), 0);
        EXPECT_DOUBLE_EQ(stock(), before - 1) << "the left receipt's goods not given back once";
        EXPECT_EQ(events(2), voids + 1) << "the left receipt not voided once";
        EXPECT_EQ(events(3), 0) << "the new receipt's total against its rows";
        EXPECT_EQ(install.LogCount(voided), logged + 1);
    }
    EXPECT_TRUE(reg.Violations().empty());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

SQL_BACKENDS(Vm8117ServerBackends);

// A VM 8117 register on COM8 of a fresh installation, which pays online through the payment
// service's simulator; the service's waits are shortened through RAVLEN_TIMEOUTS.
namespace {

class Vm8117OnlineServer : public ::testing::Test {
protected:
    void SetUp() override {
        install = std::make_unique<ServerInstall>(SqlBackend::Sqlite);
        if (!install->Ready()) GTEST_SKIP() << install->Why();
        const std::string link = install->Root() / "com8";
        ASSERT_TRUE(RepointDeviceLink(link, pty.SlavePath()));
        ASSERT_TRUE(install->MapSerialPort("COM8", link));
        ASSERT_TRUE(install->AddEquipment({.eqId = 1, .eqType = 41, .portNumber = "COM8"}));
        install->AddTimeouts("oplati.poll=20");
        service.SetRegNum("REG-1");
    }

    // Oplati.ini in the settings folder, as README.md tells it; `more` adds lines to the
    // register's section.
    void WriteSettings(const std::string& more = "") {
        std::ofstream ini(IniPath());
        ini << "[Oplati]\nURL=" << service.Host() << "\nCAFile=" << service.CaFile() << "\nTicketCount=1\n\n[1]\nRegNum=REG-1\n"
            << more;
    }
    std::string IniPath() const { return install->Root() / "etc/Oplati.ini"; }

    void Start() {
        server = install->StartAndWait();
        ASSERT_TRUE(server) << install->LogFile();
        client = std::make_unique<LineClient>(install->Port());
        ASSERT_TRUE(client->Connected());
        WaitKnown();
    }
    void WaitKnown() {
        ASSERT_TRUE(WaitFor([&] { return client->Command("GET_INFO:1").rfind("OK:12345678\t1", 0) == 0; }, 20s, 100ms));
    }

    std::unique_ptr<ServerInstall> install;
    sim::PtyPair pty;
    sim::OplatiSim service;
    sim::Vm8117Sim reg{pty};
    std::unique_ptr<BackgroundProcess> server;
    std::unique_ptr<LineClient> client;
};

// The payment service set up as README.md tells it on a fresh installation: Oplati.ini in the
// settings folder, written while the server runs and taken up by EQ_UPDATE, the service's waits
// through RAVLEN_TIMEOUTS; the register fetches its token (990) and pays online.
TEST_F(Vm8117OnlineServer, OnlinePaymentsWithTheSettingsFileOfTheSettingsFolder) {
    Start();
    if (HasFatalFailure()) return;
    WriteSettings();
    EXPECT_EQ(client->Command("EQ_UPDATE:1"), "OK:");
    WaitKnown();
    if (HasFatalFailure()) return;

    // The register asks what to do at a receipt step; the server's flags byte comes back. A step
    // refused (2) while the job before still winds down after its last message is asked again,
    // as the register does.
    const auto step = [&](const std::string& record) {
        int flags = 2;
        for (int tries = 0; flags == 2 && tries < 50; ++tries) {
            if (tries > 0) std::this_thread::sleep_for(20ms);
            const size_t n = reg.Replies().size();
            reg.Ask(3, record);
            if (!reg.WaitReplies(n + 1)) return -1;
            const std::string reply = reg.Replies().back();
            flags = reply.size() >= 3 ? int(uint8_t(reply[2])) : -2;
        }
        return flags;
    };
    const auto jobEnded = [&](int eights) { return WaitFor([&] { return reg.State().eights >= eights; }, 10s, 10ms); };
    std::string token = rec::Payment(0, 0);
    token[0] = 15;
    token.replace(18, 4, std::string("\xDE\x03\x00\x00", 4));  // 990
    EXPECT_EQ(step(rec::Full(token, 1, 3, 12, 0)), 3);
    ASSERT_TRUE(jobEnded(1)) << install->LogFile();
    CIniFile ini;
    ASSERT_TRUE(ini.Load(IniPath()));
    EXPECT_EQ(ini.Get("1", "Token"), service.CurrentToken());
    EXPECT_FALSE(service.CurrentToken().empty());

    EXPECT_EQ(step(rec::Full(rec::Payment(4, 1250), 1, 3, 12, 88)), 3);
    ASSERT_TRUE(jobEnded(2)) << install->LogFile();
    EXPECT_EQ(service.Payments().size(), 1u);
    const auto st = reg.State();
    ASSERT_EQ(st.payments.size(), 1u);
    EXPECT_EQ(st.payments[0], std::make_pair(uint8_t(4), 1250u));
    EXPECT_EQ(install->Db().Count("SELECT COUNT(*) FROM history WHERE eqId = -1 AND ticketNumber = '88'"), 1);
    EXPECT_TRUE(reg.Violations().empty());
    EXPECT_TRUE(service.Problems().Seen().empty());
    client->Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

// A stop while the register's online payment waits for the payment service's answer to a request
// under way (the service holds it): the request is cut as on its own time-out, so the stop ends at
// its deadline rather than at its last resort; the register is told of the failure as on that
// time-out and takes no payment, and the service has none.
TEST_F(Vm8117OnlineServer, AStopCutsARequestToThePaymentServiceUnderWay) {
    install->AddTimeouts("service.stop=4000,service.stop_margin=2000,service.stop_grace=3000");
    WriteSettings("Token=" + service.IssueToken() + "\n");
    Start();
    if (HasFatalFailure()) return;

    sim::OplatiSim::Fault held;
    held.hold = true;
    service.FailNext(held);
    const size_t n = reg.Replies().size();
    reg.Ask(3, rec::Full(rec::Payment(4, 1250), 1, 3, 12, 88));
    ASSERT_TRUE(reg.WaitReplies(n + 1));
    ASSERT_TRUE(service.WaitHeld()) << install->LogFile();
    client->Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(60s), 0) << install->LogFile();
    service.Release();
    EXPECT_TRUE(reg.State().payments.empty());
    // Told as on the request's own time-out (curl's code 28).
    const std::vector<std::string> printed = reg.State().printed;
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back().rfind("ОТКАЗ. КОД 28", 0), 0u) << Cp1251ToUtf8(printed.back());
    EXPECT_NE(printed.back().find("Timeout was reached"), std::string::npos) << Cp1251ToUtf8(printed.back());
    EXPECT_TRUE(service.Payments().empty());
    EXPECT_EQ(install->Db().Count("SELECT COUNT(*) FROM history"), 0);
    EXPECT_TRUE(reg.Violations().empty());
}

// A VM 8119 on COM9 of a fresh installation paying 25.00 by card through a TR-POS terminal,
// stopped (SIGTERM) while the payment is under way; the stop's deadline is shortened. The stop waits
// for the payment's job, which tells the register what came of it on the register's line before
// the line closes, within that deadline, and the server ends in time with code 0.
// The stop's bounds grow with the test's scale: its way from the signal to the wait for the job
// (the background threads' ends, the control server's) must leave the terminal's wait and the
// unit's tries under way at the mark however slowly a loaded machine takes it, and its margin must
// hold the messages that tell the register, each answered within the floor of answer waits (the
// register's answers on the normal path are waited for no shorter).
class Vm8117StopServer : public ::testing::Test {
protected:
    static constexpr int kRegister = 1;
    static constexpr int kTerminal = 56;
    static constexpr uint8_t kCard = 3;

    void SetUp() override {
        install = std::make_unique<ServerInstall>(SqlBackend::Sqlite);
        if (!install->Ready()) GTEST_SKIP() << install->Why();
        const std::string link = install->Root() / "com9";
        ASSERT_TRUE(RepointDeviceLink(link, pty.SlavePath()));
        ASSERT_TRUE(install->MapSerialPort("COM9", link));
        // No purge: the terminal's rows carry the simulated terminal's day.
        ASSERT_TRUE(install->Db().Exec("UPDATE config SET penny = 1, historyDays = 0"));
        EquipmentRow terminalRow{.eqId = kTerminal, .eqType = 56, .mode = 6, .interface = 1, .netNumber = 7, .compsw = "0"};
        SetLoopbackPeer(terminalRow, terminal.Port());
        ASSERT_TRUE(install->AddEquipment(terminalRow));
        ASSERT_TRUE(install->AddEquipment({.eqId = kRegister, .eqType = 51, .portNumber = "COM9", .paymTermId = kTerminal}));
        install->AddTimeouts(Format("service.stop=%lld,service.stop_margin=%lld,service.stop_grace=%lld,vm8117.tick=100,"
                                    "vm8117.exchange=%ld,vm8117.unit_retries=100000000",
                                    static_cast<long long>(sim::Scaled(8s).count()),
                                    static_cast<long long>(sim::Scaled(3s).count()),
                                    static_cast<long long>(sim::Scaled(3s).count()), AnswerWaitMs(250)));
        reg.SetWidths(24, 16);
    }

    void TearDown() override {
        terminal.Gate().Release();
        client.reset();
        if (server) {
            server->Signal(SIGTERM);
            EXPECT_EQ(server->Wait(30s), 0);
        }
        for (const auto& v : terminal.ViolationRecord()->Seen()) ADD_FAILURE() << v;
        for (const auto& v : reg.Violations()) ADD_FAILURE() << v;
    }

    void Start(const std::string& timeouts) {
        if (!timeouts.empty()) install->AddTimeouts(timeouts);
        server = install->StartAndWait({"RAVLEN_FAULT=serversocket.readers=mark:" + std::string(marks / "stopping") +
                                        ";eqenum.finish=mark:" + std::string(marks / "finishing")});
        ASSERT_TRUE(server) << install->LogFile();
        // Connected until the stop: the control server's end marks that the stop has begun.
        client = std::make_unique<LineClient>(install->Port());
        ASSERT_TRUE(client->Connected());
        ASSERT_TRUE(WaitFor([&] { return client->Command("GET_INFO:1").rfind("OK:12345678\t1", 0) == 0; }, 20s, 100ms));
    }

    // The register's card payment step: the job started.
    void Pay() {
        std::string r(32, '\0');
        r[0] = 11;
        r[2] = char(kCard);
        std::string amount;
        sim::AppendLe(amount, 2500, 4);
        r.replace(22, 4, amount);
        const size_t n = reg.Replies().size();
        reg.Ask(3, r);
        ASSERT_TRUE(reg.WaitReplies(n + 1));
        ASSERT_EQ(uint8_t(reg.Replies()[n][2]), 3);
    }
    // SIGTERM; returns once the stop has begun (`mark` "stopping"), or waits for the devices' work in
    // hand ("finishing").
    void Stop(const char* mark) {
        server->Signal(SIGTERM);
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(marks / mark); }, 10s)) << "the stop never got there";
    }
    int Ended() {
        client.reset();
        const int code = server->Wait(60s);
        server.reset();
        return code;
    }
    size_t PaymentsSent() const {
        size_t n = 0;
        for (const std::string& c : reg.Commands()) n += c.rfind(std::string("\x04\x04", 2), 0) == 0;
        return n;
    }
    long Rows() { return install->Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND summa = 25", kTerminal)); }

    // The terminal holds its answer when the stop comes and gives it while the stop waits
    // (approved), or never (silent: the stop cuts its wait as the terminal's own time-out).
    void StopWhileTheTerminalHolds(bool approved) {
        Start("");
        if (HasFatalFailure()) return;
        terminal.Gate().Hold();
        Pay();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(terminal.Gate().WaitHeld());
        Stop("stopping");
        if (HasFatalFailure()) return;
        if (approved) terminal.Gate().Release();
        EXPECT_EQ(Ended(), 0) << install->LogFile();
        terminal.Gate().Release();
        const sim::Vm8117State st = reg.State();
        EXPECT_EQ(st.eights, 1) << "the register was not let go";
        EXPECT_EQ(terminal.Requests().size(), 1u);
        if (approved) {
            ASSERT_EQ(st.payments.size(), 1u);
            EXPECT_EQ(st.payments[0], std::make_pair(kCard, 2500u));
            EXPECT_EQ(Rows(), 1);
        } else {
            EXPECT_TRUE(st.payments.empty());
            ASSERT_FALSE(st.printed.empty());
            // The terminal's own time-out, which has no result code of its own.
            EXPECT_EQ(st.printed.back().rfind("     ОШИБКА     |Тайм-аут", 0), 0u) << Cp1251ToUtf8(st.printed.back());
            EXPECT_EQ(Rows(), 0);
        }
    }

    // The terminal approved, but the register's tax-office unit answers 32 to the payment; the stop
    // comes in a pause between two tries, and the tries go on during the stop. They end
    // `service.stop_margin` and a pause before the stop's deadline, which counts from the signal:
    // the stop's way to its wait for the job (the mark) leaves tries after it (see above). The
    // pauses are as designed: each try is an answer a loaded machine may give late, and a try
    // that goes unanswered ends the payment as a silent register does.
    void StopWhileTheUnitIsBusy(bool frees) {
        Start("");
        if (HasFatalFailure()) return;
        reg.SetUnitBusy(true);
        Pay();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(WaitFor([&] { return PaymentsSent() >= 2; }, 10s, 2ms)) << "the register is not asked to be paid";
        Stop("finishing");
        if (HasFatalFailure()) return;
        const size_t sent = PaymentsSent();
        EXPECT_TRUE(WaitFor([&] { return PaymentsSent() >= sent + 2; }, 10s, 2ms)) << "the tries ended with the stop";
        if (frees) reg.SetUnitBusy(false);
        EXPECT_EQ(Ended(), 0) << install->LogFile();
        const sim::Vm8117State st = reg.State();
        EXPECT_EQ(st.eights, 1) << "the register was not let go";
        EXPECT_EQ(terminal.Requests().size(), 1u);
        EXPECT_EQ(Rows(), 1);
        if (frees) {
            ASSERT_EQ(st.payments.size(), 1u);
            EXPECT_EQ(st.payments[0], std::make_pair(kCard, 2500u));
        } else {
            EXPECT_TRUE(st.payments.empty());
            EXPECT_TRUE(install->LogHas("[ВМ 8119 (12345678)] Ошибка: Ошибка обмена с СКНО  - команда не выполнена. При "
                                        "закрытии чека по БТ на сумму 25.00"))
                << install->LogFile();
        }
    }

    std::unique_ptr<ServerInstall> install;
    TempDir marks;
    sim::PtyPair pty;
    sim::Vm8117Sim reg{pty};
    sim::TRPosSim terminal{7};
    std::unique_ptr<BackgroundProcess> server;
    std::unique_ptr<LineClient> client;
};

// Approved while the stop waits: the register is paid and let go; one request, one row.
TEST_F(Vm8117StopServer, ATerminalThatApprovesDuringTheStopGetsTheRegisterPaid) { StopWhileTheTerminalHolds(true); }

// A terminal that never answers: the register is shown the failure and let go; one request, no row.
TEST_F(Vm8117StopServer, ATerminalSilentThroughTheStopIsToldAsItsTimeOut) { StopWhileTheTerminalHolds(false); }

// The register's unit frees while the stop waits: the register is paid and let go.
TEST_F(Vm8117StopServer, AStopWaitsForTheRegistersUnitToPay) { StopWhileTheUnitIsBusy(true); }

// The unit never frees: the tries are given up as when they run out, early enough to let the
// register go within the stop's deadline.
TEST_F(Vm8117StopServer, AStopGivesUpABusyUnitInTimeToLetTheRegisterGo) { StopWhileTheUnitIsBusy(false); }

}  // namespace
