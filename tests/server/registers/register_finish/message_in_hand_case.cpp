// A register's message that reaches its line while the row's device ends (EQ_UPDATE), after that
// device has stopped reading: the device made next on the line is handed it first and answers it,
// and nothing of it goes to the register before. The port of the device that ends is held (the
// fault point "serial.finish") until the message waits on the line, so no sleep orders them.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <optional>

#include "common/format.h"
#include "tests/sim/ekr/ekr_sim.h"
#include "tests/sim/fasy2100/fasy2100_sim.h"

using namespace std::chrono_literals;

namespace {

const char* const kPortFinished = "serial.finish";

// Waits until the bytes the register wrote wait unread in the port.
bool OnTheLine(const sim::PtyPair& pty) {
    return WaitFor([&] { return pty.UnreadBySlave() > 0; }, 10s, 2ms);
}

// A Fasy 2100 on its row (type 3) whose port is watched, its simulator patient for 20 s, as the
// rebuilds the cases hold make it wait; the server started.
class Fasy2100OnRow {
public:
    explicit Fasy2100OnRow(FinishTest& t) : m_t(t) {}
    void Start(int eqId) {
        row.eqId = eqId;
        row.eqType = 3;
        row.portNumber = Format("COM%d", eqId);
        pty = m_t.AddSerialRegister(row);
        ASSERT_TRUE(pty);
        ASSERT_TRUE(pty->WatchSlave());
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::Fasy2100Sim>(*pty);
        reg->SetPatience(20s);
        m_t.WatchViolations(reg->ViolationRecord());
        m_t.StartServer();
    }
    // The register says `message` and has its answer (none: not answered; "<no reply>": it gave up).
    std::optional<std::string> Ask(const std::string& message) {
        const size_t before = reg->Replies().size();
        reg->Queue(message);
        return AnswerAfter(before);
    }
    // The answer to the message said once `before` replies were in.
    std::optional<std::string> AnswerAfter(size_t before) {
        if (!WaitFor([&] { return reg->Replies().size() > before && reg->Idle(); }, 30s, 2ms)) return "<no reply>";
        return reg->Replies()[before].answer;
    }
    std::string Record(const std::string& text) { return sim::Fasy2100Sim::Record(Format("%04d", ++m_key), text); }
    // Register "456" rings up receipt 700 (a sale and its payment) and closes it: stored as its own,
    // its total matching.
    void ReceiptOf456() {
        const std::optional<std::string> answered = std::string();
        EXPECT_EQ(Ask(Record("CI" + std::string(14, ' ') + "4" + "700")), answered);
        EXPECT_EQ(Ask(Record(std::string("EPB") + "0000004000" + "0001000" + "4")), answered);
        EXPECT_EQ(Ask(Record("CP00000004000")), answered);
        EXPECT_EQ(Ask(Record("CT4000")), answered);
        EXPECT_EQ(Ask(Record("CF12/12/26 15:20")), answered);
        EXPECT_EQ(m_t.HistoryRows(row.eqId, "ticketNumber = '700'"), 2) << "Y's receipt: its sale and its payment";
        EXPECT_EQ(m_t.HistoryRows(row.eqId, "ticketNumber = '700' AND sFlag IS NULL AND factoryNumber = '456'"), 2);
        EXPECT_EQ(m_t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", row.eqId)), 0);
    }

    FamilyRow row;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::Fasy2100Sim> reg;

private:
    FinishTest& m_t;
    int m_key = 0;
};

// An EKR on its row (type 2, polled, or 62, the 2102 that speaks unasked) at address 4, its port
// watched; the server started and the register's hello and a milk's scan (plu 1234) answered.
class EkrOnRow {
public:
    EkrOnRow(FinishTest& t, int eqId, bool passive) : m_t(t) {
        row.eqId = eqId;
        row.eqType = passive ? 62 : 2;
        row.netNumber = 4;
        row.portNumber = Format("COM%d", eqId);
        pty = t.AddSerialRegister(row);
        if (!pty || !pty->WatchSlave()) return;
        reg = std::make_unique<sim::EkrSim>(*pty, uint8_t(row.netNumber), passive);
        t.WatchViolations(reg->ViolationRecord());
        t.StartServer();
        if (::testing::Test::HasFatalFailure()) return;
        started = Send(sim::EkrSim::Hello("EKR000000123", "12345678", 0, passive)) &&
                  Send(sim::EkrSim::Goods(1, "1234", 1000));
    }
    bool Send(const std::string& message) {
        reg->Queue(message);
        return reg->WaitDone(queued++, 20s);
    }
    // The number of the message queued last.
    size_t Last() const { return queued - 1; }
    double Stock() { return m_t.Db().Number("SELECT q FROM plu WHERE plu = '1234'"); }

