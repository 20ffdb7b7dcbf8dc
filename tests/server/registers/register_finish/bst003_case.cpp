// A BST-003-F register paying by card through a Lanecom terminal that holds its approval: the
// payment runs on the device's worker and the register collects its result with later requests.
// Then what the register is in the middle of outlives its device: a payment approved after the
// safety bound ended the device, or while the register's line was dead, is collected on the
// device made next; a goods request the register gave up on and says again is not sold twice; the
// register's counter goes on across a rebuild; a kept payment result answers only its own request;
// and the drop of the conversation is logged only in the middle of a receipt.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/registers/bst003/bst003.h"
#include "server/service/watchdog.h"
#include "server/transport/serial.h"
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
        // The terminal answers when its gate lets it, however slow the steps before.
        t.ShortenTimeouts({{kBst003EventTimeout, 200}, {kBst003AnswerTimeout, 500}, {kBst003LineTimeout, 700},
                           {"lanecom.answer_margin", 60000}});
        pty = t.OpenSerialPty("COM129");
        ASSERT_TRUE(pty);
        terminal = AddTerminalSim<sim::LanecomSim>(t, kTerminalId, 32, kTerminalNumber, kTerminalNumber, true);
        AddRow(t);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<Bst003Sim>(*pty, kAddress, kServer);
        t.WatchViolations(reg->ViolationRecord());
    }
    // The register's row alone (again, once deleted, also as another row, or on another port).
    void AddRow(FinishTest& t, int eqId = kEqId, const char* port = "COM129") {
        FamilyRow row;
        row.eqId = eqId;
        row.eqType = 29;
        row.mode = 1;
        row.netNumber = kAddress;
        row.compsw = Format("%d", int(kServer));
        row.portNumber = port;
        row.paymTermId = kTerminalId;
        t.AddEquipment(row);
    }

    // The device has read the register's number: it talks to this register.
    void Link(FinishTest& t) override { ASSERT_TRUE(ShowsNumber(t, kEqId, "12345678")); }
    bool ShowsNumber(FinishTest& t, int eqId, const std::string& number) {
        return WaitFor([&] { return t.Command(Format("GET_INFO:%d", eqId)).rfind("OK:" + number + "\t1", 0) == 0; },
                       10s, 20ms);
    }

    void Begin(FinishTest&) override {
        terminal->Gate().Hold();
        // The first request starts the payment: card flag 1 (sent as 2), nothing paid yet.
        ASSERT_EQ(sim::Hex(reg->Request(Bst003Sim::Card136(1250, 2))), sim::Hex(Running()));
        ASSERT_TRUE(terminal->Gate().WaitHeld());
    }
    void Release(FinishTest&) override { terminal->Gate().Release(); }
    // The register asks until the payment's result comes: the amount paid, approved once. A
    // request that got no answer (the device was being made again) it says again.
    bool Answered(FinishTest&) override {
        std::string last = Running();
        const bool ended = WaitFor([&] {
            last = reg->Request(Bst003Sim::Card136(1250, 2), last.empty(), 1s);
            return !last.empty() && last != Running();
        }, 20s, 50ms);
        EXPECT_EQ(sim::Hex(last), sim::Hex(Paid()));
        EXPECT_EQ(terminal->ApprovedAmounts(), std::vector<std::string>{"12.50"});
        return ended && last == Paid();
    }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4"
                                   " AND summa = 12.5", kTerminalId));
    }
    bool ServedAgain(FinishTest&) override {
        return reg->Request(Bst003Sim::Goods129(1000, 1234, 2)).substr(0, 2) == Reply(0, 129);
    }

    // ---- the conversation's cases
    // The register's line dies (false when the system does not let the test cut it); it comes back
    // on the same device, counting on.
    bool HangUp() {
        counters = reg->RequestCounters();
        reg.reset();
        return pty->CutLine();
    }
    // Another register in place of this one on its line, numbered `number`; its requests' counter
    // goes on from the old one's, so that its first request's is the old one's last.
    void Replace(FinishTest& t, const std::string& number) {
        Bst003Sim::Counters last = reg->RequestCounters();
        --last.counter;
        --last.sequence;
        reg.reset();
        reg = std::make_unique<Bst003Sim>(*pty, kAddress, kServer, Bst003Sim::Identity{number, 8}, last);
        t.WatchViolations(reg->ViolationRecord());
    }
    void ComeBack(FinishTest& t) {
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<Bst003Sim>(*pty, kAddress, kServer, Bst003Sim::Identity{}, counters);
        t.WatchViolations(reg->ViolationRecord());
    }
    // The register's cable goes to another device file (`to`), counting on; the device file it
    // was on goes away. `pastSpan`: its line silent past `register.twin` first; else it speaks on
    // the new one within that span of its last message.
    // `lineDies`: the device file it was on goes away; else it stays open, silent (a serial port
    // whose cable was pulled).
    void MoveCable(FinishTest& t, std::unique_ptr<sim::PtyPair> to, bool pastSpan = true, bool lineDies = true) {
        counters = reg->RequestCounters();
        if (pastSpan)
            t.ShortTwinSpan();
        else
            t.ShortenTimeouts({{"register.twin", 60000}});
        if (lineDies) {
            reg.reset();
            pty->HangUp();
        } else {
            reg->SetSilent(true);
            left.push_back(std::move(reg));
        }
        if (pastSpan) FinishTest::PastTwinSpan();
        gone.push_back(std::move(pty));
        pty = std::move(to);
        ComeBack(t);
    }
    // The payment's result: approved, `amount` (hundredths) paid.
    static std::string Paid(uint64_t amount = 1250) { return Reply(0) + "\x02" + Le40(amount); }
    static std::string Running() { return Reply(0) + "\x02" + Le40(0); }
    // One milk sold: the found answer.
    static std::string Found() {
        std::string goods = Format("%-40.40s", "Молоко") + Le40(1250) + "\x02";
        goods.resize(50, '\0');
        return Reply(0, 129) + goods;
    }
    std::string SellMilk(bool repeat, std::chrono::milliseconds limit) {
        return reg->Request(Bst003Sim::Goods129(1000, 1234, 2), repeat, limit);
    }
    // The receipt closes: the close's answer is a success.
    bool Close() { return reg->Request(Bst003Sim::Close144(2, 17)).substr(0, 2) == Reply(0, 144); }
    // The register asks for a card payment of `amount` until its result comes; that result.
    std::string PayByCard(int64_t amount) {
        std::string last;
        WaitFor([&] {
            last = reg->Request(Bst003Sim::Card136(amount, 2));
            return !last.empty() && last != Running();
        }, 20s, 50ms);
        return last;
    }
    Bst003Sim& Sim() { return *reg; }
    sim::LanecomSim& Terminal() { return *terminal; }

