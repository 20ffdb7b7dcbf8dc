// Registers whose receipt rows stay open in history between their messages (the family files add
// them with an OpenRowsCaseRegistrar), replaced on their cable in the middle of a receipt.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>
#include <functional>
#include <future>
#include <tuple>

#include "common/format.h"
#include "common/text.h"
#include "server/device/cash_reg.h"
#include "server/service/watchdog.h"
#include "server/transport/serial.h"

using namespace std::chrono_literals;

namespace {

// How the row's device is made again while the register is in the middle of its receipt.
enum class Rebuild { None, Update, Reload, Restart };

// Who is on the cable through the step.
enum class Who {
    Same,      // the register goes on
    Another,   // another register takes its place
    Known,     // the register on the cable before it is put back, known to the row's device
    Padded,    // a register whose number is padded as its family's pads it, throughout
    Zeros,     // a register whose number is zeros (none) throughout
};

struct OpenRowsStep {
    const char* name;
    Rebuild how;
    Who who;
    bool beforeRebuild;   // another register on the cable while the old device still serves it
};
constexpr OpenRowsStep kOpenRowsSteps[] = {
    {"the same register, EQ_UPDATE", Rebuild::Update, Who::Same, false},
    {"the same register, the server restarted", Rebuild::Restart, Who::Same, false},
    {"another register, EQ_UPDATE", Rebuild::Update, Who::Another, false},
    {"another register, reload", Rebuild::Reload, Who::Another, false},
    {"another register, the server restarted", Rebuild::Restart, Who::Another, false},
    {"another register on the cable, then EQ_UPDATE", Rebuild::Update, Who::Another, true},
    {"another register swapped on the cable, nothing rebuilt", Rebuild::None, Who::Another, false},
    {"a register the device knew put back, EQ_UPDATE", Rebuild::Update, Who::Known, false},
    {"the same register, its number padded, the server restarted", Rebuild::Restart, Who::Padded, false},
    {"the same register, its number padded, EQ_UPDATE", Rebuild::Update, Who::Padded, false},
    {"a register whose number is zeros, the server restarted", Rebuild::Restart, Who::Zeros, false},
    {"a register whose number is zeros, EQ_UPDATE", Rebuild::Update, Who::Zeros, false}};

// A family's turn begins: a table of its own, which no other family's rebuilds touch, and the
// milk's stock full again (the families' steps together sell more than it holds); the registers'
// rows and cables, the server started, and each register heard.
void BeginTurn(FinishTest& t, std::initializer_list<OpenRowsRegister*> regs) {
    ASSERT_TRUE(t.Db().Exec("UPDATE plu SET q = 100 WHERE plu = '1234'"));
    for (OpenRowsRegister* reg : regs) {
        reg->Add(t);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    t.StartServer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (OpenRowsRegister* reg : regs) ASSERT_TRUE(reg->Identified(t));
}

// The turn of one family's register, on a table of its own (a fatal failure ends the turn alone).
void FamilyTurn(FinishTest& t, const std::string& family, const std::function<void(OpenRowsRegister&)>& turn) {
    const std::vector<OpenRowsCase>& cases = OpenRowsCases();
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const OpenRowsCase& k) { return k.name == family; });
    ASSERT_NE(c, cases.end()) << family;
    const std::unique_ptr<OpenRowsRegister> reg = c->make();
    turn(*reg);
    t.StopTable();
    t.RemoveRow(reg->Row().eqId);
}

}  // namespace

// Register X of each family sells three milks twice, its rows left open and the stock taken; then
// the row's device is made again (EQ_UPDATE, a reload, the server stopped and started) while
// either X goes on or register Y takes its place on the cable (or takes it first, the old device
// serving it until the EQ_UPDATE, or only that: nothing rebuilt); the one on the cable sells a milk
// and closes. X going on closes its open rows into its own receipt, nothing voided. Y's receipt is
// its own rows alone, its total matching; X's open rows, which X may still come back to finish,
// stay open under its number, untouched, their stock taken. Once a whole day has passed since (the
// server's clock moved on here), they are settled by the first rows the next register stores: gone
// with their stock given back, one event 2 with X's number, the log line once. Y may be a register the
// row's device heard before. A number padded, or one of zeros (none), is the same register after a
// rebuild; the rows carry it without padding, and none of zeros.
TEST_P(FinishTest, ARegisterReplacedOnItsCableLeavesTheOldRegistersOpenRowsOutOfItsReceipt) {
    // The registers outlive the server, which each family's turn starts and stops.
    std::vector<std::pair<std::string, std::unique_ptr<OpenRowsRegister>>> regs;
    for (const OpenRowsCase& c : OpenRowsCases()) regs.emplace_back(c.name, c.make());
    ASSERT_FALSE(regs.empty());

    int ticket = 100;
    const auto stockNow = [&] { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    for (auto& [name, reg] : regs) {
        SCOPED_TRACE(name);
        // The number of the register whose receipt was left open a day ago, and its sales.
        std::string aged;
        long agedRows = 0;
        // The stock, voids and log lines as they stood when the day passed: the device on
        // the row may settle it at any time from then on until it stores the next rows (a journal read
        // before the next register's first sale does), so they are not read again at the step's start.
        double agedStock = 0;
        long agedVoids = 0;
        size_t agedLines = 0;
        const auto agedVoidedLine = [](const std::string& number) {
            return "Незакрытый чек регистратора " + number + " аннулирован: регистратор не обращался к нему сутки.";
        };
        BeginTurn(*this, {reg.get()});
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<std::string> numbers = reg->Numbers();
        FamilyRow& row = reg->Row();
        const auto events = [&](int type) {
            return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = %d", row.eqId, type));
        };
        size_t next = 1;
        std::string x = numbers.at(0), before;
        for (const OpenRowsStep& step : kOpenRowsSteps) {
            SCOPED_TRACE(step.name);
            // What the register on the cable says through the step.
            std::string says, saysInRows;
            if (step.who == Who::Padded) std::tie(says, saysInRows) = reg->Padded();
            if (step.who == Who::Zeros) says = reg->Zeros();
            const bool sameThroughout = step.who == Who::Padded || step.who == Who::Zeros;
            if (sameThroughout && says.empty()) continue;   // its registers cannot say such a number
            if (step.who == Who::Known && !reg->ComesBack()) continue;
            if (step.how == Rebuild::None && !reg->SwapsWithoutRebuild()) continue;
            if (reg->LeavesRowsOpenOnlyInItsFirstReceipt() && &step != kOpenRowsSteps) {
                before = x;
                x = numbers.at(next++);
                RenewRow(row, Renew::Update, [&] { reg->PutOnCable(*this, x); });
                ASSERT_TRUE(reg->Identified(*this));
            }
            if (sameThroughout && x != says) {
                x = says;
                RenewRow(row, Renew::Update, [&] { reg->PutOnCable(*this, says); });
                ASSERT_TRUE(reg->Identified(*this));
            }
            const bool another = step.who == Who::Another || step.who == Who::Known;
            const std::string y = step.who == Who::Another ? numbers.at(next++) : step.who == Who::Known ? before : x;
            ASSERT_FALSE(y.empty());
            const std::string xNumber = sameThroughout ? saysInRows : reg->RowNumber(x);
            const std::string xRows = xNumber.empty() ? "(factoryNumber IS NULL OR factoryNumber = '')"
                                                      : "factoryNumber = '" + xNumber + "'";
            const double stock = aged.empty() ? stockNow() : agedStock;
            const long xHad = HistoryRows(row.eqId, xRows), wrongSums = events(3);
            long voids = aged.empty() ? events(2) : agedVoids;
            const std::string xVoided = "Незакрытый чек регистратора " + xNumber + " аннулирован";
            const size_t xVoidLines = Occurrences(LogText(), xVoided);
            const std::string agedVoided = agedVoidedLine(aged);
            const size_t agedVoidLines = aged.empty() ? 0 : agedLines;

            ASSERT_TRUE(reg->Sell(*this, 3));
            ASSERT_TRUE(reg->Sell(*this, 3));
            EXPECT_TRUE(WaitFor([&] { return HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL") ==
                                             2 * reg->RowsOfAnOpenLine(); }, 10s, 10ms))
                << "X's sales not stored open";
            // The receipt left open a day ago was settled before X's first row.
            const double agedBack = aged.empty() ? 0 : 6;
            EXPECT_TRUE(WaitFor([&] { return stockNow() == stock - 6 + agedBack; }, 10s, 10ms))
                << "X's goods not taken, or the old receipt's not given back";
            if (!aged.empty()) {
                const std::string agedRowsWhere = "factoryNumber = '" + aged + "'";
                EXPECT_EQ(HistoryRows(row.eqId, agedRowsWhere + " AND sFlag IS NOT NULL"), 0)
                    << "the receipt left open on a day before";
                EXPECT_EQ(HistoryRows(row.eqId, agedRowsWhere), agedRows) << "closed rows of its register";
                EXPECT_EQ(events(2), voids + 1);
                EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2"
                                            " AND factoryNumber = '%s'", row.eqId, aged.c_str())),
                          1);
                EXPECT_EQ(Occurrences(LogText(), agedVoided), agedVoidLines + 1);
                voids = events(2);
                aged.clear();
            }

            const auto put = [&] {
                if (sameThroughout && step.how == Rebuild::Restart) reg->PutOnCable(*this, says);
                else if (another || step.how == Rebuild::Restart) reg->PutOnCable(*this, y);
            };
            if (step.beforeRebuild) {
                reg->PutOnCableBeforeUpdate(*this, y, [&] { RemakeDevice(row.eqId, Remake::Update); });
            } else switch (step.how) {
            case Rebuild::None: reg->SwapWithoutRebuild(*this, y); break;
            case Rebuild::Update: RenewRow(row, Renew::Update, put); break;
            case Rebuild::Reload: RenewRow(row, Renew::Reload, put); break;
            case Rebuild::Restart:
                StopTable();
                put();
                StartServer();
                ASSERT_FALSE(HasFatalFailure());
                break;
            }
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(reg->Identified(*this));
            const long paid = another ? 1250 : 2 * reg->KopecksOfAnOpenLine(3) + 1250;
            ASSERT_TRUE(reg->SellAndClose(*this, ++ticket, paid));

            const std::string mine = "ticketNumber = '" + reg->Ticket(ticket) + "'";
            const long own = reg->ClosedRows() + (another ? 0 : 2 * reg->RowsOfAnOpenLine());
            const std::string yRows =
                y == x ? xRows : "factoryNumber = '" + reg->RowNumber(y) + "'";
            EXPECT_TRUE(WaitFor([&] { return HistoryRows(row.eqId, mine + " AND sFlag IS NULL") >= own; }, 10s, 10ms))
                << "the receipt not closed";
            EXPECT_EQ(HistoryRows(row.eqId, mine), own) << "Y's receipt took rows of X";
            EXPECT_EQ(HistoryRows(row.eqId, mine + " AND sFlag IS NULL AND " + yRows), own - reg->NumberlessRows())
                << "rows of another number";
            EXPECT_DOUBLE_EQ(Db().Number(Format("SELECT SUM(summa) FROM history WHERE eqId = %d AND %s"
                                                " AND operationType = 1", row.eqId, mine.c_str())),
                             another ? 12.5 : 87.5)
                << "the receipt's sales";
            EXPECT_EQ(events(3), wrongSums) << "the receipt's total matched its rows";
            if (another) {
                EXPECT_EQ(HistoryRows(row.eqId, "sFlag IS NOT NULL"), 2 * reg->RowsOfAnOpenLine())
                    << "a row left open beside X's";
                EXPECT_EQ(HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL"), 2 * reg->RowsOfAnOpenLine())
                    << "X's open rows settled or closed";
                EXPECT_EQ(HistoryRows(row.eqId, xRows), xHad + 2 * reg->RowsOfAnOpenLine()) << "X's rows";
                EXPECT_DOUBLE_EQ(stockNow(), stock - 7 + agedBack) << "X's goods given back";
                EXPECT_EQ(events(2), voids);
                EXPECT_EQ(Occurrences(LogText(), xVoided), xVoidLines);
                // X never comes back this day: a day later its receipt is one it no longer finishes.
                if (!xNumber.empty()) {
                    agedStock = stockNow();
                    agedVoids = events(2);
                    agedLines = Occurrences(LogText(), agedVoidedLine(xNumber));
                    MoveServerClock(86400);
                    aged = xNumber;
                    agedRows = xHad;
                }
            } else {
                EXPECT_EQ(HistoryRows(row.eqId, "sFlag IS NOT NULL"), 0) << "a row left open";
                EXPECT_EQ(HistoryRows(row.eqId, mine + " AND operationType = 1 AND plu = '1234' AND q = 3"), 2)
                    << "the register's own sales before the rebuild left its receipt";
                EXPECT_DOUBLE_EQ(stockNow(), stock - 7 + agedBack);
                EXPECT_EQ(events(2), voids);
                EXPECT_EQ(Occurrences(LogText(), xVoided), xVoidLines);
            }
            if (y != x) before = x;
            x = y;
        }
        StopTable();
        RemoveRow(row.eqId);
    }
}

