// A Fasy Pos6200 register paying by card through a Lanecom terminal that holds its approval: the
// payment's work asks the terminal and brings the outcome to the register on the answers to its
// next messages; the device that took the terminal's answer tells its own register, whatever ends
// it. The register repeats the payment message after the cheque: no second payment starts.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>
#include <functional>
#include <set>

#include "common/format.h"
#include "server/control/ending_devices.h"
#include "tests/sim/favorit/favorit_sim.h"
#include "tests/sim/lanecom/lanecom_sim.h"
#include "tests/sim/pos6200/pos6200_sim.h"

using namespace std::chrono_literals;

namespace {

constexpr char kInsertCard[] = "0;*4;*1;<ВСТАВЬТЕ КРЕД. КАРТУ;";
constexpr char kAck[] = "\x06";

// Where a register and its terminal sit, and the number the register greets with (registers of
// one test each have their own: one number is one register).
struct Pos6200Place {
    int eqId;
    const char* port;
    int terminalId;
    const char* number = "12345678";
};
constexpr Pos6200Place kFirstPlace{1, "COM101", 101};

// One request of register `reg` and its answer: the last, when it was refused and said again (a
// device made again refuses what comes before the register's greeting).
std::string AskOn(sim::Pos6200Sim& reg, const std::string& code, const std::string& payload) {
    const size_t before = reg.Replies(code).size();
    reg.Queue(code, payload);
    if (!WaitFor([&] { return reg.Replies(code).size() > before && reg.Idle(); }, 10s, 5ms)) return "<none>";
    return reg.Replies(code).back().answer;
}

class Pos6200Register : public FinishRegister {
public:
    static constexpr unsigned kTerminalNumber = 7;

    explicit Pos6200Register(Pos6200Place place = kFirstPlace) : m_place(place) {}

    int EqId() const override { return m_place.eqId; }

    void Add(FinishTest& t) override {
        // The terminal answers when its gate lets it, however slow the steps before (a test that
        // wants its silence to end sets the margin short itself).
        t.AnswerTimeouts({{"pos6200.event", 200}});
        t.ShortenTimeouts({{"pos6200.greeting", 1000}, {"pos6200.pending", 2000}, {"lanecom.answer_margin", 60000}});
        pty = t.OpenSerialPty(m_place.port);
        ASSERT_TRUE(pty);
        terminal = AddTerminalSim<sim::LanecomSim>(t, m_place.terminalId, 32, kTerminalNumber, kTerminalNumber, true);
        FamilyRow row;
        row.eqId = m_place.eqId;
        row.eqType = 1;
        row.mode = 1;
        row.portNumber = m_place.port;
        row.paymTermId = m_place.terminalId;
        t.AddEquipment(row);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::Pos6200Sim>(*pty, m_place.number, false);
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
        ASSERT_EQ(Ask("B17", "3:2500"), kInsertCard);
        ASSERT_TRUE(terminal->Gate().WaitHeld());
    }
    void Release(FinishTest&) override { terminal->Gate().Release(); }
    // The terminal approves while the register does not answer: the approval is kept for it, its
    // texts waiting for the register to say the payment again.
    void ReleaseWhileDeaf(FinishTest& t) {
        t.HoldPoint("pos6200.kept");
        reg->SetSilent(true);
        Release(t);
        ASSERT_TRUE(t.WaitPointHeld("pos6200.kept")) << "the approval did not wait for the register";
        t.ReleasePoint("pos6200.kept");
        reg->SetSilent(false);
    }
    // The approval reaches the register's display.
    bool Answered(FinishTest&) override {
        return WaitFor([&] { return Shown("<СПАСИБО") && reg->Idle(); }, 20s) && Shown("#S104") &&
               terminal->ApprovedAmounts() == std::vector<std::string>{"25.00"};
    }
    long Recorded(FinishTest& t) override { return Paid(t, 25); }
    bool ServedAgain(FinishTest& t) override {
        const std::string repeat = Ask("B17", "3:2500");
        EXPECT_EQ(repeat, "0;") << "the repeat after the cheque started a second payment";
        EXPECT_EQ(terminal->Requests().size(), 1u);
        EXPECT_EQ(Recorded(t), 1);
        return repeat == "0;" && Ask("B01", "1234:1").rfind("1234:1250:2:", 0) == 0;
    }

    // ---- for the tests of this file
    // The terminal's rows of payments of `summa`.
    long Paid(FinishTest& t, double summa) const {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4"
                                   " AND summa = %.2f", m_place.terminalId, summa));
    }
    // One request and the register's answer to it.
    std::string Ask(const std::string& code, const std::string& payload) { return AskOn(*reg, code, payload); }
    bool Shown(const std::string& piece) const {
        const std::vector<std::string> v = reg->Shown();
        return std::find(v.begin(), v.end(), piece) != v.end();
    }
    // Pieces of the answers that begin with `prefix`.
    long CountShown(const std::string& prefix) const {
        const std::vector<std::string> v = reg->Shown();
        return long(std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
    }
    // The terminal approves while the register does not listen: the approval waits for it.
    void ApproveDeaf(FinishTest& t) {
        t.HoldPoint("pos6200.kept");
        reg->SetSilent(true);
        Release(t);
        ASSERT_TRUE(t.WaitPointHeld("pos6200.kept")) << "the approval did not wait for the register";
        t.ReleasePoint("pos6200.kept");
        reg->SetSilent(false);
    }
    // The row saved (EQ_UPDATE) while another register, greeting with `number`, takes the cable:
    // it comes once the old device has ended, before the next is made; linked to the new device.
    void ReplacedAtAnUpdate(FinishTest& t, const std::string& number) {
        const char* const made = "eqenum.create";
        t.HoldPoint(made);
        auto update = std::async(std::launch::async, [&] { return t.Reply(Format("EQ_UPDATE:%d", EqId())); });
        ASSERT_TRUE(t.WaitPointHeld(made));
        // A device that ends leaves its last answer on the line: the old register takes it (or
        // gives up on a message the device never read) before it leaves the cable, or the next
        // would read an answer to what it never asked.
        EXPECT_TRUE(WaitFor([&] { return reg->Idle() && pty->UnreadByMaster() == 0; }, 10s, 5ms))
            << "the old register did not take what the line held for it";
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::Pos6200Sim>(*pty, number, false);
        t.WatchViolations(reg->ViolationRecord());
        greetedBefore = 0;
        t.ReleasePoint(made);
        EXPECT_EQ(update.get(), "OK:");
        Link(t);
    }
    // The row moved to `port`: the register there is another one, on a line of its own.
    void MoveTo(FinishTest& t, const std::string& port) {
        oldPty = std::move(pty);
        oldReg = std::move(reg);
        pty = t.OpenSerialPty(port);
        ASSERT_TRUE(pty);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::Pos6200Sim>(*pty, "87654321", false);
        t.WatchViolations(reg->ViolationRecord());
        greetedBefore = 0;
    }

    const Pos6200Place m_place;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::Pos6200Sim> reg;
    std::unique_ptr<sim::LanecomSim> terminal;
    std::unique_ptr<sim::PtyPair> oldPty;
    std::unique_ptr<sim::Pos6200Sim> oldReg;
    size_t greetedBefore = 0;   // greetings answered before the device was made again
};

FinishCaseRegistrar g_pos6200("Fasy Pos6200, payment thread", [] { return std::make_unique<Pos6200Register>(); });