private:
    static std::string Le40(uint64_t v) {
        std::string s;
        for (size_t i = 0; i < 5; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
        return s;
    }
    static std::string Reply(uint8_t result, uint8_t code = 136) { return std::string{char(code), char(result)}; }

    std::unique_ptr<sim::PtyPair> pty;
    std::vector<std::unique_ptr<sim::PtyPair>> gone;
    std::vector<std::unique_ptr<Bst003Sim>> left;   // silent on lines in `gone`, which outlive them
    std::unique_ptr<Bst003Sim> reg;
    std::unique_ptr<sim::LanecomSim> terminal;
    Bst003Sim::Counters counters;
};

FinishCaseRegistrar g_bst003("BST-003-F, payment worker collected by later requests",
                             [] { return std::make_unique<Bst003Register>(); });

// The first BST-003-F asks a card payment of 12.50, which the terminal holds; the second, giving
// its factory number on a row of its own, asks 7.00. Each asks for its payment's result with its
// later requests, as the register does.
class Bst003Pair final : public OneIdentityPair {
public:
    FinishRegister& First() override { return first; }
    void AddSecond(FinishTest& t) override {
        first.AddRow(t, kSecond, "COM130");
        secondPty = t.OpenSerialPty("COM130");
        ASSERT_TRUE(secondPty);
    }
    void SecondComes(FinishTest& t) override {
        // Counting apart from the first: none of its requests is taken for a repeat of the first's.
        second = std::make_unique<Bst003Sim>(*secondPty, Bst003Register::kAddress, Bst003Register::kServer,
                                             Bst003Sim::Identity{}, Bst003Sim::Counters{100, 100});
        t.WatchViolations(second->ViolationRecord());
        ASSERT_TRUE(first.ShowsNumber(t, kSecond, "12345678"));
    }
    bool SecondAsksBesideTheRunningPayment(FinishTest&) override {
        return sim::Hex(Ask(*second, 700)) == sim::Hex(Bst003Register::Running());
    }
    // Its next request is left unanswered while the device asks its number, which it gives.
    // The device no longer waits for the first to collect it: the approval is kept for it.
    void ReleaseUntold(FinishTest& t) override {
        t.ShortenTimeouts({{kBst003CollectTimeout, 200}});
        first.Release(t);
    }
    void FirstSaysWhoItIs(FinishTest&) override {
        const int asked = first.Sim().Identifications();
        EXPECT_EQ(sim::Hex(first.Sim().Request(Bst003Sim::Card136(1250, 2), false, 1s)), "");
        EXPECT_GT(first.Sim().Identifications(), asked) << "its number was not asked";
    }
    // 254: the card payment refused.
    bool SecondRefused(FinishTest&) override {
        return sim::Hex(Ask(*second, 700)) == sim::Hex(std::string{char(136), char(254)});
    }
    bool FirstTold(FinishTest&) override { return Collect(first.Sim(), 1250) == Bst003Register::Paid(1250); }
    bool SecondPaysAgain(FinishTest&) override { return Collect(*second, 700) == Bst003Register::Paid(700); }
    long FirstApprovalsTold() override { return Told(&first.Sim()); }
    long SecondApprovalsTold() override { return Told(second.get()); }
    size_t TerminalRequests() override { return first.Terminal().Requests().size(); }
    long FirstsRows(FinishTest& t) override { return first.Recorded(t); }
    long SecondsRows(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4 AND summa = 7",
                                   Bst003Register::kTerminalId));
    }

private:
    static constexpr int kSecond = 30;
    // A card request of `amount` by `sim`, its reply kept.
    std::string Ask(Bst003Sim& sim, int64_t amount) {
        const std::string reply = sim.Request(Bst003Sim::Card136(amount, 2));
        replies.emplace_back(&sim, reply);
        return reply;
    }
    // Asked until its result comes: that result.
    std::string Collect(Bst003Sim& sim, int64_t amount) {
        std::string last;
        WaitFor([&] {
            last = Ask(sim, amount);
            return !last.empty() && last != Bst003Register::Running();
        }, 20s, 50ms);
        return last;
    }
    // Approvals told to `sim`, of either payment.
    long Told(const Bst003Sim* sim) const {
        return long(std::count_if(replies.begin(), replies.end(), [&](const auto& r) {
            return r.first == sim && (r.second == Bst003Register::Paid(1250) || r.second == Bst003Register::Paid(700));
        }));
    }

    Bst003Register first;
    std::unique_ptr<sim::PtyPair> secondPty;
    std::unique_ptr<Bst003Sim> second;
    std::vector<std::pair<const Bst003Sim*, std::string>> replies;
};

OneIdentityPairRegistrar g_bst003Pair("BST-003", [] { return std::make_unique<Bst003Pair>(); });

}  // namespace

