#pragma once
// What a register left open on a device's row is settled by the row, in one place, for every
// family that keeps a receipt's rows open between its messages.
//
// A register's open rows belong to its own receipt, which only it can finish; another register
// may speak on the line meanwhile (a cable swapped, a row saved again) and the first come back and
// go on. So the receipt statements of the register on the line act on its own number's rows alone
// (the family gives its number, as its rows carry it, to each of them; a register without a
// number, one register like any other, on the rows without a number alone), and
// what another register left stays open under that register's number, untouched. It is settled
// only once its register cannot finish it: the register begins another receipt (LeftBehind; the
// register without a number too, its receipt being the rows without a number), it starts again
// (Restarted: a family whose register says who it is only at its start), or nothing has been
// written to it for a whole day on the server's clock (BeforeRows, at the next rows stored on the
// row by any register; receipt_days.h): a span, never the turn of a date, so a register selling
// across midnight keeps its receipt whoever stores first.
// Settled, a receipt without a payment is voided (its rows removed, the stock its sales took given
// back, event 2 under its number), and one with a payment row, whose money was taken, is closed as
// it stands under its own number; the receipt of a register that started again is voided whole,
// paid or not, since the register dropped it.
//
// Nothing is settled at an answer or at a work's end: an identity answer, a register's start, a
// work, EQ_UPDATE or a stop never wait on a settle or on the lock a settle holds across its
// transaction. A start only owes its void, done by the rows stored next. A settle the database
// refused is done again before the next rows stored, since the transaction leaves nothing half
// done; a left receipt the register reported once, or the one it had open when it started again,
// is kept until the database takes its settle, bounded by its newest row at the report (a start:
// at the rows stored next), so that neither it nor the register's statements meanwhile take the
// rows of the receipt it goes on with; kept in a file too, so that a server stopped or killed
// meanwhile keeps it when it starts again.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/device/sql_manager.h"
#include "server/sql/sys_time.h"

class ICashReg;
class IConversation;

namespace devkit {

// How a family's rows carry the number its register gives (taken in NormalIdentity form): a pure
// function, the one the family stores its rows with (CRowSettle::RowNumber).
using RowNumberForm = std::string (*)(const std::string& number);
// The number as it is.
std::string NumberAsGiven(const std::string& number);
// The last `n` characters.
template <size_t n>
std::string LastOfNumber(const std::string& number) {
    return number.size() > n ? number.substr(number.size() - n) : number;
}

class CRowSettle {
public:
    // logPrefix: how the family's log lines of the register (its number as given) begin.
    CRowSettle(ICashReg& device, RowNumberForm rowForm, std::function<std::string(const std::string&)> logPrefix);

