/*
 * Turns the server's receipts and service requests into numbered printer commands and reads the
 * answers back. A request first checks its numbers, then ReadIdentity fetches the factory number
 * and clock, which later steps use for the shift, the clock commands and the receipt's history.
 * Those answers also refresh the status word that BeginShift looks at, so the order matters. A
 * failure returns false and leaves its cause either in lastError or in the link's result, and
 * GetErrorText chooses between the two.
 */
#include "server/peripherals/felixrf/s_felixrf.h"

#include <climits>
#include <cmath>

#include "common/format.h"
#include "common/strict_number.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/devkit/command_fields.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/device_text.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/serial_link.h"
#include "common/money.h"

namespace {

// CommandText writes these as two digits, so a number has to stay below 100.
enum RfCommand : int {
    kOpenDocument = 0, kGoods = 1, kSubtotal = 2, kPay = 3, kCloseDocument = 4, kDiscount = 5, kRowThree = 6,
    kCancelDocument = 7, kRepeat = 9, kSetClock = 11, kBeginShift = 15, kCashIn = 16, kCashOut = 17,
    kXReport = 18, kZReport = 19, kFactoryNumber = 24, kReadClock = 28, kPrintLine = 31,
};

constexpr size_t kLineWidth = 20;
constexpr uint8_t kDocumentReturn = 1;
constexpr int kOutOfRange = 12;   // "Значение поля вне диапазона."
// Sums go as text of roubles with two decimals, of no width the printer states: the server carries
// them exact to 15 digits of kopecks.
constexpr int64_t kMaxHundredths = MaxOfDigits(devkit::kExactUnitDigits);
// This limits the width of a clock field and is no calendar check: a month of 13 passes here and
// is left to the printer to judge.
constexpr long long kMaxTwoDigits = 99;
constexpr long long kFirstYear = 2000, kLastYear = 2099;  // the clock keeps two digits of the year

// An object at namespace scope: its constructor registers the type during start-up, and nothing
// else here refers to it.
CDeviceRegistrar g_registrar(CSFelixRF::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSFelixRF>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.compsw);
});

// A field of fixed width: cut, blank-padded ("%-N.Ns"), control bytes blanked so that a text
// cannot end a field early.
std::string Fixed(std::string_view text, size_t width) {
    return devkit::FitText(devkit::PrintableText(text.substr(0, std::min(text.size(), width))), width);
}

// Like Fixed but without the padding, for a field that may be shorter than its width.
std::string Cut(std::string_view text, size_t width) {
    return devkit::PrintableText(text.substr(0, std::min(text.size(), width)));
}

}  // namespace

// Matched by prefix in this order.
const devkit::ServiceCommand<CSFelixRF> CSFelixRF::kServiceCommands[] = {
    {"X_REPORT:", &CSFelixRF::XReport},   {"Z_REPORT:", &CSFelixRF::ZReport},
    {"REPEAT_TICKET:", &CSFelixRF::RepeatTicket}, {"GET_DATE:", &CSFelixRF::GetDate},
    {"GET_TIME:", &CSFelixRF::GetTime},   {"SET_DATE:", &CSFelixRF::SetDate},
    {"SET_TIME:", &CSFelixRF::SetTime},   {"CASH_IN:", &CSFelixRF::CashIn},
    {"CASH_OUT:", &CSFelixRF::CashOut},
};

// Both bases are built before the member m_port, so they may only keep the reference they get
// here. The port's own settings have to wait for the constructor's body.
CSFelixRF::CSFelixRF(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& compsw)
    : CFiscalPrinter("ФР \"Феликс-РФ\"", m_port, eqId, sectionId, penny, eqMode), CFelixRF(m_port, compsw) {
    // DTR is the command's: low between commands, so the printer's DSR is too.
    m_port.dtrEnable = 0;
}

