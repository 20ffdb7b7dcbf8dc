// A Favorit register paying by card (its journal's payment record) through a TR-POS terminal that
// holds its approval: the payment's work writes the row, tells the register and prints the
// terminal's cheque on it, holding the device until it has done so, whatever ends the device.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <future>
#include <thread>

#include "common/format.h"
#include "common/text.h"
#include "server/control/ending_devices.h"
#include "server/device/cash_reg.h"
#include "server/service/watchdog.h"
#include "server/transport/serial.h"
#include "tests/sim/favorit/favorit_sim.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/support/answer_waits.h"

using namespace std::chrono_literals;
using sim::FavoritSim;

namespace {

// Where a register and its terminal sit.
struct FavoritPlace {
    int eqId;
    const char* port;
    int terminalId;
};
constexpr FavoritPlace kFavoritPlace{4, "COM104", 104};

// The register `on` the line that the row's device talks on is swapped (`swap`) between two of the
// server's turns, its device held where its turn ended, never inside a turn the register granted:
// the next one would see that turn's frame as one sent without the line.
void SwapBetweenTurns(FinishTest& t, FavoritSim& on, const std::function<void()>& swap) {
    const char* const turn = "favorit.turn";
    t.HoldPoint(turn);
    const bool between = t.WaitPointHeld(turn) && WaitFor([&] { return on.Idle(); }, 10s, 2ms);
    if (between) swap();
    t.ReleasePoint(turn);
    ASSERT_TRUE(between) << "the server's turn on the line did not end";
}

constexpr char kCheque[] = "CARD SLIP\r\nAPPROVED\r\n";

class FavoritRegister : public FinishRegister {
public:
    static constexpr unsigned kTerminalNumber = 7;

    // Registers of one test each have their own identity: one identity is one register.
    explicit FavoritRegister(FavoritPlace place = kFavoritPlace)
        : m_place(place),
          m_identity(place.eqId == kFavoritPlace.eqId ? "FAVRT123456789" : Format("FAVRT1234567%02d", place.eqId % 100)) {}

    int EqId() const override { return m_place.eqId; }

    void Add(FinishTest& t) override {
        // The terminal answers when its gate lets it, however slow the steps before. The register
        // answers every poll within the answer wait a loaded machine needs: polls it answered late
        // would end the line a device then tells its payment on. A test that makes it silent sets
        // the short wait itself.
        t.AnswerTimeouts({{"favorit.event", 100}});
        t.ShortenTimeouts({{"favorit.command", 4000}, {"favorit.idle", 4000}, {"trpos.answer_margin", 60000}});
        pty = t.OpenSerialPty(m_place.port);
        ASSERT_TRUE(pty);
        terminal = AddTrPosTerminal(t, m_place.terminalId, kTerminalNumber);
        sim::TRPosSim::Reply approved;
        approved.slip = kCheque;
        terminal->Script({approved, approved});
        AddRow(t, m_place.eqId);
        // The server sells with kopecks: the register's extended commands.
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<FavoritSim>(*pty, true, m_identity);
        t.WatchViolations(reg->ViolationRecord());
    }

    // The device has read the register's identity and the line is quiet.
    void Link(FinishTest& t) override {
        ASSERT_TRUE(WaitFor([&] {
            return t.Command(Format("GET_INFO:%d", m_place.eqId)).rfind("OK:" + m_identity.substr(5) + "\t1", 0) == 0;
        }, 10s, 20ms));
        ASSERT_TRUE(WaitFor([&] { return reg->Idle(); }, 5s));
    }

    void Begin(FinishTest&) override {
        terminal->Gate().Hold();
        reg->Queue(FavoritSim::Payment(12, 3, 1250, true));
        ASSERT_TRUE(terminal->Gate().WaitHeld());
    }
    void Release(FinishTest&) override { terminal->Gate().Release(); }
    // The register is told the payment is confirmed, and the cheque is printed on it.
    bool Answered(FinishTest&) override { return Told(*reg, 1250, 1); }
    long Recorded(FinishTest& t) override { return Paid(t, 12.5); }
    bool ServedAgain(FinishTest&) override {
        const size_t n = reg->Queued();
        reg->Queue(FavoritSim::GoodsRequest(1234, true));
        if (!reg->WaitReply(n)) return false;
        const std::string reply = reg->ReplyTo(n);
        // The goods record, with the milk's price.
        return reply.size() == 33 && uint8_t(reply[1]) == 0x82 && reply.substr(28, 4) == std::string("\xE2\x04\0\0", 4);
    }

    // ---- for the tests of this file
    // The register's row (again, as another row, once deleted, or on another port).
    void AddRow(FinishTest& t, int eqId, const char* port = nullptr) {
        FamilyRow row;
        row.eqId = eqId;
        row.eqType = 4;
        row.mode = 1;
        row.version = 1;
        row.portNumber = port ? port : m_place.port;
        row.paymTermId = m_place.terminalId;
        t.AddEquipment(row);
    }
    const std::string& Identity() const { return m_identity; }
    // The register's cable goes to another device file behind its port name; the device file it
    // was on goes away.
    void MoveCable(FinishTest& t) {
        reg.reset();
        pty->HangUp();
        gone.push_back(std::move(pty));
        pty = t.OpenSerialPty(m_place.port);
        ASSERT_TRUE(pty);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<FavoritSim>(*pty, true, m_identity);
        t.WatchViolations(reg->ViolationRecord());
    }
    // Another register in place of this one on its port, with the factory number `identity`.
    void Replace(FinishTest& t, const std::string& identity) {
        reg.reset();
        m_identity = identity;
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<FavoritSim>(*pty, true, identity);
        t.WatchViolations(reg->ViolationRecord());
    }
    // The same while the row's device talks on the line.
    void ReplaceBetweenTurns(FinishTest& t, const std::string& identity) {
        SwapBetweenTurns(t, *reg, [&] { Replace(t, identity); });
    }
    // The row's device is made again and register `identity` put back on the port between the old
    // device's end and the new one's start; it asks for its payment of `amount` again before it
    // says who it is (its answer held back, then given): the device takes the request as that
    // register's, with nothing told on its own turn before.
    void AsksAgainOnTheDeviceMadeNext(FinishTest& t, const std::string& identity, int64_t amount) {
        t.ShortenTimeouts({{"favorit.identity", 600000}});
        const char* const made = "eqenum.create";
        t.HoldPoint(made);
        auto update = std::async(std::launch::async, [&] { return t.Reply(Format("EQ_UPDATE:%d", m_place.eqId)); });
        const bool between = t.WaitPointHeld(made);
        Replace(t, identity);
        reg->HoldIdentity(true);
        t.ReleasePoint(made);
        EXPECT_EQ(update.get(), "OK:");
        ASSERT_TRUE(between) << "the device was not made again";
        reg->Queue(FavoritSim::Payment(12, 3, amount, true));
        ASSERT_TRUE(WaitFor([&] { return reg->Idle(); }, 10s, 5ms));
        reg->HoldIdentity(false);
    }
    // The device of row eqId has read the register's number and the line is quiet.
    bool ShowsNumber(FinishTest& t, int eqId, const std::string& number) {
        return WaitFor([&] {
            return t.Command(Format("GET_INFO:%d", eqId)).rfind("OK:" + number + "\t1", 0) == 0 && reg->Idle();
        }, 10s, 20ms);
    }

    // The register `sim` was told payment `amount` confirmed (or refused) and the cheque (or the
    // terminal's error) was printed on it, once.
    static bool Told(FavoritSim& sim, int64_t amount, char confirmed) {
        // A line given up first, then the cheque's commands at the register's polls: on a loaded
        // machine that takes many answer waits.
        const bool printed = sim.WaitFor([&] { return sim.Documents().size() == 1 && !sim.DocumentOpen(); }, 60s);
        EXPECT_TRUE(printed) << "the cheque was not printed";
        return printed && AnswerCount(sim, amount, confirmed) == 1;
    }
    // Payment answers of `amount` with the result `confirmed` (1) or refused (0).
    static long AnswerCount(FavoritSim& sim, int64_t amount, char confirmed) {
        long n = 0;
        for (const std::string& a : sim.PaymentAnswers())
            n += a.size() > 6 && uint8_t(a[1]) == 0x32 && a[2] == confirmed &&
                 int64_t(uint32_t(uint8_t(a[3]) | uint8_t(a[4]) << 8 | uint8_t(a[5]) << 16 | uint32_t(uint8_t(a[6])) << 24)) ==
                     amount;
        return n;
    }
    // The register's card payment rows of `summa` (written by the payment's work).
    long Paid(FinishTest& t, double summa) const {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4"
                                   " AND paymentType = 3 AND summa = %.2f", m_place.eqId, summa));
    }
    // The row moved to `port`: the register there is another one, on a line of its own.
    void MoveTo(FinishTest& t, const std::string& port) {
        oldPty = std::move(pty);
        oldReg = std::move(reg);
        pty = t.OpenSerialPty(port);
        ASSERT_TRUE(pty);
        m_identity = Format("FAVRT9876543%02d", m_place.eqId % 100);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<FavoritSim>(*pty, true, m_identity);
        t.WatchViolations(reg->ViolationRecord());
    }

    FavoritSim& Sim() { return *reg; }
    size_t TerminalRequests() const { return terminal->Requests().size(); }
    // The register's line dies (the simulator goes first).
    void HangUp() {
        reg.reset();
        pty->HangUp();
    }

    const FavoritPlace m_place;
    std::string m_identity;   // of the register on the row's port
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<FavoritSim> reg;
    std::unique_ptr<sim::TRPosSim> terminal;
    std::unique_ptr<sim::PtyPair> oldPty;
    std::unique_ptr<FavoritSim> oldReg;
    std::vector<std::unique_ptr<sim::PtyPair>> gone;
};

FinishCaseRegistrar g_favorit("Favorit, payment thread", [] { return std::make_unique<FavoritRegister>(); });

