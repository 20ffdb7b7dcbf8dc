/*
 * Drives a fiscal printer as a cash register of the server: cashier sessions, receipts, reports,
 * clock and cash movements. Numbers from outside are held against the width of their protocol
 * fields before they are sent; Refuse records a misfit without any exchange, while Ok records the
 * result of each exchange that counts. PrintTicket checks all sums and rows first, reads the
 * printer's state, prints the rows, pays and only then closes the receipt in the journal. Once the
 * receipt has begun, a failed row or payment goes through CancelTicket, which keeps the original
 * error.
 */
#include "server/peripherals/spark/s_spark.h"

#include <climits>
#include <cmath>

#include "common/format.h"
#include "common/strict_number.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/devkit/command_fields.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/serial_link.h"
#include "common/money.h"

namespace {

constexpr int kBadPassword = 41;
constexpr int kOutOfRange = 89;        // "Значение выходит за пределы допустимого"
constexpr long long kMaxPassword = 99999;           // five digits
constexpr int64_t kMaxAmount = MaxOfDigits(10);     // "%010d" of hundredths
// With penny set, eight digits hold a price up to 999999.99 in hundredths; a quantity goes in
// thousandths, up to 99999.999.
constexpr int64_t kMaxLineField = MaxOfDigits(8);   // a goods line's price and quantity, "%08d"
constexpr long long kMaxTwoDigits = 99;             // the clock's fields and the department, "%02u"
constexpr long long kFirstYear = 2000, kLastYear = 2099;  // the clock keeps two digits of the year
constexpr uint8_t kCashierSet = 0x01;  // C

// The access password goes as six digits ("W  %.6d"); one of seven digits or more is no password
// (0), as the printer is made to take it.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const long long password = settings.Compsw(0, LLONG_MAX);
    // A setting that does not fit yields no device at all, whereas an overlong password merely
    // becomes 0 below.
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSSpark>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.netNumber,
                                     password > MaxOfDigits(6) ? 0 : int(password));
}
CDeviceRegistrar g_registrar(CSSpark::kEqType, Make);

}  // namespace

// Matched by prefix in this order.
const devkit::ServiceCommand<CSSpark> CSSpark::kServiceCommands[] = {
    {"X_REPORT:", &CSSpark::XReport}, {"Z_REPORT:", &CSSpark::ZReport},   {"GET_DATE:", &CSSpark::GetDate},
    {"GET_TIME:", &CSSpark::GetTime}, {"SET_DATE:", &CSSpark::SetDate},   {"SET_TIME:", &CSSpark::SetTime},
    {"CASH_IN:", &CSSpark::CashIn},   {"CASH_OUT:", &CSSpark::CashOut},   {"OPEN_DRAWER:", &CSSpark::OpenDrawer},
};

CSSpark::CSSpark(int eqId, const char* sectionId, int penny, uint8_t eqMode, int deviceNumber, int accessPassword)
    : CFiscalPrinter("ФР \"Спарк-617ТФ\"", m_port, eqId, sectionId, penny, eqMode),
      CSpark(m_port, deviceNumber, accessPassword) {}

void CSSpark::OnError(const char* text) {
    if (text) LogPrint("[Спарк-617ТФ (%s)] %s", Info().factoryNumber.c_str(), text);
}

std::string CSSpark::GetErrorText() {
    // Positive codes take their text from the printer's table, including 41 and 89, which Refuse
    // sets without asking the printer. A negative code belongs to that table only if an exchange
    // produced it, which m_linkError tells; otherwise the base class words it.
    if (lastError > 0 || (m_linkError && lastError < 0)) return ErrorText(lastError);
    return ICashReg::GetErrorText();
}

bool CSSpark::Ok(int result) {
    // Exchange results pass through here so that lastError, m_linkError and m_answers stay in
    // step. Refuse leaves m_answers alone, since a refused argument says nothing about whether the
    // printer answers.
    lastError = result;
    m_linkError = result != 0;
    m_answers.Keep(result, {kSpNoAnswer});
    return result == 0;
}

void CSSpark::GetInfo(std::string& info, size_t size, int& flag) {
    lastError = 0;
    info.clear();
    flag = 0;
    if (!devkit::SerialUsable(m_port)) return;
    const int r = ReadInfo();
    Ok(r);
    // One place is kept for a terminator, so a size of 11 gives at most 10 characters. The flag
    // below is also raised for kSpTimeExhausted, though info then stays empty.
    if (r == 0) info = size ? Info().factoryNumber.substr(0, size - 1) : std::string();
    if (r == 0 || r == kSpTimeExhausted) flag = 1;
}