    FamilyRow row;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::EkrSim> reg;
    size_t queued = 0;
    bool started = false;

private:
    FinishTest& m_t;
};

}  // namespace

// Register C (greeted as "123") opens a receipt and sells a milk, its row left open; its next sale
// is held at its history write while the row is saved (EQ_UPDATE). The device that ends answers
// that sale and reads no more; then register Y takes C's place on the cable and greets as "456",
// once, and says no more until answered. The device made next answers the greeting and Y's receipt
// is its own: its rows under its number, its total matching (no event 3), none of C's lines in it.
TEST_P(FinishTest, AFasy2100GreetingThatCameWhileItsRowWasRebuiltIsAnsweredByTheDeviceMadeNext) {
    Fasy2100OnRow fasy(*this);
    fasy.Start(71);
    ASSERT_FALSE(HasFatalFailure());
    sim::Fasy2100Sim& reg = *fasy.reg;
    const std::optional<std::string> answered = std::string();
    const std::string sale = "SP1234         B000125001000";
    ASSERT_EQ(fasy.Ask(sim::Fasy2100Sim::Greeting("00000B0123")), "*P");
    ASSERT_EQ(fasy.Ask(fasy.Record("CI" + std::string(14, ' ') + "3" + "600")), answered);
    ASSERT_EQ(fasy.Ask(fasy.Record(sale)), answered);

    // Y's greeting waits for the answer to C's sale, which waits for the test.
    HoldHistory();
    const size_t before = reg.Replies().size();
    reg.Queue(fasy.Record(sale));
    ASSERT_TRUE(WaitHistoryHeld());
    HoldPoint(kPortFinished);
    std::future<std::string> update = UpdateWhileHeld(fasy.row.eqId);
    ASSERT_TRUE(WaitPointHeld(kPortFinished));
    reg.Queue(sim::Fasy2100Sim::Greeting("00000B0456"));
    ReleaseHistory();
    ASSERT_TRUE(WaitFor([&] { return reg.Replies().size() > before; }, 20s, 2ms));
    EXPECT_EQ(reg.Replies()[before].answer, answered) << "C's sale, answered by the device that ends";
    ASSERT_TRUE(OnTheLine(*fasy.pty)) << "Y's greeting";
    ReleasePoint(kPortFinished);
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_EQ(fasy.AnswerAfter(before + 1), std::optional<std::string>("*P")) << "Y's greeting";

    fasy.ReceiptOf456();
    EXPECT_EQ(HistoryRows(fasy.row.eqId, "factoryNumber = '123' AND ticketNumber = '700'"), 0) << "C's lines in Y's receipt";
}

// Register C (greeted as "123") opens a receipt; register Y takes its place on the cable and greets
// as "456", its greeting cut off after its first bytes, which the row's device reads. The row is
// saved (EQ_UPDATE) and the rest of the greeting comes once that device no longer reads. The device
// made next completes the frame the one before had begun and answers it, and Y's receipt is its own.
TEST_P(FinishTest, AFasy2100GreetingSplitAroundItsRowsRebuildIsAnsweredByTheDeviceMadeNext) {
    Fasy2100OnRow fasy(*this);
    fasy.Start(72);
    ASSERT_FALSE(HasFatalFailure());
    sim::Fasy2100Sim& reg = *fasy.reg;
    ASSERT_EQ(fasy.Ask(sim::Fasy2100Sim::Greeting("00000B0123")), "*P");
    ASSERT_EQ(fasy.Ask(fasy.Record("CI" + std::string(14, ' ') + "3" + "600")), std::optional<std::string>(""));

    // ETX, length, header and three characters of the text.
    reg.HoldNextFrame(6);
    const size_t before = reg.Replies().size();
    reg.Queue(sim::Fasy2100Sim::Greeting("00000B0456"));
    ASSERT_TRUE(WaitFor([&] { return reg.Waiting(); }, 10s, 2ms));
    ASSERT_TRUE(WaitFor([&] { return fasy.pty->UnreadBySlave() == 0; }, 10s, 2ms)) << "the greeting's start not read";
    HoldPoint(kPortFinished);
    std::future<std::string> update = UpdateWhileHeld(fasy.row.eqId);
    ASSERT_TRUE(WaitPointHeld(kPortFinished));
    reg.ReleaseFrame();
    ASSERT_TRUE(OnTheLine(*fasy.pty)) << "the greeting's rest";
    ReleasePoint(kPortFinished);
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_EQ(fasy.AnswerAfter(before), std::optional<std::string>("*P")) << "Y's greeting";
    fasy.ReceiptOf456();
}

// An EKR 2102, never polled, says hello and scans a milk; the row is saved (EQ_UPDATE) and the
// register scans a second one once its device no longer reads. The device made next takes it,
// acknowledges it and answers it once: the register has its goods, the line is stored once under
// its number and its stock taken once.
TEST_P(FinishTest, AnEkrMessageThatCameWhileItsRowWasRebuiltIsCarriedOutOnceByTheDeviceMadeNext) {
    ShortenTimeouts({{"ekr.gap", 1}});
    EkrOnRow ekr(*this, 62, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ekr.started);
    sim::EkrSim& reg = *ekr.reg;
    const FamilyRow& row = ekr.row;

    HoldPoint(kPortFinished);
    std::future<std::string> update = UpdateWhileHeld(row.eqId);
    ASSERT_TRUE(WaitPointHeld(kPortFinished));
    reg.Queue(sim::EkrSim::Goods(1, "1234", 1000));
    const size_t second = ekr.queued++;
    ASSERT_TRUE(OnTheLine(*ekr.pty));
    ReleasePoint(kPortFinished);
    EXPECT_EQ(update.get(), "OK:");
    ASSERT_TRUE(reg.WaitDone(second, 20s)) << "the scan lost with the device that ended";
    EXPECT_EQ(reg.ReplyTo(second).substr(0, 3), std::string("\x0A\x02\x00", 3));

    EXPECT_EQ(HistoryRows(row.eqId, "plu = '1234' AND q = 1 AND factoryNumber = '12345678'"), 2);
    EXPECT_DOUBLE_EQ(ekr.Stock(), 98);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", row.eqId)), 0);
}

// An EKR 3102 acknowledges the server's last answer late: its acknowledgement reaches the line once
// the server's stop has ended its device's reading. The server starts again in the same process,
// afresh: its device is handed nothing the one before left unread, so the register hears only its
// polls, never a reply to a control it did not send, and goes on.
TEST_P(FinishTest, WhatARegisterSaidAfterTheStopEndedItsDeviceIsNotHandedToTheNextStart) {
    // The started server waits this long for an ask its rows say may come before it polls.
    ShortenTimeouts({{"ekr.gap", 1}, {"ekr.event", 200}, {"ekr.ask", 600}});
    EkrOnRow ekr(*this, 63, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ekr.started);
    sim::EkrSim& reg = *ekr.reg;

    HoldPoint(kPortFinished);
    std::future<void> stopping = StopWhileHeld();
    ASSERT_TRUE(WaitPointHeld(kPortFinished));
    // The acknowledgement of the goods answer, said again as a slowed register says it.
    reg.SendRaw(std::string{'\x7F', '\x02', char(ekr.row.netNumber), '\xC6'});
    ASSERT_TRUE(OnTheLine(*ekr.pty));
    ReleasePoint(kPortFinished);
    FinishStop(stopping);

    const size_t heard = reg.Controls().size();
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] { return reg.Controls().size() >= heard + 2; }, 10s, 5ms)) << "the new start does not poll";
    const std::vector<uint8_t> controls = reg.Controls();
    EXPECT_EQ(controls[heard], 0xC5) << "the new start replied to what the one before left unread";
    ASSERT_TRUE(ekr.Send(sim::EkrSim::Goods(1, "1234", 1000)));
    EXPECT_EQ(reg.ReplyTo(ekr.Last()).substr(0, 3), std::string("\x0A\x02\x00", 3));
    EXPECT_EQ(HistoryRows(ekr.row.eqId, "plu = '1234' AND q = 1"), 2);
}