// The register added to the table before the server starts; `bread`: with goods whose discount is
// answered in two steps.
FavoritRegister& AddFavoritAlone(FinishTest& t, std::vector<std::pair<std::string, std::unique_ptr<FinishRegister>>>& all,
                                 bool bread) {
    auto owned = std::make_unique<FavoritRegister>();
    FavoritRegister& reg = *owned;
    all.emplace_back("Favorit", std::move(owned));
    reg.Add(t);
    if (bread && !::testing::Test::HasFatalFailure()) {
        EXPECT_TRUE(t.Db().Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                                " isMarkers, typeMarker) VALUES ('', '5678', 'Хлеб', 30, 1, -10, 20, 0, 0, 0, 0)"));
    }
    return reg;
}

// The Favorit register alone, its card payment held at the terminal; the command's time-out is
// long, so a rebuild that waited for the register would show.
class FavoritPaymentTest : public FinishTest {
protected:
    FavoritRegister& Paying() {
        auto owned = std::make_unique<FavoritRegister>();
        FavoritRegister& reg = *owned;
        registers.emplace_back("Favorit", std::move(owned));
        reg.Add(*this);
        if (HasFatalFailure()) return reg;
        ShortenTimeouts({{"favorit.command", 60000}});
        StartServer();
        if (HasFatalFailure()) return reg;
        reg.Link(*this);
        reg.Begin(*this);
        return reg;
    }
    // Registers of a test, each added to the table before the server starts.
    FavoritRegister& AddFavorit(FavoritPlace place, const std::string& name) {
        auto owned = std::make_unique<FavoritRegister>(place);
        FavoritRegister& reg = *owned;
        registers.emplace_back(name, std::move(owned));
        reg.Add(*this);
        return reg;
    }
    // X's card payment held at the terminal while Y sells and closes its receipt (below).
    FavoritRegister* AnotherReceiptBesideAHeldPayment(bool approved);
    // The conversation X's payment runs on there: the row's device talks on Y's once Y answered,
    // so only this one tells when X's payment has ended.
    std::shared_ptr<IConversation> m_payment;
    bool PaymentEnded() {
        return m_payment && WaitFor([&] { return !m_payment->WorkRunning(); }, 20s, 5ms);
    }
    // The register moved to another row while its payment runs (below).
    void MovedWhileItsPaymentRuns(bool pastSpan);
};
SQL_BACKENDS(FavoritPaymentTest);

// The second register, giving the first's identity, is heard on row eqId, and the first line's
// device, taking the first for moved, asks who is there.
void SecondHeard(FinishTest& t, FavoritRegister& first, FavoritSim& second, int eqId) {
    const std::string number = first.Identity().substr(5);
    const int asked = first.Sim().IdentityQuestions();
    ASSERT_TRUE(WaitFor([&] {
        return t.Command(Format("GET_INFO:%d", eqId)).rfind("OK:" + number + "\t1", 0) == 0 && second.Idle();
    }, 10s, 20ms));
    ASSERT_TRUE(WaitFor([&] { return first.Sim().IdentityQuestions() > asked; }, 10s, 5ms));
}

// The first Favorit asks a card payment of 12.50, which the terminal holds, and keeps back its
// answer to who it is; the second, giving its identity, asks 7.00. The register's own payment
// record polls its answer: the refusal comes to it, and the first's approval, with its cheque.
class FavoritPair final : public OneIdentityPair {
public:
    FinishRegister& First() override { return first; }
    void AddSecond(FinishTest& t) override {
        t.ShortenTimeouts({{"favorit.identity", 600000}, {"eqenum.finish", 500}});
        first.AddRow(t, kSecond, "COM198");
        secondPty = t.OpenSerialPty("COM198");
        ASSERT_TRUE(secondPty);
    }
    void SecondComes(FinishTest& t) override {
        first.Sim().HoldIdentity(true);
        second = std::make_unique<FavoritSim>(*secondPty, true, first.Identity());
        t.WatchViolations(second->ViolationRecord());
        SecondHeard(t, first, *second, kSecond);
    }
    bool SecondAsksBesideTheRunningPayment(FinishTest&) override {
        second->Queue(FavoritSim::Payment(12, 3, 700, true));
        return second->WaitFor([&] { return !second->PaymentAnswers().empty(); });
    }
    void FirstSaysWhoItIs(FinishTest&) override { first.Sim().HoldIdentity(false); }
    // The second's device tells the register an approval it holds on its next quiet turn, so the
    // second asks 7.00 as the first's approval lands: its request is held in hand until the
    // approval is in the conversation.
    void ReleaseUntold(FinishTest& t) override {
        t.HoldPoint(kAsked);
        second->Queue(FavoritSim::Payment(12, 3, 700, true));
        const bool held = t.WaitPointHeld(kAsked);
        first.Release(t);
        const bool owed = held && WaitFor([&] {
            const std::shared_ptr<ICashReg> device = t.Device(first.EqId());
            return device && device->Conversation()->ApprovalOwed().has_value();
        }, 20s, 5ms);
        if (!owed) t.ReleasePoint(kAsked);
        ASSERT_TRUE(held) << "the second's request was not in hand";
        ASSERT_TRUE(owed) << "the first's approval is not owed";
        asking = true;
    }
    bool SecondPaysAnother(FinishTest& t) override {
        if (!asking) return SecondPaysAgain(t);
        t.ReleasePoint(kAsked);
        return FavoritRegister::Told(*second, 700, 1);
    }
    bool SecondRefused(FinishTest&) override {
        return second->WaitFor([&] { return FavoritRegister::AnswerCount(*second, 700, 0) == 1; }) &&
               second->Documents().empty();
    }
    bool FirstTold(FinishTest&) override {
        return FavoritRegister::Told(first.Sim(), 1250, 1) && FavoritRegister::AnswerCount(first.Sim(), 700, 0) == 0;
    }
    bool SecondPaysAgain(FinishTest&) override {
        if (!WaitFor([&] { return second->Idle(); }, 10s, 5ms)) return false;
        second->Queue(FavoritSim::Payment(12, 3, 700, true));
        return FavoritRegister::Told(*second, 700, 1);
    }
    long FirstApprovalsTold() override {
        return FavoritRegister::AnswerCount(first.Sim(), 1250, 1) + FavoritRegister::AnswerCount(first.Sim(), 700, 1);
    }
    long SecondApprovalsTold() override {
        return FavoritRegister::AnswerCount(*second, 1250, 1) + FavoritRegister::AnswerCount(*second, 700, 1);
    }
    size_t TerminalRequests() override { return first.TerminalRequests(); }
    long FirstsRows(FinishTest& t) override { return first.Recorded(t); }
    // Written on the second's row by its payment's work: its own, and no other payment there.
    long SecondsRows(FinishTest& t) override {
        const long all = t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4", kSecond));
        const long own =
            t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND paymentType = 3 AND summa = 7", kSecond));
        return all == own ? own : -all;
    }

private:
    static constexpr int kSecond = 98;
    static constexpr char kAsked[] = "favorit.asked";
    FavoritRegister first{FavoritPlace{97, "COM197", 197}};
    bool asking = false;   // the second's request of 7.00 is in hand (ReleaseUntold)
    std::unique_ptr<sim::PtyPair> secondPty;
    std::unique_ptr<FavoritSim> second;
};

OneIdentityPairRegistrar g_favoritPair("Favorit", [] { return std::make_unique<FavoritPair>(); });

// The first Favorit asks a card payment of 12.50, which the terminal holds; the second, giving its
// identity on row 92, asks nothing. The first's line answers the device's polls but keeps back its
// answer to who it is until FirstSaysWhoItIs.
class FavoritLeftLine final : public LeftLinePair {
public:
    int EqId() const override { return first.EqId(); }
    void Add(FinishTest& t) override {
        first.Add(t);
        if (::testing::Test::HasFatalFailure()) return;
        // The first's line falls silent in one turn, past the span: that silence is waited out at
        // the short poll the devices are made with.
        t.ShortenTimeouts({{"favorit.identity", 600000}, {"favorit.event", 100}});
        first.AddRow(t, kSecond, "COM192");
        secondPty = t.OpenSerialPty("COM192");
        ASSERT_TRUE(secondPty);
    }
    void Begin(FinishTest& t) override {
        first.Link(t);
        if (::testing::Test::HasFatalFailure()) return;
        first.Begin(t);
    }
    void Release(FinishTest& t) override { first.Release(t); }
    void SecondComes(FinishTest& t) override {
        first.Sim().HoldIdentity(true);
        second = std::make_unique<FavoritSim>(*secondPty, true, first.Identity());
        t.WatchViolations(second->ViolationRecord());
        SecondHeard(t, first, *second, kSecond);
    }
    void FirstSaysWhoItIs(FinishTest&) override { first.Sim().HoldIdentity(false); }
    void FirstFallsSilent(FinishTest&) override { first.Sim().SetSilent(true); }
    bool FirstTold(FinishTest&) override { return FavoritRegister::Told(first.Sim(), 1250, 1); }
    bool SecondTold(FinishTest&) override { return FavoritRegister::Told(*second, 1250, 1); }
    long FirstApprovalsTold() override { return FavoritRegister::AnswerCount(first.Sim(), 1250, 1); }
    long SecondApprovalsTold() override { return FavoritRegister::AnswerCount(*second, 1250, 1); }
    size_t TerminalRequests() override { return first.TerminalRequests(); }
    long Recorded(FinishTest& t) override { return first.Recorded(t); }

private:
    static constexpr int kSecond = 92;
    FavoritRegister first{FavoritPlace{91, "COM191", 191}};
    std::unique_ptr<sim::PtyPair> secondPty;
    std::unique_ptr<FavoritSim> second;
};

LeftLinePairRegistrar g_favoritLeftLine("Favorit", [] { return std::make_unique<FavoritLeftLine>(); });

}  // namespace

