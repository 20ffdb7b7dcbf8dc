// Card payments of registers and the control clients' "RavlT:" service meeting on one payment
// terminal: one exchange at a time reaches the terminal's line, whoever asks. A case table over
// every terminal family a register pays through, each against its simulator (which records a
// request that comes while another is on the terminal, and holds its answers until the test lets
// them go, so that the test knows what the terminal is doing when it acts), with two registers
// of the CEQL family on ptys linked to it, in the server's equipment table behind its control
// server. Each case starts a server of its own.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/server/external/loopback_row.h"
#include "tests/sim/ceql/ceql_sim.h"
#include "tests/sim/lanecom/lanecom_sim.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/sim/yarus_p2100/yarus_sim.h"
#include "tests/support/control/control_port.h"
#include "tests/support/family/component_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

enum class Kind { TRPos, Yarus, Lanecom, Ecsat, Epos };

struct Family {
    const char* name;
    Kind kind;
    int eqType;      // also the terminal's eqId
    bool service;    // its SERVICE "RavlT:" reaches the terminal
    bool history;    // an approved sale is a history row of the terminal
};

const Family kFamilies[] = {
    {"TR-POS32", Kind::TRPos, 56, true, true},     {"Yarus P2100", Kind::Yarus, 69, true, false},
    {"Lanecom", Kind::Lanecom, 32, false, true},   {"Ecsat", Kind::Ecsat, 38, true, true},
    {"Epos", Kind::Epos, 58, true, true},
};

constexpr unsigned kTerminalNumber = 7;
constexpr int kRegisters = 2;
const char* const kPorts[kRegisters] = {"COM4", "COM5"};