// Register X of each family leaves two sale lines open, and a day passes (the server's clock moved
// on); register Y takes its place on the cable (the row saved, EQ_UPDATE) while the database refuses
// the settling of X's receipt (the events table gone). Y is answered at once: no settle waits at
// an answer. Its first sale finds the settle refused: nothing of it is done, neither rows nor
// stock nor event, and the sale is stored in Y's own receipt all the same. Once the database takes
// it again, Y goes on: X's receipt is voided once, before Y's next rows (its rows gone, its stock
// back, one event 2, the log line once), and Y's receipt is its own.
TEST_P(FinishTest, ASettleTheDatabaseRefusedIsDoneWholeAndOnceWhenItTakesItAgain) {
    std::vector<std::pair<std::string, std::unique_ptr<OpenRowsRegister>>> regs;
    for (const OpenRowsCase& c : OpenRowsCases()) regs.emplace_back(c.name, c.make());
    ASSERT_FALSE(regs.empty());
    const auto stockNow = [&] { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const char* const refused = "settle.refused";
    int ticket = 300;
    for (auto& [name, reg] : regs) {
        SCOPED_TRACE(name);
        BeginTurn(*this, {reg.get()});
        ASSERT_FALSE(HasFatalFailure());
        FamilyRow& row = reg->Row();
        const std::string x = reg->Numbers().at(0), y = reg->Numbers().at(1);
        const std::string xRows = "factoryNumber = '" + reg->RowNumber(x) + "'";
        const std::string yRows = "factoryNumber = '" + reg->RowNumber(y) + "'";
        const auto voids = [&](const char* table) {
            return Db().Count(Format("SELECT COUNT(*) FROM %s WHERE eqId = %d AND eventType = 2", table, row.eqId));
        };
        const long openRows = 2 * reg->RowsOfAnOpenLine();
        ASSERT_TRUE(reg->Sell(*this, 3));
        ASSERT_TRUE(reg->Sell(*this, 2));
        ASSERT_TRUE(WaitFor([&] { return HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL") == openRows; },
                            10s, 10ms))
            << "X's sales not stored open";
        ASSERT_TRUE(WaitFor([&] { return stockNow() == 95; }, 10s, 10ms)) << "X's goods not taken";

        ASSERT_TRUE(Db().Exec("ALTER TABLE events RENAME TO events_away"));
        HoldPoint(refused);
        // A day passes once X's device has ended: a device that reads its register's open receipt
        // again at every pass (Novitus) writes to it anew while it runs.
        RenewRow(row, Renew::Update, [&] {
            MoveServerClock(86400);
            reg->PutOnCable(*this, y);
        });
        ASSERT_FALSE(HasFatalFailure());
        const bool withASale = reg->SaysWhoItIsWithASale();
        // A settle at the answer would hold it at the refusal.
        if (!withASale) {
            EXPECT_TRUE(reg->Identified(*this)) << "Y's answer waited for a settle";
        }
        // Y's first sale on a thread of its own: the device stores it once the settle goes on.
        // Nothing of it touches the test's database connection.
        std::future<bool> sold = std::async(std::launch::async, [&] {
            return (!withASale || reg->Identified(*this)) && reg->Sell(*this, 1);
        });
        const bool held = WaitPointHeld(refused);
        EXPECT_TRUE(held) << "the settling was not refused";
        EXPECT_EQ(HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL"), openRows) << "X's rows half settled";
        // Y's milk may be taken already.
        EXPECT_LE(stockNow(), 95) << "X's stock given back without its event";
        EXPECT_EQ(voids("events_away"), 0);
        const bool back = Db().Exec("ALTER TABLE events_away RENAME TO events");
        ReleasePoint(refused);
        ASSERT_TRUE(back);
        ASSERT_TRUE(sold.get()) << "Y's first sale";
        ASSERT_TRUE(held);
        EXPECT_TRUE(WaitFor([&] { return HistoryRows(row.eqId, yRows + " AND sFlag IS NOT NULL") ==
                                         reg->RowsOfAnOpenLine(); }, 10s, 10ms))
            << "Y's sale not stored while the settle was refused";

        // Y's receipt: its first sale and one more, paid.
        ASSERT_TRUE(reg->SellAndClose(*this, ++ticket, 2500));
        const std::string mine = "ticketNumber = '" + reg->Ticket(ticket) + "'";
        const long own = reg->ClosedRows() + reg->RowsOfAnOpenLine();
        EXPECT_TRUE(WaitFor([&] { return HistoryRows(row.eqId, mine + " AND sFlag IS NULL") >= own; }, 10s, 10ms))
            << "Y's receipt not closed";
        EXPECT_EQ(HistoryRows(row.eqId, mine), own) << "Y's receipt took rows of X";
        EXPECT_EQ(HistoryRows(row.eqId, mine + " AND " + yRows), own - reg->NumberlessRows()) << "rows of another number";
        EXPECT_EQ(HistoryRows(row.eqId, xRows), 0) << "X's rows";
        EXPECT_EQ(HistoryRows(row.eqId, "sFlag IS NOT NULL"), 0) << "a row left open";
        EXPECT_DOUBLE_EQ(stockNow(), 98) << "X's goods not given back once";
        EXPECT_EQ(voids("events"), 1);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2 AND %s", row.eqId,
                                    xRows.c_str())),
                  1);
        EXPECT_EQ(Occurrences(LogText(), reg->LogPrefix(y) + " Незакрытый чек регистратора " + reg->RowNumber(x) +
                                             " аннулирован: регистратор не обращался к нему сутки."),
                  1u);
        StopTable();
        RemoveRow(row.eqId);
    }
}

