// Payment terminals behind the real ravlen program, where the process itself takes part: a stop
// or a reload that comes while a register's payment holds its terminal (or a control client's
// load runs), and terminal devices made again (EQ_UPDATE, a reload) between two payments. The terminal's simulator holds its answers
// until the test lets them go, so the test knows that a request is on the terminal when it acts.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "server/devkit/vendor_component.h"
#include "server/service/service.h"
#include "tests/sim/ceql/ceql_sim.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/sim/yarus_p2100/yarus_sim.h"
#include "tests/support/control/control_port.h"
#include "tests/support/family/component_fixture.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRegister = 31;
constexpr uint32_t kRegisterNumber = 5031;
constexpr int kTRPos = 56;
constexpr unsigned kTerminalNumber = 7;
constexpr int kYarus = 69;

class TerminalHoldServer : public ::testing::Test {
protected:
    void SetUp() override { Install(); }

    void Install() {
        install = std::make_unique<ServerInstall>(SqlBackend::Sqlite);
        if (!install->Ready()) GTEST_SKIP() << install->Why();
        install->AddTimeouts("ceql.silence=1500,ceql.wait=200,ceql.tape=4000");
        // No purge: the TR-POS rows carry the simulated terminal's day, maybe before the kept days.
        ASSERT_TRUE(install->Db().Exec("UPDATE config SET penny = 1, enableQuantity = 1, historyDays = 0"));
        ASSERT_TRUE(install->Db().Exec(
            "INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, taxGroup, isMarkers, typeMarker)"
            " VALUES ('', '1234', 'Молоко', 12.5, 2, 100, 0, 0, 1, 0, 0)"));
    }

    void TearDown() override {
        if (trpos) trpos->Gate().Release();
        if (yarus) yarus->Gate().Release();
        client.reset();
        if (server) {
            server->Signal(SIGTERM);
            EXPECT_EQ(server->Wait(30s), 0);
        }
        std::vector<std::shared_ptr<const sim::Violations>> records;
        if (trpos) records.push_back(trpos->ViolationRecord());
        if (yarus) records.push_back(yarus->ViolationRecord());
        if (reg) records.push_back(reg->ViolationRecord());
        for (const auto& r : records)
            for (const auto& v : r->Seen()) ADD_FAILURE() << v;
    }

    void AddTRPos() {
        trpos = std::make_unique<sim::TRPosSim>(kTerminalNumber);
        EquipmentRow row;
        row.eqId = kTRPos;
        row.eqType = 56;
        row.mode = 6;
        row.interface = 1;
        row.netNumber = int(kTerminalNumber);
        row.compsw = "0";
        SetLoopbackPeer(row, trpos->Port());
        ASSERT_TRUE(install->AddEquipment(row));
    }

    void AddYarus() {
        yarus = sim::YarusSim::OnOwnAddress(true);
        ASSERT_TRUE(yarus->Valid());
        yarusPort = ListenablePort();
        yarus->SetServerPort(yarusPort);
        EquipmentRow row;
        row.eqId = kYarus;
        row.eqType = 69;
        row.mode = 6;
        row.interface = 5;
        const auto [b, c, d] = yarus->AddressBytes();
        SetLoopbackPeer(row, yarusPort, b, c, d);
        ASSERT_TRUE(install->AddEquipment(row));
    }

    // A VM 8014 register on a pty that pays by card through the terminal.
    void AddRegister(int paymTermId) {
        pty = std::make_unique<sim::PtyPair>();
        ASSERT_TRUE(install->MapSerialPort("COM4", pty->SlavePath()));
        EquipmentRow row;
        row.eqId = kRegister;
        row.eqType = 25;
        row.netNumber = 3;
        row.compsw = "1234";
        row.portNumber = "COM4";
        row.paymTermId = paymTermId;
        ASSERT_TRUE(install->AddEquipment(row));
        sim::CeqlSim::Options o;
        o.registerNumber = kRegisterNumber;
        o.netNumber = 3;
        o.password = 1234;
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::CeqlSim>(*pty, o);
    }

    void Start(const std::vector<std::string>& extra = {}) {
        server = install->StartAndWait(extra);
        ASSERT_TRUE(server) << install->LogFile();
        client = std::make_unique<LineClient>(install->Port());
        ASSERT_TRUE(client->Connected());
        if (reg) LinkRegister();
    }