class TerminalHoldTest : public ComponentTerminalTest {
protected:
    void SetUp() override {
        ComponentTerminalTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The registers answer at once. A held answer is let go within moments, well inside each
        // terminal's wait (a Yarus terminal's request is sent six times before it gives up).
        ShortenTimeouts({{"ceql.silence", 1500}, {"ceql.wait", 200}, {"ceql.tape", 4000},
                         {"trpos.answer_margin", 5000}, {"lanecom.answer_margin", 5000}, {"yarus.answer", 1000},
                         {"yarus.repeat_pause", 20}});
        ServerSqlFlags flags;
        flags.penny = true;
        flags.enableQuantity = true;
        UseFlags(flags);
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, taxGroup,"
                             " isMarkers, typeMarker) VALUES ('', '1234', 'Молоко', 12.5, 2, 100, 0, 0, 1, 0, 0)"));
    }

    void TearDown() override {
        Stop();
        ComponentTerminalTest::TearDown();
    }

    // The server with the terminal of `f` and two CEQL registers that pay through it, each
    // linked and known to GET_INFO.
    void Start(const Family& f) {
        family = &f;
        terminalId = f.eqType;
        ++round;
        switch (f.kind) {
        case Kind::TRPos: {
            trpos = std::make_unique<sim::TRPosSim>(kTerminalNumber);
            WatchViolations(trpos->ViolationRecord());
            FamilyRow row = LoopbackRow(terminalId, f.eqType, kModePaymentTerminal, trpos->Port());
            row.netNumber = int(kTerminalNumber);
            row.compsw = "0";
            AddEquipment(row);
            break;
        }
        case Kind::Lanecom: {
            lanecom = std::make_unique<sim::LanecomSim>(kTerminalNumber, true);
            WatchViolations(lanecom->ViolationRecord());
            FamilyRow row = LoopbackRow(terminalId, f.eqType, kModePaymentTerminal, lanecom->Port());
            row.netNumber = int(kTerminalNumber);
            row.compsw = "0";
            AddEquipment(row);
            break;
        }
        case Kind::Yarus: {
            yarus = sim::YarusSim::OnOwnAddress(true);
            ASSERT_TRUE(yarus->Valid());
            WatchViolations(yarus->ViolationRecord());
            const int port = ListenablePort();
            ASSERT_NE(port, 0);
            yarus->SetServerPort(port);
            FamilyRow row;
            row.eqId = terminalId;
            row.eqType = f.eqType;
            row.mode = kModePaymentTerminal;
            row.interface = 5;
            const auto [b, c, d] = yarus->AddressBytes();
            SetLoopbackPeer(row, port, b, c, d);
            AddEquipment(row);
            break;
        }
        case Kind::Ecsat:
        case Kind::Epos:
            AddEquipment(TerminalRow(terminalId, f.eqType, "5", "TestPayComponent.dll"));
            callsBefore = component->Calls();
            break;
        }
        for (int i = 0; i < kRegisters; ++i) {
            ptys[i] = OpenSerialPty(kPorts[i]);
            ASSERT_TRUE(ptys[i]);
            FamilyRow row;
            row.eqId = RegisterId(i);
            row.eqType = 25;
            row.netNumber = 3;
            row.compsw = "1234";
            row.portNumber = kPorts[i];
            row.paymTermId = terminalId;
            AddEquipment(row);
            sim::CeqlSim::Options o;
            o.registerNumber = RegisterNumber(i);
            o.netNumber = 3;
            o.password = 1234;
            regs[i] = std::make_unique<sim::CeqlSim>(*ptys[i], o);
            WatchViolations(regs[i]->ViolationRecord());
        }
        FamilyTest::StartServer();
        if (HasFatalFailure()) return;
        for (int i = 0; i < kRegisters; ++i) {
            regs[i]->Connect();
            ASSERT_TRUE(regs[i]->WaitLinked());
            const std::string known = Format("%u\t1", RegisterNumber(i));
            ASSERT_TRUE(WaitFor([&] { return Command(Format("GET_INFO:%d", RegisterId(i))).find(known) != std::string::npos; },
                                10s, 20ms));
        }
    }

    // The server goes first, then the registers and the terminal; the rows go with them.
    void Stop() {
        Release();
        client.reset();
        server.reset();
        if (table) table->RemoveAll();
        SetEqEnum(nullptr);
        table.reset();
        for (int i = 0; i < kRegisters; ++i) {
            regs[i].reset();
            ptys[i].reset();
        }
        trpos.reset();
        yarus.reset();
        lanecom.reset();
        if (db) db->Exec("DELETE FROM equipment");
        family = nullptr;
    }

    // Each case's registers are new ones: their receipts and tape bookmarks start empty.
    int RegisterId(int i) const { return 100 + 10 * round + i; }
    uint32_t RegisterNumber(int i) const { return uint32_t(5000 + RegisterId(i)); }

    // The terminal's answers wait until Release.
    void Hold() {
        if (trpos) trpos->Gate().Hold();
        if (yarus) yarus->Gate().Hold();
        if (lanecom) lanecom->Gate().Hold();
        if (IsComponent()) component->Hold();
    }
    // A request is on the terminal, its answer held.
    bool WaitHeld() {
        if (trpos) return trpos->Gate().WaitHeld();
        if (yarus) return yarus->Gate().WaitHeld();
        if (lanecom) return lanecom->Gate().WaitHeld();
        return IsComponent() && component->WaitHeld();
    }
    void Release() {
        if (trpos) trpos->Gate().Release();
        if (yarus) yarus->Gate().Release();
        if (lanecom) lanecom->Gate().Release();
        if (component) component->Release();
    }
    bool IsComponent() const { return family && (family->kind == Kind::Ecsat || family->kind == Kind::Epos); }

    // The operations that reached the terminal.
    int Requests() {
        if (trpos) return int(trpos->Requests().size());
        if (lanecom) return int(lanecom->Requests().size());
        if (yarus) {
            int operations = 0;
            for (const auto& d : yarus->Datagrams()) operations += d.operation >= 0 ? 1 : 0;
            return operations;
        }
        return component->Calls() - callsBefore;
    }
    // The amounts of the terminal's history rows, in order (none where the family writes none).
    std::vector<double> Recorded() {
        std::vector<double> out;
        const std::string where = Format(" FROM history WHERE eqId = %d", terminalId);
        const long n = db->Count("SELECT COUNT(*)" + where);
        for (long i = 0; i < n; ++i)
            out.push_back(db->Number("SELECT summa" + where + Format(" ORDER BY historyId LIMIT 1 OFFSET %ld", i)));
        return out;
    }
    std::vector<double> RecordedIfWritten(std::vector<double> amounts) const {
        return family->history ? amounts : std::vector<double>{};
    }

    std::string Service(const std::string& amount) {
        return Command(Format("SERVICE:%d;RavlT:0\t%s", terminalId, amount.c_str()));
    }
    std::string Taken() const { return Format("ERROR:Оборудование %d занято другим процессом.", terminalId); }

    // Register i rings up `quantity` of the goods at 12.50 and pays the whole by card.
    std::future<sim::CeqlSim::Answer> PayLater(int i, int quantity) {
        const int32_t amount = 1250 * quantity;
        regs[i]->AddSale(1234, quantity * 1000, 1250, amount, 2);
        return std::async(std::launch::async, [this, i, amount] { return regs[i]->Pay(2, uint64_t(amount)); });
    }

    // The first register's payment of 25.00 reaches the terminal and is held there while
    // `meanwhile` runs; let go, it is paid by the answer to its own request, the only one that
    // reached the terminal, and the terminal records it with its amount.
    void WhileAPaymentIsOnTheTerminal(const std::function<void()>& meanwhile) {
        Hold();
        auto paying = PayLater(0, 2);
        const bool held = WaitHeld();
        EXPECT_TRUE(held) << "the register's payment never reached the terminal";
        if (held) meanwhile();
        Release();
        const sim::CeqlSim::Answer a = paying.get();
        EXPECT_TRUE(a.ended);
        EXPECT_TRUE(a.Shows("ОПЛАЧЕНО", "")) << a.DisplayText();
        EXPECT_EQ(Requests(), 1);
        EXPECT_EQ(Recorded(), RecordedIfWritten({25.0}));
    }

    const Family* family = nullptr;
    int terminalId = 0;
    int round = 0;
    int callsBefore = 0;
    std::unique_ptr<sim::PtyPair> ptys[kRegisters];
    std::unique_ptr<sim::CeqlSim> regs[kRegisters];
    std::unique_ptr<sim::TRPosSim> trpos;
    std::unique_ptr<sim::YarusSim> yarus;
    std::unique_ptr<sim::LanecomSim> lanecom;
};

