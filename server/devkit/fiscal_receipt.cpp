/*
 * Carries a receipt from the ticket table to the printer and into the history, with the text and
 * number helpers this needs. ReadRows loads the lines, PrintRows feeds them to the device,
 * StoreLine and StorePayments add open history rows, and Close completes them. Payment rows are
 * worked out from the running total, so it must be set or added up before StorePayments. Rollback
 * drops both the open history rows and the ticket.
 */
#include "server/devkit/fiscal_receipt.h"

#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/device/sql_manager.h"
#include "server/devkit/receipt_journal.h"

namespace devkit {

long DecimalNumber(std::string_view text) {
    // strtol needs a terminating zero, which a string_view need not have.
    const std::string s(text);
    return std::strtol(s.c_str(), nullptr, 10);
}

double DecimalFraction(std::string_view text) {
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // strtod also accepts "inf" and "nan" and overflows to infinity; all of these count as 0 here.
    return std::isfinite(v) ? v : 0;
}

std::vector<std::string> TabFields(std::string_view text) {
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
        const size_t tab = text.find('\t', pos);
        // An empty text gives one empty field, and a tab at the end adds an empty last one.
        fields.emplace_back(text.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
    }
    return fields;
}

std::vector<std::string> TabTokens(std::string_view text) {
    std::vector<std::string> tokens;
    for (const std::string& f : TabFields(text))
        if (!f.empty()) tokens.push_back(f);
    return tokens;
}

std::string FieldAt(const std::vector<std::string>& fields, size_t i) { return i < fields.size() ? fields[i] : ""; }

std::vector<std::string> TextPieces(std::string_view text, size_t width) {
    std::vector<std::string> pieces;
    // The width test keeps a zero width from looping forever. Ten bytes at width 4 give pieces of
    // 4, 4 and 2.
    for (size_t pos = 0; width > 0 && pos < text.size(); pos += width) pieces.emplace_back(text.substr(pos, width));
    return pieces;
}

std::string PrintableText(std::string_view text) {
    std::string out(text);
    // Without the cast, 1251 letters would be negative where char is signed and would be blanked
    // as control bytes.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

std::string QuantityText(double q) { return Format(std::floor(q) != q ? "%.3f" : "%.0f", q); }

// For a sale, total 100 with card 30 gives cash 60 when cheque is 10. For another type, total -100
// with card -30 gives cash 70 and card 30, so the sums must come in negative for StorePayments to
// keep them.
std::array<double, 4> PaymentRowSums(double total, double cheque, double credit, double card, uint8_t documentType) {
    const double sign = documentType == 0 ? 1 : -1;
    return {(total - (cheque + credit + card)) * sign, cheque * sign, credit * sign, card * sign};
}

// Defined here because deleting the unique_ptr's CSqlManager needs its full type, which the header
// only declares.
CTicketLines::CTicketLines() = default;
CTicketLines::~CTicketLines() = default;

bool CTicketLines::Read(CSqlManager& reader, ICashReg& device, const std::string& password, uint8_t documentType) {
    m_lines.clear();
    m_lookups = std::make_unique<CSqlManager>();
    return reader.ReadTicketLines(password.c_str(), documentType, &device, *m_lookups, m_lines);
}

bool CTicketLines::Print(ICashReg& device) const {
    for (const TicketLineRecord& line : m_lines)
        if (!device.PrintTicketLine(line)) return false;
    return true;
}

void CTicketLines::Clear() {
    // The lines go first, as they may point to the connection released next.
    m_lines.clear();
    m_lookups.reset();
}

CFiscalReceipt::CFiscalReceipt(ICashReg& device) : m_device(device) {}

bool CFiscalReceipt::PrintRows() {
    const bool printed = m_lines.Print(m_device);
    // The lines are dropped after a failure too, so another try has to start with ReadRows.
    m_lines.Clear();
    return printed;
}

CSqlManager* CFiscalReceipt::Sql() const { return m_device.sql.get(); }

bool CFiscalReceipt::ReadRows(const std::string& password, uint8_t documentType) {
    CSqlManager* sql = Sql();
    if (!sql) {
        m_device.lastError = kErrSql;
        return false;
    }
    return m_lines.Read(*sql, m_device, password, documentType);
}

bool CFiscalReceipt::StoreLine(const TicketLineRecord& line, int sign) {
    // A line that brings no connection of its own is stored through the device's.
    CSqlManager* sql = line.connection ? line.connection : Sql();
    if (!sql) return false;
    HistoryRecord row;
    row.plu = line.plu;
    row.price = line.price;
    row.operationType = line.operationType;
    row.department = line.department;
    row.q = line.q * sign;
    row.summa = line.summa * sign;
    row.sFlag = "*";
    return sql->InsertHistory(&m_device, line.operationType == kOperationSale ? kNoticeSale : kNoticeDiscount, &row);
}

bool CFiscalReceipt::StorePayments(double cheque, double credit, double card, uint8_t documentType) {
    CSqlManager* sql = Sql();
    if (!sql) return false;
    const auto sums = PaymentRowSums(m_total, cheque, credit, card, documentType);
    for (size_t i = 0; i < sums.size(); ++i) {
        // Written as a negated comparison so that NaN is skipped along with zero and negative
        // sums.
        if (!(sums[i] > 0)) continue;
        HistoryRecord row;
        row.summa = sums[i];
        row.operationType = kOperationPayment;
        row.paymentType = uint8_t(i);
        row.sFlag = "*";
        // Payment rows inserted before the failure stay open until TakeBackRows or Rollback.
        if (!sql->InsertHistory(&m_device, kNoticePayment, &row)) return false;
    }
    return true;
}

bool CFiscalReceipt::Close(const SysTime& date, const std::string& ticketNumber, uint8_t operatorId,
                           uint8_t documentType, const std::string& factoryNumber) {
    CSqlManager* sql = Sql();
    if (!sql) return false;
    HistoryRecord row;
    row.hDate = date;
    row.ticketNumber = ticketNumber;
    row.operatorId = operatorId;
    row.documentType = documentType;
    row.factoryNumber = factoryNumber;
    return sql->UpdateHistory(&m_device, kNoticeReceiptClosed, &row, true, false, 0, ReceiptOwner::WholeRow());
}

void CFiscalReceipt::TakeBackRows() {
    // The printed lines never took stock (InsertHistory does not), so none is given back.
    if (CSqlManager* sql = Sql())
        sql->RollbackTicket(m_device.eqId, m_device.sectionId.c_str(), false, 0, ReceiptOwner::WholeRow());
}

void CFiscalReceipt::Rollback() {
    TakeBackRows();
    DropTicket();
}

bool CFiscalReceipt::DropTicket() {
    CSqlManager* sql = Sql();
    return sql && sql->DeleteTicket(&m_device);
}

}  // namespace devkit