// Register X of each family that says when it begins a receipt leaves a receipt of its own open,
// two milks sold, and says it begins another: it will never finish the one it left, which is
// voided: its rows gone, its stock back, one event 2 under its number, the log line once. The new
// receipt is its own lines and payment alone, its total matching. That message comes once: when
// the database refuses the settle (the events table gone, each refusal held until the case has
// looked), nothing of it is done then; refused again at the new receipt's next lines (the row saved
// again between, or not), those lines are stored all the same, and the settle is done whole, once,
// when the database takes it again: before the new receipt's close, or, refused through the close
// too, before the next receipt's first line, which stays open as the register's own.
namespace {
struct LeftReceiptRefusal {
    const char* name;
    bool atTheBegin;    // the settle refused at the message that begins the new receipt
    int lines;          // the new receipt's lines sold while it is still refused
    bool throughTheClose;   // still refused while the new receipt is sold, paid and closed
    bool rebuilt;       // the row saved again (EQ_UPDATE) after the refusal at the begin
};
constexpr LeftReceiptRefusal kLeftReceiptRefusals[] = {
    {"the settle taken", false, 0, false, false},
    {"the settle refused once", true, 0, false, false},
    {"the settle refused at the begin and at the next two lines", true, 2, false, false},
    {"the settle refused at the begin and, the row saved again, at the next line", true, 1, false, true},
    {"the settle refused until the new receipt is closed", true, 1, true, false}};
}  // namespace

TEST_P(FinishTest, AReceiptBegunWhileTheRegistersEarlierOneIsOpenSettlesThatOne) {
    const auto stockNow = [&] { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const char* const refusedPoint = "settle.refused";
    int ticket = 600;
    size_t families = 0;
    for (const OpenRowsCase& c : OpenRowsCases()) {
        const std::unique_ptr<OpenRowsRegister> reg = c.make();
        if (!reg->SaysItBeginsAReceipt()) continue;
        SCOPED_TRACE(c.name);
        ++families;
        BeginTurn(*this, {reg.get()});
        ASSERT_FALSE(HasFatalFailure());
        const int eqId = reg->Row().eqId;
        const std::string x = reg->Numbers().at(0), xNumber = reg->RowNumber(x);
        const std::string left = reg->LogPrefix(x) + " Незакрытый чек регистратора " + xNumber +
                                 " аннулирован: регистратор начал другой чек.";
        const auto events = [&](int type) {
            return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = %d", eqId, type));
        };
        const long openRows = reg->RowsOfAnOpenLine();
        for (const LeftReceiptRefusal& refusal : kLeftReceiptRefusals) {
            SCOPED_TRACE(refusal.name);
            const double before = stockNow();
            const long voids = events(2), all = Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", eqId));
            const size_t lines = Occurrences(LogText(), left);
            ASSERT_TRUE(reg->Sell(*this, 2));
            ASSERT_TRUE(WaitFor([&] { return HistoryRows(eqId, "sFlag IS NOT NULL") == openRows &&
                                             stockNow() == before - 2; }, 10s, 10ms))
                << "the sale not stored open";
            // The left receipt's rows are those up to its newest.
            const std::string leftRows =
                Format("sFlag IS NOT NULL AND historyId <= %.0f",
                       Db().Number(Format("SELECT MAX(historyId) FROM history WHERE eqId = %d", eqId)));
            // Each refusal is held until the left receipt is seen untouched; the database takes the
            // settle again (the events table back) once the last is released.
            const auto refused = [&](const std::function<void()>& step, bool last) {
                HoldPoint(refusedPoint);
                std::future<void> stepped = std::async(std::launch::async, step);
                const bool held = WaitPointHeld(refusedPoint);
                EXPECT_TRUE(held) << "the settle was not refused";
                EXPECT_EQ(HistoryRows(eqId, leftRows), openRows) << "the left receipt half settled";
                EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events_away WHERE eqId = %d", eqId)), all)
                    << "an event of the left receipt";
                const bool back = !last || Db().Exec("ALTER TABLE events_away RENAME TO events");
                ReleasePoint(refusedPoint);
                stepped.get();
                ASSERT_TRUE(back);
                ASSERT_TRUE(held);
            };
            if (refusal.atTheBegin) {
                ASSERT_TRUE(Db().Exec("ALTER TABLE events RENAME TO events_away"));
                refused([&] { reg->BeginReceipt(*this); }, refusal.lines == 0 && !refusal.throughTheClose);
                ASSERT_FALSE(HasFatalFailure());
                if (refusal.rebuilt) {
                    RenewRow(reg->Row(), Renew::Update, [] {});
                    ASSERT_FALSE(HasFatalFailure());
                    ASSERT_TRUE(reg->Identified(*this));
                }
            } else {
                reg->BeginReceipt(*this);
                EXPECT_TRUE(WaitFor([&] { return events(2) == voids + 1; }, 10s, 10ms))
                    << "the left receipt not voided";
                EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL"), 0) << "the left receipt's rows";
                EXPECT_DOUBLE_EQ(stockNow(), before) << "its goods not given back";
            }
            // The new receipt's lines while the settle is refused: stored beside the left rows.
            for (int line = 1; line <= refusal.lines; ++line) {
                refused([&] { EXPECT_TRUE(reg->Sell(*this, 1)); }, line == refusal.lines && !refusal.throughTheClose);
                ASSERT_FALSE(HasFatalFailure());
                EXPECT_TRUE(WaitFor([&] { return HistoryRows(eqId, "sFlag IS NOT NULL") == (line + 1) * openRows &&
                                                 stockNow() == before - 2 - line; }, 10s, 10ms))
                    << "the new receipt's line " << line << " not stored while the settle was refused";
            }

            const long paid = 1250L * (refusal.lines + 1);
            ASSERT_TRUE(reg->SellAndClose(*this, ++ticket, paid));
            const std::string mine = "ticketNumber = '" + reg->Ticket(ticket) + "'";
            const long own = reg->ClosedRows() + refusal.lines * openRows;
            EXPECT_TRUE(WaitFor([&] { return HistoryRows(eqId, mine + " AND sFlag IS NULL") >= own; }, 10s, 10ms))
                << "the new receipt not closed";
            double stock = before - 1 - refusal.lines;
            if (refusal.throughTheClose) {
                // Closed while the settle is refused: the left rows stay open beside it, untouched.
                ASSERT_TRUE(Db().Exec("ALTER TABLE events_away RENAME TO events"));
                EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL"), openRows) << "the left receipt's rows";
                EXPECT_EQ(HistoryRows(eqId, leftRows), openRows) << "the left receipt's rows";
                EXPECT_EQ(events(2), voids);
                EXPECT_DOUBLE_EQ(stockNow(), stock - 2) << "the left receipt's goods";
                ASSERT_TRUE(reg->Sell(*this, 1));
                // A sale takes its stock before its row is stored: both are waited for.
                EXPECT_TRUE(WaitFor([&] { return events(2) == voids + 1 && stockNow() == stock - 1 &&
                                                 HistoryRows(eqId, "sFlag IS NOT NULL") >= openRows; },
                                    10s, 10ms))
                    << "the left receipt not voided before the next receipt's line";
                EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL"), openRows) << "the next receipt's line not its own";
                stock -= 1;
            } else {
                EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL"), 0);
            }
            EXPECT_EQ(HistoryRows(eqId, mine), own) << "the new receipt took the left one's rows";
            EXPECT_DOUBLE_EQ(Db().Number(Format("SELECT SUM(summa) FROM history WHERE eqId = %d AND %s"
                                                " AND operationType = 1", eqId, mine.c_str())),
                             paid / 100.0)
                << "the new receipt's sales";
            EXPECT_DOUBLE_EQ(stockNow(), stock) << "the left receipt's goods not given back once";
            EXPECT_EQ(events(2), voids + 1) << "the left receipt not voided once";
            EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2"
                                        " AND factoryNumber = '%s'", eqId, xNumber.c_str())),
                      voids + 1);
            EXPECT_EQ(Occurrences(LogText(), left), lines + 1);
            EXPECT_EQ(events(3), 0) << "its total against its rows";
            EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", eqId)), all + 1);
        }
        StopTable();
        RemoveRow(eqId);
    }
    EXPECT_GT(families, 0u) << "no register says when it begins a receipt";
}