    // The number a register gives (as it gave it) in the form the family's rows carry: what its
    // rows are stored with and what its receipt statements keep to. Empty for no number.
    std::string RowNumber(const std::string& given) const;
    // The register on the line said it is `number` (as it gave it; empty: a register without a
    // number, which the families tell only once it answered). Nothing of the database is touched
    // here, and no settle under way is waited for. `askedAgain`: the family asked again the register
    // it went on serving without a number (nobody else heard on the device between), and this is
    // its answer: the rows without a number this device stored meanwhile are that register's, and
    // the next BeforeRows gives them its number, so that the receipt it goes on with is whole. A
    // number heard otherwise (another register on the line, a cable swapped) takes nothing.
    void Heard(const std::string& number, bool askedAgain = false);
    // Before the register's rows are stored: the reported left receipts still kept, in the order
    // they were kept (one not done holds back the rest), and the receipts other registers left
    // open on the row untouched for a day (SilenceSpan), are settled; the latter only once the
    // register on the line has said who it is (Heard, Restarted). False: a kept left receipt whose
    // bound the database has not given yet, or which the file of kept receipts could not take, is
    // refused too, so no row may be stored now (the family handles it as a refused store).
    bool BeforeRows();
    // The register `number` (as it gave it; empty: the register without a number, whose receipt is
    // the rows without a number) begins another receipt while rows of an earlier one of its own are
    // still open on the row: it will never finish that one, which is settled now, before anything
    // of the new one is stored. False: the database refused it (the family refuses the message,
    // and the register sends it again).
    bool LeftBehind(const std::string& number);
    // The same for a family whose register reports beginning a receipt once (the report is not
    // sent again; the register without a number too). The receipt left is its number's open rows up to the newest now (their
    // historyId read first). A settle the database refused is kept and done before every rows
    // stored on the row until it is taken, of those rows alone; meanwhile the statements that keep
    // to the number on the row leave them out (CSqlManager::LeftReceipts), so that the receipt the
    // register goes on with is its own. It is kept by row: a device made again on the row goes on
    // with it, and a server stopped or killed finds it again at its start (CSqlManager's file of
    // kept receipts, which holds it before any rows are stored).
    void LeftBehindReported(const std::string& number);
    // The register `number` (as it gave it) has started again: the receipt it had open, its own
    // number's rows alone (those without a number are the register without one's, which may be
    // back on the cable to finish it), is gone on its side and owes its void (its rows removed,
    // their stock given back, event 2 under its number, in one transaction; paid or not); what
    // other registers left stays theirs. Nothing of the database
    // is touched here, so the start is answered while the database is held: the void is kept as a
    // reported left receipt is (LeftBehindReported, in the file too), and the next BeforeRows
    // bounds it by its newest row and does it, before anything of the next receipt is stored. A
    // register without a number is one register: its receipt is the rows without a number alone;
    // it is the register on the line from then, as one heard.
    void Restarted(const std::string& number);
    // A work of the device (devkit::CPassWorker::ThenEach) that wrote into `talk` has ended. When
    // another register has taken the line of the work's register since, an approval the work left
    // for it is logged at once (it stays kept for that register, told wherever it next says who it
    // is). What the work wrote stays with its register's receipt.
    void WorkEnded(const IConversation& talk);

private:
    // What registers other than `keep` (or, given, the register `only`, empty for the one without a
    // number, up to historyId `upTo` when not 0; `among`, given: those of its numbers alone) left
    // open, as the rows carry their numbers;
    // logged after the family's prefix of `prefixNumber` with `why`. m_lock held.
    bool Settle(CSqlManager& sql, const std::string& keep, const std::string* only,
                const std::vector<std::string>* among, const std::string& prefixNumber, const char* why,
                int upTo = 0);
    // A kept left receipt (CSqlManager::LeftReceipts) settled, or dropped when found gone (logged
    // when `kept`: one a refused settle left); kept with its bound when the database refuses.
    // `settle` false: its bound alone is read (one kept before it is not done yet). False: it is
    // still kept. m_lock held.
    bool SettleLeft(CSqlManager& sql, CSqlManager::LeftReceipt left, bool kept = false, bool settle = true);
    // The database of the device's connection (CSqlManager::LeftDatabase).
    std::string Database() const;
    // The receipt of a register that started again voided (CSqlManager::VoidLeftReceipt) and
    // logged. False: the database refused it. m_lock held.
    bool VoidRestarted(CSqlManager& sql, const CSqlManager::LeftReceipt& left);

    ICashReg& m_device;
    const RowNumberForm m_rowForm;
    const std::function<std::string(const std::string&)> m_logPrefix;
    // The number heard last; none while nobody has said who they are on this device.
    std::optional<std::string> HeardNumber();

    std::mutex m_lock;          // one settle of the row at a time (held across its transaction)
    std::mutex m_heardLock;     // m_heard alone: an answer takes it, never m_lock
    std::optional<std::string> m_heard;   // the number heard last (NormalIdentity)
    // Under m_heardLock too. While the register on the line gives no number: the newest open row
    // without a number before it stored any (read at its first BeforeRows; none yet: unknown, and
    // nothing is given a number). Once it tells its number: that number (as its rows carry it) and
    // the bound, owed to the rows without a number past it until the database takes the change.
    bool m_nameless = false;
    std::optional<int> m_namelessFrom;
    std::optional<std::pair<std::string, int>> m_numberOwed;
    // The rows owed a number given it (m_lock held; the kept left receipts settled first).
    void GiveNumberOwed(CSqlManager& sql, const std::string& database);
};

}  // namespace devkit
