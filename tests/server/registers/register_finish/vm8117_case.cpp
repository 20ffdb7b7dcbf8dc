// VM 8117/8119 registers (requests answered on the link's receiving thread, card payments on the
// device's payment job thread) paying by card through a TR-POS terminal: on UDP with the
// terminal holding its approval, on a serial line with the terminal's history write held. Then
// what a payment job owes the register after the terminal's answer, and the payment number the
// cashier entered, going on with the device made next, also when the register comes back on
// another device file behind its port name.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>
#include <future>
#include <random>
#include <thread>
#include <utility>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/service/watchdog.h"
#include "server/transport/serial.h"
#include "server/transport/server_socket.h"
#include "tests/sim/harness/test_scale.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/sim/vm8117/vm8117_sim.h"

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kCard = 3;
constexpr uint8_t kRefusedStep = 2;   // the register asks again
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

// A receipt record of `type` (32 bytes) with 32-bit fields at the given offsets, by operator 3;
// the records that carry a date (a period, a report, a receipt's end) are of 14.03.24 12:30.
std::string Record(uint8_t type, std::initializer_list<std::pair<size_t, uint32_t>> fields = {}) {
    std::string r(32, '\0');
    r[0] = char(type);
    const char date[] = {0x14, 0x03, 0x24, 0x12, 0x30, 0x00};
    if (type >= 2 && type <= 6) r.replace(1, 6, date, 6);
    for (const auto& [at, value] : fields) {
        std::string le;
        sim::AppendLe(le, value, 4);
        r.replace(at, 4, le);
    }
    r[27] = 3;
    return r;
}

// A sale line of goods `code` (price and sum in hundredths, quantity in thousandths).
std::string SaleLine(const std::string& code, uint32_t price, uint32_t q, uint32_t sum) {
    std::string r = Record(19, {{14, price}, {18, q}, {22, sum}});
    for (size_t i = 0; i < code.size(); ++i) r[1 + i] = code[code.size() - 1 - i];
    r[26] = 2;
    return r;
}

// The client's card read at the register (its code as text).
std::string ClientCard(const std::string& code) {
    std::string r = Record(1);
    r.replace(11, code.size(), code);
    return r;
}

class Vm8117Register : public FinishRegister {
public:
    // network: on UDP (type 41) with the terminal's approval held; otherwise a VM 8119 (type 51) on
    // a serial line with the terminal's history write held. eqId: a VM 8119 on UDP, as row eqId with
    // terminal row 100 + eqId.
    explicit Vm8117Register(bool network, int eqId = 0)
        : m_network(network), m_eqType(network && eqId == 0 ? 41 : 51), m_eqId(eqId ? eqId : network ? 41 : 51),
          m_terminalId(100 + m_eqId), m_terminalNumber(unsigned(m_eqId)),
          // Registers of one test each have their own number: one number is one register.
          m_factory(m_eqId == 41 ? kFactory : kFactory - 78 + uint32_t(m_eqId)) {}

    int EqId() const override { return m_eqId; }

    void Add(FinishTest& t) override {
        // The terminal answers when its gate lets it, however slow the steps before (a loaded
        // machine under ThreadSanitizer took more than half a second to reach the release).
        t.ShortenTimeouts({{"vm8117.exchange", 1000}, {"vm8117.socket", 1000}, {"vm8117.tick", 100},
                           {"vm8117.retry", 20}, {"vm8117.line_free", 2000}, {"trpos.answer_margin", 60000}});
        terminal = AddTrPosTerminal(t, m_terminalId, m_terminalNumber);
        FamilyRow row;
        row.eqId = m_eqId;
        row.eqType = m_eqType;
        row.paymTermId = m_terminalId;
        if (m_network) {
            // An address of its own: the device's UDP socket shares the register's port number.
            std::random_device rd;
            int b = 0, c = 0, d = 0, port = 0;
            for (int attempt = 0; attempt < 30 && !(reg && reg->Port()); ++attempt) {
                b = int(1 + rd() % 250), c = int(rd() % 250), d = int(2 + rd() % 250);
                port = int(20000 + rd() % 30000);
                reg.reset();  // one reader on the line at a time
                reg = std::make_unique<sim::Vm8117Sim>(Format("127.%d.%d.%d", b, c, d).c_str(), port);
            }
            ASSERT_TRUE(reg && reg->Port());
            if (m_eqType == 51) reg->SetWidths(24, 16);
            row.interface = 5;
            SetLoopbackPeer(row, port, b, c, d);
        } else {
            pty = t.OpenSerialPty("COM51");
            ASSERT_TRUE(pty);
            reg.reset();  // one reader on the line at a time
            reg = std::make_unique<sim::Vm8117Sim>(*pty);
            reg->SetWidths(24, 16);
            row.portNumber = "COM51";
        }
        reg->Edit([&](sim::Vm8117State& s) { s.factory = m_factory; });
        t.WatchViolations(reg->ViolationRecord());
        t.AddEquipment(row);
        m_row = row;
    }