bool CSSpark::Refuse(devkit::Fit fit, int outside) {
    m_linkError = false;
    lastError = fit == devkit::Fit::Malformed ? int(kErrFormat) : outside;
    return false;
}

// What a ticket line sends: a goods line's price and quantity (8 digits each) and department (2),
// a discount's size (10).
devkit::Fit CSSpark::LineFits(const TicketLineRecord& line) const {
    const int decimals = penny ? 2 : 0;
    int64_t units = 0;
    switch (line.operationType) {
    case devkit::kOperationSale: {
        // A line whose price times quantity misses its sum goes as one piece at the full sum.
        // Price 10.00, quantity 3 and sum 29.99 differ by 0.01 and become 1 x 29.99, while the
        // tolerance of 1e-9 absorbs mere rounding of doubles. PrintTicketLine repeats this test,
        // and the two must agree or the checked numbers are not those sent.
        const bool asOne = std::fabs(line.price * line.q - line.summa) > 1e-9;
        if (line.department > kMaxTwoDigits) return devkit::Fit::Outside;
        if (const devkit::Fit fit = devkit::SumFits(asOne ? 1 : line.q, 3, 0, kMaxLineField, units);
            fit != devkit::Fit::Fits)
            return fit;
        return devkit::SumFits(asOne ? line.summa : line.price, decimals, 0, kMaxLineField, units);
    }
    // The size alone is checked because the sign travels as a character of its own.
    case devkit::kOperationDiscount: return devkit::SumFits(std::fabs(line.summa), decimals, 0, kMaxAmount, units);
    default: return devkit::Fit::Fits;
    }
}

bool CSSpark::OpenCashier(const std::string& password) {
    lastError = 0;
    m_linkError = false;
    long long number = 0;
    if (const devkit::Fit fit = devkit::PasswordFits(password, kMaxPassword, number); fit != devkit::Fit::Fits)
        return Refuse(fit, kBadPassword);
    int code = 0, openDocument = 0;
    if (!Ok(ErrorStatus(code, openDocument))) return false;
    if (!(StatusC() & kCashierSet)) {
        // The access password goes directly ahead of the registration, as it does ahead of a 'd'
        // line in PrintTicketLine. The remainder keeps the device number within two digits: device
        // 123 and cashier 7 give "o2300007".
        if (!Ok(Exchange(Format("W  %.6d", accessPassword)))) return false;
        if (!Ok(Exchange(Format("o%02u%.5d", unsigned(deviceNumber) % 100, int(number))))) return false;
    }
    // A document left open is ended with "7", the command CancelTicket also sends, before the
    // cashier is opened.
    if (openDocument != 0 && !Ok(Exchange("7"))) return false;
    return Ok(Exchange(Format("5%.5d", int(number))));
}

bool CSSpark::CloseCashier() {
    lastError = 0;
    return Ok(Exchange("6"));
}

// ---- receipt ------------------------------------------------------------------------------------

bool CSSpark::RefuseDocumentType() { return Refuse(devkit::Fit::Outside, kOutOfRange); }

bool CSSpark::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                          double credit, double card, int& number, std::string& date, std::string& time) {
    lastError = 0;
    m_linkError = false;
    // Every sum and every row is held against its field before the printer is asked.
    const int decimals = penny ? 2 : 0;
    int64_t units = 0;
    for (double sum : {cash, cheque, credit, card})
        if (const devkit::Fit fit = devkit::SumFits(sum, decimals, 0, kMaxAmount, units); fit != devkit::Fit::Fits)
            return Refuse(fit, kOutOfRange);
    if (!m_receipt.ReadRows(password, documentType)) return false;
    double total = 0;
    for (const TicketLineRecord& line : m_receipt.Rows()) {
        if (const devkit::Fit fit = LineFits(line); fit != devkit::Fit::Fits) return Refuse(fit, kOutOfRange);
        if (line.operationType == devkit::kOperationSale || line.operationType == devkit::kOperationDiscount)
            total += line.summa;
    }
    // A return pays its cash as what the receipt leaves after the other sums.
    const double returnCash = total - (cheque + credit + card);
    // Checked before printing because this cash is computed, not passed in: a total of 100 with 40
    // by card leaves 60.
    if (documentType != 0 && devkit::SumFits(returnCash, decimals, LLONG_MIN, kMaxAmount, units) != devkit::Fit::Fits)
        return Refuse(devkit::Fit::Outside, kOutOfRange);
    if (!Ok(ReadInfo())) {
        m_receipt.Rollback();
        return false;
    }
    const SparkInfo info = Info();
    number = info.receiptNumber + 1;
    // Eight blanks stand in for a date of another length, so the offsets 4 and 6 below stay inside
    // the string. YYYYMMDD becomes DD.MM.YYYY; for the time the offsets are clamped instead, and a
    // missing part prints as blanks.
    const std::string d = info.date.size() == 8 ? info.date : std::string(8, ' ');
    date = Format("%2.2s.%2.2s.%4.4s", d.c_str() + 6, d.c_str() + 4, d.c_str());
    time = Format("%2.2s:%2.2s:%2.2s", info.time.c_str(), info.time.c_str() + std::min<size_t>(2, info.time.size()),
                  info.time.c_str() + std::min<size_t>(4, info.time.size()));
    // From here on a failure has to leave through CancelTicket, so that linked devices hear of the
    // cancellation and the journal is rolled back.
    m_receipt.Begin();
    NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    if (!m_receipt.PrintRows()) return CancelTicket();
    // For a return the caller's cash is replaced by the remainder of the total that
    // PrintTicketLine adds up row by row.
    if (documentType != 0) cash = m_receipt.Total() - (cheque + credit + card);
    if (!Ok(Pay(documentType != 0, penny, cheque, credit, card, cash))) return CancelTicket();
    m_receipt.StorePayments(cheque, credit, card, documentType);
    const SysTime hDate = ParseDateTime((info.date + info.time).c_str(), "YYYYMMDDhhmm");
    m_receipt.Close(hDate, Format("%d", number), uint8_t(info.cashier), documentType != 0 ? 1 : 0,
                    info.factoryNumber);
    m_receipt.DropTicket();
    return true;
}