// Another register's row on `port`, paying through the first place's terminal, and the pty behind
// the port; none when it could not be made.
std::unique_ptr<sim::PtyPair> AddRowBeside(FinishTest& t, int eqId, const char* port) {
    FamilyRow row;
    row.eqId = eqId;
    row.eqType = 1;
    row.mode = 1;
    row.portNumber = port;
    row.paymTermId = kFirstPlace.terminalId;
    return t.AddSerialRegister(row);
}

// The first Pos6200 asks a card payment of 25.00, which the terminal holds; the second, greeting
// with its number on a row of its own, asks 25.00 too (or 7.00, another payment). While a payment
// runs for the register its request is answered that the terminal is busy; the outcome comes on
// the answers to its later messages, and the payment said again after the cheque is answered done.
class Pos6200Pair final : public OneIdentityPair {
public:
    FinishRegister& First() override { return first; }
    void AddSecond(FinishTest& t) override {
        secondPty = AddRowBeside(t, kSecond, "COM137");
        ASSERT_TRUE(secondPty);
    }
    void SecondComes(FinishTest& t) override {
        second = std::make_unique<sim::Pos6200Sim>(*secondPty, kFirstPlace.number, false);
        t.WatchViolations(second->ViolationRecord());
        const std::string known = std::string("OK:") + kFirstPlace.number + "\t1";
        ASSERT_TRUE(WaitFor([&] {
            return t.Command(Format("GET_INFO:%d", kSecond)).rfind(known, 0) == 0 && second->Idle();
        }, 10s, 20ms));
        firstGreetedBefore = first.reg->Greetings();
    }
    bool SecondAsksBesideTheRunningPayment(FinishTest&) override { return AskOn(*second, "B17", "3:2500") == kBusy; }
    // Its next message is refused and it is called to greet, which it does; then said again. Where
    // the device called it to bring an approval as its silence ended, it may have greeted already:
    // then the message is served at once. Either way it greeted since the second took its number.
    void FirstSaysWhoItIs(FinishTest&) override {
        EXPECT_EQ(first.Ask("B90", ""), "XXXX:XX;");
        EXPECT_GT(first.reg->Greetings(), firstGreetedBefore) << "it was not called to greet";
    }
    bool SecondRefused(FinishTest&) override {
        const auto replies = second->Replies("B17");
        return !replies.empty() &&
               std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r.answer == kBusy; }) &&
               Approvals(*second) == 0;
    }
    // Kept for the first once its work has ended (the register is told the terminal is busy while
    // it runs).
    void ReleaseUntold(FinishTest& t) override {
        first.ReleaseWhileDeaf(t);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(t.WorksEnded(first.EqId()));
        untold = true;
    }
    // Kept for it, it is told once it says its payment again.
    bool FirstTold(FinishTest& t) override {
        bool told = false;
        if (untold) {
            told = first.Ask("B17", "3:2500") == kInsertCard &&
                   WaitFor([&] { return first.Shown("<СПАСИБО") && first.reg->Idle(); }, 20s) &&
                   first.Shown("#S104");
        } else {
            told = first.Answered(t);
        }
        firstsRows = first.Paid(t, 25);
        return told;
    }
    bool SecondPaysAgain(FinishTest&) override {
        return AskOn(*second, "B17", "3:2500") == kInsertCard &&
               WaitFor([&] { return Shown(*second, "<СПАСИБО") && second->Idle(); }, 20s);
    }
    bool SecondPaysAnother(FinishTest&) override {
        return AskOn(*second, "B17", "3:700") == kInsertCard &&
               WaitFor([&] { return Shown(*second, "<СПАСИБО") && second->Idle(); }, 20s);
    }
    long FirstApprovalsTold() override { return Approvals(*first.reg); }
    long SecondApprovalsTold() override { return Approvals(*second); }
    size_t TerminalRequests() override { return first.terminal->Requests().size(); }
    // Both of 25.00 on the one terminal's row: the first's are those once it was told; 7.00 only
    // the second asks.
    long FirstsRows(FinishTest&) override { return firstsRows; }
    long SecondsRows(FinishTest& t) override { return first.Paid(t, 25) - firstsRows + first.Paid(t, 7); }

private:
    static constexpr int kSecond = 37;
    static constexpr char kBusy[] = "0;*4;<ОШИБКА ИНИЦИАЛИЗ. БТ;";
    static bool Shown(sim::Pos6200Sim& reg, const std::string& piece) {
        const std::vector<std::string> v = reg.Shown();
        return std::find(v.begin(), v.end(), piece) != v.end();
    }
    // Approvals shown on `reg` (the first text of an approved sale's outcome).
    static long Approvals(sim::Pos6200Sim& reg) {
        const std::vector<std::string> v = reg.Shown();
        return long(std::count(v.begin(), v.end(), std::string("#S104")));
    }

    Pos6200Register first;
    std::unique_ptr<sim::PtyPair> secondPty;
    std::unique_ptr<sim::Pos6200Sim> second;
    long firstsRows = -1;
    int firstGreetedBefore = 0;   // the first's greetings until the second took its number
    bool untold = false;   // the first's approval came while it did not answer
};

OneIdentityPairRegistrar g_pos6200Pair("Pos6200", [] { return std::make_unique<Pos6200Pair>(); });

