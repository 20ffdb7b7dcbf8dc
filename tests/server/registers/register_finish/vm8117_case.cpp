// VM 8117/8119 registers (requests answered on the link's receiving thread, card payments on the
// device's payment job thread) paying by card through a TR-POS terminal: on UDP with the
// terminal holding its approval, on a serial line with the terminal's history write held. Then
// what a payment job owes the register after the terminal's answer, and the payment number the
// cashier entered, going on with the device made next.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>
#include <future>
#include <random>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/sim/vm8117/vm8117_sim.h"

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kCard = 3;
constexpr uint8_t kJobStarted = 3;
constexpr uint32_t kFactory = 12345678;

// The register's payment step (a receipt record of type 11) by card.
std::string CardStep(uint32_t hundredths, uint8_t paymentType = kCard) {
    std::string r(32, '\0');
    r[0] = 11;
    r[2] = char(paymentType);
    r[27] = 3;   // operator
    std::string amount;
    sim::AppendLe(amount, hundredths, 4);
    r.replace(22, 4, amount);
    return r;
}

// The cashier enters a number at a payment step (a receipt record of type 15).
std::string EnteredStep(uint32_t number) {
    std::string r(32, '\0');
    r[0] = 15;
    std::string v;
    sim::AppendLe(v, number, 4);
    r.replace(18, 4, v);
    return r;
}

class Vm8117Register : public FinishRegister {
public:
    // network: on UDP (type 41) with the terminal's approval held; otherwise a VM 8119 (type 51) on
    // a serial line with the terminal's history write held.
    explicit Vm8117Register(bool network)
        : m_network(network), m_eqId(network ? 41 : 51), m_terminalId(network ? 141 : 151),
          m_terminalNumber(network ? 41 : 51) {}

    int EqId() const override { return m_eqId; }

    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"vm8117.exchange", 250}, {"vm8117.socket", 250}, {"vm8117.tick", 100},
                           {"vm8117.retry", 20}, {"vm8117.line_free", 2000}, {"trpos.answer_margin", 500}});
        terminal = AddTrPosTerminal(t, m_terminalId, m_terminalNumber);
        FamilyRow row;
        row.eqId = m_eqId;
        row.eqType = m_network ? 41 : 51;
        row.paymTermId = m_terminalId;
        if (m_network) {
            // An address of its own: the device's UDP socket shares the register's port number.
            std::random_device rd;
            int b = 0, c = 0, d = 0, port = 0;
            for (int attempt = 0; attempt < 30 && !(reg && reg->Port()); ++attempt) {
                b = int(1 + rd() % 250), c = int(rd() % 250), d = int(2 + rd() % 250);
                port = int(20000 + rd() % 30000);
                reg = std::make_unique<sim::Vm8117Sim>(Format("127.%d.%d.%d", b, c, d).c_str(), port);
            }
            ASSERT_TRUE(reg && reg->Port());
            row.interface = 5;
            SetLoopbackPeer(row, port, b, c, d);
        } else {
            pty = t.OpenSerialPty("COM51");
            ASSERT_TRUE(pty);
            reg = std::make_unique<sim::Vm8117Sim>(*pty);
            reg->SetWidths(24, 16);
            row.portNumber = "COM51";
        }
        t.WatchViolations(reg->ViolationRecord());
        t.AddEquipment(row);
    }

    // The device reads the register's number.
    void Link(FinishTest& t) override {
        const std::string known = Format("OK:%08u\t1", kFactory);
        ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", m_eqId)).rfind(known, 0) == 0; }, 10s, 20ms));
    }

    void Begin(FinishTest& t) override {
        if (m_network) terminal->Gate().Hold();
        else t.HoldHistory();
        ASSERT_EQ(Step(CardStep(2500)), kJobStarted);
        if (m_network) ASSERT_TRUE(terminal->Gate().WaitHeld());
        else ASSERT_TRUE(t.WaitHistoryHeld());
    }
    void Release(FinishTest& t) override {
        if (m_network) terminal->Gate().Release();
        else t.ReleaseHistory();
    }
    // The register is shown the approval, paid by card and let go (03 08).
    bool Answered(FinishTest&) override { return Paid(1, 2500); }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND summa = 25", m_terminalId));
    }
    bool ServedAgain(FinishTest&) override { return Step(CardStep(1000)) == kJobStarted && Paid(2, 1000); }

    sim::Vm8117Sim& Sim() { return *reg; }
    sim::TRPosSim& Terminal() { return *terminal; }
    // The register asks what to do at a receipt step: the flags byte of the answer.
    uint8_t Step(const std::string& record) {
        const size_t n = reg->Replies().size();
        reg->Ask(3, record);
        if (!reg->WaitReplies(n + 1)) return 0xEE;
        const std::string reply = reg->Replies()[n];
        return reply.size() >= 3 ? uint8_t(reply[2]) : 0xEF;
    }
    bool Paid(size_t payments, uint32_t hundredths) {
        const std::string paid = m_network ? " ОПЛАТА ПРОИЗВЕДЕНА |      СПАСИБО       " : "ОПЛАТА ПРОИЗВЕД.|    СПАСИБО     ";
        return WaitFor([&] {
            const sim::Vm8117State st = reg->State();
            size_t shown = 0;
            for (const std::string& p : st.printed) shown += p == paid;
            // The approval is shown as the register is paid, and again as the job's closing text.
            return st.payments.size() == payments && st.payments.back() == std::make_pair(kCard, hundredths) &&
                   st.eights == int(payments) && shown == 2 * payments;
        }, 10s, 10ms);
    }

