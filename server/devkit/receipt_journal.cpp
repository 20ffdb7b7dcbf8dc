/*
 * Turns what a register reports about its receipts into history rows, stock changes and device
 * events. Except for WrongSum, each operation first takes the device's connection through Sql()
 * and gives up when there is none. Statements on open rows pass the result of m_own(), asked anew
 * for each call, so they follow a change of the register on the line. No transaction spans the
 * steps here, so their order decides what remains after a failure.
 */
#include "server/devkit/receipt_journal.h"

#include <utility>

#include "common/logger.h"
#include "server/device/cash_reg.h"
#include "server/device/sql_manager.h"

namespace devkit {

CReceiptJournal::CReceiptJournal(ICashReg& device, std::function<std::string()> own)
    : m_device(device), m_own(std::move(own)) {}

CSqlManager* CReceiptJournal::Sql() const {
    CSqlManager* sql = m_device.sql.get();
    return sql && sql->IsConnected() ? sql : nullptr;
}

bool CReceiptJournal::CloseOtherTicket(const std::string& ticketNumber, const std::string& logPrefix) {
    CSqlManager* sql = Sql();
    if (!sql) return false;
    TicketRowRecord open;
    // Nothing open, or the same ticket still open, counts as success; only a failed read or close
    // returns false.
    if (!sql->GetOpenTicketItems(m_device.eqId, &open, 0, m_own())) return false;
    if (!open.found || open.ticketNumber == ticketNumber) return true;
    HistoryRecord close;
    close.operatorId = 1;
    if (!sql->UpdateHistory(&m_device, kNoticeReceiptClosed, &close, true, false, 0, m_own())) return false;
    LogPrint("%s Чек № %s не завершен", logPrefix.c_str(), open.ticketNumber.c_str());
    return true;
}

bool CReceiptJournal::StoreSale(const SaleEntry& sale) {
    CSqlManager* sql = Sql();
    if (!sql) return false;
    const char* section = m_device.sectionId.c_str();
    PluRecord goods;
    if (!sql->GetPlu(sale.code.c_str(), section, &sale.quantity, &goods)) return false;
    // Comes before the insert, since run afterwards it could also mark the row just stored.
    if (!sql->CloseTicketRows(m_device.eqId, 0, m_own())) return false;
    if (!sql->DecreasePluStock(sale.quantity, goods.plu.c_str(), section)) return false;
    HistoryRecord row;
    row.hDate = LocalNow();
    row.ticketNumber = sale.ticketNumber;
    row.factoryNumber = sale.factoryNumber;
    row.documentType = sale.documentType;
    row.department = sale.department;
    // An unknown code doesn't stop the sale: the row keeps its quantity and sum, without plu and
    // price.
    if (!goods.plu.empty()) {
        row.plu = goods.plu;
        row.price = goods.price;
    }
    row.q = sale.quantity;
    row.summa = sale.summa;
    row.sFlag = "+";
    if (sql->InsertHistory(&m_device, kNoticeSale, &row)) return true;
    // A negative amount reverses the decrease: 3 taken above, -3 here puts 3 back. The sale is
    // reported as failed either way.
    if (!goods.plu.empty()) sql->DecreasePluStock(-sale.quantity, goods.plu.c_str(), section);
    return false;
}

// The defaults are written into the caller's record, so storing the same record again keeps the
// first time and number.
bool CReceiptJournal::StoreRow(HistoryRecord& row, int notifyCode) {
    CSqlManager* sql = Sql();
    if (!sql) return false;
    if (row.hDate.IsZero()) row.hDate = LocalNow();
    if (row.sFlag.empty()) row.sFlag = "+";
    // A payment or discount row is the register's as its sales are: stored under its number.
    if (row.factoryNumber.empty()) row.factoryNumber = m_own();
    return sql->InsertHistory(&m_device, notifyCode, &row);
}

bool CReceiptJournal::TicketTotal(double& total) {
    CSqlManager* sql = Sql();
    // Zeroed before the connection is checked, so a failure without one leaves no stale sum.
    total = 0;
    return sql && sql->GetTicketTotal(m_device.eqId, &total, 0, m_own());
}

bool CReceiptJournal::CloseTicket(uint8_t operatorId, uint8_t documentType) {
    CSqlManager* sql = Sql();
    if (!sql) return false;
    HistoryRecord close;
    close.operatorId = operatorId;
    close.documentType = documentType;
    return sql->UpdateHistory(&m_device, kNoticeReceiptClosed, &close, true, false, 0, m_own());
}

bool CReceiptJournal::VoidTicket(const std::string& factoryNumber) {
    CSqlManager* sql = Sql();
    if (!sql) return false;
    // Written before the rollback, so the event stays even when the rollback fails; the result
    // tells of the rollback alone.
    m_device.WriteEvent(kEventVoid, factoryNumber, nullptr, nullptr);
    return sql->RollbackTicket(m_device.eqId, m_device.sectionId.c_str(), true, 0, m_own());
}

bool CReceiptJournal::CancelRows(uint8_t documentType, const std::string& factoryNumber) {
    CSqlManager* sql = Sql();
    if (!sql) return false;
    HistoryRecord filter;
    filter.documentType = documentType;
    if (!sql->DeleteHistoryRow(m_device.eqId, m_device.sectionId.c_str(), &filter, m_own())) return false;
    // Unlike in VoidTicket, the event follows the removal, so a refused delete records none.
    m_device.WriteEvent(kEventStorno, factoryNumber, nullptr, nullptr);
    return true;
}

bool CReceiptJournal::WrongSum(const std::string& ticketNumber, const std::string& factoryNumber) {
    TicketEventRecord record;
    // Keeps at most ten characters: "123456789012" becomes "1234567890", while a shorter or empty
    // number passes unchanged.
    record.ticketNumber = ticketNumber.substr(0, 10);
    record.date = LocalNow();
    record.factoryNumber = factoryNumber;
    return m_device.WriteEvent(kEventWrongSum, "", &record, nullptr);
}

}  // namespace devkit
