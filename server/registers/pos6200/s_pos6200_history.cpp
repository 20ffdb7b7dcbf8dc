/*
 * Turns each journal record of the register into database work and a one-character answer.
 * BuildAnswer splits the payload, compares its key with that of the last stored record and hands
 * the fields to Store, which picks the work by the type in field 2. What one record leaves for
 * later ones (document, operator, client code, printers used, key) is kept in the journal under
 * the conversation's lock. Headers set the document and operator, line records add rows under
 * them, and closing records complete those rows. The closes of a sale or return and a cancel reset
 * the journal only after their database step succeeds, so a repeat finds the same state.
 */
#include "server/registers/pos6200/s_pos6200_history.h"

#include "common/format.h"
#include "common/text.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/sql/server_sql_flags.h"

namespace {

constexpr char kAckText[] = "\x06";
constexpr char kNakText[] = "\x15";
constexpr uint8_t kOperationReceiptDiscount = 3;
constexpr int kNoticeLineDiscount = 4;
constexpr int kNoticeReturnOpen = 2;
constexpr int kDefaultDocument = 100;
constexpr size_t kClientCodeWidth = 13;

std::string At(const std::vector<std::string>& f, size_t i) { return Pos6200Field(f, i); }
long Int(const std::vector<std::string>& f, size_t i) { return Pos6200Number(f, i); }
double Quantity(const std::vector<std::string>& f, size_t i) { return Pos6200Quantity(f, i); }

}  // namespace

// Document 0 in the journal means that no header is in force, and only then does the record's own
// field count.
int CSPos6200HistoryDispatcher::Document(const std::vector<std::string>& f, size_t i) const {
    const int document = Journal().document;
    return document != 0 ? document : int(Int(f, i));
}

uint8_t CSPos6200HistoryDispatcher::Operator(const std::vector<std::string>& f, size_t i) const {
    const int operatorId = Journal().operatorId;
    return uint8_t(operatorId != 0 ? operatorId : Int(f, i));
}

double CSPos6200HistoryDispatcher::Sum(const std::vector<std::string>& f, size_t i) const {
    const double v = devkit::DecimalFraction(At(f, i));
    // With penny set the register's sums are in hundredths: 12345 becomes 123.45. Otherwise the
    // value is taken as it stands.
    return m_device.penny ? v / 100 : v;
}

std::string CSPos6200HistoryDispatcher::BuildAnswer() {
    const std::vector<std::string> f = Pos6200Fields(payload, true);
    // The key is at most four characters of field 0 and two of field 1: "12345" and "7" give
    // "12347". Missing fields give "000000", so a built key is never empty, and an empty key in
    // the journal can stand for no stored record.
    const std::string key = Format("%.4s%.2s", f.size() > 0 && !f[0].empty() ? f[0].c_str() : "0000",
                                   f.size() > 1 && !f[1].empty() ? f[1].c_str() : "00");
    // The register repeats a record until it is acknowledged. Only a stored record's key is kept,
    // so a repeat of it is acknowledged again and not stored twice.
    {
        auto talk = m_device.Talk().Lock();
        if (!talk->journal.key.empty() && key == talk->journal.key) return kAckText;
        // No key is held while the record is being stored, so one that is refused runs in full
        // when it comes again.
        talk->journal.key.clear();
    }
    // Two colons in a row anywhere in the payload mean a sale without a goods code: SaleLine then
    // skips the goods lookup, the stock and the printers.
    const bool coded = payload.find("::") == std::string::npos;
    bool stored = false;
    // Without a database connection, or after an exception in Store, stored stays false and the
    // answer is NAK.
    if (m_device.sql && m_device.sql->IsConnected()) {
        try {
            stored = Store(f, coded);
        } catch (const std::exception& e) {
            m_device.LogError(e.what());
        }
    }
    if (!stored) return kNakText;
    ChangeJournal([&](Pos6200Journal& j) { j.key = key; });
    return kAckText;
}

bool CSPos6200HistoryDispatcher::StoreRow(HistoryRecord& row, int notify, bool closeFirst) {
    // Closing the earlier rows first leaves the new row as the open one, which a later line
    // discount reads and a line cancel deletes. If the close fails, nothing is inserted.
    if (closeFirst && !Sql().CloseTicketRows(m_device.eqId, Journal().document, m_device.Own())) return false;
    row.hDate = LocalNow();
    row.factoryNumber = m_device.Own();
    row.sFlag = "+";
    return Sql().InsertHistory(&m_device, notify, &row);
}

