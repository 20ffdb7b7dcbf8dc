#include "server/devkit/row_settle.h"

#include <utility>
#include <vector>

#include "common/fault_point.h"
#include "common/logger.h"
#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/device/sql_manager.h"
#include "server/devkit/receipt_journal.h"

namespace devkit {

std::string NumberAsGiven(const std::string& number) { return number; }

CRowSettle::CRowSettle(ICashReg& device, RowNumberForm rowForm,
                       std::function<std::string(const std::string&)> logPrefix, WorksWrite works)
    : m_device(device), m_rowForm(rowForm), m_works(works), m_logPrefix(std::move(logPrefix)) {}

bool CRowSettle::Heard(const std::string& given) {
    std::string number = NormalIdentity(given);
    if (number.empty()) return true;
    std::lock_guard lock(m_lock);
    // Rows under another number appear on the row only from a work of that register's, which the
    // settling waits for (WorkEnded): once settled for this register, nothing new is left to judge.
    if (number == m_heard && !m_settledFor.empty()) return true;
    m_heard = std::move(number);
    m_settledFor.clear();
    CSqlManager* sql = m_device.sql.get();
    if (!sql || !sql->IsConnected()) return false;
    const std::string rowNumber = m_rowForm(m_heard);
    // Beside a work of another register's that writes into the row, a receipt already paid takes
    // nothing more from it and is closed now, before the register on the line stores its own; one
    // without a payment waits for the work's end (its payment may still come), asked again before
    // every rows stored.
    const bool besides =
        m_works == WorksWrite::IntoTheRow && WorkOnRowBesides(m_device.eqId, m_device.Conversation().get());
    if (!Settle(*sql, rowNumber, {}, m_heard, besides) || besides) return false;
    m_settledFor = rowNumber;
    return true;
}

void CRowSettle::BeforeRows() {
    std::string heard;
    {
        std::lock_guard lock(m_lock);
        if (m_heard.empty() || !m_settledFor.empty()) return;
        heard = m_heard;
    }
    Heard(heard);
}

void CRowSettle::WorkEnded(const IConversation& talk) {
    // While its register is still the line's, what the work wrote is its own receipt's.
    const std::optional<std::string> gone = LineTakenFrom(talk);
    if (!gone) return;
    LogApprovalLeft(talk);
    std::lock_guard lock(m_lock);
    // The work's thread has a connection of its own; the device's is its port thread's.
    CSqlManager sql;
    if (sql.IsConnected()) Settle(sql, {}, m_rowForm(NormalIdentity(*gone)), *gone, false);
}

bool CRowSettle::Settle(CSqlManager& sql, const std::string& keep, const std::string& only,
                        const std::string& prefixNumber, bool paidOnly) {
    std::vector<CSqlManager::SettledReceipt> settled;
    // A connection the pool lost is taken anew by the second attempt.
    if (!sql.SettleOpenRows(m_device.eqId, m_device.sectionId.c_str(), keep, settled, only, paidOnly) &&
        !sql.SettleOpenRows(m_device.eqId, m_device.sectionId.c_str(), keep, settled, only, paidOnly)) {
        FaultPoint("settle.refused");
        return false;
    }
    const std::string prefix = m_logPrefix(prefixNumber);
    for (const CSqlManager::SettledReceipt& receipt : settled) {
        if (receipt.paid) {
            HistoryRecord closed;
            closed.operatorId = 1;
            m_device.NotifyLinked(kNoticeReceiptClosed, &closed);
            LogPrint("%s Незакрытый чек регистратора %s с оплатой закрыт: на линии другой регистратор.",
                     prefix.c_str(), receipt.factoryNumber.c_str());
        } else {
            m_device.NotifyLinked(kNoticeVoid, nullptr);
            LogPrint("%s Незакрытый чек регистратора %s аннулирован: на линии другой регистратор.", prefix.c_str(),
                     receipt.factoryNumber.c_str());
        }
    }
    return true;
}

}  // namespace devkit
