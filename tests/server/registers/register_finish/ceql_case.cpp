// VM 8014 registers (CEQL: requests answered on a request thread of the link, the control tape
// walked on a tape thread): a card payment through a TR-POS terminal that holds its approval; a
// card payment whose tape reading comes once the rebuild waits for it; a line that dies before the
// register answers the attention, or while a command waits to send a frame it must confirm.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <functional>
#include <future>
#include <map>
#include <unistd.h>

#include "common/fault_point.h"
#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/service/watchdog.h"
#include "server/transport/serial.h"
#include "tests/sim/ceql/ceql_sim.h"
#include "tests/sim/trpos/trpos_sim.h"

using namespace std::chrono_literals;

namespace {

// Where a case's register and its terminal sit.
struct CeqlPlace {
    int eqId;
    int terminalId;
    unsigned terminalNumber;
    uint32_t registerNumber;
    const char* port;
    uint16_t netNumber;
    uint32_t password;
};

// The register greets the device until it is known.
void LinkCeql(FinishTest& t, sim::CeqlSim& reg, int eqId, uint32_t number) {
    ASSERT_TRUE(WaitFor([&] {
        reg.Connect();
        return reg.WaitLinked(500ms);
    }, 20s, 10ms));
    const std::string known = Format("OK:%u\t1", number);
    ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", eqId)).rfind(known, 0) == 0; }, 10s, 20ms));
}

// A register paying the goods it rang up by card through its TR-POS terminal.
class CeqlRegister : public FinishRegister {
public:
    explicit CeqlRegister(CeqlPlace place) : m_place(place) {}

    int EqId() const override { return m_place.eqId; }

    void Add(FinishTest& t) override {
        // The terminal answers when its gate lets it, however slow the steps before.
        t.ShortenTimeouts({{"ceql.silence", 1500}, {"ceql.wait", 200}, {"trpos.answer_margin", 60000}});
        pty = t.OpenSerialPty(m_place.port);
        ASSERT_TRUE(pty);
        terminal = AddTrPosTerminal(t, m_place.terminalId, m_place.terminalNumber);
        AddRow(t, m_place.eqId, m_place.port);
        Plug(t, m_place.registerNumber);
    }
    // A row of the register's kind and terminal, row eqId on `port`.
    void AddRow(FinishTest& t, int eqId, const char* port) const {
        FamilyRow row;
        row.eqId = eqId;
        row.eqType = 25;
        row.netNumber = m_place.netNumber;
        row.compsw = Format("%u", m_place.password);
        row.portNumber = port;
        row.paymTermId = m_place.terminalId;
        t.AddEquipment(row);
    }

    void Link(FinishTest& t) override { LinkCeql(t, *reg, m_place.eqId, m_place.registerNumber); }

    bool Answered(FinishTest&) override {
        const sim::CeqlSim::Answer a = paying.get();
        EXPECT_TRUE(a.Shows("ОПЛАЧЕНО", "")) << a.DisplayText();
        return a.ended && a.ok;
    }
    // The terminal's approvals of the held payment.
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND summa = %.2f", m_place.terminalId,
                                   held / 100.0));
    }
    bool ServedAgain(FinishTest&) override {
        const sim::CeqlSim::Answer a = Pay(1).get();
        return a.Shows("ОПЛАЧЕНО", "");
    }

protected:
    // The register rings up `quantity` of the goods and pays the whole by card.
    std::future<sim::CeqlSim::Answer> Pay(int quantity) {
        const int32_t amount = 1250 * quantity;
        reg->AddSale(1234, quantity * 1000, 1250, amount, 2);
        return std::async(std::launch::async, [this, amount] { return reg->Pay(2, uint64_t(amount)); });
    }

    // A register of `number` on the cable.
    void Plug(FinishTest& t, uint32_t number) {
        sim::CeqlSim::Options o;
        o.registerNumber = number;
        o.netNumber = m_place.netNumber;
        o.password = m_place.password;
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::CeqlSim>(*pty, o);
        t.WatchViolations(reg->ViolationRecord());
    }

    const CeqlPlace m_place;
    std::unique_ptr<sim::PtyPair> pty;
    std::vector<std::unique_ptr<sim::PtyPair>> gone;   // device files the register left
    std::unique_ptr<sim::CeqlSim> reg;
    std::unique_ptr<sim::TRPosSim> terminal;
    std::future<sim::CeqlSim::Answer> paying;
    int32_t held = 0;   // the held payment's amount, register units
};

// The terminal holds its approval.
class CeqlTerminalHeld : public CeqlRegister {
public:
    CeqlTerminalHeld() : CeqlRegister({25, 56, 7, 4711, "COM4", 3, 1234}) {}

    void Begin(FinishTest&) override {
        terminal->Gate().Hold();
        held = 2500;
        paying = Pay(2);
        ASSERT_TRUE(terminal->Gate().WaitHeld());
    }
    void Release(FinishTest&) override { terminal->Gate().Release(); }