// The approval waits for the register to take it, which is silent; then its line dies. The
// register comes back on its line (the same device), which the device made next opens.
class Pos6200LineDies : public Pos6200Register {
public:
    void Add(FinishTest& t) override {
        Pos6200Register::Add(t);
        // Only the line's failure may end the wait on the register.
        t.ShortenTimeouts({{"pos6200.greeting", 600000}, {"pos6200.pending", 600000}});
    }
    void Begin(FinishTest&) override {
        terminal->Gate().Hold();
        ASSERT_EQ(Ask("B17", "3:2500"), kInsertCard);
        ASSERT_TRUE(terminal->Gate().WaitHeld());
        reg->SetSilent(true);
        terminal->Gate().Release();
        ASSERT_TRUE(WaitFor([&] { return reg->CallsUnanswered() > 0; }, 10s, 2ms))
            << "the approval did not wait for the register";
    }
    void Release(FinishTest& t) override {
        reg.reset();
        ASSERT_TRUE(pty->CutLine());
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::Pos6200Sim>(*pty, "12345678", false);
        t.WatchViolations(reg->ViolationRecord());
        greetedBefore = 0;
    }
    // The texts kept for the register come only for the payment it says again once it is back:
    // not at a greeting the device makes for anything else.
    bool Answered(FinishTest& t) override {
        Link(t);
        EXPECT_EQ(t.Command("GET_INFO:1").rfind("OK:12345678\t1", 0), 0u);
        EXPECT_EQ(CountShown("#S104"), 0) << "sent before the register asked";
        EXPECT_EQ(Ask("B17", "3:2500"), kInsertCard);
        return Pos6200Register::Answered(t);
    }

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

// Registers of the tests below, each added to the table before the server starts.
Pos6200Register& AddPos6200(FinishTest& t, std::vector<std::pair<std::string, std::unique_ptr<FinishRegister>>>& all,
                            Pos6200Place place, const std::string& name) {
    auto owned = std::make_unique<Pos6200Register>(place);
    Pos6200Register& reg = *owned;
    all.emplace_back(name, std::move(owned));
    reg.Add(t);
    return reg;
}

// A register alone in the table, owed the approval of its payment of 25.00, which came while it did
// not answer.
Pos6200Register& StartOwed(FinishTest& t, std::vector<std::pair<std::string, std::unique_ptr<FinishRegister>>>& all,
                           const std::function<void()>& startServer, const std::string& name) {
    Pos6200Register& reg = AddPos6200(t, all, kFirstPlace, name);
    if (::testing::Test::HasFatalFailure()) return reg;
    startServer();
    if (::testing::Test::HasFatalFailure()) return reg;
    reg.Link(t);
    reg.Begin(t);
    if (::testing::Test::HasFatalFailure()) return reg;
    reg.ApproveDeaf(t);
    return reg;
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
    if (!sim::PtyPair::CanCutLines()) GTEST_SKIP() << "cutting a line and keeping its device needs CAP_SYS_ADMIN";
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
    EXPECT_EQ(LogText().find("обмен не завершен"), std::string::npos);
}

// A payment held at the terminal while its row is deleted, turned into another type or moved to
// another port: the device that ends takes the terminal's approval and tells its own register
// before the EQ_UPDATE answers; one terminal request, one row. The register on the row's new port
// is another one: it gets nothing of that payment and pays its own.
TEST_P(FinishTest, APos6200PaymentIsToldToItsOwnRegisterWhateverEndsItsDevice) {
    // A Fasy 2200 for the changed type.
    const struct {
        Road road;
        Pos6200Place place;
    } roads[] = {{Road::Deleted, {11, "COM111", 111, "11111111"}},
                 {Road::TypeChanged, {12, "COM112", 112, "12121212"}},
                 {Road::PortMoved, {13, "COM113", 113, "13131313"}}};
    std::vector<Pos6200Register*> regs;
    for (const auto& r : roads) regs.push_back(&AddPos6200(*this, registers, r.place, RoadName(r.road)));
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < std::size(roads); ++i) {
        SCOPED_TRACE(RoadName(roads[i].road));
        Pos6200Register& reg = *regs[i];
        const int eqId = reg.EqId();
        reg.Link(*this);
        reg.Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        ChangeRow(roads[i].road, eqId, 15, "COM213");
        if (roads[i].road == Road::PortMoved) reg.MoveTo(*this, "COM213");
        ASSERT_FALSE(HasFatalFailure());
        std::future<std::string> update = UpdateWhileHeld(eqId);
        reg.Release(*this);
        sim::Pos6200Sim& paid = roads[i].road == Road::PortMoved ? *reg.oldReg : *reg.reg;
        EXPECT_TRUE(WaitFor([&] {
            const std::vector<std::string> v = paid.Shown();
            return std::find(v.begin(), v.end(), "<СПАСИБО") != v.end() && paid.Idle();
        }, 20s)) << "the register was not told";
        const std::vector<std::string> shown = paid.Shown();
        EXPECT_NE(std::find(shown.begin(), shown.end(), "#S104"), shown.end());
        EXPECT_EQ(update.get(), "OK:");
        EXPECT_EQ(reg.terminal->Requests().size(), 1u);
        EXPECT_EQ(reg.Recorded(*this), 1);
        switch (roads[i].road) {
        case Road::Deleted:
            EXPECT_EQ(Reply(Format("GET_HISTORY:%d", eqId)), Format("ERROR:Оборудование %d неизвестно.", eqId));
            break;
        case Road::TypeChanged:
            // The row's device is a Fasy 2200 now: its goods answer carries no discount field.
            reg.Link(*this);
            EXPECT_EQ(reg.Ask("B01", "1234:1").rfind("1234:1250:2:", 0), 0u);
            break;
        case Road::PortMoved:
            reg.Link(*this);
            EXPECT_EQ(reg.CountShown("#S104"), 0) << "the other register's outcome reached this one";
            EXPECT_EQ(reg.Ask("B17", "3:1250"), kInsertCard);
            EXPECT_TRUE(WaitFor([&] { return reg.Shown("<СПАСИБО") && reg.reg->Idle(); }, 20s));
            EXPECT_EQ(reg.CountShown("#S104"), 1);
            EXPECT_EQ(reg.terminal->ApprovedAmounts(), (std::vector<std::string>{"25.00", "12.50"}));
            EXPECT_EQ(reg.Paid(*this, 12.5), 1);
            EXPECT_EQ(reg.oldReg->Shown(), shown) << "the register on the old port got more";
            break;
        }
    }
}

