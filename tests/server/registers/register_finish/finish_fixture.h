#pragma once
// Registers of every protocol group in one equipment table, each made again (EQ_UPDATE) while an
// exchange of its own is held at a known point: the history write the request makes (a fault
// point) or a terminal that holds its answer. The device that ends must answer that request whole
// first; the one made next serves the register's next request.
//
// A family adds its case in a file of its own with a FinishCaseRegistrar: a FinishRegister that
// adds the rows and simulator, starts the request that the server then holds, and checks what the
// register got.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/family/family_fixture.h"
#include "tests/support/test_support.h"

class FinishTest;
class ICashReg;
namespace sim {
class PosIntellectSim;
class TRPosSim;
}

class FinishRegister {
public:
    virtual ~FinishRegister() = default;
    virtual int EqId() const = 0;
    // Its rows (and goods) and simulator; before the server starts.
    virtual void Add(FinishTest& t) = 0;
    // After every start and rebuild: the register knows the device and the device knows it.
    virtual void Link(FinishTest& /*t*/) {}
    // Starts one request and returns once the server holds its exchange: t.HoldHistory() armed
    // before it and t.WaitHistoryHeld() after, or a terminal's gate.
    virtual void Begin(FinishTest& t) = 0;
    // Lets the held point go (t.ReleaseHistory(), or the gate).
    virtual void Release(FinishTest& t) = 0;
    // The register got the whole answer to the held request (waits for it).
    virtual bool Answered(FinishTest& t) = 0;
    // The history rows the held request left, which must be there once.
    virtual long Recorded(FinishTest& t) = 0;
    // The device made next answers another request of the register.
    virtual bool ServedAgain(FinishTest& t) = 0;
};

struct FinishCase {
    std::string name;
    std::function<std::unique_ptr<FinishRegister>()> make;
};
std::vector<FinishCase>& FinishCases();
struct FinishCaseRegistrar {
    FinishCaseRegistrar(std::string name, std::function<std::unique_ptr<FinishRegister>()> make);
};

