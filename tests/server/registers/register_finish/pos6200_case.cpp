// A Fasy Pos6200 register paying by card through a Lanecom terminal that holds its approval: the
// payment thread asks the terminal, and the outcome reaches the register on the answers to its
// next messages, from the device made next when the old one has ended. The register repeats the
// payment message after the cheque: the device made next must not start a second payment.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>
#include <functional>

#include "common/format.h"
#include "common/text.h"
#include "tests/sim/lanecom/lanecom_sim.h"
#include "tests/sim/pos6200/pos6200_sim.h"

using namespace std::chrono_literals;

namespace {

class Pos6200Register : public FinishRegister {
public:
    static constexpr int kEqId = 1;
    static constexpr int kTerminalId = 101;
    static constexpr unsigned kTerminalNumber = 7;

    int EqId() const override { return kEqId; }

    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"pos6200.event", 200}, {"pos6200.greeting", 1000}, {"pos6200.pending", 2000},
                           {"lanecom.answer_margin", 500}});
        pty = t.OpenSerialPty("COM101");
        ASSERT_TRUE(pty);
        terminal = AddTerminalSim<sim::LanecomSim>(t, kTerminalId, 32, kTerminalNumber, kTerminalNumber, true);
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 1;
        row.mode = 1;
        row.portNumber = "COM101";
        row.paymTermId = kTerminalId;
        t.AddEquipment(row);
        reg = std::make_unique<sim::Pos6200Sim>(*pty, "12345678", false);
        t.WatchViolations(reg->ViolationRecord());
    }

    // Until it knows the register, the device calls it with DLE: a greeting answered since the
    // device was made (counted before the rebuild, so a greeting already over is seen too).
    void Link(FinishTest&) override {
        ASSERT_TRUE(WaitFor([&] { return reg->Replies("A01").size() > greetedBefore && reg->Idle(); }, 10s));
    }

    void Begin(FinishTest&) override {
        greetedBefore = reg->Replies("A01").size();
        terminal->Gate().Hold();
        ASSERT_EQ(Ask("B17", "3:2500"), "0;*4;*1;<ВСТАВЬТЕ КРЕД. КАРТУ;");
        ASSERT_TRUE(terminal->Gate().WaitHeld());
    }
    void Release(FinishTest&) override { terminal->Gate().Release(); }
    // The approval reaches the register's display.
    bool Answered(FinishTest&) override {
        const auto shown = [&](const std::string& s) {
            const std::vector<std::string> v = reg->Shown();
            return std::find(v.begin(), v.end(), s) != v.end();
        };
        return WaitFor([&] { return shown("<СПАСИБО") && reg->Idle(); }, 20s) && shown("#S104") &&
               terminal->ApprovedAmounts() == std::vector<std::string>{"25.00"};
    }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4"
                                   " AND summa = 25", kTerminalId));
    }
    bool ServedAgain(FinishTest& t) override {
        const std::string repeat = Ask("B17", "3:2500");
        EXPECT_EQ(repeat, "0;") << "the repeat after the cheque started a second payment";
        EXPECT_EQ(terminal->Requests().size(), 1u);
        EXPECT_EQ(Recorded(t), 1);
        return repeat == "0;" && Ask("B01", "1234:1").rfind("1234:1250:2:", 0) == 0;
    }

protected:
    static std::string Join(const std::vector<std::string>& shown) {
        std::string all;
        for (const std::string& s : shown) all += s + ";";
        return all;
    }
    // One request and the register's answer to it.
    std::string Ask(const std::string& code, const std::string& payload) {
        const size_t before = reg->Replies(code).size();
        reg->Queue(code, payload);
        if (!WaitFor([&] { return reg->Replies(code).size() > before && reg->Idle(); }, 10s, 5ms)) return "<none>";
        return reg->Replies(code)[before].answer;
    }

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::Pos6200Sim> reg;
    std::unique_ptr<sim::LanecomSim> terminal;
    size_t greetedBefore = 0;   // greetings answered before the device was made again
};

FinishCaseRegistrar g_pos6200("Fasy Pos6200, payment thread", [] { return std::make_unique<Pos6200Register>(); });

