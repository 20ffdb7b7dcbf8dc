// The BST-001F register on a serial line: the sold goods row of a goods request is written only
// when the register acknowledges the answer. In the table that row's write is held while the
// device is made again; apart, the register keeps its ACK (busy) across the rebuild, which does
// not wait for it.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <future>

#include "common/format.h"
#include "tests/sim/bst001f/bst001f_sim.h"
#include "tests/sim/posintellect/posintellect_sim.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 12;
constexpr int kVideoId = 112;
constexpr unsigned kNetNumber = 9;

// The register's row, on COM63.
FamilyRow Bst001Row() {
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 12;
    row.mode = 1;
    row.netNumber = kNetNumber;
    row.portNumber = "COM63";
    return row;
}

// The register's row and the pty behind its port; none when the pty could not be made.
std::unique_ptr<sim::PtyPair> AddBst001Row(FinishTest& t) {
    auto pty = t.OpenSerialPty("COM63");
    if (!pty) return nullptr;
    t.AddEquipment(Bst001Row());
    return pty;
}

class Bst001Register : public FinishRegister {
public:
    // eventMs: the silence before each poll.
    explicit Bst001Register(int eventMs = 200) : m_eventMs(eventMs) {}
    int EqId() const override { return kEqId; }
    sim::Bst001Sim& Sim() { return *reg; }
    sim::PtyPair& Line() { return *pty; }

    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"bst001f.event", m_eventMs}});
        pty = AddBst001Row(t);
        ASSERT_TRUE(pty);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::Bst001Sim>(*pty, kNetNumber);
        t.WatchViolations(reg->ViolationRecord());
    }

    // The ACK reaches the device, which holds in writing the sale row.
    void Begin(FinishTest& t) override {
        t.HoldHistory();
        held = Ask();
        ASSERT_TRUE(t.WaitHistoryHeld());
    }
    void Release(FinishTest& t) override { t.ReleaseHistory(); }
    // The goods answer reached the register, and its ACK the device: the row is written.
    bool Answered(FinishTest& t) override {
        return Found(held) && WaitFor([&] { return Recorded(t) == 1; }, 10s, 10ms);
    }
    long Recorded(FinishTest& t) override {
        return t.Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND summa = 12.5",
                                   kEqId));
    }
    bool ServedAgain(FinishTest& t) override {
        return Found(Ask()) && WaitFor([&] { return Recorded(t) == 2; }, 10s, 10ms);
    }

private:
    // A goods request of one 1234; its index among the answers.
    size_t Ask() {
        reg->Queue(Format("123456;%zu;1;1234;0;1;", ++requests));
        return requests - 1;
    }
    bool Found(size_t nth) {
        if (!reg->WaitAnswers(nth + 1)) return false;
        const std::string answer = reg->Answers()[nth];
        return answer.rfind("0;", 0) == 0 && answer.find(";1250;0;2;1;5;0;0;") != std::string::npos;
    }

    const int m_eventMs;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::Bst001Sim> reg;
    size_t requests = 0;
    size_t held = 0;
};

FinishCaseRegistrar g_bst001f("BST-001F, sale row written at the register's ACK",
                              [] { return std::make_unique<Bst001Register>(); });

}  // namespace