// A register whose receipt rows stay open in history between its messages, for the table of
// registers replaced on their cable in the middle of a receipt (open_rows_case.cpp); each family adds
// its own from its case file with an OpenRowsCaseRegistrar. It sells the fixture's milk at 12.50.
class OpenRowsRegister {
public:
    virtual ~OpenRowsRegister() = default;
    // Its row as the next EQ_UPDATE or reload reads it.
    virtual FamilyRow& Row() = 0;
    // The numbers of the registers put on the cable one after another, as they say them: the first
    // from the start, then one for each register the cases put in its place.
    virtual std::vector<std::string> Numbers() const = 0;
    // A number as the family's rows carry it.
    virtual std::string RowNumber(const std::string& number) const { return number; }
    // A receipt number as the family's rows carry it.
    virtual std::string Ticket(int ticket) const { return std::to_string(ticket); }
    // How the family's log lines of the register `number` begin.
    virtual std::string LogPrefix(const std::string& number) const = 0;
    // A number padded as the family's registers pad it (trailing NULs or blanks), and the same as
    // its rows carry it; none when they cannot pad.
    virtual std::pair<std::string, std::string> Padded() const { return {}; }
    // A number of zeros such a register may say (it has none); none when it cannot say one.
    virtual std::string Zeros() const { return {}; }
    // Whether a register the device knew, put back on the cable after another, can be told apart
    // here (its simulator starts afresh, as one restarted would).
    virtual bool ComesBack() const { return true; }
    // The rows a receipt of one sale and its payment closes with.
    virtual long ClosedRows() const = 0;
    // Those of them that carry no number (the family stores its payment without one).
    virtual long NumberlessRows() const { return 0; }
    // The rows one sale line left open becomes in history, open and once its receipt is closed.
    virtual long RowsOfAnOpenLine() const { return 1; }
    // What a sale line of `quantity` milks left open adds to its receipt's total, in kopecks.
    virtual long KopecksOfAnOpenLine(int quantity) const { return 1250L * quantity; }
    // Whether its rows stay open only in the first receipt of a register (each case then begins
    // with a register of its own put on the cable).
    virtual bool LeavesRowsOpenOnlyInItsFirstReceipt() const { return false; }
    // A register of the family on a row and cable of their own whose registers say the same numbers
    // (two registers with one identity on two lines); none when the family cannot have one.
    virtual std::unique_ptr<OpenRowsRegister> Twin() const { return nullptr; }
    // Whether the register put on the cable says who it is only with its first sale (Identified
    // does not make it say it).
    virtual bool SaysWhoItIsWithASale() const { return false; }
    // Its row, cable and the register of Numbers()[0]; before the server starts.
    virtual void Add(FinishTest& t) = 0;
    // The register on the cable has said who it is to the device on its row (waits).
    virtual bool Identified(FinishTest& t) = 0;
    // The register `number` is put on the cable: another in the place of the one there, or the same
    // one again after the server's restart.
    virtual void PutOnCable(FinishTest& t, const std::string& number) = 0;
    // The same while the device on the row still serves the register there, then the row is saved
    // again (EQ_UPDATE, `update`).
    virtual void PutOnCableBeforeUpdate(FinishTest& t, const std::string& number, const std::function<void()>& update) {
        PutOnCable(t, number);
        update();
    }
    // Whether the register on the cable can be swapped for another while the row's device goes on
    // serving it, nothing rebuilt (SwapWithoutRebuild).
    virtual bool SwapsWithoutRebuild() const { return false; }
    // The register `number` put on the cable in the place of the one there, the row's device left as
    // it is: the link comes down and up again as the swap makes it.
    virtual void SwapWithoutRebuild(FinishTest& t, const std::string& number) { PutOnCable(t, number); }
    // Whether the cases can put a register back on the cable with its receipt as it left it
    // (ComeBackOnCable: its simulator goes on where it was).
    virtual bool GoesOnWhenPutBack() const { return false; }
    virtual void ComeBackOnCable(FinishTest& t, const std::string& number) { PutOnCable(t, number); }
    // Whether the cases can make the register cancel a line (Cancel), and pay its receipt before
    // closing it (Pay, then CloseWithTotal).
    virtual bool CancelsHere() const { return false; }
    virtual bool PaysBeforeItsClose() const { return false; }
    // The register cancels `quantity` milks of its receipt in one line (a storno).
    virtual bool Cancel(FinishTest& /*t*/, int /*quantity*/) { return false; }
    // The register is paid `kopecks` in its receipt, which stays open.
    virtual bool Pay(FinishTest& /*t*/, long /*kopecks*/) { return false; }
    // The register closes its paid receipt as `ticket`, giving its total `kopecks`.
    virtual bool CloseWithTotal(FinishTest& /*t*/, int /*ticket*/, long /*kopecks*/) { return false; }
    // Whether the register says when it begins a receipt in a message of its own, which it sends
    // once (BeginReceipt).
    virtual bool SaysItBeginsAReceipt() const { return false; }
    // The register says it begins a receipt; returns once it is sent, handled or not.
    virtual void BeginReceipt(FinishTest& /*t*/) {}
    // Whether the cases can make the register leave its receipt open and begin another
    // (BeginAnother): a message that says so, or the first record of its next receipt.
    virtual bool BeginsAnotherReceipt() const { return SaysItBeginsAReceipt(); }
    // What a register of the family that gives no number says (its number as Zeros() gives it, for
    // the cases of a register without a number alone); none when it cannot say so.
    virtual std::string NoNumber() const { return Zeros(); }
    // Every way its registers can say they have none (blanks, zeros), each a case of its own.
    virtual std::vector<std::string> NoNumbers() const { return {NoNumber()}; }
    // The register leaves its receipt open and begins another: the next Sell is the new receipt's
    // (its first record sent with it, where the family has no message of its own for it).
    virtual void BeginAnother(FinishTest& t) { BeginReceipt(t); }
    // Whether the register can say it begins its receipt twice over (BeginAnotherTwice): the report
    // sent again before the receipt's first sale.
    virtual bool SaysItBeginsTwice() const { return false; }
    virtual void BeginAnotherTwice(FinishTest& t) { BeginAnother(t); }
    // Whether its register's line is a serial port whose adapter the cases can take away and bring
    // back on another device file behind the row's port name (Unplug, then Replug).
    virtual bool Replugs() const { return false; }
    // The register's adapter goes: its device file hangs up; the register keeps its receipt as it is.
    virtual void Unplug(FinishTest& /*t*/) {}
    // The adapter is back on `file`, another device file the row's port name now leads to: the
    // register goes on there where it was, saying nothing it would not say anyway.
    virtual void Replug(FinishTest& /*t*/, std::unique_ptr<sim::PtyPair> /*file*/) {}
    // Whether its register says who it is unasked (Identified makes it say it), not only when the
    // device asks.
    virtual bool SaysWhoUnasked() const { return false; }
    // The fault point the row's device passes once its question of who is on the line has ended,
    // answered or not; none where the device asks no such question of its own.
    virtual const char* AskedPoint() const { return nullptr; }
    // The register sells `quantity` milks in one line; its receipt stays open.
    virtual bool Sell(FinishTest& t, int quantity) = 0;
    // The register sells one milk more, is paid `kopecks` and closes its receipt as `ticket`.
    virtual bool SellAndClose(FinishTest& t, int ticket, long kopecks) = 0;
};
// A register's adapter goes: its simulator `reg` first (it reads and writes the line), then the
// line `pty` hangs up.
template <class Sim>
void Unplugged(std::unique_ptr<Sim>& reg, sim::PtyPair& pty) {
    reg.reset();
    pty.HangUp();
}