bool CSPos6200HistoryDispatcher::Store(const std::vector<std::string>& f, bool coded) {
    m_device.SettleBeforeRows();
    const int type = int(Int(f, 2));
    HistoryRecord row;
    switch (type) {
    case 1:
    case 14:
    case 15:
        // A receipt's first record: any row of the register's still open is of one it left.
        if (!m_device.SettleLeftReceipt()) return false;
        m_device.NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
        // The flag records that the receipt opened under the default document. DocumentHeader then
        // ignores headers until ClearReceipt drops the flag.
        ChangeJournal([](Pos6200Journal& j) { j.defaultDocument = j.document == kDefaultDocument; });
        return true;
    case 2:
    case 3:
    case 4: return SaleLine(f, type, coded);
    case 6: return LineCancel();
    case 7:
    case 8: {
        // A line discount names no goods, so the goods code, department and price come from the
        // row still open. This must be read before StoreRow closes that row.
        TicketRowRecord last;
        if (!Sql().GetOpenTicketItems(m_device.eqId, &last, Journal().document, m_device.Own())) return false;
        row.plu = last.plu;
        row.department = last.department;
        row.price = last.price;
        row.operationType = devkit::kOperationDiscount;
        row.summa = Sum(f, 3);
        row.operatorId = Operator(f, 4);
        row.documentType = uint8_t(Document(f, 5));
        return StoreRow(row, kNoticeLineDiscount);
    }
    case 10:
    case 31:
    case 21:
        row.operationType = type == 21 ? kOperationReceiptDiscount : devkit::kOperationDiscount;
        row.summa = Sum(f, 3);
        row.operatorId = Operator(f, 4);
        row.documentType = uint8_t(Document(f, 5));
        return StoreRow(row, type == 21 ? 0 : devkit::kNoticeDiscount);
    case 11:
    case 26: {
        // Type 11 has one field more than type 26, and its payment type is the sum of two fields:
        // 1 in field 3 and 2 in field 4 give 3, with the sum in field 5. Type 26 takes the type
        // from field 3 and the sum from field 4.
        const size_t at = type == 11 ? 4 : 3;
        row.paymentType = uint8_t((type == 11 ? Int(f, 3) : 0) + Int(f, at));
        row.summa = Sum(f, at + 1);
        // A zero payment adds no row but is still acknowledged, or the register would go on
        // repeating it.
        if (row.summa == 0) return true;
        row.operationType = devkit::kOperationPayment;
        row.operatorId = Operator(f, at + 2);
        row.documentType = uint8_t(Document(f, at + 3));
        return StoreRow(row, devkit::kNoticePayment);
    }
    case 12: return ReceiptClose(f);
    case 16:
    case 17: return CashCheck(f, type);
    case 18:
    case 19:
        row.paymentType = uint8_t(Int(f, 3));
        // Type 18 is stored with its sign reversed: a sum of 50 becomes -50, while type 19 keeps
        // 50.
        row.summa = type == 18 ? -Sum(f, 4) : Sum(f, 4);
        if (row.summa == 0) return true;
        row.operationType = devkit::kOperationCash;
        row.operatorId = Operator(f, 5);
        row.documentType = uint8_t(Document(f, 6));
        return StoreRow(row, devkit::kNoticeCash);
    case 27: return ReturnClose(f);
    case 28:
        if (!m_device.SettleLeftReceipt()) return false;
        // Must come before DocumentHeader below: when the return opens under the default document,
        // the flag makes that call leave the document and operator alone.
        ChangeJournal([](Pos6200Journal& j) { j.defaultDocument = j.document == kDefaultDocument; });
        m_device.NotifyLinked(kNoticeReturnOpen, nullptr);
        DocumentHeader(f);
        return true;
    case 13: DocumentHeader(f); return true;
    case 33: {
        // The code only waits in the journal here; ReceiptClose and ReturnClose put it on the
        // closed rows.
        const std::string code(CutTo(At(f, 3), kClientCodeWidth));
        ChangeJournal([&](Pos6200Journal& j) { j.clientCode = code; });
        return true;
    }
    case 38: return Cancelled();
    // Other types need no row, and acknowledging them stops the repeats.
    default: return true;
    }
}

