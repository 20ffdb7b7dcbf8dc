/*
 * Turns a register's receipt records, one at a time, into history rows, stock changes, client sums
 * and events. Import sets the date and number and branches on the record type; sales, discounts
 * and payments become rows as they come, and the closing record compares their stored total with
 * the register's own. The client code is carried between records: client records set it, rows copy
 * it, and the records that open or close a receipt clear it, so the register's order must be kept.
 * Nothing is reported back to the caller; failed inserts and updates go to the log.
 */
#include "server/registers/vm8117/receipt_import.h"

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/registers/vm8117/vm8117.h"
#include "server/sql/server_sql_flags.h"

namespace vm8117 {

namespace {

// Notices to the linked video terminal.
enum Notice : int {
    // Also passed as the code of history inserts and updates; kNoticeNone goes with changes that
    // have no notice of their own, such as a storno.
    kNoticeNone = 0, kNoticeOpen = 1, kNoticeReturn = 2, kNoticeSale = 3, kNoticeLineDiscount = 4,
    kNoticeDiscount = 7, kNoticePayment = 8, kNoticeClosed = 10, kNoticeCash = 11, kNoticeReport = 13,
};

constexpr uint8_t kDocumentReturn = 1;
constexpr uint8_t kDocumentService = 2;
constexpr uint8_t kCreditPayment = 2;

}  // namespace

// Padded to the full length, so the far fields of a short record read as zero and the direct
// indexing in Import and CodeDown stays within the string.
ReceiptRecord::ReceiptRecord(const std::string& bytes80, bool isFull) : bytes(bytes80), full(isFull) {
    bytes.resize(kFullRecord, '\0');
}

uint32_t ReceiptRecord::Word(size_t i) const { return uint32_t(devkit::ReadLittleEndian(bytes, i, 4)); }

SysTime ReceiptRecord::DateAt(size_t at) const {
    // A negative result of Bcd becomes 0 here; cast to uint16_t as it is, -1 would turn into
    // 65535.
    auto v = [&](size_t i) { return uint16_t(std::max(0, Bcd(Byte(at + i)))); };
    SysTime t;
    t.day = v(0);
    t.month = v(1);
    t.year = uint16_t(2000 + v(2));
    t.hour = v(3);
    t.minute = v(4);
    t.second = v(5);
    return t;
}

// Two halves in base 10000: low 1234 and high 5 give 5 * 10000 + 1234 = 51234.
std::string ReceiptRecord::ShortNumber() const {
    const unsigned low = unsigned(devkit::ReadLittleEndian(bytes, 7, 2));
    const unsigned high = unsigned(devkit::ReadLittleEndian(bytes, 9, 2));
    return Format("%u", high * 10000 + low);
}

std::string ReceiptRecord::FullNumber() const { return Format("%u", Word(76)); }

// Both ends are included: CodeDown(13, 1) takes 13 bytes starting at offset 1.
std::string ReceiptRecord::CodeDown(size_t to, size_t from) const {
    return ReversedCode(std::string_view(bytes).substr(from, to + 1 - from));
}

// 1250 units are 12.50 on a device that counts pennies and 1250 on one that does not.
double CReceiptImport::Amount(int64_t units) const { return m_device.penny ? double(units) / 100.0 : double(units); }

void CReceiptImport::Insert(CSqlManager& sql, int code, HistoryRecord& row, const char* failure) {
    if (!sql.InsertHistory(&m_device, code, &row)) m_log(failure);
}

void CReceiptImport::Import(CSqlManager& sql, const ReceiptRecord& r, const std::string& factory, bool reread,
                            uint8_t firmware, std::string& clientCode) {
    const bool files = m_road == Road::Files;
    HistoryRecord row;
    row.factoryNumber = factory;
    const uint8_t type = r.Type();
    // A full record has date and number in its far part for any type. In a short one only some
    // types have them: type 2 has a date without a number, and types not named here get neither.
    if (r.full) {
        row.hDate = r.FullDate();
        row.ticketNumber = r.FullNumber();
    } else if (type == 2) {
        row.hDate = r.ShortDate();
    } else if (type == 3 || type == 4 || type == 5 || type == 6 || type == 8 || type == 9) {
        row.hDate = r.ShortDate();
        row.ticketNumber = r.ShortNumber();
    }
    const uint8_t op = r.Byte(27);
    switch (type) {
    case 1: {
        if (files || (firmware != 0x39 && firmware != 0x40)) return;
        std::string code;
        // At most 14 characters, read forwards up to the first zero byte, unlike the code of type
        // 10, which is read backwards.
        for (size_t i = 11; i <= 24 && r.bytes[i] != '\0'; ++i) code.push_back(r.bytes[i]);
        clientCode = code.substr(0, kCodeWidth);
        row.clientCode = clientCode;
        if (!sql.UpdateHistory(&m_device, kNoticeNone, &row, false, false, 0, factory))
            m_log("Ошибка обновления истории продаж");
        return;
    }
    case 2:
        row.operatorId = op;
        clientCode.clear();
        // The rollback comes first, and if it fails the || skips the deletion, so history is not
        // removed while its stock stays taken.
        if (!files && reread) {
            // The register sends this period again, its unfinished receipt included: what the
            // server holds of it goes, with the stock its sales took.
            if (!sql.RollbackTicket(m_device.eqId, m_device.sectionId.c_str(), true, 0, factory) ||
                !sql.DeleteHistoryPeriod(&m_device, row.hDate, nullptr))
                m_log("Ошибка удаления истории продаж");
        }
        return;
    case 3:
        row.operatorId = op;
        if (!files) m_device.NotifyLinked(kNoticeReport, &row);
        clientCode.clear();
        return;
    case 4:
    case 5:
        row.operatorId = op;
        // From files, opening a sale and opening a return give the same notice, without a row;
        // Close later tells them apart by the sign of the stored sum.
        if (files) m_device.NotifyLinked(kNoticeOpen, nullptr);
        else m_device.NotifyLinked(type == 4 ? kNoticeOpen : kNoticeReturn, &row);
        clientCode.clear();
        return;
    case 6: return Close(sql, r, row, clientCode);
    case 7:
        // A short type 7 record got neither date nor number above, so only a full one can be
        // stored.
        if (!r.full) {
            m_log("Ошибка записи аннулирования чека");
            return;
        }
        row.operatorId = op;
        if (!sql.InsertTicketAnnulment(&m_device, &row, Format("%u", r.Word(13)).c_str()))
            m_log("Ошибка добавления записей аннулируемого чека");
        return;
    case 8:
    case 9:
        row.operatorId = op;
        // Type 9 is booked with a minus: 500 becomes -500.
        row.summa = Amount(r.Signed(22)) * (type == 9 ? -1 : 1);
        row.operationType = devkit::kOperationCash;
        row.documentType = kDocumentService;
        Insert(sql, kNoticeCash, row);
        clientCode.clear();
        return;
    case 10:
        // Starts at byte 2 because byte 1 holds the flags that Discount reads. The client is set
        // before that call so the discount row carries it.
        clientCode = r.CodeDown(14, 2).substr(0, kCodeWidth);
        row.clientCode = clientCode;
        if (!sql.UpdateHistory(&m_device, kNoticeNone, &row, false, false, 0, factory))
            m_log("Ошибка обновления истории продаж");
        return Discount(sql, r, row, clientCode, kNoticeDiscount, false, false);
    case 12: return Discount(sql, r, row, clientCode, kNoticeDiscount, false, false);
    case 31:
    case 159: return Discount(sql, r, row, clientCode, kNoticeLineDiscount, true, false);
    case 156:
    case 157:
        // From files a storno leaves just an event, with no row. On the link road Discount writes
        // the event itself, so it is recorded once either way.
        if (files) {
            m_device.WriteEvent(kEventStorno, factory, nullptr, nullptr);
            return;
        }
        return Discount(sql, r, row, clientCode, kNoticeNone, true, true);
    case 11: return Payment(sql, r, row, clientCode);
    case 19:
    case 147: return Sale(sql, r, row, clientCode, kNoticeSale, false);
    case 144:
    case 145:
        // The same split as for the discount storno: from files an event only, on the link a
        // negated sale that also corrects the stock.
        if (files) {
            m_device.WriteEvent(kEventStorno, factory, nullptr, nullptr);
            return;
        }
        return Sale(sql, r, row, clientCode, kNoticeNone, true);
    default: return;
    }
}

void CReceiptImport::Sale(CSqlManager& sql, const ReceiptRecord& r, HistoryRecord& row, const std::string& client,
                          int code, bool negate) {
    row.clientCode = client;
    row.price = Amount(r.Signed(14));
    // The quantity comes in thousandths: 1500 is 1.5.
    row.q = double(r.Signed(18)) / 1000.0;
    row.summa = Amount(r.Signed(22));
    row.department = r.Byte(26);
    row.operatorId = r.Byte(27);
    row.operationType = devkit::kOperationSale;
    row.sFlag = "+";
    if (r.Return()) {
        row.q = -row.q;
        row.summa = -row.summa;
    }
    // The two sign changes cancel out: a storno inside a return receipt has a positive quantity
    // and sum again.
    if (negate) {
        row.q = -row.q;
        row.summa = -row.summa;
        m_device.WriteEvent(kEventStorno, row.factoryNumber, nullptr, nullptr);
    }
    // Zero here means the record has no code; the row is then stored without a plu and no stock is
    // touched.
    if (r.Byte(1) != 0) {
        row.plu = r.CodeDown(13, 1);
        // The quantity keeps its sign, so a return goes in as a negative decrease.
        if (!sql.DecreasePluStock(row.q, row.plu.c_str(), m_device.sectionId.c_str()))
            m_log("Ошибка корректировки остатков");
    }
    // Has to precede Insert: afterwards it would also cover the row just added, and a line
    // discount that follows takes its item from the open rows.
    sql.CloseTicketRows(m_device.eqId, 0, row.factoryNumber);
    Insert(sql, code, row);
}

void CReceiptImport::Discount(CSqlManager& sql, const ReceiptRecord& r, HistoryRecord& row, const std::string& client,
                              int code, bool itemLookup, bool negate) {
    row.clientCode = client;
    // The lookup must run before CloseTicketRows below, as it reads the open rows. If no item is
    // found, the discount is still stored, without plu and price.
    if (itemLookup) {
        TicketRowRecord item;
        if (sql.GetOpenTicketItems(m_device.eqId, &item, 0, row.factoryNumber) && item.found) {
            row.plu = item.plu;
            row.price = item.price;
        }
    }
    row.summa = Amount(r.Signed(22));
    // Each condition flips the sign once: 500 with this bit set is -500, in a return receipt 500
    // again, and as a storno of that -500.
    if (r.Byte(1) & 0x02) row.summa = -row.summa;
    row.department = r.Byte(26);
    row.operatorId = r.Byte(27);
    row.sFlag = "+";
    row.operationType = devkit::kOperationDiscount;
    if (r.Return()) row.summa = -row.summa;
    if (negate) {
        row.summa = -row.summa;
        m_device.WriteEvent(kEventStorno, row.factoryNumber, nullptr, nullptr);
    }
    sql.CloseTicketRows(m_device.eqId, 0, row.factoryNumber);
    Insert(sql, code, row);
}

void CReceiptImport::Payment(CSqlManager& sql, const ReceiptRecord& r, HistoryRecord& row, const std::string& client) {
    row.paymentType = r.Byte(2);
    row.summa = Amount(r.Signed(22));
    row.operatorId = r.Byte(27);
    row.operationType = devkit::kOperationPayment;
    row.sFlag = "+";
    row.clientCode = client;
    if (r.Return()) row.summa = -row.summa;
    sql.CloseTicketRows(m_device.eqId, 0, row.factoryNumber);
    Insert(sql, kNoticePayment, row);
    // Credit is charged here on the link road only; the files road does it in Close, so no receipt
    // is charged twice. A return passes a negative sum.
    if (m_road == Road::Link && GetServerSqlFlags().enableCredit && row.paymentType == kCreditPayment &&
        !sql.DecreaseClientCredit(row.summa, client.c_str()))
        m_log("Ошибка корректировки суммы кредита клиента");
}

// Expects the receipt's sales, discounts and payments to be stored already, since it adds them up.
void CReceiptImport::Close(CSqlManager& sql, const ReceiptRecord& r, HistoryRecord& row, std::string& clientCode) {
    const bool files = m_road == Road::Files;
    row.clientCode = clientCode;
    row.operatorId = r.Byte(27);
    double total = Amount(r.Signed(22));
    double change = Amount(r.Signed(17));
    if (r.Return()) {
        total = -total;
        change = -change;
    }
    // Change becomes a payment row of opposite sign: 100 paid on 85.50 gives a row of -14.50, so
    // the payments add up to 85.50. A copy is used because `row` itself closes the ticket below.
    if (change != 0) {
        HistoryRecord pay = row;
        pay.operationType = devkit::kOperationPayment;
        pay.summa = -change;
        Insert(sql, files ? kNoticeNone : kNoticePayment, pay, "Ошибка добавления истории продаж");
    }
    double sum = 0;
    const bool summed = sql.GetTicketTotal(m_device.eqId, &sum, 0, row.factoryNumber);
    // A difference is recorded as an event and the receipt is closed all the same. If the total
    // could not be read, nothing is compared.
    if (summed && !devkit::SameMoney(sum, total)) {
        TicketEventRecord event{row.ticketNumber, row.hDate, row.factoryNumber};
        m_device.WriteEvent(kEventWrongSum, "", &event, nullptr);
    }
    // The files road charges the signed total without looking at the form of payment.
    if (files && GetServerSqlFlags().enableCredit && !sql.DecreaseClientCredit(total, clientCode.c_str()))
        m_log("Ошибка корректировки суммы кредита клиента");
    if (!sql.AddClientAccumSumma(total, clientCode.c_str())) m_log("Ошибка обновления накопленной суммы клиентом");
    row.summa = 0;
    row.operationType = 0;
    // From files the return is recognised by a negative stored sum, and an unreadable sum counts
    // as no return; on the link the record's own flag decides.
    if (files) row.documentType = summed && sum < 0 ? kDocumentReturn : 0;
    else row.documentType = r.Return() ? kDocumentReturn : 0;
    if (!sql.UpdateHistory(&m_device, kNoticeClosed, &row, true, false, 0, row.factoryNumber))
        m_log("Ошибка обновления истории продаж");
    // Cleared last, as the credit and accumulated sums above still need it; left set, it would
    // pass to the next receipt.
    clientCode.clear();
}

}  // namespace vm8117