struct OpenRowsCase {
    std::string name;
    std::function<std::unique_ptr<OpenRowsRegister>()> make;
};
std::vector<OpenRowsCase>& OpenRowsCases();
struct OpenRowsCaseRegistrar {
    OpenRowsCaseRegistrar(std::string name, std::function<std::unique_ptr<OpenRowsRegister>()> make);
};

// Two registers of one family giving one identity, each on a row and cable of its own, the rows
// sharing one payment terminal, for the table of a card payment shared on a guess and parted
// (parted_payment_case.cpp); each family adds its own from its case file with a
// OneIdentityPairRegistrar. The first register's payment is held at the terminal while the second
// is taken for the first moved.
class OneIdentityPair {
public:
    virtual ~OneIdentityPair() = default;
    // The first register, whose card payment is the one held at the terminal (Begin, Release).
    virtual FinishRegister& First() = 0;
    // The second register's row, sharing the first's terminal, and its cable; before the server
    // starts, after the first's. Nothing of the second register on it yet.
    virtual void AddSecond(FinishTest& t) = 0;
    // The second register comes on its cable and is heard there: taken for the first moved, while
    // the first's payment runs, its device goes on with the first's conversation.
    virtual void SecondComes(FinishTest& t) = 0;
    // The second asks a card payment of its own; true when the answer is the family's to a request
    // while the register's payment runs (no terminal asked for it).
    virtual bool SecondAsksBesideTheRunningPayment(FinishTest& t) = 0;
    // The first register's line says who it is again (its register's next message, or its answer
    // to the device's question).
    virtual void FirstSaysWhoItIs(FinishTest& t) = 0;
    // The second's request is answered refused, so that it asks again; nothing of an approval shown.
    virtual bool SecondRefused(FinishTest& t) = 0;
    // The first is told its approval once (waits), saying its payment again where its register
    // does after an approval it did not take.
    virtual bool FirstTold(FinishTest& t) = 0;
    // The terminal approves the first's payment (Release) and the first is not told it: where its
    // device would tell it at once, its register does not answer meanwhile.
    virtual void ReleaseUntold(FinishTest& t) { First().Release(t); }
    // The second asks its payment again and is told its own approval once (waits).
    virtual bool SecondPaysAgain(FinishTest& t) = 0;
    // The second asks a card payment of an amount other than the first's, again until it is told its
    // own approval once (waits); where the family's second already asks another amount, as above.
    virtual bool SecondPaysAnother(FinishTest& t) { return SecondPaysAgain(t); }
    // How many times each register was told an approval (of either payment).
    virtual long FirstApprovalsTold() = 0;
    virtual long SecondApprovalsTold() = 0;
    // The terminal's requests, and the card payment rows stored for the first's and the second's.
    virtual size_t TerminalRequests() = 0;
    virtual long FirstsRows(FinishTest& t) = 0;
    virtual long SecondsRows(FinishTest& t) = 0;
};
struct OneIdentityPairCase {
    std::string name;
    std::function<std::unique_ptr<OneIdentityPair>()> make;
};
std::vector<OneIdentityPairCase>& OneIdentityPairCases();
struct OneIdentityPairRegistrar {
    OneIdentityPairRegistrar(std::string name, std::function<std::unique_ptr<OneIdentityPair>()> make);
};