bool CSPos6200HistoryDispatcher::SaleLine(const std::vector<std::string>& f, int type, bool coded) {
    const std::string code = coded ? At(f, 3) : std::string();
    const uint8_t department = uint8_t(Int(f, 4));
    const double sum = Sum(f, 5);
    double quantity = Quantity(f, 6);
    PluRecord goods;
    bool stockTaken = false;
    if (coded) {
        // A failed lookup refuses the record, but a code that finds no goods does not: the line is
        // stored with no goods code and price 0. The quantity goes in by address, so stock, row
        // and printers use its value after this call.
        if (!Sql().GetPlu(code.c_str(), m_device.sectionId.c_str(), &quantity, &goods)) return false;
        if (!goods.plu.empty()) {
            if (!Sql().DecreasePluStock(quantity, goods.plu.c_str(), m_device.sectionId.c_str())) return false;
            stockTaken = true;
        }
    }
    if (type == 3) m_device.WriteEvent(kEventStorno, m_device.Own(), nullptr, nullptr);
    // A line is stored even when the earlier ones could not be closed.
    const int document = Journal().document;
    Sql().CloseTicketRows(m_device.eqId, document, m_device.Own());
    HistoryRecord row;
    row.plu = goods.plu;
    row.price = goods.plu.empty() ? 0 : goods.price;
    row.department = department;
    row.operatorId = Operator(f, 7);
    row.documentType = uint8_t(Document(f, 8));
    row.operationType = devkit::kOperationSale;
    row.q = quantity;
    row.summa = sum;
    // The earlier rows were closed above, so StoreRow is told not to close them again.
    if (!StoreRow(row, devkit::kNoticeSale, false)) {
        // Gives back the stock taken above, since the refused record will be repeated and take it
        // again: after a decrease of 2, a decrease of -2 restores the count.
        if (stockTaken) Sql().DecreasePluStock(-quantity, goods.plu.c_str(), m_device.sectionId.c_str());
        return false;
    }
    // Ticket rows for the printers need a real document number, so none are made without a header
    // or under the default document.
    if (document == 0 || document == kDefaultDocument || !coded) return true;
    if (goods.plu.empty())
        PrinterRows(code, "", department, row.price, quantity, sum);
    else
        PrinterRows(goods.plu, goods.pluName, department, row.price, quantity, sum);
    return true;
}

void CSPos6200HistoryDispatcher::PrinterRows(const std::string& plu, const std::string& name, uint8_t department,
                                             double price, double quantity, double sum) {
    const Pos6200Journal j = Journal();
    for (size_t i = 0; i < CSPos6200::kPrinters; ++i) {
        const int id = m_device.PrinterId(i);
        // Printer id 0 is an empty slot, and filter 0 takes every department.
        if (id == 0 || (m_device.PrinterFilter(i) != 0 && m_device.PrinterFilter(i) != department)) continue;
        // Document and operator are packed into one number: document 12 with operator 5 gives
        // 1205. The printer is marked as used only if its row went in, so DocumentHeader signals
        // no printer without new rows.
        if (Sql().InsertTicketRow(id, j.document * 100 + j.operatorId, plu.c_str(), name.c_str(), department, price,
                                  quantity, sum))
            ChangeJournal([i](Pos6200Journal& used) { used.printerUsed[i] = true; });
    }
}

bool CSPos6200HistoryDispatcher::LineCancel() {
    bool anyPrinter = false;
    for (size_t i = 0; i < CSPos6200::kPrinters; ++i) anyPrinter = anyPrinter || m_device.PrinterId(i) != 0;
    const int document = Journal().document;
    if (anyPrinter) {
        TicketRowRecord open;
        // Printers get the same line with quantity and sum negated, to offset the one sent before.
        // The open row has to be read here, before the delete below removes it.
        if (Sql().GetOpenTicketItems(m_device.eqId, &open, document, m_device.Own()) && open.found && !open.plu.empty() &&
            document != 0 && document != kDefaultDocument)
            PrinterRows(open.plu, "", open.department, open.price, -open.q, -open.summa);
    }
    m_device.WriteEvent(kEventStorno, m_device.Own(), nullptr, nullptr);
    return Sql().DeleteOpenTicketRows(m_device.eqId, m_device.sectionId.c_str(), document, m_device.Own());
}

bool CSPos6200HistoryDispatcher::ReceiptClose(const std::vector<std::string>& f) {
    // The ticket number is the record's field plus one: 41 closes the rows as ticket 42.
    const unsigned number = unsigned(Int(f, 5) + 1);
    const double sum = Sum(f, 6);
    HistoryRecord close;
    close.ticketNumber = Format("%u", number);
    // Blanks or zeros are no number, as in the greeting: the closed rows keep theirs.
    close.factoryNumber = m_device.RowNumberOf(std::string(CutTo(At(f, 7), 10)));
    close.hDate = ParseDateTime(At(f, 8).c_str(), "DDMMYYhhmm");
    const Pos6200Journal j = Journal();
    close.clientCode = j.clientCode;
    double total = 0;
    // A difference between the stored rows and the register's sum only writes an event; the
    // receipt is closed all the same.
    if (Sql().GetTicketTotal(m_device.eqId, &total, j.document, m_device.Own()) && !devkit::SameMoney(total, sum)) {
        TicketEventRecord ev{close.ticketNumber, close.hDate, close.factoryNumber};
        m_device.WriteEvent(kEventWrongSum, "", &ev, nullptr);
    }
    if (!Sql().UpdateHistory(&m_device, devkit::kNoticeReceiptClosed, &close, true, false, j.document,
                             m_device.Own()))
        return false;
    // Client sums change only after the rows are closed, so a close that was refused and repeated
    // does not count twice. They use the register's sum, not the total of the rows.
    if (!j.clientCode.empty()) {
        if (GetServerSqlFlags().enableCredit) Sql().DecreaseClientCredit(sum, j.clientCode.c_str());
        Sql().AddClientAccumSumma(sum, j.clientCode.c_str());
    }
    ClearReceipt();
    return true;
}