    // The held payment's request stops being waited for (the register's line went to another
    // device), and the register says it again.
    void Abandon() {
        reg->Abandon();
        EXPECT_FALSE(paying.get().ended);
    }
    // The held payment's amount, or another.
    sim::CeqlSim::Answer PayAgain(int32_t amount = 0) { return reg->Pay(2, uint64_t(amount ? amount : held)); }
    size_t TerminalRequests() const { return terminal->Requests().size(); }
    // The register says its number again on its live link.
    void SaysNumber() { reg->SayNumber(); }
    // The register rings up one milk and pays 10.00 of it by card: the terminal's cheque (`slip`)
    // is kept until its receipt is paid whole.
    bool PaysAPart(const std::string& slip) {
        sim::TRPosSim::Reply approved;
        approved.slip = slip;
        terminal->Script({approved});
        reg->AddSale(1234, 1000, 1250, 1250, 2);
        const sim::CeqlSim::Answer a = reg->Pay(2, 1000);
        return a.ended && a.ok;
    }
    // Another register on the same cable (the one before is taken off it), linked to the device.
    void PutOnCable(FinishTest& t, uint32_t number) {
        reg.reset();
        Plug(t, number);
        LinkCeql(t, *reg, m_place.eqId, number);
    }
    // The register's line dies (or, `lineDies` false, stays open with nothing on it: a serial port
    // whose cable was pulled) and it comes back on another device file (`to`), behind its port
    // name or another row's, not yet linked; past the span of its last message when `pastSpan`.
    void MoveCable(FinishTest& t, std::unique_ptr<sim::PtyPair> to, bool pastSpan = false, bool lineDies = true) {
        reg.reset();
        if (lineDies) pty->HangUp();
        gone.push_back(std::move(pty));
        pty = std::move(to);
        if (pastSpan) FinishTest::PastTwinSpan();
        Plug(t, m_place.registerNumber);
    }
    // The register, linked to the device of row eqId.
    void LinkOn(FinishTest& t, int eqId) { LinkCeql(t, *reg, eqId, m_place.registerNumber); }
    // The held payment's amount rung up and paid again, by whichever register is on the cable.
    sim::CeqlSim::Answer PayHeldAmount() { return Pay(held / 1250).get(); }
    // The register on the cable sells one milk, is paid in cash and closes its receipt `ticket`;
    // its tape asked for until the receipt is in the history.
    bool SellAndClose(FinishTest& t, uint32_t ticket) {
        reg->AddSale(1234, 1000, 1250, 1250, 2);
        reg->AddPayment(1, 1250);
        reg->AddReceiptClose(1, ticket, 2026, 12, 12, 10, 30, 0);
        return WaitFor([&] {
            return t.Command(Format("GET_HISTORY:%d", m_place.eqId)) == "OK:" &&
                   t.HistoryRows(m_place.eqId, Format("ticketNumber = '%u'", ticket)) > 0;
        }, 10s, 50ms);
    }
};

FinishCaseRegistrar g_ceql("CEQL, request thread, card payment", [] { return std::make_unique<CeqlTerminalHeld>(); });

// The register of CeqlTerminalHeld, and a second register of its number on row 26 (COM5) that
// shares its terminal.
class CeqlTwins final : public TwinPaymentRegister {
public:
    int EqId() const override { return m_first.EqId(); }
    int TwinEqId() const override { return kTwin; }
    void Add(FinishTest& t) override {
        m_first.Add(t);
        if (::testing::Test::HasFatalFailure()) return;
        m_pty = t.OpenSerialPty("COM5");
        ASSERT_TRUE(m_pty);
        m_first.AddRow(t, kTwin, "COM5");
    }
    void Link(FinishTest& t) override { m_first.Link(t); }
    // A part of its receipt paid by card before, the first's cheque of it kept meanwhile.
    void Begin(FinishTest& t) override {
        ASSERT_TRUE(m_first.PaysAPart(kSlip));
        m_first.Begin(t);
    }
    void Release(FinishTest& t) override { m_first.Release(t); }
    void PlugTwin(FinishTest& t) override {
        sim::CeqlSim::Options o;
        o.registerNumber = kNumber;
        o.netNumber = 3;
        o.password = 1234;
        m_twin = std::make_unique<sim::CeqlSim>(*m_pty, o);
        t.WatchViolations(m_twin->ViolationRecord());
        LinkCeql(t, *m_twin, kTwin, kNumber);
        // It rings up one milk.
        m_twin->AddSale(1234, 1000, 1250, 1250, 2);
    }
    // It cannot be asked: it says its number again on its own.
    void SaysWhoAgain(FinishTest&) override { m_first.SaysNumber(); }
    bool AsksBeforeParted() const override { return true; }
    bool TwinRefused(FinishTest&, long kopecks) override {
        const sim::CeqlSim::Answer a = m_twin->Pay(2, uint64_t(kopecks));
        return a.ended && !a.ok && a.payment.empty();
    }
    void Abandon() override { m_first.Abandon(); }
    // Paid by card; refused while the terminal is another's, it asks again.
    bool TwinPays(FinishTest&, long kopecks) override {
        return WaitFor([&] {
            const sim::CeqlSim::Answer a = m_twin->Pay(2, uint64_t(kopecks));
            if (!a.ended || !a.ok || a.payment.empty()) return false;
            m_told.push_back(Paid(a));
            return m_told.back() == kopecks;
        }, 20s, 50ms);
    }
    int TwinTold(long kopecks) override { return int(std::count(m_told.begin(), m_told.end(), kopecks)); }
    // Printed once its receipt is paid whole.
    int FirstsChequesOnTwin() override {
        const std::vector<std::string> printed = m_twin->Printed();
        return int(std::count(printed.begin(), printed.end(), std::string(kSlip)));
    }
    // It asks its payment again, and is told it from what was kept.
    bool ToldAgain(FinishTest&) override {
        const sim::CeqlSim::Answer a = m_first.PayAgain();
        return a.ended && a.ok && Paid(a) == 2500;
    }
    size_t TerminalRequests() const override { return m_first.TerminalRequests(); }
    long Recorded(FinishTest& t) override { return m_first.Recorded(t); }

private:
    static constexpr int kTwin = 26;
    static constexpr uint32_t kNumber = 4711;
    static constexpr const char* kSlip = "FIRST PART SLIP";
    // The amount of a payment answer (its payment type, then 6 bytes of amount).
    static long Paid(const sim::CeqlSim::Answer& a) {
        if (a.payment.size() < 7) return -1;
        long amount = 0;
        for (size_t i = 0; i < 6; ++i) amount |= long(uint8_t(a.payment[1 + i])) << (8 * i);
        return amount;
    }