class Bst003Conversation : public FinishTest {
protected:
    // The register alone in the table, linked to its device, with the safety bound of a device's
    // end cut short to `boundMs`.
    Bst003Register& Start(long boundMs) {
        auto made = std::make_unique<Bst003Register>();
        Bst003Register& reg = *made;
        registers.emplace_back("BST-003-F", std::move(made));
        reg.Add(*this);
        ShortenTimeouts({{"eqenum.finish", boundMs}});
        StartServer();
        reg.Link(*this);
        return reg;
    }
    // The register alone, its card payment of 12.50 approved while it did not ask: the approval
    // is kept for it (the device no longer waits for it to collect).
    Bst003Register& StartOwed() {
        Bst003Register& reg = Start(10000);
        if (HasFatalFailure()) return reg;
        ShortenTimeouts({{kBst003CollectTimeout, 200}});
        reg.Begin(*this);
        if (HasFatalFailure()) return reg;
        reg.Release(*this);
        EXPECT_TRUE(WorksEnded(Bst003Register::kEqId));
        EXPECT_EQ(reg.Terminal().ApprovedAmounts(), std::vector<std::string>{"12.50"});
        return reg;
    }
    void SetUp() override {
        // A conversation an earlier test's device left behind is no register's here.
        DropConversations();
        FinishTest::SetUp();
    }
    void TearDown() override {
        FinishTest::TearDown();
        DropConversations();
    }
    bool LogHas(const std::string& text) { return LogText().find(text) != std::string::npos; }
    void MovedDuringPayment(bool pastSpan, bool lineDies = true) {
        Bst003Register& reg = Start(10000);
        ASSERT_FALSE(HasFatalFailure());
        auto other = AddOtherRow(reg);
        ASSERT_TRUE(other);
        reg.Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        reg.MoveCable(*this, std::move(other), pastSpan, lineDies);
        ASSERT_TRUE(reg.ShowsNumber(*this, kOtherRow, "12345678"));
        EXPECT_EQ(sim::Hex(reg.Sim().Request(Bst003Sim::Card136(1250, 2))), sim::Hex(Bst003Register::Running()));
        reg.Release(*this);
        EXPECT_TRUE(reg.Answered(*this));
        EXPECT_EQ(reg.Recorded(*this), 1);
        EXPECT_EQ(Occurrences(LogText(), "отвечает на двух линиях"), 0u);
    }
    // Another row of the register's kind on COM130, its device made (EQ_UPDATE), and the pty
    // behind its port; none when the pty could not be made.
    static constexpr int kOtherRow = 30;
    std::unique_ptr<sim::PtyPair> AddOtherRow(Bst003Register& reg) {
        auto line = OpenSerialPty("COM130");
        if (!line) return nullptr;
        reg.AddRow(*this, kOtherRow, "COM130");
        EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kOtherRow)), "OK:");
        return line;
    }
    // The approval comes after the bound of a rebuild, the register silent; its cable then goes to
    // another device file behind its port name, which the device's port opens when it is reopened,
    // or the row's device made again (`rebuilt`). The register asks for its payment again.
    void BackOnAnotherDeviceFile(bool rebuilt) {
        Bst003Register& reg = Start(100);
        ASSERT_FALSE(HasFatalFailure());
        ShortenTimeouts({{kBst003CollectTimeout, 200}});
        reg.Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        std::future<std::string> update = UpdateWhileHeld(Bst003Register::kEqId);
        ASSERT_TRUE(WaitFor([&] { return LogHas(Unfinished()); }, 10s, 10ms));
        EXPECT_EQ(update.get(), "OK:");
        reg.Link(*this);
        reg.Release(*this);
        ASSERT_TRUE(WorksEnded(Bst003Register::kEqId));
        ASSERT_EQ(reg.Terminal().ApprovedAmounts(), std::vector<std::string>{"12.50"});

        CSerial* port = Device(Bst003Register::kEqId)->GetSerial();
        auto other = OpenSerialPty("COM129");
        ASSERT_TRUE(other);
        reg.MoveCable(*this, std::move(other));
        if (rebuilt) {
            EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", Bst003Register::kEqId)), "OK:");
        } else {
            ASSERT_TRUE(WaitFor([&] { return port->threadEnded.load(); }, 10s, 5ms));
            CareForLinks();
        }
        reg.Link(*this);
        EXPECT_TRUE(reg.Answered(*this));
        EXPECT_EQ(reg.Recorded(*this), 1);
    }
    long MilkSold() {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234'", Bst003Register::kEqId));
    }
    double MilkInStock() { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); }
    static std::string Unfinished() {
        return Format("Оборудование %d: обмен не завершен", Bst003Register::kEqId);
    }
};

// The terminal approves after the safety bound has ended the device that asked it: the approval
// is the register's on the device made next, once.
TEST_P(Bst003Conversation, APaymentApprovedAfterTheBoundIsCollectedOnTheDeviceMadeNext) {
    Bst003Register& reg = Start(100);
    ASSERT_FALSE(HasFatalFailure());
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    std::future<std::string> update = UpdateWhileHeld(Bst003Register::kEqId);
    ASSERT_TRUE(WaitFor([&] { return LogHas(Unfinished()); }, 10s, 10ms));
    reg.Release(*this);
    EXPECT_EQ(update.get(), "OK:");
    reg.Link(*this);
    EXPECT_TRUE(reg.Answered(*this));
    // Said again, the request that collected the result gets it again; nothing is paid twice.
    EXPECT_EQ(sim::Hex(reg.Sim().Request(Bst003Sim::Card136(1250, 2), true)), sim::Hex(Bst003Register::Paid()));
    EXPECT_EQ(reg.Recorded(*this), 1);
    EXPECT_TRUE(reg.ServedAgain(*this));
}

// The register's line dies while the terminal has its payment: the device ends as soon as the
// terminal has answered (not at the bound), and the register, back on its line, collects the
// approval from the device made next.
TEST_P(Bst003Conversation, APaymentApprovedWhileTheLineWasDeadIsCollectedOnceTheRegisterIsBack) {
    if (!sim::PtyPair::CanCutLines()) GTEST_SKIP() << "cutting a line and keeping its device needs CAP_SYS_ADMIN";
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(reg.HangUp());
    ASSERT_TRUE(WaitFor([&] { return Reply(Format("GET_INFO:%d", Bst003Register::kEqId)).rfind("OK:\t0", 0) == 0; },
                        10s, 20ms)) << Reply(Format("GET_INFO:%d", Bst003Register::kEqId));
    reg.ComeBack(*this);
    ASSERT_FALSE(HasFatalFailure());
    std::future<std::string> update = UpdateWhileHeld(Bst003Register::kEqId);
    reg.Release(*this);
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_FALSE(LogHas(Unfinished()));
    reg.Link(*this);
    EXPECT_TRUE(reg.Answered(*this));
    EXPECT_EQ(reg.Recorded(*this), 1);
}

// The register gives up on a goods request whose sale row is slow to be written, and says it again
// (the same counter) once the device has been made again: it gets the answer, and the milk is sold
// once.
TEST_P(Bst003Conversation, AGoodsRequestSaidAgainAfterASlowWriteIsAnsweredOnTheDeviceMadeNextAndSoldOnce) {
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    HoldHistory();
    std::future<std::string> first = std::async(std::launch::async, [&] { return reg.SellMilk(false, 300ms); });
    ASSERT_TRUE(WaitHistoryHeld());
    std::future<std::string> update = UpdateWhileHeld(Bst003Register::kEqId);
    EXPECT_EQ(first.get(), "");
    ReleaseHistory();
    // The old device's answer reaches a register that no longer waits for it.
    EXPECT_TRUE(WaitFor([&] { return reg.Sim().LateReplies() == 1; }, 10s, 10ms));
    EXPECT_EQ(update.get(), "OK:");
    reg.Link(*this);
    EXPECT_EQ(sim::Hex(reg.SellMilk(true, 5s)), sim::Hex(Bst003Register::Found()));
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234'", Bst003Register::kEqId)),
              1);
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 99"), 1);
}

// The register's counter wraps through 0. On a fresh conversation (after the server's start) a
// request counted 0 repeats nothing: it is a sale, written and taken off the stock, and said again
// with the same counter it is answered from the kept reply and sold once. After the receipt closes
// with the counter at 255 the device is made again with the register idle: the counter goes on, and
// the next sale, counted 0, is a new one.
TEST_P(Bst003Conversation, ASaleCountedZeroIsANewSaleAfterAStartAndAfterAnIdleRebuild) {
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    reg.Sim().GoOnFrom({255, 0});
    EXPECT_EQ(sim::Hex(reg.SellMilk(false, 5s)), sim::Hex(Bst003Register::Found()));
    EXPECT_EQ(MilkSold(), 1);
    EXPECT_DOUBLE_EQ(MilkInStock(), 99);
    EXPECT_EQ(sim::Hex(reg.SellMilk(true, 5s)), sim::Hex(Bst003Register::Found()));
    EXPECT_EQ(MilkSold(), 1);
    EXPECT_DOUBLE_EQ(MilkInStock(), 99);

    reg.Sim().GoOnFrom({254, reg.Sim().RequestCounters().sequence});
    ASSERT_TRUE(reg.Close());
    ASSERT_EQ(reg.Sim().RequestCounters().counter, 255);
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", Bst003Register::kEqId)), "OK:");
    reg.Link(*this);
    EXPECT_EQ(sim::Hex(reg.SellMilk(false, 5s)), sim::Hex(Bst003Register::Found()));
    EXPECT_EQ(reg.Sim().RequestCounters().counter, 0);
    EXPECT_EQ(MilkSold(), 2);
    EXPECT_DOUBLE_EQ(MilkInStock(), 98);
}