    // The register greets the server until it is known (again, after a reload).
    void LinkRegister() {
        ASSERT_TRUE(WaitFor([&] {
            reg->Connect();
            return reg->WaitLinked(500ms);
        }, 20s, 10ms));
        const std::string known = Format("OK:%u\t1", kRegisterNumber);
        ASSERT_TRUE(WaitFor([&] { return client->Command(Format("GET_INFO:%d", kRegister)).rfind(known, 0) == 0; },
                            10s, 20ms));
    }

    // The register rings up `quantity` of the goods at 12.50 and pays the whole by card.
    std::future<sim::CeqlSim::Answer> PayLater(int quantity) {
        const int32_t amount = 1250 * quantity;
        reg->AddSale(1234, quantity * 1000, 1250, amount, 2);
        return std::async(std::launch::async, [this, amount] { return reg->Pay(2, uint64_t(amount)); });
    }

    std::vector<double> Recorded(int eqId) {
        std::vector<double> out;
        const std::string where = Format(" FROM history WHERE eqId = %d", eqId);
        const long n = install->Db().Count("SELECT COUNT(*)" + where);
        for (long i = 0; i < n; ++i)
            out.push_back(
                install->Db().Number("SELECT summa" + where + Format(" ORDER BY historyId LIMIT 1 OFFSET %ld", i)));
        return out;
    }

    std::string Reply(const std::string& line) {
        LineClient c(install->Port());
        return c.Command(line);
    }

    // A reload with the settings as they are.
    void Reload() {
        const std::string settings = client->Command("GET_V32CONFIG");
        ASSERT_EQ(settings.rfind("OK:", 0), 0u);
        ASSERT_EQ(client->Command("SET_V32CONFIG:" + settings.substr(3)), "OK:");
        ASSERT_TRUE(WaitFor([&] { return install->LogCount("[Ravlen] Перезагрузка сервера.") > reloads; }, 10s));
        ++reloads;
    }
    bool Reloaded() const { return install->LogCount("[Ravlen] Cервер перезагружен.") >= reloads; }

    std::unique_ptr<ServerInstall> install;
    std::unique_ptr<sim::TRPosSim> trpos;
    std::unique_ptr<sim::YarusSim> yarus;
    int yarusPort = 0;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::CeqlSim> reg;
    std::unique_ptr<BackgroundProcess> server;
    std::unique_ptr<LineClient> client;
    size_t reloads = 0;
};

// The reload waits for the payment that holds the terminal: the terminal's approval is taken,
// recorded and answered to the register before the devices are made again, which then pay as
// before. The stop waits for it as well: the register hears the terminal's refusal, and a payment
// the terminal refused leaves no row.
TEST_F(TerminalHoldServer, AReloadOrAStopWaitsForThePaymentThatHoldsTheTerminal) {
    AddTRPos();
    AddRegister(kTRPos);
    Start();
    if (HasFatalFailure()) return;

    trpos->Gate().Hold();
    auto paying = PayLater(2);
    ASSERT_TRUE(trpos->Gate().WaitHeld());
    Reload();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(Reloaded());
    trpos->Gate().Release();
    ASSERT_TRUE(WaitFor([&] { return Reloaded(); }, 20s)) << install->LogFile();
    const sim::CeqlSim::Answer paid = paying.get();
    EXPECT_TRUE(paid.Shows("ОПЛАЧЕНО", "")) << paid.DisplayText();
    EXPECT_EQ(Recorded(kTRPos), std::vector<double>({25.0}));
    LinkRegister();
    if (HasFatalFailure()) return;
    const sim::CeqlSim::Answer next = PayLater(1).get();
    EXPECT_TRUE(next.Shows("ОПЛАЧЕНО", "")) << next.DisplayText();
    EXPECT_EQ(Recorded(kTRPos), std::vector<double>({25.0, 12.5}));

    sim::TRPosSim::Reply declined;
    declined.approval = 'N';
    declined.code = "Z3";
    trpos->Script({declined});
    trpos->Gate().Hold();
    paying = PayLater(1);
    ASSERT_TRUE(trpos->Gate().WaitHeld());
    client.reset();
    server->Signal(SIGTERM);
    // The control port goes first; the equipment waits for the payment.
    EXPECT_TRUE(WaitFor([&] { return !LineClient(install->Port()).Connected(); }, 10s));
    trpos->Gate().Release();
    EXPECT_EQ(server->Wait(30s), 0);
    server.reset();
    const sim::CeqlSim::Answer refused = paying.get();
    EXPECT_EQ(refused.displays.empty() ? "" : refused.displays.back().first, "ОШИБКА ОПЛАТЫ") << refused.DisplayText();
    EXPECT_EQ(Recorded(kTRPos), std::vector<double>({25.0, 12.5}));
    EXPECT_EQ(trpos->Requests().size(), 3u);
}