    // The device reads the register's number.
    void Link(FinishTest& t) override { Link(t, m_factory); }
    void Link(FinishTest& t, uint32_t factory) {
        const std::string known = Format("OK:%08u\t1", factory);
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
    uint32_t Factory() const { return m_factory; }
    // Another register takes the place of this one on its serial line.
    void Replace(FinishTest& t, uint32_t factory) { Plug(t, factory); }
    // The register's cable goes to another device file (`to`), behind its port name or another
    // row's; the device file it was on goes away (`lineDies`), or stays open with nothing on it (a
    // serial port whose cable was pulled). It is the same register, waiting as it was, and speaks
    // there past the span of its last message when `pastSpan`.
    void MoveCable(FinishTest& t, std::unique_ptr<sim::PtyPair> to, bool pastSpan = false, bool lineDies = true) {
        reg.reset();
        if (lineDies) pty->HangUp();
        gone.push_back(std::move(pty));
        pty = std::move(to);
        if (pastSpan) FinishTest::PastTwinSpan();
        Plug(t, m_factory);
    }
    sim::TRPosSim& Terminal() { return *terminal; }
    const FamilyRow& Row() const { return m_row; }
    // The register asks what to do at a receipt step: the flags byte of the answer.
    uint8_t Step(const std::string& record) { return Step(*reg, record); }
    static uint8_t Step(sim::Vm8117Sim& reg, const std::string& record) {
        const size_t n = reg.Replies().size();
        reg.Ask(3, record);
        if (!reg.WaitReplies(n + 1)) return 0xEE;
        const std::string reply = reg.Replies()[n];
        return reply.size() >= 3 ? uint8_t(reply[2]) : 0xEF;
    }
    bool Paid(size_t payments, uint32_t hundredths) {
        const std::string paid = m_eqType == 41 ? " ОПЛАТА ПРОИЗВЕДЕНА |      СПАСИБО       " : "ОПЛАТА ПРОИЗВЕД.|    СПАСИБО     ";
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
    // A VM 8119 numbered `factory` on the serial line's device file.
    void Plug(FinishTest& t, uint32_t factory) {
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::Vm8117Sim>(*pty);
        reg->SetWidths(24, 16);
        reg->Edit([&](sim::Vm8117State& s) { s.factory = factory; });
        t.WatchViolations(reg->ViolationRecord());
    }

    const bool m_network;
    const int m_eqType;
    const int m_eqId;
    const int m_terminalId;
    const unsigned m_terminalNumber;
    const uint32_t m_factory;
    std::unique_ptr<sim::PtyPair> pty;
    std::vector<std::unique_ptr<sim::PtyPair>> gone;
    std::unique_ptr<sim::Vm8117Sim> reg;
    std::unique_ptr<sim::TRPosSim> terminal;
    FamilyRow m_row;
};

FinishCaseRegistrar g_network("VM 8117 on UDP, payment job, card approval held",
                              [] { return std::make_unique<Vm8117Register>(true); });
FinishCaseRegistrar g_serial("VM 8119 on a serial line, payment job, terminal's history write held",
                             [] { return std::make_unique<Vm8117Register>(false); });

// The VM 8119 on its serial line, and a second VM 8119 of its number on row 52 (COM52) that shares
// its terminal, which holds its answer to the first's card payment of 25.00.
class Vm8119OfOneNumber {
protected:
    static constexpr int kTwin = 52;
    static constexpr const char* kSlip = "FIRST 25.00 SLIP";
    // Both rows and the first register on its cable; before the server starts.
    void AddBoth(FinishTest& t) {
        m_first.Add(t);
        if (::testing::Test::HasFatalFailure()) return;
        m_pty = t.OpenSerialPty("COM52");
        ASSERT_TRUE(m_pty);
        FamilyRow row = m_first.Row();
        row.eqId = kTwin;
        row.portNumber = "COM52";
        t.AddEquipment(row);
    }
    // The first asks its card payment; returns once the terminal holds it.
    void PayHeld() {
        sim::TRPosSim::Reply approved;
        approved.slip = kSlip;
        m_first.Terminal().Script({approved});
        m_first.Terminal().Gate().Hold();
        ASSERT_EQ(m_first.Step(CardStep(2500)), kJobStarted);
        ASSERT_TRUE(m_first.Terminal().Gate().WaitHeld());
    }
    // The second is put on its cable; waits until its row's device knows its number.
    void PlugSecond(FinishTest& t) {
        m_twin = std::make_unique<sim::Vm8117Sim>(*m_pty);
        m_twin->SetWidths(24, 16);
        m_twin->Edit([&](sim::Vm8117State& s) { s.factory = m_first.Factory(); });
        t.WatchViolations(m_twin->ViolationRecord());
        const std::string known = Format("OK:%08u\t1", m_first.Factory());
        ASSERT_TRUE(WaitFor([&] { return t.Command(Format("GET_INFO:%d", kTwin)).rfind(known, 0) == 0; }, 10s, 20ms));
    }

    // The texts that hold `part`.
    static size_t CountOf(const std::vector<std::string>& texts, const std::string& part) {
        return size_t(std::count_if(texts.begin(), texts.end(),
                                    [&](const std::string& text) { return text.find(part) != std::string::npos; }));
    }
    // `reg` was paid 25.00 by card once and let go, the first's cheque printed on it (waits).
    static bool PaidOnce(sim::Vm8117Sim& reg) {
        return WaitFor([&] {
            const sim::Vm8117State st = reg.State();
            return st.payments.size() == 1 && st.payments.back() == std::make_pair(kCard, 2500u) && st.eights == 1 &&
                   CountOf(st.printed, kSlip) == 1;
        }, 10s, 10ms);
    }

    mutable Vm8117Register m_first{false};
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<sim::Vm8117Sim> m_twin;
};

// The device on the first's line asks who is there once its register was heard on another line.
class Vm8119Twins final : public TwinPaymentRegister, private Vm8119OfOneNumber {
public:
    int EqId() const override { return m_first.EqId(); }
    int TwinEqId() const override { return kTwin; }
    void Add(FinishTest& t) override { AddBoth(t); }
    void Link(FinishTest& t) override { m_first.Link(t); }
    void Begin(FinishTest&) override { PayHeld(); }
    void Release(FinishTest&) override { m_first.Terminal().Gate().Release(); }
    void PlugTwin(FinishTest& t) override { PlugSecond(t); }
    bool TwinPays(FinishTest&, long kopecks) override {
        int eights = m_twin->State().eights;
        return WaitFor([&] {
            // Refused, the register asks again; a job started ends with 03 08.
            if (Vm8117Register::Step(*m_twin, CardStep(uint32_t(kopecks))) != kJobStarted) return false;
            if (!WaitFor([&] { return m_twin->State().eights > eights; }, 10s, 5ms)) return false;
            const sim::Vm8117State st = m_twin->State();
            eights = st.eights;
            return !st.payments.empty() && st.payments.back() == std::make_pair(kCard, uint32_t(kopecks));
        }, 20s, 50ms);
    }
    int TwinTold(long kopecks) override {
        const sim::Vm8117State st = m_twin->State();
        return int(std::count(st.payments.begin(), st.payments.end(), std::make_pair(kCard, uint32_t(kopecks))));
    }
    int FirstsChequesOnTwin() override { return int(CountOf(m_twin->State().printed, kSlip)); }
    // The link's idle tick tells the register what a job still owes it.
    void HoldTelling(FinishTest& t) override { t.FailPoint(kTellRest); }
    void LetTelling(FinishTest& t) override { t.ReleasePoint(kTellRest); }
    bool ToldAgain(FinishTest&) override { return PaidOnce(m_first.Sim()); }
    size_t TerminalRequests() const override { return m_first.Terminal().Requests().size(); }
    long Recorded(FinishTest& t) override { return m_first.Recorded(t); }

private:
    static constexpr const char* kTellRest = "vm8117.rest";
};

TwinPaymentCaseRegistrar g_twins("VM 8119", [] { return std::make_unique<Vm8119Twins>(); });

// The VM 8119 on its serial line pays 25.00 by card, which the terminal holds, and a second VM 8119
// of its number comes on row 52 (COM52), sharing its terminal, and asks nothing. The first's line
// refuses the device's question for its number (it speaks, and says no number), the device kept
// from taking that for a register without a number (until FirstSaysWhoItIs, where the register
// reports its clock and number itself).
class Vm8119LeftLine final : public LeftLinePair, private Vm8119OfOneNumber {
public:
    int EqId() const override { return m_first.EqId(); }
    void Add(FinishTest& t) override { AddBoth(t); }
    void Begin(FinishTest& t) override {
        m_first.Link(t);
        if (::testing::Test::HasFatalFailure()) return;
        PayHeld();
    }
    void Release(FinishTest&) override { m_first.Terminal().Gate().Release(); }
    void SecondComes(FinishTest& t) override {
        m_first.Sim().Refuse(3, 0, kRefused, 1000000);
        t.HoldPoint(kNameless);
        PlugSecond(t);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(t.WaitPointHeld(kNameless)) << "the first's line was not asked who is there";
    }
    void FirstSaysWhoItIs(FinishTest& t) override {
        m_first.Sim().StopRefusing(3, 0);
        m_first.Sim().ClockReport();
        EXPECT_TRUE(WaitFor([&] { return Occurrences(t.LogText(), "отвечает на двух линиях") == 1u; }, 10s));
        t.ReleasePoint(kNameless);
    }
    // Its cable goes to a port no row names; the one it left stays open with nothing on it.
    void FirstFallsSilent(FinishTest& t) override {
        auto away = t.OpenSerialPty("COM53");
        ASSERT_TRUE(away);
        m_first.MoveCable(t, std::move(away), false, false);
    }
    bool FirstTold(FinishTest&) override { return PaidOnce(m_first.Sim()); }
    bool SecondTold(FinishTest&) override { return PaidOnce(*m_twin); }
    long FirstApprovalsTold() override { return Approvals(m_first.Sim()); }
    long SecondApprovalsTold() override { return Approvals(*m_twin); }
    size_t TerminalRequests() override { return m_first.Terminal().Requests().size(); }
    long Recorded(FinishTest& t) override { return m_first.Recorded(t); }
    void LetGo(FinishTest& t) override { t.ReleasePoint(kNameless); }

private:
    static constexpr uint8_t kRefused = 11;
    static constexpr const char* kNameless = "vm8117.nameless";
    static long Approvals(sim::Vm8117Sim& reg) {
        const sim::Vm8117State st = reg.State();
        return long(std::count(st.payments.begin(), st.payments.end(), std::make_pair(kCard, 2500u)));
    }
};

LeftLinePairRegistrar g_leftLine("VM 8119", [] { return std::make_unique<Vm8119LeftLine>(); });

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
    // The acknowledgements the register has heard so far.
    static size_t AcksOf(const sim::Vm8117Sim& reg) {
        const std::string sent = reg.ControlBytes();
        return size_t(std::count(sent.begin(), sent.end(), '\x06'));
    }
    static size_t PaymentsSent(sim::Vm8117Sim& reg) { return CountOf(reg.Commands(), std::string("\x04\x04", 2)); }
    // The VM 8119 on a firmware that reports client cards (9), and client 7777 (10.00 accumulated).
    Vm8117Register& WithClients() {
        Vm8117Register& reg = Linked(false);
        if (HasFatalFailure()) return reg;
        EXPECT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                              " VALUES ('7777', 'Иванов', 0, 0, 10, '')"));
        reg.Sim().Edit([](sim::Vm8117State& s) { s.firmware = 0x39; });
        reg.Link(*this);
        return reg;
    }
    // The register pays 25.00 by card; the terminal holds its answer (an approval or a refusal)
    // until the test lets it go.
    static void PayHeld(Vm8117Register& reg, bool approved) {
        sim::TRPosSim::Reply reply;
        if (!approved) {
            reply.approval = 'N';
            reply.code = "51";
        }
        reg.Terminal().Script({reply});
        reg.Terminal().Gate().Hold();
        ASSERT_EQ(reg.Step(CardStep(2500)), kJobStarted);
        ASSERT_TRUE(reg.Terminal().Gate().WaitHeld());
    }
    // Since `before` the VM 8119 was paid 25.00 by card and shown so, or shown the refusal.
    static void ExpectTold(const sim::Vm8117State& before, const sim::Vm8117State& st, bool approved) {
        const char* const paid = "ОПЛАТА ПРОИЗВЕД.|    СПАСИБО     ";
        const size_t shown = CountOf(st.printed, paid) - CountOf(before.printed, paid);
        if (approved) {
            ASSERT_EQ(st.payments.size(), before.payments.size() + 1);
            EXPECT_EQ(st.payments.back(), std::make_pair(kCard, 2500u));
            // As the register is paid, and as the job's closing text.
            EXPECT_EQ(shown, 2u);
        } else {
            EXPECT_EQ(st.payments.size(), before.payments.size());
            EXPECT_EQ(CountOf(st.printed, "ОТКАЗ. КОД") - CountOf(before.printed, "ОТКАЗ. КОД"), 1u);
            EXPECT_EQ(shown, 0u);
        }
    }
    // The VM 8119 pays 25.00 by card, and the terminal approves only once the register's line has
    // died: its cable went to another device file behind its port name. The approval comes to the
    // device that asked, or past the rebuild's bound to an ended one (`pastBound`). The device
    // finds the new file when its port reopens (the watchdog's pass), or the row's device is made
    // again on it (`rebuilt`). The register, still waiting, is paid and let go there once: one
    // terminal request, one terminal row; then it pays on its own.
    void BackOnAnotherDeviceFile(bool rebuilt) {
        Vm8117Register& reg = Linked(false, {{"eqenum.finish", 300}, {"trpos.answer_margin", 60000}});
        ASSERT_FALSE(HasFatalFailure());
        for (const bool pastBound : {true, false}) {
            SCOPED_TRACE(pastBound ? "approved past the rebuild's bound" : "approved while the line was dead");
            const size_t requests = reg.Terminal().Requests().size();
            const long rows = reg.Recorded(*this);
            PayHeld(reg, true);
            ASSERT_FALSE(HasFatalFailure());
            if (pastBound) {
                EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
                reg.Link(*this);
                ASSERT_FALSE(HasFatalFailure());
            }

            CSerial* port = Device(reg.EqId())->GetSerial();
            ASSERT_TRUE(port);
            auto other = OpenSerialPty("COM51");
            ASSERT_TRUE(other);
            reg.MoveCable(*this, std::move(other));
            const sim::Vm8117State before = reg.Sim().State();
            ASSERT_TRUE(WaitFor([&] { return port->threadEnded.load(); }, 10s, 5ms)) << "the dead line was not seen";
            reg.Terminal().Gate().Release();
            ASSERT_TRUE(WorksEnded(reg.EqId()));
            ASSERT_EQ(reg.Terminal().Requests().size(), requests + 1);
            ASSERT_EQ(reg.Recorded(*this), rows + 1);

            if (rebuilt) EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
            else CareForLinks();
            reg.Link(*this);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(WaitFor([&] { return reg.Sim().State().eights == before.eights + 1; }, 10s, 5ms))
                << "not told";
            ExpectTold(before, reg.Sim().State(), true);
            EXPECT_EQ(reg.Terminal().Requests().size(), requests + 1) << "the terminal was asked again";
            EXPECT_EQ(reg.Recorded(*this), rows + 1);
            // The register pays on its own next, and was told the one before only once.
            ASSERT_TRUE(WaitFor([&] { return reg.Step(CardStep(1000)) == kJobStarted; }, 5s, 20ms));
            EXPECT_TRUE(reg.Paid(2, 1000));
            EXPECT_EQ(reg.Terminal().Requests().size(), requests + 2);
            ASSERT_TRUE(WorksEnded(reg.EqId()));
        }
    }
};
SQL_BACKENDS(Vm8117Conversation);

}  // namespace