// The register keeps its ACK of a goods answer (busy) while its device is made again: the
// rebuild does not wait for it, and the ACK, taken by the device made next, writes the sale row
// once. Polls two seconds apart keep the ACK well inside the five after which the link stops
// waiting for it.
TEST_P(FinishTest, ABst001AckKeptAcrossARebuildWritesTheSaleRowOnce) {
    Bst001Register one(2000);
    one.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    sim::Bst001Sim& reg = one.Sim();

    const auto sold = [&] { return one.Recorded(*this); };
    reg.HoldNextAck();
    reg.Queue("123456;50;1;1234;0;1;");
    ASSERT_TRUE(reg.WaitAckHeld());
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    EXPECT_EQ(sold(), 0);
    reg.ReleaseAck();
    EXPECT_TRUE(WaitFor([&] { return sold() == 1; }, 10s, 10ms));
    // The next goods request is answered and its ACK writes its own row: the first was written
    // once.
    reg.Queue("123456;51;1;1234;0;1;");
    ASSERT_TRUE(reg.WaitAnswers(2));
    EXPECT_TRUE(WaitFor([&] { return sold() == 2; }, 10s, 10ms));
    EXPECT_EQ(sold(), 2);
    const auto rows = Db().Count(
        Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND plu = '1234' AND factoryNumber = '00123456'", kEqId));
    EXPECT_EQ(rows, 2) << "the row written by the device made next carries the register's number";
}

// The same ACK given late: it reaches the line as the third silence of the device made next ends
// ("bst001f.silence" held there; about 0.6 s after the save with the designed silence), within the
// register's own time-out, which counts the polls since the answer on both devices (the device that
// took the request counts at most its one silence while it ends). The device made next takes over
// the wait with the ACK, which writes the sale row once; the next request is served and sold once.
TEST_P(FinishTest, ABst001AckGivenLateAfterARebuildWritesTheSaleRowOnce) {
    Bst001Register one(2000);
    one.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(one.Line().WatchSlave());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    sim::Bst001Sim& reg = one.Sim();
    const auto sold = [&] { return one.Recorded(*this); };

    reg.HoldNextAck();
    reg.Queue("123456;50;1;1234;0;1;");
    ASSERT_TRUE(reg.WaitAckHeld());
    // The device made next polls every 50 ms; the one that took the request, every 2 s. Only the
    // device made next meets the silence point: it is armed while no device reads the line.
    ShortenTimeouts({{"bst001f.event", 50}});
    const char* const silence = "bst001f.silence";
    HoldPoint("eqenum.create");
    std::future<std::string> update = UpdateWhileHeld(kEqId);
    ASSERT_TRUE(WaitPointHeld("eqenum.create"));
    HoldPoint(silence);
    ReleasePoint("eqenum.create");
    ASSERT_EQ(update.get(), "OK:");
    for (int n = 1; n < 3; ++n) {
        ASSERT_TRUE(WaitPointHeld(silence)) << "silence " << n;
        StepPoint(silence);
    }
    ASSERT_TRUE(WaitPointHeld(silence));
    EXPECT_EQ(sold(), 0);
    reg.ReleaseAck();
    EXPECT_TRUE(WaitFor([&] { return one.Line().UnreadBySlave() > 0; }, 10s, 1ms)) << "the ACK on the line";
    ReleasePoint(silence);
    EXPECT_TRUE(WaitFor([&] { return sold() == 1; }, 10s, 10ms));
    reg.Queue("123456;51;1;1234;0;1;");
    ASSERT_TRUE(reg.WaitAnswers(2));
    EXPECT_TRUE(WaitFor([&] { return sold() == 2; }, 10s, 10ms));
    EXPECT_EQ(sold(), 2) << "the late ACK wrote its row twice";
    EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 98);
}

// The register says a free-price sale line again (same request number: it missed our
// acknowledgement) to the device made again meanwhile: the line is stored once.
TEST_P(FinishTest, ABst001SalesLineSaidAgainAfterARebuildIsStoredOnce) {
    Bst001Register one;
    one.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    sim::Bst001Sim& reg = one.Sim();

    const std::string line = "123456;40;0;1;10;1;";
    const auto sold = [&] {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND summa = 10", kEqId));
    };
    reg.Queue(line);
    ASSERT_TRUE(reg.WaitAnswers(1));
    ASSERT_TRUE(WaitFor([&] { return sold() == 1; }, 10s, 10ms));
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    reg.Queue(line);
    ASSERT_TRUE(reg.WaitAnswers(2));
    // A line with the next request number is stored: the device made next takes lines.
    reg.Queue("123456;41;0;1;10;1;");
    ASSERT_TRUE(reg.WaitAnswers(3));
    EXPECT_TRUE(WaitFor([&] { return sold() == 2; }, 10s, 10ms));
    EXPECT_EQ(sold(), 2);
}