// The factory number in the prefix is empty until the printer has been asked for it successfully
// once.
void CSFelixRF::OnError(const char* text) {
    if (text) LogPrint("[Феликс-РФ (%s)] %s", m_factoryNumber.c_str(), text);
}

// lastError wins over the printer's result, so whoever sets a result to be shown must leave
// lastError at 0.
std::string CSFelixRF::GetErrorText() { return lastError != 0 ? ICashReg::GetErrorText() : ResultText(Result()); }

// With penny set the amount is already in roubles; otherwise it is in kopecks, and 12345 becomes
// "123.45".
std::string CSFelixRF::Money(double amount) const { return MoneyText(penny ? amount : amount / 100, 2); }

// The printer's texts are its result codes: one refused before anything is sent takes "out of range".
bool CSFelixRF::Refuse(devkit::Fit fit) {
    // Sets one error source and clears the other, so that GetErrorText shows the right text.
    // Neither 0 nor 12 is kRfNoAnswer, so Answering stays true after a refusal. The return value
    // is false in both cases, which lets callers return it directly.
    lastError = fit == devkit::Fit::Malformed ? int(kErrFormat) : 0;
    SetResult(fit == devkit::Fit::Malformed ? 0 : kOutOfRange);
    return false;
}

// A sum in kopecks that its text can carry whole; no sign.
devkit::Fit CSFelixRF::Fits(double amount) const {
    // Amounts in roubles may have two decimals, amounts in kopecks none. Only the verdict is used;
    // the converted units are dropped.
    int64_t units = 0;
    return devkit::SumFits(amount, penny ? 2 : 0, 0, kMaxHundredths, units);
}

// The number is the first answer field (a shorter one must not take the separator with it).
std::string CSFelixRF::FactoryField() const {
    // Padded or cut to seven characters: "123" gets four blanks after it.
    return Format("%-7.7s", devkit::FieldAt(AnswerFields(), 0).c_str());
}

// The factory number must be taken out before the second command, whose answer replaces the first.
// If the clock cannot be read, the new factory number stays while the date and time keep their old
// values.
bool CSFelixRF::ReadIdentity() {
    if (Command(CommandText(kFactoryNumber, {})) != 0) return false;
    m_factoryNumber = FactoryField();
    if (Command(CommandText(kReadClock, {})) != 0) return false;
    const auto f = AnswerFields();
    m_date = devkit::FieldAt(f, 0).substr(0, 6);
    m_time = devkit::FieldAt(f, 1).substr(0, 4);
    return true;
}

// Judges by the status word of the last frame received and sends the date and time last read, so
// it is called after ReadIdentity. With the shift bit set nothing is sent.
bool CSFelixRF::BeginShift() {
    if (StatusWord() & kRfShiftOpen) return true;
    return Command(CommandText(kBeginShift, {Fixed(m_date, 6), Fixed(m_time, 4), Fixed("", 20)})) == 0;
}

void CSFelixRF::GetInfo(std::string& info, size_t size, int& flag) {
    lastError = 0;
    info.clear();
    flag = 0;
    // An unusable port returns before Command, so the stored result stays as it was. flag remains
    // 0 on either failure.
    if (!devkit::SerialUsable(m_port) || Command(CommandText(kFactoryNumber, {})) != 0) return;
    m_factoryNumber = FactoryField();
    // Filled with zeros on the left to eight characters; as FactoryField gives seven, "1234567"
    // becomes "01234567".
    const std::string text = std::string(8 - std::min<size_t>(8, m_factoryNumber.size()), '0') + m_factoryNumber;
    // Keeps one place of the caller's size free for a terminator. The test for 0 prevents size - 1
    // from wrapping round to a huge length.
    info = size ? text.substr(0, size - 1) : std::string();
    flag = 1;
}

// ---- receipt ------------------------------------------------------------------------------------

bool CSFelixRF::RefuseDocumentType() { return Refuse(devkit::Fit::Outside); }