    CeqlTerminalHeld m_first;
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<sim::CeqlSim> m_twin;
    std::vector<long> m_told;
};

TwinPaymentCaseRegistrar g_ceqlTwins("CEQL", [] { return std::make_unique<CeqlTwins>(); });

// The payment request holds its pass while it waits for the tape it asked for; the tape's blocks
// come only after the rebuild began to wait for that pass. The request walks them itself: the
// line is written, the terminal is asked once and the register hears the approval.
class CeqlTapeAfterTheWait : public CeqlRegister {
public:
    CeqlTapeAfterTheWait() : CeqlRegister({181, 182, 18, 4718, "COM181", 5, 0}) {}

    void Begin(FinishTest&) override {
        reg->HoldNextTape();
        held = 3750;
        paying = Pay(3);
        ASSERT_TRUE(reg->WaitTapeHeld());
    }
    void Release(FinishTest&) override { reg->ReleaseTape(); }
    // The approval and the sale line of the tape, each once.
    long Recorded(FinishTest& t) override {
        const long lines = t.Db().Count(
            Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND summa = 37.5", m_place.eqId));
        const long approvals = CeqlRegister::Recorded(t);
        return approvals == lines ? approvals : -1;
    }
};

FinishCaseRegistrar g_ceqlTape("CEQL, tape reading after the rebuild began to wait",
                               [] { return std::make_unique<CeqlTapeAfterTheWait>(); });

// A register alone in the table (row 25 on COM4), linked to its device once `startServer` has
// started the server.
struct LoneCeql {
    static constexpr int kEqId = 25;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::CeqlSim> reg;
    uint32_t number = 0;

    void Start(FinishTest& t, const std::function<void()>& startServer) {
        pty = t.OpenSerialPty("COM4");
        ASSERT_TRUE(pty);
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 25;
        row.netNumber = 3;
        row.portNumber = "COM4";
        t.AddEquipment(row);
        sim::CeqlSim::Options o;
        o.netNumber = 3;
        number = o.registerNumber;
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::CeqlSim>(*pty, o);
        t.WatchViolations(reg->ViolationRecord());
        startServer();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        Link(t);
    }
    void Link(FinishTest& t) { LinkCeql(t, *reg, kEqId, number); }

    // The register asks for goods and falls silent; returns once the server calls its attention
    // for the request, which it holds meanwhile.
    void AskThenFallSilent() {
        const size_t attentions = reg->Controls().size();
        reg->FallSilentAfterNextRequest();
        asking = std::async(std::launch::async, [this] { return reg->Lookup(1234, 0, 0, 60s); });
        ASSERT_TRUE(WaitFor([&] { return reg->Controls().find('B', attentions) != std::string::npos; }, 10s, 2ms));
    }
    // Its line dies, the request unanswered.
    void LineDies() {
        reg->Abandon();
        EXPECT_FALSE(asking.get().ended);
        reg.reset();
        pty->HangUp();
    }
    std::future<sim::CeqlSim::Answer> asking;
};

// The register's line dies while the server calls its attention for a request: the request
// ends at once, and so does the rebuild that waits for it (the safety bound is not shortened).
TEST_P(FinishTest, ADeadCeqlLineEndsTheRequestInHandAtOnce) {
    // Only the hang-up may end the request: the register's silence counts late.
    ShortenTimeouts({{"ceql.silence", 600000}});
    LoneCeql lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());