// Goods with a discount of their own are answered in two steps: the quantity, then, on the
// register's next request, the goods with the discount. A rebuild between the two: the device made
// next answers the second step, and the sale the register then reports is of those goods.
TEST_P(FinishTest, AFavoritGoodsAnswerCutBetweenItsStepsGoesOnWithTheSecond) {
    FavoritRegister& reg = AddFavoritAlone(*this, registers, true);
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    FavoritSim& sim = reg.Sim();
    sim.HoldLineGoods(true);
    const size_t n = sim.Queued();
    sim.Queue(FavoritSim::GoodsRequest(5678, true) + FavoritSim::QuantityRecord(2, true));
    ASSERT_TRUE(sim.WaitReply(n));
    // The first step: no goods yet, a document opened and the line's quantity.
    const std::string first = sim.ReplyTo(n);
    ASSERT_EQ(first.size(), 9u + 9 + 17);
    EXPECT_EQ(uint8_t(first[18 + 1]), 0x8B);
    ASSERT_TRUE(sim.WaitFor([&] { return sim.LineGoodsHeld(); }));

    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
    reg.Link(*this);
    sim.HoldLineGoods(false);
    ASSERT_TRUE(sim.WaitFor([&] { return sim.Documents().size() == 1 && !sim.DocumentOpen(); }));
    const sim::FavoritDocument doc = sim.Documents()[0];
    ASSERT_EQ(doc.lines.size(), 1u);
    EXPECT_EQ(doc.lines[0].price, 3000);
    EXPECT_EQ(doc.discounts, (std::vector<std::pair<uint8_t, int64_t>>{{0x14, 600}}));
    // The sale row is of the goods the first step found, once.
    EXPECT_TRUE(WaitFor([&] {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '5678'", reg.EqId())) == 1;
    }, 5s));
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '5678'", reg.EqId())), 1);
}

// The register's line dies while the terminal approves its payment: the answer can no longer reach
// it, so the device that ends does not wait for the register to take it (for the command's time-out,
// long here).
TEST_P(FavoritPaymentTest, AFavoritPaymentWhoseLineDiedHoldsNoRebuild) {
    FavoritRegister& reg = Paying();
    ASSERT_FALSE(HasFatalFailure());
    reg.HangUp();
    std::future<std::string> update = UpdateWhileHeld(reg.EqId());
    reg.Release(*this);
    ASSERT_EQ(update.wait_for(20s), std::future_status::ready) << "the rebuild waited for a line that died";
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_EQ(reg.Recorded(*this), 1);
}

// The register is away from the terminal's approval until after the rebuild, so it takes the
// payment's answer late: the device that ends waits for the terminal and for the register only
// while its line works (not for the command's time-out, long here), and the device made next tells
// the register and prints the cheque. The terminal is asked once and the row is written once.
TEST_P(FavoritPaymentTest, AFavoritPaymentAnswerTakenAfterTheRebuildComesFromTheDeviceMadeNext) {
    FavoritRegister& reg = Paying();
    ASSERT_FALSE(HasFatalFailure());
    reg.Sim().SetSilent(true);
    std::future<std::string> update = UpdateWhileHeld(reg.EqId());
    reg.Release(*this);
    ASSERT_EQ(update.wait_for(20s), std::future_status::ready) << "the rebuild waited for the register";
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_TRUE(reg.Sim().Documents().empty());
    reg.Sim().SetSilent(false);
    reg.Link(*this);
    EXPECT_TRUE(reg.Answered(*this));
    EXPECT_EQ(reg.Recorded(*this), 1);
    EXPECT_EQ(reg.TerminalRequests(), 1u);
    EXPECT_TRUE(reg.ServedAgain(*this));
}

// A payment held at the terminal while its row is deleted, turned into another type or moved to
// another port: the device that ends takes the terminal's approval, tells its own register and
// prints the cheque on it before the EQ_UPDATE answers; one terminal request, one row. The register
// on the row's new port is another one: it gets nothing of that payment and pays its own.
TEST_P(FavoritPaymentTest, AFavoritPaymentIsToldToItsOwnRegisterWhateverEndsItsDevice) {
    // A customer display for the changed type: the table of this test makes none, the register's
    // device ends all the same.
    const struct {
        Road road;
        FavoritPlace place;
    } roads[] = {{Road::Deleted, {41, "COM141", 141}}, {Road::TypeChanged, {42, "COM142", 142}},
                 {Road::PortMoved, {43, "COM143", 143}}};
    std::vector<FavoritRegister*> regs;
    for (const auto& r : roads) regs.push_back(&AddFavorit(r.place, RoadName(r.road)));
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < std::size(roads); ++i) {
        SCOPED_TRACE(RoadName(roads[i].road));
        FavoritRegister& reg = *regs[i];
        const int eqId = reg.EqId();
        reg.Link(*this);
        reg.Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        ChangeRow(roads[i].road, eqId, 53, "COM243");
        if (roads[i].road == Road::PortMoved) reg.MoveTo(*this, "COM243");
        ASSERT_FALSE(HasFatalFailure());
        std::future<std::string> update = UpdateWhileHeld(eqId);
        reg.Release(*this);
        FavoritSim& paid = roads[i].road == Road::PortMoved ? *reg.oldReg : *reg.reg;
        EXPECT_TRUE(FavoritRegister::Told(paid, 1250, 1)) << "the register was not told";
        EXPECT_EQ(update.get(), "OK:");
        EXPECT_EQ(reg.TerminalRequests(), 1u);
        EXPECT_EQ(reg.Recorded(*this), 1);
        if (roads[i].road != Road::PortMoved) continue;
        reg.Link(*this);
        reg.Sim().Queue(FavoritSim::Payment(12, 3, 500, true));
        EXPECT_TRUE(FavoritRegister::Told(reg.Sim(), 500, 1));
        EXPECT_EQ(FavoritRegister::AnswerCount(reg.Sim(), 1250, 1), 0) << "the other register's answer reached this one";
        EXPECT_EQ(reg.TerminalRequests(), 2u);
        EXPECT_EQ(reg.Paid(*this, 5), 1);
        EXPECT_EQ(paid.Documents().size(), 1u) << "the register on the old port got more";
    }
}