private:
    const bool m_network;
    const int m_eqId;
    const int m_terminalId;
    const unsigned m_terminalNumber;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::Vm8117Sim> reg;
    std::unique_ptr<sim::TRPosSim> terminal;
};

FinishCaseRegistrar g_network("VM 8117 on UDP, payment job, card approval held",
                              [] { return std::make_unique<Vm8117Register>(true); });
FinishCaseRegistrar g_serial("VM 8119 on a serial line, payment job, terminal's history write held",
                             [] { return std::make_unique<Vm8117Register>(false); });

// One register of the two, linked to a server of its own.
class Vm8117Conversation : public FinishTest {
protected:
    Vm8117Register& Linked(bool network, std::initializer_list<std::pair<const char*, long>> timeouts = {}) {
        auto owned = std::make_unique<Vm8117Register>(network);
        Vm8117Register& reg = *owned;
        registers.emplace_back(network ? "VM 8117" : "VM 8119", std::move(owned));
        reg.Add(*this);
        if (HasFatalFailure()) return reg;
        ShortenTimeouts(timeouts);
        StartServer();
        if (HasFatalFailure()) return reg;
        reg.Link(*this);
        return reg;
    }
    static size_t CountOf(const std::vector<std::string>& texts, const std::string& start) {
        return size_t(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(start, 0) == 0; }));
    }
    static size_t PaymentsSent(sim::Vm8117Sim& reg) { return CountOf(reg.Commands(), std::string("\x04\x04", 2)); }
};
SQL_BACKENDS(Vm8117Conversation);

}  // namespace