// Register X of each family the cases can put back leaves a receipt open, three milks sold;
// register Y takes its place on the cable (the row saved, EQ_UPDATE), sells a milk and closes; X is
// put back (the row saved again) and goes on: it cancels its three milks (where the cases can make
// it), sells two and one more, is paid and closes. X's receipt is every line it sold and cancelled,
// under its number, its total matching: the stock its cancelled milks took is taken once and given
// back once, nothing voided and no event. Then X sells a milk and is paid, its receipt open; Y sells
// and closes; X, put back, closes with its total: its receipt balances, with no event 3 and
// nothing voided or closed as it stood.
namespace {

// One family's turn of the case below; a fatal failure ends the turn alone.
void PutBackTurn(FinishTest& t, OpenRowsRegister* reg, int& ticket) {
    BeginTurn(t, {reg});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto stockNow = [&] { return t.Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const std::string settled = "Незакрытый чек регистратора";
    FamilyRow& row = reg->Row();
    const std::string x = reg->Numbers().at(0), y = reg->Numbers().at(1);
    const std::string xRows = "factoryNumber = '" + reg->RowNumber(x) + "'";
    const std::string yRows = "factoryNumber = '" + reg->RowNumber(y) + "'";
    const auto events = [&](int type) {
        return t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = %d", row.eqId, type));
    };
    const size_t settledLines = Occurrences(t.LogText(), settled);
    const auto putOn = [&](const std::string& who, bool back) {
        t.RenewRow(row, Renew::Update, [&] {
            if (back) reg->ComeBackOnCable(t, who);
            else reg->PutOnCable(t, who);
        });
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(reg->Identified(t));
    };
    // Y's receipt, while X's stays open: its own milk alone.
    const auto yReceipt = [&] {
        putOn(y, false);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(reg->SellAndClose(t, ++ticket, 1250));
        const std::string mine = "ticketNumber = '" + reg->Ticket(ticket) + "'";
        EXPECT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, mine + " AND sFlag IS NULL") >= reg->ClosedRows(); },
                            10s, 10ms))
            << "Y's receipt not closed";
        EXPECT_EQ(t.HistoryRows(row.eqId, mine), reg->ClosedRows()) << "Y's receipt took rows of X";
        EXPECT_EQ(t.HistoryRows(row.eqId, mine + " AND " + yRows), reg->ClosedRows() - reg->NumberlessRows());
        EXPECT_GT(t.HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL"), 0) << "X's receipt settled";
    };

    ASSERT_TRUE(reg->Sell(t, 3));
    ASSERT_TRUE(WaitFor([&] { return stockNow() == 97 && t.HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL") > 0; },
                        10s, 10ms))
        << "X's sale not stored";
    yReceipt();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_DOUBLE_EQ(stockNow(), 96) << "X's goods given back";
    putOn(x, true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const bool cancels = reg->CancelsHere();
    if (cancels) {
        ASSERT_TRUE(reg->Cancel(t, 3));
    }
    ASSERT_TRUE(reg->Sell(t, 2));
    // A cancelled line and its cancel sum to nothing.
    const long paid = (cancels ? 0 : reg->KopecksOfAnOpenLine(3)) + reg->KopecksOfAnOpenLine(2) + 1250;
    ASSERT_TRUE(reg->SellAndClose(t, ++ticket, paid));
    const std::string xReceipt = "ticketNumber = '" + reg->Ticket(ticket) + "'";
    const long xLines = cancels ? 4 : 3;
    const long xOwn = reg->ClosedRows() + (xLines - 1) * reg->RowsOfAnOpenLine();
    EXPECT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, xReceipt + " AND sFlag IS NULL") >= xOwn; }, 10s, 10ms))
        << "X's receipt not closed";
    EXPECT_EQ(t.HistoryRows(row.eqId, xReceipt), xOwn) << "X's receipt not whole";
    EXPECT_EQ(t.HistoryRows(row.eqId, xReceipt + " AND " + xRows), xOwn - reg->NumberlessRows()) << "rows of another number";
    EXPECT_DOUBLE_EQ(t.Db().Number(Format("SELECT SUM(summa) FROM history WHERE eqId = %d AND %s"
                                        " AND operationType = 1", row.eqId, xReceipt.c_str())),
                     cancels ? 37.5 : 75)
        << "X's sales and cancel";
    EXPECT_EQ(t.HistoryRows(row.eqId, "sFlag IS NOT NULL"), 0) << "a row left open";
    EXPECT_DOUBLE_EQ(stockNow(), cancels ? 96 : 93) << "X's goods taken or given back not once";
    EXPECT_EQ(events(2), 0) << "a receipt voided";
    EXPECT_EQ(events(3), 0) << "a receipt's total wrong";

    if (reg->PaysBeforeItsClose()) {
        ASSERT_TRUE(reg->Sell(t, 1));
        ASSERT_TRUE(reg->Pay(t, reg->KopecksOfAnOpenLine(1)));
        ASSERT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL") >=
                                         reg->RowsOfAnOpenLine(); }, 10s, 10ms))
            << "X's sale not stored open";
        yReceipt();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        putOn(x, true);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(reg->CloseWithTotal(t, ++ticket, reg->KopecksOfAnOpenLine(1)));
        const std::string paidReceipt = "ticketNumber = '" + reg->Ticket(ticket) + "'";
        EXPECT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, "sFlag IS NOT NULL") == 0; }, 10s, 10ms))
            << "X's paid receipt not closed";
        EXPECT_EQ(t.HistoryRows(row.eqId, paidReceipt + " AND " + xRows + " AND operationType = 1"),
                  reg->RowsOfAnOpenLine());
        EXPECT_DOUBLE_EQ(stockNow(), (cancels ? 96 : 93) - 2) << "the paid receipt's goods";
        EXPECT_EQ(events(3), 0) << "a receipt that balances taken for a wrong total";
        EXPECT_EQ(events(2), 0) << "a receipt voided";
    }
    EXPECT_EQ(Occurrences(t.LogText(), settled), settledLines) << "a receipt settled";
}

void PutBack(FinishTest& t, const std::string& family) {
    FamilyTurn(t, family, [&](OpenRowsRegister& reg) {
        ASSERT_TRUE(reg.GoesOnWhenPutBack()) << family;
        int ticket = 500;
        PutBackTurn(t, &reg, ticket);
    });
}

}  // namespace

// One case a family: a turn that fails ends its own test alone.
#define PUT_BACK_CASE(test, family) \
    TEST_P(FinishTest, test) { PutBack(*this, family); }
PUT_BACK_CASE(AnElektronikaPutBackFinishesTheReceiptItLeftOpenWhole, "Elektronika")
PUT_BACK_CASE(AFasy2100PutBackFinishesTheReceiptItLeftOpenWhole, "Fasy 2100")
PUT_BACK_CASE(ABst001PutBackFinishesTheReceiptItLeftOpenWhole, "BST-001F")
PUT_BACK_CASE(ACeqlPutBackFinishesTheReceiptItLeftOpenWhole, "CEQL")
PUT_BACK_CASE(AKasbiPutBackFinishesTheReceiptItLeftOpenWhole, "Kasbi-04F")
PUT_BACK_CASE(ALotaPutBackFinishesTheReceiptItLeftOpenWhole, "Lota")
PUT_BACK_CASE(AMercury130PutBackFinishesTheReceiptItLeftOpenWhole, "Mercury-130F")
PUT_BACK_CASE(ANovitusPutBackFinishesTheReceiptItLeftOpenWhole, "Novitus")
PUT_BACK_CASE(AVm8119PutBackFinishesTheReceiptItLeftOpenWhole, "VM 8119")
PUT_BACK_CASE(APos6200PutBackFinishesTheReceiptItLeftOpenWhole, "Pos6200")
PUT_BACK_CASE(ABst003PutBackFinishesTheReceiptItLeftOpenWhole, "BST-003")
PUT_BACK_CASE(AnAms100PutBackFinishesTheReceiptItLeftOpenWhole, "AMS-100F")
PUT_BACK_CASE(AFavoritPutBackFinishesTheReceiptItLeftOpenWhole, "Favorit")
PUT_BACK_CASE(ADitronPutBackFinishesTheReceiptItLeftOpenWhole, "Ditron EU200CS")
#undef PUT_BACK_CASE

