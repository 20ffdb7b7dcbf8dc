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
                       std::function<std::string(const std::string&)> logPrefix)
    : m_device(device), m_rowForm(rowForm), m_logPrefix(std::move(logPrefix)) {}

bool CRowSettle::Heard(const std::string& given) {
    const std::string number = NormalIdentity(given);
    if (number.empty()) return true;
    const std::string rowNumber = m_rowForm(number);
    std::lock_guard lock(m_lock);
    // Rows under another number appear on the row only from a work of that register's, which the
    // check below waits for: once settled for this register, nothing new is left to judge.
    if (!m_settledFor.empty() && m_settledFor == rowNumber) return true;
    m_settledFor.clear();
    if (WorkOnRowBesides(m_device.eqId, m_device.Conversation().get())) return false;
    CSqlManager* sql = m_device.sql.get();
    if (!sql || !sql->IsConnected()) return false;
    std::vector<CSqlManager::SettledReceipt> settled;
    // A connection the pool lost is taken anew by the second attempt.
    if (!sql->SettleOpenRows(m_device.eqId, m_device.sectionId.c_str(), rowNumber, settled) &&
        !sql->SettleOpenRows(m_device.eqId, m_device.sectionId.c_str(), rowNumber, settled)) {
        FaultPoint("settle.refused");
        return false;
    }
    const std::string prefix = m_logPrefix(number);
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
    m_settledFor = rowNumber;
    return true;
}

}  // namespace devkit
