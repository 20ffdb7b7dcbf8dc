// A VM 8014 register (CEQL: requests answered on a request thread of the link) paying by card
// through a TR-POS terminal that holds its approval.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/sim/ceql/ceql_sim.h"
#include "tests/sim/trpos/trpos_sim.h"

using namespace std::chrono_literals;

namespace {

class CeqlRegister : public FinishRegister {
public:
    static constexpr int kEqId = 25;
    static constexpr int kTerminalId = 56;
    static constexpr unsigned kTerminalNumber = 7;
    static constexpr uint32_t kRegisterNumber = 4711;

    int EqId() const override { return kEqId; }

    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"ceql.silence", 1500}, {"ceql.wait", 200}, {"trpos.answer_margin", 500}});
        pty = t.OpenSerialPty("COM4");
        ASSERT_TRUE(pty);
        terminal = std::make_unique<sim::TRPosSim>(kTerminalNumber);
        t.WatchViolations(terminal->ViolationRecord());
        t.AddTerminal(kTerminalId, 56, kTerminalNumber, terminal->Port());
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 25;
        row.netNumber = 3;
        row.compsw = "1234";
        row.portNumber = "COM4";
        row.paymTermId = kTerminalId;
        t.AddEquipment(row);
        sim::CeqlSim::Options o;
        o.registerNumber = kRegisterNumber;
        o.netNumber = 3;
        o.password = 1234;
        reg = std::make_unique<sim::CeqlSim>(*pty, o);
        t.WatchViolations(reg->ViolationRecord());
    }

    // The register greets the device until it is known.
    void Link(FinishTest& t) override {
        ASSERT_TRUE(WaitFor([&] {
            reg->Connect();
            return reg->WaitLinked(500ms);
        }, 20s, 10ms));
        const std::string known = Format("OK:%u\t1", kRegisterNumber);
        ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", kEqId)).rfind(known, 0) == 0; }, 10s, 20ms));
    }

    void Begin(FinishTest&) override {
        terminal->Gate().Hold();
        paying = Pay(2);
        ASSERT_TRUE(terminal->Gate().WaitHeld());
    }
    void Release(FinishTest&) override { terminal->Gate().Release(); }
    bool Answered(FinishTest&) override {
        const sim::CeqlSim::Answer a = paying.get();
        EXPECT_TRUE(a.Shows("ОПЛАЧЕНО", "")) << a.DisplayText();
        return a.ended && a.ok;
    }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND summa = 25", kTerminalId));
    }
    bool ServedAgain(FinishTest&) override {
        const sim::CeqlSim::Answer a = Pay(1).get();
        return a.Shows("ОПЛАЧЕНО", "");
    }

private:
    // The register rings up `quantity` of the goods and pays the whole by card.
    std::future<sim::CeqlSim::Answer> Pay(int quantity) {
        const int32_t amount = 1250 * quantity;
        reg->AddSale(1234, quantity * 1000, 1250, amount, 2);
        return std::async(std::launch::async, [this, amount] { return reg->Pay(2, uint64_t(amount)); });
    }

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::CeqlSim> reg;
    std::unique_ptr<sim::TRPosSim> terminal;
    std::future<sim::CeqlSim::Answer> paying;
};

FinishCaseRegistrar g_ceql("CEQL, request thread, card payment", [] { return std::make_unique<CeqlRegister>(); });

}  // namespace