// Two registers giving one identity, each on a row and cable of its own, whose rows share one
// payment terminal, for the table of a card payment shared on a guess (twin_payment_case.cpp): the
// first pays 25.00 by card, which the terminal holds; the second, said meanwhile, is taken for the
// first moved and goes on with its payment. Each family adds its own from its case file with a
// TwinPaymentCaseRegistrar.
class TwinPaymentRegister {
public:
    virtual ~TwinPaymentRegister() = default;
    virtual int EqId() const = 0;
    virtual int TwinEqId() const = 0;
    // Both rows, cables and the terminal, the first register on its cable; before the server starts.
    virtual void Add(FinishTest& t) = 0;
    // After every start and rebuild of the first's row: the first register and its device know
    // each other.
    virtual void Link(FinishTest& t) = 0;
    // The first asks its card payment of 25.00; returns once the terminal holds it.
    virtual void Begin(FinishTest& t) = 0;
    virtual void Release(FinishTest& t) = 0;
    // The second register, giving the first's identity, is put on its cable and says who it is
    // (waits until its row's device knows it).
    virtual void PlugTwin(FinishTest& t) = 0;
    // The first says who it is again on its line; a family whose device asks does so by itself.
    virtual void SaysWhoAgain(FinishTest& /*t*/) {}
    // Whether the first says it only when the case makes it (SaysWhoAgain), so that the second can
    // ask its payment of `kopecks` before, while its device goes on with the first's payment: the
    // request is refused (TwinRefused), and the register asks again later.
    virtual bool AsksBeforeParted() const { return false; }
    virtual bool TwinRefused(FinishTest& /*t*/, long /*kopecks*/) { return false; }
    // The first's held request is no longer waited for on its line (its row's device ends).
    virtual void Abandon() {}
    // Where a device tells its register what the conversation owes on a turn of its own, unasked:
    // the second's device does not (HoldTelling) until LetTelling, so that the second asks first.
    virtual void HoldTelling(FinishTest& /*t*/) {}
    virtual void LetTelling(FinishTest& /*t*/) {}
    // The second asks a card payment of `kopecks` of its own, again while it is refused (waits until
    // it is told the approval).
    virtual bool TwinPays(FinishTest& t, long kopecks) = 0;
    // The card payments of `kopecks` the second register was told.
    virtual int TwinTold(long kopecks) = 0;
    // The lines of the first's card cheques (its terminal's slips) the second register printed.
    virtual int FirstsChequesOnTwin() = 0;
    // The first, linked to its row's device made again, gets the approval of its 25.00 (asking its
    // payment again where its family's register does).
    virtual bool ToldAgain(FinishTest& t) = 0;
    virtual size_t TerminalRequests() const = 0;
    // The terminal's rows of the first's 25.00.
    virtual long Recorded(FinishTest& t) = 0;
};
struct TwinPaymentCase {
    std::string name;
    std::function<std::unique_ptr<TwinPaymentRegister>()> make;
};
std::vector<TwinPaymentCase>& TwinPaymentCases();
struct TwinPaymentCaseRegistrar {
    TwinPaymentCaseRegistrar(std::string name, std::function<std::unique_ptr<TwinPaymentRegister>()> make);
};

