// The Orion-200F On-Line: the client chosen for a receipt outlives the device between the
// register's messages; a sale whose row waits for the database holds no end of the table.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <future>

#include "common/format.h"
#include "server/control/ending_devices.h"
#include "tests/sim/orion/orion_sim.h"

using namespace std::chrono_literals;
using sim::OrionSim;

namespace {

constexpr int kEqId = 46;
constexpr uint32_t kNet = 7;

// The register's On-Line row on COM46; its pty, none when it could not be made.
std::unique_ptr<sim::PtyPair> AddOrion(FinishTest& t) {
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 46;
    row.mode = 1;
    row.netNumber = int(kNet);
    row.portNumber = "COM46";
    row.factoryNumber = "ORN00123";
    return t.AddSerialRegister(row);
}

// The server's result byte for the register's next message (`sent` counts them), -1 without one.
int Result(OrionSim& reg, size_t& sent, const std::string& message) {
    const size_t n = sent++;
    reg.Queue(message);
    if (!reg.WaitReply(n)) return -1;
    const std::string reply = reg.ReplyTo(n);
    return reply.size() > 1 ? int(uint8_t(reply[1])) : -1;
}

}  // namespace

// A client is chosen and one milk sold; the device is made again (or not, the control); a second
// milk, a payment on credit and the close follow. The device made next goes on with the client:
// every row of the receipt carries it, its credit goes down by the payment and its sums up by the
// receipt.
TEST_P(FinishTest, AnOrionReceiptGoesOnWithItsClientAfterARebuild) {
    ShortenTimeouts({{"orion.event", 60}, {"orion.answer", 300}});
    EnableCredit();
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('5005', 'Client', 0, 100, 0, '')"));
    auto pty = AddOrion(*this);
    ASSERT_TRUE(pty);
    OrionSim reg(*pty, kNet, true);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    size_t sent = 0;
    const auto send = [&](const std::string& message) { return Result(reg, sent, message); };
    const auto rows = [&](const std::string& where) { return HistoryRows(kEqId, where); };
    uint16_t ticket = 40;
    double counted = 0;
    for (const RemakeCase& c : kRemakes) {
        SCOPED_TRACE(c.name);
        ++ticket;
        ASSERT_EQ(send(OrionSim::Client("5005")), 0);
        ASSERT_EQ(send(OrionSim::Sale('A', "1234", 1000)), 0);
        RemakeDevice(kEqId, c.how);
        EXPECT_EQ(send(OrionSim::Sale('A', "1234", 1000)), 0);
        EXPECT_EQ(send(OrionSim::Payment(1, 2500, ticket)), 0);
        EXPECT_EQ(send(OrionSim::Close(ticket)), 0);
        counted += 25;
        EXPECT_EQ(rows(Format("sFlag IS NULL AND ticketNumber = '%d' AND clientCode = '5005'", ticket)), 3);
        EXPECT_EQ(rows(Format("ticketNumber = '%d' AND operationType = 4 AND paymentType = 2 AND summa = 25", ticket)), 1);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT accumSumma FROM client WHERE code = '5005'"), counted);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT credit FROM client WHERE code = '5005'"), 100 - counted);
    }
}

