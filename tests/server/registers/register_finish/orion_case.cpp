// The Orion-200F On-Line: the client chosen for a receipt outlives the device between the
// register's messages.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "tests/sim/orion/orion_sim.h"

using sim::OrionSim;

namespace {

constexpr int kEqId = 46;
constexpr uint32_t kNet = 7;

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
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 46;
    row.mode = 1;
    row.netNumber = int(kNet);
    row.portNumber = "COM46";
    row.factoryNumber = "ORN00123";
    auto pty = AddSerialRegister(row);
    ASSERT_TRUE(pty);
    OrionSim reg(*pty, kNet, true);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    size_t sent = 0;
    // The server's result byte for the message.
    const auto send = [&](const std::string& message) {
        const size_t n = sent++;
        reg.Queue(message);
        if (!reg.WaitReply(n)) return -1;
        const std::string reply = reg.ReplyTo(n);
        return reply.size() > 1 ? int(uint8_t(reply[1])) : -1;
    };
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