// Until the document is open a failure needs no cancelling at the printer. Once it is open, each
// failing step leaves through CancelTicket, and a new step added there has to do the same.
bool CSFelixRF::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                            double credit, double card, int& number, std::string& date, std::string& time) {
    // Clears both error sources, so that an error reported afterwards belongs to this ticket.
    lastError = 0;
    SetResult(0);
    // Every payment and every row's sum is held against its field before the printer is asked.
    for (double sum : {cash, cheque, credit, card})
        if (const devkit::Fit fit = Fits(sum); fit != devkit::Fit::Fits) return Refuse(fit);
    if (!m_receipt.ReadRows(password, documentType)) return false;
    for (const TicketLineRecord& line : m_receipt.Rows())
        if (const devkit::Fit fit = LineFits(line); fit != devkit::Fit::Fits) return Refuse(fit);
    if (!ReadIdentity()) return false;
    if (!BeginShift()) {
        m_receipt.DropTicket();
        return false;
    }
    // Sent as "02" for a return and "00" for any other document type.
    const unsigned kind = documentType == kDocumentReturn ? 2 : 0;
    // The empty strings hold the places of unused fields, as each still sends its separator.
    const std::vector<std::string> open = {Format("%02u", kind), Fixed("", 15), "", "", "", "", "00"};
    if (Command(CommandText(kOpenDocument, open)) != 0) {
        m_receipt.DropTicket();
        return false;
    }
    // Read right after opening, because the answer to the next command replaces it.
    number = int(devkit::DecimalNumber(devkit::FieldAt(AnswerFields(), 0)));
    NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    if (!m_receipt.PrintRows()) return CancelTicket();
    if (Command(CommandText(kSubtotal, {})) != 0) return CancelTicket();
    // The printer answers in roubles. Without penny the server counts kopecks, so 123.45 becomes
    // 12345.
    double total = devkit::DecimalFraction(devkit::FieldAt(AnswerFields(), 0));
    if (!penny) total *= 100;
    m_receipt.SetTotal(total);
    // A ticket without any payment is taken as paid in cash, for the total the printer has just
    // reported.
    if (cash == 0 && cheque == 0 && credit == 0 && card == 0) cash = total;
    // The array copies the sums, so it must be filled after cash has got its default. Payments go
    // out in this order, cash last.
    const struct {
        int kind;
        double sum;
        const char* text;
    } payments[] = {{2, card, " "}, {1, credit, ""}, {3, cheque, ""}, {0, cash, ""}};
    // Payment expects roubles, hence the division for kopecks. Sums of 0 are not sent.
    for (const auto& p : payments)
        if (p.sum > 0 && CFelixRF::Payment(p.kind, p.text, penny ? p.sum : p.sum / 100) != 0) return CancelTicket();
    if (Command(CommandText(kCloseDocument, {})) != 0) return CancelTicket();
    // "010224" becomes "01.02.2024". The std::min calls keep the pointers inside the string when
    // the date is shorter than six characters.
    date = Format("%2.2s.%2.2s.20%2.2s", m_date.c_str(), m_date.c_str() + std::min<size_t>(2, m_date.size()),
                  m_date.c_str() + std::min<size_t>(4, m_date.size()));
    // "0930" becomes "09:30:00". This is the clock read before the document was opened, not the
    // moment it closed.
    time = Format("%2.2s:%2.2s:00", m_time.c_str(), m_time.c_str() + std::min<size_t>(2, m_time.size()));
    m_receipt.StorePayments(cheque, credit, card, documentType);
    // The history gets the same clock reading as the caller: "010224" and "0930" are parsed as one
    // text.
    const SysTime hDate = ParseDateTime((m_date + m_time).c_str(), "DDMMYYhhmm");
    m_receipt.Close(hDate, Format("%d", number), 1, documentType != 0 ? 1 : 0, m_factoryNumber);
    m_receipt.DropTicket();
    return true;
}

