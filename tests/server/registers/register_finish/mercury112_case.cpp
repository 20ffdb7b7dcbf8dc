// The Mercury VM8101: the goods of a look-up outlive the device until the sale record that takes
// them.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include "common/format.h"
#include "tests/sim/mercury112/mercury112_sim.h"

using sim::Mercury112Sim;

namespace {

constexpr int kEqId = 10;
constexpr uint32_t kNumber = 1234567;

// The register's row, its number kNumber, on COM10.
FamilyRow Vm8101Row() {
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 10;
    row.mode = 1;
    row.portNumber = "COM10";
    row.factoryNumber = Format("%u", kNumber);
    return row;
}

}  // namespace

// A look-up of the milk; the device is made again (or not, the control); its sale record of two
// and the close follow. The device made next sells the looked-up goods: code, price, the sum of
// two at 12.50 and the stock down by two.
TEST_P(FinishTest, AMercuryVm8101SaleTakesTheGoodsLookedUpBeforeARebuild) {
    ShortenTimeouts({{"mercury112.event", 30}, {"mercury112.pause", 5}});
    FamilyRow row = Vm8101Row();
    auto pty = AddSerialRegister(row);
    ASSERT_TRUE(pty);
    Mercury112Sim reg(*pty, kNumber);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    size_t sent = 0;
    const auto send = [&](const Mercury112Sim::Message& m) {
        reg.Queue(m);
        return reg.WaitReply(sent++);
    };
    uint16_t ticket = 50;
    double stock = 100;
    for (const RemakeCase& c : kRemakes) {
        SCOPED_TRACE(c.name);
        ++ticket;
        ASSERT_TRUE(send(Mercury112Sim::Goods('d', 1234)));
        RemakeDevice(kEqId, c.how);
        ASSERT_TRUE(send(Mercury112Sim::Sale(0xA0, 2, 14, 5, true, 0, 2000)));
        ASSERT_TRUE(send(Mercury112Sim::Close(0, ticket)));
        stock -= 2;
        EXPECT_EQ(HistoryRows(kEqId, Format("sFlag IS NULL AND ticketNumber = '%d' AND plu = '1234' AND q = 2"
                                            " AND summa = 25",
                                            ticket)),
                  1);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), stock);
    }
}

// The register on the line has looked up the milk when another one takes its place on the cable,
// its number written into the row, and the row's device is made again: saved, in a reload, or
// deleted and added again. The new register reports a sale of looked-up goods without a look-up
// of its own: it is stored as the register says it (its amount, its number), with none of the old
// register's goods and no stock taken.
TEST_P(FinishTest, AMercuryVm8101ReplacedOnItsCableSellsNothingTheOldOneLookedUp) {
    ShortenTimeouts({{"mercury112.event", 30}, {"mercury112.pause", 5}});
    FamilyRow row = Vm8101Row();
    auto pty = AddSerialRegister(row);
    ASSERT_TRUE(pty);
    auto reg = std::make_unique<Mercury112Sim>(*pty, kNumber);
    WatchViolations(reg->ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    size_t sent = 0;
    const auto send = [&](const Mercury112Sim::Message& m) {
        reg->Queue(m);
        return reg->WaitReply(sent++);
    };
    const uint32_t numbers[] = {7000001, 7000002, 7000003};
    uint16_t ticket = 80;
    for (size_t i = 0; i < std::size(kRenewals); ++i) {
        SCOPED_TRACE(kRenewals[i].name);
        ASSERT_TRUE(send(Mercury112Sim::Goods('d', 1234)));
        row.factoryNumber = Format("%u", numbers[i]);
        RenewRow(row, kRenewals[i].how, [&] {
            reg.reset();  // one reader on the line at a time
            reg = std::make_unique<Mercury112Sim>(*pty, numbers[i]);
            WatchViolations(reg->ViolationRecord());
        });
        sent = 0;
        ASSERT_TRUE(send(Mercury112Sim::Sale(0xA0, 2, 14, 5, true, 1500, 1000)));
        ASSERT_TRUE(send(Mercury112Sim::Close(0, ++ticket)));
        EXPECT_EQ(HistoryRows(row.eqId, Format("sFlag IS NULL AND ticketNumber = '%d' AND summa = 15 AND"
                                               " factoryNumber = '%u'", ticket, numbers[i])),
                  1);
        EXPECT_EQ(HistoryRows(row.eqId, "plu = '1234'"), 0) << "the old register's goods were sold";
        EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 100);
    }
}