// The process stops while EQ_UPDATEs of two registers wait for their payments, held at their
// terminals: one terminal approves after the stop began, the other stays silent until the stop
// cuts its wait (as its own time-out). Each register is told by its own device, and the cheque or
// the terminal's error printed on it, before the stop ends; one row for the approval only.
TEST_P(FavoritPaymentTest, AFavoritPaymentCutOrApprovedAtTheStopIsToldToItsRegister) {
    FavoritRegister& approved = AddFavorit({51, "COM151", 151}, "approved");
    FavoritRegister& silent = AddFavorit({52, "COM152", 152}, "silent terminal");
    ASSERT_FALSE(HasFatalFailure());
    // The silent terminal's wait is cut 4 s into the stop; what is left tells the register at its
    // polls and prints the error on it, at the pace a loaded machine polls.
    const long margin = AnswerWaitMs(16000);
    ShortenTimeouts({{"service.stop", 4000 + margin}, {"service.stop_margin", margin},
                     {"trpos.answer_margin", 600000}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::future<std::string>> updates;
    for (FavoritRegister* reg : {&approved, &silent}) {
        reg->Link(*this);
        reg->Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        updates.push_back(UpdateWhileHeld(reg->EqId()));
    }
    std::future<void> stopping = StopWhileHeld();
    approved.Release(*this);
    FinishStop(stopping);
    for (auto& update : updates) EXPECT_EQ(update.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(FavoritRegister::Told(approved.Sim(), 1250, 1)) << "the approval was not told";
    EXPECT_EQ(approved.Recorded(*this), 1);
    EXPECT_TRUE(FavoritRegister::Told(silent.Sim(), 1250, 0)) << "the failure was not told";
    const std::vector<sim::FavoritDocument> docs = silent.Sim().Documents();
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_FALSE(docs[0].text.empty());
    EXPECT_NE(docs[0].text[0].find(Cp1251ToCp866("ТАЙМ-АУТ")), std::string::npos);
    EXPECT_EQ(silent.Recorded(*this), 0);
    EXPECT_EQ(approved.TerminalRequests(), 1u);
    EXPECT_EQ(silent.TerminalRequests(), 1u);
    silent.Release(*this);
}

// The terminal's cheque is half printed on the register when its row is saved again: the device
// ends only once the cheque is printed whole, once; the device made next prints nothing more.
TEST_P(FavoritPaymentTest, AFavoritChequeBeingPrintedAtARebuildIsPrintedOnceWhole) {
    FavoritRegister& reg = AddFavorit(kFavoritPlace, "cheque");
    ASSERT_FALSE(HasFatalFailure());
    sim::TRPosSim::Reply longSlip;
    for (int i = 1; i <= 10; ++i) longSlip.slip += Format("LINE %02d\r\n", i);
    reg.terminal->Script({longSlip});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    HoldPoint("favorit.cheque");
    reg.Sim().Queue(FavoritSim::Payment(12, 3, 1250, true));
    ASSERT_TRUE(WaitPointHeld("favorit.cheque")) << "the cheque was not printed";
    std::future<std::string> update = UpdateWhileHeld(reg.EqId());
    ReleasePoint("favorit.cheque");
    EXPECT_EQ(update.get(), "OK:");
    reg.Link(*this);
    EXPECT_TRUE(reg.ServedAgain(*this));
    const std::vector<sim::FavoritDocument> docs = reg.Sim().Documents();
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_EQ(docs[0].text.size(), 11u);
    EXPECT_EQ(docs[0].text[0], "LINE 01         ");
    EXPECT_EQ(docs[0].text[9], "LINE 10         ");
    EXPECT_EQ(docs[0].text[10], "----------------");
    EXPECT_EQ(docs[0].cuts, 1);
    EXPECT_EQ(reg.Recorded(*this), 1);
}

// Payment A is approved while the register does not answer, so it is not told. The register then
// asks payment B of another amount, with no rebuild and across one: the terminal is asked for B,
// whose answer carries B's amount; both payments have their row.
TEST_P(FavoritPaymentTest, AFavoritPaymentOfAnotherAmountAfterAnUntoldOutcomeAsksTheTerminal) {
    FavoritRegister& first = AddFavorit({61, "COM161", 161}, "no rebuild");
    FavoritRegister& second = AddFavorit({62, "COM162", 162}, "across a rebuild");
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (FavoritRegister* paying : {&first, &second}) {
        const bool rebuild = paying == &second;
        SCOPED_TRACE(rebuild ? "across a rebuild" : "no rebuild");
        FavoritRegister& reg = *paying;
        reg.Link(*this);
        reg.Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        reg.Sim().SetSilent(true);
        reg.Release(*this);
        ASSERT_TRUE(WaitFor([&] { return reg.Recorded(*this) == 1; }, 10s)) << "A was not approved";
        if (rebuild) {
            EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
        }
        reg.Sim().SetSilent(false);
        reg.Sim().Queue(FavoritSim::Payment(12, 3, 700, true));
        EXPECT_TRUE(reg.Sim().WaitFor([&] { return FavoritRegister::AnswerCount(reg.Sim(), 700, 1) == 1; }, 20s))
            << "B was not confirmed";
        EXPECT_EQ(reg.TerminalRequests(), 2u);
        EXPECT_EQ(reg.Paid(*this, 7), 1);
        EXPECT_EQ(reg.Recorded(*this), 1);
    }
}

// A receipt with a client card and goods asked for, cut by a rebuild, and the cashier's operator
// ('P') before another: the device made next sells the goods asked for, to the client, and stores
// the cash document under that operator. Once the receipt is closed, the stop logs no drop:
// nothing was in the middle.
TEST_P(FavoritPaymentTest, AFavoritReceiptAndItsOperatorGoOnAfterARebuild) {
    FavoritRegister& reg = AddFavorit(kFavoritPlace, "receipt");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('9999000000042', 'Иванов', 0, 100, 0, '')"));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    FavoritSim& sim = reg.Sim();
    // A request and its answer.
    const auto ask = [&](const std::string& records) {
        const size_t n = sim.Queued();
        sim.Queue(records);
        return sim.WaitReply(n);
    };
    // A record the server takes without an answer of its own: sent, and the line quiet again.
    const auto send = [&](const std::string& records) {
        sim.Queue(records);
        return WaitFor([&] { return sim.Idle(); }, 10s, 5ms) && WaitFor([&] { return sim.Idle(); }, 10s, 5ms);
    };
    ASSERT_TRUE(ask(FavoritSim::GoodsRequestBcd("9999000000042", true)));
    ASSERT_TRUE(ask(FavoritSim::GoodsRequest(1234, true) + FavoritSim::QuantityRecord(2, true)));
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
    reg.Link(*this);
    ASSERT_TRUE(send(FavoritSim::Journal(8, 10241, 0, 2500, true)));
    ASSERT_TRUE(send(FavoritSim::Payment(12, 0, 2500, true)));
    ASSERT_TRUE(send(FavoritSim::Close(21, "2503121405", true)));
    const std::string where = Format("eqId = %d AND ticketNumber = '21' AND clientCode = '9999000000042'", reg.EqId());
    EXPECT_TRUE(WaitFor([&] { return Db().Count("SELECT COUNT(*) FROM history WHERE " + where) == 2; }, 10s));
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM history WHERE " + where + " AND plu = '1234' AND q = 2"), 1);

    // The operator of a 'P' record, then a rebuild, then a cash document.
    ASSERT_TRUE(send(sim::FavoritRecord(17, 'P' | 0x80, std::string{7, 0, 0})));
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
    reg.Link(*this);
    ASSERT_TRUE(send(FavoritSim::Report(']', 0, 0, 0, "", 3000, true)));
    EXPECT_TRUE(WaitFor([&] {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 5 AND summa = 30"
                                 " AND operator = 7", reg.EqId())) == 1;
    }, 10s)) << "the cash document lost its operator";

    StopTable();
    EXPECT_EQ(LogText().find("незавершенный обмен"), std::string::npos) << "a drop after a closed receipt";
}

// Someone picks the wrong port for the row during a card payment and corrects it: what the
// register is owed stays with its line, and the device made there again goes on with it. Deaf: the
// register did not answer when the approval came; back on its line it is told it and the cheque
// is printed, the terminal asked once. Past the bound: the terminal answers after the move's
// rebuild gave up on the payment; the register on the other port pays its own payment, untouched by
// the first, and the register on the row's port, once the row is back, is told its own.
TEST_P(FavoritPaymentTest, AFavoritPaymentStaysWithItsLineWhenTheRowMovesAwayAndBack) {
    const struct {
        const char* name;
        bool pastTheBound;
        FavoritPlace place;
        const char* away;
    } cases[] = {{"deaf register", false, {71, "COM171", 171}, "COM271"},
                 {"past the bound", true, {72, "COM172", 172}, "COM272"}};
    std::vector<FavoritRegister*> regs;
    for (const auto& c : cases) regs.push_back(&AddFavorit(c.place, c.name));
    ASSERT_FALSE(HasFatalFailure());
    ShortenTimeouts({{"trpos.answer_margin", 600000}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        FavoritRegister& reg = *regs[i];
        const int eqId = reg.EqId();
        auto awayPty = OpenSerialPty(c.away);
        ASSERT_TRUE(awayPty);
        FavoritSim away(*awayPty, true, Format("FAVRT9876543%02d", eqId));
        WatchViolations(away.ViolationRecord());
        reg.Link(*this);
        reg.Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        if (!c.pastTheBound) {
            reg.Sim().SetSilent(true);
            reg.Release(*this);
            ASSERT_TRUE(WaitFor([&] { return reg.Recorded(*this) == 1; }, 10s)) << "not approved";
            // Once its device has given up telling the register, the row moves.
            ASSERT_TRUE(WorksEnded(eqId));
            EXPECT_EQ(MovePort(eqId, c.away), "OK:");
        } else {
            ShortenTimeouts({{"eqenum.finish", 300}});
            MoveRowPort(eqId, c.away);
            std::future<std::string> update = UpdateWhileHeld(eqId);
            EXPECT_EQ(update.get(), "OK:");
            ShortenTimeouts({{"eqenum.finish", 300000}});
            reg.Release(*this);
            // The device let go past its bound has ended with its work.
            JoinEndingDevices();
            EXPECT_EQ(reg.Recorded(*this), 1);
            ASSERT_TRUE(WaitFor([&] {
                return Command(Format("GET_INFO:%d", eqId)).rfind(Format("OK:9876543%02d\t1", eqId), 0) == 0 && away.Idle();
            }, 10s, 20ms));
            away.Queue(FavoritSim::Payment(12, 3, 500, true));
            EXPECT_TRUE(FavoritRegister::Told(away, 500, 1));
            EXPECT_EQ(FavoritRegister::AnswerCount(away, 1250, 1), 0) << "the other line's answer reached this register";
        }
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(MovePort(eqId, c.place.port), "OK:");
        reg.Sim().SetSilent(false);
        reg.Link(*this);
        EXPECT_TRUE(FavoritRegister::Told(reg.Sim(), 1250, 1)) << "the register was not told on its line";
        EXPECT_EQ(reg.TerminalRequests(), c.pastTheBound ? 2u : 1u);
        EXPECT_EQ(reg.Recorded(*this), 1);
        EXPECT_EQ(reg.Paid(*this, 5), c.pastTheBound ? 1 : 0);
    }
}

// A register replaced on its port by another one, the row's device made again (EQ_UPDATE, a reload,
// the row deleted and added again): the device asks who is on the line, and the new register gets
// a fresh conversation. Nothing of the old register's receipt (the client it attached, the milk it
// sold, its row left open) reaches it; its rows and GET_INFO carry its own number. On the same row
// the old receipt is voided when the new register says who it is: its row gone, its stock back.
TEST_P(FavoritPaymentTest, AFavoritReplacedOnItsPortGoesOnAfreshWithItsOwnNumber) {
    const struct {
        const char* name;
        Remake how;   // None: the row deleted and added again as another row
        FavoritPlace place;
    } roads[] = {{"EQ_UPDATE", Remake::Update, {81, "COM181", 181}},
                 {"reload", Remake::Reload, {82, "COM182", 182}},
                 {"deleted and added again", Remake::None, {83, "COM183", 183}}};
    std::vector<FavoritRegister*> regs;
    for (const auto& r : roads) regs.push_back(&AddFavorit(r.place, r.name));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('9999000000042', 'Иванов', 0, 100, 0, '')"));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < std::size(roads); ++i) {
        SCOPED_TRACE(roads[i].name);
        FavoritRegister& reg = *regs[i];
        reg.Link(*this);
        ASSERT_FALSE(HasFatalFailure());
        // The register on the line attaches a client to its receipt, and is replaced.
        const size_t n = reg.Sim().Queued();
        reg.Sim().Queue(FavoritSim::GoodsRequestBcd("9999000000042", true));
        ASSERT_TRUE(reg.Sim().WaitReply(n));
        const std::string x = reg.Identity().substr(4);
        reg.Sim().Queue(FavoritSim::Journal(8, 1234, 1000, 1250, true));
        ASSERT_TRUE(WaitFor([&] { return HistoryRows(reg.EqId(), "sFlag = '+' AND factoryNumber = '" + x + "'") == 1; }, 10s));
        // Each road's new register is another one.
        reg.ReplaceBetweenTurns(*this, Format("FAVRT98765432%zu", i));
        ASSERT_FALSE(HasFatalFailure());
        int eqId = reg.EqId();
        if (roads[i].how != Remake::None) {
            RemakeDevice(eqId, roads[i].how);
        } else {
            EXPECT_EQ(DeleteRow(eqId), "OK:");
            eqId += 10;
            reg.AddRow(*this, eqId);
            EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", eqId)), "OK:");
        }
        ASSERT_TRUE(reg.ShowsNumber(*this, eqId, Format("98765432%zu", i))) << "the new register was not asked who it is";
        const auto send = [&](const std::string& records) {
            reg.Sim().Queue(records);
            return WaitFor([&] { return reg.Sim().Idle(); }, 10s, 5ms);
        };
        ASSERT_TRUE(send(FavoritSim::Journal(8, 2, 1000, 2500, true)));
        ASSERT_TRUE(send(FavoritSim::Payment(12, 0, 2500, true)));
        ASSERT_TRUE(send(FavoritSim::Close(21, "2503121405", true)));
        const std::string rows = Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '21'", eqId);
        EXPECT_TRUE(WaitFor([&] { return Db().Count(rows) == 2; }, 10s));
        EXPECT_EQ(Db().Count(rows + Format(" AND factoryNumber = 'T98765432%zu'", i)), 2) << "a row carries another number";
        EXPECT_EQ(Db().Count(rows + " AND clientCode = '9999000000042'"), 0) << "the old register's client";
        if (roads[i].how == Remake::None) continue;   // the old rows stay under the deleted row
        EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber = '" + x + "'"), 1)
            << "the old register's open row, kept for it";
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
        EXPECT_EQ(Occurrences(LogText(), "Незакрытый чек регистратора " + x), 0u);
        ASSERT_TRUE(Db().Exec(Format("DELETE FROM history WHERE eqId = %d AND sFlag IS NOT NULL", eqId)));
        ASSERT_TRUE(Db().Exec("UPDATE plu SET q = 100 WHERE plu = '1234'"));
    }
}

// The server restarts while the register has a receipt open: the device made at the start knows no
// register, and the one that says who it is finds its own rows open (its number as the rows keep
// it, the last ten characters). They are its receipt still: it goes on with it and closes it whole,
// nothing voided.
TEST_P(FavoritPaymentTest, AFavoritGoesOnWithItsOpenReceiptAfterTheServersRestart) {
    FavoritRegister& reg = AddFavorit({84, "COM184", 184}, "Favorit");
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    const auto send = [&](const std::string& records) {
        reg.Sim().Queue(records);
        return WaitFor([&] { return reg.Sim().Idle(); }, 10s, 5ms);
    };
    const std::string x = reg.Identity().substr(4);
    ASSERT_TRUE(send(FavoritSim::Journal(8, 1234, 1000, 1250, true)));
    ASSERT_TRUE(WaitFor([&] { return HistoryRows(reg.EqId(), "sFlag = '+' AND factoryNumber = '" + x + "'") == 1; }, 10s));
    StopTable();
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(send(FavoritSim::Journal(8, 2, 1000, 2500, true)));
    ASSERT_TRUE(send(FavoritSim::Payment(12, 0, 3750, true)));
    ASSERT_TRUE(send(FavoritSim::Close(21, "2503121405", true)));
    const std::string receipt = "ticketNumber = '21'";
    EXPECT_TRUE(WaitFor([&] { return HistoryRows(reg.EqId(), receipt) == 3; }, 10s)) << "both sales and the payment";
    EXPECT_EQ(HistoryRows(reg.EqId(), receipt + " AND factoryNumber = '" + x + "'"), 3);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", reg.EqId())), 0);
    EXPECT_EQ(LogText().find("аннулирован: на линии другой регистратор"), std::string::npos);
}

// Register X sells a milk and asks a card payment, which the terminal holds; register Y is put on
// its cable and the row's device made again, the rebuild's bound letting the old device go while
// the payment runs. Y says who it is to the device made next: X's sale is not settled beside the
// running payment. Once the terminal approves, the approval (X's, never told to Y) is logged at
// once with its amount and row, X's receipt, which now holds its payment row, stays open under
// X's number for X, and Y's receipt takes nothing of X's.
TEST_P(FavoritPaymentTest, AFavoritReplacedWhileItsPaymentRunsKeepsTheApprovalOutOfTheNewReceipt) {
    FavoritRegister& reg = AddFavorit({85, "COM185", 185}, "Favorit");
    ASSERT_FALSE(HasFatalFailure());
    // Only the release may end the terminal's wait.
    ShortenTimeouts({{"eqenum.finish", 500}, {"trpos.answer_margin", 600000}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    const int eqId = reg.EqId();
    const std::string x = reg.Identity().substr(4), y = "5555555555";
    reg.Sim().Queue(FavoritSim::Journal(8, 1234, 1000, 1250, true));
    ASSERT_TRUE(WaitFor([&] { return HistoryRows(eqId, "sFlag = '+' AND factoryNumber = '" + x + "'") == 1; }, 10s));
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    reg.ReplaceBetweenTurns(*this, "FAVR" + y);
    ASSERT_FALSE(HasFatalFailure());
    std::future<std::string> update = UpdateWhileHeld(eqId);
    ASSERT_EQ(update.wait_for(60s), std::future_status::ready) << "the rebuild waited past its bound";
    EXPECT_EQ(update.get(), "OK:");
    ASSERT_TRUE(reg.ShowsNumber(*this, eqId, y.substr(1))) << "the new register was not asked who it is";
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber = '" + x + "'"), 1)
        << "X's receipt settled beside its running payment";

    const std::string closed = "Незакрытый чек регистратора " + x;
    reg.Release(*this);
    ASSERT_TRUE(WaitFor([&] { return reg.Recorded(*this) == 1; }, 20s)) << "not approved";
    ASSERT_TRUE(WorksEnded(eqId));
    EXPECT_TRUE(ApprovalDropLogged(eqId, "12.50"));
    EXPECT_EQ(FavoritRegister::AnswerCount(reg.Sim(), 1250, 1), 0) << "X's approval told to Y";
    const auto send = [&](const std::string& records) {
        reg.Sim().Queue(records);
        return WaitFor([&] { return reg.Sim().Idle(); }, 10s, 5ms);
    };
    ASSERT_TRUE(send(FavoritSim::Journal(8, 2, 1000, 700, true)));
    ASSERT_TRUE(send(FavoritSim::Payment(12, 0, 700, true)));
    ASSERT_TRUE(send(FavoritSim::Close(42, "2503121405", true)));
    const std::string receipt = "ticketNumber = '42'";
    EXPECT_TRUE(WaitFor([&] { return HistoryRows(eqId, receipt + " AND sFlag IS NULL") == 2; }, 10s));
    EXPECT_EQ(HistoryRows(eqId, receipt), 2) << "Y's receipt took rows of X";
    EXPECT_EQ(HistoryRows(eqId, receipt + " AND factoryNumber = '" + y + "'"), 2);
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber = '" + x + "'"), 2)
        << "X's sale and payment, left open for it";
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber <> '" + x + "'"), 0) << "a row left open";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
    EXPECT_EQ(Occurrences(LogText(), closed), 0u);
}

// Register X sells milk and asks a card payment, which the terminal holds: nothing of it is written
// yet. Register Y is put on X's cable, says who it is to the device made next, sells and closes its
// receipt 42, all before the terminal answers: receipt 42 holds Y's rows alone, X's sale stays open
// under X's number and the milk it took stays taken. Returns X's register, the terminal still
// holding; null on a failure.
FavoritRegister* FavoritPaymentTest::AnotherReceiptBesideAHeldPayment(bool approved) {
    FavoritRegister& reg = AddFavorit({87, "COM187", 187}, "Favorit");
    if (HasFatalFailure()) return nullptr;
    if (!approved) {
        sim::TRPosSim::Reply refused;
        refused.approval = 'N';
        refused.code = "05";
        reg.terminal->Script({refused});
    }
    // Only the release may end the terminal's wait.
    ShortenTimeouts({{"eqenum.finish", 500}, {"trpos.answer_margin", 600000}});
    StartServer();
    if (HasFatalFailure()) return nullptr;
    reg.Link(*this);
    if (HasFatalFailure()) return nullptr;
    const int eqId = reg.EqId();
    const std::string x = reg.Identity().substr(4), y = "5555555557";
    const auto send = [&](const std::string& records) {
        reg.Sim().Queue(records);
        return WaitFor([&] { return reg.Sim().Idle(); }, 10s, 5ms);
    };
    const size_t asked = reg.Sim().Queued();
    reg.Sim().Queue(FavoritSim::GoodsRequest(1234, true));
    EXPECT_TRUE(reg.Sim().WaitReply(asked));
    EXPECT_TRUE(send(FavoritSim::Journal(8, 10241, 0, 1250, true)));
    EXPECT_TRUE(WaitFor([&] { return HistoryRows(eqId, "sFlag = '+' AND factoryNumber = '" + x + "'") == 1; }, 10s));
    EXPECT_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 99);
    reg.Begin(*this);
    if (const std::shared_ptr<ICashReg> device = Device(eqId)) m_payment = device->Conversation();
    EXPECT_TRUE(m_payment && m_payment->WorkRunning()) << "X's payment not running";
    // A failure lets the terminal answer: the server's stop waits for it.
    struct Held {
        FavoritPaymentTest& t;
        FavoritRegister& reg;
        ~Held() {
            if (t.HasFailure()) reg.Release(t);
        }
    } held{*this, reg};
    if (HasFatalFailure()) return nullptr;
    reg.ReplaceBetweenTurns(*this, "FAVR" + y);
    if (HasFatalFailure()) return nullptr;
    std::future<std::string> update = UpdateWhileHeld(eqId);
    EXPECT_EQ(update.wait_for(60s), std::future_status::ready) << "the rebuild waited past its bound";
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_TRUE(reg.ShowsNumber(*this, eqId, y.substr(1))) << "the new register was not asked who it is";
    EXPECT_TRUE(send(FavoritSim::Journal(8, 2, 1000, 700, true)));
    EXPECT_TRUE(send(FavoritSim::Payment(12, 0, 700, true)));
    EXPECT_TRUE(send(FavoritSim::Close(42, "2503121405", true)));
    const std::string receipt = "ticketNumber = '42'";
    EXPECT_TRUE(WaitFor([&] { return HistoryRows(eqId, receipt + " AND sFlag IS NULL") >= 2; }, 10s));
    EXPECT_EQ(HistoryRows(eqId, receipt), 2) << "Y's receipt took rows of X";
    EXPECT_EQ(HistoryRows(eqId, receipt + " AND factoryNumber = '" + y + "'"), 2);
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber = '" + x + "'"), 1) << "X's sale not open";
    EXPECT_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 99);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0)
        << "X's sale voided beside its running payment";
    return HasFailure() ? nullptr : &reg;
}