// The cancel command overwrites the link's result, so the code that made the ticket fail is saved
// first and put back for GetErrorText. Whether the cancelling itself worked is not looked at.
bool CSFelixRF::CancelTicket() {
    const int kept = Result();
    Command(CommandText(kCancelDocument, {}));
    NotifyLinked(devkit::kNoticeReceiptCancelled, nullptr);
    SetResult(kept);
    m_receipt.Rollback();
    return false;
}

// A discount is checked without its sign, because the sign travels in a field of its own. Row
// types that send no sum pass.
devkit::Fit CSFelixRF::LineFits(const TicketLineRecord& line) const {
    switch (line.operationType) {
    case devkit::kOperationSale: return Fits(line.summa);
    case devkit::kOperationDiscount: return Fits(std::fabs(line.summa));
    default: return devkit::Fit::Fits;
    }
}

// Checks the sum again although PrintTicket has checked all rows, as this method can also be
// called for a single row. Only sale and discount rows reach StoreLine, and only after the printer
// has accepted them.
bool CSFelixRF::PrintTicketLine(const TicketLineRecord& line) {
    if (!line.connection) return false;
    if (const devkit::Fit fit = LineFits(line); fit != devkit::Fit::Fits) return Refuse(fit);
    switch (line.operationType) {
    // A text row: one print command for each piece, and the first refusal stops the rest. Nothing
    // is stored for it.
    case 0:
        for (const std::string& piece : devkit::TextPieces(line.pluName, kLineWidth))
            if (Command(CommandText(kPrintLine, {"00", "00", "55", Fixed(piece, kLineWidth)})) != 0) return false;
        return true;
    case devkit::kOperationSale: {
        const std::string quantity = devkit::QuantityText(line.q);
        // Quantity and price are only printed text here, spread over two fields of ten characters.
        // A text such as "2.5 X 149.90" is sent as "2.5 X 149." and "90" with eight blanks;
        // anything past 20 characters is cut.
        const std::string text = Format("%s X %s", quantity.c_str(), PennyMoneyText(line.price, penny).c_str());
        const std::string a = Fixed(text, 10);
        // The length test is needed because substr throws when it starts past the end of a shorter
        // text.
        const std::string b = Fixed(text.size() > 10 ? std::string_view(text).substr(10) : std::string_view(), 10);
        // The row's whole sum is sent as the price of a quantity of "1.000", so the printer has no
        // multiplication to round and its total follows the server's sums.
        const std::vector<std::string> fields = {Cut(line.pluName, kLineWidth), a, Money(line.summa), "1.000",
                                                 Fixed("", 3), "01", b, ""};
        if (Command(CommandText(kGoods, fields)) != 0) return false;
        break;
    }
    case devkit::kOperationDiscount:
        // The sign becomes a field: a sum of -5 roubles is sent as "01" and "5.00", a positive one
        // with "00". A sum of 0 goes as "01".
        if (Command(CommandText(kDiscount, {line.summa <= 0 ? "01" : "00", "", Money(std::fabs(line.summa))})) != 0)
            return false;
        break;
    case 3: return Command(CommandText(kRowThree, {})) == 0;
    // An unknown row type counts as done, with nothing printed or stored, so it does not stop the
    // ticket.
    default: return true;
    }
    // The factor is 1 for ticket type 0 and -1 for the others.
    return m_receipt.StoreLine(line, line.ticketType == 0 ? 1 : -1);
}

// ---- service ------------------------------------------------------------------------------------

bool CSFelixRF::StartService() {
    // Reads the clock afresh for each service command, so that m_date and m_time are current when
    // GetDate, SetTime and the others use them.
    lastError = 0;
    return ReadIdentity();
}

// Each sub-command reads its numbers and holds them against their fields before StartService
// asks the printer anything.