// An EQ_UPDATE of the register (its row saved as it was, moved to another port, or deleted) while
// its payment waits for the card: the device ends only once the terminal's approval is answered
// to the register, which sees it paid; the sale is recorded once; commands to the register
// meanwhile are refused as while a command runs; the reply comes after the rebuild, and the
// device made from the row pays the next sale on the row's port.
TEST_F(TerminalHoldServer, AnEqUpdateOfTheRegisterLetsItsPaymentReachTheRegisterFirst) {
    AddTRPos();
    AddRegister(kTRPos);
    TempDir marks;
    const std::string finishing = marks / "finishing";
    Start({"RAVLEN_FAULT=eqenum.finish=mark:" + finishing});
    if (HasFatalFailure()) return;
    auto marked = [&] {
        std::error_code e;
        const auto n = std::filesystem::file_size(finishing, e);
        return e ? 0 : size_t(n);
    };
    enum class Row { AsItWas, Moved, Deleted };
    std::vector<double> recorded;
    for (const Row change : {Row::AsItWas, Row::Moved, Row::Deleted}) {
        SCOPED_TRACE(change == Row::AsItWas ? "row as it was" : change == Row::Moved ? "moved to COM5" : "deleted");
        std::unique_ptr<sim::PtyPair> newPty;
        if (change == Row::Moved) {
            newPty = std::make_unique<sim::PtyPair>();
            ASSERT_TRUE(install->MapSerialPort("COM5", newPty->SlavePath()));
            ASSERT_TRUE(install->Db().Exec(Format("UPDATE equipment SET portNumber = 'COM5' WHERE eqId = %d", kRegister)));
        } else if (change == Row::Deleted) {
            ASSERT_TRUE(install->Db().Exec(Format("DELETE FROM equipment WHERE eqId = %d", kRegister)));
        }
        trpos->Gate().Hold();
        auto paying = PayLater(2);
        ASSERT_TRUE(trpos->Gate().WaitHeld());
        const size_t before = marked();
        auto updating = std::async(std::launch::async, [&] { return Reply(Format("EQ_UPDATE:%d", kRegister)); });
        // The rebuild waits for the exchange in hand.
        ASSERT_TRUE(WaitFor([&] { return marked() > before; }, 10s));
        EXPECT_EQ(Reply(Format("GET_HISTORY:%d", kRegister)),
                  Format("ERROR:Оборудование %d занято другим процессом.", kRegister));
        trpos->Gate().Release();
        const sim::CeqlSim::Answer answer = paying.get();
        EXPECT_TRUE(answer.Shows("ОПЛАЧЕНО", "")) << answer.DisplayText();
        EXPECT_EQ(updating.get(), "OK:");
        recorded.push_back(25.0);
        EXPECT_EQ(Recorded(kTRPos), recorded);
        if (change == Row::Deleted) {
            EXPECT_EQ(Reply(Format("GET_HISTORY:%d", kRegister)), Format("ERROR:Оборудование %d неизвестно.", kRegister));
            break;
        }
        if (change == Row::Moved) {
            // The register is now found on the new port only.
            sim::CeqlSim::Options o;
            o.registerNumber = kRegisterNumber;
            o.netNumber = 3;
            o.password = 1234;
            reg->Abandon();
            reg.reset();  // one reader on the line at a time
            reg = std::make_unique<sim::CeqlSim>(*newPty, o);
            pty = std::move(newPty);
        }
        LinkRegister();
        if (HasFatalFailure()) return;
        const sim::CeqlSim::Answer next = PayLater(1).get();
        EXPECT_TRUE(next.Shows("ОПЛАЧЕНО", "")) << next.DisplayText();
        recorded.push_back(12.5);
        EXPECT_EQ(Recorded(kTRPos), recorded);
    }
}

