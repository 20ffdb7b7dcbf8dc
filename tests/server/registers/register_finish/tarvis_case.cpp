// The cashier program of a till (the server is its TCP client): its poll brings one history record
// a cycle, so a receipt spans cycles and the device made between them goes on with it.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/server/external/loopback_row.h"
#include "tests/sim/tarvis/tarvis_sim.h"

using namespace std::chrono_literals;

namespace {

// One record of receipt 8, voided on the till (document type with its cancel mark).
std::string VoidedReceiptRecord(int operation) {
    return sim::TarvisSim::Fields({"1", "2024-03-15", "10:20:30", "128", "8", std::to_string(operation), "1234",
                                   "goods", "12.50", "1.000", "12.50", "2", "0", "0", "0", "", "3", "TILL0042", "",
                                   ""});
}

}  // namespace

// The poll's write of a voided receipt's first record is held while the till's row is saved
// again: the device made next takes the rest of the receipt and ends it as the voided receipt it
// began as (event 2), not as a closed one.
TEST_P(FinishTest, ATarvisReceiptCutByARebuildEndsAsItBegan) {
    ShortenTimeouts({{"tarvis.answer", 500}, {"tarvis.poll", 50}});
    sim::TarvisSim till;
    WatchViolations(till.ViolationRecord());
    AddEquipment(LoopbackRow(30, 30, kModeOnLine, till.Port()));
    till.AddHistory(VoidedReceiptRecord(1));
    till.AddHistory(VoidedReceiptRecord(4));
    HoldHistory();
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitHistoryHeld()) << "the poll did not take the record";
    std::future<std::string> update = UpdateWhileHeld(30);
    ReleaseHistory();
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_TRUE(WaitFor([&] { return Db().Count("SELECT COUNT(*) FROM events WHERE eventType = 2") == 1; }, 10s))
        << "the receipt did not end as voided";
    EXPECT_TRUE(WaitFor([&] { return Db().Count("SELECT COUNT(*) FROM history WHERE eqId = 30 AND sFlag IS NULL") == 4; },
                        10s));
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM history WHERE eqId = 30"), 4);
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events WHERE eventType = 3"), 0);
    // The server stops before the till goes.
    server.reset();
    table->RemoveAll();
}