// Approved: X's receipt, its payment row included, stays open under X's number for X, the
// approval logged once with its amount and row, and told to X where it next says who it is, with
// no further terminal request.
TEST_P(FavoritPaymentTest, AnotherFavoritsReceiptClosedBesideAHeldPaymentTakesNothingOfItsApproved) {
    FavoritRegister* reg = AnotherReceiptBesideAHeldPayment(true);
    ASSERT_TRUE(reg);
    const int eqId = reg->EqId();
    const std::string xIdentity = "FAVRT1234567" + Format("%02d", eqId), x = xIdentity.substr(4);
    const std::string closed = "Незакрытый чек регистратора " + x;
    reg->Release(*this);
    ASSERT_TRUE(WaitFor([&] { return reg->Recorded(*this) == 1; }, 20s)) << "not approved";
    ASSERT_TRUE(PaymentEnded());
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber = '" + x + "'"), 2)
        << "X's sale and payment, left open for it";
    EXPECT_EQ(HistoryRows(eqId, "ticketNumber = '42'"), 2);
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber <> '" + x + "'"), 0) << "a row left open";
    EXPECT_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 99);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
    EXPECT_EQ(Occurrences(LogText(), Format("[EqEnum] Оборудование %d: одобренная оплата картой на сумму 12.50", eqId)), 1u);

    reg->AsksAgainOnTheDeviceMadeNext(*this, xIdentity, 1250);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(FavoritRegister::Told(reg->Sim(), 1250, 1)) << "X was not told its approval";
    EXPECT_EQ(reg->TerminalRequests(), 1u);
    EXPECT_EQ(reg->Recorded(*this), 1);
    EXPECT_EQ(Occurrences(LogText(), closed), 0u);
}