    lone.AskThenFallSilent();
    ASSERT_FALSE(HasFatalFailure());
    std::future<std::string> update = UpdateWhileHeld(25);
    lone.LineDies();
    // Without the end at once, the rebuild waits for its 300 s bound.
    ASSERT_EQ(update.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_EQ(LogText().find("обмен не завершен"), std::string::npos);
}

// A command waits for its turn to send a frame the register must confirm while a request of the
// register is answered; the line dies: the command fails at once, as on its own time-out, and
// does not wait out its own waits (long here).
TEST_P(FinishTest, ADeadCeqlLineEndsACommandWaitingForTheRegistersConfirmationAtOnce) {
    ShortenTimeouts({{"ceql.silence", 600000}, {"ceql.wait", 120000}, {"ceql.confirm_waits", 1000}});
    LoneCeql lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    TempDir points;
    const std::string waiting = points / "confirm";
    ArmFaultPoint("ceql.confirm=mark:" + waiting);

    lone.AskThenFallSilent();
    ASSERT_FALSE(HasFatalFailure());
    auto loading = std::async(std::launch::async, [&] { return Reply("SEND_PLU:25"); });
    ASSERT_TRUE(WaitFor([&] { return ::access(waiting.c_str(), F_OK) == 0; }, 10s, 2ms)) << "the command did not wait";
    lone.LineDies();
    ASSERT_EQ(loading.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(loading.get(), "ERROR:Оборудование не отвечает");
}

// The receipt's state lives between the register's requests: a client code asked for before the
// rebuild is taken as one by the device made next, and the client chosen keeps its discount.
TEST_P(FinishTest, ACeqlReceiptGoesOnWithTheDeviceMadeNext) {
    ShortenTimeouts({{"ceql.silence", 1500}, {"ceql.wait", 200}});
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('7001', 'Иванов', 5, 100, 0, '')"));
    ASSERT_TRUE(Db().Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, isMarkers,"
                          " typeMarker) VALUES ('', '4444', 'Сыр', 8, 3, 0, 5, 0, 0, 0, 0)"));
    LoneCeql lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    sim::CeqlSim& reg = *lone.reg;

    EXPECT_TRUE(reg.Lookup(99999999999999ULL).Shows("ВВЕДИТЕ", "КОД КЛИЕНТА"));
    ASSERT_EQ(Reply("EQ_UPDATE:25"), "OK:");
    lone.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    sim::CeqlSim::Answer a = reg.Lookup(7001);
    EXPECT_TRUE(a.Shows("КЛИЕНТ", "ИВАНОВ")) << a.DisplayText();
    a = reg.Lookup(4444);
    EXPECT_FALSE(a.goods.empty());
    EXPECT_FALSE(a.discount.empty()) << "the client's discount went with the device before";
}

// A request the register makes while its device ends (the device waits for its exchanges in
// hand) is answered as failed at once, not left to wait for the device's end; the device made next
// answers it when the register asks again.
TEST_P(FinishTest, ACeqlRequestMadeWhileItsDeviceEndsIsRefusedAtOnce) {
    ShortenTimeouts({{"ceql.silence", 1500}, {"ceql.wait", 200}});
    LoneCeql lone;
    lone.Start(*this, [&] { StartServer(); });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(BeginEnding(25)) << "the device did not begin to end";
    sim::CeqlSim::Answer a = lone.reg->Lookup(1234, 0, 0, 20s);
    EXPECT_TRUE(a.ended) << "the request waited for the device's end";
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.goods.empty());
    EXPECT_EQ(FinishEnding(), "OK:");
    lone.Link(*this);
    a = lone.reg->Lookup(1234);
    EXPECT_TRUE(a.ended && a.ok);
    EXPECT_FALSE(a.goods.empty());
}

// Register X on a server started with the rebuild's bound shortened (only the release may end the
// terminal's wait): its card payment is held at the terminal while its device is made again past
// the bound, and the request is waited for no more. The terminal's requests and the approval rows
// there were before.
std::pair<size_t, long> HeldPastTheBound(FinishTest& t, CeqlTerminalHeld& reg) {
    reg.Add(t);
    if (::testing::Test::HasFatalFailure()) return {};
    t.ShortenTimeouts({{"eqenum.finish", 500}, {"trpos.answer_margin", 600000}});
    t.StartServer();
    if (::testing::Test::HasFatalFailure()) return {};
    reg.Link(t);
    if (::testing::Test::HasFatalFailure()) return {};
    const std::pair<size_t, long> before{reg.TerminalRequests(), reg.Recorded(t)};
    reg.Begin(t);
    if (::testing::Test::HasFatalFailure()) return before;
    std::future<std::string> update = t.UpdateWhileHeld(reg.EqId());
    EXPECT_EQ(update.wait_for(60s), std::future_status::ready) << "the rebuild waited past its bound";
    EXPECT_EQ(update.get(), "OK:");
    reg.Abandon();
    return before;
}

}  // namespace

// The terminal approves a card payment only after the rebuild's bound (shortened here) let the
// device that asked it go: its line is closed, so the approval stays in the conversation. The
// register, which never had its answer, says the request again: while that payment still has the
// terminal the device made next refuses it (the terminal is not asked twice), and once it has
// ended tells the register the approval kept: one terminal request, one approval row. When the
// register asks another amount instead, the approval kept answers nothing: it is dropped, logged
// with its amount (the card stays charged), and the terminal is asked for the new one.
TEST_P(FinishTest, ACeqlApprovalAfterTheBoundReachesTheRegisterWhenItAsksAgain) {
    registers.emplace_back("CEQL", std::make_unique<CeqlTerminalHeld>());
    auto& reg = static_cast<CeqlTerminalHeld&>(*registers.back().second);
    reg.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    // Only the release may end the terminal's wait.
    ShortenTimeouts({{"eqenum.finish", 500}, {"trpos.answer_margin", 600000}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    const std::string dropped = "одобренная оплата картой на сумму 25.00";
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "the same payment asked again" : "another amount asked");
        const size_t requests = reg.TerminalRequests();
        const long approved = reg.Recorded(*this);
        reg.Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        std::future<std::string> update = UpdateWhileHeld(reg.EqId());
        ASSERT_EQ(update.wait_for(60s), std::future_status::ready) << "the rebuild waited past its bound";
        EXPECT_EQ(update.get(), "OK:");
        reg.Abandon();
        reg.Link(*this);
        ASSERT_FALSE(HasFatalFailure());

        sim::CeqlSim::Answer a = reg.PayAgain();
        EXPECT_TRUE(a.ended && !a.ok) << "answered while the payment before still has the terminal";
        EXPECT_TRUE(a.payment.empty());
        reg.Release(*this);
        ASSERT_TRUE(WaitFor([&] {
            const std::shared_ptr<ICashReg> d = Device(reg.EqId());
            return d && !d->Conversation()->WorkRunning();
        }, 20s, 5ms)) << "the payment let go did not end";
        EXPECT_EQ(reg.Recorded(*this), approved + 1);
        a = reg.PayAgain(same ? 0 : 1000);
        EXPECT_TRUE(a.ended && a.ok);
        EXPECT_TRUE(a.Shows("ОПЛАЧЕНО", "")) << a.DisplayText();
        EXPECT_FALSE(a.payment.empty()) << "no approval was told";
        EXPECT_EQ(reg.TerminalRequests(), requests + (same ? 1 : 2));
        EXPECT_EQ(LogText().find(dropped) != std::string::npos, !same);
    }
    EXPECT_TRUE(reg.ServedAgain(*this));
}