// The terminal approves, and the register's tax-office unit stays busy, so the register cannot yet
// be paid (it answers 32 and is asked again; no give-up within the test here). A rebuild meanwhile,
// by EQ_UPDATE or by a reload of the whole table, waits for the unit only up to its bound (shortened
// here): the device made next on the same line pays the register once the unit is free, prints the
// terminal's slip on it once and lets it go. The terminal is asked once, the row written once.
TEST_P(Vm8117Conversation, APaymentWaitingForTheRegistersUnitIsPaidByTheDeviceMadeNext) {
    Vm8117Register& reg = Linked(true, {{"vm8117.unit_retries", 100000000}, {"eqenum.finish", 1000}});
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

// Two VM 8119 rows on UDP swap their addresses and ports while one register is being paid by card
// and its tax-office unit keeps it busy (it answers 32, and is asked again), the rows rebuilt in
// either order. One device at a time on a register's line, live or ending: the device made for the
// other row on the paying register's line opens no socket while the paying row's device is there
// (rebuilt first, it would otherwise take the register's answers from beside the live device), so
// the register's answers reach the device that asked; the register is paid once and let go, and
// the EQ_UPDATE answers. The device of each row then serves the register on the row's new line.
TEST_P(Vm8117Conversation, TwoNetworkRowsSwappingLinesMidPaymentNeverShareARegister) {
    const struct {
        const char* name;
        int paying, other;
        bool payingFirst;   // the row leaving the paying register's line is rebuilt first
    } orders[] = {{"the paying row first", 61, 62, true}, {"the row moving onto the paying line first", 63, 64, false}};
    std::vector<std::pair<Vm8117Register*, Vm8117Register*>> pairs;
    for (const auto& o : orders) {
        Vm8117Register* made[2] = {};
        for (int i = 0; i < 2; ++i) {
            const int eqId = i == 0 ? o.paying : o.other;
            auto owned = std::make_unique<Vm8117Register>(true, eqId);
            made[i] = owned.get();
            registers.emplace_back(Format("VM 8119 %d", eqId), std::move(owned));
            made[i]->Add(*this);
            ASSERT_FALSE(HasFatalFailure());
        }
        pairs.emplace_back(made[0], made[1]);
    }
    ShortenTimeouts({{"vm8117.unit_retries", 100000000}, {"eqenum.finish", 30000}});
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (auto& [paying, other] : pairs) {
        paying->Link(*this);
        other->Link(*this);
    }
    ASSERT_FALSE(HasFatalFailure());

    const auto moveTo = [&](int eqId, const FamilyRow& line) {
        ASSERT_TRUE(Db().Exec(Format("UPDATE equipment SET parity = %d, dataBit = %d, stopBit = %d, flowControl = %d,"
                                     " baudRate = %d WHERE eqId = %d", line.parity, line.dataBit, line.stopBit,
                                     line.flowControl, line.baudRate, eqId)));
    };
    for (size_t i = 0; i < std::size(orders); ++i) {
        SCOPED_TRACE(orders[i].name);
        Vm8117Register& paying = *pairs[i].first;
        Vm8117Register& other = *pairs[i].second;
        sim::Vm8117Sim& unit = paying.Sim();
        unit.SetUnitBusy(true);
        ASSERT_EQ(paying.Step(CardStep(2500)), kJobStarted);
        const size_t sent = PaymentsSent(unit);
        ASSERT_TRUE(WaitFor([&] { return PaymentsSent(unit) >= sent + 2; }, 10s, 2ms)) << "the register is not asked to be paid";

        moveTo(paying.EqId(), other.Row());
        moveTo(other.EqId(), paying.Row());
        std::future<std::string> first;
        if (orders[i].payingFirst) first = UpdateWhileHeld(paying.EqId());
        EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", other.EqId())), "OK:");
        const std::shared_ptr<ICashReg> waiting = Device(other.EqId());
        ASSERT_TRUE(waiting && waiting->GetServerSocket());
        EXPECT_FALSE(waiting->GetServerSocket()->open) << "a second socket to the paying register";
        EXPECT_EQ(Reply(Format("GET_HISTORY:%d", other.EqId())), Format("ERROR:Оборудование %d не работает.", other.EqId()));
        if (!orders[i].payingFirst) first = UpdateWhileHeld(paying.EqId());

        unit.SetUnitBusy(false);
        // A guard against a hang only: the register's answers must reach the device that asks.
        ASSERT_EQ(first.wait_for(sim::Scaled(20s)), std::future_status::ready) << "the paying device never heard the register";
        EXPECT_EQ(first.get(), "OK:");
        const sim::Vm8117State st = unit.State();
        ASSERT_EQ(st.payments.size(), 1u);
        EXPECT_EQ(st.payments.back(), std::make_pair(kCard, 2500u));
        EXPECT_EQ(st.eights, 1) << "the register was not let go";
        EXPECT_EQ(paying.Terminal().Requests().size(), 1u);
        EXPECT_EQ(paying.Recorded(*this), 1);

        // Each register is served by the row now on its line (whose device tells its number), and
        // pays through that row's terminal.
        EXPECT_TRUE(WaitFor([&] { return waiting->GetServerSocket()->open.load(); }, 10s, 5ms));
        other.Link(*this, paying.Factory());
        paying.Link(*this, other.Factory());
        EXPECT_EQ(paying.Step(CardStep(1000)), kJobStarted);
        EXPECT_TRUE(paying.Paid(2, 1000));
        EXPECT_EQ(other.Terminal().Requests().size(), 1u);
        EXPECT_EQ(other.Step(CardStep(1500)), kJobStarted);
        EXPECT_TRUE(other.Paid(1, 1500));
        EXPECT_EQ(paying.Terminal().Requests().size(), 2u);
    }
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

namespace {

constexpr char kDropped[] = "незавершенный обмен с регистратором сброшен";

// The VM 8119 on COM51 pays 25.00 by card while the test changes its row; the terminal holds its
// answer (an approval or a refusal) until the EQ_UPDATE waits for the payment. However the row
// changes (deleted, another type, another port), the device that took the answer tells its own
// register on its own line before it ends: paid by card and let go (03 08), or shown the refusal
// and let go. The terminal is asked once and the row written once; nothing in the middle is
// dropped. The register on the new port pays on its own, untouched by the other's payment.
TEST_P(Vm8117Conversation, TheRegisterIsToldItsPaymentWhateverEndsItsDevice) {
    // The terminal answers when the test lets it: the server's wait for it must not end first,
    // however slow the run (ThreadSanitizer under load).
    Vm8117Register& reg = Linked(false, {{"trpos.answer_margin", 60000}});
    ASSERT_FALSE(HasFatalFailure());
    sim::Vm8117Sim& sim = reg.Sim();
    auto moved = OpenSerialPty("COM52");
    ASSERT_TRUE(moved);
    sim::Vm8117Sim other(*moved);
    other.SetWidths(24, 16);
    WatchViolations(other.ViolationRecord());
    const int eqId = reg.EqId();
    struct Change {
        const char* name;
        std::string sql;
    };
    const Change changes[] = {
        {"row deleted", Format("DELETE FROM equipment WHERE eqId = %d", eqId)},
        {"type changed", Format("UPDATE equipment SET eqType = 41 WHERE eqId = %d", eqId)},
        {"port moved", Format("UPDATE equipment SET portNumber = 'COM52' WHERE eqId = %d", eqId)},
    };
    for (const Change& change : changes) {
        for (const bool approved : {true, false}) {
            SCOPED_TRACE(std::string(change.name) + (approved ? ", approved" : ", refused"));
            const sim::Vm8117State before = sim.State();
            const size_t requests = reg.Terminal().Requests().size();
            const long rows = reg.Recorded(*this);
            const size_t logged = LogText().size();
            PayHeld(reg, approved);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(Db().Exec(change.sql));
            std::future<std::string> update = UpdateWhileHeld(eqId);
            reg.Terminal().Gate().Release();
            EXPECT_EQ(update.get(), "OK:");

            // Told on its own line before its device ended.
            const sim::Vm8117State st = sim.State();
            EXPECT_EQ(st.eights, before.eights + 1) << "the register was not let go";
            ExpectTold(before, st, approved);
            EXPECT_EQ(reg.Terminal().Requests().size(), requests + 1);
            EXPECT_EQ(reg.Recorded(*this), rows + (approved ? 1 : 0));
            EXPECT_EQ(LogText().find(kDropped, logged), std::string::npos) << "a drop logged";

            if (change.name == std::string("port moved")) {
                // The register on the new port pays on its own; the old one hears nothing more.
                const sim::Vm8117State paid = other.State();
                // Its step is refused (asked again) until the device made there has heard who it is.
                uint8_t flags = 0;
                WaitFor([&] {
                    const size_t n = other.Replies().size();
                    other.Ask(3, CardStep(1000));
                    flags = other.WaitReplies(n + 1) ? uint8_t(other.Replies()[n][2]) : 0xEE;
                    return flags != kRefusedStep;
                }, 5s, 20ms);
                EXPECT_EQ(flags, kJobStarted);
                EXPECT_TRUE(WaitFor([&] { return other.State().eights == paid.eights + 1; }, 10s, 5ms));
                ASSERT_EQ(other.State().payments.size(), paid.payments.size() + 1);
                EXPECT_EQ(other.State().payments.back(), std::make_pair(kCard, 1000u));
                EXPECT_EQ(reg.Terminal().Requests().size(), requests + 2);
                EXPECT_EQ(sim.State().eights, st.eights);
            }
            // The row as it was, and its device made again.
            if (change.name == std::string("row deleted")) AddEquipment(reg.Row());
            ASSERT_TRUE(Db().Exec(Format("UPDATE equipment SET eqType = 51, portNumber = 'COM51' WHERE eqId = %d", eqId)));
            ASSERT_EQ(Reply(Format("EQ_UPDATE:%d", eqId)), "OK:");
            reg.Link(*this);
            ASSERT_FALSE(HasFatalFailure());
        }
    }
}

// The terminal answers a payment only after the EQ_UPDATE gave up waiting for it (its bound,
// shortened here): the update answers within its bound, and the device made next refuses the
// register's next payment step while the job of the one before still runs, so the terminal is never
// asked twice. What that job could not tell the register over its closed line (the refusal, or the
// approval and the payment), the device made next tells; then the register pays on its own.
TEST_P(Vm8117Conversation, AnOutcomeThatCameAfterTheRebuildsBoundReachesTheRegister) {
    // The terminal holds its answer until the test lets it go, however slow the steps before.
    Vm8117Register& reg = Linked(false, {{"eqenum.finish", 300}, {"trpos.answer_margin", 60000}});
    ASSERT_FALSE(HasFatalFailure());
    sim::Vm8117Sim& sim = reg.Sim();
    for (const bool approved : {false, true}) {
        SCOPED_TRACE(approved ? "approved" : "refused");
        const sim::Vm8117State before = sim.State();
        const size_t requests = reg.Terminal().Requests().size();
        const long rows = reg.Recorded(*this);
        PayHeld(reg, approved);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
        reg.Link(*this);
        EXPECT_EQ(reg.Step(CardStep(1000)), 2) << "a second payment while the first is on the terminal";
        reg.Terminal().Gate().Release();

        ASSERT_TRUE(WaitFor([&] { return sim.State().eights == before.eights + 1; }, 10s, 5ms)) << "not told";
        ExpectTold(before, sim.State(), approved);
        EXPECT_EQ(reg.Terminal().Requests().size(), requests + 1);
        EXPECT_EQ(reg.Recorded(*this), rows + (approved ? 1 : 0));
        // The register pays on its own once the job before has ended.
        ASSERT_TRUE(WaitFor([&] { return reg.Step(CardStep(1000)) == kJobStarted; }, 5s, 20ms));
        EXPECT_TRUE(WaitFor([&] { return sim.State().eights == before.eights + 2; }, 10s, 5ms));
        EXPECT_EQ(sim.State().payments.back(), std::make_pair(kCard, 1000u));
        EXPECT_EQ(reg.Terminal().Requests().size(), requests + 2);
        // That job's last steps (its row) are done before the next round pays.
        ASSERT_TRUE(WorksEnded(reg.EqId()));
    }
}

// The VM 8119 pays 25.00 by card, which the terminal holds; its cable goes to another row's port
// within the span of its last message (both lines heard at once, by the clock) or past it, the port
// it left gone or (`lineDies` false) still open with nothing on it, its device serving on. The
// device there hears its number and goes on with its conversation, since the register's payment
// runs on it: once the terminal approves and the old line has been silent past the span (the span
// made short once the new line heard the number), the register is paid and let go on its new line
// once, the terminal asked once, its row written once, and nothing taken for a second register.
class Vm8119Moving : public Vm8117Conversation {
protected:
    void MovedDuringPayment(bool pastSpan, bool lineDies = true) {
        ShortenTimeouts({{"register.twin", pastSpan ? kTwinSpanMs : 60000}});
        Vm8117Register& reg = Linked(false);
        ASSERT_FALSE(HasFatalFailure());
        constexpr int kOther = 52;
        auto line = OpenSerialPty("COM52");
        ASSERT_TRUE(line);
        FamilyRow row = reg.Row();
        row.eqId = kOther;
        row.portNumber = "COM52";
        AddEquipment(row);
        EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kOther)), "OK:");
        const size_t requests = reg.Terminal().Requests().size();
        PayHeld(reg, true);
        ASSERT_FALSE(HasFatalFailure());
        reg.MoveCable(*this, std::move(line), pastSpan, lineDies);
        const std::string known = Format("OK:%08u\t1", reg.Factory());
        ASSERT_TRUE(WaitFor([&] { return Command(Format("GET_INFO:%d", kOther)).rfind(known, 0) == 0; }, 10s, 20ms));
        // Within a long span the old line may still be the first of two registers: the rest waits
        // for its silence past the span.
        ShortTwinSpan();
        const sim::Vm8117State before = reg.Sim().State();
        reg.Terminal().Gate().Release();
        ASSERT_TRUE(WaitFor([&] { return reg.Sim().State().eights == before.eights + 1; }, 20s, 5ms))
            << "not told on its new line";
        ExpectTold(before, reg.Sim().State(), true);
        ASSERT_TRUE(WorksEnded(reg.EqId()));
        EXPECT_EQ(reg.Sim().State().eights, before.eights + 1) << "told twice";
        EXPECT_EQ(reg.Terminal().Requests().size(), requests + 1);
        EXPECT_EQ(reg.Recorded(*this), 1);
        EXPECT_EQ(Occurrences(LogText(), "отвечает на двух линиях"), 0u);
    }
};
SQL_BACKENDS(Vm8119Moving);