// A stop that comes while an EQ_UPDATE of the register waits for its payment on a silent terminal,
// with two more EQ_UPDATEs of the row waiting behind it, ends within the stop's one deadline, far
// below the terminal's own wait and the table's safety bound: the payment is cut as on the
// terminal's time-out and the register told it failed, and the updates answer that the equipment
// is busy without making a device.
TEST_F(TerminalHoldServer, AStopEndsAtItsDeadlineThoughEqUpdatesWaitForASilentTerminal) {
    AddTRPos();
    AddRegister(kTRPos);
    install->AddTimeouts("trpos.answer_margin=600000,eqenum.finish=600000,service.stop=4000,service.stop_margin=2000");
    TempDir marks;
    const std::string finishing = marks / "finishing";
    const std::string changes = marks / "changes";
    const std::string made = marks / "made";
    Start({"RAVLEN_FAULT=eqenum.finish=mark:" + finishing + ";eqenum.change=mark:" + changes +
           ";eqenum.create=mark:" + made});
    if (HasFatalFailure()) return;
    auto marked = [](const std::string& path) {
        std::error_code e;
        const auto n = std::filesystem::file_size(path, e);
        return e ? 0 : size_t(n);
    };

    trpos->Gate().Hold();
    auto paying = PayLater(2);
    ASSERT_TRUE(trpos->Gate().WaitHeld());
    const std::string update = Format("EQ_UPDATE:%d", kRegister);
    auto waiting = std::async(std::launch::async, [&] { return Reply(update); });
    ASSERT_TRUE(WaitFor([&] { return marked(finishing) == 1; }, 10s));
    std::vector<std::future<std::string>> queued;
    for (int i = 0; i < 2; ++i) queued.push_back(std::async(std::launch::async, [&] { return Reply(update); }));
    ASSERT_TRUE(WaitFor([&] { return marked(changes) == 3; }, 10s));
    const size_t devicesMade = marked(made);

    client.reset();
    server->Signal(SIGTERM);
    // A guard against a hang only: the terminal alone would keep the stop for ten minutes.
    EXPECT_EQ(server->Wait(60s), 0) << install->LogFile();
    server.reset();
    const std::string busy = "ERROR:Оборудование занято";
    EXPECT_EQ(waiting.get(), busy);
    for (auto& q : queued) EXPECT_EQ(q.get(), busy);
    EXPECT_EQ(marked(made), devicesMade);
    const sim::CeqlSim::Answer cut = paying.get();
    EXPECT_TRUE(cut.Shows("ОШИБКА ОПЛАТЫ", "ТАЙМ-АУТ")) << cut.DisplayText();
    EXPECT_TRUE(Recorded(kTRPos).empty());
}

// A stop while a register's payment waits inside the vendor's component (Ecsat, Epos) of a
// terminal that does not answer: the component cannot be interrupted, yet the stop ends at its
// deadline, not at its last resort; the register is told the payment failed as on the terminal's
// time-out, and no row is written.
TEST_F(TerminalHoldServer, AStopCutsAPaymentWaitingInsideAVendorComponent) {
    for (const int terminal : {38, 58}) {
        SCOPED_TRACE(terminal == 38 ? "Ecsat" : "Epos");
        if (reg)
            for (const auto& v : reg->ViolationRecord()->Seen()) ADD_FAILURE() << v;
        reg.reset();
        pty.reset();
        install.reset();
        Install();
        if (HasFatalFailure()) return;
        ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, devkit::kPluginDirValue, TestPluginDir()),
                  RegStatus::Ok);
        ASSERT_TRUE(install->AddEquipment(
            {.eqId = terminal, .eqType = terminal, .mode = 6, .eqInfo = "TestPayComponent.dll", .factoryNumber = "5"}));
        AddRegister(terminal);
        install->AddTimeouts("service.stop=4000,service.stop_margin=2000,service.stop_grace=3000");
        TempDir marks;
        const std::string held = marks / "held";
        Start({"RAVLEN_TEST_COMPONENT_HOLD=" + held});
        if (HasFatalFailure()) return;

        auto paying = PayLater(2);
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); }, 10s));
        client.reset();
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(60s), 0) << install->LogFile();
        server.reset();
        std::filesystem::remove(held);
        const sim::CeqlSim::Answer cut = paying.get();
        EXPECT_TRUE(cut.Shows("ОШИБКА ОПЛАТЫ", "ТАЙМ-АУТ")) << cut.DisplayText();
        EXPECT_TRUE(Recorded(terminal).empty());
    }
}