// Two registers giving one identity on rows and cables of their own that share a payment terminal,
// for the table of a payment owed to a line that still speaks (left_line_case.cpp), in a family
// whose device tells its register an owed outcome on a turn of its own, unasked. The first pays by
// card, which the terminal holds; the second is heard meanwhile and taken for the first moved, its
// device going on with that payment, while the first's line keeps speaking without saying who it
// is. Each family adds its own from its case file with a LeftLinePairRegistrar.
class LeftLinePair {
public:
    virtual ~LeftLinePair() = default;
    virtual int EqId() const = 0;
    // Both rows, cables and the terminal, the first register on its cable; before the server starts.
    virtual void Add(FinishTest& t) = 0;
    // The first is known on its row and asks its card payment; returns once the terminal holds it.
    virtual void Begin(FinishTest& t) = 0;
    virtual void Release(FinishTest& t) = 0;
    // The second is put on its cable and heard there; the first's line speaks on without saying who
    // it is (until FirstSaysWhoItIs).
    virtual void SecondComes(FinishTest& t) = 0;
    // The first's line says who it is again: two registers.
    virtual void FirstSaysWhoItIs(FinishTest& t) = 0;
    // The first's line falls silent (its cable moved away, the port left open with nothing on it).
    virtual void FirstFallsSilent(FinishTest& t) = 0;
    // The register is told the first's approval (waits), its cheque printed where the family prints it.
    virtual bool FirstTold(FinishTest& t) = 0;
    virtual bool SecondTold(FinishTest& t) = 0;
    // The approvals of the first's payment each register was told so far.
    virtual long FirstApprovalsTold() = 0;
    virtual long SecondApprovalsTold() = 0;
    virtual size_t TerminalRequests() = 0;
    // The terminal's rows of the first's payment.
    virtual long Recorded(FinishTest& t) = 0;
    // What the case held on the server to keep the first's line as it is lets go, before the
    // table ends.
    virtual void LetGo(FinishTest& /*t*/) {}
};
struct LeftLinePairCase {
    std::string name;
    std::function<std::unique_ptr<LeftLinePair>()> make;
};
std::vector<LeftLinePairCase>& LeftLinePairCases();
struct LeftLinePairRegistrar {
    LeftLinePairRegistrar(std::string name, std::function<std::unique_ptr<LeftLinePair>()> make);
};

// How a row's device is made again between two messages of its register, for the cases of a
// conversation that must go on: not at all (the control), EQ_UPDATE of the row, a reload.
enum class Remake { None, Update, Reload };
struct RemakeCase {
    const char* name;
    Remake how;
};
inline constexpr RemakeCase kRemakes[] = {{"no rebuild", Remake::None}, {"EQ_UPDATE", Remake::Update},
                                          {"reload", Remake::Reload}};

// How the device of a register replaced on its port (another one on the cable, the row's model
// perhaps corrected with it) is made: the row saved (EQ_UPDATE), a reload, or the row deleted (its
// device ended) and added again as a new row.
enum class Renew { Update, Reload, Readded };
struct RenewCase {
    const char* name;
    Renew how;
};
inline constexpr RenewCase kRenewals[] = {{"EQ_UPDATE", Renew::Update}, {"reload", Renew::Reload},
                                          {"deleted and added again", Renew::Readded}};