// The terminal approves a card payment only after the rebuild's bound let the device that asked it
// go: the approval waits in the conversation for the register. The register says its request
// again just as the device made next is itself made again (EQ_UPDATE), held as it begins to end
// ("eqenum.finish"): that device no longer takes requests, but it holds what this one waits for.
// It tells the approval kept, not "failed" (which has the register ask again, the CEQL's "nothing
// current"), with no further terminal request; the approval is written once, and the device made
// after it serves the register's next payment.
TEST_P(FinishTest, ACeqlApprovalKeptIsToldByADeviceThatEndsAsTheRegisterAsksAgain) {
    registers.emplace_back("CEQL", std::make_unique<CeqlTerminalHeld>());
    auto& reg = static_cast<CeqlTerminalHeld&>(*registers.back().second);
    const std::pair<size_t, long> before = HeldPastTheBound(*this, reg);
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    reg.Release(*this);
    ASSERT_TRUE(WaitFor([&] {
        const std::shared_ptr<ICashReg> d = Device(reg.EqId());
        return d && !d->Conversation()->WorkRunning();
    }, 20s, 5ms)) << "the payment let go did not end";
    ASSERT_EQ(reg.Recorded(*this), before.second + 1);

    ASSERT_TRUE(BeginEnding(reg.EqId())) << "the device did not begin to end";
    const sim::CeqlSim::Answer a = reg.PayAgain();
    EXPECT_TRUE(a.ended && a.ok) << "told \"failed\" in the hand-over";
    EXPECT_TRUE(a.Shows("ОПЛАЧЕНО", "")) << a.DisplayText();
    EXPECT_FALSE(a.payment.empty()) << "no approval was told";
    EXPECT_EQ(FinishEnding(), "OK:");
    EXPECT_EQ(reg.TerminalRequests(), before.first + 1);
    EXPECT_EQ(reg.Recorded(*this), before.second + 1);
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(reg.ServedAgain(*this));
}

// Register X's card payment is approved after the rebuild's bound let its device go; register Y,
// put on X's cable, says its own number and asks the same 25.00 for its own receipt: Y's receipt
// is paid by a terminal request of its own, never with X's charge. X's approval stays kept for X:
// X, back on the cable, asks again and is told it, with no further terminal request (the log names
// it once, when Y took X's line).
TEST_P(FinishTest, ACeqlApprovalKeptForOneRegisterNeverPaysAnothersReceipt) {
    registers.emplace_back("CEQL", std::make_unique<CeqlTerminalHeld>());
    auto& reg = static_cast<CeqlTerminalHeld&>(*registers.back().second);
    const auto [requests, approved] = HeldPastTheBound(*this, reg);
    ASSERT_FALSE(HasFatalFailure());
    reg.Release(*this);
    ASSERT_TRUE(WaitFor([&] { return reg.Recorded(*this) == approved + 1; }, 20s, 5ms)) << "X's payment not approved";

    reg.PutOnCable(*this, 5150);
    ASSERT_FALSE(HasFatalFailure());
    sim::CeqlSim::Answer a = reg.PayHeldAmount();
    EXPECT_TRUE(a.ended && a.ok) << a.DisplayText();
    EXPECT_FALSE(a.payment.empty());
    EXPECT_EQ(reg.TerminalRequests(), requests + 2) << "Y's receipt was paid without a terminal request";
    EXPECT_EQ(reg.Recorded(*this), approved + 2);

    reg.PutOnCable(*this, 4711);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] {
        const std::shared_ptr<ICashReg> d = Device(reg.EqId());
        return d && !d->Conversation()->WorkRunning();
    }, 20s, 5ms)) << "X's payment let go did not end";
    a = reg.PayAgain();
    EXPECT_TRUE(a.ended && a.ok) << a.DisplayText();
    EXPECT_FALSE(a.payment.empty()) << "X was not told its approval";
    EXPECT_EQ(reg.TerminalRequests(), requests + 2) << "X's payment was asked of the terminal again";
    EXPECT_EQ(reg.Recorded(*this), approved + 2);
    // Logged once, when Y took X's line, though kept for X.
    EXPECT_EQ(Occurrences(LogText(), "одобренная оплата картой на сумму 25.00"), 1u);
}

