/*
 * Drives the Shtrih-FR-F printer for the server: checks a request, packs it into binary fields and
 * sends it through the link base with Send and Execute. Number checks come before the first
 * exchange, and the status calls then supply the mode, date, time and document number that later
 * steps read. A receipt runs from status to open, rows, close and the wait for printing, and a
 * refusal after opening goes through CancelTicket. Errors live in two places, the device result
 * and lastError, and GetErrorText prefers the first, so both are reset when a command starts.
 */
#include "server/peripherals/shtrihfr/s_shtrihfr.h"

#include <climits>
#include <cmath>

#include "common/format.h"
#include "common/strict_number.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/device_text.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/serial_link.h"
#include "common/money.h"

namespace {

// Text rows are split at this width, while kFieldWidth is the fixed size of text inside a command;
// the two are not interchangeable.
constexpr size_t kLineWidth = 36;      // a text line of the receipt
constexpr size_t kFieldWidth = 40;     // text fields of the commands
constexpr size_t kMaxNameWidth = 99;
constexpr uint8_t kTapeControl = 1;
constexpr uint8_t kTapeReceipt = 2;
constexpr uint8_t kDepartmentBothTapes = 255;
constexpr uint8_t kDocumentText = 10;
constexpr uint8_t kDocumentReturn = 1;
constexpr uint8_t kCashRegister = 241;
constexpr uint32_t kOneUnit = 1000;     // quantity 1.000
// The largest value is 2^40 - 1 = 1099511627775. A bigger one would lose its high bytes in Money5,
// so sums are checked against this first.
constexpr int64_t kMaxAmount = MaxOfBits(40);  // money travels in 5 bytes, unsigned
constexpr long long kMaxPassword = UINT32_MAX;  // 4 bytes
constexpr long long kFirstYear = 2000;          // the year byte counts from 2000

std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    // A stored password outside four bytes makes no device.
    CRowSettings settings(row);
    const long long password = settings.Compsw(0, kMaxPassword);
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSShtrihFR>(row.eqId, row.sectionId.c_str(), penny, row.mode, long(password));
}
CDeviceRegistrar g_registrar(CSShtrihFR::kEqType, Make);

// The lowest byte goes first: 1250 units become E2 04 00 00 00. Negative values must not come
// here, so callers pass sizes and keep the sign elsewhere.
std::string Money5(int64_t units) {
    std::string s;
    devkit::PutLittleEndian(s, uint64_t(units), 5);
    return s;
}

// The text is cut to 40 characters and then filled with zero bytes, because the fields that follow
// in a command depend on this one's length.
std::string TextField(std::string_view text) {
    return devkit::FitText(devkit::PrintableText(text.substr(0, std::min(text.size(), kFieldWidth))), kFieldWidth,
                           '\0');
}

}  // namespace

// Matched by prefix in this order.
const devkit::ServiceCommand<CSShtrihFR> CSShtrihFR::kServiceCommands[] = {
    {"X_REPORT:", &CSShtrihFR::XReport},         {"Z_REPORT:", &CSShtrihFR::ZReport},
    {"REPEAT_TICKET:", &CSShtrihFR::RepeatTicket}, {"GET_DATE:", &CSShtrihFR::GetDate},
    {"GET_TIME:", &CSShtrihFR::GetTime},         {"SET_DATE:", &CSShtrihFR::SetDate},
    {"SET_TIME:", &CSShtrihFR::SetTime},         {"CASH_IN:", &CSShtrihFR::CashIn},
    {"CASH_OUT:", &CSShtrihFR::CashOut},         {"OPEN_DRAWER:", &CSShtrihFR::OpenDrawer},
    {"GET_DRAWERSUMMA:", &CSShtrihFR::DrawerSumma},
};

// The bases are constructed before the member m_port, so they may keep the reference but must not
// use the port in their constructors.
CSShtrihFR::CSShtrihFR(int eqId, const char* sectionId, int penny, uint8_t eqMode, long password)
    : CFiscalPrinter("ФР \"Штрих-ФР-Ф\"", m_port, eqId, sectionId, penny, eqMode), CShtrihFR(m_port, password) {}

void CSShtrihFR::OnError(const char* text) {
    if (text) LogPrint("[Штрих-ФР-Ф (%s)] %s", factoryNumber.c_str(), text);
}

// A failure reports this command's error, not one left by an earlier command.
void CSShtrihFR::StartCommand() {
    lastError = 0;
    SetResult(0);
}

