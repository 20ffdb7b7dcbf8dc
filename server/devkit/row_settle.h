#pragma once
// What another register left open on a device's row is settled by the row, in one place, for every
// family that keeps a receipt's rows open between its messages.
//
// A register's open rows belong to its own receipt, which only it can finish. When another register
// says who it is on the line, the rows open under any other number are that other register's, left
// behind: a receipt without a payment is voided (its rows removed, the stock its sales took given
// back, event 2 under its number), and one with a payment row, whose money was taken, is closed as
// it stands under its own number. Never closed into the receipt of the register on the line.
//
// The family calls Heard whenever its device hears who is on the line: every answer, whether the
// shelf knew the register or not. Where a family's works write into the row (WorksWrite), a settle
// of a receipt without a payment waits while a work of another register may still write its
// payment there (a paid one takes nothing more from it and is closed at once, before the register
// on the line stores rows of its own); elsewhere nothing of the row waits for them, so the register
// on the line never closes another's sales into its receipt. One the database refused is done
// again at the next answer, since the transaction leaves nothing half done.
#include <functional>
#include <mutex>
#include <string>

class ICashReg;
class IConversation;
class CSqlManager;

namespace devkit {

// How a family's rows carry the number its register gives (taken in NormalIdentity form): a pure
// function, the same one the family stores its rows with.
using RowNumberForm = std::string (*)(const std::string& number);
// The number as it is.
std::string NumberAsGiven(const std::string& number);
// The last `n` characters.
template <size_t n>
std::string LastOfNumber(const std::string& number) {
    return number.size() > n ? number.substr(number.size() - n) : number;
}

// Where a family's works (devkit::CPassWorker: a card payment, a slip) write what they write once
// the register has asked them: into the register's row (its payment row), or elsewhere only (the
// terminal's row, the register's display), when the register's own rows come from its messages.
enum class WorksWrite { Elsewhere, IntoTheRow };

class CRowSettle {
public:
    // logPrefix: how the family's log lines of the register (its number as given) begin.
    CRowSettle(ICashReg& device, RowNumberForm rowForm, std::function<std::string(const std::string&)> logPrefix,
               WorksWrite works = WorksWrite::Elsewhere);

    // The register on the line said it is `number` (as it gave it; no identity says nothing of who
    // is there, and settles nothing). True when nothing another register left is open on the row.
    bool Heard(const std::string& number);
    // Before the register's rows are stored: a settling the database refused at the answer, or
    // one that waited for another register's work, is done now (nothing to do, mostly).
    void BeforeRows();
    // A work of the device (devkit::CPassWorker::ThenEach) that wrote into `talk` has ended. When
    // another register has taken the line of the work's register since, an approval the work left
    // for it is logged at once (it stays kept for that register, told wherever it next says who it
    // is), and the receipt it left open on the row, which the settling waited for, is settled now,
    // the payment row the work wrote included.
    void WorkEnded(const IConversation& talk);

private:
    // What registers other than `keep` (or, given, the register `only`) left open, as the rows carry
    // their numbers (`paidOnly`: the receipts with a payment alone); logged after the family's
    // prefix of `prefixNumber`. m_lock held.
    bool Settle(CSqlManager& sql, const std::string& keep, const std::string& only, const std::string& prefixNumber,
                bool paidOnly);

    ICashReg& m_device;
    const RowNumberForm m_rowForm;
    const WorksWrite m_works;
    const std::function<std::string(const std::string&)> m_logPrefix;
    std::mutex m_lock;           // one settle of the row at a time
    std::string m_heard;         // the number heard last (NormalIdentity)
    std::string m_settledFor;    // the row's number it was settled for, nothing since to wait for
};

}  // namespace devkit
