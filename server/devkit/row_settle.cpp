#include "server/devkit/row_settle.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "common/fault_point.h"
#include "common/logger.h"
#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/device/sql_manager.h"
#include "server/devkit/receipt_days.h"
#include "server/devkit/receipt_journal.h"

namespace devkit {

namespace {
constexpr const char* kLeftBehind = "регистратор начал другой чек";
constexpr const char* kSilent = "регистратор не обращался к нему сутки";
}  // namespace

std::string NumberAsGiven(const std::string& number) { return number; }

namespace {
// A register as the log names it.
std::string Named(const std::string& rowNumber) {
    return CSqlManager::LeftReceipt{rowNumber, {}, 0, false, {}}.Named();
}
}  // namespace

CRowSettle::CRowSettle(ICashReg& device, RowNumberForm rowForm,
                       std::function<std::string(const std::string&)> logPrefix)
    : m_device(device), m_rowForm(rowForm), m_logPrefix(std::move(logPrefix)) {}

std::string CRowSettle::RowNumber(const std::string& given) const {
    const std::string number = NormalIdentity(given);
    return number.empty() ? std::string() : m_rowForm(number);
}

void CRowSettle::Heard(const std::string& given, bool askedAgain) {
    // Empty: a register without a number took the line, one register like any other; the one
    // heard before is not on it.
    std::string number = NormalIdentity(given);
    // Not m_lock: a settle holds that across its transaction, and an identity answer never waits
    // on the database.
    std::lock_guard lock(m_heardLock);
    const bool wasNameless = m_heard && m_heard->empty() && m_nameless;
    if (number.empty()) {
        if (!wasNameless) {
            m_nameless = true;
            m_namelessFrom.reset();
        }
    } else {
        const std::string rows = m_rowForm(number);
        // What another number was owed is not this register's to take.
        if (m_numberOwed && m_numberOwed->first != rows) m_numberOwed.reset();
        if (askedAgain && wasNameless && m_namelessFrom) m_numberOwed.emplace(rows, *m_namelessFrom);
        m_nameless = false;
        m_namelessFrom.reset();
    }
    m_heard = std::move(number);
}

void CRowSettle::GiveNumberOwed(CSqlManager& sql, const std::string& database) {
    std::optional<std::pair<std::string, int>> owed;
    bool boundWanted = false;
    {
        std::lock_guard heard(m_heardLock);
        owed = m_numberOwed;
        boundWanted = m_nameless && !m_namelessFrom;
    }
    // A receipt of the register without a number still kept (its void or settle owed) stays its
    // own: nothing is given a number until it is done.
    const std::vector<CSqlManager::LeftReceipt> kept = CSqlManager::LeftReceipts(m_device.eqId, database);
    if (std::any_of(kept.begin(), kept.end(), [](const CSqlManager::LeftReceipt& l) { return l.factoryNumber.empty(); }))
        return;
    if (owed && sql.NumberUnnumberedOpenRows(m_device.eqId, owed->first, owed->second)) {
        std::lock_guard heard(m_heardLock);
        if (m_numberOwed == owed) m_numberOwed.reset();
    }
    if (boundWanted) {
        // Only this device writes the row's rows: those without a number past this one are the
        // nameless register's from now.
        int newest = 0;
        if (!sql.GetNewestOpenRowId(m_device.eqId, {}, &newest)) return;
        std::lock_guard heard(m_heardLock);
        if (m_nameless && !m_namelessFrom) m_namelessFrom = newest;
    }
}

std::optional<std::string> CRowSettle::HeardNumber() {
    std::lock_guard lock(m_heardLock);
    return m_heard;
}

bool CRowSettle::BeforeRows() {
    CSqlManager* sql = m_device.sql.get();
    std::lock_guard lock(m_lock);
    // Read under the lock: a store that waited for another's settle comes with the time it is done.
    const std::time_t now = ServerSeconds();
    const std::string database = Database();
    // Nobody heard yet (a device made again): whoever is on the line may own any receipt open on
    // the row, so none is taken for left by time until the register has said who it is.
    const std::optional<std::string> heard = HeardNumber();
    const std::string own = heard && !heard->empty() ? m_rowForm(*heard) : std::string();
    if (sql && sql->IsConnected()) {
        // In the order they were kept: one not done yet holds back the settles of those kept after
        // it, whose bounds are read all the same.
        bool held = false;
        for (const CSqlManager::LeftReceipt& left : CSqlManager::LeftReceipts(m_device.eqId, database))
            if (!SettleLeft(*sql, left, true, !held)) held = true;
        GiveNumberOwed(*sql, database);
        // A receipt is rung up while its register is there: one nothing was written to for a whole
        // day on the server's clock (rows carry the register's clock or no date at all), left by a
        // register other than the one on the line, is one its register no longer finishes. Looked
        // for before every rows stored (one read, mostly finding nothing), so one refused is done
        // next time.
        std::vector<std::string> open;
        if (heard && sql->OpenRegisters(m_device.eqId, open)) {
            const std::vector<std::string> silent =
                SilentFor(database, m_device.eqId, own, open, now, SilenceSpan());
            if (!silent.empty()) Settle(*sql, own, nullptr, &silent, *heard, kSilent);
        }
    }
    // Stored now: the register on the line writes to its receipt.
    if (heard) NoteReceiptWritten(database, m_device.eqId, own, now);
    SaveReceiptDays();
    // A receipt kept only in memory would be forgotten by a stop, and the next close take its rows
    // with the new receipt's: nothing is stored until the file holds it.
    const bool saved = CSqlManager::SaveLeftReceipts(m_device.eqId);
    const std::vector<CSqlManager::LeftReceipt> left = CSqlManager::LeftReceipts(m_device.eqId, database);
    return saved &&
           std::none_of(left.begin(), left.end(), [](const CSqlManager::LeftReceipt& l) { return l.upTo == 0; });
}

bool CRowSettle::LeftBehind(const std::string& given) {
    // A register without a number is one register: its receipt is the rows without a number.
    const std::string number = NormalIdentity(given);
    const std::string rows = RowNumber(given);
    CSqlManager* sql = m_device.sql.get();
    if (!sql || !sql->IsConnected()) return false;
    std::lock_guard lock(m_lock);
    return Settle(*sql, {}, &rows, nullptr, number, kLeftBehind);
}

void CRowSettle::LeftBehindReported(const std::string& given) {
    const std::string number = NormalIdentity(given);
    CSqlManager* sql = m_device.sql.get();
    std::lock_guard lock(m_lock);
    // Reported again, every open row of the number is of receipts it left: its bound is read anew.
    // A register without a number is kept by the rows without one.
    const CSqlManager::LeftReceipt left{RowNumber(given), number.empty() ? given : number, 0, false, Database()};
    CSqlManager::KeepLeftReceipt(m_device.eqId, left);
    if (sql && sql->IsConnected()) SettleLeft(*sql, left);
    CSqlManager::SaveLeftReceipts(m_device.eqId);
}

void CRowSettle::Restarted(const std::string& given) {
    const std::string number = NormalIdentity(given);
    // Only owed here, in memory and in the file: the hello is answered while the database may be
    // held, and BeforeRows reads the bound and voids it before anything of the next receipt is
    // stored. Started again once more, every open row of the number is of receipts gone: its bound
    // is read anew. A register without a number is kept by the rows without one.
    const CSqlManager::LeftReceipt left{RowNumber(given), number.empty() ? given : number, 0, true, Database()};
    if (number.empty()) {
        // It said who it is: the register heard before is not on the line, its receipt no longer
        // kept from the day bound.
        std::lock_guard heard(m_heardLock);
        m_heard = std::string();
        // What it wrote before its start is voided with its receipt: rows from now on are its.
        m_nameless = true;
        m_namelessFrom.reset();
        m_numberOwed.reset();
    }
    CSqlManager::KeepLeftReceipt(m_device.eqId, left);
    CSqlManager::SaveLeftReceipts(m_device.eqId);
}

std::string CRowSettle::Database() const {
    // A device's connection stays on the database it was made for, one a reload left included.
    const CSqlManager* sql = m_device.sql.get();
    return CSqlManager::LeftDatabase(sql ? sql->Settings() : CurrentSqlSettings());
}

void CRowSettle::WorkEnded(const IConversation& talk) {
    // While its register is still the line's, what the work wrote is told to it there.
    if (LineTakenFrom(talk)) LogApprovalLeft(talk);
}

bool CRowSettle::SettleLeft(CSqlManager& sql, CSqlManager::LeftReceipt left, bool kept, bool settle) {
    const int eqId = m_device.eqId;
    // Its bound first, before any row of the receipt the register goes on with is stored: the
    // receipt is the number's open rows up to the newest now. A connection the pool lost is taken
    // anew by the second attempt.
    // One a refused settle left is looked for with its bound too: on a database that no longer
    // holds it (restored, emptied) it is told as gone rather than dropped without a word.
    int newest = 0;
    // "settle.bound": a read that breaks off, for a test.
    if ((left.upTo == 0 || kept) && !FaultPoint("settle.bound") &&
        (sql.GetNewestOpenRowId(eqId, left.factoryNumber, &newest) ||
         sql.GetNewestOpenRowId(eqId, left.factoryNumber, &newest))) {
        if (newest == 0) {   // nothing of it open (settled by another road)
            // Told only of one whose rows were there once (its bound read): a start owed with
            // nothing open is the common case.
            if (kept && left.upTo != 0)
                LogPrint("%s Незакрытого чека регистратора %s в базе данных нет: он не урегулируется.",
                         m_logPrefix(left.given).c_str(), left.Named().c_str());
            CSqlManager::DropLeftReceipt(eqId, left.factoryNumber, left.upTo);
            return true;
        }
        if (left.upTo == 0) {
            left.upTo = newest;
            // Where it is kept: the order of the owed settles stays the order they were kept in.
            CSqlManager::BindLeftReceipt(eqId, left.factoryNumber, newest);
            // In the file before the settle is tried: a held database may keep it waiting for
            // long, and a server killed meanwhile must find it at its start.
            CSqlManager::SaveLeftReceipts(eqId);
        }
    }
    if (!settle) return false;
    // Without its bound the settle is right only while nothing of the next receipt is stored,
    // which BeforeRows then refuses.
    const bool settled = left.restarted ? VoidRestarted(sql, left)
                                        : Settle(sql, {}, &left.factoryNumber, nullptr, left.given, kLeftBehind,
                                                 left.upTo);
    if (settled) CSqlManager::DropLeftReceipt(eqId, left.factoryNumber, left.upTo);
    return settled;
}

bool CRowSettle::VoidRestarted(CSqlManager& sql, const CSqlManager::LeftReceipt& left) {
    bool voided = false;
    // A connection the pool lost is taken anew by the second attempt.
    if (!sql.VoidLeftReceipt(m_device.eqId, m_device.sectionId.c_str(), left, voided) &&
        !sql.VoidLeftReceipt(m_device.eqId, m_device.sectionId.c_str(), left, voided)) {
        FaultPoint("settle.refused");
        return false;
    }
    if (!voided) return true;
    m_device.NotifyLinked(kNoticeVoid, nullptr);
    LogPrint("%s Незакрытый чек регистратора %s аннулирован: регистратор начал работу заново.",
             m_logPrefix(left.given).c_str(), left.Named().c_str());
    return true;
}

bool CRowSettle::Settle(CSqlManager& sql, const std::string& keep, const std::string* only,
                        const std::vector<std::string>* among, const std::string& prefixNumber, const char* why,
                        int upTo) {
    std::vector<CSqlManager::SettledReceipt> settled;
    // A connection the pool lost is taken anew by the second attempt.
    if (!sql.SettleOpenRows(m_device.eqId, m_device.sectionId.c_str(), keep, settled, only, among, upTo) &&
        !sql.SettleOpenRows(m_device.eqId, m_device.sectionId.c_str(), keep, settled, only, among, upTo)) {
        FaultPoint("settle.refused");
        return false;
    }
    const std::string prefix = m_logPrefix(prefixNumber);
    for (const CSqlManager::SettledReceipt& receipt : settled) {
        if (receipt.paid) {
            HistoryRecord closed;
            closed.operatorId = 1;
            m_device.NotifyLinked(kNoticeReceiptClosed, &closed);
            LogPrint("%s Незакрытый чек регистратора %s с оплатой закрыт: %s.", prefix.c_str(),
                     Named(receipt.factoryNumber).c_str(), why);
        } else {
            m_device.NotifyLinked(kNoticeVoid, nullptr);
            LogPrint("%s Незакрытый чек регистратора %s аннулирован: %s.", prefix.c_str(),
                     Named(receipt.factoryNumber).c_str(), why);
        }
    }
    return true;
}

}  // namespace devkit
