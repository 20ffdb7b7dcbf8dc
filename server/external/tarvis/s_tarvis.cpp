/*
 * Turns what a cashier program on a till reports into database history rows, stock, marking codes,
 * client sums and events, and sends goods and clients the other way. Commands go out through
 * SendCommand; the records of an answer come back through OnHistoryRecord on the socket's thread
 * while the command still waits. The conversation behind Talk() holds the receipt in progress: a
 * record with another receipt number, or another till's number, makes OnHistoryEnd close the old
 * receipt before the new one opens. Loads and history reading hold the work mutex, so the poll
 * skips its turn meanwhile.
 */
#include "server/external/tarvis/s_tarvis.h"

#include <cmath>

#include "common/format.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/receipt_journal.h"
#include "common/money.h"

namespace {

// The row serves one register: its receipt statements take the row's open rows.
const ReceiptOwner kOneRegister = ReceiptOwner::WholeRow();

CDeviceRegistrar g_registrar(CSTarvisCashier::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSTarvisCashier>(row.eqId, row.sectionId.c_str(), penny, row.mode);
});

// Operation kinds of a history record (low 7 bits).
constexpr int kKindSale = 1;
// 65 is kKindSale with bit 6 added, still below kCancelMark, so both marks can be told apart: an
// operation of 193 is 0x80 + 65, a reversed sale line that was cancelled as well.
constexpr int kKindSaleReversed = 65;
constexpr int kKindReceiptDiscount = 2;
constexpr int kKindReceiptMarkup = 3;
constexpr int kKindPayment = 4;
constexpr int kKindCash = 5;
constexpr int kCancelMark = 0x80;

}  // namespace

CSTarvisCashier::CSTarvisCashier(int eqId, const char* sectionId, int penny, uint8_t mode)
    : ICashReg(eqId, sectionId, penny, mode) {
    HistoryRecord last;
    if (sql && sql->GetLastHistoryRow(eqId, &last)) {
        SetFactoryNumber(last.factoryNumber);
        // A receipt left open carries on where it stopped (a conversation the device before
        // left replaces this).
        if (last.sFlag == "+" || last.sFlag == "*") {
            auto talk = Talk().Lock();
            // A ticket number that is not numeric becomes 0 here, which means no receipt in
            // progress.
            talk->receipt = std::atoi(last.ticketNumber.c_str());
            talk->documentType = last.documentType;
            talk->receiptDate = last.hDate;
        }
    }
}

// The poll and the socket's thread call hooks overridden in this class and use m_talk, so both
// must end before its members go. The base destructor repeats the two calls, too late for these
// hooks.
CSTarvisCashier::~CSTarvisCashier() {
    StopPolling();
    Destroy();
}

std::string CSTarvisCashier::GetName() { return "ККС \"Тарвис. Кассир\""; }