bool CSSpark::CancelTicket() {
    // The first failure is the one to report, so it is saved over the clean-up. The result of "7"
    // is not passed to Ok for the same reason.
    const int kept = lastError;
    const bool link = m_linkError;
    Exchange("7");
    lastError = kept;
    m_linkError = link;
    NotifyLinked(devkit::kNoticeReceiptCancelled, nullptr);
    m_receipt.Rollback();
    return false;
}

bool CSSpark::PrintTicketLine(const TicketLineRecord& line) {
    if (!line.connection) return false;
    if (const devkit::Fit fit = LineFits(line); fit != devkit::Fit::Fits) return Refuse(fit, kOutOfRange);
    const char prefix = line.ticketType == 1 ? 'd' : ' ';
    const bool asOne = std::fabs(line.price * line.q - line.summa) > 1e-9;
    const double price = asOne ? line.summa : line.price, q = asOne ? 1 : line.q;
    switch (line.operationType) {
    case devkit::kOperationSale: {
        m_receipt.Add(line.summa);
        std::string name = line.pluName;
        // A line sent as one piece carries its real quantity and price in the text. In the example
        // of 3 x 10.00 for 29.99, department 1 and penny set, the fields are "00002999",
        // "00001000" and "01". The name is cut to 60 characters here and to 48 in the command.
        if (line.q != 1 && asOne) {
            const std::string qt = devkit::QuantityText(line.q);
            name = (Format("%s X %s", qt.c_str(), PennyMoneyText(line.price, penny).c_str()) + ' ' + name).substr(0, 60);
        }
        if (prefix == 'd' && !Ok(Exchange(Format("W  %.6d", accessPassword)))) return false;
        const std::string text = DeviceText(devkit::PrintableText(name));
        if (!Ok(Exchange(Format("%c%08lld%08lld%02u%.48s", prefix, Hundredths(price, penny), std::llround(q * 1000),
                                unsigned(line.department), text.c_str()))))
            return false;
        break;
    }
    case devkit::kOperationDiscount: {
        m_receipt.Add(line.summa);
        const std::string text = DeviceText(devkit::PrintableText(line.pluName));
        // The sign takes one character and the size ten digits: with penny set, -5.50 starts the
        // command as "q-0000000550".
        if (!Ok(Exchange(Format("q%c%010lld%.35s", line.summa < 0 ? '-' : ' ', std::llabs(Hundredths(line.summa, penny)),
                                text.c_str()))))
            return false;
        break;
    }
    // Returns at once, so this row reaches the printer but not StoreLine; types not listed here
    // succeed without either.
    case 3: return Ok(Exchange("3"));
    default: return true;
    }
    // Reached only after the printer has accepted the line; rows of a non-zero ticketType are
    // stored with the sign -1.
    return m_receipt.StoreLine(line, line.ticketType != 0 ? -1 : 1);
}

// ---- service ------------------------------------------------------------------------------------

bool CSSpark::StartService() {
    lastError = 0;
    m_linkError = false;
    return true;
}

// Each sub-command reads its numbers and holds them against their fields before it talks.

