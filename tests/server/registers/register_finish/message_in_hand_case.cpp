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

}  // namespace

// Register C (greeted as "123") opens a receipt and sells a milk, its row left open; its next sale
// is held at its history write while the row is saved (EQ_UPDATE). The device that ends answers
// that sale and reads no more; then register Y takes C's place on the cable and greets as "456",
// once, and says no more until answered. The device made next answers the greeting and Y's receipt
// is its own: its rows under its number, its total matching (no event 3), none of C's lines in it.
TEST_P(FinishTest, AFasy2100GreetingThatCameWhileItsRowWasRebuiltIsAnsweredByTheDeviceMadeNext) {
    FamilyRow row;
    row.eqId = 71;
    row.eqType = 3;
    row.portNumber = "COM71";
    auto pty = AddSerialRegister(row);
    ASSERT_TRUE(pty);
    ASSERT_TRUE(pty->WatchSlave());
    sim::Fasy2100Sim reg(*pty);
    // Y's greeting waits for the answer to C's sale, which waits for the test.
    reg.SetPatience(20s);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    int key = 0;
    const auto ask = [&](const std::string& message) -> std::optional<std::string> {
        const size_t before = reg.Replies().size();
        reg.Queue(message);
        if (!WaitFor([&] { return reg.Replies().size() > before && reg.Idle(); }, 20s, 2ms)) return "<no reply>";
        return reg.Replies()[before].answer;
    };
    const auto record = [&](const std::string& text) {
        return sim::Fasy2100Sim::Record(Format("%04d", ++key), text);
    };
    const std::optional<std::string> answered = std::string();
    const std::string sale = "SP1234         B000125001000";
    ASSERT_EQ(ask(sim::Fasy2100Sim::Greeting("00000B0123")), "*P");
    ASSERT_EQ(ask(record("CI" + std::string(14, ' ') + "3" + "600")), answered);
    ASSERT_EQ(ask(record(sale)), answered);

    HoldHistory();
    const size_t before = reg.Replies().size();
    reg.Queue(record(sale));
    ASSERT_TRUE(WaitHistoryHeld());
    HoldPoint(kPortFinished);
    std::future<std::string> update = UpdateWhileHeld(row.eqId);
    ASSERT_TRUE(WaitPointHeld(kPortFinished));
    reg.Queue(sim::Fasy2100Sim::Greeting("00000B0456"));
    ReleaseHistory();
    ASSERT_TRUE(WaitFor([&] { return reg.Replies().size() > before; }, 20s, 2ms));
    EXPECT_EQ(reg.Replies()[before].answer, answered) << "C's sale, answered by the device that ends";
    ASSERT_TRUE(OnTheLine(*pty)) << "Y's greeting";
    ReleasePoint(kPortFinished);
    EXPECT_EQ(update.get(), "OK:");
    ASSERT_TRUE(WaitFor([&] { return reg.Replies().size() > before + 1 && reg.Idle(); }, 20s, 2ms));
    EXPECT_EQ(reg.Replies()[before + 1].answer, std::optional<std::string>("*P")) << "Y's greeting";

    EXPECT_EQ(ask(record("CI" + std::string(14, ' ') + "4" + "700")), answered);
    EXPECT_EQ(ask(record(std::string("EPB") + "0000004000" + "0001000" + "4")), answered);
    EXPECT_EQ(ask(record("CP00000004000")), answered);
    EXPECT_EQ(ask(record("CT4000")), answered);
    EXPECT_EQ(ask(record("CF12/12/26 15:20")), answered);
    EXPECT_EQ(HistoryRows(row.eqId, "ticketNumber = '700'"), 2) << "Y's receipt: its sale and its payment";
    EXPECT_EQ(HistoryRows(row.eqId, "ticketNumber = '700' AND sFlag IS NULL AND factoryNumber = '456'"), 2);
    EXPECT_EQ(HistoryRows(row.eqId, "factoryNumber = '123' AND ticketNumber = '700'"), 0) << "C's lines in Y's receipt";
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", row.eqId)), 0);
}