// Register X of each family on a serial line opens a receipt and sells a milk; its USB adapter goes
// and comes back under the row's port name on another device file (the kernel numbers it anew):
// back before the watchdog's next pass, away through a pass that finds no file behind the name, or
// back while the row is made again (EQ_UPDATE), or back only once the device made again has asked
// who is on the line and had no answer. X goes on without saying who it is again unasked (or,
// where it says it unasked, with that in the last step): it sells another milk, is paid and closes. Its
// receipt is whole under its number: both lines and the payment, the stock taken once for each
// milk, nothing voided or settled, no wrong total, and nothing taken for another register or for
// none.
namespace {

struct ReplugStep {
    const char* name;
    bool throughAPass;   // the watchdog passes once while no file is behind the port's name
    bool rebuilt;        // the row's device is made again instead of its port reopened
    bool saysWho;        // the register says who it is once back (Identified)
    bool askedAway;      // the device made again asks who is there, and gives up, before it is back
};
constexpr ReplugStep kReplugSteps[] = {
    {"back before the watchdog's next pass", false, false, false, false},
    {"away through a watchdog pass that finds no file", true, false, false, false},
    {"back while the row is made again", false, true, false, false},
    {"back after the row made again asked who is there", false, true, false, true},
    {"back before the next pass, saying who it is again unasked", false, false, true, false}};

void BackOnAnotherFileTurn(FinishTest& t, OpenRowsRegister* reg) {
    BeginTurn(t, {reg});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    FamilyRow& row = reg->Row();
    const std::string xRows = "factoryNumber = '" + reg->RowNumber(reg->Numbers().at(0)) + "'";
    const auto stockNow = [&] { return t.Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const std::vector<std::string> strays = {"отвечает на двух линиях", "Незакрытый чек регистратора",
                                             "регистратор не сообщил свой номер", "незавершенный обмен"};
    const long own = reg->ClosedRows() + reg->RowsOfAnOpenLine();
    int ticket = 600;
    long stored = 0;
    for (const ReplugStep& step : kReplugSteps) {
        SCOPED_TRACE(step.name);
        if (step.saysWho && !reg->SaysWhoUnasked()) continue;
        const char* asked = reg->AskedPoint();
        if (step.askedAway && !asked) continue;
        const double stock = stockNow();
        ASSERT_TRUE(reg->Sell(t, 1));
        ASSERT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL") ==
                                         reg->RowsOfAnOpenLine(); }, 10s, 10ms))
            << "X's sale not stored open";
        // The table holds the device (its port with it) until it is made again.
        CSerial* port = nullptr;
        if (const std::shared_ptr<ICashReg> device = t.Device(row.eqId)) port = device->GetSerial();
        ASSERT_TRUE(port);
        // The name leads to the new file from here; the old one hangs up.
        std::unique_ptr<sim::PtyPair> file = t.OpenSerialPty(row.portNumber);
        ASSERT_TRUE(file);
        reg->Unplug(t);
        if (step.rebuilt) {
            if (step.askedAway) t.HoldPoint(asked);
            t.RemakeDevice(row.eqId, Remake::Update);
            if (step.askedAway && !t.WaitPointHeld(asked)) {
                t.ReleasePoint(asked);
                FAIL() << "the device made again did not ask who is there";
            }
        } else {
            ASSERT_TRUE(WaitFor([&] { return port->threadEnded.load(); }, 10s, 5ms)) << "the hang-up not seen";
            if (step.throughAPass) {
                t.MapSerialPort(row.portNumber, "/dev/ravlen-no-adapter");
                CareForLinks();
                EXPECT_FALSE(port->open.load()) << "a port opened on no file";
                t.MapSerialPort(row.portNumber, file->SlavePath());
            }
            CareForLinks();
        }
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        reg->Replug(t, std::move(file));
        // Back on the line: the device's question ends, unanswered, and it asks again as it asks.
        if (step.askedAway) t.ReleasePoint(asked);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        if (step.saysWho) {
            ASSERT_TRUE(reg->Identified(t));
        }
        ASSERT_TRUE(reg->SellAndClose(t, ++ticket, reg->KopecksOfAnOpenLine(1) + 1250));

        const std::string mine = "ticketNumber = '" + reg->Ticket(ticket) + "'";
        EXPECT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, mine + " AND sFlag IS NULL") >= own; }, 10s, 10ms))
            << "X's receipt not closed";
        stored += own;
        EXPECT_EQ(t.HistoryRows(row.eqId, mine), own) << "X's receipt not whole";
        EXPECT_EQ(t.HistoryRows(row.eqId, mine + " AND sFlag IS NULL AND " + xRows), own - reg->NumberlessRows())
            << "rows without X's number";
        EXPECT_EQ(t.HistoryRows(row.eqId, "1 = 1"), stored) << "rows outside X's receipts";
        EXPECT_EQ(t.HistoryRows(row.eqId, "sFlag IS NOT NULL"), 0) << "a row left open";
        EXPECT_DOUBLE_EQ(t.Db().Number(Format("SELECT SUM(summa) FROM history WHERE eqId = %d AND %s"
                                              " AND operationType = 1", row.eqId, mine.c_str())),
                         double(reg->KopecksOfAnOpenLine(1) + 1250) / 100)
            << "X's sales";
        EXPECT_DOUBLE_EQ(stockNow(), stock - 2) << "a milk's stock not taken once";
        EXPECT_EQ(t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", row.eqId)), 0)
            << "a receipt voided or its total wrong";
        for (const std::string& stray : strays) EXPECT_EQ(Occurrences(t.LogText(), stray), 0u) << stray;
    }
}

void BackOnAnotherFile(FinishTest& t, const std::string& family) {
    FamilyTurn(t, family, [&](OpenRowsRegister& reg) {
        ASSERT_TRUE(reg.Replugs()) << family;
        BackOnAnotherFileTurn(t, &reg);
    });
}

}  // namespace

// One case a family on a serial line (the Novitus is on a network link).
#define BACK_ON_ANOTHER_FILE_CASE(test, family) \
    TEST_P(FinishTest, test) { BackOnAnotherFile(*this, family); }
BACK_ON_ANOTHER_FILE_CASE(AnElektronikaBackOnAnotherDeviceFileGoesOnWithItsReceipt, "Elektronika")
BACK_ON_ANOTHER_FILE_CASE(AFasy2100BackOnAnotherDeviceFileGoesOnWithItsReceipt, "Fasy 2100")
BACK_ON_ANOTHER_FILE_CASE(ABst001BackOnAnotherDeviceFileGoesOnWithItsReceipt, "BST-001F")
BACK_ON_ANOTHER_FILE_CASE(ACeqlBackOnAnotherDeviceFileGoesOnWithItsReceipt, "CEQL")
BACK_ON_ANOTHER_FILE_CASE(AKasbiBackOnAnotherDeviceFileGoesOnWithItsReceipt, "Kasbi-04F")
BACK_ON_ANOTHER_FILE_CASE(ALotaBackOnAnotherDeviceFileGoesOnWithItsReceipt, "Lota")
BACK_ON_ANOTHER_FILE_CASE(AMercury130BackOnAnotherDeviceFileGoesOnWithItsReceipt, "Mercury-130F")
BACK_ON_ANOTHER_FILE_CASE(AVm8119BackOnAnotherDeviceFileGoesOnWithItsReceipt, "VM 8119")
BACK_ON_ANOTHER_FILE_CASE(APos6200BackOnAnotherDeviceFileGoesOnWithItsReceipt, "Pos6200")
BACK_ON_ANOTHER_FILE_CASE(ABst003BackOnAnotherDeviceFileGoesOnWithItsReceipt, "BST-003")
BACK_ON_ANOTHER_FILE_CASE(AnAms100BackOnAnotherDeviceFileGoesOnWithItsReceipt, "AMS-100F")
BACK_ON_ANOTHER_FILE_CASE(AFavoritBackOnAnotherDeviceFileGoesOnWithItsReceipt, "Favorit")
BACK_ON_ANOTHER_FILE_CASE(ADitronBackOnAnotherDeviceFileGoesOnWithItsReceipt, "Ditron EU200CS")
#undef BACK_ON_ANOTHER_FILE_CASE