bool CSSpark::Report(const std::string& args, std::string& answer, size_t size, const char* name, char kind) {
    devkit::CCommandFields f(args);
    const long long type = f.Whole(1, LLONG_MIN, LLONG_MAX, 0);
    if (!f.Fits()) return Refuse(f.Fault(), kOutOfRange);
    // The password registers a cashier (below); it is held against its five digits all the same.
    const std::string password = devkit::FieldAt(devkit::TabFields(args), 0).substr(0, 29);
    long long number = 0;
    if (const devkit::Fit fit = devkit::PasswordFits(password, kMaxPassword, number); fit != devkit::Fit::Fits)
        return Refuse(fit, kBadPassword);
    if (!StartService()) return false;
    // The command's name was cut off when it was matched, so it is put back for the base class to
    // recognise.
    if (type != 0) return ICashReg::Service(name + args, answer, size);
    // A report without a registered cashier registers one for its duration.
    const bool registerHere = Info().cashier == 0;
    if (registerHere && !OpenCashier(password)) return false;
    // The zero ends the bytes as a C string, so it is not part of the command. The cast is needed
    // because 0xE0 does not fit a signed char inside braces. Only kind differs between the two
    // reports.
    const char bytes[] = {0x49, char(0xE0), kind, 0};
    if (!Ok(Exchange(bytes))) return false;
    if (registerHere) return CloseCashier();
    return true;
}

bool CSSpark::XReport(const std::string& args, std::string& answer, size_t size) {
    return Report(args, answer, size, "X_REPORT:", 0x58);
}

bool CSSpark::ZReport(const std::string& args, std::string& answer, size_t size) {
    return Report(args, answer, size, "Z_REPORT:", 0x5A);
}

bool CSSpark::GetDate(const std::string&, std::string& answer, size_t) {
    StartService();
    // Taken from Info() without a ReadInfo call here; an unusable date is answered as blanks
    // between the dots.
    const std::string d = Info().date.size() == 8 ? Info().date : std::string(8, ' ');
    answer = Format("%2.2s.%2.2s.%4.4s", d.c_str() + 6, d.c_str() + 4, d.c_str());
    return true;
}

bool CSSpark::GetTime(const std::string&, std::string& answer, size_t) {
    StartService();
    const std::string t = Info().time.size() == 6 ? Info().time : std::string(6, ' ');
    answer = Format("%2.2s:%2.2s:%2.2s", t.c_str(), t.c_str() + 2, t.c_str() + 4);
    return true;
}

// Two digits each: day, month and the year of 2000 to 2099 by its last two; a field left out is 0.
bool CSSpark::SetDate(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    const auto [day, month, year] = f.Clock(kMaxTwoDigits, kFirstYear, kLastYear);
    if (!f.Fits()) return Refuse(f.Fault(), kOutOfRange);
    StartService();
    // Day 5, month 4 and year 2031 give "PG050431". The limits are field widths, not a calendar,
    // so an impossible day is left for the printer to judge.
    return Ok(Exchange(Format("PG%02lld%02lld%02lld", day, month, year - kFirstYear)));
}

bool CSSpark::SetTime(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    const auto [hour, minute, second] = f.Clock(kMaxTwoDigits, 0, kMaxTwoDigits);
    if (!f.Fits()) return Refuse(f.Fault(), kOutOfRange);
    StartService();
    return Ok(Exchange(Format("PF%02lld%02lld%02lld", hour, minute, second)));
}

// The amount's sign says the way the cash goes (a negative CASH_OUT takes cash in); its size
// goes into ten digits.
bool CSSpark::CashInOut(const std::string& args, int sign) {
    devkit::CCommandFields f(args);
    const int64_t units = f.Units(1, penny ? 2 : 0, -kMaxAmount, kMaxAmount);
    if (!f.Fits()) return Refuse(f.Fault(), kOutOfRange);
    StartService();
    if (!Ok(ReadInfo())) return false;
    // The units go back to an amount with the direction applied: 12.50 with penny set is 1250
    // units, and CASH_OUT makes it -12.50.
    const double amount = sign * (penny ? double(units) / 100 : double(units));
    // The qualification is needed because this class's own CashInOut hides the base one. "t"
    // follows only if the movement succeeded.
    if (!Ok(CSpark::CashInOut(amount, penny))) return false;
    return Ok(Exchange("t"));
}

bool CSSpark::CashIn(const std::string& args, std::string&, size_t) { return CashInOut(args, 1); }

bool CSSpark::CashOut(const std::string& args, std::string&, size_t) { return CashInOut(args, -1); }

bool CSSpark::OpenDrawer(const std::string&, std::string&, size_t) {
    StartService();
    return Ok(Exchange("w"));
}