TEST_P(Vm8119Moving, AVm8119MovedWithinTheSpanWhileItsPaymentRunsIsToldThereOnce) { MovedDuringPayment(false); }
TEST_P(Vm8119Moving, AVm8119MovedPastTheSpanWhileItsPaymentRunsIsToldThereOnce) { MovedDuringPayment(true); }
TEST_P(Vm8119Moving, AVm8119MovedWithinTheSpanFromALineLeftOpenWhileItsPaymentRunsIsToldThereOnce) {
    MovedDuringPayment(false, false);
}

TEST_P(Vm8117Conversation, ARegisterBackOnAnotherDeviceFileIsToldItsPaymentOnceWhenThePortReopens) {
    BackOnAnotherDeviceFile(false);
}

TEST_P(Vm8117Conversation, ARegisterBackOnAnotherDeviceFileIsToldItsPaymentOnceWhenTheRowIsMadeAgain) {
    BackOnAnotherDeviceFile(true);
}

// A receipt whose client card (firmware 9) came before its first line, and a rebuild between them:
// the receipt's rows carry the client, and its close adds the total to the client's sums, as
// without the rebuild. A sale report the register says again with the same sequence number (it
// missed the ACK) after a rebuild is acknowledged and stored once.
TEST_P(Vm8117Conversation, TheReceiptsClientAndItsLastReportOutliveARebuild) {
    Vm8117Register& reg = WithClients();
    ASSERT_FALSE(HasFatalFailure());
    sim::Vm8117Sim& sim = reg.Sim();
    const int eqId = reg.EqId();
    const auto rows = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND %s", eqId, where.c_str()));
    };
    const auto update = [&] {
        EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", eqId)), "OK:");
        reg.Link(*this);
    };
    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuilt after the card" : "without a rebuild");
        const uint16_t seq = rebuild ? 10 : 1;
        const double accum = Db().Number("SELECT accumSumma FROM client WHERE code = '7777'");
        const long withClient = rows("clientCode = '7777'");
        const size_t acked = AcksOf(sim);
        sim.Report(seq, ClientCard("7777"));
        if (rebuild) {
            // The card reached the device before it goes: what still waits unread in the port then
            // is dropped with it (the register says it again, unacknowledged).
            ASSERT_TRUE(WaitFor([&] { return AcksOf(sim) > acked; }, 5s, 5ms)) << "the card was not acknowledged";
            update();
        }
        sim.Report(uint16_t(seq + 1), SaleLine("1234", 250, 1000, 250));
        sim.Report(uint16_t(seq + 2), Record(11, {{22, 250}}));
        sim.Report(uint16_t(seq + 3), Record(6, {{22, 250}}));
        EXPECT_TRUE(WaitFor([&] { return Db().Number("SELECT accumSumma FROM client WHERE code = '7777'") > accum; },
                            10s, 20ms)) << "the client's sums did not grow";
        EXPECT_DOUBLE_EQ(Db().Number("SELECT accumSumma FROM client WHERE code = '7777'"), accum + 2.5);
        EXPECT_EQ(rows("clientCode = '7777'") - withClient, 2) << "the sale and the payment carry the client";
    }

    const double stock = Db().Number("SELECT q FROM plu WHERE plu = '1234'");
    const long sales = rows("plu = '1234'");
    sim.Report(20, SaleLine("1234", 1250, 1000, 1250));
    ASSERT_TRUE(WaitFor([&] { return rows("plu = '1234'") == sales + 1; }, 10s, 20ms));
    update();
    const size_t acks = AcksOf(sim);
    sim.Report(20, SaleLine("1234", 1250, 1000, 1250));
    // The report after it is stored: the repeat before it has been dealt with.
    sim.Report(21, Record(12, {{22, 100}}));
    ASSERT_TRUE(WaitFor([&] { return rows("operationType = 2 AND summa = 1") == 1; }, 10s, 20ms));
    EXPECT_EQ(rows("plu = '1234'"), sales + 1) << "the repeat was stored again";
    EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), stock - 1);
    EXPECT_TRUE(WaitFor([&] { return AcksOf(sim) >= acks + 2; }, 5s, 5ms))
        << "the repeat and the report after it are acknowledged";
}