// Register X's card payment is still held at the terminal when the rebuild's bound lets its device
// go, and register Y, put on X's cable, says its own number before the terminal approves X's
// payment: the approval, which no register on the line can be told, is logged at once with its
// amount and row; it stays kept for X, which, back on the cable, is told it with no further
// terminal request.
TEST_P(FinishTest, ACeqlApprovalArrivingOnceAnotherRegisterSaidItsNumberIsLoggedAtOnce) {
    registers.emplace_back("CEQL", std::make_unique<CeqlTerminalHeld>());
    auto& reg = static_cast<CeqlTerminalHeld&>(*registers.back().second);
    const auto [requests, approved] = HeldPastTheBound(*this, reg);
    ASSERT_FALSE(HasFatalFailure());
    reg.PutOnCable(*this, 5150);
    ASSERT_FALSE(HasFatalFailure());
    const std::string dropped = Format("[EqEnum] Оборудование %d: одобренная оплата картой на сумму 25.00", reg.EqId());
    EXPECT_EQ(Occurrences(LogText(), dropped), 0u) << "logged before it was approved";

    reg.Release(*this);
    ASSERT_TRUE(WaitFor([&] { return reg.Recorded(*this) == approved + 1; }, 20s, 5ms)) << "X's payment not approved";
    EXPECT_TRUE(WaitFor([&] { return Occurrences(LogText(), dropped) == 1; }, 20s, 5ms)) << "the approval not logged";

    reg.PutOnCable(*this, 4711);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] {
        const std::shared_ptr<ICashReg> d = Device(reg.EqId());
        return d && !d->Conversation()->WorkRunning();
    }, 20s, 5ms)) << "X's payment let go did not end";
    const sim::CeqlSim::Answer a = reg.PayAgain();
    EXPECT_TRUE(a.ended && a.ok) << a.DisplayText();
    EXPECT_FALSE(a.payment.empty()) << "X was not told its approval";
    EXPECT_EQ(reg.TerminalRequests(), requests + 1) << "X's payment was asked of the terminal again";
    EXPECT_EQ(Occurrences(LogText(), dropped), 1u);
}

// Register X's card payment is approved after the rebuild's bound let its device go, and X, whose
// request the line no longer carries, is not told: the approval is owed. The payment's work has
// written it (on the terminal's row) but not yet ended (held there) when register Y, put on X's
// cable, says its number, sells and closes its receipt 42. X's sale stays open under its number,
// never in Y's receipt, for X to finish; the approval is logged once
// with its amount and row, and X, back on the cable, is told it with no further terminal request.
TEST_P(FinishTest, ACeqlPaymentWrittenButNotEndedWhenAnotherRegisterClosesItsReceipt) {
    registers.emplace_back("CEQL", std::make_unique<CeqlTerminalHeld>());
    auto& reg = static_cast<CeqlTerminalHeld&>(*registers.back().second);
    const auto [requests, approved] = HeldPastTheBound(*this, reg);
    ASSERT_FALSE(HasFatalFailure());
    HoldPoint("work.written");
    reg.Release(*this);
    ASSERT_TRUE(WaitPointHeld("work.written")) << "the payment's work did not end";
    ASSERT_EQ(reg.Recorded(*this), approved + 1) << "X's payment not approved";

    reg.PutOnCable(*this, 5150);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(reg.SellAndClose(*this, 42));
    ReleasePoint("work.written");
    ASSERT_TRUE(WorksEnded(reg.EqId()));
    const int eqId = reg.EqId();
    EXPECT_EQ(HistoryRows(eqId, "ticketNumber = '42' AND factoryNumber <> '5150'"), 0) << "Y's receipt took rows of X";
    EXPECT_EQ(HistoryRows(eqId, "ticketNumber = '42' AND sFlag IS NULL"), 2);
    EXPECT_EQ(HistoryRows(eqId, "factoryNumber = '4711' AND sFlag IS NOT NULL"), 1) << "X's sale, left for it";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
    EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 97) << "X's milks and Y's";
    EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber <> '4711'"), 0) << "a row left open";
    EXPECT_EQ(Occurrences(LogText(), Format("[EqEnum] Оборудование %d: одобренная оплата картой на сумму 25.00", eqId)), 1u);

    reg.PutOnCable(*this, 4711);
    ASSERT_FALSE(HasFatalFailure());
    const sim::CeqlSim::Answer a = reg.PayAgain();
    EXPECT_TRUE(a.ended && a.ok) << a.DisplayText();
    EXPECT_FALSE(a.payment.empty()) << "X was not told its approval";
    EXPECT_EQ(reg.TerminalRequests(), requests + 1) << "X's payment was asked of the terminal again";
}