// The device's texts are read from it: a number refused before anything is sent takes the base's.
bool CSShtrihFR::Refuse(devkit::Fit fit) {
    // Clearing the device result is what makes lastError visible, as GetErrorText looks at it only
    // when the result is 0.
    SetResult(0);
    lastError = fit == devkit::Fit::Malformed ? kErrFormat : kErrData;
    return false;
}

devkit::Fit CSShtrihFR::Amount(double amount, int64_t& units) const {
    return devkit::SumFits(amount, penny ? 2 : 0, 0, kMaxAmount, units);
}

// The 5-byte sum of a line: a sale's summa (the price field has no sign), a discount's size.
devkit::Fit CSShtrihFR::LineUnits(const TicketLineRecord& line, int64_t& units) const {
    // Rows that send no sum leave 0 and fit: text documents, whatever their operation says, and
    // operations other than sale and discount.
    units = 0;
    if (line.ticketType == kDocumentText) return devkit::Fit::Fits;
    switch (line.operationType) {
    case devkit::kOperationSale: return Amount(line.summa, units);
    // The sign is not lost: PrintTicketLine chooses the discount or the markup command by it.
    case devkit::kOperationDiscount: return Amount(std::fabs(line.summa), units);
    default: return devkit::Fit::Fits;
    }
}

std::string CSShtrihFR::GetErrorText() {
    const int result = Result();
    return result != 0 ? ResultText(result) : ICashReg::GetErrorText();
}

void CSShtrihFR::GetInfo(std::string& info, size_t size, int& flag) {
    StartCommand();
    info.clear();
    flag = 0;
    // The factory number is read from the field only after a successful status call.
    if (!devkit::SerialUsable(m_port) || GetStatus(-1) != 0) return;
    info = size ? factoryNumber.substr(0, size - 1) : std::string();
    flag = 1;
}

// No session is opened on the device: the password is tried by asking for the short status with
// it, and CloseCashier therefore has nothing to send.
bool CSShtrihFR::OpenCashier(const std::string& password) {
    StartCommand();
    long long pw = 0;
    if (const devkit::Fit fit = devkit::PasswordFits(password, kMaxPassword, pw); fit != devkit::Fit::Fits)
        return Refuse(fit);
    return GetShortStatus(long(pw)) == 0;
}

bool CSShtrihFR::CloseCashier() { return true; }

// dateText must already hold YYYYMMDD, as the offsets are applied without a length check:
// "20240305" gives "05.03.2024".
std::string CSShtrihFR::DateText() const {
    return Format("%2.2s.%2.2s.%4.4s", dateText.c_str() + 6, dateText.c_str() + 4, dateText.c_str());
}

// Expects hhmmss, under the same condition as DateText: "143005" gives "14:30:05".
std::string CSShtrihFR::TimeText() const {
    return Format("%2.2s:%2.2s:%2.2s", timeText.c_str(), timeText.c_str() + 2, timeText.c_str() + 4);
}

// ---- receipt ------------------------------------------------------------------------------------