// The device made again asks the register who it is before the line's conversation (its number
// among it) goes on. A register that refuses to tell it (here) is not the line's register for it:
// a sale it reports waits while it is asked, and is stored, without a number, once it refused.
TEST_P(Vm8117Conversation, AReportOfARegisterThatDoesNotSayWhoItIsIsStoredWithoutANumber) {
    Vm8117Register& reg = Linked(false);
    ASSERT_FALSE(HasFatalFailure());
    reg.Sim().Refuse(3, 0, 11, 1000000);
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
    reg.Sim().Report(1, SaleLine("1234", 1250, 1000, 1250));
    const std::string sale = Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234'", reg.EqId());
    ASSERT_TRUE(WaitFor([&] { return Db().Count(sale) == 1; }, 10s, 20ms));
    EXPECT_EQ(Db().Count(sale + " AND (factoryNumber IS NULL OR factoryNumber = '')"), 1);
}

// The register refuses to say who it is to the device made again. It is served meanwhile as a
// register without a past: a cash payment is its own, not the refund of the payment number entered
// before, which stays kept for the register; the log says so once, however often it is asked. The
// link asks again at the pace of its idle tick, while the register talks too: once the register
// answers, the refund kept for it goes on, and the receipt it began meanwhile closes whole under
// its number.
TEST_P(Vm8117Conversation, ARegisterThatDoesNotSayWhoItIsIsServedWithoutItsPastAndAskedAgain) {
    Vm8117Register& reg = Linked(false);
    ASSERT_FALSE(HasFatalFailure());
    sim::Vm8117Sim& sim = reg.Sim();
    constexpr uint8_t kCash = 0;
    sim.Edit([](sim::Vm8117State& s) { s.status = 0xC010; });
    ASSERT_EQ(reg.Step(EnteredStep(5000)), kJobStarted);
    ASSERT_TRUE(WaitFor([&] { return sim.State().eights == 1; }, 10s, 5ms));
    sim.Edit([](sim::Vm8117State& s) { s.status = 0x8000; });

    sim.Refuse(3, 0, 11, 1000000);
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", reg.EqId())), "OK:");
    const std::string clock("\x03\x00", 2);
    const auto asked = [&] {
        const std::vector<std::string> commands = sim.Commands();
        return std::count(commands.begin(), commands.end(), clock);
    };
    // Refused once, and asked again twice since.
    const auto refusedFirst = asked();
    ASSERT_TRUE(WaitFor([&] { return asked() >= refusedFirst + 3; }, 10s, 5ms)) << "the register was not asked again";
    uint8_t flags = kRefusedStep;
    EXPECT_TRUE(WaitFor([&] { return (flags = reg.Step(CardStep(2500, kCash))) != kRefusedStep; }, 5s, 20ms));
    EXPECT_EQ(flags, 0) << "the register was told the refund kept for another";
    EXPECT_TRUE(reg.Terminal().Requests().empty());
    EXPECT_EQ(Occurrences(LogText(), Format("[EqEnum] Оборудование %d: регистратор не сообщил свой номер.", reg.EqId())),
              1u);
    const auto rows = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ", reg.EqId()) + where);
    };
    // A line sold while it still goes without its number stays open until the receipt closes.
    sim.Report(1, SaleLine("1234", 1250, 1000, 1250));
    ASSERT_TRUE(WaitFor([&] { return rows("sFlag IS NOT NULL AND (factoryNumber IS NULL OR factoryNumber = '')") == 1; },
                        10s, 20ms));

    sim.StopRefusing(3, 0);
    EXPECT_TRUE(WaitFor([&] { return reg.Step(CardStep(2500, kCash)) == kJobStarted; }, 10s, 20ms))
        << "the register's own refund did not come back once it said who it is";
    // The refund's job (refused on this terminal) lets the register go.
    EXPECT_TRUE(WaitFor([&] { return sim.State().eights == 2; }, 10s, 5ms));
    EXPECT_TRUE(reg.Terminal().Requests().empty()) << "a purchase instead of the refund";

    // The receipt closes once the register said who it is: every line of it is its own.
    sim.Report(2, SaleLine("1234", 1250, 1000, 1250));
    sim.Report(3, Record(11, {{22, 2500}}));
    sim.Report(4, Record(6, {{7, 93}, {22, 2500}}));
    const std::string mine = Format("ticketNumber = '93' AND sFlag IS NULL AND factoryNumber = '%08u'", reg.Factory());
    EXPECT_TRUE(WaitFor([&] { return rows(mine) >= 2; }, 10s, 20ms)) << "the receipt not closed";
    EXPECT_EQ(rows(mine), 3) << "the line sold before it said who it is not in its receipt";
    EXPECT_EQ(rows("sFlag IS NOT NULL"), 0) << "lines left open";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", reg.EqId())), 0);
}