// Goods 1234 "Молоко" at 12.50 in department 2 (tax group 1, 100 in stock) are in the database;
// the server sells with kopecks and quantities.
class FinishTest : public FamilyTest {
public:
    void SetUp() override;
    void TearDown() override;

    // ---- for the cases
    using FamilyTest::AddEquipment;
    using FamilyTest::Command;
    using FamilyTest::LogText;
    using FamilyTest::MapSerialPort;
    using FamilyTest::MoveServerClock;
    using FamilyTest::MoveServerClockShortOfMidnight;
    using FamilyTest::OpenSerialPty;
    using FamilyTest::ShortenTimeouts;
    using FamilyTest::AnswerTimeouts;
    using FamilyTest::StartServer;
    using FamilyTest::WatchViolations;
    SqlTestDb& Db() { return *db; }
    // A register moved to another line by hand: a line whose register spoke within `register.twin`
    // hears a second register, so a case that moves one makes the span short (ShortTwinSpan) and
    // waits past it (PastTwinSpan) once its old simulator is closed or silent and what it said last
    // was answered, before the register speaks on its new line.
    void ShortTwinSpan() { ShortenTimeouts({{"register.twin", kTwinSpanMs}}); }
    static void PastTwinSpan() { std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTwinSpanMs)); }
    static constexpr long kTwinSpanMs = 100;
    // A payment terminal's row (mode 6) for a simulator on loopback TCP port `peer`.
    void AddTerminal(int eqId, int eqType, unsigned number, int peer);
    // The next history write of the server waits (until ReleaseHistory).
    void HoldHistory();
    bool WaitHistoryHeld();
    void ReleaseHistory();
    // A reply on a connection of its own.
    std::string Reply(const std::string& line);
    // Clients' credit is kept as well (before the server starts).
    void EnableCredit();
    // A register's row on a new pty that the row names as its port; none when it could not be made.
    std::unique_ptr<sim::PtyPair> AddSerialRegister(const FamilyRow& row);
    // The history rows of eqId where `where` holds.
    long HistoryRows(int eqId, const std::string& where);
    // The device of row eqId has read that its register is `number` (GET_INFO says it; waits).
    bool RegisterKnown(int eqId, const std::string& number);
    // A fault point of the server that holds once reached, until ReleasePoint.
    void HoldPoint(const std::string& point);
    // A fault point of the server that fails (its caller skips what it does there) until
    // ReleasePoint.
    void FailPoint(const std::string& point);
    bool WaitPointHeld(const std::string& point);
    void ReleasePoint(const std::string& point);
    // The point held lets its pass go on and holds the next one.
    void StepPoint(const std::string& point);

    // ---- the row as the next EQ_UPDATE reads it
    // The row deleted, the device left as it is (the next EQ_UPDATE ends it).
    void RemoveRow(int eqId);
    void SetRowType(int eqId, int eqType);
    void MoveRowPort(int eqId, const std::string& port);
    // A road by which the device of a row ends other than the row saved as it is.
    enum class Road { Deleted, TypeChanged, PortMoved };
    static const char* RoadName(Road road);
    // The row changed for `road`: deleted, of type `eqType`, on serial port `port`.
    void ChangeRow(Road road, int eqId, int eqType, const std::string& port);

    // ---- the table's run
    // EQ_UPDATE of eqId on a connection of its own; returns once the change waits for the
    // device's exchange in hand.
    std::future<std::string> UpdateWhileHeld(int eqId);

protected:
    // The cases' registers, which outlive the server (it stops first).
    std::vector<std::pair<std::string, std::unique_ptr<FinishRegister>>> registers;

private:
    void Arm(bool history);
    std::string PointFile(const std::string& point) const;
    TempDir m_points;
    std::string m_held;
    std::string m_finishing;
    bool m_history = false;
    std::vector<std::string> m_holds;   // fault points held besides the history write
    std::vector<std::string> m_fails;   // fault points that fail