bool CSShtrihFR::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                             double credit, double card, int& number, std::string& date, std::string& time) {
    StartCommand();
    // The password, the sums and every row's sum are held against their fields first.
    long long password64 = 0;
    if (const devkit::Fit fit = devkit::PasswordFits(password, kMaxPassword, password64); fit != devkit::Fit::Fits)
        return Refuse(fit);
    const long pw = long(password64);
    // PrintTicketLine is given only the row, so the password for its commands travels in this
    // member and must be set before PrintRows.
    m_receiptPassword = pw;
    int64_t units[4] = {};
    // Credit comes before cheque here, unlike the parameters. The closing command takes units in
    // this order, so changing it would book payments under another kind.
    const double sums[] = {cash, credit, cheque, card};
    for (size_t i = 0; i < 4; ++i)
        if (const devkit::Fit fit = Amount(sums[i], units[i]); fit != devkit::Fit::Fits) return Refuse(fit);
    if (!m_receipt.ReadRows(password, documentType)) return false;
    for (const TicketLineRecord& line : m_receipt.Rows()) {
        int64_t lineUnits = 0;
        if (const devkit::Fit fit = LineUnits(line, lineUnits); fit != devkit::Fit::Fits) return Refuse(fit);
    }
    m_receipt.Begin();
    if (GetStatus(pw) != 0) {
        m_receipt.Rollback();
        return false;
    }
    // The status gives the number of the last document, so the receipt about to be printed is one
    // more. Date and time are copied for the client at the same moment.
    number = documentNumber + 1;
    date = DateText();
    time = TimeText();
    // Refused here before any receipt is opened, with a result set by hand so that the client gets
    // a device text.
    if (deviceMode == kModeDayOver) {
        SetResult(kResultDayOver);
        m_receipt.Rollback();
        return false;
    }
    // A text document prints its rows without opening a receipt, so it has no closing command, no
    // payments and nothing to cancel on the device.
    if (documentType != kDocumentText) {
        Send(kShtrihOpenReceipt, pw, std::string(1, char(documentType == kDocumentReturn ? 2 : 0)));
        if (Execute() != 0) {
            CancelTicket(pw);
            return false;
        }
        NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    }
    if (!m_receipt.PrintRows()) {
        if (documentType != kDocumentText) CancelTicket(pw);
        return false;
    }
    if (documentType == kDocumentText) {
        m_receipt.DropTicket();
        return true;
    }
    // Four sums of 5 bytes, 6 zero bytes and a 40-byte text make 66 bytes of data; a field of
    // another size would shift those after it.
    std::string close = Money5(units[0]) + Money5(units[1]) + Money5(units[2]) + Money5(units[3]);
    close += std::string(2 + 4, '\0');
    close += TextField("");
    Send(kShtrihCloseReceipt, pw, close);
    if (Execute() != 0) {
        CancelTicket(pw);
        return false;
    }
    // The receipt is closed on the device: a failure from here on keeps its rows for a retry.
    if (!WaitPrinted(pw)) return false;
    m_receipt.StorePayments(cheque, credit, card, documentType);
    const SysTime hDate = ParseDateTime((dateText + timeText).c_str(), "YYYYMMDDhhmmss");
    m_receipt.Close(hDate, Format("%d", number), operatorNumber, documentType != 0 ? 1 : 0, factoryNumber);
    m_receipt.DropTicket();
    return true;
}

// Annuls the receipt on the device and rolls its rows back. The commands sent here replace the
// result, so the code that caused the cancelling is saved first and restored for GetErrorText.
// Printing is waited for before the annulment is sent.
void CSShtrihFR::CancelTicket(long password) {
    const int kept = Result();
    WaitPrinted(-1);
    Send(kShtrihAnnul, password);
    Execute();
    NotifyLinked(devkit::kNoticeReceiptCancelled, nullptr);
    SetResult(kept);
    m_receipt.Rollback();
}

bool CSShtrihFR::PrintTicketLine(const TicketLineRecord& line) {
    // Only PRINT_TICKET's receipt gives lines with a connection.
    if (!line.connection) return false;
    const long pw = m_receiptPassword;
    int64_t units = 0;
    // PrintTicket has already checked the row; the units are worked out again because they were
    // not kept.
    if (const devkit::Fit fit = LineUnits(line, units); fit != devkit::Fit::Fits) return Refuse(fit);
    // Rows of a text document are printed as text even when they carry a sale or discount
    // operation.
    const uint8_t operation = line.ticketType == kDocumentText ? 0 : line.operationType;
    switch (operation) {
    case 0:
        for (const std::string& piece : devkit::TextPieces(line.pluName, kLineWidth)) {
            if (PrintString(pw, kTapeReceipt, piece) != 0) return false;
            // Department 255 on a text row is a mark, not a department: each piece is printed on
            // the control tape as well as on the receipt.
            if (line.department == kDepartmentBothTapes && PrintString(pw, kTapeControl, piece) != 0)
                return false;
        }
        return true;
    case devkit::kOperationSale:
        m_receipt.Add(line.summa);
        if (!GoodsLine(line, pw, units)) return false;
        break;
    case devkit::kOperationDiscount: {
        m_receipt.Add(line.summa);
        // The data is 5 bytes of size, 4 zero bytes and a 40-byte text. A sum of -10.00 goes as
        // 1000 with the discount command, +10.00 as 1000 with the markup command.
        std::string data = Money5(units) + std::string(4, '\0') + TextField(line.pluName);
        Send(line.summa <= 0 ? kShtrihDiscount : kShtrihMarkup, pw, data);
        if (Execute() != 0) return false;
        break;
    }
    // A subtotal is sent but not stored, as it returns before StoreLine; unfamiliar operations are
    // skipped without failing the receipt.
    case 3:
        Send(kShtrihSubtotal, pw);
        return Execute() == 0;
    default: return true;
    }
    // Reached after the device has accepted the sale or discount, so a refused row is not stored.
    // Returns are stored with sign -1.
    return m_receipt.StoreLine(line, line.ticketType == kDocumentReturn ? -1 : 1);
}