// Refused: X's sale stays open under X's number for X, its milk taken, nothing voided.
TEST_P(FavoritPaymentTest, AnotherFavoritsReceiptClosedBesideAHeldPaymentTakesNothingOfItsRefused) {
    FavoritRegister* reg = AnotherReceiptBesideAHeldPayment(false);
    ASSERT_TRUE(reg);
    const int eqId = reg->EqId();
    const std::string x = Format("T1234567%02d", eqId);
    const std::string voided = "Незакрытый чек регистратора " + x;
    reg->Release(*this);
    ASSERT_TRUE(PaymentEnded());
    EXPECT_EQ(reg->Recorded(*this), 0);
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber = '" + x + "'"), 1) << "X's sale, left open for it";
    EXPECT_EQ(HistoryRows(eqId, "ticketNumber = '42'"), 2);
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber <> '" + x + "'"), 0) << "a row left open";
    EXPECT_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 99);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
    EXPECT_EQ(Occurrences(LogText(), voided), 0u);
}

// Register X is mute when the terminal approves its card payment: the work writes X's payment row
// and cannot tell X. While the work has not yet ended (held there), register Y is put on X's
// cable, the row's device made again (its bound lets the old device go), and Y says who it is,
// sells and closes its receipt 42. Once the work ends: X's receipt, its payment row included,
// stays open under X's number for X, nothing voided, nothing of it in Y's receipt; the approval
// is logged once with its amount and row (owed already when Y answered), and X, back on its cable,
// is told it with no further terminal request.
TEST_P(FavoritPaymentTest, AFavoritPaymentWrittenButNotEndedWhenAnotherRegisterClosesItsReceipt) {
    FavoritRegister& reg = AddFavorit({86, "COM186", 186}, "Favorit");
    ASSERT_FALSE(HasFatalFailure());
    ShortenTimeouts({{"eqenum.finish", 500}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    const int eqId = reg.EqId();
    const std::string xIdentity = reg.Identity(), x = xIdentity.substr(4), y = "5555555556";
    const auto send = [&](const std::string& records) {
        reg.Sim().Queue(records);
        return WaitFor([&] { return reg.Sim().Idle(); }, 10s, 5ms);
    };
    ASSERT_TRUE(send(FavoritSim::Journal(8, 1234, 1000, 1250, true)));
    ASSERT_TRUE(WaitFor([&] { return HistoryRows(eqId, "sFlag = '+' AND factoryNumber = '" + x + "'") == 1; }, 10s));
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    reg.Sim().SetSilent(true);
    HoldPoint("work.written");
    reg.Release(*this);
    ASSERT_TRUE(WaitPointHeld("work.written")) << "the payment's work did not end";
    ASSERT_EQ(reg.Recorded(*this), 1) << "not approved";

    // The old device, let go, no longer speaks on the line when Y is put there.
    std::future<std::string> update = UpdateWhileHeld(eqId);
    ASSERT_EQ(update.wait_for(60s), std::future_status::ready) << "the rebuild waited past its bound";
    EXPECT_EQ(update.get(), "OK:");
    reg.Replace(*this, "FAVR" + y);
    ASSERT_TRUE(reg.ShowsNumber(*this, eqId, y.substr(1))) << "the new register was not asked who it is";
    ASSERT_TRUE(send(FavoritSim::Journal(8, 2, 1000, 700, true)));
    ASSERT_TRUE(send(FavoritSim::Payment(12, 0, 700, true)));
    ASSERT_TRUE(send(FavoritSim::Close(42, "2503121405", true)));
    const std::string receipt = "ticketNumber = '42'";
    ASSERT_TRUE(WaitFor([&] { return HistoryRows(eqId, receipt + " AND sFlag IS NULL") >= 2; }, 10s));
    ReleasePoint("work.written");
    const std::string closed = "Незакрытый чек регистратора " + x;
    ASSERT_TRUE(WorksEnded(eqId));
    EXPECT_EQ(HistoryRows(eqId, receipt), 2) << "Y's receipt took rows of X";
    EXPECT_EQ(HistoryRows(eqId, receipt + " AND factoryNumber = '" + y + "'"), 2);
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber = '" + x + "'"), 2)
        << "X's sale and payment, left open for it";
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber <> '" + x + "'"), 0) << "a row left open";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
    EXPECT_TRUE(WaitFor([&] {
        return Occurrences(LogText(), Format("[EqEnum] Оборудование %d: одобренная оплата картой на сумму 12.50", eqId)) == 1u;
    }, 20s));
    EXPECT_EQ(Occurrences(LogText(), closed), 0u);

    reg.AsksAgainOnTheDeviceMadeNext(*this, xIdentity, 1250);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(FavoritRegister::Told(reg.Sim(), 1250, 1)) << "X was not told its approval";
    EXPECT_EQ(reg.TerminalRequests(), 1u);
    EXPECT_EQ(reg.Recorded(*this), 1);
}

// The register is mute when the terminal approves its card payment, its device is made again and
// the register replaced on its port before it was told (the device made again, which never heard
// the old register, sees the new one first): the new register is told nothing of it (no answer,
// no cheque), and the drop of the approval is logged with its amount and its row; the new register
// pays its own.
TEST_P(FavoritPaymentTest, AMuteFavoritOwedAnApprovalAndReplacedTellsTheNewOneNothing) {
    FavoritRegister& reg = Paying();
    ASSERT_FALSE(HasFatalFailure());
    reg.Sim().SetSilent(true);
    reg.Release(*this);
    ASSERT_TRUE(WaitFor([&] { return reg.Recorded(*this) == 1; }, 10s)) << "not approved";
    ASSERT_TRUE(WorksEnded(reg.EqId()));
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
    reg.Replace(*this, "FAVRT987654321");
    ASSERT_TRUE(reg.ShowsNumber(*this, reg.EqId(), "987654321"));
    EXPECT_TRUE(ApprovalDropLogged(reg.EqId(), "12.50"));
    reg.Sim().Queue(FavoritSim::Payment(12, 3, 500, true));
    EXPECT_TRUE(FavoritRegister::Told(reg.Sim(), 500, 1));
    EXPECT_EQ(FavoritRegister::AnswerCount(reg.Sim(), 1250, 1), 0) << "the old register's approval reached this one";
    EXPECT_EQ(reg.TerminalRequests(), 2u);
    EXPECT_EQ(reg.Paid(*this, 5), 1);
}

namespace {

// Bread (5678, -10 %) is answered in two steps. The register of a two-step test with the device's
// bound for its identity, its server started and its number heard.
FavoritRegister* StartTwoSteps(FinishTest& t, std::vector<std::pair<std::string, std::unique_ptr<FinishRegister>>>& all,
                               long identityBound) {
    FavoritRegister& reg = AddFavoritAlone(t, all, true);
    if (::testing::Test::HasFatalFailure()) return nullptr;
    t.ShortenTimeouts({{"favorit.identity", identityBound}});
    t.StartServer();
    if (::testing::Test::HasFatalFailure()) return nullptr;
    reg.Link(t);
    return ::testing::Test::HasFatalFailure() ? nullptr : &reg;
}

std::string BreadAsked() { return FavoritSim::GoodsRequest(5678, true) + FavoritSim::QuantityRecord(2, true); }

bool DocumentsDone(FavoritSim& sim, size_t n) {
    return sim.WaitFor([&] { return sim.Documents().size() == n && !sim.DocumentOpen(); });
}

// The first bread's document ended: the next bread asked gets both steps too, and the register got
// each step of both once, each a document with the bread's discount, stored under its number.
void ExpectEachStepOnce(FinishTest& t, FavoritRegister& reg) {
    FavoritSim& sim = reg.Sim();
    ASSERT_TRUE(WaitFor([&] { return sim.Idle(); }, 10s, 5ms));
    sim.Queue(BreadAsked());
    ASSERT_TRUE(DocumentsDone(sim, 2));
    // No goods yet, a document, the line's quantity; then the goods, their discount, the end.
    const std::vector<uint8_t> round{0x03, 0x08, 0x0B, 0x02, 0x0C, 0x0F};
    std::vector<uint8_t> rounds = round;
    rounds.insert(rounds.end(), round.begin(), round.end());
    EXPECT_EQ(sim.Commands(), rounds);
    for (const sim::FavoritDocument& doc : sim.Documents()) {
        ASSERT_EQ(doc.lines.size(), 1u);
        EXPECT_EQ(doc.lines[0].price, 3000);
        EXPECT_EQ(doc.discounts, (std::vector<std::pair<uint8_t, int64_t>>{{0x14, 600}}));
    }
    const std::string sales = Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '5678' AND operationType = 1",
                                     reg.EqId());
    EXPECT_TRUE(WaitFor([&] { return t.Db().Count(sales) == 2; }, 5s));
    EXPECT_EQ(t.Db().Count(sales + " AND factoryNumber = 'T123456789'"), 2);
}

}  // namespace

// Goods with a discount answered in two steps; the device is made again in the register's pause
// before its second ask, which reaches the device made next before the register has said who it
// is (it holds its identity back until then). The ask waits for the identity and is answered with
// the second step: each step comes once, each step of the next goods asked too, and the sales are
// stored under the register's number.
TEST_P(FinishTest, AFavoritSecondAskBeforeItsIdentityGetsEachStepOnce) {
    // Only the register's answer decides when the ask goes on.
    FavoritRegister* reg = StartTwoSteps(*this, registers, 600000);
    ASSERT_TRUE(reg);
    FavoritSim& sim = reg->Sim();
    sim.HoldLineGoods(true);
    sim.Queue(BreadAsked());
    ASSERT_TRUE(sim.WaitFor([&] { return sim.LineGoodsHeld(); }));
    sim.HoldIdentity(true);
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg->EqId())), "OK:");
    const int asked = sim.IdentityQuestions();
    sim.HoldLineGoods(false);
    // The second ask is with the device made next, which has asked who the register is.
    ASSERT_TRUE(WaitFor([&] { return sim.Idle() && sim.IdentityQuestions() > asked; }, 10s, 5ms));
    sim.HoldIdentity(false);
    ASSERT_TRUE(DocumentsDone(sim, 1));
    ExpectEachStepOnce(*this, *reg);
}