// The process stops while EQ_UPDATEs of two registers wait for their payments, held at their
// terminals: one terminal approves after the stop began, the other stays silent until the stop
// cuts its wait (as its own time-out). Each register is told by its own device before the stop
// ends: one request each, one row for the approval, none for the failure.
TEST_P(FinishTest, APos6200PaymentCutOrApprovedAtTheStopIsToldToItsRegister) {
    Pos6200Register& approved = AddPos6200(*this, registers, {21, "COM121", 121, "21212121"}, "approved");
    Pos6200Register& silent = AddPos6200(*this, registers, {22, "COM122", 122, "22222222"}, "silent terminal");
    ASSERT_FALSE(HasFatalFailure());
    ShortenTimeouts({{"service.stop", 6000}, {"service.stop_margin", 3000}, {"lanecom.answer_margin", 600000}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::future<std::string>> updates;
    for (Pos6200Register* reg : {&approved, &silent}) {
        reg->Link(*this);
        reg->Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        updates.push_back(UpdateWhileHeld(reg->EqId()));
    }
    std::future<void> stopping = StopWhileHeld();
    approved.Release(*this);
    FinishStop(stopping);
    for (auto& update : updates) EXPECT_EQ(update.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(approved.Shown("<СПАСИБО") && approved.Shown("#S104")) << "the approval was not told";
    EXPECT_EQ(approved.Recorded(*this), 1);
    EXPECT_EQ(approved.terminal->Requests().size(), 1u);
    EXPECT_TRUE(silent.CountShown(">ОШИБКА.") == 1 && silent.CountShown("<ТАЙМ-АУТ ПРИЕМА") == 1)
        << "the failure was not told";
    EXPECT_EQ(silent.CountShown("#S104"), 0);
    EXPECT_EQ(silent.Recorded(*this), 0);
    EXPECT_EQ(silent.terminal->Requests().size(), 1u);
    silent.Release(*this);
}

// The terminal stays silent past the rebuild's bound: the EQ_UPDATE answers at its bound, and
// when the terminal's own time-out ends the payment, the register, which still waits on its line,
// is told that failure by the device made next (not a bare "0;").
TEST_P(FinishTest, APos6200FailureAfterTheRebuildsBoundIsToldByTheDeviceMadeNext) {
    Pos6200Register& reg = AddPos6200(*this, registers, kFirstPlace, "silent terminal");
    ASSERT_FALSE(HasFatalFailure());
    ShortenTimeouts({{"eqenum.finish", 1000}, {"lanecom.answer_margin", 1500}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    std::future<std::string> update = UpdateWhileHeld(reg.EqId());
    // The terminal holds its answer until the EQ_UPDATE has answered.
    ASSERT_EQ(update.wait_for(60s), std::future_status::ready) << "the rebuild waited past its bound";
    EXPECT_EQ(update.get(), "OK:");
    reg.Link(*this);
    reg.terminal->SetReply(sim::LanecomSim::Reply::Silence);
    reg.Release(*this);
    EXPECT_TRUE(WaitFor([&] { return reg.CountShown("<ТАЙМ-АУТ ПРИЕМА") == 1 && reg.reg->Idle(); }, 20s))
        << "the register was not told the time-out";
    EXPECT_EQ(reg.CountShown(">ОШИБКА."), 1);
    EXPECT_EQ(reg.terminal->Requests().size(), 1u);
    EXPECT_EQ(reg.Recorded(*this), 0);
    // The device let go past its bound has ended with its work.
    JoinEndingDevices();
}

// Payment A is approved while the register does not answer: its texts wait for the register to
// say A again.
// The register then asks payment B of another amount: the terminal is asked for B, the register
// is told B's outcome only (one "#S104"), and the repeat of B after the cheque starts nothing. The
// drop of A's approval, which leaves the card charged, is logged with its amount.
TEST_P(FinishTest, APos6200PaymentOfAnotherAmountAfterAnUntoldOutcomeAsksTheTerminal) {
    Pos6200Register& reg = StartOwed(*this, registers, [&] { StartServer(); }, "untold outcome");
    ASSERT_FALSE(HasFatalFailure());
    // Until A's work has ended, B is answered as while a payment runs.
    std::string b;
    ASSERT_TRUE(WaitFor([&] { return (b = reg.Ask("B17", "3:1250")) != "0;*4;<ОШИБКА ИНИЦИАЛИЗ. БТ;"; }, 20s, 50ms));
    ASSERT_EQ(b, kInsertCard);
    EXPECT_TRUE(WaitFor([&] { return reg.Shown("<СПАСИБО") && reg.reg->Idle(); }, 20s));
    EXPECT_EQ(reg.CountShown("#S104"), 1);
    EXPECT_EQ(reg.terminal->ApprovedAmounts(), (std::vector<std::string>{"25.00", "12.50"}));
    EXPECT_EQ(reg.Ask("B17", "3:1250"), "0;");
    EXPECT_EQ(reg.terminal->Requests().size(), 2u);
    EXPECT_EQ(reg.Paid(*this, 25), 1);
    EXPECT_EQ(reg.Paid(*this, 12.5), 1);
    EXPECT_NE(LogText().find("[EqEnum] Оборудование 1: одобренная оплата картой на сумму 25.00 не получена"
                             " регистратором и сброшена."),
              std::string::npos);
}

// A receipt rung up with a client and a header, cut by an EQ_UPDATE: the device made next goes on
// with the client's discount and the header's operator, answers the journal record said again
// with the same key without storing it twice, and closes the receipt with its client. The register
// then looks a client up outside a receipt (it asks again when it needs it): the stop logs no drop,
// nothing was in the middle.
TEST_P(FinishTest, APos6200ReceiptGoesOnAfterARebuildAndEndsWithNothingInTheMiddle) {
    Pos6200Register& reg = AddPos6200(*this, registers, kFirstPlace, "receipt");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('777', 'Иванов', 10, 100, 0, '')"));
    ASSERT_TRUE(Db().Exec("UPDATE plu SET discount = 0 WHERE plu = '1234'"));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_EQ(reg.Ask("B03", "777").rfind("777:", 0), 0u);
    ASSERT_EQ(reg.Ask("C01", "0001:01:1"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0002:01:13:9:0305"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0003:01:33:777"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0004:01:2:1234:2:1250:1:0:0"), kAck);

    EXPECT_EQ(Reply("EQ_UPDATE:1"), "OK:");
    reg.greetedBefore = 0;
    reg.Link(*this);
    // The record said again (the register missed the ACK) is answered and not stored twice.
    EXPECT_EQ(reg.Ask("C01", "0004:01:2:1234:2:1250:1:0:0"), kAck);
    EXPECT_EQ(reg.Ask("B01", "1234:1"), "1234:1250:2:Молоко:10:0:0");
    ASSERT_EQ(reg.Ask("C01", "0005:01:2:1234:2:1250:1:0:0"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0006:01:11:0:0:2500:0:0"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0007:01:12:0:0:41:2500:12345678:1212261530"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0008:01:13:9:"), kAck);
    ASSERT_EQ(reg.Ask("B18", ""), "0;");
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM history WHERE eqId = 1 AND plu = '1234'"), 2);
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM history WHERE eqId = 1 AND plu = '1234' AND operator = 3"
                         " AND documentType = 5 AND ticketNumber = '42' AND clientCode = '777'"),
              2);
    EXPECT_DOUBLE_EQ(Db().Number("SELECT accumSumma FROM client WHERE code = '777'"), 25);

    ASSERT_EQ(reg.Ask("B03", "777").rfind("777:", 0), 0u);
    StopTable();
    EXPECT_EQ(LogText().find("незавершенный обмен"), std::string::npos) << "a drop after a closed receipt";
}

namespace {

// What the register shows that begins with `prefix`.
long CountOn(sim::Pos6200Sim& reg, const std::string& prefix) {
    const std::vector<std::string> v = reg.Shown();
    return long(std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

}  // namespace

// Someone picks the wrong port for the row during a card payment and corrects it: what the
// register is owed stays with its line, and the device made there again goes on with it.
// Attentive: the register took the approval; its repeat of the payment after the cheque starts
// nothing. Deaf: the register did not answer when the approval came; back on its line it says the
// payment again and is told it. Past the bound: the terminal answers after the move's rebuild gave
// up on the payment; the register on the other port pays its own payment of the same amount (the
// terminal is asked), and the register on the row's port, once the row is back, is told its own.
TEST_P(FinishTest, APos6200PaymentStaysWithItsLineWhenTheRowMovesAwayAndBack) {
    enum class Kind { Attentive, Deaf, PastTheBound };
    const struct {
        const char* name;
        Kind kind;
        Pos6200Place place;
        const char* away;
    } cases[] = {{"attentive register", Kind::Attentive, {31, "COM131", 131, "31313131"}, "COM231"},
                 {"deaf register", Kind::Deaf, {32, "COM132", 132, "32323232"}, "COM232"},
                 {"past the bound", Kind::PastTheBound, {33, "COM133", 133, "33333333"}, "COM233"}};
    std::vector<Pos6200Register*> regs;
    for (const auto& c : cases) regs.push_back(&AddPos6200(*this, registers, c.place, c.name));
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        Pos6200Register& reg = *regs[i];
        const int eqId = reg.EqId();
        auto awayPty = OpenSerialPty(c.away);
        ASSERT_TRUE(awayPty);
        sim::Pos6200Sim away(*awayPty, Format("876543%02d", eqId), false);
        WatchViolations(away.ViolationRecord());
        reg.Link(*this);
        reg.Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        switch (c.kind) {
        case Kind::Attentive:
            reg.Release(*this);
            ASSERT_TRUE(reg.Answered(*this));
            EXPECT_EQ(MovePort(eqId, c.away), "OK:");
            break;
        case Kind::Deaf:
            reg.ReleaseWhileDeaf(*this);
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_EQ(MovePort(eqId, c.away), "OK:");
            break;
        case Kind::PastTheBound: {
            ShortenTimeouts({{"eqenum.finish", 300}});
            MoveRowPort(eqId, c.away);
            std::future<std::string> update = UpdateWhileHeld(eqId);
            EXPECT_EQ(update.get(), "OK:");
            ShortenTimeouts({{"eqenum.finish", 300000}});
            reg.Release(*this);
            // The device let go past its bound has ended with its work.
            JoinEndingDevices();
            EXPECT_EQ(AskOn(away, "B17", "3:2500"), kInsertCard) << "the other line's approval answered this register";
            EXPECT_TRUE(WaitFor([&] { return CountOn(away, "<СПАСИБО") == 1 && away.Idle(); }, 20s));
            EXPECT_EQ(AskOn(away, "B17", "3:2500"), "0;");
            break;
        }
        }
        ASSERT_FALSE(HasFatalFailure());
        reg.greetedBefore = reg.reg->Replies("A01").size();
        EXPECT_EQ(MovePort(eqId, c.place.port), "OK:");
        reg.Link(*this);
        ASSERT_FALSE(HasFatalFailure());
        // The register repeats the payment right after it took the approval's last text: for the
        // deaf one, while the work that brought it is held before it goes on.
        const bool brought = c.kind == Kind::Deaf;
        switch (c.kind) {
        case Kind::Attentive: break;
        case Kind::Deaf:
            HoldPoint("pos6200.told");
            EXPECT_EQ(reg.Ask("B17", "3:2500"), kInsertCard);
            [[fallthrough]];
        case Kind::PastTheBound:
            EXPECT_TRUE(WaitFor([&] { return reg.Shown("<СПАСИБО") && reg.reg->Idle(); }, 20s)) << "not told";
            break;
        }
        if (brought) {
            EXPECT_TRUE(WaitPointHeld("pos6200.told")) << "the work did not see the approval taken";
        }
        EXPECT_EQ(reg.Ask("B17", "3:2500"), "0;") << "the repeat after the cheque was not taken as the payment done";
        if (brought) ReleasePoint("pos6200.told");
        EXPECT_EQ(reg.CountShown("#S104"), 1);
        const bool twoPayments = c.kind == Kind::PastTheBound;
        EXPECT_EQ(CountOn(away, "#S104"), twoPayments ? 1 : 0);
        EXPECT_EQ(reg.terminal->Requests().size(), twoPayments ? 2u : 1u);
        EXPECT_EQ(reg.Paid(*this, 25), twoPayments ? 2 : 1);
    }
}

// A technician maps a second port name to the register's device and saves the row under it while
// the register, deaf when the approval came, is owed it: one device is one line, whatever it is
// called. The device made under the new name goes on with what the register is owed: the register
// says the payment again and is told it, and its repeat after the cheque starts nothing; the
// terminal is asked once.
TEST_P(FinishTest, APos6200PaymentStaysWithItsDeviceUnderAnotherPortName) {
    constexpr Pos6200Place kPlace{34, "COM134", 134};
    Pos6200Register& reg = AddPos6200(*this, registers, kPlace, "two names of one device");
    ASSERT_FALSE(HasFatalFailure());
    MapSerialPort("COM234", reg.pty->SlavePath());
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    reg.ReleaseWhileDeaf(*this);
    ASSERT_FALSE(HasFatalFailure());
    reg.greetedBefore = reg.reg->Replies("A01").size();
    EXPECT_EQ(MovePort(kPlace.eqId, "COM234"), "OK:");
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(reg.Ask("B17", "3:2500"), kInsertCard);
    EXPECT_TRUE(WaitFor([&] { return reg.Shown("<СПАСИБО") && reg.reg->Idle(); }, 20s)) << "not told";
    EXPECT_EQ(reg.Ask("B17", "3:2500"), "0;") << "the repeat after the cheque started a second payment";
    EXPECT_EQ(reg.CountShown("#S104"), 1);
    EXPECT_EQ(reg.terminal->Requests().size(), 1u);
    EXPECT_EQ(reg.Paid(*this, 25), 1);
}

// A register's row deleted and added again on the same port while the first EQ_UPDATE waits for
// the register's card payment: the device of the new row waits for the line that the ending device
// still holds, opens it once that device has told the register, and goes on with what the
// register is owed: its repeat of the payment after the cheque starts nothing.
TEST_P(FinishTest, APos6200RowDeletedAndAddedAgainOnItsPortGoesOnWithThePayment) {
    Pos6200Register& reg = AddPos6200(*this, registers, kFirstPlace, "deleted and added again");
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    RemoveRow(reg.EqId());
    std::future<std::string> deleted = UpdateWhileHeld(reg.EqId());
    constexpr int kAgain = 2;
    FamilyRow row;
    row.eqId = kAgain;
    row.eqType = 1;
    row.mode = 1;
    row.portNumber = kFirstPlace.port;
    row.paymTermId = kFirstPlace.terminalId;
    AddEquipment(row);
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kAgain)), "OK:");
    reg.Release(*this);
    EXPECT_TRUE(reg.Answered(*this));
    EXPECT_EQ(deleted.get(), "OK:");
    reg.greetedBefore = reg.reg->Replies("A01").size();
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(reg.Ask("B17", "3:2500"), "0;") << "the repeat after the cheque started a second payment";
    EXPECT_EQ(reg.terminal->Requests().size(), 1u);
    EXPECT_EQ(reg.Recorded(*this), 1);
    EXPECT_EQ(Reply(Format("GET_INFO:%d", kAgain)).rfind("OK:12345678\t1", 0), 0u);
}

// The journal's repeat key is the register's, on its line: the register on the row's new port
// numbers its records on its own, and its first record, numbered as the old line's register's last
// stored one, is stored; the old register's sale left open is not part of its receipt.
TEST_P(FinishTest, APos6200JournalRecordOnAMovedPortIsNoRepeatOfTheOldLine) {
    Pos6200Register& reg = AddPos6200(*this, registers, kFirstPlace, "journal");
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    const std::string sale = "0004:01:2:1234:2:1250:1:0:0";
    ASSERT_EQ(reg.Ask("C01", sale), kAck);
    reg.MoveTo(*this, "COM201");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(MovePort(reg.EqId(), "COM201"), "OK:");
    reg.Link(*this);
    EXPECT_EQ(reg.Ask("C01", sale), kAck);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234'"
                                " AND factoryNumber = '87654321'", reg.EqId())),
              1)
        << "the record was taken for the old line's repeat";
    // The old line's register may come back to its open sale: it stays under its number, never
    // taken into the new one's receipt.
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234'"
                                " AND factoryNumber <> '87654321' AND sFlag IS NOT NULL", reg.EqId())),
              1);
}