// The approval waits for the register to take it, which is silent; then its line dies. The
// register comes back on a line of its own, which the device made next opens.
class Pos6200LineDies : public Pos6200Register {
public:
    void Add(FinishTest& t) override {
        Pos6200Register::Add(t);
        // Only the line's failure may end the wait on the register.
        t.ShortenTimeouts({{"pos6200.greeting", 600000}, {"pos6200.pending", 600000}});
    }
    void Begin(FinishTest&) override {
        terminal->Gate().Hold();
        ASSERT_EQ(Ask("B17", "3:2500"), "0;*4;*1;<ВСТАВЬТЕ КРЕД. КАРТУ;");
        ASSERT_TRUE(terminal->Gate().WaitHeld());
        reg->SetSilent(true);
        terminal->Gate().Release();
        ASSERT_TRUE(WaitFor([&] { return reg->CallsUnanswered() > 0; }, 10s, 2ms))
            << "the approval did not wait for the register";
    }
    void Release(FinishTest& t) override {
        deadPty = std::move(pty);
        pty = t.OpenSerialPty("COM101");
        ASSERT_TRUE(pty);
        std::unique_ptr<sim::Pos6200Sim> gone = std::move(reg);
        reg = std::make_unique<sim::Pos6200Sim>(*pty, "12345678", false);
        t.WatchViolations(reg->ViolationRecord());
        greetedBefore = 0;
        gone.reset();
        deadPty->HangUp();
    }
    // The texts kept for the register come only for the payment it says again once it is back.
    bool Answered(FinishTest& t) override {
        EXPECT_EQ(Join(reg->Shown()).find("#S104"), std::string::npos) << "sent before the register asked";
        EXPECT_EQ(Ask("B17", "3:2500"), "0;*4;*1;<ВСТАВЬТЕ КРЕД. КАРТУ;");
        return Pos6200Register::Answered(t);
    }

private:
    std::unique_ptr<sim::PtyPair> deadPty;
};

// The register alone in the table: its rows added, the server started, the register linked and
// its payment begun.
void BeginAlone(FinishTest& t, FinishRegister& reg, const std::function<void()>& startServer) {
    reg.Add(t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    startServer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    reg.Link(t);
    reg.Begin(t);
}

}  // namespace

// The same payment cut by a reload: the whole table ends and is made anew while the terminal
// holds its approval.
TEST_P(FinishTest, APos6200PaymentCutByAReloadIsTakenOnceAndNotStartedAgain) {
    registers.emplace_back("Fasy Pos6200", std::make_unique<Pos6200Register>());
    FinishRegister& reg = *registers.back().second;
    BeginAlone(*this, reg, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    std::future<void> ending = ReloadWhileHeld();
    reg.Release(*this);
    FinishReload(ending);
    EXPECT_TRUE(reg.Answered(*this));
    EXPECT_EQ(reg.Recorded(*this), 1);
    reg.Link(*this);
    EXPECT_TRUE(reg.ServedAgain(*this));
}

// The register's line dies while the card operation waits for the register to take the
// approval: the wait ends at once, and so does the rebuild that waits for it (the safety bound is
// not shortened). The device made next brings the approval when the register, back on its line,
// says the payment again; the repeat after the cheque starts nothing: one terminal request, one
// row.
TEST_P(FinishTest, APos6200LineThatDiesWhileTheApprovalWaitsEndsTheWaitAtOnce) {
    registers.emplace_back("Fasy Pos6200, dead line", std::make_unique<Pos6200LineDies>());
    FinishRegister& reg = *registers.back().second;
    BeginAlone(*this, reg, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    std::future<std::string> update = UpdateWhileHeld(reg.EqId());
    reg.Release(*this);
    ASSERT_FALSE(HasFatalFailure());
    // Without the end at once, the rebuild waits for its 300 s bound.
    ASSERT_EQ(update.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_TRUE(reg.Answered(*this));
    EXPECT_EQ(reg.Recorded(*this), 1);
    reg.Link(*this);
    EXPECT_TRUE(reg.ServedAgain(*this));
    EXPECT_EQ(LogText().find(Utf8ToCp1251("обмен не завершен")), std::string::npos);
}