// A stop while a control client's goods load runs (held between its rows until the stop is under
// way): the load ends after the row in hand, as if its client had gone, instead of carrying the
// stop past its deadline to its last resort; the client is told it failed, and the register keeps
// the goods that reached it.
TEST_F(TerminalHoldServer, AStopEndsAGoodsLoadOfAControlClient) {
    AddRegister(0);
    ASSERT_TRUE(install->Db().Exec(
        "INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, taxGroup, isMarkers, typeMarker)"
        " VALUES ('', '1235', 'Кефир', 9.5, 2, 100, 0, 0, 1, 0, 0), ('', '1236', 'Хлеб', 3, 2, 100, 0, 0, 1, 0, 0)"));
    ASSERT_TRUE(install->Db().Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 1, '1234', 1),"
                                          " (%d, 2, '1235', 1), (%d, 3, '1236', 1)",
                                          kRegister, kRegister, kRegister)));
    install->AddTimeouts("service.stop=2000,service.stop_grace=2000");
    TempDir marks;
    const std::string held = marks / "held";
    const std::string stopping = marks / "stopping";
    Start({"RAVLEN_FAULT=road.row=hold:" + held + ";serversocket.readers=mark:" + stopping});
    if (HasFatalFailure()) return;

    auto loading = std::async(std::launch::async, [&] { return client->Command(Format("SEND_PLU:%d", kRegister)); });
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); }, 10s));
    server->Signal(SIGTERM);
    // The stop waits for the command: the first row goes on only now.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(stopping); }, 10s));
    std::filesystem::remove(held);
    EXPECT_EQ(server->Wait(60s), 0) << install->LogFile();
    server.reset();
    std::filesystem::remove(held);   // made again by a load that went on to its next row
    EXPECT_EQ(loading.get(), "ERROR:Ошибка сокета");
    EXPECT_EQ(reg->GoodsTable().size(), 1u);
    EXPECT_EQ(install->Db().Count(Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND flag = 1", kRegister)), 2);
}

// What no cut of the stop reaches (here a rebuild held at a point of the test's, which keeps its
// control connection's command from ending) does not carry the stop past its deadline and grace,
// where the service manager would kill the process without a word: it ends itself with its own exit
// code and says so in the log.
TEST_F(TerminalHoldServer, AStopThatNothingEndsEndsTheProcessAfterItsGrace) {
    AddTRPos();
    AddRegister(kTRPos);
    install->AddTimeouts("service.stop=500,service.stop_grace=500");
    TempDir marks;
    const std::string held = marks / "held";
    Start({"RAVLEN_FAULT=eqenum.finish=hold:" + held});
    if (HasFatalFailure()) return;
    auto waiting = std::async(std::launch::async, [&] { return Reply(Format("EQ_UPDATE:%d", kRegister)); });
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); }, 10s));

    client.reset();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(60s), kExitStopOverdue) << install->LogFile();
    server.reset();
    std::filesystem::remove(held);
    waiting.get();
    EXPECT_NE(Utf8ToCp1251(ReadFile(install->LogFile())).find("[Ravlen] Остановка не завершилась в срок, процесс завершен."),
              std::string::npos);
}

// A reload under way when the stop signal comes (its old table still ending) makes no devices of
// the new table: the stop would only end them again, opening and closing every line for nothing.
TEST_F(TerminalHoldServer, AReloadUnderWayWhenTheStopComesMakesNoDevices) {
    AddTRPos();
    AddRegister(kTRPos);
    TempDir marks;
    const std::string held = marks / "held";
    const std::string made = marks / "made";
    const std::string stopping = marks / "stopping";
    Start({"RAVLEN_FAULT=eqenum.finish=hold:" + held + ";eqenum.create=mark:" + made + ";service.stopping=mark:" +
           stopping});
    if (HasFatalFailure()) return;
    const auto devicesMade = [&] {
        std::error_code e;
        const auto n = std::filesystem::file_size(made, e);
        return e ? 0 : size_t(n);
    };
    const size_t atStart = devicesMade();
    ASSERT_EQ(atStart, 2u);
    Reload();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); }, 10s));
    client.reset();
    server->Signal(SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(stopping); }, 10s));
    std::filesystem::remove(held);
    EXPECT_EQ(server->Wait(30s), 0) << install->LogFile();
    server.reset();
    EXPECT_EQ(devicesMade(), atStart);
}