// A payment approved while the register heard nothing of it stays the answer to that request
// only: the register asking for another amount gets that amount asked of the terminal and paid,
// not the kept approval. The card stays charged for the approval dropped: the log says for how
// much.
TEST_P(Bst003Conversation, AKeptPaymentResultAnswersOnlyARequestOfItsOwnAmount) {
    Bst003Register& reg = StartOwed();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(sim::Hex(reg.PayByCard(2000)), sim::Hex(Bst003Register::Paid(2000)));
    EXPECT_EQ(reg.Terminal().ApprovedAmounts(), (std::vector<std::string>{"12.50", "20.00"}));
    EXPECT_TRUE(LogHas(Format("[EqEnum] Оборудование %d: одобренная оплата картой на сумму 12.50 не получена"
                              " регистратором и сброшена.", Bst003Register::kEqId)));
    // Said again, the request that collected it gets its own result again.
    EXPECT_EQ(sim::Hex(reg.Sim().Request(Bst003Sim::Card136(2000, 2), true)), sim::Hex(Bst003Register::Paid(2000)));
}

// The drop of the register's conversation is logged only when the register was in the middle of
// a receipt. A rebuild hands the open receipt on; after it closes, the row deleted drops nothing
// but the key kept to spot a repeat: no line. Made again for a new row, a sale opens a receipt,
// and the process's stop then logs its drop.
TEST_P(Bst003Conversation, TheDropIsLoggedOnlyInTheMiddleOfAReceipt) {
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(sim::Hex(reg.SellMilk(false, 5s)), sim::Hex(Bst003Register::Found()));
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", Bst003Register::kEqId)), "OK:");
    reg.Link(*this);
    ASSERT_TRUE(reg.Close());
    EXPECT_EQ(DeleteRow(Bst003Register::kEqId), "OK:");
    EXPECT_FALSE(DropLogged(Bst003Register::kEqId));

    reg.AddRow(*this);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", Bst003Register::kEqId)), "OK:");
    reg.Link(*this);
    EXPECT_EQ(sim::Hex(reg.SellMilk(false, 5s)), sim::Hex(Bst003Register::Found()));
    StopTable();
    EXPECT_TRUE(DropLogged(Bst003Register::kEqId));
}

// The row's port moves: the register on the new port is another (another number), and its first
// request repeats nothing of the old line's register, whatever its counter. A sale counted as the
// old line's last one is a new sale. The old register's sale, left open on the row, stays open for
// it when the other register says its number.
TEST_P(Bst003Conversation, ARequestOnAMovedPortRepeatsNothingOfTheOldLine) {
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(sim::Hex(reg.SellMilk(false, 5s)), sim::Hex(Bst003Register::Found()));
    const Bst003Sim::Counters counters = reg.Sim().RequestCounters();
    auto moved = OpenSerialPty("COM130");
    ASSERT_TRUE(moved);
    Bst003Sim other(*moved, Bst003Register::kAddress, Bst003Register::kServer, Bst003Sim::Identity{"87654321", 8},
                    Bst003Sim::Counters{uint8_t(counters.counter - 1), counters.sequence});
    WatchViolations(other.ViolationRecord());
    EXPECT_EQ(MovePort(Bst003Register::kEqId, "COM130"), "OK:");
    ASSERT_TRUE(reg.ShowsNumber(*this, Bst003Register::kEqId, "87654321"));
    EXPECT_EQ(sim::Hex(other.Request(Bst003Sim::Goods129(1000, 1234, 2))), sim::Hex(Bst003Register::Found()));
    EXPECT_EQ(other.RequestCounters().counter, counters.counter);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND"
                                " factoryNumber = '87654321'", Bst003Register::kEqId)),
              1);
    EXPECT_EQ(MilkSold(), 2) << "the old register's open sale and the new one's";
    EXPECT_DOUBLE_EQ(MilkInStock(), 98);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", Bst003Register::kEqId)),
              0);
}

// The terminal approves while the register's device ends with no device to come next on its line
// (the row deleted, the process's stop): the device that took the approval tells its register,
// which collects it on its own line before the device goes, within the bound; paid once.
TEST_P(Bst003Conversation, APaymentApprovedWhileTheRowIsDeletedIsToldOnItsOwnLine) {
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Db().Exec(Format("DELETE FROM equipment WHERE eqId = %d", Bst003Register::kEqId)));
    std::future<std::string> deleted = UpdateWhileHeld(Bst003Register::kEqId);
    reg.Release(*this);
    EXPECT_TRUE(reg.Answered(*this));
    EXPECT_EQ(deleted.get(), "OK:");
    EXPECT_FALSE(LogHas(Unfinished()));
    EXPECT_EQ(reg.Recorded(*this), 1);
}

TEST_P(Bst003Conversation, APaymentApprovedWhileTheProcessStopsIsToldOnItsOwnLine) {
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    std::future<void> stopped = std::async(std::launch::async, [old = table] { old->RemoveAll(); });
    ASSERT_TRUE(WaitFor([&] { return table->IsBusy(); }, 10s, 2ms));
    reg.Release(*this);
    EXPECT_TRUE(reg.Answered(*this));
    stopped.get();
    StopTable();
    EXPECT_FALSE(LogHas(Unfinished()));
    EXPECT_EQ(reg.Recorded(*this), 1);
}

// The device made next does not know who is on the line before the register says its number: a
// request that comes first, before any silence in which the device would ask, is left unanswered
// and the number asked for at once; said again, the request is answered and its row carries the
// number, once.
TEST_P(Bst003Conversation, ARequestBeforeTheRegisterSaidItsNumberWaitsForIt) {
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    ShortenTimeouts({{kBst003EventTimeout, 10000}});
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", Bst003Register::kEqId)), "OK:");
    const int asked = reg.Sim().Identifications();
    EXPECT_EQ(reg.SellMilk(false, 1s), "");
    EXPECT_TRUE(WaitFor([&] { return reg.Sim().Identifications() > asked; }, 5s));
    EXPECT_EQ(sim::Hex(reg.SellMilk(true, 5s)), sim::Hex(Bst003Register::Found()));
    EXPECT_EQ(MilkSold(), 1);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND"
                                " factoryNumber = '12345678'", Bst003Register::kEqId)),
              1);
}

