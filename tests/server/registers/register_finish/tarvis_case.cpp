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

namespace {

// A goods line (12.50 or 10.00) or the payment of a receipt of the till `factory`.
std::string TillRecord(const char* factory, int receipt, int operation, double sum) {
    const std::string money = Format("%.2f", sum);
    return sim::TarvisSim::Fields({"1", "2024-03-15", "10:20:30", "0", std::to_string(receipt),
                                   std::to_string(operation), operation == 1 ? "1234" : "", "goods", money, "1.000",
                                   money, "2", "0", "0", "0", "", "3", factory, "", ""});
}

}  // namespace

// The till on the line has a receipt under way when its device is made again (its record's write
// held: the device made next takes the rest of the receipt), and another till has taken its
// place meanwhile, whose first receipt has the same number. Its records carry its own number: the
// receipt under way is ended as the other till's, under that till's number (its wrong sum is that
// till's event), and the new till's receipt starts afresh instead of going on with it.
TEST_P(FinishTest, ATarvisTillReplacedOnItsLineEndsTheOldReceiptUnderTheOldNumber) {
    ShortenTimeouts({{"tarvis.answer", 500}, {"tarvis.poll", 50}});
    sim::TarvisSim till;
    WatchViolations(till.ViolationRecord());
    AddEquipment(LoopbackRow(30, 30, kModeOnLine, till.Port()));
    till.AddHistory(TillRecord("TILL0001", 5, 1, 12.5));
    HoldHistory();
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitHistoryHeld()) << "the poll did not take the record";
    std::future<std::string> update = UpdateWhileHeld(30);
    till.AddHistory(TillRecord("TILL0002", 5, 1, 10));
    till.AddHistory(TillRecord("TILL0002", 5, 4, 10));
    ReleaseHistory();
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_TRUE(WaitFor([&] { return Db().Count("SELECT COUNT(*) FROM history WHERE eqId = 30 AND sFlag IS NULL") == 3; },
                        10s));
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND factoryNumber = 'TILL0001'"), 1)
        << "the old till's receipt was not ended as its own";
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events WHERE factoryNumber = 'TILL0002'"), 0)
        << "the new till's receipt went on with the old one's";
    server.reset();
    table->RemoveAll();
}