// A sale whose request reached the terminal but whose answer never came back (the line dropped)
// may be in the terminal's journal under its receipt number. The next sale must not go under that
// number, also from a device made again meanwhile: when its own answer is lost at the host, the
// journal would report the earlier sale of 25.00, and the register would take a sale of 12.50 for
// paid that the terminal never carried out.
TEST_F(TerminalHoldServer, ASaleLostOnTheLineIsNotTakenFromTheJournalForTheNextOne) {
    AddTRPos();
    AddRegister(kTRPos);
    Start();
    if (HasFatalFailure()) return;
    sim::TRPosSim::Reply carriedOutThenHungUp;
    carriedOutThenHungUp.hangUp = true;
    sim::TRPosSim::Reply lostAtHost;
    lostAtHost.approval = 0;
    lostAtHost.code = "TT";
    trpos->Script({carriedOutThenHungUp, lostAtHost});

    const sim::CeqlSim::Answer first = PayLater(2).get();
    EXPECT_TRUE(first.Shows("ОШИБКА ОПЛАТЫ", "ОШИБКА СВЯЗИ С T")) << first.DisplayText();
    EXPECT_EQ(client->Command(Format("EQ_UPDATE:%d", kTRPos)), "OK:");
    const sim::CeqlSim::Answer second = PayLater(1).get();
    EXPECT_TRUE(second.Shows("ОШИБКА ОПЛАТЫ", "НЕВЕРНЫЙ НОМЕР Ч")) << second.DisplayText();
    EXPECT_TRUE(Recorded(kTRPos).empty());
    const auto r = trpos->Requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].ern, "0000000001");
    EXPECT_EQ(r[1].ern, "0000000002");
    EXPECT_EQ(r[2].command, "JRN");
    EXPECT_EQ(r[2].ern, "0000000002");
    // The number of the sale the journal said it never carried out is free for the next.
    const sim::CeqlSim::Answer third = reg->Pay(2, 1250);
    EXPECT_TRUE(third.Shows("ОПЛАЧЕНО", "")) << third.DisplayText();
    EXPECT_EQ(Recorded(kTRPos), std::vector<double>({12.5}));
    EXPECT_EQ(trpos->Requests().back().ern, "0000000002");
}

// A Yarus P2100 device made again for its terminal (EQ_UPDATE, a reload) goes on with the
// sequence numbers and UNs of the one before: the answer to the first device's datagram, late or
// delivered twice, matches no datagram of the second, and the second never sends a UN the first
// sent. Each payment here is approved by its own answer alone.
TEST_F(TerminalHoldServer, AYarusAnswerMeantForTheDeviceBeforeApprovesNothingAfterIt) {
    AddYarus();
    Start();
    if (HasFatalFailure()) return;
    const std::string approved = "OK:" + sim::YarusSim::kApprovalData;
    const std::string service = Format("SERVICE:%d;RavlT:0\t", kYarus);
    ASSERT_EQ(client->Command(service + "25.00"), approved);
    sim::UdpPeer terminal(yarus->Address().c_str());
    ASSERT_TRUE(terminal.Valid());

    for (const char* renewal : {"EQ_UPDATE", "reload"}) {
        SCOPED_TRACE(renewal);
        const sim::YarusDatagram before = yarus->Datagrams().back();
        if (std::string(renewal) == "EQ_UPDATE") {
            ASSERT_EQ(client->Command(Format("EQ_UPDATE:%d", kYarus)), "OK:");
        } else {
            Reload();
            ASSERT_TRUE(WaitFor([&] { return Reloaded(); }, 20s));
        }
        yarus->Gate().Hold();
        auto paying = std::async(std::launch::async, [&] { return Reply(service + "12.50"); });
        ASSERT_TRUE(yarus->Gate().WaitHeld());
        // The earlier answer once more, ahead of the terminal's answer to this request.
        std::string stale;
        sim::AppendLe(stale, before.sequence, 4);
        stale += '\x02';
        sim::AppendLe(stale, before.un, 8);
        stale += "STALE0000001";
        ASSERT_TRUE(terminal.SendTo(stale, yarusPort));
        yarus->Gate().Release();
        EXPECT_EQ(paying.get(), approved);
        const auto d = yarus->Datagrams();
        EXPECT_GT(d.back().sequence, before.sequence);
        EXPECT_GT(d.back().un, before.un);
    }
    EXPECT_EQ(yarus->Done().size(), 3u);
}

}  // namespace