// The receipt the register rings up outlives its device: the linked video feed is shown its start
// once, before a rebuild, and not again after it. The receipt ends with its close line: a cancel of
// the last item after it has no goods to turn (answered empty, nothing written), and the row
// deleted then drops nothing the register was in the middle of (no drop line).
TEST_P(FinishTest, ABst001ReceiptOutlivesARebuildAndEndsAtItsClose) {
    Bst001Register one;
    one.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    const auto video = AddVideoFeed(*this, kVideoId, kEqId);
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    sim::Bst001Sim& reg = one.Sim();
    const auto rows = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND %s", kEqId, where.c_str()));
    };

    reg.Queue("123456;60;1;1234;0;1;");
    ASSERT_TRUE(reg.WaitAnswers(1));
    ASSERT_TRUE(WaitFor([&] { return rows("plu = '1234'") == 1; }, 10s, 10ms));
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    reg.Queue("123456;61;1;1234;0;1;");
    ASSERT_TRUE(reg.WaitAnswers(2));
    ASSERT_TRUE(WaitFor([&] { return rows("plu = '1234'") == 2; }, 10s, 10ms));
    // Paid by cash (1), cashier 1, receipt 17 of 25.00.
    reg.Queue("123456;62;3;1;1;0;0;0;17;0;25;0;0;0;0;0;0;0;0;0;");
    ASSERT_TRUE(reg.WaitAnswers(3));
    EXPECT_EQ(rows("ticketNumber = '17' AND sFlag IS NULL"), 2);
    ASSERT_TRUE(WaitFor([&] { return FeedShown(*video, 60) == 1; }, 10s, 10ms));
    EXPECT_EQ(FeedShown(*video, 51), 1u);

    reg.Queue("123456;63;B;");
    ASSERT_TRUE(reg.WaitAnswers(4));
    EXPECT_EQ(reg.Answers()[3], "");
    reg.Queue("123456;64;0;1;10;1;");
    ASSERT_TRUE(reg.WaitAnswers(5));
    ASSERT_TRUE(WaitFor([&] { return rows("summa = 10") == 1; }, 10s, 10ms));
    EXPECT_EQ(rows("plu = '1234'"), 2);
    EXPECT_EQ(rows("q < 0"), 0);
    // The free-price sale opened the next receipt; it closes too.
    reg.Queue("123456;65;3;1;1;0;0;0;18;0;10;0;0;0;0;0;0;0;0;0;");
    ASSERT_TRUE(reg.WaitAnswers(6));
    EXPECT_EQ(rows("ticketNumber = '18' AND sFlag IS NULL"), 1);
    EXPECT_EQ(DeleteRow(kEqId), "OK:");
    EXPECT_FALSE(DropLogged(kEqId));
}

// The row's port moves: the register on the new port is another (its own id), and a sales line of
// its own with the number the old line's register used last is stored, not taken for that one said
// again. The old register's sale, left open on the row, stays open for it as the new one speaks.
TEST_P(FinishTest, ABst001LineOnAMovedPortRepeatsNothingOfTheOldLine) {
    Bst001Register one;
    one.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const std::string line = "123456;40;0;1;10;1;";
    const auto sold = [&](const std::string& id) {
        return HistoryRows(kEqId, "summa = 10 AND factoryNumber = '00" + id + "'");
    };
    one.Sim().Queue(line);
    ASSERT_TRUE(one.Sim().WaitAnswers(1));
    ASSERT_TRUE(WaitFor([&] { return sold("123456") == 1; }, 10s, 10ms));

    auto moved = OpenSerialPty("COM64");
    ASSERT_TRUE(moved);
    sim::Bst001Sim other(*moved, kNetNumber);
    WatchViolations(other.ViolationRecord());
    EXPECT_EQ(MovePort(kEqId, "COM64"), "OK:");
    other.Queue("654321;40;0;1;10;1;");
    ASSERT_TRUE(other.WaitAnswers(1));
    EXPECT_TRUE(WaitFor([&] { return sold("654321") == 1; }, 10s, 10ms));
    // The old line's register may come back to its open sale: it stays, nothing voided.
    EXPECT_EQ(sold("123456"), 1);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", kEqId)), 0);
}