public:
    // ---- how a row's device ends, and what its drop logs
    // The row is deleted and its device ended (EQ_UPDATE); the reply.
    std::string DeleteRow(int eqId);
    // The row's serial port becomes `portNumber` and its device is made again there; the reply.
    std::string MovePort(int eqId, const std::string& portNumber);
    // As the process's stop does: the whole table ends, and what registers were in the middle of
    // goes with it.
    void StopTable();
    // The server logged the drop of what row eqId's register was in the middle of.
    bool DropLogged(int eqId);
    // The server logged the drop of the approval of `amount` ("12.50") of row eqId's payment.
    bool ApprovalDropLogged(int eqId, const std::string& amount);
    // The device of row eqId in the table; none when there is none.
    std::shared_ptr<ICashReg> Device(int eqId);
    // Waits until the table is the only owner of row eqId's device (of every device with 0), a
    // failure past 10 s: a command's thread lets its device go only after its reply, and a device
    // that outlives the change of its row keeps its line from the device made next.
    void WaitOnlyTableHolds(int eqId);
    // Waits until no work of a device writes into the conversation of row eqId's device.
    bool WorksEnded(int eqId);

public:
    // ---- a reload (SET_V32CONFIG): the whole table ends, then is made anew from the rows
    // Its end on a thread of its own; returns once it has begun (the table is busy: it waits for
    // what runs, such as a terminal's exchange).
    std::future<void> ReloadWhileHeld();
    // Once the old table has ended: the new one, as the server's start makes it.
    void FinishReload(std::future<void>& ending);
    // The device of eqId made again as `how` says, with nothing held (once the table alone holds it).
    void RemakeDevice(int eqId, Remake how);
    // Once the table alone holds the row's device (every device for a reload): the row stored as
    // `row` now says and its device made again as `how` says; a row added again
    // takes the next eqId (written into `row`). `between` runs once the old device has let its line
    // go and before the new one opens it (another register put on the cable).
    void RenewRow(FamilyRow& row, Renew how, const std::function<void()>& between);
    // How many drops of what a register was in the middle of the log holds, of any row.
    size_t DropsLogged();

    // ---- the process's stop (as on SIGTERM): its deadline counts from now; the control port goes,
    // then the table ends, on a thread of its own (the exchanges in hand held by EQ_UPDATEs under
    // way are waited for within the deadline).
    std::future<void> StopWhileHeld();
    // Once the table has ended: the rest of the stop (devices let go earlier end, what registers
    // were in the middle of is dropped).
    void FinishStop(std::future<void>& stopping);
};

// A terminal simulator made from `simArgs` as payment terminal row `eqId` of type `eqType` with
// terminal number `number`; its violations are watched.
template <class Sim, class... Args>
std::unique_ptr<Sim> AddTerminalSim(FinishTest& t, int eqId, int eqType, unsigned number, Args&&... simArgs) {
    auto terminal = std::make_unique<Sim>(std::forward<Args>(simArgs)...);
    t.WatchViolations(terminal->ViolationRecord());
    t.AddTerminal(eqId, eqType, number, terminal->Port());
    return terminal;
}
// A TR-POS terminal simulator (terminal number `number`) as payment terminal row `eqId`.
std::unique_ptr<sim::TRPosSim> AddTrPosTerminal(FinishTest& t, int eqId, unsigned number);
// A POS-Интеллект receiver on loopback TCP as video terminal row `videoId`, shown the receipts of
// register row `linkedEqId` (added before it); its violations are watched.
std::unique_ptr<sim::PosIntellectSim> AddVideoFeed(FinishTest& t, int videoId, int linkedEqId);
// How many events of a function the feed has been shown: 51 a receipt's start, 60 its end.
size_t FeedShown(const sim::PosIntellectSim& feed, int function);