// Register C (greeted as "123") opens a receipt; register Y takes its place on the cable and greets
// as "456", its greeting cut off after its first bytes, which the row's device reads. The row is
// saved (EQ_UPDATE) and the rest of the greeting comes once that device no longer reads. The device
// made next completes the frame the one before had begun and answers it, and Y's receipt is its own.
TEST_P(FinishTest, AFasy2100GreetingSplitAroundItsRowsRebuildIsAnsweredByTheDeviceMadeNext) {
    FamilyRow row;
    row.eqId = 72;
    row.eqType = 3;
    row.portNumber = "COM72";
    auto pty = AddSerialRegister(row);
    ASSERT_TRUE(pty);
    ASSERT_TRUE(pty->WatchSlave());
    sim::Fasy2100Sim reg(*pty);
    // The greeting waits for the rebuild, which the test holds.
    reg.SetPatience(20s);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    int key = 0;
    const auto ask = [&](const std::string& message) -> std::optional<std::string> {
        const size_t before = reg.Replies().size();
        reg.Queue(message);
        if (!WaitFor([&] { return reg.Replies().size() > before && reg.Idle(); }, 20s, 2ms)) return "<no reply>";
        return reg.Replies()[before].answer;
    };
    const auto record = [&](const std::string& text) {
        return sim::Fasy2100Sim::Record(Format("%04d", ++key), text);
    };
    const std::optional<std::string> answered = std::string();
    ASSERT_EQ(ask(sim::Fasy2100Sim::Greeting("00000B0123")), "*P");
    ASSERT_EQ(ask(record("CI" + std::string(14, ' ') + "3" + "600")), answered);

    // ETX, length, header and three characters of the text.
    reg.HoldNextFrame(6);
    const size_t before = reg.Replies().size();
    reg.Queue(sim::Fasy2100Sim::Greeting("00000B0456"));
    ASSERT_TRUE(WaitFor([&] { return reg.Waiting(); }, 10s, 2ms));
    ASSERT_TRUE(WaitFor([&] { return pty->UnreadBySlave() == 0; }, 10s, 2ms)) << "the greeting's start not read";
    HoldPoint(kPortFinished);
    std::future<std::string> update = UpdateWhileHeld(row.eqId);
    ASSERT_TRUE(WaitPointHeld(kPortFinished));
    reg.ReleaseFrame();
    ASSERT_TRUE(OnTheLine(*pty)) << "the greeting's rest";
    ReleasePoint(kPortFinished);
    EXPECT_EQ(update.get(), "OK:");
    ASSERT_TRUE(WaitFor([&] { return reg.Replies().size() > before && reg.Idle(); }, 30s, 2ms));
    EXPECT_EQ(reg.Replies()[before].answer, std::optional<std::string>("*P")) << "Y's greeting";

    EXPECT_EQ(ask(record("CI" + std::string(14, ' ') + "4" + "700")), answered);
    EXPECT_EQ(ask(record(std::string("EPB") + "0000004000" + "0001000" + "4")), answered);
    EXPECT_EQ(ask(record("CP00000004000")), answered);
    EXPECT_EQ(ask(record("CT4000")), answered);
    EXPECT_EQ(ask(record("CF12/12/26 15:20")), answered);
    EXPECT_EQ(HistoryRows(row.eqId, "ticketNumber = '700' AND sFlag IS NULL AND factoryNumber = '456'"), 2);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", row.eqId)), 0);
}

// An EKR 2102, never polled, says hello and scans a milk; the row is saved (EQ_UPDATE) and the
// register scans a second one once its device no longer reads. The device made next takes it,
// acknowledges it and answers it once: the register has its goods, the line is stored once under
// its number and its stock taken once.
TEST_P(FinishTest, AnEkrMessageThatCameWhileItsRowWasRebuiltIsCarriedOutOnceByTheDeviceMadeNext) {
    FamilyRow row;
    row.eqId = 62;
    row.eqType = 62;
    row.netNumber = 4;
    row.portNumber = "COM62";
    ShortenTimeouts({{"ekr.gap", 1}});
    auto pty = AddSerialRegister(row);
    ASSERT_TRUE(pty);
    ASSERT_TRUE(pty->WatchSlave());
    sim::EkrSim reg(*pty, uint8_t(row.netNumber), true);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    size_t queued = 0;
    const auto send = [&](const std::string& message) {
        reg.Queue(message);
        return reg.WaitDone(queued++, 20s);
    };
    const auto stock = [&] { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    ASSERT_TRUE(send(sim::EkrSim::Hello("EKR000000123", "12345678", 0, true)));
    ASSERT_TRUE(send(sim::EkrSim::Goods(1, "1234", 1000)));

    HoldPoint(kPortFinished);
    std::future<std::string> update = UpdateWhileHeld(row.eqId);
    ASSERT_TRUE(WaitPointHeld(kPortFinished));
    reg.Queue(sim::EkrSim::Goods(1, "1234", 1000));
    const size_t second = queued++;
    ASSERT_TRUE(OnTheLine(*pty));
    ReleasePoint(kPortFinished);
    EXPECT_EQ(update.get(), "OK:");
    ASSERT_TRUE(reg.WaitDone(second, 20s)) << "the scan lost with the device that ended";
    EXPECT_EQ(reg.ReplyTo(second).substr(0, 3), std::string("\x0A\x02\x00", 3));

    EXPECT_EQ(HistoryRows(row.eqId, "plu = '1234' AND q = 1 AND factoryNumber = '12345678'"), 2);
    EXPECT_DOUBLE_EQ(stock(), 98);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", row.eqId)), 0);
}