// The register is silent when the device made again asks who it is, and that device goes before it
// answered: a sale the register reported meanwhile (acknowledged, and held for the answer) is
// stored once, without a number, not lost with the device.
TEST_P(Vm8117Conversation, AReportHeldForTheRegistersAnswerOutlivesItsDevice) {
    // The question stays unanswered until the device goes, however slow the steps before.
    Vm8117Register& reg = Linked(false, {{"vm8117.exchange", 60000}});
    ASSERT_FALSE(HasFatalFailure());
    sim::Vm8117Sim& sim = reg.Sim();
    const std::string update = Format("EQ_UPDATE:%d", reg.EqId());
    sim.Inject(sim::Fault::Silent, -1);
    EXPECT_EQ(Reply(update), "OK:");
    const size_t acked = AcksOf(sim);
    sim.Report(1, SaleLine("1234", 1250, 1000, 1250));
    ASSERT_TRUE(WaitFor([&] { return AcksOf(sim) > acked; }, 5s, 5ms)) << "the sale was not acknowledged";
    EXPECT_EQ(Reply(update), "OK:");
    sim.ClearFaults();
    reg.Link(*this);
    const std::string sale = Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234'", reg.EqId());
    EXPECT_TRUE(WaitFor([&] { return Db().Count(sale) == 1; }, 5s, 20ms)) << "the sale was lost";
    EXPECT_EQ(Db().Count(sale + " AND (factoryNumber IS NULL OR factoryNumber = '')"), 1);
}

// What the register asked for in a receipt ends with it: once a receipt is closed, the client it
// looked up is no longer printed on the next one (firmware 9); once a receipt is cancelled, the
// payment number entered in it no longer turns the next receipt's cash payment into a refund.
TEST_P(Vm8117Conversation, WhatAReceiptAskedForEndsWithIt) {
    Vm8117Register& reg = WithClients();
    ASSERT_FALSE(HasFatalFailure());
    sim::Vm8117Sim& sim = reg.Sim();
    const std::string sales = Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234'", reg.EqId());
    uint16_t seq = 1;
    // The receipt ends, and the next one begins with a sale (stored: the end before it was taken).
    const auto nextReceipt = [&](uint8_t end) {
        const long before = Db().Count(sales);
        sim.Report(seq++, Record(end, {{22, 1250}}));
        sim.Report(seq++, SaleLine("1234", 1250, 1000, 1250));
        ASSERT_TRUE(WaitFor([&] { return Db().Count(sales) == before + 1; }, 10s, 20ms));
    };
    // The register's answer to a step, once no job of the device runs.
    const auto step = [&](const std::string& record) {
        uint8_t flags = 2;
        WaitFor([&] { return (flags = reg.Step(record)) != 2; }, 5s, 20ms);
        return flags;
    };
    std::string comment(32, '\0');
    comment[0] = 13;

    sim.Ask(2, std::string("\x01", 1) + "7777" + std::string(9, '\0'));
    ASSERT_TRUE(sim.WaitReplies(1));
    EXPECT_EQ(step(comment), kJobStarted) << "the client looked up is printed in its receipt";
    ASSERT_TRUE(WaitFor([&] { return sim.Commands().back() == std::string("\x04\x06", 2); }, 5s));
    nextReceipt(6);
    EXPECT_EQ(step(comment), 0) << "the client of the receipt before was printed";

    constexpr uint8_t kCash = 0;
    sim.Edit([](sim::Vm8117State& s) { s.status = 0xC010; });
    ASSERT_EQ(step(EnteredStep(5000)), kJobStarted);
    ASSERT_TRUE(WaitFor([&] { return sim.State().eights == 1; }, 10s, 5ms));
    sim.Edit([](sim::Vm8117State& s) { s.status = 0x8000; });
    nextReceipt(5);
    EXPECT_EQ(step(CardStep(2500, kCash)), 0) << "a refund for the payment number of a cancelled receipt";
    EXPECT_TRUE(reg.Terminal().Requests().empty());
}

// The register on the line has a sale reported and the number of an earlier payment
// entered for its next one when another register takes its place on the cable, and the row is
// saved or the table reloaded. The device made next asks the register its clock and number as at
// its start; another one starts afresh: its first report, numbered as the old one's last, is
// stored with its own number, and its cash payment is its own, not the refund the old one was
// owed, which stays kept for the old register until the stop drops it (logged).
TEST_P(Vm8117Conversation, AReplacedRegisterIsAskedWhoItIsAndIsOwedNothingOfTheOldOne) {
    Vm8117Register& reg = Linked(false);
    ASSERT_FALSE(HasFatalFailure());
    const auto sales = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND %s", reg.EqId(),
                                 where.c_str()));
    };
    constexpr uint8_t kCash = 0;
    const Renew roads[] = {Renew::Update, Renew::Reload};
    const uint32_t numbers[] = {87654321, 11223344};
    FamilyRow row = reg.Row();
    const size_t drops = DropsLogged();
    for (size_t i = 0; i < std::size(roads); ++i) {
        SCOPED_TRACE(i == 0 ? "EQ_UPDATE" : "reload");
        const long before = sales("1 = 1");
        const auto sequence = uint16_t(10 * (i + 1));
        reg.Sim().Report(sequence, SaleLine("1234", 1250, 1000, 1250));
        ASSERT_TRUE(WaitFor([&] { return sales("1 = 1") == before + 1; }, 10s, 20ms));
        reg.Sim().Edit([](sim::Vm8117State& s) { s.status = 0xC010; });
        ASSERT_EQ(reg.Step(EnteredStep(5000)), kJobStarted);
        ASSERT_TRUE(WaitFor([&] { return reg.Sim().State().eights == 1; }, 10s, 5ms));

        RenewRow(row, roads[i], [&] { reg.Replace(*this, numbers[i]); });
        reg.Link(*this, numbers[i]);
        ASSERT_FALSE(HasFatalFailure());
        reg.Sim().Report(sequence, SaleLine("1234", 1250, 1000, 1250));
        EXPECT_TRUE(WaitFor([&] { return sales(Format("factoryNumber = '%08u'", numbers[i])) == 1; }, 10s, 20ms))
            << "the new register's first report was taken for a repeat of the old one's";
        EXPECT_EQ(reg.Step(CardStep(2500, kCash)), 0) << "the new register was told the old one's refund";
        EXPECT_TRUE(reg.Terminal().Requests().empty());
        EXPECT_EQ(DropsLogged(), drops) << "what the old register was owed was dropped, not kept for it";
    }
    // Each register replaced on the cable kept what it was owed until the stop.
    StopTable();
    EXPECT_EQ(DropsLogged(), drops + std::size(roads));
}

// Register X reports a sale and pays 25.00 by card; the payment's job has told X the approval (on
// the terminal's row) but not yet ended (held there) when register Y takes X's serial line (the row
// saved, its bound letting the old device go) and reports a sale, its cash payment and the close of
// its receipt 42. X's sale stays open under its number for X, never in Y's receipt.
TEST_P(Vm8117Conversation, APaymentWrittenButNotEndedWhenAnotherRegisterClosesItsReceipt) {
    Vm8117Register& reg = Linked(false, {{"eqenum.finish", 300}});
    ASSERT_FALSE(HasFatalFailure());
    const int eqId = reg.EqId();
    const std::string x = Format("%08u", reg.Factory());
    const auto rows = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ", eqId) + where);
    };
    reg.Sim().Report(1, SaleLine("1234", 1250, 1000, 1250));
    ASSERT_TRUE(WaitFor([&] { return rows("sFlag IS NOT NULL AND factoryNumber = '" + x + "'") == 1; }, 10s, 20ms));
    PayHeld(reg, true);
    ASSERT_FALSE(HasFatalFailure());
    HoldPoint("work.written");
    reg.Terminal().Gate().Release();
    ASSERT_TRUE(WaitPointHeld("work.written")) << "the payment's job did not end";
    ASSERT_EQ(reg.Recorded(*this), 1) << "not approved";

    constexpr uint32_t y = 87654321;
    reg.Replace(*this, y);
    std::future<std::string> update = UpdateWhileHeld(eqId);
    ASSERT_EQ(update.wait_for(60s), std::future_status::ready) << "the rebuild waited past its bound";
    EXPECT_EQ(update.get(), "OK:");
    reg.Link(*this, y);
    ASSERT_FALSE(HasFatalFailure());
    reg.Sim().Report(1, SaleLine("1234", 1250, 1000, 1250));
    reg.Sim().Report(2, Record(11, {{22, 1250}}));
    reg.Sim().Report(3, Record(6, {{7, 42}, {22, 1250}}));
    ASSERT_TRUE(WaitFor([&] { return rows("ticketNumber = '42' AND sFlag IS NULL") >= 2; }, 10s, 20ms));
    ReleasePoint("work.written");
    ASSERT_TRUE(WorksEnded(eqId));
    EXPECT_EQ(rows("ticketNumber = '42' AND factoryNumber <> '87654321'"), 0) << "Y's receipt took rows of X";
    EXPECT_EQ(rows("ticketNumber = '42'"), 2) << "Y's sale and payment";
    EXPECT_EQ(rows("factoryNumber = '" + x + "' AND sFlag IS NOT NULL"), 1) << "X's sale, left open for it";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", eqId)), 0);
    EXPECT_EQ(rows("sFlag IS NOT NULL AND factoryNumber <> '" + x + "'"), 0) << "a row left open";
}