bool CSShtrihFR::GoodsLine(const TicketLineRecord& line, long pw, int64_t units) {
    // A quantity other than 1 appears as a text line only; the sale itself is registered below as
    // one unit.
    if (line.q != 1) {
        const std::string quantity = devkit::QuantityText(line.q);
        const std::string text = Format("%s X %s", quantity.c_str(), PennyMoneyText(line.price, penny).c_str());
        if (PrintString(pw, kTapeReceipt, Format("%-36.36s", text.c_str())) != 0) return false;
    }
    std::string data;
    // One unit (1000 thousandths, bytes E8 03 00 00 00) at the row's whole sum keeps the device
    // from multiplying and rounding for itself. For 3 X 10.50 it receives quantity 1.000 and price
    // 31.50, the same sum the server holds.
    devkit::PutLittleEndian(data, kOneUnit, 5);
    data += Money5(units);
    data.push_back(char(line.department));
    data += std::string(4, '\0');
    const std::string name = devkit::PrintableText(CutTo(line.pluName, kMaxNameWidth));
    // A name of up to 40 characters fills the fixed field; a longer one, at most 99, goes whole
    // and ends with a zero byte. As the last field it can vary in length without moving others.
    data += name.size() <= kFieldWidth ? devkit::FitText(name, kFieldWidth, '\0') : name + '\0';
    Send(line.ticketType == kDocumentReturn ? kShtrihReturn : kShtrihSale, pw, data);
    return Execute() == 0;
}

// ---- service ------------------------------------------------------------------------------------

bool CSShtrihFR::StartService() {
    StartCommand();
    return GetStatus(-1) == 0;
}

// Ends a printing command: a zero result still has to wait until the paper is done. If the device
// waits to continue, the print is resumed, yet the command counts as failed.
bool CSShtrihFR::Printed(int result) {
    if (result == kShtrihWaitingContinue) {
        ContinuePrint();
        // The client learns why the command failed, not how the continue went.
        SetResult(result);
        return false;
    }
    return result == 0 && WaitPrinted(-1);
}

// Each sub-command reads its numbers and holds them against their fields before StartService
// asks the device anything.

bool CSShtrihFR::XReport(const std::string& args, std::string& answer, size_t size) {
    devkit::CCommandFields f(args);
    // Any whole number is accepted, so that types other than 0 and 1 reach the base and are not
    // refused as bad input.
    const long long type = f.Whole(1, LLONG_MIN, LLONG_MAX, 0);
    const long long pw = f.Password(0, kMaxPassword);
    if (!f.Fits()) return Refuse(f.Fault());
    if (!StartService()) return false;
    if (type != 0 && type != 1) return ICashReg::Service("X_REPORT:" + args, answer, size);
    Send(type == 0 ? kShtrihXReport : kShtrihXReportType1, long(pw));
    return Printed(Execute());
}

bool CSShtrihFR::ZReport(const std::string& args, std::string& answer, size_t size) {
    devkit::CCommandFields f(args);
    const long long type = f.Whole(1, LLONG_MIN, LLONG_MAX, 0);
    const long long pw = f.Password(0, kMaxPassword);
    if (!f.Fits()) return Refuse(f.Fault());
    if (!StartService()) return false;
    if (type != 0) return ICashReg::Service("Z_REPORT:" + args, answer, size);
    if (GetStatus(-1) != 0) return false;
    // With no open shift there is nothing to report, so the answer is given here without sending
    // the command.
    if (deviceMode == kModeShiftClosed) {
        SetResult(kResultShiftClosed);
        return false;
    }
    Send(kShtrihZReport, long(pw));
    return Printed(Execute());
}

// The password is the whole rest of the text, as for the drawer below.
bool CSShtrihFR::CommandPassword(const std::string& args, long& pw) {
    long long value = 0;
    if (const devkit::Fit fit = devkit::PasswordFits(args, kMaxPassword, value); fit != devkit::Fit::Fits)
        return Refuse(fit);
    pw = long(value);
    return StartService();
}

bool CSShtrihFR::RepeatTicket(const std::string& args, std::string&, size_t) {
    long pw = 0;
    if (!CommandPassword(args, pw)) return false;
    Send(kShtrihRepeat, pw);
    return Printed(Execute());
}

bool CSShtrihFR::GetDate(const std::string&, std::string& answer, size_t size) {
    // A size of 0 has no room for an answer and fails; otherwise one character is left for a
    // terminator.
    if (!StartService() || size == 0 || GetStatus(-1) != 0) return false;
    answer = DateText().substr(0, size - 1);
    return true;
}