// Two registers of each family giving one number, each on a row and cable of its own, sell in
// turns, several lines a receipt left open between their messages: each device serves its own
// register. Every sale of both is stored once on its own row in its own receipt, nothing of one is
// settled or voided for the other (no event, no log line), and the log names both lines once.
TEST_P(FinishTest, TwoRegistersWithOneNumberOnTwoLinesKeepEachItsOwnReceipts) {
    const std::string twins = "отвечает на двух линиях";
    const std::string voided = "Незакрытый чек регистратора";
    for (const OpenRowsCase& c : OpenRowsCases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<OpenRowsRegister> first = c.make(), second = first->Twin();
        if (!second) continue;
        OpenRowsRegister* const regs[] = {first.get(), second.get()};
        const size_t twinsBefore = Occurrences(LogText(), twins), voidedBefore = Occurrences(LogText(), voided);
        // However long a loaded machine keeps the first register from speaking again before the
        // second says the same number, both speak at once: no move.
        ShortenTimeouts({{"register.twin", 60000}});
        BeginTurn(*this, {first.get(), second.get()});
        ASSERT_FALSE(HasFatalFailure());
        const std::string number = first->Numbers().at(0);
        ASSERT_EQ(second->Numbers().at(0), number);

        // Two receipts each (one where only a first receipt's rows stay open), their lines in turns:
        // a line of each, another of each, then the closes.
        const int receipts = first->LeavesRowsOpenOnlyInItsFirstReceipt() ? 1 : 2;
        int ticket = 400;
        const long paid = first->KopecksOfAnOpenLine(1) + first->KopecksOfAnOpenLine(2) + 1250;
        // Each line stored before the other register's next one.
        const auto stored = [&](OpenRowsRegister* reg, const std::string& where, long rows) {
            return WaitFor([&] { return HistoryRows(reg->Row().eqId, where) == rows; }, 10s, 10ms);
        };
        for (int receipt = 0; receipt < receipts; ++receipt) {
            for (int line : {1, 2})   // line n sells n milks
                for (OpenRowsRegister* reg : regs) {
                    ASSERT_TRUE(reg->Sell(*this, line));
                    ASSERT_TRUE(stored(reg, "sFlag IS NOT NULL", line * reg->RowsOfAnOpenLine())) << "a line not stored";
                }
            for (OpenRowsRegister* reg : regs) {
                ASSERT_TRUE(reg->SellAndClose(*this, ++ticket, paid));
                ASSERT_TRUE(stored(reg, "sFlag IS NOT NULL", 0)) << "receipt " << ticket << " not closed";
            }
        }
        for (OpenRowsRegister* reg : regs) {
            const int eqId = reg->Row().eqId;
            SCOPED_TRACE(Format("row %d", eqId));
            const std::string own = "factoryNumber = '" + reg->RowNumber(number) + "'";
            const long rows = reg->ClosedRows() + 2 * reg->RowsOfAnOpenLine();
            for (int t = 401; t <= ticket; ++t) {
                // The receipts of this register are the odd ones of the first, the even of the second.
                if ((t % 2 == 1) != (reg == first.get())) continue;
                const std::string mine = "ticketNumber = '" + reg->Ticket(t) + "'";
                EXPECT_TRUE(WaitFor([&] { return HistoryRows(eqId, mine + " AND sFlag IS NULL") >= rows; }, 10s, 10ms))
                    << "receipt " << t << " not closed";
                EXPECT_EQ(HistoryRows(eqId, mine + " AND sFlag IS NULL AND " + own), rows - reg->NumberlessRows())
                    << "receipt " << t;
                EXPECT_DOUBLE_EQ(Db().Number(Format("SELECT SUM(q) FROM history WHERE eqId = %d AND %s AND plu = '1234'"
                                                    " AND operationType = 1", eqId, mine.c_str())),
                                 4)
                    << "receipt " << t << "'s sales";
            }
            std::string tickets;
            for (int t = 401; t <= ticket; ++t) tickets += (tickets.empty() ? "'" : ", '") + reg->Ticket(t) + "'";
            EXPECT_EQ(HistoryRows(eqId, "ticketNumber IN (" + tickets + ")"), receipts * rows)
                << "a receipt of the other register stored here";
            EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL"), 0) << "a row left open";
            EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", eqId)), 0)
                << "a receipt voided or its total wrong";
        }
        EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 100 - 2 * receipts * 4);
        EXPECT_EQ(Occurrences(LogText(), voided), voidedBefore) << "a receipt settled for the other register";
        EXPECT_EQ(Occurrences(LogText(), twins), twinsBefore + 1) << "the two lines not told apart once";
        StopTable();
        for (OpenRowsRegister* reg : regs) RemoveRow(reg->Row().eqId);
    }
}

// A register without a number is one register. Register X of each family whose registers can say
// a number of none leaves a receipt open, two milks sold; register Y, where the family's registers
// pay before their close, leaves one open with a milk and its payment. Then register Z, whose
// number is zeros (none), takes the cable (the row saved): it sells a milk, cancels it (where the
// cases can make it), sells one more, is paid and closes. Z's receipt is its own lines and payment
// alone, without a number; X's and Y's open rows stay as they were, paid or not (their rows, sums
// and stock), nothing voided, closed or settled, no total found wrong.
namespace {

void WithoutANumberTurn(FinishTest& t, OpenRowsRegister* reg) {
    const std::string z = reg->Zeros();
    BeginTurn(t, {reg});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    FamilyRow& row = reg->Row();
    const auto stockNow = [&] { return t.Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const auto putOn = [&](const std::string& who) {
        t.RenewRow(row, Renew::Update, [&] { reg->PutOnCable(t, who); });
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(reg->Identified(t));
    };
    const std::string open = "sFlag IS NOT NULL";
    const std::string numbered = "factoryNumber IS NOT NULL AND factoryNumber <> ''";
    const std::string xRows = "factoryNumber = '" + reg->RowNumber(reg->Numbers().at(0)) + "'";

    ASSERT_TRUE(reg->Sell(t, 2));
    ASSERT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, xRows + " AND " + open) == reg->RowsOfAnOpenLine() &&
                                     stockNow() == 98; }, 10s, 10ms))
        << "X's sale not stored open";
    double stock = 98;
    const bool paid = reg->PaysBeforeItsClose();
    if (paid) {
        const std::string yRows = "factoryNumber = '" + reg->RowNumber(reg->Numbers().at(1)) + "'";
        putOn(reg->Numbers().at(1));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(reg->Sell(t, 1));
        ASSERT_TRUE(reg->Pay(t, reg->KopecksOfAnOpenLine(1)));
        ASSERT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, yRows + " AND " + open) >= reg->RowsOfAnOpenLine() &&
                                         stockNow() == 97; }, 10s, 10ms))
            << "Y's sale not stored open";
        stock = 97;
    }
    // What the other registers left open, as it must stay: every open row, its sums and its marks.
    const auto others = [&] {
        return t.Db().Scalar(Format("SELECT COUNT(*) || ' ' || COALESCE(SUM(summa), 0) || ' ' || COALESCE(SUM(q), 0) || "
                                    "' ' || COUNT(ticketNumber) || ' ' || COUNT(clientCode) || ' ' || "
                                    "COALESCE(SUM(CASE WHEN sFlag = '+' THEN 1 ELSE 0 END), 0) || ' ' || COALESCE(SUM(paymentType), 0) "
                                    "FROM history WHERE eqId = %d AND %s", row.eqId, open.c_str()));
    };
    const std::string left = others();
    const long leftNumbered = t.HistoryRows(row.eqId, open + " AND " + numbered);
    ASSERT_GT(leftNumbered, 0);
    const auto events = [&] { return t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", row.eqId)); };
    const long eventsBefore = events();
    const size_t settledLines = Occurrences(t.LogText(), "Незакрытый чек регистратора");

    putOn(z);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const bool cancels = reg->CancelsHere();
    ASSERT_TRUE(reg->Sell(t, 1));
    if (cancels) {
        ASSERT_TRUE(reg->Cancel(t, 1));
    }
    // Its sales: a milk (and its cancel) and one more.
    const long sold = cancels ? reg->KopecksOfAnOpenLine(1) : 2 * reg->KopecksOfAnOpenLine(1);
    const int ticket = 800;
    ASSERT_TRUE(reg->SellAndClose(t, ticket, sold));
    const std::string mine = "ticketNumber = '" + reg->Ticket(ticket) + "'";
    const long own = reg->ClosedRows() + (cancels ? 2 : 1) * reg->RowsOfAnOpenLine();
    EXPECT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, mine + " AND sFlag IS NULL") >= own; }, 10s, 10ms))
        << "Z's receipt not closed";
    EXPECT_EQ(t.HistoryRows(row.eqId, mine), own) << "Z's receipt took rows of another register";
    EXPECT_EQ(t.HistoryRows(row.eqId, mine + " AND " + numbered), 0) << "Z's rows under a number";
    EXPECT_DOUBLE_EQ(t.Db().Number(Format("SELECT SUM(summa) FROM history WHERE eqId = %d AND %s AND operationType = 1",
                                          row.eqId, mine.c_str())),
                     double(sold) / 100)
        << "Z's sales";
    EXPECT_EQ(others(), left) << "the other registers' open receipts touched";
    EXPECT_EQ(t.HistoryRows(row.eqId, open + " AND " + numbered), leftNumbered);
    EXPECT_DOUBLE_EQ(stockNow(), stock - (cancels ? 1 : 2)) << "the other registers' goods given back, or Z's not taken once";
    EXPECT_EQ(events(), eventsBefore) << "a receipt voided or a total found wrong";
    EXPECT_EQ(Occurrences(t.LogText(), "Незакрытый чек регистратора"), settledLines) << "a receipt settled";
}

void WithoutANumber(FinishTest& t, const std::string& family) {
    FamilyTurn(t, family, [&](OpenRowsRegister& reg) { WithoutANumberTurn(t, &reg); });
}

}  // namespace

// One case a family whose registers can say a number of none.
#define WITHOUT_A_NUMBER_CASE(test, family) \
    TEST_P(FinishTest, test) { WithoutANumber(*this, family); }
WITHOUT_A_NUMBER_CASE(AnElektronikaWithoutANumberLeavesOtherRegistersReceiptsAlone, "Elektronika")
WITHOUT_A_NUMBER_CASE(ABst001WithoutANumberLeavesOtherRegistersReceiptsAlone, "BST-001F")
WITHOUT_A_NUMBER_CASE(AKasbiWithoutANumberLeavesOtherRegistersReceiptsAlone, "Kasbi-04F")
WITHOUT_A_NUMBER_CASE(ALotaWithoutANumberLeavesOtherRegistersReceiptsAlone, "Lota")
WITHOUT_A_NUMBER_CASE(AVm8119WithoutANumberLeavesOtherRegistersReceiptsAlone, "VM 8119")
#undef WITHOUT_A_NUMBER_CASE