// The device made next waits for the register's identity only for its bound: past it, the goods
// asked are answered without the register's past (the first step), and the identity comes only
// then, between the two steps. The second ask gets the second step, once.
TEST_P(FinishTest, AFavoritIdentityPastItsBoundBetweenTheStepsKeepsTheStepItWasGiven) {
    FavoritRegister* reg = StartTwoSteps(*this, registers, 300);
    ASSERT_TRUE(reg);
    FavoritSim& sim = reg->Sim();
    sim.HoldIdentity(true);
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg->EqId())), "OK:");
    sim.HoldLineGoods(true);
    sim.Queue(BreadAsked());
    // The first step came without the identity; the register says it now, before its second ask.
    ASSERT_TRUE(sim.WaitFor([&] { return sim.LineGoodsHeld(); }));
    sim.HoldIdentity(false);
    reg->Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    sim.HoldLineGoods(false);
    ASSERT_TRUE(DocumentsDone(sim, 1)) << "the second step never came whole";
    ExpectEachStepOnce(*this, *reg);
}

// A rebuild between the two steps, and the register's identity past the device's bound: its
// second ask is answered without its past (refused: the step is kept for the register it has not
// named yet). Once it has said who it is, that step is no longer where it stands: the next goods it
// asks get their first step, not the old second one.
TEST_P(FinishTest, AFavoritIdentityPastItsBoundAfterARebuildGetsNoStaleStep) {
    FavoritRegister* reg = StartTwoSteps(*this, registers, 300);
    ASSERT_TRUE(reg);
    FavoritSim& sim = reg->Sim();
    sim.HoldLineGoods(true);
    sim.Queue(BreadAsked());
    ASSERT_TRUE(sim.WaitFor([&] { return sim.LineGoodsHeld(); }));
    sim.HoldIdentity(true);
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg->EqId())), "OK:");
    const size_t refused = sim.Commands().size() + 1;
    sim.HoldLineGoods(false);
    ASSERT_TRUE(WaitFor([&] { return sim.Commands().size() == refused && sim.Idle(); }, 10s, 5ms));
    sim.HoldIdentity(false);
    reg->Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    sim.Queue(BreadAsked());
    ASSERT_TRUE(DocumentsDone(sim, 1));
    EXPECT_EQ(sim.Commands(), (std::vector<uint8_t>{0x03, 0x08, 0x0B, 0x03, 0x03, 0x08, 0x0B, 0x02, 0x0C, 0x0F}));
    EXPECT_EQ(sim.Documents()[0].discounts, (std::vector<std::pair<uint8_t, int64_t>>{{0x14, 600}}));
}