// A sale whose history row the database is slow to take (held here) keeps the port thread inside
// the register's message when its device ends: an EQ_UPDATE, a reload and the stop end the table at
// their bound all the same (shortened here). The port is closed by the thread that lets the device
// go, once the row is written and the sale answered whole; the device made next on the line waits
// for it, and serves the register's next message.
TEST_P(FinishTest, AnOrionSaleWaitingForTheDatabaseHoldsNoEndOfTheTablePastItsBound) {
    ShortenTimeouts({{"orion.event", 60}, {"orion.answer", 300}, {"eqenum.finish", 300}});
    auto pty = AddOrion(*this);
    ASSERT_TRUE(pty);
    OrionSim reg(*pty, kNet, true);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    size_t sent = 0;
    const auto result = [&](size_t n) {
        if (!reg.WaitReply(n)) return -1;
        const std::string reply = reg.ReplyTo(n);
        return reply.size() > 1 ? int(uint8_t(reply[1])) : -1;
    };
    enum class Road { Update, Reload, Stop };
    const struct {
        const char* name;
        Road road;
    } roads[] = {{"EQ_UPDATE", Road::Update}, {"reload", Road::Reload}, {"stop", Road::Stop}};
    long sold = 0;
    for (const auto& r : roads) {
        SCOPED_TRACE(r.name);
        HoldHistory();
        const size_t n = sent++;
        reg.Queue(OrionSim::Sale('A', "1234", 1000));
        ASSERT_TRUE(WaitHistoryHeld()) << "the sale's row was not written";
        std::future<std::string> update;
        std::future<void> ending;
        switch (r.road) {
        case Road::Update: update = std::async(std::launch::async, [&] { return Reply(Format("EQ_UPDATE:%d", kEqId)); }); break;
        case Road::Reload: ending = ReloadWhileHeld(); break;
        case Road::Stop: ending = StopWhileHeld(); break;
        }
        // A guard against a hang only: the row stays held until the table's end has answered.
        const bool ended = (r.road == Road::Update ? update.wait_for(20s) : ending.wait_for(20s)) == std::future_status::ready;
        ReleaseHistory();
        EXPECT_TRUE(ended) << "the end of the table waited for the port thread";
        switch (r.road) {
        case Road::Update: EXPECT_EQ(update.get(), "OK:"); break;
        case Road::Reload:
            // The line is let go before the new table is made (no watchdog here to open it later).
            JoinEndingDevices();
            FinishReload(ending);
            break;
        case Road::Stop: FinishStop(ending); break;
        }
        EXPECT_EQ(result(n), 0) << "the sale was not answered whole";
        EXPECT_EQ(HistoryRows(kEqId, "plu = '1234'"), ++sold);
        if (r.road == Road::Stop) break;
        // The device made next on the line serves the register.
        const size_t next = sent++;
        reg.Queue(OrionSim::Sale('A', "1234", 1000));
        EXPECT_EQ(result(next), 0);
        EXPECT_EQ(HistoryRows(kEqId, "plu = '1234'"), ++sold);
    }
}

// The register cannot say who it is, so nothing of a receipt outlives it: a client chosen for a
// receipt that is closed, or cancelled, is not the next receipt's, whether the device is made
// again between them or not (its rows carry no client, its credit payment and its sum touch no
// client's credit or accumulation).
TEST_P(FinishTest, AnOrionClientEndsWithItsReceipt) {
    ShortenTimeouts({{"orion.event", 60}, {"orion.answer", 300}});
    EnableCredit();
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('5005', 'Client', 0, 100, 0, '')"));
    auto pty = AddOrion(*this);
    ASSERT_TRUE(pty);
    OrionSim reg(*pty, kNet, true);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    size_t sent = 0;
    const auto send = [&](const std::string& message) { return Result(reg, sent, message); };
    const auto client = [&](const char* column) {
        return Db().Number(Format("SELECT %s FROM client WHERE code = '5005'", column));
    };
    uint16_t ticket = 60;
    for (const bool closed : {true, false}) {
        for (const RemakeCase& c : kRemakes) {
            SCOPED_TRACE(Format("%s, %s", closed ? "closed" : "cancelled", c.name));
            const double credit = client("credit");
            const double counted = client("accumSumma");
            ++ticket;
            ASSERT_EQ(send(OrionSim::Client("5005")), 0);
            ASSERT_EQ(send(OrionSim::Sale('A', "1234", 1000)), 0);
            if (closed) {
                ASSERT_EQ(send(OrionSim::Payment(1, 1250, ticket)), 0);
                ASSERT_EQ(send(OrionSim::Close(ticket)), 0);
            } else {
                ASSERT_EQ(send(OrionSim::Cancel('P')), 0);
            }
            EXPECT_DOUBLE_EQ(client("credit"), credit - (closed ? 12.5 : 0));
            EXPECT_DOUBLE_EQ(client("accumSumma"), counted + (closed ? 12.5 : 0));
            RemakeDevice(kEqId, c.how);
            ++ticket;
            EXPECT_EQ(send(OrionSim::Sale('A', "1234", 1000)), 0);
            EXPECT_EQ(send(OrionSim::Payment(1, 1250, ticket)), 0);
            EXPECT_EQ(send(OrionSim::Close(ticket)), 0);
            EXPECT_EQ(HistoryRows(kEqId, Format("ticketNumber = '%d' AND sFlag IS NULL", ticket)), 2);
            EXPECT_EQ(HistoryRows(kEqId, Format("ticketNumber = '%d' AND clientCode = '5005'", ticket)), 0);
            EXPECT_DOUBLE_EQ(client("credit"), credit - (closed ? 12.5 : 0));
            EXPECT_DOUBLE_EQ(client("accumSumma"), counted + (closed ? 12.5 : 0));
        }
    }
}