bool CSShtrihFR::GetTime(const std::string&, std::string& answer, size_t size) {
    if (!StartService() || size == 0 || GetStatus(-1) != 0) return false;
    answer = TimeText().substr(0, size - 1);
    return true;
}

// Date and time are set only while the shift is closed. The mode is taken from a fresh short
// status, and an open shift becomes a result asking to close it.
bool CSShtrihFR::ShiftClosed() {
    if (GetShortStatus(-1) != 0) return false;
    if (deviceMode == kModeShiftClosed) return true;
    SetResult(kResultCloseShift);
    return false;
}

// Day, month and time go as bytes, the year as its distance from 2000 in one byte; a field left
// out is 0.
bool CSShtrihFR::SetDate(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    // The upper limit is 2000 + 255 = 2255, the last year one byte can carry; 2024 is sent as 24.
    const auto [day, month, year] = f.Clock(UINT8_MAX, kFirstYear, kFirstYear + UINT8_MAX);
    if (!f.Fits()) return Refuse(f.Fault());
    const std::string data = {char(day), char(month), char(year - kFirstYear)};
    if (!StartService() || !ShiftClosed()) return false;
    Send(kShtrihSetDate, -1, data);
    if (Execute() != 0) return false;
    // The device may answer a new date by entering a confirmation mode, and then the same three
    // bytes are sent again. In any other mode the date counts as set if the status call itself
    // went well.
    if (GetShortStatus(-1) == 0 && deviceMode == kModeConfirmDate) {
        Send(kShtrihConfirmDate, -1, data);
        return Execute() == 0;
    }
    return Result() == 0;
}

bool CSShtrihFR::SetTime(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    // The limits are those of a byte, not of a clock, so an hour of 25 is left to the device to
    // judge.
    const auto [hour, minute, second] = f.Clock(UINT8_MAX, 0, UINT8_MAX);
    if (!f.Fits()) return Refuse(f.Fault());
    const std::string data = {char(hour), char(minute), char(second)};
    if (!StartService() || !ShiftClosed()) return false;
    Send(kShtrihSetTime, -1, data);
    return Execute() == 0;
}

// The amount's sign says the way the cash goes (a negative CASH_IN takes cash out); its size
// goes into the 5-byte field.
bool CSShtrihFR::CashInOutCommand(const std::string& args, int sign) {
    devkit::CCommandFields f(args);
    const int64_t units = f.Units(1, penny ? 2 : 0, -kMaxAmount, kMaxAmount);
    const long long pw = f.Password(0, kMaxPassword);
    if (!f.Fits()) return Refuse(f.Fault());
    if (!StartService()) return false;
    // sign is 1 for CASH_IN and -1 for CASH_OUT, so CASH_OUT of 50 passes -50 and CASH_OUT of -50
    // passes 50. Units below 2^40 convert to double exactly.
    const double amount = sign * (penny ? double(units) / 100 : double(units));
    return Printed(CashInOut(long(pw), penny, amount));
}

bool CSShtrihFR::CashIn(const std::string& args, std::string&, size_t) { return CashInOutCommand(args, 1); }
bool CSShtrihFR::CashOut(const std::string& args, std::string&, size_t) { return CashInOutCommand(args, -1); }

bool CSShtrihFR::OpenDrawer(const std::string& args, std::string&, size_t) {
    long pw = 0;
    if (!CommandPassword(args, pw)) return false;
    Send(kShtrihOpenDrawer, pw, std::string(1, '\0'));
    return Execute() == 0;
}

bool CSShtrihFR::DrawerSumma(const std::string& args, std::string& answer, size_t size) {
    long pw = 0;
    if (!CommandPassword(args, pw)) return false;
    Send(kShtrihReadRegister, pw, std::string(1, char(kCashRegister)));
    if (WaitAnswer() != 0) return false;
    std::string a = Answer();
    // The register value takes bytes 3 to 8. A shorter answer is filled with zero bytes to nine,
    // so that the reading stays inside the string.
    a.resize(std::max<size_t>(a.size(), 9), '\0');
    const auto value = int64_t(devkit::ReadLittleEndian(a, 3, 6));
    // With penny set, 1250 gives "12.50"; without it the register is shown as the whole number
    // 1250.
    const std::string text = penny ? Format("%.2f", double(value) / 100) : Format("%lld", (long long)value);
    answer = size ? text.substr(0, size - 1) : std::string();
    return true;
}