namespace {

// X's card payment approved after the rebuild's bound, X linked to the device made next and
// saying nothing more; then its line dies and it comes back on another device file behind its port
// name and asks its payment again: it is told the approval once, with one terminal request. The
// device finds the new file when its port reopens (the watchdog's pass), or the row's device is made
// again on it.
class CeqlBackOnAnotherDeviceFile : public FinishTest {
protected:
    // The register whose terminal holds its approval, its row in the table.
    CeqlTerminalHeld& Added() {
        registers.emplace_back("CEQL", std::make_unique<CeqlTerminalHeld>());
        auto& reg = static_cast<CeqlTerminalHeld&>(*registers.back().second);
        reg.Add(*this);
        return reg;
    }
    // The server started, the register linked and its payment held at the terminal; returns the
    // terminal's requests before that payment.
    size_t Paying(CeqlTerminalHeld& reg) {
        StartServer();
        if (HasFatalFailure()) return 0;
        reg.Link(*this);
        if (HasFatalFailure()) return 0;
        const size_t requests = reg.TerminalRequests();
        reg.Begin(*this);
        return requests;
    }
    void Run(bool rebuilt) {
        CeqlTerminalHeld& reg = Added();
        ASSERT_FALSE(HasFatalFailure());
        ShortenTimeouts({{"eqenum.finish", 500}, {"trpos.answer_margin", 600000}});
        const size_t requests = Paying(reg);
        ASSERT_FALSE(HasFatalFailure());
        std::future<std::string> update = UpdateWhileHeld(reg.EqId());
        ASSERT_EQ(update.wait_for(60s), std::future_status::ready) << "the rebuild waited past its bound";
        EXPECT_EQ(update.get(), "OK:");
        reg.Abandon();
        reg.Link(*this);
        ASSERT_FALSE(HasFatalFailure());
        reg.Release(*this);
        ASSERT_TRUE(WorksEnded(reg.EqId()));
        ASSERT_EQ(reg.Recorded(*this), 1);

        CSerial* port = Device(reg.EqId())->GetSerial();
        auto other = OpenSerialPty("COM4");
        ASSERT_TRUE(other);
        reg.MoveCable(*this, std::move(other));
        if (rebuilt) {
            EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
        } else {
            ASSERT_TRUE(WaitFor([&] { return port->threadEnded.load(); }, 10s, 5ms));
            CareForLinks();
        }
        reg.Link(*this);
        ASSERT_FALSE(HasFatalFailure());
        const sim::CeqlSim::Answer a = reg.PayAgain();
        EXPECT_TRUE(a.ended && a.ok) << a.DisplayText();
        EXPECT_FALSE(a.payment.empty()) << "the approval was not told";
        EXPECT_EQ(reg.TerminalRequests(), requests + 1);
        EXPECT_EQ(reg.Recorded(*this), 1);
    }
};

TEST_P(CeqlBackOnAnotherDeviceFile, WhenThePortReopens) { Run(false); }
TEST_P(CeqlBackOnAnotherDeviceFile, WhenTheRowIsMadeAgain) { Run(true); }

// The register asks a card payment, which the terminal holds; its cable goes to another row's port
// within the span of its last message (both lines heard at once, by the clock) or past it, and it
// asks its payment again there. The port it left goes away, or stays open with nothing on it: the
// old device's link still up there, or gone down at its silence bound first. The device there hears
// who it is and goes on with its conversation, since the register's payment runs on it: asked while
// the terminal holds it, the request is refused (no second terminal request); asked once the
// terminal approved, it is told the approval, the terminal asked once, the approval written once,
// and nothing taken for a second register.
enum class LineLeft { Dies, OpenLinked, OpenFallenSilent };

class CeqlMoving : public CeqlBackOnAnotherDeviceFile {
protected:
    void MovedDuringPayment(bool pastSpan, LineLeft left = LineLeft::Dies) {
        CeqlTerminalHeld& reg = Added();
        ASSERT_FALSE(HasFatalFailure());
        constexpr int kOther = 26;
        auto line = OpenSerialPty("COM5");
        ASSERT_TRUE(line);
        reg.AddRow(*this, kOther, "COM5");
        ShortenTimeouts({{"register.twin", pastSpan ? kTwinSpanMs : 60000}, {"trpos.answer_margin", 600000}});
        // The old device keeps its link to the silent line for the whole case.
        if (left == LineLeft::OpenLinked) ShortenTimeouts({{"ceql.silence", 600000}});
        const size_t requests = Paying(reg);
        ASSERT_FALSE(HasFatalFailure());
        reg.Abandon();
        reg.MoveCable(*this, std::move(line), pastSpan, left == LineLeft::Dies);
        if (left == LineLeft::OpenFallenSilent) {
            ASSERT_TRUE(WaitFor([&] { return Command(Format("GET_INFO:%d", reg.EqId())).rfind("OK:\t0", 0) == 0; },
                                10s, 20ms))
                << "the old device's link did not go down at its silence";
        } else if (left == LineLeft::OpenLinked) {
            EXPECT_EQ(Command(Format("GET_INFO:%d", reg.EqId())).rfind("OK:4711\t1", 0), 0u) << "the old link went down";
        }
        reg.LinkOn(*this, kOther);
        ASSERT_FALSE(HasFatalFailure());
        // Asked while the terminal holds the payment, the request is refused: the register asks again.
        const sim::CeqlSim::Answer busy = reg.PayAgain();
        EXPECT_TRUE(busy.ended && !busy.ok) << busy.DisplayText();
        EXPECT_TRUE(busy.payment.empty());
        reg.Release(*this);
        ASSERT_TRUE(WorksEnded(reg.EqId()));
        const sim::CeqlSim::Answer a = reg.PayAgain();
        EXPECT_TRUE(a.ended && a.ok) << a.DisplayText();
        EXPECT_FALSE(a.payment.empty()) << "the approval was not told on its new line";
        EXPECT_EQ(reg.TerminalRequests(), requests + 1);
        EXPECT_EQ(reg.Recorded(*this), 1);
        EXPECT_EQ(Occurrences(LogText(), "отвечает на двух линиях"), 0u);
    }
};

TEST_P(CeqlMoving, ACeqlMovedWithinTheSpanWhileItsPaymentRunsIsToldThereOnce) { MovedDuringPayment(false); }
TEST_P(CeqlMoving, ACeqlMovedPastTheSpanWhileItsPaymentRunsIsToldThereOnce) { MovedDuringPayment(true); }
TEST_P(CeqlMoving, ACeqlMovedWithinTheSpanFromALineStillLinkedWhileItsPaymentRunsIsToldThereOnce) {
    MovedDuringPayment(false, LineLeft::OpenLinked);
}
TEST_P(CeqlMoving, ACeqlMovedWithinTheSpanFromALineFallenSilentWhileItsPaymentRunsIsToldThereOnce) {
    MovedDuringPayment(false, LineLeft::OpenFallenSilent);
}

}  // namespace

SQL_BACKENDS(CeqlBackOnAnotherDeviceFile);
SQL_BACKENDS(CeqlMoving);

