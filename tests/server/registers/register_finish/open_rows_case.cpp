// Registers whose receipt rows stay open in history between their messages (the family files add
// them with an OpenRowsCaseRegistrar), replaced on their cable in the middle of a receipt.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <optional>

#include "common/format.h"

// Each family's register sells a milk and its device is made again (EQ_UPDATE), or the server
// and the register are restarted, before it sells another and closes: its receipt is both sales,
// nothing voided. Then register X sells three milks twice (its rows left open, the stock taken) and Y
// takes its place on the cable, the row saved or reloaded; Y sells one and closes. Y's receipt is
// its own rows alone, its total matching; X's open rows, which X will never close here, are
// voided: gone with their stock given back, event 2 with X's number, logged once.
TEST_P(FinishTest, ARegisterReplacedOnItsCableLeavesTheOldRegistersOpenRowsOutOfItsReceipt) {
    std::vector<std::pair<std::string, std::unique_ptr<OpenRowsRegister>>> regs;
    for (const OpenRowsCase& c : OpenRowsCases()) regs.emplace_back(c.name, c.make());
    ASSERT_FALSE(regs.empty());
    for (auto& [name, reg] : regs) {
        SCOPED_TRACE(name);
        reg->Add(*this);
        ASSERT_FALSE(HasFatalFailure());
    }
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    int ticket = 100;
    const auto stockNow = [&] { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    for (auto& [name, reg] : regs) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(reg->Identified(*this));
        const std::vector<std::string> numbers = reg->Numbers();
        FamilyRow& row = reg->Row();
        const auto events = [&](int type) {
            return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = %d", row.eqId, type));
        };

        const std::string own = reg->RowNumber(numbers[0]);
        const struct {
            const char* name;
            std::optional<Remake> remake;   // none: the server and the register restarted
        } again[] = {{"EQ_UPDATE", Remake::Update}, {"restarted", std::nullopt}};
        for (const auto& a : again) {
            SCOPED_TRACE(a.name);
            const double stock = stockNow();
            ASSERT_TRUE(reg->Sell(*this, 1));
            if (a.remake) {
                RemakeDevice(row.eqId, *a.remake);
            } else {
                StopTable();
                reg->PutOnCable(*this, numbers[0]);
                StartServer();
                ASSERT_FALSE(HasFatalFailure());
            }
            ASSERT_TRUE(reg->Identified(*this));
            ASSERT_TRUE(reg->Sell(*this, 1));
            ASSERT_TRUE(reg->PayAndClose(*this, ++ticket, 2500));
            EXPECT_EQ(HistoryRows(row.eqId, Format("ticketNumber = '%s' AND sFlag IS NULL AND operationType = 1"
                                                   " AND q = 1 AND factoryNumber = '%s'",
                                                   reg->Ticket(ticket).c_str(), own.c_str())),
                      2)
                << "the register's own sale before the rebuild is missing";
            EXPECT_DOUBLE_EQ(stockNow(), stock - 2);
            EXPECT_EQ(events(2), 0);
            EXPECT_EQ(events(3), 0);
        }

        const Renew renewals[] = {Renew::Update, Renew::Reload};
        for (size_t i = 0; i < std::size(renewals); ++i) {
            SCOPED_TRACE(kRenewals[size_t(renewals[i])].name);
            const std::string x = numbers[i], y = numbers[i + 1];
            const double stock = stockNow();
            const long wrongSums = events(3);
            ASSERT_TRUE(reg->Sell(*this, 3));
            ASSERT_TRUE(reg->Sell(*this, 3));
            EXPECT_DOUBLE_EQ(stockNow(), stock - 6);
            RenewRow(row, renewals[i], [&] { reg->PutOnCable(*this, y); });
            ASSERT_TRUE(reg->Identified(*this));
            ASSERT_TRUE(reg->Sell(*this, 1));
            ASSERT_TRUE(reg->PayAndClose(*this, ++ticket, 1250));

            const std::string mine = "ticketNumber = '" + reg->Ticket(ticket) + "'";
            EXPECT_EQ(HistoryRows(row.eqId, mine), reg->ClosedRows()) << "Y's receipt took rows of X";
            EXPECT_EQ(HistoryRows(row.eqId, mine + " AND sFlag IS NULL AND factoryNumber = '" +
                                                reg->RowNumber(y) + "'"),
                      reg->ClosedRows());
            EXPECT_EQ(HistoryRows(row.eqId, "q = 3"), 0) << "X's open rows";
            EXPECT_DOUBLE_EQ(stockNow(), stock - 1) << "X's goods not given back";
            EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2"
                                        " AND factoryNumber = '%s'", row.eqId, reg->RowNumber(x).c_str())),
                      1);
            EXPECT_EQ(events(3), wrongSums) << "Y's total matched its rows";
            EXPECT_EQ(Occurrences(LogText(), reg->LogPrefix(y) + " Незакрытый чек регистратора " + reg->RowNumber(x) +
                                                 " аннулирован: на линии другой регистратор."),
                      1u);
        }
    }
}