bool CSFelixRF::Report(const std::string& args, std::string& answer, size_t size, const char* name, int number) {
    devkit::CCommandFields f(args);
    // A type left out counts as 0, the printer's own report. Any whole number is accepted, so the
    // check below stops only what is no number.
    const long long type = f.Whole(1, LLONG_MIN, LLONG_MAX, 0);
    if (!f.Fits()) return Refuse(f.Fault());
    if (!StartService()) return false;
    // The arguments come without the command's name, so it is put back in front before the base
    // class gets the request.
    if (type != 0) return ICashReg::Service(name + args, answer, size);
    return Command(CommandText(number, {})) == 0;
}

bool CSFelixRF::XReport(const std::string& args, std::string& answer, size_t size) {
    return Report(args, answer, size, "X_REPORT:", kXReport);
}

bool CSFelixRF::ZReport(const std::string& args, std::string& answer, size_t size) {
    return Report(args, answer, size, "Z_REPORT:", kZReport);
}

bool CSFelixRF::RepeatTicket(const std::string&, std::string&, size_t) {
    return StartService() && Command(CommandText(kRepeat, {})) == 0;
}

bool CSFelixRF::GetDate(const std::string&, std::string& answer, size_t) {
    if (!StartService()) return false;
    answer = Format("%2.2s.%2.2s.20%2.2s", m_date.c_str(), m_date.c_str() + std::min<size_t>(2, m_date.size()),
                    m_date.c_str() + std::min<size_t>(4, m_date.size()));
    return true;
}

bool CSFelixRF::GetTime(const std::string&, std::string& answer, size_t) {
    if (!StartService()) return false;
    answer = Format("%2.2s:%2.2s:00", m_time.c_str(), m_time.c_str() + std::min<size_t>(2, m_time.size()));
    return true;
}

// The command sets date and time together, so callers pass the half they do not change as
// StartService read it. The printer may answer 57 to have the date repeated: the same text is then
// sent once more, and a second 57 counts as failure.
bool CSFelixRF::SetClock(const std::string& date, const std::string& time) {
    const std::string text = CommandText(kSetClock, {Fixed(date, 6), Fixed(time, 4)});
    int r = Command(text);
    if (r == kRfRepeatDate) r = Command(text);
    return r == 0;
}

// Two digits each: day, month and the year of 2000 to 2099 by its last two; a field left out is 0.
bool CSFelixRF::SetDate(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    const auto [day, month, year] = f.Clock(kMaxTwoDigits, kFirstYear, kLastYear);
    if (!f.Fits()) return Refuse(f.Fault());
    if (!StartService()) return false;
    // Day 5, month 3 and year 2024 are sent as "050324".
    return SetClock(Format("%02lld%02lld%02lld", day, month, year % 100), m_time);
}

bool CSFelixRF::SetTime(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    // The printer keeps no seconds: read, and not sent.
    const auto [hour, minute, second] = f.Clock(kMaxTwoDigits, LLONG_MIN, LLONG_MAX);
    (void)second;
    // The seconds have been read by now, so malformed ones are refused although they are never
    // sent.
    if (!f.Fits()) return Refuse(f.Fault());
    if (!StartService()) return false;
    return SetClock(m_date, Format("%02lld%02lld", hour, minute));
}

// Cash in or out by its own command: the amount has no sign.
bool CSFelixRF::CashInOut(const std::string& args, int number) {
    devkit::CCommandFields f(args);
    // The amount is turned into whole kopecks: "150.5" with penny set and "15050" without it both
    // give 15050, sent as "150.50".
    const int64_t units = f.Units(1, penny ? 2 : 0, 0, kMaxHundredths);
    if (!f.Fits()) return Refuse(f.Fault());
    // StartService comes first, since BeginShift needs the status word and clock it brings.
    if (!StartService() || !BeginShift()) return false;
    return Command(CommandText(number, {devkit::HundredthsText(units)})) == 0;
}

bool CSFelixRF::CashIn(const std::string& args, std::string&, size_t) { return CashInOut(args, kCashIn); }
bool CSFelixRF::CashOut(const std::string& args, std::string&, size_t) { return CashInOut(args, kCashOut); }