// Register X has a sale open and pays 25.00 by card; the terminal holds its answer while register Y
// takes X's place on the cable and says its number to the row's device made again. The approval
// that then comes is logged at once, with its amount and row, and none of it goes into Y's receipt:
// Y's sale and cash payment close it alone, its total right, and X's sale stays open for X.
// X back on the cable is told its approval, the terminal asked once.
TEST_P(Vm8117Conversation, AnApprovalArrivingOnceAnotherRegisterSaidItsNumberIsLoggedAndKeptOutOfItsReceipt) {
    Vm8117Register& reg = Linked(false, {{"eqenum.finish", 300}, {"trpos.answer_margin", 60000}});
    ASSERT_FALSE(HasFatalFailure());
    const int eqId = reg.EqId();
    const std::string x = Format("%08u", reg.Factory()), y = "87654321";
    const auto rows = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND %s", eqId, where.c_str()));
    };
    reg.Sim().Report(1, SaleLine("1234", 1250, 2000, 2500));
    ASSERT_TRUE(WaitFor([&] { return rows("sFlag IS NOT NULL AND factoryNumber = '" + x + "'") == 1; }, 10s, 10ms));
    const size_t requests = reg.Terminal().Requests().size();
    const long recorded = reg.Recorded(*this);
    PayHeld(reg, true);
    ASSERT_FALSE(HasFatalFailure());

    FamilyRow row = reg.Row();
    RenewRow(row, Renew::Update, [&] { reg.Replace(*this, 87654321); });
    reg.Link(*this, 87654321);
    ASSERT_FALSE(HasFatalFailure());
    const std::string dropped = Format("[EqEnum] Оборудование %d: одобренная оплата картой на сумму 25.00", eqId);
    EXPECT_EQ(Occurrences(LogText(), dropped), 0u) << "logged before it was approved";
    reg.Terminal().Gate().Release();
    // The job runs on in the conversation of the device that began it.
    ASSERT_TRUE(WaitFor([&] { return reg.Recorded(*this) == recorded + 1; }, 10s, 5ms)) << "X's payment not approved";
    EXPECT_TRUE(WaitFor([&] { return Occurrences(LogText(), dropped) == 1; }, 10s, 5ms))
        << "the approval not logged once its payment ended";

    reg.Sim().Report(1, SaleLine("1234", 1250, 1000, 1250));
    reg.Sim().Report(2, Record(11, {{22, 1250}}));
    reg.Sim().Report(3, Record(6, {{7, 77}, {22, 1250}}));
    const std::string mine = "ticketNumber = '77'";
    EXPECT_TRUE(WaitFor([&] { return rows(mine + " AND sFlag IS NULL") >= 2; }, 10s, 10ms)) << "Y's receipt not closed";
    EXPECT_EQ(rows(mine), 2) << "Y's receipt took rows of X";
    EXPECT_EQ(rows(mine + " AND factoryNumber = '" + y + "'"), 2);
    EXPECT_EQ(rows("factoryNumber = '" + x + "' AND sFlag IS NOT NULL"), 1) << "X's sale, left open for it";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", eqId)), 0)
        << "Y's receipt's total did not match its rows";

    // X back on its cable: told its approval there, once.
    const sim::Vm8117State before = reg.Sim().State();
    RenewRow(row, Renew::Update, [&] { reg.Replace(*this, reg.Factory()); });
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] { return reg.Sim().State().eights == before.eights + 1; }, 10s, 5ms)) << "X not told";
    ExpectTold(before, reg.Sim().State(), true);
    EXPECT_EQ(reg.Terminal().Requests().size(), requests + 1) << "the terminal was asked again";
    EXPECT_EQ(Occurrences(LogText(), dropped), 1u);
}

// Two VM 8119 on UDP ports of their own giving one factory number, each numbering its reports
// from 1: the second says its number just after the first one's report (the first, busy, would not
// say its number again if asked), so its device hears it while the first one's register speaks and
// serves it on a conversation of its own. Every report of both is stored once on its row (none
// taken for a repeat of the other register's of the same number), neither is asked its number
// again and again, and the log names both lines once.
TEST_P(Vm8117Conversation, TwoRegistersWithOneNumberOnTwoPortsHaveEveryReportStored) {
    constexpr uint32_t kShared = 55555555;
    // At once on a loaded machine too.
    ShortenTimeouts({{"register.twin", 60000}});
    std::vector<Vm8117Register*> regs;
    for (int eqId : {61, 62}) {
        auto owned = std::make_unique<Vm8117Register>(true, eqId);
        regs.push_back(owned.get());
        registers.emplace_back("VM 8119", std::move(owned));
        regs.back()->Add(*this);
        ASSERT_FALSE(HasFatalFailure());
        regs.back()->Sim().Edit([](sim::Vm8117State& s) { s.factory = kShared; });
    }
    const auto report = [&](Vm8117Register& reg, uint16_t sequence) {
        const auto acks = [&] {
            const std::string sent = reg.Sim().ControlBytes();
            return std::count(sent.begin(), sent.end(), '\x06');
        };
        const auto before = acks();
        reg.Sim().Report(sequence, SaleLine("1234", 1250, 1000, 1250));
        EXPECT_TRUE(WaitFor([&] { return acks() > before; }, 10s, 5ms))
            << "report " << sequence << " of row " << reg.EqId() << " not acknowledged on its line";
    };
    constexpr uint8_t kRefused = 11;
    regs[1]->Sim().Refuse(3, 0, kRefused, 1000000);
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    regs[0]->Link(*this, kShared);
    ASSERT_FALSE(HasFatalFailure());
    report(*regs[0], 1);
    regs[0]->Sim().Refuse(3, 0, kRefused, 1000000);
    regs[1]->Sim().StopRefusing(3, 0);
    regs[1]->Link(*this, kShared);
    ASSERT_FALSE(HasFatalFailure());
    report(*regs[1], 1);
    regs[0]->Sim().StopRefusing(3, 0);
    for (uint16_t sequence = 2; sequence <= 3; ++sequence)
        for (Vm8117Register* reg : regs) report(*reg, sequence);
    for (Vm8117Register* reg : regs) {
        const std::string sales = Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234'", reg->EqId());
        EXPECT_TRUE(WaitFor([&] { return Db().Count(sales) >= 3; }, 10s, 20ms)) << "row " << reg->EqId();
        EXPECT_EQ(Db().Count(sales), 3) << "row " << reg->EqId();
    }
    // Quiet for many ticks: the number is not asked again on either port.
    const auto asked = [&] {
        size_t n = 0;
        for (Vm8117Register* reg : regs) n += CountOf(reg->Sim().Commands(), std::string("\x03\x00", 2));
        return n;
    };
    const size_t before = asked();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(asked(), before);
    EXPECT_EQ(Occurrences(LogText(), "регистратор 55555555 отвечает на двух линиях"), 1u);
}

}  // namespace