namespace {

// A CEQL register whose sales stay open in history until its receipt's close is read from its
// tape; it says who it is in its identification.
class CeqlOpenRows final : public OpenRowsRegister {
public:
    explicit CeqlOpenRows(int eqId = 25, const char* port = "COM4") {
        m_row.eqId = eqId;
        m_row.eqType = 25;
        m_row.netNumber = 3;
        m_row.portNumber = port;
    }
    std::unique_ptr<OpenRowsRegister> Twin() const override { return std::make_unique<CeqlOpenRows>(125, "COM104"); }
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override { return {"4720", "4721", "4722", "4723", "4724"}; }
    std::string LogPrefix(const std::string& number) const override { return "[ВМ 8014СМ (" + number + ")]"; }
    long ClosedRows() const override { return 2; }
    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"ceql.silence", 1500}, {"ceql.wait", 200}});
        m_pty = t.AddSerialRegister(m_row);
        ASSERT_TRUE(m_pty);
        PutOnCable(t, Numbers()[0]);
    }
    bool Identified(FinishTest& t) override {
        LinkCeql(t, *m_reg, m_row.eqId, m_number);
        return !::testing::Test::HasFatalFailure();
    }
    // A register put on the cable brings its tape as it left it, which the server reads on from
    // where it stored that register's last; the same register after a restart keeps its tape.
    void PutOnCable(FinishTest& t, const std::string& number) override {
        if (m_reg && uint32_t(std::stoul(number)) == m_number) return;
        m_reg.reset();
        sim::CeqlSim::Options o;
        o.registerNumber = m_number = uint32_t(std::stoul(number));
        o.netNumber = 3;
        m_reg.reset();  // one reader on the line at a time
        m_reg = std::make_unique<sim::CeqlSim>(*m_pty, o);
        t.WatchViolations(m_reg->ViolationRecord());
        for (const std::function<int(sim::CeqlSim&)>& record : m_tapes[m_number]) record(*m_reg);
    }
    bool GoesOnWhenPutBack() const override { return true; }
    bool Replugs() const override { return true; }
    void Unplug(FinishTest&) override { Unplugged(m_reg, *m_pty); }
    // Back with its tape as it was; its link, down with the old line, comes up at its identification,
    // which it gives whenever its link came down.
    void Replug(FinishTest& t, std::unique_ptr<sim::PtyPair> file) override {
        m_pty = std::move(file);
        PutOnCable(t, std::to_string(m_number));
        Identified(t);
    }
    // A line cancelled (record type 2) names the sale record it cancels; a payment and the close are
    // records of their own.
    bool CancelsHere() const override { return true; }
    bool PaysBeforeItsClose() const override { return true; }
    bool Cancel(FinishTest& t, int) override {
        const int sale = m_lastSale[m_number];
        Tape([sale](sim::CeqlSim& r) { return r.AddCancel(2, sale, sale); });
        return Read(t, Format("q < 0 AND factoryNumber = '%u'", m_number));
    }
    bool Pay(FinishTest& t, long kopecks) override {
        Tape([kopecks](sim::CeqlSim& r) { return r.AddPayment(1, kopecks); });
        return Read(t, Format("sFlag IS NOT NULL AND operationType = 4 AND factoryNumber = '%u'", m_number));
    }
    bool CloseWithTotal(FinishTest& t, int ticket, long) override {
        Tape([ticket](sim::CeqlSim& r) { return r.AddReceiptClose(1, uint32_t(ticket), 2026, 12, 12, 10, 40, 0); });
        return Read(t, Format("ticketNumber = '%d'", ticket));
    }
    // The sale is in the history once the server has read the register's tape, asked for until
    // its open row is there (a row read twice would show in the receipt's count).
    bool Sell(FinishTest& t, int quantity) override {
        m_lastSale[m_number] =
            Tape([quantity](sim::CeqlSim& r) { return r.AddSale(1234, 1000 * quantity, 1250, 1250 * quantity, 2); });
        return Read(t, Format("sFlag IS NOT NULL AND factoryNumber = '%u'", m_number));
    }
    bool SellAndClose(FinishTest& t, int ticket, long kopecks) override {
        Tape([](sim::CeqlSim& r) { return r.AddSale(1234, 1000, 1250, 1250, 2); });
        Tape([kopecks](sim::CeqlSim& r) { return r.AddPayment(1, kopecks); });
        Tape([ticket](sim::CeqlSim& r) { return r.AddReceiptClose(1, uint32_t(ticket), 2026, 12, 12, 10, 30, 0); });
        return Read(t, Format("ticketNumber = '%d'", ticket));
    }

private:
    // A record added to the tape of the register on the cable, and kept with its tape.
    int Tape(std::function<int(sim::CeqlSim&)> record) {
        m_tapes[m_number].push_back(record);
        return record(*m_reg);
    }
    // The tape asked for until it has added history rows where `where` holds.
    bool Read(FinishTest& t, const std::string& where) {
        const long rows = t.HistoryRows(m_row.eqId, where);
        return WaitFor([&] {
            return t.Command(Format("GET_HISTORY:%d", m_row.eqId)) == "OK:" && t.HistoryRows(m_row.eqId, where) > rows;
        }, 10s, 50ms);
    }
    FamilyRow m_row;
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<sim::CeqlSim> m_reg;
    uint32_t m_number = 0;
    std::map<uint32_t, std::vector<std::function<int(sim::CeqlSim&)>>> m_tapes;   // each register's records
    std::map<uint32_t, int> m_lastSale;   // the record of each register's last sale line
};
const OpenRowsCaseRegistrar g_openRows("CEQL", [] { return std::make_unique<CeqlOpenRows>(); });

}  // namespace