// A register replaced on its line by another one whose request counter goes on from the old one's
// last request, the row's device made again (EQ_UPDATE, a reload, the row deleted and added again
// as another row): the device asks who is on the line. The new register's first request, a
// cash-in numbered as the old register's last, is stored with its own number. The old register's
// open receipt stays kept for it (nothing is dropped then); the stop drops it, logged. Its rows on
// the same row stay open under its number, their stock taken, nothing voided; the new register's
// receipt is its own sale alone.
TEST_P(Bst003Conversation, ARegisterReplacedOnItsLineHasItsFirstRequestStored) {
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char* name;
        Remake how;   // None: the row deleted and added again as another row
        const char* number;
    } roads[] = {{"EQ_UPDATE", Remake::Update, "87654321"},
                 {"reload", Remake::Reload, "87654322"},
                 {"deleted and added again", Remake::None, "87654323"}};
    int eqId = Bst003Register::kEqId;
    const size_t drops = DropsLogged();
    std::string was = "12345678";
    double stock = 100;
    for (size_t i = 0; i < std::size(roads); ++i) {
        const auto& road = roads[i];
        SCOPED_TRACE(road.name);
        // The register on the line opens a receipt, and is replaced.
        EXPECT_EQ(sim::Hex(reg.SellMilk(false, 5s)), sim::Hex(Bst003Register::Found()));
        EXPECT_DOUBLE_EQ(MilkInStock(), --stock);
        reg.Replace(*this, road.number);
        if (road.how != Remake::None) {
            RemakeDevice(eqId, road.how);
        } else {
            EXPECT_EQ(DeleteRow(eqId), "OK:");
            eqId += 10;
            reg.AddRow(*this, eqId);
            EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", eqId)), "OK:");
        }
        ASSERT_TRUE(reg.ShowsNumber(*this, eqId, road.number)) << "the new register was not asked who it is";
        EXPECT_EQ(DropsLogged(), drops) << "the old register's receipt was dropped, not kept for it";
        EXPECT_EQ(sim::Hex(reg.Sim().Request(Bst003Sim::Cash(80, 2200, 5, 2)).substr(0, 2)), sim::Hex(std::string{80, 0}));
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 5 AND summa = 22"
                                    " AND factoryNumber = '%s'", eqId, road.number)),
                  1)
            << "the first cash-in was not stored as the new register's";

        // The new register sells and closes a receipt of its own.
        // The old register's open sale stays under its number for it, on the row it was sold on.
        const bool sameRow = road.how != Remake::None;
        EXPECT_EQ(sim::Hex(reg.SellMilk(false, 5s)), sim::Hex(Bst003Register::Found()));
        const uint16_t ticket = uint16_t(40 + i);
        EXPECT_EQ(sim::Hex(reg.Sim().Request(Bst003Sim::Close144(2, ticket)).substr(0, 2)), sim::Hex(std::string{char(144), 0}));
        const std::string receipt = Format("ticketNumber = '%u'", unsigned(ticket));
        EXPECT_EQ(HistoryRows(eqId, receipt), 1) << "the new register's receipt: its sale alone";
        EXPECT_EQ(HistoryRows(eqId, receipt + Format(" AND summa = 12.5 AND factoryNumber = '%s'", road.number)), 1);
        EXPECT_EQ(HistoryRows(eqId, Format("sFlag IN ('+', '*') AND factoryNumber = '%s'", road.number)), 0);
        EXPECT_DOUBLE_EQ(MilkInStock(), --stock);
        if (sameRow) {
            EXPECT_EQ(HistoryRows(eqId, Format("sFlag IN ('+', '*') AND factoryNumber = '%s'", was.c_str())), 1)
                << "the old register's open row, kept for it";
        }
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
        EXPECT_EQ(Occurrences(LogText(), "Незакрытый чек регистратора " + was), 0u);
        was = road.number;
    }
    // The three registers replaced on the line, each in the middle of its receipt.
    StopTable();
    EXPECT_EQ(DropsLogged(), drops + 3);
}

// Someone picks the wrong port for the row during a card payment and corrects it: what the
// register is owed stays with its line. Deaf: the approval comes while the register does not ask;
// moved away and back, its next request collects it. Past the bound: the terminal answers after
// the move's rebuild gave up on the payment; the approval the old device's worker takes is
// collected once the row is back. The terminal is asked once for each payment.
TEST_P(Bst003Conversation, APaymentStaysWithItsLineWhenTheRowMovesAwayAndBack) {
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    auto away = OpenSerialPty("COM130");
    ASSERT_TRUE(away);
    // The device waits for the register to collect the result for so long only.
    ShortenTimeouts({{kBst003CollectTimeout, 200}});
    const auto awayAndBack = [&] {
        EXPECT_EQ(MovePort(Bst003Register::kEqId, "COM130"), "OK:");
        EXPECT_EQ(MovePort(Bst003Register::kEqId, "COM129"), "OK:");
        reg.Link(*this);
    };
    {
        SCOPED_TRACE("deaf register");
        reg.Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        reg.Release(*this);
        ASSERT_TRUE(WorksEnded(Bst003Register::kEqId));
        awayAndBack();
        EXPECT_EQ(sim::Hex(reg.PayByCard(1250)), sim::Hex(Bst003Register::Paid()));
        EXPECT_EQ(reg.Terminal().ApprovedAmounts(), std::vector<std::string>{"12.50"});
    }
    {
        SCOPED_TRACE("past the bound");
        reg.Terminal().Gate().Hold();
        ASSERT_EQ(sim::Hex(reg.Sim().Request(Bst003Sim::Card136(2000, 2))), sim::Hex(Bst003Register::Running()));
        ASSERT_TRUE(reg.Terminal().Gate().WaitHeld());
        ShortenTimeouts({{"eqenum.finish", 100}});
        ASSERT_TRUE(Db().Exec(Format("UPDATE equipment SET portNumber = 'COM130' WHERE eqId = %d", Bst003Register::kEqId)));
        std::future<std::string> update = UpdateWhileHeld(Bst003Register::kEqId);
        EXPECT_EQ(update.get(), "OK:");
        EXPECT_EQ(MovePort(Bst003Register::kEqId, "COM129"), "OK:");
        reg.Link(*this);
        reg.Release(*this);
        EXPECT_EQ(sim::Hex(reg.PayByCard(2000)), sim::Hex(Bst003Register::Paid(2000)));
        EXPECT_EQ(reg.Terminal().ApprovedAmounts(), (std::vector<std::string>{"12.50", "20.00"}));
    }
}

// The terminal approves after the rebuild's bound, the register says nothing meanwhile; then its
// line dies and it comes back on another device file behind its port name (an adapter plugged in
// again under another node, a link re-pointed), and asks for its payment again: it is told the
// approval once, with one terminal request. The device finds the new file when its port reopens
// (the watchdog), or the row's device is made again on it.
TEST_P(Bst003Conversation, ARegisterBackOnAnotherDeviceFileIsToldItsApprovalOnceWhenThePortReopens) {
    BackOnAnotherDeviceFile(false);
}