namespace {

// A VM 8119 on a serial line whose receipt rows stay open until its end record; the device asks
// its factory number ("%08u" on the rows) at its start.
class Vm8119OpenRows final : public OpenRowsRegister {
public:
    explicit Vm8119OpenRows(int eqId = 51, const char* port = "COM51") {
        m_row.eqId = eqId;
        m_row.eqType = 51;
        m_row.portNumber = port;
    }
    std::unique_ptr<OpenRowsRegister> Twin() const override { return std::make_unique<Vm8119OpenRows>(151, "COM151"); }
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override {
        return {"00130001", "00130002", "00130003", "00130004", "00130005"};
    }
    std::string LogPrefix(const std::string& number) const override { return "[ВМ 8119 (" + number + ")]"; }
    std::string Zeros() const override { return "00000000"; }
    long ClosedRows() const override { return 2; }
    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"vm8117.exchange", 1000}, {"vm8117.socket", 1000}, {"vm8117.tick", 100},
                           {"vm8117.retry", 20}, {"vm8117.line_free", 2000}});
        m_pty = t.AddSerialRegister(m_row);
        ASSERT_TRUE(m_pty);
        PutOnCable(t, Numbers()[0]);
    }
    // The device has the register's number.
    bool Identified(FinishTest& t) override { return t.RegisterKnown(m_row.eqId, m_number); }
    void PutOnCable(FinishTest& t, const std::string& number) override {
        m_number = number;
        m_sim.reset();  // one reader on the line at a time
        // Who it is from the first byte it reads: a device made again asks as it opens the line.
        sim::Vm8117State state;
        state.factory = uint32_t(std::stoul(number));
        m_sim = std::make_unique<sim::Vm8117Sim>(*m_pty, std::move(state), 24, 16);
        t.WatchViolations(m_sim->ViolationRecord());
    }
    bool GoesOnWhenPutBack() const override { return true; }
    bool Replugs() const override { return true; }
    const char* AskedPoint() const override { return "vm8117.asked"; }
    void Unplug(FinishTest&) override { Unplugged(m_sim, *m_pty); }
    void Replug(FinishTest& t, std::unique_ptr<sim::PtyPair> file) override {
        m_pty = std::move(file);
        PutOnCable(t, m_number);
    }
    bool PaysBeforeItsClose() const override { return true; }
    // Its report of a receipt's opening (4).
    bool SaysItBeginsAReceipt() const override { return true; }
    void BeginReceipt(FinishTest&) override { m_sim->Report(++m_sequence, Record(4)); }
    // Its payment record read before anything else goes on.
    bool Pay(FinishTest& t, long kopecks) override {
        const std::string paid = "sFlag IS NOT NULL AND operationType = 4";
        const long before = t.HistoryRows(m_row.eqId, paid);
        m_sim->Report(++m_sequence, Record(11, {{22, uint32_t(kopecks)}}));
        return WaitFor([&] { return t.HistoryRows(m_row.eqId, paid) > before; }, 10s, 10ms);
    }
    bool CloseWithTotal(FinishTest&, int ticket, long kopecks) override {
        m_sim->Report(++m_sequence, Record(6, {{7, uint32_t(ticket)}, {22, uint32_t(kopecks)}}));
        return true;
    }
    bool Sell(FinishTest&, int quantity) override {
        m_sim->Report(++m_sequence, SaleLine("1234", 1250, 1000 * uint32_t(quantity), 1250 * uint32_t(quantity)));
        return true;
    }
    // Paid in cash.
    bool SellAndClose(FinishTest& t, int ticket, long kopecks) override {
        Sell(t, 1);
        m_sim->Report(++m_sequence, Record(11, {{22, uint32_t(kopecks)}}));
        m_sim->Report(++m_sequence, Record(6, {{7, uint32_t(ticket)}, {22, uint32_t(kopecks)}}));
        return true;
    }
    // Any receipt record of the register's.
    void Report(const std::string& record) { m_sim->Report(++m_sequence, record); }

private:
    FamilyRow m_row;
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<sim::Vm8117Sim> m_sim;
    std::string m_number;
    uint16_t m_sequence = 0;
};
const OpenRowsCaseRegistrar g_openRows("VM 8119", [] { return std::make_unique<Vm8119OpenRows>(); });

// A receipt record in its full form, dated by the register's clock: 14.03 of year 20`year`, 12:30.
std::string Dated(std::string record, int year) {
    record.resize(80, '\0');
    const int fields[] = {14, 3, year, 12, 30, 0};
    for (size_t i = 0; i < 6; ++i) record[34 + i] = char((fields[i] / 10) << 4 | fields[i] % 10);
    return record;
}

// A receipt's day is counted on the server's clock, not on a register's: a VM 8119's full records
// carry its own. Ten minutes before the server's midnight register X, its clock years behind,
// leaves two milks open, and register Y, its clock years ahead, one milk and its payment; register Z
// takes the cable and sells a milk: both receipts stay open, their stock taken. Past midnight Z's
// next milk leaves them open too: the date turning is no bound. A whole day after their last write
// Z's next milk settles them before it is stored, once: X's voided (its rows gone, its milks back,
// one event 2 under its number, logged once), Y's, whose money was taken, closed as it stands under
// its number. Z's receipt is its own three milks and payment, and its next milk settles nothing
// more.
TEST_P(FinishTest, AVm8119ReceiptLeftOpenIsSettledOnTheServersDayNotOnTheRegistersClock) {
    Vm8119OpenRows reg;
    FamilyRow& row = reg.Row();
    ASSERT_TRUE(Db().Exec("UPDATE plu SET q = 100 WHERE plu = '1234'"));
    reg.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(reg.Identified(*this));
    MoveServerClockShortOfMidnight(600);

    const std::vector<std::string> numbers = reg.Numbers();
    const std::string x = numbers.at(0), y = numbers.at(1), z = numbers.at(2);
    const auto rows = [&](const std::string& n, const char* where) {
        return HistoryRows(row.eqId, "factoryNumber = '" + n + "' AND " + where);
    };
    const auto stock = [&] { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const auto voids = [&](const std::string& n) {
        return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2 AND factoryNumber = '%s'",
                                 row.eqId, n.c_str()));
    };
    const auto onCable = [&](const std::string& n) {
        RenewRow(row, Renew::Update, [&] { reg.PutOnCable(*this, n); });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(reg.Identified(*this));
    };
    const std::string voided = reg.LogPrefix(z) + " Незакрытый чек регистратора " + x +
                               " аннулирован: регистратор не обращался к нему сутки.";
    const std::string closed = reg.LogPrefix(z) + " Незакрытый чек регистратора " + y +
                               " с оплатой закрыт: регистратор не обращался к нему сутки.";

    reg.Report(Dated(SaleLine("1234", 1250, 2000, 2500), 24));
    ASSERT_TRUE(WaitFor([&] { return rows(x, "sFlag IS NOT NULL AND hDate IS NOT NULL") == 1; }, 10s, 10ms));
    onCable(y);
    reg.Report(Dated(SaleLine("1234", 1250, 1000, 1250), 99));
    reg.Report(Dated(Record(11, {{22, 1250}}), 99));
    ASSERT_TRUE(WaitFor([&] { return rows(y, "sFlag IS NOT NULL AND hDate IS NOT NULL") == 2; }, 10s, 10ms));
    onCable(z);
    ASSERT_TRUE(reg.Sell(*this, 1));
    ASSERT_TRUE(WaitFor([&] { return rows(z, "sFlag IS NOT NULL") == 1; }, 10s, 10ms));
    EXPECT_EQ(rows(x, "sFlag IS NOT NULL"), 1) << "X's receipt settled before midnight";
    EXPECT_EQ(rows(y, "sFlag IS NOT NULL"), 2) << "Y's receipt settled before midnight";
    EXPECT_DOUBLE_EQ(stock(), 96);

    MoveServerClock(660);   // ten minutes past midnight
    ASSERT_TRUE(reg.Sell(*this, 1));
    ASSERT_TRUE(WaitFor([&] { return rows(z, "sFlag IS NOT NULL") == 2; }, 10s, 10ms));
    EXPECT_EQ(rows(x, "sFlag IS NOT NULL"), 1) << "X's receipt settled at midnight";
    EXPECT_EQ(rows(y, "sFlag IS NOT NULL"), 2) << "Y's receipt settled at midnight";
    EXPECT_EQ(voids(x), 0);
    EXPECT_DOUBLE_EQ(stock(), 95);

    MoveServerClock(86400);   // a day after their last write
    ASSERT_TRUE(reg.Sell(*this, 1));
    ASSERT_TRUE(WaitFor([&] { return rows(z, "sFlag IS NOT NULL") == 3; }, 10s, 10ms));
    EXPECT_EQ(rows(x, "1 = 1"), 0) << "X's receipt not voided";
    EXPECT_EQ(voids(x), 1);
    EXPECT_EQ(rows(y, "sFlag IS NOT NULL"), 0) << "Y's receipt not closed";
    EXPECT_EQ(rows(y, "sFlag IS NULL"), 2) << "Y's rows";
    EXPECT_EQ(voids(y), 0);
    EXPECT_DOUBLE_EQ(stock(), 96) << "X's milks not given back once, or Y's given back";

    ASSERT_TRUE(reg.Pay(*this, 3750));
    ASSERT_TRUE(reg.CloseWithTotal(*this, 801, 3750));
    const std::string mine = "ticketNumber = '" + reg.Ticket(801) + "'";
    EXPECT_TRUE(WaitFor([&] { return rows(z, (mine + " AND sFlag IS NULL").c_str()) == 4; }, 10s, 10ms))
        << "Z's receipt is its three milks and payment";
    EXPECT_EQ(HistoryRows(row.eqId, mine), 4);
    ASSERT_TRUE(reg.Sell(*this, 1));
    ASSERT_TRUE(WaitFor([&] { return rows(z, "sFlag IS NOT NULL") == 1; }, 10s, 10ms));
    EXPECT_DOUBLE_EQ(stock(), 95);
    EXPECT_EQ(voids(x), 1);
    EXPECT_EQ(rows(y, "1 = 1"), 2);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", row.eqId)), 0)
        << "Z's total found wrong";
    EXPECT_EQ(Occurrences(LogText(), voided), 1u);
    EXPECT_EQ(Occurrences(LogText(), closed), 1u);
    StopTable();
}

}  // namespace