std::string CSTarvisCashier::GetErrorText() {
    switch (lastError) {
    case 0: return "OK";
    case 1: return "Ошибочный параметр";
    case 2: return "Ошибка ожидания командного события";
    case 3: return "Оборудование занято";
    case 4: return "Ошибка связи с оборудованием";
    case 5: return "Оборудование не отвечает";
    case 6: return LastProgramError();
    case 7: return "Нет связи с оборудованием";
    case 8: return "Нет истории продаж";
    case 9: return "Ошибка обработки истории продаж";
    case 10: return "Код товара отсутствует";
    case 11: return "Ошибка обработки информации о товаре";
    case 12: return "Код клиента отсутствует";
    case 13: return "Ошибка обработки информации о клиенте";
    default: return lastError < 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

// The number arrives through the "FNUMBER:" line, which is stored in the conversation before
// SendCommand returns. size counts a closing zero: 11 leaves room for 10 characters, and 0 gives
// an empty text.
void CSTarvisCashier::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    if (SendCommand("GET_FNUMBER\r") != kCashierDone) return;
    info = FactoryNumber().substr(0, size ? size - 1 : 0);
    flag = 1;
}

std::string CSTarvisCashier::LineSafe(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return out;
}

bool CSTarvisCashier::SendPlu(const OfflinePluRecord& p) {
    // In "%-1.18s" the 18 cuts the text and the 1 pads it, so an empty bar code goes out as one
    // blank and not as nothing between two tabs. The order of the fields is the one
    // ParseCashierPlu reads.
    const std::string line =
        Format("SET_PLU:%-1.18s\t%-1.18s\t%-1.60s\t%s\t%u\t%.2f\t%.3f\t%.3f\t%.3f\t%u\t%d\t%d\t%d\t%u\t%u\r",
               LineSafe(p.plu).c_str(), LineSafe(p.barCode).c_str(), LineSafe(p.pluName).c_str(), MoneyText(p.price, 2).c_str(),
               unsigned(p.department), p.discount, p.q, p.sq, p.dq, unsigned(p.taxGroup), int(p.pluGroup),
               p.locked ? 1 : 0, p.noDiscount ? 1 : 0, unsigned(p.isMarkers), unsigned(p.typeMarker));
    lastError = SendCommand(line.c_str());
    return lastError == kCashierDone;
}

bool CSTarvisCashier::LoadPlu(bool markedOnly) {
    std::lock_guard busy(work);
    lastError = 0;
    if (!markedOnly) {
        // Only a full load empties the till's goods first; if that command fails, no goods are
        // sent.
        lastError = SendCommand("DELETE_PLU:ALL\r");
        if (lastError != 0) return false;
    }
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    return sql->SendOfflinePlu(this, 2147483647, markedOnly) && lastError == 0;
}

bool CSTarvisCashier::SendClient(const OfflineClientRecord& c) {
    // The fifth field goes out as a constant 0.00 to hold its place, so that track2 stays the
    // sixth, where ParseCashierClient reads it.
    const std::string line =
        Format("SET_CLIENT:%-1.13s\t%-1.40s\t%.2f\t%s\t%.2f\t%-1.40s\r", LineSafe(c.code).c_str(),
               LineSafe(c.clientName).c_str(), c.discount, MoneyText(c.credit, 2).c_str(), 0.0, LineSafe(c.track2).c_str());
    lastError = SendCommand(line.c_str());
    return lastError == kCashierDone;
}

bool CSTarvisCashier::LoadClients(bool markedOnly) {
    std::lock_guard busy(work);
    lastError = 0;
    if (!markedOnly) {
        lastError = SendCommand("DELETE_CLIENT:ALL\r");
        if (lastError != 0) return false;
    }
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    return sql->SendOfflineClients(this, 2147483647, markedOnly) && lastError == 0;
}

// Asks again and again, since one answer may carry just part of the history. Five records answered
// with kCashierDone lead to another request; "HISTORY:*" ends the loop with lastError still 0. The
// hooks run on the socket's thread while this one holds work, so they must not lock it.
bool CSTarvisCashier::ReadHistory() {
    std::lock_guard busy(work);
    lastError = 0;
    for (;;) {
        const int result = SendCommand("GET_HISTORY\r");
        if (result == kCashierHistoryEnd) return true;
        // An answer without any history line would repeat for ever: nothing more to read.
        if (result == kCashierDone && HistoryLines() == 0) return true;
        if (result != kCashierDone) {
            lastError = result;
            return false;
        }
    }
}

void CSTarvisCashier::Log(const std::string& text) { LogPrint("[%s] %s", GetName().c_str(), text.c_str()); }

void CSTarvisCashier::ReportLinkError(const std::string& text) { Log(text); }

void CSTarvisCashier::OnError(const char* text) { Log(text ? text : ""); }

// A cancelled record is kept as two rows that add up to nothing: q 2 and summa 10.00 are followed
// by q -2 and summa -10.00. The second goes in with notify code 0. If the first insert fails, no
// counter-row is written.
bool CSTarvisCashier::Store(HistoryRecord& row, int notifyCode, bool cancelled) {
    if (!sql || !sql->InsertHistory(this, notifyCode, &row)) return false;
    if (!cancelled) return true;
    HistoryRecord undo = row;
    undo.q = -row.q;
    undo.summa = -row.summa;
    return sql->InsertHistory(this, 0, &undo);
}

// Needs a non-null sql, which the caller has proved by a successful Store. A return clears the
// sale's date, price and discount, and a code not yet in the table is inserted. On an update, the
// marker's other fields stay as GetMarker read them.
bool CSTarvisCashier::Mark(const CashierHistoryRecord& r, bool returned) {
    MarkerRecord marker;
    const bool found = sql->GetMarker(r.mark1.c_str(), r.mark2.c_str(), sectionId.c_str(), &marker);
    marker.plu = r.code;
    marker.mark1 = r.mark1;
    marker.mark2 = r.mark2;
    marker.dtSold = returned ? SysTime{} : r.date;
    marker.priceSold = returned ? 0 : r.price;
    marker.percDiscountSold = returned ? 0 : r.discountValue;
    return found ? sql->UpdateMarker(this, &marker) : sql->InsertMarker(this, &marker);
}

RegisterOnLine CSTarvisCashier::Identified(const std::string& number) {
    // A receipt under way is the till's whose records began it: another till's record ends it as
    // its own, under its own number, before the new till goes on with a fresh conversation.
    const std::string was = FactoryNumber();
    // An empty stored number means the till is not known yet, so the first number heard ends no
    // receipt.
    if (!was.empty() && was != number) OnHistoryEnd();
    return m_talk.Answered(number);
}

bool CSTarvisCashier::OnHistoryRecord(const CashierHistoryRecord& r) {
    m_talk.Spoke();
    // Must come before SetFactoryNumber: Identified compares against the number still stored and
    // closes the old receipt under it.
    if (!r.factoryNumber.empty()) Identified(r.factoryNumber);
    SetFactoryNumber(r.factoryNumber);
    const std::string factory = FactoryNumber();
    // Masking splits type from cancel mark: a documentType of 129 is type 1, cancelled. Types 1
    // and 3 count as returns.
    const int d = r.documentType & 0x7F;
    const int k = r.operation & 0x7F;
    const bool returned = d == 1 || d == 3;
    const bool cancelled = (r.documentType & kCancelMark) || (r.operation & kCancelMark);

    // The lock lasts only for this condition, so OnHistoryEnd can lock the conversation again.
    // With no receipt in progress the stored number is 0 and OnHistoryEnd returns at once.
    if (r.receipt != Talk().Lock()->receipt) {
        OnHistoryEnd();
        {
            auto talk = Talk().Lock();
            talk->receipt = r.receipt;
            // Kept unmasked, because OnHistoryEnd tests the cancel bit to choose between a void
            // event and a closing notice.
            talk->documentType = r.documentType;
            talk->receiptDate = r.date;
            talk->operatorId = r.operatorId;
        }
        HistoryRecord start;
        start.hDate = r.date;
        start.ticketNumber = Format("%d", r.receipt);
        start.operatorId = uint8_t(r.operatorId);
        NotifyLinked(returned ? devkit::kNoticeReturnReceiptOpen : devkit::kNoticeReceiptOpen, &start);
    }

    if (r.operatorId != 0) Talk().Lock()->operatorId = r.operatorId;
    HistoryRecord row;
    row.documentType = uint8_t(d >= 1 && d <= 4 ? d : 0);
    // Marks the row as belonging to an open receipt: the constructor resumes from such a row, and
    // OnHistoryEnd has the flag cleared.
    row.sFlag = "*";
    row.hDate = r.date;
    row.ticketNumber = Format("%d", r.receipt);
    row.factoryNumber = factory;
    row.operatorId = uint8_t(r.operatorId);
    if (k != kKindCash) row.clientCode = r.client;
    const double sign = returned ? -1 : 1;

    // Starts as true, so a record of a kind not handled below writes no row and is still accepted.
    bool stored = true;
    if (k == kKindSale || k == kKindSaleReversed) {
        // A reversal turns the sign once more. Quantity 2 is stored as 2 for a sale, -2 for its
        // reversal, -2 for a return and 2 for a reversed return; the stock call gets the same
        // signed quantity.
        const double lineSign = k == kKindSaleReversed ? -sign : sign;
        row.department = uint8_t(r.department);
        row.operationType = devkit::kOperationSale;
        row.plu = r.code;
        row.price = r.price;
        row.q = r.q * lineSign;
        row.summa = r.sum * lineSign;
        row.mark1 = r.mark1;
        row.mark2 = r.mark2;
        stored = Store(row, devkit::kNoticeSale, cancelled);
        if (stored && !cancelled && !r.code.empty()) sql->DecreasePluStock(row.q, r.code.c_str(), sectionId.c_str());
        if (stored && r.flag != 0) {
            // The line discount is a row of its own, copied from the sale. Its quantity is zeroed
            // and its marks cleared so that goods and marking codes are not counted twice.
            HistoryRecord discount = row;
            discount.operationType = devkit::kOperationDiscount;
            discount.q = 0;
            discount.summa = r.discountSum * lineSign;
            discount.mark1.clear();
            discount.mark2.clear();
            stored = Store(discount, devkit::kNoticeLineDiscount, cancelled);
        }
        if (stored && !cancelled && (!r.mark1.empty() || !r.mark2.empty()) && !Mark(r, returned)) {
            Log("Ошибка установки флага продажи в маркировках");
            return false;
        }
    } else if (k == kKindReceiptDiscount || k == kKindReceiptMarkup) {
        row.department = uint8_t(r.department);
        row.operationType = devkit::kOperationDiscount;
        row.summa = r.discountSum * sign;
        stored = Store(row, devkit::kNoticeDiscount, cancelled);
    } else if (k == kKindPayment) {
        row.operationType = devkit::kOperationPayment;
        row.paymentType = uint8_t(r.flag);
        row.summa = r.sum * sign;
        stored = Store(row, devkit::kNoticePayment, cancelled);
        if (stored && !cancelled && !r.client.empty()) {
            // Payment type 2 also changes the client's credit, while the accumulated sum takes
            // each type. A return of 50.00 passes -50.00 to both calls.
            if (r.flag == 2) sql->DecreaseClientCredit(row.summa, r.client.c_str());
            sql->AddClientAccumSumma(row.summa, r.client.c_str());
        }
    } else if (k == kKindCash) {
        row.operationType = devkit::kOperationCash;
        // Cash movements keep the sign the till sent; the return sign is not applied.
        row.summa = r.sum;
        stored = Store(row, devkit::kNoticeCash, cancelled);
    }
    // Only a cancelled operation is reported here; a cancelled document is reported once, by
    // OnHistoryEnd.
    if (r.operation & kCancelMark) WriteEvent(kEventStorno, factory, nullptr, nullptr);
    if (!stored) {
        Log("Ошибка записи истории продаж");
        return false;
    }
    return true;
}

// Works on a copy of the conversation, so no lock is held during events and database calls.
// Database failures are logged and do not stop the closing.
void CSTarvisCashier::OnHistoryEnd() {
    const TarvisState receipt = Talk().Copy();
    if (receipt.receipt == 0) return;
    const std::string factory = FactoryNumber();
    const std::string number = Format("%d", receipt.receipt);
    if (receipt.documentType & kCancelMark) {
        WriteEvent(kEventVoid, factory, nullptr, nullptr);
    } else {
        HistoryRecord end;
        end.hDate = receipt.receiptDate;
        end.ticketNumber = number;
        end.operatorId = uint8_t(receipt.operatorId);
        NotifyLinked(devkit::kNoticeReceiptClosed, &end);
    }
    double total = 0, paid = 0;
    // The totals are taken over the open rows, so they must be read before UpdateHistory clears
    // the open flag.
    if (!sql || !sql->GetTicketTotal(eqId, &total, 0, kOneRegister) ||
        !sql->GetTicketPaymentTotal(eqId, &paid, kOneRegister)) {
        Log("Ошибка проверки суммы чека");
    } else if (std::fabs(total - paid) >= 0.005) {
        TicketEventRecord wrong{number, receipt.receiptDate, factory};
        WriteEvent(kEventWrongSum, "", &wrong, nullptr);
    }
    if (!sql || !sql->UpdateHistory(this, 0, nullptr, true, false, 0, kOneRegister))
        Log("Ошибка сброса флага открытого чека");
    // Makes a second call for the same receipt return at once, for instance when "HISTORY:*"
    // follows a change of till.
    Talk().Lock()->receipt = 0;
}