// The terminal approves, and the register's tax-office unit stays busy, so the register cannot yet
// be paid (it answers 32 and is asked again; no give-up within the test here). A rebuild meanwhile,
// by EQ_UPDATE or by a reload of the whole table, does not wait for the unit: the device made next
// pays the register once the unit is free, prints the terminal's slip on it once and lets it go.
// The terminal is asked once, the row written once.
TEST_P(Vm8117Conversation, APaymentWaitingForTheRegistersUnitIsPaidByTheDeviceMadeNext) {
    Vm8117Register& reg = Linked(true, {{"vm8117.unit_retries", 100000000}});
    ASSERT_FALSE(HasFatalFailure());
    sim::Vm8117Sim& sim = reg.Sim();
    for (const bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "reload" : "EQ_UPDATE");
        const int eights = sim.State().eights;
        const size_t payments = sim.State().payments.size();
        const size_t requests = reg.Terminal().Requests().size();
        const long rows = reg.Recorded(*this);
        sim.Edit([](sim::Vm8117State& st) { st.printed.clear(); });
        sim::TRPosSim::Reply approved;
        approved.slip = "SLIP 0001\r\nSUM 25.00\r\n";
        reg.Terminal().Script({approved});
        sim.SetUnitBusy(true);
        // The device may still be winding down the job before.
        ASSERT_TRUE(WaitFor([&] { return reg.Step(CardStep(2500)) == kJobStarted; }, 5s, 20ms));
        const size_t sent = PaymentsSent(sim);
        ASSERT_TRUE(WaitFor([&] { return PaymentsSent(sim) >= sent + 2; }, 10s, 2ms)) << "the register is not asked to be paid";

        std::future<void> ending;
        std::future<std::string> update;
        if (reload) ending = ReloadWhileHeld();
        else update = std::async(std::launch::async, [&] { return Reply(Format("EQ_UPDATE:%d", reg.EqId())); });
        // A guard against a hang only: the unit stays busy until the test frees it.
        const bool ended = (reload ? ending.wait_for(20s) : update.wait_for(20s)) == std::future_status::ready;
        const size_t sentBefore = PaymentsSent(sim);
        if (ended) {
            if (reload) FinishReload(ending);
            else EXPECT_EQ(update.get(), "OK:");
            reg.Link(*this);
            // The device made next asks the register again while the unit is busy.
            EXPECT_TRUE(WaitFor([&] { return PaymentsSent(sim) > sentBefore; }, 10s, 2ms));
        }
        sim.SetUnitBusy(false);
        if (!ended && reload) FinishReload(ending);   // the old table ends once the unit is free
        ASSERT_TRUE(ended) << "the rebuild waited for the register's unit";

        ASSERT_TRUE(WaitFor([&] { return sim.State().eights == eights + 1; }, 10s, 5ms)) << "the register was not let go";
        const sim::Vm8117State st = sim.State();
        ASSERT_EQ(st.payments.size(), payments + 1);
        EXPECT_EQ(st.payments.back(), std::make_pair(kCard, 2500u));
        EXPECT_EQ(CountOf(st.printed, "SLIP 0001"), 1u);
        EXPECT_EQ(CountOf(st.printed, "SUM 25.00"), 1u);
        EXPECT_EQ(CountOf(st.printed, "  ПЕЧАТЬ КАРТ-ЧЕКА  |      ЖДИТЕ...      "), 1u);
        EXPECT_EQ(CountOf(st.printed, " ОПЛАТА ПРОИЗВЕДЕНА |      СПАСИБО       "), 1u);
        EXPECT_EQ(reg.Terminal().Requests().size(), requests + 1);
        EXPECT_EQ(reg.Recorded(*this), rows + 1);
    }
    // The register is paid by card again on the device made last.
    EXPECT_TRUE(WaitFor([&] { return reg.Step(CardStep(1000)) == kJobStarted; }, 5s, 20ms));
    EXPECT_TRUE(WaitFor([&] { return sim.State().eights == 3; }, 10s, 5ms));
    EXPECT_EQ(sim.State().payments.back(), std::make_pair(kCard, 1000u));
}

// The cashier enters the number of an earlier payment (5000: payment 5) while the register waits
// for one: it is kept for the next payment. After a rebuild the register's next payment step, by
// cash, is still the refund of payment 5 (a job on the terminal, which refuses refunds here), and
// only that one: the step after it is the register's own again.
TEST_P(Vm8117Conversation, ThePaymentNumberEnteredBeforeARebuildIsTheNextPaymentsOnTheDeviceMadeNext) {
    Vm8117Register& reg = Linked(false);
    ASSERT_FALSE(HasFatalFailure());
    reg.Sim().Edit([](sim::Vm8117State& s) { s.status = 0xC010; });
    ASSERT_EQ(reg.Step(EnteredStep(5000)), kJobStarted);
    ASSERT_TRUE(WaitFor([&] { return reg.Sim().State().eights == 1; }, 10s, 5ms));
    EXPECT_EQ(CountOf(reg.Sim().State().printed, "    ВНИМАНИЕ    |   КОД ПРИНЯТ   "), 1u);

    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
    reg.Link(*this);
    reg.Sim().Edit([](sim::Vm8117State& s) { s.status = 0x8000; });
    constexpr uint8_t kCash = 0;
    EXPECT_EQ(reg.Step(CardStep(2500, kCash)), kJobStarted) << "the payment number was lost";
    EXPECT_TRUE(WaitFor([&] { return reg.Sim().State().eights == 2; }, 10s, 5ms));
    EXPECT_TRUE(reg.Sim().State().payments.empty());
    EXPECT_TRUE(reg.Terminal().Requests().empty()) << "a purchase instead of the refund";
    EXPECT_EQ(reg.Step(CardStep(2500, kCash)), 0) << "the number was kept past its payment";
}