// A register without a number is one register: its receipt is the rows without a number. Register
// X of each family that tells of a new receipt leaves one milk open; register Z, whose number is
// blanks or zeros (none), takes the cable (the row saved), sells two milks (and is paid for them, where its
// family pays before the close) and begins another receipt while that one is open: the earlier is
// settled before anything of the new one is stored, as a numbered register's is: unpaid, voided
// (its rows gone, its milks back, one event 2 without a number, logged once); paid, closed as it
// stands (operator 1). The new receipt is its own sale and payment alone, its
// total matching; X's receipt stays open, untouched. A register that says it begins a receipt in a
// report of its own may say it twice over: the earlier receipt is settled once, the new one whole.
namespace {

void BeginsAnotherWithoutANumberTurn(FinishTest& t, OpenRowsRegister* reg, const std::string& z, bool paid,
                                     bool twice, bool restart) {
    BeginTurn(t, {reg});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    FamilyRow& row = reg->Row();
    const auto stockNow = [&] { return t.Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const std::string none = "(factoryNumber IS NULL OR factoryNumber = '')";
    const std::string xRows = "factoryNumber = '" + reg->RowNumber(reg->Numbers().at(0)) + "'";
    const auto events = [&](const std::string& where) {
        return t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND ", row.eqId) + where);
    };
    ASSERT_TRUE(reg->Sell(t, 1));
    ASSERT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL") ==
                                         reg->RowsOfAnOpenLine() && stockNow() == 99; }, 10s, 10ms))
        << "X's sale not stored open";
    t.RenewRow(row, Renew::Update, [&] { reg->PutOnCable(t, z); });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(reg->Identified(t)) << Cp1251ToUtf8(t.LogText());

    ASSERT_TRUE(reg->Sell(t, 2));
    if (paid) {
        ASSERT_TRUE(reg->Pay(t, reg->KopecksOfAnOpenLine(2)));
    }
    const long earlier = reg->RowsOfAnOpenLine() + (paid ? 1 : 0);
    ASSERT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, none + " AND sFlag IS NOT NULL") == earlier &&
                                     stockNow() == 97; }, 10s, 10ms))
        << "Z's earlier receipt not stored open";
    if (restart) {
        // The server stopped and started again while Z keeps its receipt open: the device made at
        // the start finds it by its rows.
        t.StopTable();
        reg->PutOnCable(t, z);
        t.StartServer();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(reg->Identified(t)) << Cp1251ToUtf8(t.LogText());
    }
    const size_t lines = Occurrences(t.LogText(), "Незакрытый чек регистратора без номера");
    const std::string logged = paid ? " Незакрытый чек регистратора без номера с оплатой закрыт: регистратор начал другой чек."
                                    : " Незакрытый чек регистратора без номера аннулирован: регистратор начал другой чек.";
    const size_t loggedBefore = Occurrences(t.LogText(), logged);

    if (twice) {
        reg->BeginAnotherTwice(t);
    } else {
        reg->BeginAnother(t);
    }
    ASSERT_TRUE(reg->Sell(t, 1));
    // The new sale stored: a family takes a sale's stock before it writes its row, so the stock
    // alone does not tell that the row is there.
    const auto newSaleStored = [&] {
        return t.HistoryRows(row.eqId, none + " AND sFlag IS NOT NULL") >= reg->RowsOfAnOpenLine();
    };
    if (paid) {
        EXPECT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, none + " AND sFlag IS NULL AND operator = 1") == earlier &&
                                         stockNow() == 96 && newSaleStored(); }, 10s, 10ms))
            << "the paid earlier receipt not closed as it stood, or the new sale not stored";
        EXPECT_EQ(events("eventType = 2"), 0);
    } else {
        EXPECT_TRUE(WaitFor([&] { return events("eventType = 2") == 1 && stockNow() == 98 && newSaleStored(); }, 10s,
                            10ms))
            << "the earlier receipt not voided, its milks not given back, or the new sale not stored";
        EXPECT_EQ(events("eventType = 2 AND " + none), 1) << "the void under a number";
    }
    EXPECT_EQ(t.HistoryRows(row.eqId, none + " AND sFlag IS NOT NULL"), reg->RowsOfAnOpenLine())
        << "the new receipt's sale not its own alone";

    const int ticket = 900;
    const long total = 2 * reg->KopecksOfAnOpenLine(1);
    ASSERT_TRUE(reg->SellAndClose(t, ticket, total));
    const std::string mine = "ticketNumber = '" + reg->Ticket(ticket) + "'";
    const long own = reg->ClosedRows() + reg->RowsOfAnOpenLine();
    EXPECT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, mine + " AND sFlag IS NULL") >= own; }, 10s, 10ms))
        << "the new receipt not closed";
    EXPECT_EQ(t.HistoryRows(row.eqId, mine), own) << "the new receipt took rows of the earlier";
    EXPECT_EQ(events("eventType = 3"), 0) << "the new receipt's total found wrong";
    EXPECT_EQ(t.HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL"), reg->RowsOfAnOpenLine())
        << "X's receipt touched";
    EXPECT_DOUBLE_EQ(stockNow(), paid ? 95 : 97);
    EXPECT_EQ(Occurrences(t.LogText(), logged), loggedBefore + 1);
    EXPECT_EQ(Occurrences(t.LogText(), "Незакрытый чек регистратора без номера"), lines + 1);
}

void BeginsAnotherWithoutANumber(FinishTest& t, const std::string& family) {
    const std::vector<OpenRowsCase>& cases = OpenRowsCases();
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const OpenRowsCase& k) { return k.name == family; });
    ASSERT_NE(c, cases.end()) << family;
    const std::unique_ptr<OpenRowsRegister> kind = c->make();
    for (const std::string& z : kind->NoNumbers())
        for (const bool restart : {false, true})
        for (const bool twice : {false, true})
            for (const bool paid : {false, true}) {
                if ((twice && !kind->SaysItBeginsTwice()) || (paid && !kind->PaysBeforeItsClose())) continue;
                SCOPED_TRACE(Format("number \"%s\", %s, %s%s", z.c_str(), paid ? "paid" : "unpaid",
                                    twice ? "its beginning said twice" : "its beginning said once",
                                    restart ? ", the server restarted before it" : ""));
                FamilyTurn(t, family, [&](OpenRowsRegister& reg) {
                    ASSERT_TRUE(reg.BeginsAnotherReceipt());
                    ASSERT_FALSE(z.empty()) << "its registers cannot say a number of none";
                    BeginsAnotherWithoutANumberTurn(t, &reg, z, paid, twice, restart);
                });
                ASSERT_FALSE(::testing::Test::HasFatalFailure());
                ASSERT_TRUE(t.Db().Exec("DELETE FROM events"));
                ASSERT_TRUE(t.Db().Exec("DELETE FROM history"));
            }
}

}  // namespace

#define BEGINS_ANOTHER_CASE(test, family) \
    TEST_P(FinishTest, test) { BeginsAnotherWithoutANumber(*this, family); }
BEGINS_ANOTHER_CASE(AFasy2100WithoutANumberBeginningAnotherReceiptSettlesItsEarlierOne, "Fasy 2100")
BEGINS_ANOTHER_CASE(APos6200WithoutANumberBeginningAnotherReceiptSettlesItsEarlierOne, "Pos6200")
BEGINS_ANOTHER_CASE(AVm8119WithoutANumberBeginningAnotherReceiptSettlesItsEarlierOne, "VM 8119")
BEGINS_ANOTHER_CASE(ADitronWithoutANumberBeginningAnotherReceiptSettlesItsEarlierOne, "Ditron EU200CS")
#undef BEGINS_ANOTHER_CASE

// A register without a number is heard on its line like any other once it has answered there:
// register X leaves a milk open and register Z, which says a number of none, takes the cable (the
// row saved) and sells. X's receipt is X's until nothing has been written to it for a whole day on
// the server's clock: a sale of Z's 23 hours on leaves it as it is; the next, past the day, settles
// it first (its row gone, its milk back, one event 2 under X's number, logged once), and Z's own
// open sales stay open, untouched. Every family whose registers can say a number of none.
namespace {

void SilentReceiptBesideANamelessTurn(FinishTest& t, OpenRowsRegister* reg, const std::string& z) {
    BeginTurn(t, {reg});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    FamilyRow& row = reg->Row();
    const auto stockNow = [&] { return t.Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const std::string xNumber = reg->RowNumber(reg->Numbers().at(0));
    const std::string xRows = "factoryNumber = '" + xNumber + "'";
    const std::string none = "(factoryNumber IS NULL OR factoryNumber = '')";
    const auto voids = [&](const std::string& where) {
        return t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", row.eqId) + where);
    };
    const std::string voided = "Незакрытый чек регистратора " + xNumber +
                               " аннулирован: регистратор не обращался к нему сутки.";
    const long line = reg->RowsOfAnOpenLine();

    ASSERT_TRUE(reg->Sell(t, 1));
    ASSERT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL") == line &&
                                     stockNow() == 99; }, 10s, 10ms))
        << "X's sale not stored open";
    t.RenewRow(row, Renew::Update, [&] { reg->PutOnCable(t, z); });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(reg->Identified(t)) << Cp1251ToUtf8(t.LogText());
    ASSERT_TRUE(reg->Sell(t, 1));
    ASSERT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, none + " AND sFlag IS NOT NULL") == line &&
                                     stockNow() == 98; }, 10s, 10ms))
        << "Z's sale not stored open";

    t.MoveServerClock(23 * 3600);
    ASSERT_TRUE(reg->Sell(t, 1));
    ASSERT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, none + " AND sFlag IS NOT NULL") == 2 * line &&
                                     stockNow() == 97; }, 10s, 10ms))
        << "Z's second sale not stored open";
    EXPECT_EQ(t.HistoryRows(row.eqId, xRows + " AND sFlag IS NOT NULL"), line) << "X's receipt settled within the day";
    EXPECT_EQ(voids(""), 0);

    t.MoveServerClock(3600 + 60);
    ASSERT_TRUE(reg->Sell(t, 1));
    EXPECT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, none + " AND sFlag IS NOT NULL") == 3 * line &&
                                     stockNow() == 97; }, 10s, 10ms))
        << "X's receipt not settled past the day, or Z's third sale not stored";
    EXPECT_EQ(t.HistoryRows(row.eqId, xRows), 0) << "X's receipt left";
    EXPECT_EQ(voids(" AND " + xRows), 1) << "the void not under X's number";
    EXPECT_EQ(voids(""), 1);
    EXPECT_EQ(Occurrences(t.LogText(), voided), 1u);
    EXPECT_EQ(Occurrences(t.LogText(), "Незакрытый чек регистратора без номера"), 0u) << "Z's own receipt settled";
}

}  // namespace