// Someone picks the wrong model for the row during a card payment the register was deaf to, and
// corrects it: the Фаворит device made on the line hears no register of its own (it would call
// it only after a silence longer than the test) and leaves the register's conversation with the
// line; made a Pos6200 again, the register is told its payment once, the terminal asked once.
TEST_P(FinishTest, APos6200PaymentOutlivesTheRowsModelChangedAndBack) {
    Pos6200Register& reg = AddPos6200(*this, registers, {34, "COM134", 134}, "model changed and back");
    ASSERT_FALSE(HasFatalFailure());
    ShortenTimeouts({{"favorit.event", 600000}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const int eqId = reg.EqId();
    reg.Link(*this);
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    reg.ApproveDeaf(*this);
    ASSERT_FALSE(HasFatalFailure());
    SetRowType(eqId, 4);
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", eqId)), "OK:");
    SetRowType(eqId, 1);
    reg.greetedBefore = reg.reg->Replies("A01").size();
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", eqId)), "OK:");
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(reg.Ask("B17", "3:2500"), kInsertCard);
    EXPECT_TRUE(WaitFor([&] { return reg.Shown("<СПАСИБО") && reg.reg->Idle(); }, 20s)) << "not told";
    EXPECT_EQ(reg.Ask("B17", "3:2500"), "0;") << "the repeat after the cheque started a second payment";
    EXPECT_EQ(reg.CountShown("#S104"), 1);
    EXPECT_EQ(reg.terminal->Requests().size(), 1u);
    EXPECT_EQ(reg.Recorded(*this), 1);
}

// A Pos6200 register deaf to the approval of its payment, 25.00. Replaced by a Фаворит on its line
// (its row deleted, a Фаворит row added on the port): once the Фаворит answers, the Pos6200
// register's conversation is dropped, and the log names the approval's amount and the row whose
// payment it was. Left to the stop instead, after its row was deleted and added again as another
// row whose device the register greeted: the stop's drop names the same, not the later row.
TEST_P(FinishTest, ADroppedPos6200ApprovalIsLoggedWithItsAmountAndTheRowOfItsPayment) {
    Pos6200Register& replaced = AddPos6200(*this, registers, {35, "COM135", 135, "35353535"}, "another family answers");
    Pos6200Register& stopped = AddPos6200(*this, registers, {36, "COM136", 136, "36363636"}, "the stop");
    ASSERT_FALSE(HasFatalFailure());
    ShortenTimeouts({{"favorit.event", 100}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    // The row of another device made later on the line.
    const auto addRow = [&](int eqId, int eqType, const char* port) {
        FamilyRow row;
        row.eqId = eqId;
        row.eqType = eqType;
        row.mode = 1;
        row.version = 1;
        row.portNumber = port;
        AddEquipment(row);
        EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", eqId)), "OK:");
    };
    for (Pos6200Register* reg : {&replaced, &stopped}) {
        reg->Link(*this);
        reg->Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        reg->ApproveDeaf(*this);
        ASSERT_FALSE(HasFatalFailure());
    }
    {
        SCOPED_TRACE("another family answers");
        replaced.reg.reset();
        sim::FavoritSim favorit(*replaced.pty, true, "FAVRT555555555");
        WatchViolations(favorit.ViolationRecord());
        EXPECT_EQ(DeleteRow(35), "OK:");
        addRow(45, 4, "COM135");
        EXPECT_TRUE(WaitFor([&] { return Command("GET_INFO:45").rfind("OK:555555555\t1", 0) == 0; }, 10s, 20ms));
        EXPECT_TRUE(ApprovalDropLogged(35, "25.00"));
        EXPECT_FALSE(DropLogged(45));
        EXPECT_FALSE(DropLogged(35)) << "the drop of an approval said without its amount";
    }
    {
        SCOPED_TRACE("the stop");
        EXPECT_EQ(DeleteRow(36), "OK:");
        stopped.greetedBefore = stopped.reg->Replies("A01").size();
        addRow(46, 1, "COM136");
        stopped.Link(*this);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(ApprovalDropLogged(36, "25.00"));
        StopTable();
        EXPECT_TRUE(ApprovalDropLogged(36, "25.00"));
        EXPECT_FALSE(DropLogged(46));
        EXPECT_FALSE(ApprovalDropLogged(46, "25.00"));
    }
}

// On the line of a register owed an approval it never took, a register greets without its
// number, or with a number of blanks: it is no register the server knows, and is told nothing owed
// (its payment of the same amount goes to the terminal). It is served as a register without a past;
// the log says once per device that it gave no number, though it greets again and again.
TEST_P(FinishTest, APos6200GreetingWithoutItsNumberIsServedAndToldNothingOwed) {
    Pos6200Register& reg = StartOwed(*this, registers, [&] { StartServer(); }, "no number");
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char* name;
        const char* identity;
    } cases[] = {{"none", ""}, {"blanks", "        "}};
    const std::string nameless = Format("[EqEnum] Оборудование %d: регистратор не сообщил свой номер.", reg.EqId());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        reg.ReplacedAtAnUpdate(*this, cases[i].identity);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(reg.Ask("B17", "3:2500"), kInsertCard) << "told the approval of another register";
        EXPECT_TRUE(WaitFor([&] { return reg.Shown("<СПАСИБО") && reg.reg->Idle(); }, 20s)) << "not paid";
        EXPECT_EQ(reg.terminal->Requests().size(), i + 2);
        EXPECT_EQ(reg.Paid(*this, 25), long(i + 2));
        EXPECT_TRUE(WaitFor([&] { return reg.reg->Replies("A01").size() > 1; }, 10s)) << "not asked to greet again";
        EXPECT_EQ(Occurrences(LogText(), nameless), i + 1);
    }
}

// The register moves to another row's port while the terminal holds its card payment (its old line
// goes quiet), past the span of its last message or within it (both lines heard at once, by the
// clock): the device there hears its greeting and goes on with its conversation, since a payment
// of the register runs on it. The payment's work, on the device it started on, leaves the outcome
// in that conversation: said again on the new line, the payment is told there once; the terminal is
// asked once, and nothing is taken for a second register.
class Pos6200Moving : public FinishTest {
protected:
    void MovedWhileItsPaymentRuns(bool pastSpan) {
        Pos6200Register& reg = AddPos6200(*this, registers, kFirstPlace, "moving");
        ASSERT_FALSE(HasFatalFailure());
        constexpr int kOther = 37;
        auto otherPty = AddRowBeside(*this, kOther, "COM137");
        ASSERT_TRUE(otherPty);
        if (pastSpan)
            ShortTwinSpan();
        else
            ShortenTimeouts({{"register.twin", 60000}});
        StartServer();
        ASSERT_FALSE(HasFatalFailure());
        reg.Link(*this);
        reg.Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        // What it said last was answered: silent from here.
        ASSERT_TRUE(WaitFor([&] { return reg.reg->Idle(); }, 10s, 5ms));
        reg.reg->SetSilent(true);
        if (pastSpan) PastTwinSpan();
        sim::Pos6200Sim moved(*otherPty, kFirstPlace.number, false);
        WatchViolations(moved.ViolationRecord());
        ASSERT_TRUE(WaitFor([&] {
            return Command(Format("GET_INFO:%d", kOther)).rfind(std::string("OK:") + kFirstPlace.number + "\t1", 0) == 0 &&
                   moved.Idle();
        }, 10s, 20ms));
        reg.Release(*this);
        // Asked again while the work on the old line still runs, the register hears the terminal busy.
        EXPECT_TRUE(WaitFor([&] { return AskOn(moved, "B17", "3:2500") == kInsertCard; }, 20s, 50ms));
        const auto shown = [&](const std::string& piece) {
            const std::vector<std::string> v = moved.Shown();
            return std::count(v.begin(), v.end(), piece);
        };
        EXPECT_TRUE(WaitFor([&] { return shown("<СПАСИБО") > 0 && moved.Idle(); }, 20s)) << "not told on its new line";
        EXPECT_EQ(reg.terminal->Requests().size(), 1u);
        EXPECT_EQ(reg.Paid(*this, 25), 1);
        EXPECT_EQ(Occurrences(LogText(), "отвечает на двух линиях"), 0u);
    }
};
SQL_BACKENDS(Pos6200Moving);

TEST_P(Pos6200Moving, APos6200MovedToAnotherRowWhileItsPaymentRunsIsToldThere) { MovedWhileItsPaymentRuns(true); }

TEST_P(Pos6200Moving, APos6200MovedWithinTheSpanWhileItsPaymentRunsIsToldThereOnce) { MovedWhileItsPaymentRuns(false); }

// Three registers on rows of their own whose numbers share their first eight characters (the rows
// carry those eight), two of them giving the whole number alike, all selling from the start with
// their journal records numbered alike: each greeting names its own register, so none drops
// another's, and the two giving one number are heard on two lines at once, each served on a
// conversation of its own. Every sale is stored once on its row, and each card payment reaches its
// terminal and is told to its register; the log names the two lines once.
TEST_P(FinishTest, Pos6200sWhoseNumbersShareTheirFirstEightCharactersAreThreeRegisters) {
    // At once on a loaded machine too.
    ShortenTimeouts({{"register.twin", 60000}});
    const Pos6200Place places[] = {{2, "COM102", 102, "1234567801"}, {3, "COM103", 103, "1234567802"},
                                   {4, "COM104", 104, "1234567802"}};
    std::vector<Pos6200Register*> regs;
    for (const Pos6200Place& place : places) {
        regs.push_back(&AddPos6200(*this, registers, place, place.port));
        ASSERT_FALSE(HasFatalFailure());
    }
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    // Two milks each, the journal records of all numbered alike.
    for (const char* record : {"0001:01:2:1234:2:1250:1:0:0", "0002:01:2:1234:2:1250:1:0:0"})
        for (Pos6200Register* reg : regs) EXPECT_EQ(reg->Ask("C01", record), kAck) << "row " << reg->EqId();
    for (Pos6200Register* reg : regs) EXPECT_EQ(reg->Ask("B17", "3:2500"), kInsertCard) << "row " << reg->EqId();
    for (Pos6200Register* reg : regs) {
        SCOPED_TRACE(Format("row %d", reg->EqId()));
        EXPECT_TRUE(WaitFor([&] { return reg->Shown("<СПАСИБО") && reg->reg->Idle(); }, 20s)) << "not told";
        EXPECT_EQ(reg->terminal->ApprovedAmounts(), std::vector<std::string>{"25.00"});
        EXPECT_EQ(reg->Paid(*this, 25), 1);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234'", reg->EqId())), 2);
        EXPECT_EQ(Command(Format("GET_INFO:%d", reg->EqId())).rfind("OK:12345678\t1", 0), 0u);
    }
    EXPECT_EQ(Occurrences(LogText(), "регистратор 1234567802 отвечает на двух линиях"), 1u);
    EXPECT_EQ(Occurrences(LogText(), "отвечает на двух линиях"), 1u);
}

namespace {

// Register 87654321, on the cable, rings up two milks, pays 25.00 in cash and closes its receipt 51.
void SellTwoMilksAndClose51(Pos6200Register& reg) {
    EXPECT_EQ(reg.Ask("C01", "0001:01:1"), kAck);
    EXPECT_EQ(reg.Ask("C01", "0002:01:2:1234:2:2500:2:0:0"), kAck);
    EXPECT_EQ(reg.Ask("C01", "0003:01:11:0:0:2500:0:0"), kAck);
    EXPECT_EQ(reg.Ask("C01", "0004:01:12:0:0:50:2500:87654321:1212261540"), kAck);
}

// The register now on the cable, `closer`, rings up a milk at 25.00, pays and closes receipt 51:
// the receipt is its own sale and payment alone, its total matching; the row `left` sold before
// under another number is voided (gone, its stock given back, event 2 with that number, logged
// once).
void ExpectOwnReceiptAndTheLeftRowKept(FinishTest& t, Pos6200Register& reg, const std::string& closer,
                                         const std::string& left) {
    EXPECT_EQ(reg.Ask("C01", "0001:01:1"), kAck);
    EXPECT_EQ(reg.Ask("C01", "0002:01:2:1234:2:2500:2:0:0"), kAck);
    EXPECT_EQ(reg.Ask("C01", "0003:01:11:0:0:2500:0:0"), kAck);
    EXPECT_EQ(reg.Ask("C01", "0004:01:12:0:0:50:2500:" + closer + ":1212261540"), kAck);

    const int eqId = reg.EqId();
    const auto count = [&](const std::string& query) { return t.Db().Count(query); };
    EXPECT_EQ(count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '51'", eqId)), 2)
        << "the receipt: its sale and its payment";
    EXPECT_EQ(count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '51' AND factoryNumber = '%s'",
                           eqId, closer.c_str())),
              2);
    EXPECT_EQ(count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND factoryNumber = '%s' AND sFlag IS NOT NULL",
                           eqId, left.c_str())),
              1)
        << "the open row left under another number, kept for its register";
    EXPECT_DOUBLE_EQ(t.Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 97);
    EXPECT_EQ(count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
    EXPECT_EQ(count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", eqId)), 0)
        << "the receipt's total matched its rows";
    EXPECT_EQ(Occurrences(t.LogText(), "Незакрытый чек регистратора " + left), 0u);
}

}  // namespace

// Register X sells a milk (its row left open, the stock taken); the row is saved and, while its
// device is made again, register Y takes the cable, greets with its own number and rings up, pays
// and closes a receipt of its own. Y's receipt is its own rows alone, its total matching; X's open
// row stays open under X's number, its stock taken, nothing voided.
TEST_P(FinishTest, APos6200ReplacedOnItsCableLeavesTheOldRegistersOpenRowsOutOfItsReceipt) {
    Pos6200Register& reg = AddPos6200(*this, registers, kFirstPlace, "replaced");
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_EQ(reg.Ask("C01", "0001:01:1"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0002:01:2:1234:2:1250:1:0:0"), kAck);
    ASSERT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 99);

    reg.ReplacedAtAnUpdate(*this, "87654321");
    ASSERT_FALSE(HasFatalFailure());
    ExpectOwnReceiptAndTheLeftRowKept(*this, reg, "87654321", "12345678");
}

// As above, but X's receipt already holds its card payment when Y takes the cable: the money was
// taken, so nothing of that receipt is deleted; it stays open under X's number for X, nothing
// said, and Y's receipt takes none of its rows.
TEST_P(FinishTest, APos6200ReplacedOnItsCableKeepsTheOldRegistersPaidRows) {
    Pos6200Register& reg = AddPos6200(*this, registers, kFirstPlace, "replaced after paying");
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_EQ(reg.Ask("C01", "0001:01:1"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0002:01:2:1234:2:1250:1:0:0"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0003:01:11:0:3:1250:0:0"), kAck);
    const int eqId = reg.EqId();
    const std::string paid = Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND factoryNumber = '12345678'"
                                    " AND operationType = 4 AND paymentType = 3 AND summa = 12.5", eqId);
    ASSERT_EQ(Db().Count(paid), 1);

    reg.ReplacedAtAnUpdate(*this, "87654321");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(reg.Ask("C01", "0001:01:1"), kAck);

    EXPECT_EQ(Db().Count(paid), 1) << "X's card payment";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND factoryNumber = '12345678'"
                                " AND operationType = 1", eqId)),
              1)
        << "X's sale";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
    EXPECT_EQ(Occurrences(LogText(), "Незакрытый чек регистратора 12345678"), 0u);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND factoryNumber = '12345678'"
                                " AND sFlag IS NOT NULL", eqId)),
              2)
        << "X's paid receipt, left open for it";

    // Y's own receipt: its sale and its payment, none of X's rows.
    ASSERT_EQ(reg.Ask("C01", "0002:01:2:1234:2:2500:2:0:0"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0003:01:11:0:0:2500:0:0"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0004:01:12:0:0:50:2500:87654321:1212261540"), kAck);
    EXPECT_TRUE(WaitFor([&] {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '51'", eqId)) == 2;
    }, 5s));
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '51'"
                                " AND factoryNumber = '87654321'", eqId)),
              2)
        << "Y's receipt: its own sale and payment";
    EXPECT_EQ(Db().Count(paid), 1) << "X's card payment";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", eqId)), 0)
        << "Y's total matched its rows";
}