// The register names its cashier ('P'), its device is made again, and before it has said who it is
// (it holds its identity back) it reports a sale of 25.00 and a cash-in of 40.00: both wait for its
// identity and are stored once, with its factory number, the cash-in under the cashier it named.
TEST_P(FinishTest, AFavoritRecordsBeforeItsIdentityAreStoredOnceWithItsNumber) {
    FavoritRegister& reg = AddFavoritAlone(*this, registers, false);
    ASSERT_FALSE(HasFatalFailure());
    ShortenTimeouts({{"favorit.identity", 600000}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    FavoritSim& sim = reg.Sim();
    const auto quiet = [&] { return WaitFor([&] { return sim.Idle(); }, 10s, 5ms); };
    sim.Queue(sim::FavoritRecord(17, 'P' | 0x80, std::string{7, 0, 0}));
    ASSERT_TRUE(quiet());
    sim.HoldIdentity(true);
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
    sim.Queue(FavoritSim::Journal(8, 2, 1000, 2500, true));
    sim.Queue(FavoritSim::Report(']', 0, 0, 0, "", 4000, true));
    ASSERT_TRUE(quiet());
    const std::string rows = Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND summa IN (25, 40)", reg.EqId());
    EXPECT_EQ(Db().Count(rows), 0) << "stored before the register said who it is";
    sim.HoldIdentity(false);
    const std::string numbered = rows + " AND factoryNumber = 'T123456789'";
    EXPECT_TRUE(WaitFor([&] { return Db().Count(numbered) == 2; }, 10s));
    EXPECT_EQ(Db().Count(numbered + " AND operationType = 5 AND summa = 40 AND operator = 7"), 1);
    EXPECT_EQ(Db().Count(rows), 2);
}

// A register owed an approval it never took, its device made again, answers the question for its
// factory number with blanks, or not at all: it is served as a register without a past (its goods
// are answered, its card payment of the same amount goes to the terminal and is confirmed), told
// nothing of the approval kept for the register that was there, and the log names it once.
TEST_P(FavoritPaymentTest, AFavoritThatNamesNoNumberIsServedAndToldNothingOwed) {
    const struct {
        const char* name;
        FavoritSim::IdentityAnswer answer;
        FavoritPlace place;
    } cases[] = {{"blank", FavoritSim::IdentityAnswer::Blank, {93, "COM193", 193}},
                 {"silent", FavoritSim::IdentityAnswer::Silent, {94, "COM194", 194}}};
    std::vector<FavoritRegister*> regs;
    for (const auto& c : cases) regs.push_back(&AddFavorit(c.place, c.name));
    ASSERT_FALSE(HasFatalFailure());
    ShortenTimeouts({{"favorit.identity", 300}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        FavoritRegister& reg = *regs[i];
        FavoritSim& sim = reg.Sim();
        reg.Link(*this);
        reg.Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        sim.SetSilent(true);
        reg.Release(*this);
        ASSERT_TRUE(WaitFor([&] { return reg.Recorded(*this) == 1; }, 10s)) << "not approved";
        ASSERT_TRUE(WorksEnded(reg.EqId()));
        // The device that knew the register ends before the register speaks again: it would tell it.
        EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
        sim.AnswerIdentity(cases[i].answer);
        sim.SetSilent(false);
        const size_t n = sim.Queued();
        sim.Queue(FavoritSim::GoodsRequest(1234, true));
        ASSERT_TRUE(sim.WaitReply(n, 20s));
        EXPECT_EQ(uint8_t(sim.ReplyTo(n)[1]), 0x82) << "the goods were not answered";
        sim.Queue(FavoritSim::Payment(12, 3, 1250, true));
        EXPECT_TRUE(sim.WaitFor([&] { return FavoritRegister::AnswerCount(sim, 1250, 1) == 1; }, 20s))
            << "the payment was not confirmed";
        EXPECT_EQ(reg.TerminalRequests(), 2u) << "told the approval kept for another register";
        EXPECT_EQ(reg.Recorded(*this), 2);
        EXPECT_EQ(Occurrences(LogText(), Format("Оборудование %d: регистратор не сообщил свой номер.", reg.EqId())), 1u);
    }
}

// The register moves to another row's port while the terminal holds its card payment (its old line
// goes quiet), past the span of its last message or within it (both lines heard at once, by the
// clock): the device there hears who it is and goes on with its conversation, since a payment of
// the register runs on it. The payment's work, on the device it started on, leaves the approval in
// that conversation, so the register is told it on its new line and the cheque is printed there,
// once; the terminal is asked once, and nothing is taken for a second register.
TEST_P(FavoritPaymentTest, AFavoritMovedToAnotherRowWhileItsPaymentRunsIsToldThere) { MovedWhileItsPaymentRuns(true); }

TEST_P(FavoritPaymentTest, AFavoritMovedWithinTheSpanWhileItsPaymentRunsIsToldThereOnce) {
    MovedWhileItsPaymentRuns(false);
}

void FavoritPaymentTest::MovedWhileItsPaymentRuns(bool pastSpan) {
    FavoritRegister& reg = AddFavorit({95, "COM195", 195}, "moving");
    ASSERT_FALSE(HasFatalFailure());
    constexpr int kOther = 96;
    reg.AddRow(*this, kOther, "COM196");
    auto otherPty = OpenSerialPty("COM196");
    ASSERT_TRUE(otherPty);
    if (pastSpan)
        ShortTwinSpan();
    else
        ShortenTimeouts({{"register.twin", 60000}});
    // The old line's silence ends its conversation within the polls the test was laid out for.
    ShortenTimeouts({{"favorit.event", 100}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    // The device asks into the silence once it has taken what the register said last.
    reg.Sim().SetSilent(true);
    ASSERT_TRUE(WaitFor([&] { return reg.Sim().UnheardBytes() > 0; }, 10s, 5ms));
    if (pastSpan) PastTwinSpan();
    FavoritSim moved(*otherPty, true, reg.Identity());
    WatchViolations(moved.ViolationRecord());
    ASSERT_TRUE(WaitFor([&] {
        return Command(Format("GET_INFO:%d", kOther)).rfind("OK:" + reg.Identity().substr(5) + "\t1", 0) == 0 &&
               moved.Idle();
    }, 10s, 20ms));
    reg.Release(*this);
    EXPECT_TRUE(FavoritRegister::Told(moved, 1250, 1)) << "the register was not told on its new line";
    EXPECT_EQ(reg.TerminalRequests(), 1u);
    EXPECT_EQ(reg.Recorded(*this), 1);
    EXPECT_EQ(Occurrences(LogText(), "отвечает на двух линиях"), 0u);
}

// Two registers giving one identity, each on a row and port of its own, selling alike from the
// start: the second device to hear the identity hears it while the first one's register speaks, so
// each serves its own register on a conversation of its own. Each card payment is told on its own
// line and written once on its row, the identity is not asked again and again, and the log names
// both lines once.
TEST_P(FavoritPaymentTest, TwoFavoritsWithOneIdentityOnTwoPortsAreServedEachOnItsOwn) {
    // At once on a loaded machine too.
    ShortenTimeouts({{"register.twin", 60000}});
    std::vector<FavoritRegister*> regs;
    for (const FavoritPlace place : {FavoritPlace{5, "COM105", 105}, FavoritPlace{6, "COM106", 106}}) {
        regs.push_back(&AddFavorit(place, place.port));
        ASSERT_FALSE(HasFatalFailure());
        regs.back()->Replace(*this, "FAVRT123456789");
    }
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    // Both have said who they are before either pays: a payment asked while another line's work
    // for the same identity runs joins that work, so the twin is made certain first.
    for (FavoritRegister* reg : regs) {
        reg->Link(*this);
        ASSERT_FALSE(HasFatalFailure());
    }
    for (FavoritRegister* reg : regs) reg->Sim().Queue(FavoritSim::Payment(12, 3, 1250, true));
    for (FavoritRegister* reg : regs) {
        SCOPED_TRACE(Format("row %d", reg->EqId()));
        EXPECT_TRUE(FavoritRegister::Told(reg->Sim(), 1250, 1));
        EXPECT_EQ(reg->Recorded(*this), 1);
    }
    // Quiet for many event times: the identity is not asked again on either port.
    const auto asked = [&] { return regs[0]->Sim().IdentityQuestions() + regs[1]->Sim().IdentityQuestions(); };
    const int before = asked();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(asked(), before);
    EXPECT_EQ(Occurrences(LogText(), "отвечает на двух линиях"), 1u);
}

// Two registers giving one identity, heard at once on two rows: two registers. The first is mute
// when the terminal approves its card payment and its device forgets it after its silence; the
// second is taken off its line, whose device forgets it too. The first register then speaks on the
// second's line: with neither line hearing the other register, the split is over, and the register
// is the one whose conversation was kept under the identity: it is told its approval there, once,
// with no further terminal request. It polls its payment before it says who it is (its answer
// held back): the request waits for its identity, so it joins the approval whatever the device's
// quiet turns do meanwhile (told unasked, the register would have nothing left to ask). The
// device's bound for the identity is long: past it, the request is served as one of a register
// without a past.
TEST_P(FavoritPaymentTest, AFavoritMovedOntoItsTwinsLineOnceBothFellSilentIsToldItsOwnApproval) {
    ShortenTimeouts({{"register.twin", 60000}, {"favorit.identity", 600000}});
    FavoritRegister& first = AddFavorit({88, "COM188", 188}, "first");
    ASSERT_FALSE(HasFatalFailure());
    // Both lines fall silent until their devices forget the register: six failed exchanges each.
    ShortenTimeouts({{"favorit.event", 100}});
    constexpr int kTwin = 89;
    first.AddRow(*this, kTwin, "COM189");
    auto twinPty = OpenSerialPty("COM189");
    ASSERT_TRUE(twinPty);
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    first.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    const std::string number = first.Identity().substr(5);
    const auto shows = [&](int eqId) { return Command(Format("GET_INFO:%d", eqId)).rfind("OK:" + number + "\t1", 0) == 0; };
    auto twin = std::make_unique<FavoritSim>(*twinPty, true, first.Identity());
    WatchViolations(twin->ViolationRecord());
    ASSERT_TRUE(WaitFor([&] { return shows(kTwin) && twin->Idle(); }, 10s, 20ms));
    ASSERT_EQ(Occurrences(LogText(), "отвечает на двух линиях"), 1u) << "not two registers";

    first.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    first.Sim().SetSilent(true);
    first.Release(*this);
    ASSERT_TRUE(WaitFor([&] { return first.Recorded(*this) == 1; }, 10s)) << "not approved";
    ASSERT_TRUE(WorksEnded(first.EqId()));
    ASSERT_TRUE(WaitFor([&] { return !shows(first.EqId()); }, 20s, 20ms)) << "the first line still hears its register";
    twin.reset();
    ASSERT_TRUE(WaitFor([&] { return !shows(kTwin); }, 20s, 20ms)) << "the twin's line still hears its register";

    FavoritSim moved(*twinPty, true, first.Identity(), FavoritSim::IdentityHeld{});
    WatchViolations(moved.ViolationRecord());
    // It speaks once the line is in turns with it: what the device asked into the silence before
    // (read at its start) is behind, and the device has asked it who it is since.
    const auto asked = [&](int before) {
        return WaitFor([&] { return moved.IdentityQuestions() > before && moved.Idle(); }, 10s, 5ms);
    };
    ASSERT_TRUE(asked(0));
    ASSERT_TRUE(asked(moved.IdentityQuestions())) << "the device does not ask who is on its line";
    moved.Queue(FavoritSim::Payment(12, 3, 1250, true));
    ASSERT_TRUE(WaitFor([&] { return moved.Idle(); }, 10s, 5ms)) << "the request was not taken";
    EXPECT_FALSE(shows(kTwin)) << "named before it said who it is";
    moved.HoldIdentity(false);
    EXPECT_TRUE(FavoritRegister::Told(moved, 1250, 1)) << "the register was not told its approval";
    EXPECT_TRUE(shows(kTwin));
    EXPECT_EQ(first.TerminalRequests(), 1u);
    EXPECT_EQ(first.Recorded(*this), 1);
}

// The register is mute when the terminal approves its card payment; then its cable goes to another
// device file behind its port name, which the device's port opens when the watchdog reopens it: the
// device asks who is on the line, and the register, the same one, is told its approval once and
// the cheque printed; the terminal is asked once.
TEST_P(FavoritPaymentTest, AFavoritBackOnAnotherDeviceFileIsToldItsApprovalOnce) {
    FavoritRegister& reg = Paying();
    ASSERT_FALSE(HasFatalFailure());
    reg.Sim().SetSilent(true);
    reg.Release(*this);
    ASSERT_TRUE(WaitFor([&] { return reg.Recorded(*this) == 1; }, 10s)) << "not approved";
    ASSERT_TRUE(WorksEnded(reg.EqId()));
    CSerial* port = Device(reg.EqId())->GetSerial();
    reg.MoveCable(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] { return port->threadEnded.load(); }, 10s, 5ms));
    CareForLinks();
    reg.Link(*this);
    EXPECT_TRUE(FavoritRegister::Told(reg.Sim(), 1250, 1));
    EXPECT_EQ(reg.TerminalRequests(), 1u);
    EXPECT_EQ(reg.Recorded(*this), 1);
}

namespace {

// A Фаворит whose journal records leave a receipt's rows open until its close record; the device
// reads its identity, whose last ten characters its rows carry.
class FavoritOpenRows final : public OpenRowsRegister {
    static constexpr uint16_t kByCode = 10241;   // past the departments: a line of the goods asked

public:
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override {
        return {"FAVRT440000001", "FAVRT440000002", "FAVRT440000003", "FAVRT440000004", "FAVRT440000005",
                "FAVRT440000006"};
    }
    std::string RowNumber(const std::string& number) const override { return number.substr(number.size() - 10); }
    std::string LogPrefix(const std::string& number) const override { return "[Фаворит (" + number + ")]"; }
    long ClosedRows() const override { return 2; }   // the sale and the payment
    void Add(FinishTest& t) override {
        t.AnswerTimeouts({{"favorit.event", 100}});
        t.ShortenTimeouts({{"favorit.command", 4000}, {"favorit.idle", 4000}});
        m_row.eqId = 44;
        m_row.eqType = 4;
        m_row.mode = 1;
        m_row.version = 1;
        m_row.portNumber = "COM144";
        m_pty = t.AddSerialRegister(m_row);
        ASSERT_TRUE(m_pty);
        PutOnCable(t, Numbers()[0]);
    }
    // The device shows the identity past its first five characters.
    bool Identified(FinishTest& t) override {
        return t.RegisterKnown(m_row.eqId, m_number.substr(5)) && WaitFor([&] { return m_reg->Idle(); }, 5s, 5ms);
    }
    // The same register after a restart goes on with its receipt.
    void PutOnCable(FinishTest& t, const std::string& number) override {
        if (m_reg && number == m_number) return;
        ComeBackOnCable(t, number);
    }
    // Put on while the row's device still serves the register there: between two of its turns.
    void PutOnCableBeforeUpdate(FinishTest& t, const std::string& number, const std::function<void()>& update) override {
        SwapBetweenTurns(t, *m_reg, [&] { PutOnCable(t, number); });
        update();
    }
    // A register put back goes on with the receipt it left open.
    bool GoesOnWhenPutBack() const override { return true; }
    void ComeBackOnCable(FinishTest& t, const std::string& number) override {
        m_reg.reset();
        m_reg = std::make_unique<FavoritSim>(*m_pty, true, number);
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
    // In cash.
    bool Pay(FinishTest&, long kopecks) override { return Said(FavoritSim::Payment(12, 0, kopecks, true)); }
    bool CloseWithTotal(FinishTest&, int ticket, long) override {
        return Said(FavoritSim::Close(uint16_t(ticket), "2503121405", true));
    }
    // The goods asked for with their quantity, then the line by code (the goods' code is the one
    // asked last).
    bool Sell(FinishTest&, int quantity) override {
        const size_t n = m_reg->Queued();
        m_reg->Queue(FavoritSim::GoodsRequest(1234, true) + FavoritSim::QuantityRecord(quantity, true));
        return m_reg->WaitReply(n) && Said(FavoritSim::Journal(8, kByCode, 0, 1250 * quantity, true));
    }
    // The cancel of the line of the goods asked last.
    bool CancelsHere() const override { return true; }
    bool Cancel(FinishTest&, int quantity) override { return Said(FavoritSim::Journal(9, kByCode, 0, 1250 * quantity, true)); }
    bool SellAndClose(FinishTest& t, int ticket, long kopecks) override {
        return Sell(t, 1) && Pay(t, kopecks) && CloseWithTotal(t, ticket, kopecks);
    }

private:
    // Records of the register's, taken (the sales may be told on a thread of the test's own:
    // nothing of the database is read here).
    bool Said(const std::string& records) {
        m_reg->Queue(records);
        return WaitFor([&] { return m_reg->Idle(); }, 10s, 5ms);
    }
    FamilyRow m_row;
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<FavoritSim> m_reg;
    std::string m_number;
};
const OpenRowsCaseRegistrar g_openRows("Favorit", [] { return std::make_unique<FavoritOpenRows>(); });

}  // namespace