TEST_P(Bst003Conversation, ARegisterBackOnAnotherDeviceFileIsToldItsApprovalOnceWhenTheRowIsMadeAgain) {
    BackOnAnotherDeviceFile(true);
}

// The register owed an approval it never collected is moved to another row's port: the device
// there hears who it is and tells it what it is owed, once; the terminal is asked once.
TEST_P(Bst003Conversation, ARegisterMovedToAnotherRowIsToldItsApprovalThere) {
    Bst003Register& reg = StartOwed();
    ASSERT_FALSE(HasFailure());
    auto other = AddOtherRow(reg);
    ASSERT_TRUE(other);
    reg.MoveCable(*this, std::move(other));
    ASSERT_TRUE(reg.ShowsNumber(*this, kOtherRow, "12345678"));
    EXPECT_EQ(sim::Hex(reg.PayByCard(1250)), sim::Hex(Bst003Register::Paid()));
    EXPECT_EQ(sim::Hex(reg.Sim().Request(Bst003Sim::Card136(1250, 2), true)), sim::Hex(Bst003Register::Paid()));
    EXPECT_EQ(reg.Terminal().ApprovedAmounts(), std::vector<std::string>{"12.50"});
    EXPECT_EQ(reg.Recorded(*this), 1);
}

// The register asks for a card payment, which the terminal holds; its cable goes to another row's
// port within the span of its last request (both lines heard at once, by the clock) or past it, and
// it asks for its payment there until told. One card payment per register: the request there joins
// the one under way, the terminal is asked once, the register told the approval once, its row
// stored once, and nothing is taken for a second register.
TEST_P(Bst003Conversation, ARegisterMovedDuringItsCardPaymentWithinTheSpanIsToldItOnceOnItsNewRow) {
    MovedDuringPayment(false);
}

TEST_P(Bst003Conversation, ARegisterMovedDuringItsCardPaymentPastTheSpanIsToldItOnceOnItsNewRow) {
    MovedDuringPayment(true);
}

// The same within the span, its old line left open and silent: its device goes on serving a line
// that says nothing more.
TEST_P(Bst003Conversation, ARegisterMovedDuringItsCardPaymentFromALineLeftOpenIsToldItOnceOnItsNewRow) {
    MovedDuringPayment(false, false);
}

// The register owed an approval goes to another row's line and comes back, both devices live (the
// line it leaves goes quiet): each device hears who it is. Back on its own line while the other
// row's device still serves it there, it says who it is as a second register giving that number
// would (the lines cannot tell the two apart), and is taken for one: the approval stays with the
// line where it was asked, and the register there is told it once; the terminal is asked once.
TEST_P(Bst003Conversation, ARegisterMovedToAnotherRowAndBackIsToldItsApprovalOnce) {
    Bst003Register& reg = StartOwed();
    ASSERT_FALSE(HasFailure());
    auto line = AddOtherRow(reg);
    ASSERT_TRUE(line);
    // Its requests were answered: silent from here.
    ShortTwinSpan();
    reg.Sim().SetSilent(true);
    PastTwinSpan();
    Bst003Sim moved(*line, Bst003Register::kAddress, Bst003Register::kServer, Bst003Sim::Identity{},
                    reg.Sim().RequestCounters());
    WatchViolations(moved.ViolationRecord());
    ASSERT_TRUE(reg.ShowsNumber(*this, kOtherRow, "12345678"));
    moved.SetSilent(true);
    PastTwinSpan();
    reg.Sim().GoOnFrom(moved.RequestCounters());
    reg.Sim().SetSilent(false);
    ASSERT_TRUE(reg.ShowsNumber(*this, Bst003Register::kEqId, "12345678"));
    EXPECT_EQ(sim::Hex(reg.PayByCard(1250)), sim::Hex(Bst003Register::Paid()));
    EXPECT_EQ(reg.Terminal().ApprovedAmounts(), std::vector<std::string>{"12.50"});
    EXPECT_EQ(reg.Recorded(*this), 1);
    EXPECT_EQ(Occurrences(LogText(), "отвечает на двух линиях"), 1u);
}

// Two registers giving one factory number, each on a line of its own, counting alike and saying
// the same cash-ins at once from the start: the second device to hear the number hears it while the first one's
// register speaks, so each serves its own register on a conversation of its own from its first
// request. Every cash-in of both is answered on its line and stored once on its row (none taken for
// a repeat of the other register's request of the same number), neither device asks the number
// again and again, and the log names both lines once.
TEST_P(Bst003Conversation, TwoRegistersWithOneNumberOnTwoLinesAreServedEachOnItsOwn) {
    // At once on a loaded machine too.
    ShortenTimeouts({{"register.twin", 60000}});
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    auto line = AddOtherRow(reg);
    ASSERT_TRUE(line);
    // A request is said again until answered (the device asks the number first).
    const auto ask = [](Bst003Sim& sim, const std::string& request) {
        std::string last;
        bool again = false;
        WaitFor([&] {
            last = sim.Request(request, std::exchange(again, true), 1s);
            return !last.empty();
        }, 10s, 10ms);
        return last.substr(0, 2);
    };
    // The second register comes on its line just after the first one's cash-in, and says the same,
    // while the first one, busy, would not say its number again if asked.
    std::unique_ptr<Bst003Sim> second;
    for (uint16_t doc = 5; doc < 8; ++doc) {
        EXPECT_EQ(sim::Hex(ask(reg.Sim(), Bst003Sim::Cash(80, 2200, doc, 2))), sim::Hex(std::string{80, 0}));
        if (!second) {
            reg.Sim().AnswerIdentity(Bst003Sim::IdentityAnswer::Silent);
            second = std::make_unique<Bst003Sim>(*line, Bst003Register::kAddress, Bst003Register::kServer);
            WatchViolations(second->ViolationRecord());
            ASSERT_TRUE(reg.ShowsNumber(*this, kOtherRow, "12345678"));
        }
        EXPECT_EQ(sim::Hex(ask(*second, Bst003Sim::Cash(80, 2200, doc, 2))), sim::Hex(std::string{80, 0}));
        // Both count alike: the other register's last request is this one's.
        EXPECT_EQ(reg.Sim().RequestCounters().counter, second->RequestCounters().counter);
        reg.Sim().AnswerIdentity(Bst003Sim::IdentityAnswer::Given);
    }
    const auto stored = [&](int eqId, int summa) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 5 AND summa = %d",
                                 eqId, summa));
    };
    EXPECT_EQ(stored(Bst003Register::kEqId, 22), 3);
    EXPECT_EQ(stored(kOtherRow, 22), 3);
    // Quiet for many event times: the number is not asked again on either line.
    const int asked = reg.Sim().Identifications() + second->Identifications();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(reg.Sim().Identifications() + second->Identifications(), asked);
    EXPECT_EQ(Occurrences(LogText(), "регистратор 12345678 отвечает на двух линиях"), 1u);
    EXPECT_EQ(Occurrences(LogText(), Format("Оборудование %d: регистратор 12345678 отвечает на двух линиях", kOtherRow)),
              1u);
}