// Register X sells a milk and asks a card payment; X falls silent, so the approval (on the
// terminal's row) waits for it, and the payment's work has not yet ended (held there) when register
// Y takes X's cable at the row's EQ_UPDATE (its bound lets the old device go), greets with its own
// number and rings up, pays and closes its receipt 51. X's sale stays open under its number, never
// in Y's receipt; the approval is logged once
// with its amount and row; X, back on its cable, is told it with no further terminal request.
TEST_P(FinishTest, APos6200PaymentWrittenButNotEndedWhenAnotherRegisterClosesItsReceipt) {
    Pos6200Register& reg = AddPos6200(*this, registers, kFirstPlace, "paying when replaced");
    ASSERT_FALSE(HasFatalFailure());
    ShortenTimeouts({{"eqenum.finish", 500}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_EQ(reg.Ask("C01", "0001:01:1"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0002:01:2:1234:2:1250:1:0:0"), kAck);
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    reg.reg->SetSilent(true);
    HoldPoint("work.written");
    reg.Release(*this);
    ASSERT_TRUE(WaitPointHeld("work.written")) << "the payment's work did not end";
    ASSERT_EQ(reg.Recorded(*this), 1) << "not approved";

    reg.ReplacedAtAnUpdate(*this, "87654321");
    ASSERT_FALSE(HasFatalFailure());
    SellTwoMilksAndClose51(reg);
    ReleasePoint("work.written");
    const int eqId = reg.EqId();
    ASSERT_TRUE(WorksEnded(eqId));
    const auto rows = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ", eqId) + where);
    };
    EXPECT_EQ(rows("ticketNumber = '51'"), 2) << "Y's receipt: its sale and its payment";
    EXPECT_EQ(rows("ticketNumber = '51' AND factoryNumber = '87654321'"), 2);
    EXPECT_EQ(rows("factoryNumber = '12345678' AND sFlag IS NOT NULL"), 1) << "X's sale, left open for it";
    EXPECT_EQ(rows("sFlag IS NOT NULL AND factoryNumber <> '12345678'"), 0) << "a row left open";
    EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 97) << "X's milk and Y's";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
    EXPECT_EQ(Occurrences(LogText(), Format("[EqEnum] Оборудование %d: одобренная оплата картой на сумму 25.00", eqId)),
              1u);

    reg.ReplacedAtAnUpdate(*this, kFirstPlace.number);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(WaitFor([&] { return reg.Ask("B17", "3:2500") != kInsertCard && reg.Shown("<СПАСИБО"); }, 20s, 50ms))
        << "X was not told its approval";
    EXPECT_EQ(reg.terminal->Requests().size(), 1u);
    EXPECT_EQ(reg.Recorded(*this), 1);
}

// Register X greets the row's device and is replaced on its cable by Y, which sells a milk (its
// row left open, the stock taken); then X, known to the device, is put back (each time the row is
// saved while the other takes the cable) and rings up, pays and closes a receipt of its own. X's
// receipt is its own rows alone; Y's open row is voided as any other register's would be: gone
// with its stock given back, event 2 with Y's number, logged once.
TEST_P(FinishTest, APos6200PutBackOnAnotherRegistersOpenReceiptLeavesItsRowsOut) {
    Pos6200Register& reg = AddPos6200(*this, registers, kFirstPlace, "put back");
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    reg.ReplacedAtAnUpdate(*this, "87654321");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(reg.Ask("C01", "0001:01:1"), kAck);
    ASSERT_EQ(reg.Ask("C01", "0002:01:2:1234:2:1250:1:0:0"), kAck);
    ASSERT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 99);

    reg.ReplacedAtAnUpdate(*this, "12345678");
    ASSERT_FALSE(HasFatalFailure());
    ExpectOwnReceiptAndTheLeftRowKept(*this, reg, "12345678", "87654321");
}

namespace {

// A Fasy Pos6200 whose journal records leave a receipt's rows open until its close record; it says
// who it is in its greeting, which the device asks for with DLE. A receipt begins with its first
// record ("1"), which a register going on with the receipt it left does not send again.
class Pos6200OpenRows final : public OpenRowsRegister {
public:
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override {
        return {"61000001", "61000002", "61000003", "61000004", "61000005", "61000006"};
    }
    std::string LogPrefix(const std::string& number) const override { return "[Pos6200 (" + number + ")]"; }
    long ClosedRows() const override { return 2; }   // the sale and the payment
    void Add(FinishTest& t) override {
        t.AnswerTimeouts({{"pos6200.event", 200}});
        t.ShortenTimeouts({{"pos6200.greeting", 1000}});
        m_row.eqId = 61;
        m_row.eqType = 1;
        m_row.mode = 1;
        m_row.portNumber = "COM161";
        m_pty = t.AddSerialRegister(m_row);
        ASSERT_TRUE(m_pty);
        PutOnCable(t, Numbers()[0]);
    }
    std::string Zeros() const override { return "00000000"; }
    // The device has the register's number from its greeting (GET_INFO calls it when it has not;
    // none for zeros).
    bool Identified(FinishTest& t) override {
        return t.RegisterKnown(m_row.eqId, m_number.find_first_not_of('0') == std::string::npos ? "" : m_number);
    }
    // Its next sale begins with the first record of the next receipt while this one is open.
    bool BeginsAnotherReceipt() const override { return true; }
    void BeginAnother(FinishTest&) override { m_open.erase(m_number); }
    // The same register after a restart goes on with its receipt.
    void PutOnCable(FinishTest& t, const std::string& number) override {
        if (m_reg && number == m_number) return;
        m_open.erase(number);
        ComeBackOnCable(t, number);
    }
    // A register put back goes on with the receipt it left open.
    bool GoesOnWhenPutBack() const override { return true; }
    void ComeBackOnCable(FinishTest& t, const std::string& number) override {
        m_reg.reset();
        m_reg = std::make_unique<sim::Pos6200Sim>(*m_pty, number, false);
        t.WatchViolations(m_reg->ViolationRecord());
        m_number = number;
    }
    bool Replugs() const override { return true; }
    void Unplug(FinishTest&) override { Unplugged(m_reg, *m_pty); }
    void Replug(FinishTest& t, std::unique_ptr<sim::PtyPair> file) override {
        m_pty = std::move(file);
        ComeBackOnCable(t, m_number);
    }
    bool PaysBeforeItsClose() const override { return true; }
    bool Pay(FinishTest&, long kopecks) override { return Record(Format("11:0:1:%ld:0:0", kopecks)); }
    // Its close record gives the number before the receipt's.
    bool CloseWithTotal(FinishTest&, int ticket, long kopecks) override {
        m_open.erase(m_number);
        return Record(Format("12:0:0:%d:%ld:%s:1212261530", ticket - 1, kopecks, m_number.c_str()));
    }
    bool Sell(FinishTest&, int quantity) override {
        if (!m_open.count(m_number)) {
            if (!Record("1")) return false;
            m_open.insert(m_number);
        }
        return Record(Format("2:1234:2:%d:%d:0:0", 1250 * quantity, quantity));
    }
    bool SellAndClose(FinishTest& t, int ticket, long kopecks) override {
        return Sell(t, 1) && Pay(t, kopecks) && CloseWithTotal(t, ticket, kopecks);
    }

private:
    // A journal record under the next key, acknowledged.
    bool Record(const std::string& record) {
        return AskOn(*m_reg, "C01", Format("%04d:01:", ++m_key) + record) == kAck;
    }
    FamilyRow m_row;
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<sim::Pos6200Sim> m_reg;
    std::string m_number;
    std::set<std::string> m_open;   // the registers with a receipt open
    int m_key = 0;
};
const OpenRowsCaseRegistrar g_openRows("Pos6200", [] { return std::make_unique<Pos6200OpenRows>(); });

}  // namespace
