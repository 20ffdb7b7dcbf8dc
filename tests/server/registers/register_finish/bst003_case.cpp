// A BST-003-F register paying by card through a Lanecom terminal that holds its approval: the
// payment runs on the device's worker and the register collects its result with later requests.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "server/registers/bst003/bst003.h"
#include "tests/sim/bst003/bst003_sim.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/lanecom/lanecom_sim.h"

using namespace std::chrono_literals;
using sim::Bst003Sim;

namespace {

class Bst003Register : public FinishRegister {
public:
    static constexpr int kEqId = 29;
    static constexpr int kTerminalId = 129;
    static constexpr unsigned kTerminalNumber = 7;
    static constexpr uint8_t kAddress = 3;
    static constexpr uint8_t kServer = 9;

    int EqId() const override { return kEqId; }

    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{kBst003EventTimeout, 200}, {kBst003AnswerTimeout, 500}, {kBst003LineTimeout, 700},
                           {"lanecom.answer_margin", 500}});
        pty = t.OpenSerialPty("COM129");
        ASSERT_TRUE(pty);
        terminal = AddTerminalSim<sim::LanecomSim>(t, kTerminalId, 32, kTerminalNumber, kTerminalNumber, true);
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 29;
        row.mode = 1;
        row.netNumber = kAddress;
        row.compsw = Format("%d", int(kServer));
        row.portNumber = "COM129";
        row.paymTermId = kTerminalId;
        t.AddEquipment(row);
        reg = std::make_unique<Bst003Sim>(*pty, kAddress, kServer);
        t.WatchViolations(reg->ViolationRecord());
    }

    // The device has read the register's number: it talks to this register.
    void Link(FinishTest& t) override {
        ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", kEqId)).rfind("OK:12345678\t1", 0) == 0; },
                            10s, 20ms));
    }

    void Begin(FinishTest&) override {
        terminal->Gate().Hold();
        // The first request starts the payment: card flag 1 (sent as 2), nothing paid yet.
        ASSERT_EQ(sim::Hex(reg->Request(Bst003Sim::Card136(1250, 2))), sim::Hex(Running()));
        ASSERT_TRUE(terminal->Gate().WaitHeld());
    }
    void Release(FinishTest&) override { terminal->Gate().Release(); }
    // The register asks until the payment's result comes: the amount paid, approved once.
    bool Answered(FinishTest&) override {
        std::string last;
        const bool ended = WaitFor([&] {
            last = reg->Request(Bst003Sim::Card136(1250, 2));
            return last != Running();
        }, 20s, 50ms);
        EXPECT_EQ(sim::Hex(last), sim::Hex(Reply(0) + "\x02" + Le40(1250)));
        EXPECT_EQ(terminal->ApprovedAmounts(), std::vector<std::string>{"12.50"});
        return ended && last == Reply(0) + "\x02" + Le40(1250);
    }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4"
                                   " AND summa = 12.5", kTerminalId));
    }
    bool ServedAgain(FinishTest&) override {
        return reg->Request(Bst003Sim::Goods129(1000, 1234, 2)).substr(0, 2) == Reply(0, 129);
    }

private:
    static std::string Le40(uint64_t v) {
        std::string s;
        for (size_t i = 0; i < 5; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
        return s;
    }
    static std::string Reply(uint8_t result, uint8_t code = 136) { return std::string{char(code), char(result)}; }
    static std::string Running() { return Reply(0) + "\x02" + Le40(0); }

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<Bst003Sim> reg;
    std::unique_ptr<sim::LanecomSim> terminal;
};

FinishCaseRegistrar g_bst003("BST-003-F, payment worker collected by later requests",
                             [] { return std::make_unique<Bst003Register>(); });

}  // namespace