// Closes the cash rows with ticket number "0". Type 17 compares against the negated sum, and the
// journal is left as it is, so a header in force stays in force.
bool CSPos6200HistoryDispatcher::CashCheck(const std::vector<std::string>& f, int type) {
    const double sum = type == 16 ? Sum(f, 3) : -Sum(f, 3);
    HistoryRecord close;
    close.ticketNumber = "0";
    close.factoryNumber = m_device.RowNumberOf(std::string(CutTo(At(f, 4), 10)));
    close.hDate = ParseDateTime(At(f, 5).c_str(), "DDMMYYhhmm");
    const int document = Journal().document;
    double total = 0;
    if (Sql().GetTicketCashTotal(m_device.eqId, &total, document, m_device.Own()) && !devkit::SameMoney(total, sum)) {
        TicketEventRecord ev{close.ticketNumber, close.hDate, close.factoryNumber};
        m_device.WriteEvent(kEventWrongSum, "", &ev, nullptr);
    }
    return Sql().UpdateHistory(&m_device, devkit::kNoticeReceiptClosed, &close, true, false, document, m_device.Own());
}

bool CSPos6200HistoryDispatcher::ReturnClose(const std::vector<std::string>& f) {
    const double sum = Sum(f, 3);
    HistoryRecord close;
    close.ticketNumber = "0";
    close.factoryNumber = m_device.RowNumberOf(std::string(CutTo(At(f, 4), 10)));
    close.hDate = ParseDateTime(At(f, 5).c_str(), "DDMMYYhhmm");
    const Pos6200Journal j = Journal();
    close.clientCode = j.clientCode;
    double total = 0;
    // Unlike a sale, a wrong total here goes to the log and not to the events, and the client's
    // credit and accumulated sum are not touched.
    if (Sql().GetTicketTotal(m_device.eqId, &total, j.document, m_device.Own()) && !devkit::SameMoney(total, sum))
        m_device.LogError("Ошибка суммы по чеку возврата");
    if (!Sql().UpdateHistory(&m_device, devkit::kNoticeReceiptClosed, &close, true, false, j.document,
                             m_device.Own()))
        return false;
    ClearReceipt();
    return true;
}

void CSPos6200HistoryDispatcher::DocumentHeader(const std::vector<std::string>& f) {
    if (Int(f, 3) != 9) return;
    const std::string text = At(f, 4);
    // Carries the printer flags out of the locked change, so that the signals are sent after the
    // lock is released. It stays all false unless this header ends the document.
    std::array<bool, CSPos6200::kPrinters> used{};
    ChangeJournal([&](Pos6200Journal& j) {
        if (j.defaultDocument && j.document == kDefaultDocument) return;
        // Four characters are operator and document: "0512" gives operator 5, document 12. Two are
        // the operator alone, under document 100. Text of any other length, empty included, ends
        // the document.
        if (text.size() == 4) {
            j.operatorId = int(devkit::DecimalNumber(text.substr(0, 2)));
            j.document = int(devkit::DecimalNumber(text.substr(2, 2)));
        } else if (text.size() == 2) {
            j.operatorId = int(devkit::DecimalNumber(text));
            j.document = kDefaultDocument;
        } else {
            used = j.printerUsed;
            j.printerUsed.fill(false);
            j.document = 0;
            j.operatorId = 0;
        }
    });
    // The end of the document: its printers print what was stored for them.
    for (size_t i = 0; i < CSPos6200::kPrinters; ++i)
        if (used[i]) m_device.SignalPrinter(i);
}

bool CSPos6200HistoryDispatcher::Cancelled() {
    m_device.WriteEvent(kEventVoid, m_device.Own(), nullptr, nullptr);
    // On failure the journal keeps its document, so the repeated cancel rolls back the same rows.
    if (!Sql().RollbackTicket(m_device.eqId, m_device.sectionId.c_str(), true, Journal().document, m_device.Own()))
        return false;
    ClearReceipt();
    return true;
}

// The printer flags are deliberately not reset here: they wait for the header that ends the
// document, which signals those printers and clears them.
void CSPos6200HistoryDispatcher::ClearReceipt() {
    ChangeJournal([](Pos6200Journal& j) {
        j.clientCode.clear();
        j.defaultDocument = false;
        j.document = 0;
        j.operatorId = 0;
    });
}