// Another register takes the place of the one on the cable, and the row's device is made again:
// saved, in a reload, or deleted and added again. Its request numbers start again, so its first
// free-price line has the number of the old register's last one: it is stored, with its own id.
// One of them gives an empty id: it is served all the same (once logged as saying no number), and
// its line with that number is its own too, without a number.
TEST_P(FinishTest, ABst001ReplacedOnItsCableHasItsFirstLineStoredWhateverItsNumber) {
    ShortenTimeouts({{"bst001f.event", 200}});
    FamilyRow row = Bst001Row();
    auto pty = AddSerialRegister(row);
    ASSERT_TRUE(pty);
    auto reg = std::make_unique<sim::Bst001Sim>(*pty, kNetNumber);
    WatchViolations(reg->ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    // A register without an id: its rows carry no number.
    const auto sold = [&](const std::string& id) {
        return HistoryRows(row.eqId, "summa = 10 AND " + (id.empty() ? std::string("(factoryNumber IS NULL OR factoryNumber = '')")
                                                                      : "factoryNumber = '00" + id + "'"));
    };
    reg->Queue("123456;40;0;1;10;1;");
    ASSERT_TRUE(reg->WaitAnswers(1));
    ASSERT_TRUE(WaitFor([&] { return sold("123456") == 1; }, 10s, 10ms));
    const char* const ids[] = {"200001", "", "200003"};
    for (size_t i = 0; i < std::size(kRenewals); ++i) {
        SCOPED_TRACE(kRenewals[i].name);
        RenewRow(row, kRenewals[i].how, [&] {
            reg.reset();  // one reader on the line at a time
            reg = std::make_unique<sim::Bst001Sim>(*pty, kNetNumber);
            WatchViolations(reg->ViolationRecord());
        });
        reg->Queue(Format("%s;40;0;1;10;1;", ids[i]));
        ASSERT_TRUE(reg->WaitAnswers(1));
        EXPECT_TRUE(WaitFor([&] { return sold(ids[i]) == 1; }, 10s, 10ms))
            << "the new register's line was taken for the old one's said again";
    }
    EXPECT_EQ(Occurrences(LogText(), "регистратор не сообщил свой номер."), 1u);
}

namespace {

// A BST-001F whose receipt rows stay open until its payment line; every line begins with the
// register's id, its rows carry "00" and the id's 6 characters.
class Bst001OpenRows final : public OpenRowsRegister {
public:
    FamilyRow& Row() override { return m_row; }
    std::vector<std::string> Numbers() const override { return {"110001", "110002", "110003", "110004", "110005"}; }
    std::string RowNumber(const std::string& number) const override { return "00" + number; }
    std::string Zeros() const override { return "000000"; }
    std::pair<std::string, std::string> Padded() const override { return {"1234  ", "001234"}; }
    std::string LogPrefix(const std::string& number) const override {
        return "[БСТ-001Ф (" + RowNumber(number) + ")]";
    }
    long ClosedRows() const override { return 1; }   // the payment is no row of its own
    std::unique_ptr<OpenRowsRegister> Twin() const override {
        auto twin = std::make_unique<Bst001OpenRows>();
        twin->m_row.eqId = kEqId + 100;
        twin->m_row.portNumber = "COM163";
        return twin;
    }
    void Add(FinishTest& t) override {
        t.ShortenTimeouts({{"bst001f.event", 200}});
        m_pty = t.AddSerialRegister(m_row);
        ASSERT_TRUE(m_pty);
        PutOnCable(t, Numbers()[0]);
    }
    // Its id is in each of its lines.
    bool Identified(FinishTest&) override { return true; }
    bool SaysWhoItIsWithASale() const override { return true; }
    // Its receipt's state is the server's: a register put back is one put on the cable.
    bool GoesOnWhenPutBack() const override { return true; }
    // The cancel of its last goods ('B'): the same goods, the other way.
    bool CancelsHere() const override { return true; }
    bool Cancel(FinishTest&, int) override { return Say("B;"); }
    void PutOnCable(FinishTest& t, const std::string& number) override {
        m_number = number;
        m_sim.reset();  // one reader on the line at a time
        m_sim = std::make_unique<sim::Bst001Sim>(*m_pty, kNetNumber);
        t.WatchViolations(m_sim->ViolationRecord());
        m_answers = 0;
    }
    bool Replugs() const override { return true; }
    void Unplug(FinishTest&) override { Unplugged(m_sim, *m_pty); }
    // Its lines go on in its own request numbering.
    void Replug(FinishTest& t, std::unique_ptr<sim::PtyPair> file) override {
        m_pty = std::move(file);
        PutOnCable(t, m_number);
    }
    // A goods request: its row is written at the register's ACK of the answer.
    bool Sell(FinishTest&, int quantity) override { return Say(Format("1;1234;0;%d;", quantity)); }
    // Paid in cash by cashier 1.
    bool SellAndClose(FinishTest& t, int ticket, long kopecks) override {
        return Sell(t, 1) &&
               Say(Format("3;1;1;0;0;0;%d;0;%.2f;0;0;0;0;0;0;0;0;0;", ticket, double(kopecks) / 100));
    }

private:
    // A line of the register's (its id and the next request number before `text`), answered.
    bool Say(const std::string& text) {
        m_sim->Queue(m_number + Format(";%u;", ++m_request) + text);
        return m_sim->WaitAnswers(++m_answers);
    }
    FamilyRow m_row = Bst001Row();
    std::unique_ptr<sim::PtyPair> m_pty;
    std::unique_ptr<sim::Bst001Sim> m_sim;
    std::string m_number;
    unsigned m_request = 0;
    size_t m_answers = 0;
};
const OpenRowsCaseRegistrar g_openRows("BST-001F", [] { return std::make_unique<Bst001OpenRows>(); });

}  // namespace