// Another register takes the line of one owed an approval it never collected (the row's device
// made again asks who it is): it asks for the same amount and gets a payment of its own from the
// terminal, none of the old one's. The old register's approval stays kept for it: its amount and
// row are logged when the other register takes its line, and again when the stop drops it.
TEST_P(Bst003Conversation, AReplacedRegisterGetsNothingOfTheOldOnesApproval) {
    Bst003Register& reg = StartOwed();
    ASSERT_FALSE(HasFailure());
    const std::string owed = Format("[EqEnum] Оборудование %d: одобренная оплата картой на сумму 12.50 не получена"
                                    " регистратором и сброшена.", Bst003Register::kEqId);
    EXPECT_EQ(Occurrences(LogText(), owed), 0u);
    reg.Replace(*this, "87654321");
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", Bst003Register::kEqId)), "OK:");
    ASSERT_TRUE(reg.ShowsNumber(*this, Bst003Register::kEqId, "87654321"));
    EXPECT_EQ(Occurrences(LogText(), owed), 1u);
    EXPECT_EQ(sim::Hex(reg.PayByCard(1250)), sim::Hex(Bst003Register::Paid()));
    EXPECT_EQ(reg.Terminal().ApprovedAmounts(), (std::vector<std::string>{"12.50", "12.50"}));
    // Heard again, the new register takes nothing more from the line.
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", Bst003Register::kEqId)), "OK:");
    ASSERT_TRUE(reg.ShowsNumber(*this, Bst003Register::kEqId, "87654321"));
    EXPECT_EQ(Occurrences(LogText(), owed), 1u);
    StopTable();
    EXPECT_EQ(Occurrences(LogText(), owed), 2u);
}

// Register X sells a milk and does not collect its approved card payment; the payment's work, past
// its wait for the collection (the approval on the terminal's row), has not yet ended (held there)
// when register Y takes X's line (the row's device made again asks who it is) and sells and
// closes a receipt of its own. X's sale, whose receipt has no payment on the register's row, is
// voided at Y's answer, never in Y's receipt; the approval is logged once with its amount and row,
// when Y took the line, not again when the work ends; X, back on its line, collects it with no
// further terminal request.
TEST_P(Bst003Conversation, APaymentWrittenButNotEndedWhenAnotherRegisterClosesItsReceipt) {
    Bst003Register& reg = Start(500);
    ASSERT_FALSE(HasFatalFailure());
    ShortenTimeouts({{kBst003CollectTimeout, 200}});
    ASSERT_EQ(sim::Hex(reg.SellMilk(false, 5s)), sim::Hex(Bst003Register::Found()));
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    HoldPoint("work.written");
    reg.Release(*this);
    ASSERT_TRUE(WaitPointHeld("work.written")) << "the payment's work did not end";
    ASSERT_EQ(reg.Terminal().ApprovedAmounts(), std::vector<std::string>{"12.50"});
    const std::string owed = Format("[EqEnum] Оборудование %d: одобренная оплата картой на сумму 12.50 не получена"
                                    " регистратором и сброшена.", Bst003Register::kEqId);

    reg.Replace(*this, "87654321");
    std::future<std::string> update = UpdateWhileHeld(Bst003Register::kEqId);
    ASSERT_EQ(update.wait_for(60s), std::future_status::ready) << "the rebuild waited past its bound";
    EXPECT_EQ(update.get(), "OK:");
    ASSERT_TRUE(reg.ShowsNumber(*this, Bst003Register::kEqId, "87654321"));
    EXPECT_EQ(Occurrences(LogText(), owed), 1u);
    EXPECT_EQ(sim::Hex(reg.SellMilk(false, 5s)), sim::Hex(Bst003Register::Found()));
    EXPECT_TRUE(reg.Close());
    ReleasePoint("work.written");
    ASSERT_TRUE(WorksEnded(Bst003Register::kEqId));
    EXPECT_EQ(Occurrences(LogText(), owed), 1u);
    const int eqId = Bst003Register::kEqId;
    EXPECT_EQ(HistoryRows(eqId, "factoryNumber = '12345678' AND sFlag IS NOT NULL"), 1) << "X's sale, kept for it";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NULL AND factoryNumber = '87654321'"), 1) << "Y's receipt";
    EXPECT_DOUBLE_EQ(MilkInStock(), 98) << "X's milk and Y's";
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber <> '12345678'"), 0) << "a row left open";

    reg.Replace(*this, "12345678");
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", Bst003Register::kEqId)), "OK:");
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(reg.Answered(*this)) << "the register did not collect its approval";
    EXPECT_EQ(reg.Recorded(*this), 1);
}

// The register owed an approval it never collected, its device made again, answers the question
// for its number one byte short, or not at all: it is not cut off. It is served as a register
// without a past (a cash-in is answered and stored, a card payment of the same amount goes to the
// terminal), told nothing of the approval, and the log names it once per device. Answering whole
// again at a silence, it is the register owed the approval, and collects it.
TEST_P(Bst003Conversation, ARegisterThatSaysNoNumberIsServedAndToldNothingOwed) {
    Bst003Register& reg = StartOwed();
    ASSERT_FALSE(HasFailure());
    const struct {
        const char* name;
        Bst003Sim::IdentityAnswer answer;
    } cases[] = {{"one byte short", Bst003Sim::IdentityAnswer::Short}, {"silent", Bst003Sim::IdentityAnswer::Silent}};
    const std::string nameless = Format("[EqEnum] Оборудование %d: регистратор не сообщил свой номер.", Bst003Register::kEqId);
    // The register says a request until it is answered.
    const auto ask = [&](const std::string& request) {
        std::string last;
        bool again = false;
        WaitFor([&] {
            last = reg.Sim().Request(request, std::exchange(again, true), 1s);
            return !last.empty();
        }, 10s, 10ms);
        return last;
    };
    std::vector<std::string> approved{"12.50"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        reg.Sim().AnswerIdentity(cases[i].answer);
        EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", Bst003Register::kEqId)), "OK:");
        EXPECT_EQ(sim::Hex(ask(Bst003Sim::Cash(80, 2200, 5, 2)).substr(0, 2)), sim::Hex(std::string{80, 0}));
        EXPECT_EQ(sim::Hex(reg.PayByCard(1250)), sim::Hex(Bst003Register::Paid()));
        approved.push_back("12.50");
        EXPECT_EQ(reg.Terminal().ApprovedAmounts(), approved) << "told the approval kept for the register";
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 5 AND summa = 22",
                                    Bst003Register::kEqId)),
                  long(i + 1));
        EXPECT_EQ(Occurrences(LogText(), nameless), i + 1);
    }
    reg.Sim().AnswerIdentity(Bst003Sim::IdentityAnswer::Given);
    ASSERT_TRUE(reg.ShowsNumber(*this, Bst003Register::kEqId, "12345678"));
    EXPECT_EQ(sim::Hex(reg.PayByCard(1250)), sim::Hex(Bst003Register::Paid()));
    EXPECT_EQ(reg.Terminal().ApprovedAmounts(), approved);
}

