// VM 8014 registers (CEQL: requests answered on a request thread of the link, the control tape
// walked on a tape thread): a card payment through a TR-POS terminal that holds its approval; a
// card payment whose tape reading comes once the rebuild waits for it; a line that dies before the
// register answers the attention.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "common/text.h"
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
        terminal = AddTrPosTerminal(t, kTerminalId, kTerminalNumber);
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

// The payment request holds its pass while it waits for the tape it asked for; the tape's blocks
// come only after the rebuild began to wait for that pass. The request walks them itself: the
// lines are written, the terminal is asked once and the register hears the approval.
class CeqlTapeRegister : public FinishRegister {
public:
    static constexpr int kEqId = 181;
    static constexpr int kTerminalId = 182;
    static constexpr unsigned kTerminalNumber = 18;
    static constexpr uint32_t kRegisterNumber = 4718;

    int EqId() const override { return kEqId; }

    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"ceql.silence", 1500}, {"ceql.wait", 200}});
        pty = t.OpenSerialPty("COM181");
        ASSERT_TRUE(pty);
        terminal = AddTrPosTerminal(t, kTerminalId, kTerminalNumber);
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 25;
        row.netNumber = 5;
        row.portNumber = "COM181";
        row.paymTermId = kTerminalId;
        t.AddEquipment(row);
        sim::CeqlSim::Options o;
        o.registerNumber = kRegisterNumber;
        o.netNumber = 5;
        reg = std::make_unique<sim::CeqlSim>(*pty, o);
        t.WatchViolations(reg->ViolationRecord());
    }

    void Link(FinishTest& t) override {
        ASSERT_TRUE(WaitFor([&] {
            reg->Connect();
            return reg->WaitLinked(500ms);
        }, 20s, 10ms));
        const std::string known = Format("OK:%u\t1", kRegisterNumber);
        ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", kEqId)).rfind(known, 0) == 0; }, 10s, 20ms));
    }

    // The request waits for the tape with its pass held.
    void Begin(FinishTest&) override {
        reg->HoldNextTape();
        paying = Pay(3);
        ASSERT_TRUE(reg->WaitTapeHeld());
    }
    void Release(FinishTest&) override { reg->ReleaseTape(); }
    bool Answered(FinishTest&) override {
        const sim::CeqlSim::Answer a = paying.get();
        EXPECT_TRUE(a.Shows("ОПЛАЧЕНО", "")) << a.DisplayText();
        return a.ended && a.ok;
    }
    // The terminal's approval and the sale line of the tape.
    long Recorded(FinishTest& t) override {
        const long approvals =
            t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND summa = 37.5", kTerminalId));
        const long lines = t.Db().Count(
            Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND summa = 37.5", kEqId));
        return approvals == lines ? approvals : -1;
    }
    bool ServedAgain(FinishTest&) override {
        const sim::CeqlSim::Answer a = Pay(1).get();
        return a.Shows("ОПЛАЧЕНО", "");
    }

private:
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

FinishCaseRegistrar g_ceqlTape("CEQL, tape reading after the rebuild began to wait",
                               [] { return std::make_unique<CeqlTapeRegister>(); });

// The register's line dies while the server calls its attention for a request: the request
// ends at once, and so does the rebuild that waits for it (the safety bound is not shortened).
TEST_P(FinishTest, ADeadCeqlLineEndsTheRequestInHandAtOnce) {
    // Only the hang-up may end the request: the register's silence counts late.
    ShortenTimeouts({{"ceql.silence", 600000}});
    auto pty = OpenSerialPty("COM4");
    ASSERT_TRUE(pty);
    FamilyRow row;
    row.eqId = 25;
    row.eqType = 25;
    row.netNumber = 3;
    row.portNumber = "COM4";
    AddEquipment(row);
    sim::CeqlSim::Options o;
    o.netNumber = 3;
    auto reg = std::make_unique<sim::CeqlSim>(*pty, o);
    WatchViolations(reg->ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] {
        reg->Connect();
        return reg->WaitLinked(500ms);
    }, 20s, 10ms));

    const size_t attentions = reg->Controls().size();
    reg->FallSilentAfterNextRequest();
    auto asking = std::async(std::launch::async, [&] { return reg->Lookup(1234, 0, 0, 60s); });
    // The server calls the silent register's attention, holding the request.
    ASSERT_TRUE(WaitFor([&] { return reg->Controls().find('B', attentions) != std::string::npos; }, 10s, 2ms));
    std::future<std::string> update = UpdateWhileHeld(25);
    reg->Abandon();
    EXPECT_FALSE(asking.get().ended);
    reg.reset();
    pty->HangUp();
    // Without the end at once, the rebuild waits for its 300 s bound.
    ASSERT_EQ(update.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_EQ(LogText().find(Utf8ToCp1251("обмен не завершен")), std::string::npos);
}

}  // namespace
