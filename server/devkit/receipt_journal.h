#pragma once
// The sales history of one device as registers report it: sales, payments and discounts,
// closing and voiding of receipts, cancellations, with the stock and the events that go with
// them. Rows go through the device's own connection (the port thread's) and carry the device's
// eqId, sectionId and penny flag. Every operation returns false when a statement failed; the
// steps done before stay done.
#include <cstdint>
#include <functional>
#include <string>

#include "server/sql/sql_records.h"
#include "server/sql/sys_time.h"

class ICashReg;
class CSqlManager;

namespace devkit {

// Notify codes the history rows carry to a linked video terminal.
enum JournalNotice : int {
    kNoticeReceiptOpen = 1,
    kNoticeReturnReceiptOpen = 2,
    kNoticeSale = 3,
    kNoticeLineDiscount = 4,
    kNoticeDiscount = 7,
    kNoticePayment = 8,
    kNoticeReceiptCancelled = 9,
    kNoticeReceiptClosed = 10,
    kNoticeCash = 11,   // cash put in or taken out
};

// History operation types, the same for every register.
constexpr uint8_t kOperationSale = 1;
constexpr uint8_t kOperationDiscount = 2;
constexpr uint8_t kOperationRounding = 3;
constexpr uint8_t kOperationPayment = 4;
constexpr uint8_t kOperationCash = 5;

struct SaleEntry {
    std::string ticketNumber;
    std::string factoryNumber;
    std::string code;          // goods code as the device reported it; may be empty
    uint8_t documentType = 0;
    uint8_t department = 0;
    double quantity = 1;
    double summa = 0;
};

class CReceiptJournal {
public:
    // `own`: the number of the register on the line as its rows carry it; the receipt's statements
    // keep to its rows and those without a number, never to what another register left open.
    CReceiptJournal(ICashReg& device, std::function<std::string()> own);

    // When the device's first open item row belongs to a receipt other than ticketNumber, closes
    // all its unfinished rows (notify 10, operator 1) and logs "Чек № %s не завершен" with the
    // old number after logPrefix.
    bool CloseOtherTicket(const std::string& ticketNumber, const std::string& logPrefix);
    // A sale: the goods of the code, the open rows closed ('*'), the stock taken, the row
    // inserted ('+', notify 3) with the goods' plu and price when the code is known. A failed
    // insert gives the stock back.
    bool StoreSale(const SaleEntry& sale);
    // One row as given (hDate now when unset, sFlag '+' when unset).
    bool StoreRow(HistoryRecord& row, int notifyCode);
    // Sum of the receipt's rows below operation type 4 (document type 0: all).
    bool TicketTotal(double& total);
    // Closes the receipt: every unfinished row gets the operator and document type (0 leaves it)
    // and loses its flag (notify 10).
    bool CloseTicket(uint8_t operatorId, uint8_t documentType);
    // A voided receipt: event 2, the unfinished rows removed with their stock given back.
    bool VoidTicket(const std::string& factoryNumber);
    // A cancellation: the unfinished rows of the document type removed with their stock given
    // back (document type 0: all), then event 1.
    bool CancelRows(uint8_t documentType, const std::string& factoryNumber);
    // Event 3: a receipt whose sum is wrong.
    bool WrongSum(const std::string& ticketNumber, const std::string& factoryNumber);

private:
    CSqlManager* Sql() const;
    ICashReg& m_device;
    const std::function<std::string()> m_own;
};

}  // namespace devkit