TEST_P(TerminalHoldTest, ARegistersPaymentKeepsAServiceOffItsTerminal) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        Start(f);
        if (HasFatalFailure()) return;
        // Refused at once: the payment has the terminal; its request stays alone on the line.
        WhileAPaymentIsOnTheTerminal([&] { EXPECT_EQ(Service("1.00"), Taken()); });
        EXPECT_NE(LogText().find(Format("[EqEnum] Оборудование %d занято другим процессом.", terminalId)),
                  std::string::npos);
        Stop();
    }
}

TEST_P(TerminalHoldTest, AServiceOnTheTerminalMakesARegistersPaymentBusy) {
    for (const Family& f : kFamilies) {
        if (!f.service) continue;   // its SERVICE never reaches the terminal
        SCOPED_TRACE(f.name);
        Start(f);
        if (HasFatalFailure()) return;
        Hold();
        auto service = std::async(std::launch::async, [&] { return Service("1.00"); });
        const bool held = WaitHeld();
        EXPECT_TRUE(held) << "the service never reached the terminal";
        if (held) {
            // The register is told at once that the terminal is busy, not that it is missing.
            const sim::CeqlSim::Answer a = PayLater(0, 2).get();
            EXPECT_TRUE(a.ended);
            EXPECT_TRUE(a.Shows("ОШИБКА ОПЛАТЫ", "БТ ЗАНЯТ")) << a.DisplayText();
            EXPECT_TRUE(a.payment.empty());
        }
        Release();
        EXPECT_EQ(service.get().rfind("OK:", 0), 0u);
        EXPECT_EQ(Requests(), 1);
        EXPECT_EQ(Recorded(), RecordedIfWritten({1.0}));
        // Once the terminal is free the register pays.
        const sim::CeqlSim::Answer again = regs[0]->Pay(2, 2500);
        EXPECT_TRUE(again.Shows("ОПЛАЧЕНО", "")) << again.DisplayText();
        EXPECT_EQ(Recorded(), RecordedIfWritten({1.0, 25.0}));
        Stop();
    }
}

TEST_P(TerminalHoldTest, TwoRegistersOnOneTerminalPayOneAfterTheOther) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        Start(f);
        if (HasFatalFailure()) return;
        WhileAPaymentIsOnTheTerminal([&] {
            const sim::CeqlSim::Answer second = PayLater(1, 1).get();
            EXPECT_TRUE(second.Shows("ОШИБКА ОПЛАТЫ", "БТ ЗАНЯТ")) << second.DisplayText();
            EXPECT_TRUE(second.payment.empty());
        });
        // Each approval is its own payment's, with its own amount.
        const sim::CeqlSim::Answer b = regs[1]->Pay(2, 1250);
        EXPECT_TRUE(b.Shows("ОПЛАЧЕНО", "")) << b.DisplayText();
        EXPECT_EQ(Requests(), 2);
        EXPECT_EQ(Recorded(), RecordedIfWritten({25.0, 12.5}));
        Stop();
    }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sqlite, TerminalHoldTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