TEST_P(FinishTest, ARegisterWithoutANumberSettlesAReceiptAnotherLeftSilentForADay) {
    size_t turns = 0;
    for (const OpenRowsCase& c : OpenRowsCases()) {
        const std::vector<std::string> zs = c.make()->NoNumbers();
        if (zs.empty() || zs.front().empty()) continue;
        SCOPED_TRACE(c.name);
        FamilyTurn(*this, c.name, [&](OpenRowsRegister& reg) { SilentReceiptBesideANamelessTurn(*this, &reg, zs.front()); });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(Db().Exec("DELETE FROM events"));
        ASSERT_TRUE(Db().Exec("DELETE FROM history"));
        ++turns;
    }
    EXPECT_GT(turns, 0u);
}

// A register without a number is one register, never part of a numbered one's receipt. Register Z,
// which says a number of none, leaves a milk open; register Y, numbered, takes the cable (the row
// saved), sells a milk and closes its receipt: Y's receipt is its own sale and payment alone, its
// total matching (no event 3), and Z's open rows stay as they were. Z's receipt is then settled as
// any register's: when Z, back, begins another receipt, or, left silent for a day on the server's
// clock, by Y's next sale (voided: its row gone, its milk back, event 2 without a number, logged once).
// Every family whose registers can say a number of none.
namespace {

void NumberedBesideANamelessTurn(FinishTest& t, OpenRowsRegister* reg, const std::string& z, bool bySilence) {
    BeginTurn(t, {reg});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    FamilyRow& row = reg->Row();
    const auto stockNow = [&] { return t.Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    const std::string y = reg->Numbers().at(0);
    const std::string yRows = "factoryNumber = '" + reg->RowNumber(y) + "'";
    const std::string none = "(factoryNumber IS NULL OR factoryNumber = '')";
    const auto events = [&](const std::string& where) {
        return t.Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND ", row.eqId) + where);
    };
    const auto putOn = [&](const std::string& who) {
        t.RenewRow(row, Renew::Update, [&] { reg->PutOnCable(t, who); });
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(reg->Identified(t)) << Cp1251ToUtf8(t.LogText());
    };
    const long line = reg->RowsOfAnOpenLine();

    putOn(z);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(reg->Sell(t, 1));
    ASSERT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, none + " AND sFlag IS NOT NULL") == line &&
                                     stockNow() == 99; }, 10s, 10ms))
        << "Z's sale not stored open";
    const std::string zOpen = t.Db().Scalar(
        Format("SELECT COUNT(*) || ' ' || COALESCE(SUM(summa), 0) || ' ' || COALESCE(SUM(q), 0) FROM history "
               "WHERE eqId = %d AND sFlag IS NOT NULL AND %s", row.eqId, none.c_str()));

    putOn(y);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const int ticket = 700;
    ASSERT_TRUE(reg->SellAndClose(t, ticket, reg->KopecksOfAnOpenLine(1)));
    const std::string mine = "ticketNumber = '" + reg->Ticket(ticket) + "'";
    const long own = reg->ClosedRows();   // its sale, payment and whatever its close writes
    EXPECT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, mine + " AND sFlag IS NULL") >= own; }, 10s, 10ms))
        << "Y's receipt not closed";
    EXPECT_EQ(t.HistoryRows(row.eqId, mine), own) << "Y's receipt took Z's rows";
    EXPECT_EQ(t.HistoryRows(row.eqId, mine + " AND " + none), 0) << "Y's rows stored without its number";
    EXPECT_EQ(events("eventType = 3"), 0) << "Y's total found wrong";
    EXPECT_EQ(t.Db().Scalar(Format("SELECT COUNT(*) || ' ' || COALESCE(SUM(summa), 0) || ' ' || COALESCE(SUM(q), 0) "
                                   "FROM history WHERE eqId = %d AND sFlag IS NOT NULL AND %s",
                                   row.eqId, none.c_str())),
              zOpen)
        << "Z's open receipt touched";
    EXPECT_DOUBLE_EQ(stockNow(), 98);
    EXPECT_EQ(events("eventType = 2"), 0);
    const size_t settledBefore = Occurrences(t.LogText(), "Незакрытый чек регистратора");
    const std::string voided = " Незакрытый чек регистратора без номера аннулирован: ";
    const size_t voidedBefore = Occurrences(t.LogText(), voided);

    std::string why;
    if (bySilence) {
        // Y goes on selling: within the day Z's receipt stays; past it, Y's next sale settles it.
        t.MoveServerClock(23 * 3600);
        ASSERT_TRUE(reg->Sell(t, 1));
        ASSERT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, yRows + " AND sFlag IS NOT NULL") == line &&
                                         stockNow() == 97; }, 10s, 10ms))
            << "Y's sale not stored open";
        EXPECT_EQ(t.HistoryRows(row.eqId, none + " AND sFlag IS NOT NULL"), line) << "Z's receipt settled within the day";
        t.MoveServerClock(3600 + 60);
        ASSERT_TRUE(reg->Sell(t, 1));
        EXPECT_TRUE(WaitFor([&] { return t.HistoryRows(row.eqId, yRows + " AND sFlag IS NOT NULL") == 2 * line &&
                                         stockNow() == 97; }, 10s, 10ms))
            << "Z's receipt not settled past the day, or Y's second sale not stored";
        EXPECT_EQ(t.HistoryRows(row.eqId, yRows + " AND sFlag IS NOT NULL"), 2 * line) << "Y's own receipt settled";
        why = "регистратор не обращался к нему сутки.";
    } else {
        putOn(z);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        reg->BeginAnother(t);
        ASSERT_TRUE(reg->Sell(t, 1));
        EXPECT_TRUE(WaitFor([&] { return events("eventType = 2") == 1 && stockNow() == 98 &&
                                         t.HistoryRows(row.eqId, none + " AND sFlag IS NOT NULL") == line; }, 10s, 10ms))
            << "Z's earlier receipt not voided, or its new sale not stored";
        why = "регистратор начал другой чек.";
    }
    EXPECT_EQ(events("eventType = 2"), 1);
    EXPECT_EQ(events("eventType = 2 AND " + none), 1) << "the void under a number";
    EXPECT_EQ(t.HistoryRows(row.eqId, mine), own) << "Y's closed receipt touched";
    EXPECT_EQ(Occurrences(t.LogText(), "Незакрытый чек регистратора"), settledBefore + 1) << "another receipt settled";
    EXPECT_EQ(Occurrences(t.LogText(), voided), voidedBefore + 1);
    EXPECT_NE(t.LogText().find(voided + why), std::string::npos) << why;
}

}  // namespace

TEST_P(FinishTest, ANumberedRegisterClosesItsOwnReceiptBesideOneARegisterWithoutANumberLeftOpen) {
    size_t turns = 0;
    for (const OpenRowsCase& c : OpenRowsCases()) {
        const std::unique_ptr<OpenRowsRegister> kind = c.make();
        const std::vector<std::string> zs = kind->NoNumbers();
        if (zs.empty() || zs.front().empty()) continue;
        for (const bool bySilence : {true, false}) {
            if (!bySilence && !kind->BeginsAnotherReceipt()) continue;
            SCOPED_TRACE(c.name + (bySilence ? ", settled by a day's silence" : ", settled by Z's next receipt"));
            FamilyTurn(*this, c.name,
                       [&](OpenRowsRegister& reg) { NumberedBesideANamelessTurn(*this, &reg, zs.front(), bySilence); });
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(Db().Exec("DELETE FROM events"));
            ASSERT_TRUE(Db().Exec("DELETE FROM history"));
            ++turns;
        }
    }
    EXPECT_GT(turns, 4u);
}
