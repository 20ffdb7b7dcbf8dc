// The CHD 3320 register over TCP: it uploads its receipt record by record, and the receipt's
// header, which the rows of its later records take, is what it is in the middle of until the
// receipt's end.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "tests/sim/chd3320/chd3320_sim.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 64;

// The register's row, listening on loopback `listen`.
FamilyRow ChdRow(int listen) {
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 64;
    row.mode = 1;
    row.interface = 5;
    SetLoopbackPeer(row, listen);
    row.factoryNumber = "CH000123";
    return row;
}

void AddChdRow(FinishTest& t, int listen) { t.AddEquipment(ChdRow(listen)); }

// The register connects to the device of its row and uploads `records`; the last is written once
// a look-up after it is answered.
bool Upload(sim::ChdSim& reg, int listen, const std::vector<std::string>& records) {
    if (!WaitFor([&] { return reg.Connect(listen) && reg.Goods("0") == sim::ChdSim::kNotFound; }, 5s, 50ms))
        return false;
    for (const std::string& r : records)
        if (!reg.Record(r)) return false;
    return reg.Goods("0") == sim::ChdSim::kNotFound;
}

}  // namespace

// A rebuild between the records of a receipt hands it on: the rows after it carry the header's
// number. Once the receipt has ended, the row deleted drops nothing the register was in the middle
// of (no drop line); made again, a header opens the next receipt, and the process's stop then logs
// its drop.
TEST_P(FinishTest, AChd3320ReceiptIsInTheMiddleFromItsHeaderToItsEnd) {
    const int listen = FreeTcpPort();
    AddChdRow(*this, listen);
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    sim::ChdSim reg;
    WatchViolations(reg.ViolationRecord());
    const auto rows = [&](const std::string& where) {
        return Db().Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND %s", kEqId, where.c_str()));
    };

    ASSERT_TRUE(Upload(reg, listen, {"1,0,17,0,0,\"2025.3.11 14:30:05\",4", "3,1234,0,2,12.50,25.00,0,0,0,0"}));
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    ASSERT_TRUE(Upload(reg, listen, {"8,2,0,0,25.00", "7,0,0,25.00,1"}));
    EXPECT_EQ(rows("ticketNumber = '17' AND operator = 4"), 2);
    EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", kEqId)), 0);
    EXPECT_EQ(DeleteRow(kEqId), "OK:");
    EXPECT_FALSE(DropLogged(kEqId));

    AddChdRow(*this, listen);
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    ASSERT_TRUE(Upload(reg, listen, {"1,0,18,0,0,\"2025.3.11 15:00:00\",4"}));
    StopTable();
    EXPECT_TRUE(DropLogged(kEqId));
}

// The register the row names has sent its receipt's header (ticket 21 on) and a sale when the row
// is given another register's factory number, and its device is made again: saved, in a reload,
// or deleted and added again. The new register's payment, which comes before any header of its
// own, is stored with its number and none of the old receipt's ticket number or operator.
TEST_P(FinishTest, AChd3320RowNamingAnotherRegisterTakesNothingOfTheOldReceipt) {
    const int listen = FreeTcpPort();
    FamilyRow row = ChdRow(listen);
    AddEquipment(row);
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    sim::ChdSim reg;
    WatchViolations(reg.ViolationRecord());
    const char* const numbers[] = {"CH000201", "CH000202", "CH000203"};
    for (size_t i = 0; i < std::size(kRenewals); ++i) {
        SCOPED_TRACE(kRenewals[i].name);
        const std::string ticket = Format("%zu", 21 + i);
        ASSERT_TRUE(Upload(reg, listen, {Format("1,0,%s,0,0,\"2025.3.11 14:30:05\",4", ticket.c_str()),
                                         "3,1234,0,2,12.50,25.00,0,0,0,0"}));
        row.factoryNumber = numbers[i];
        RenewRow(row, kRenewals[i].how, [] {});
        ASSERT_TRUE(Upload(reg, listen, {"8,2,0,0,25.00"}));
        const std::string paid = Format("operationType = 4 AND factoryNumber = '%s'", numbers[i]);
        EXPECT_EQ(HistoryRows(row.eqId, paid), 1);
        EXPECT_EQ(HistoryRows(row.eqId, paid + " AND (ticketNumber = '" + ticket + "' OR operator = 4)"), 0)
            << "the new register's payment took the old receipt's header";
    }
}