SQL_BACKENDS(Bst003Conversation);

// Register X sells a milk (its row left open) and is replaced on its line by a register whose
// factory number reads 00000000 (none set), the row saved again. Zeros name no register: nothing
// of X's is voided for it, no row or GET_INFO carries 00000000, and its cash-in is stored without
// a number.
TEST_P(Bst003Conversation, ARegisterWhoseNumberIsZerosVoidsNothingAndCarriesNone) {
    Bst003Register& reg = Start(10000);
    ASSERT_FALSE(HasFatalFailure());
    const int eqId = Bst003Register::kEqId;
    EXPECT_EQ(sim::Hex(reg.SellMilk(false, 5s)), sim::Hex(Bst003Register::Found()));
    reg.Replace(*this, "00000000");
    RemakeDevice(eqId, Remake::Update);
    ASSERT_TRUE(WaitFor([&] { return reg.Sim().Identifications() > 0; }, 10s, 10ms)) << "the register was not asked";
    EXPECT_EQ(sim::Hex(reg.Sim().Request(Bst003Sim::Cash(80, 2200, 5, 2), false, 5s).substr(0, 2)),
              sim::Hex(std::string{80, 0}));
    EXPECT_TRUE(WaitFor([&] { return HistoryRows(eqId, "operationType = 5 AND summa = 22") == 1; }, 10s, 10ms));
    EXPECT_EQ(HistoryRows(eqId, "operationType = 5 AND summa = 22 AND (factoryNumber IS NULL OR factoryNumber = '')"),
              1)
        << "the cash-in carries a number";
    EXPECT_EQ(HistoryRows(eqId, "factoryNumber = '00000000'"), 0);
    EXPECT_EQ(HistoryRows(eqId, "plu = '1234' AND factoryNumber = '12345678' AND sFlag IS NOT NULL"), 1)
        << "X's open row";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
    EXPECT_EQ(Occurrences(LogText(), "аннулирован"), 0u);
    EXPECT_EQ(Command(Format("GET_INFO:%d", eqId)).find("00000000"), std::string::npos);
}

namespace {

// A BST-003-F whose receipt rows stay open until its close request; the device asks its number
// (command 18) once the line is up, "%s" of its 8 digits on the rows.
class Bst003OpenRows final : public OpenRowsRegister {
public:
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override {
        return {"33000001", "33000002", "33000003", "33000004", "33000005", "33000006"};
    }
    std::string LogPrefix(const std::string& number) const override { return "[БСТ-003-Ф (" + number + ")]"; }
    long ClosedRows() const override { return 2; }   // the sale and the payment
    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{kBst003EventTimeout, 200}, {kBst003AnswerTimeout, 500}, {kBst003LineTimeout, 700}});
        m_row.eqId = 39;
        m_row.eqType = 29;
        m_row.mode = 1;
        m_row.netNumber = Bst003Register::kAddress;
        m_row.compsw = Format("%d", int(Bst003Register::kServer));
        m_row.portNumber = "COM139";
        m_pty = t.AddSerialRegister(m_row);
        ASSERT_TRUE(m_pty);
        PutOnCable(t, Numbers()[0]);
    }
    bool Identified(FinishTest& t) override { return t.RegisterKnown(m_row.eqId, m_number); }
    // The same register after a restart goes on with its receipt. Each register's requests are
    // counted on from the last one heard on the line, so none is taken for another's said again.
    void PutOnCable(FinishTest& t, const std::string& number) override {
        if (m_reg && number == m_number) return;
        m_number = number;
        Seat(t, m_reg ? m_reg->RequestCounters() : Bst003Sim::Counters{});
    }
    // A register put back goes on with the receipt it left open.
    bool GoesOnWhenPutBack() const override { return true; }
    bool Replugs() const override { return true; }
    void Unplug(FinishTest&) override {
        m_left = m_reg->RequestCounters();
        Unplugged(m_reg, *m_pty);
    }
    // Its requests go on in its own counting.
    void Replug(FinishTest& t, std::unique_ptr<sim::PtyPair> file) override {
        m_pty = std::move(file);
        Seat(t, m_left);
    }
    // A goods request with the cancel flag: the same goods the other way.
    bool CancelsHere() const override { return true; }
    bool Cancel(FinishTest&, int quantity) override {
        return Answered(Bst003Sim::Goods129(1000 * quantity, 1234, 2, true), 129);
    }
    bool PaysBeforeItsClose() const override { return true; }
    bool Pay(FinishTest&, long kopecks) override { return Answered(Bst003Sim::Payment135(0, kopecks, 2), 135); }
    bool CloseWithTotal(FinishTest&, int ticket, long) override {
        return Answered(Bst003Sim::Close144(2, uint16_t(ticket)), 144);
    }
    bool Sell(FinishTest&, int quantity) override { return Answered(Bst003Sim::Goods129(1000 * quantity, 1234, 2), 129); }
    bool SellAndClose(FinishTest& t, int ticket, long kopecks) override {
        return Sell(t, 1) && Pay(t, kopecks) && CloseWithTotal(t, ticket, kopecks);
    }

private:
    // The register m_number on the cable, counting on from `counters`, as it is from the first
    // byte it reads: the server may have written to the line already (a device made again asks
    // the register's number as it opens it).
    void Seat(FinishTest& t, Bst003Sim::Counters counters) {
        m_reg.reset();  // one reader on the line at a time
        m_reg = std::make_unique<Bst003Sim>(*m_pty, Bst003Register::kAddress, Bst003Register::kServer,
                                            Bst003Sim::Identity{m_number, 8}, counters);
        t.WatchViolations(m_reg->ViolationRecord());
    }
    // A request of the register's, answered a success; said again while it gets no reply (a device
    // made since asks the register's number first).
    bool Answered(const std::string& request, uint8_t code) {
        std::string reply = m_reg->Request(request);
        for (int again = 0; again < 3 && reply.empty(); ++again) reply = m_reg->Request(request, true);
        return reply.substr(0, 2) == std::string{char(code), 0};
    }
    FamilyRow m_row;
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<Bst003Sim> m_reg;
    std::string m_number;
    Bst003Sim::Counters m_left;   // its requests' counting when its adapter went
};
const OpenRowsCaseRegistrar g_openRows("BST-003", [] { return std::make_unique<Bst003OpenRows>(); });

}  // namespace
