/*
 * Turns the server's receipts, reports, clock and cash requests into text commands of the RF-2.1F
 * printer and reads numbers back from its BCD answers. Values are held against the widths of the
 * printer's fields first, then a cashier is registered if none is, and then a document is opened
 * with $CC, filled and closed with $CP. Results judged by Ok stay in lastError, where GetErrorText
 * finds them. During a receipt PrintTicketLine gathers the goods and discount sums in members, and
 * PrintTicket turns them into one percentage after the rows. The factory number and the fiscal
 * flag are kept between calls.
 */
#include "server/peripherals/rf21/s_rf21.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "common/strict_number.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/devkit/command_fields.h"
#include "server/device/sql_manager.h"
#include "server/devkit/device_text.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/serial_link.h"
#include "common/money.h"
#include "server/devkit/money.h"

namespace {

// The state byte of "$YS" that OpenCashier and EnsureCashier take as a registered cashier.
constexpr int kCashierRegistered = 5;
// As the result of "$YD" this code marks a fiscal device and is not a failure, although
// kResultTexts lists 32 as an error.
constexpr int kFiscalDevice = 32;
constexpr size_t kLineWidth = 16;
// Codes of the printer's own table, reused for values refused here, so the client reads the same
// text whichever side refused.
constexpr int kBadDate = 2, kBadParameters = 4;
constexpr long long kMaxCashier = 9999;     // "$YA%02d*%04d"
constexpr long long kMaxTwoDigits = 99, kMaxYear = 9999;
// The sums go as text; the printer keeps them in 8 BCD bytes, and the server carries them exact
// to 15 digits.
constexpr int64_t kMaxHundredths = MaxOfDigits(devkit::kExactUnitDigits);

// The access password goes as fourteen digits ("$YE*%014lld").
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    // A stored password that does not fit the fourteen digits of "$YE" makes no device at all.
    CRowSettings settings(row);
    const long long password = settings.Compsw(0, MaxOfDigits(14));
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSRF21>(row.eqId, row.sectionId.c_str(), penny, row.mode, password);
}
CDeviceRegistrar g_registrar(CSRF21::kEqType, Make);

// Looked up by GetErrorText for positive codes. It serves the printer's results as well as those
// set in this code (2, 4, 66, 239, 254), so a new code needs a row here.
const devkit::CodeText kResultTexts[] = {
    {1, "Нет такой команды"},
    {2, "Неверная дата"},
    {3, "Переполнение при вычитании из денежного регистра"},
    {4, "Неверные параметры команды"},
    {5, "Достигнут конец записей"},
    {6, "Нет места для новых записей"},
    {7, "Не найдена запись при поиске по дате"},
    {8, "Заводской номер уже записан"},
    {9, "Ошибка при записи в FLASH"},
    {10, "Ошибка при попытке стереть FLASH"},
    {12, "Нет места для регистрационных записей"},
    {13, "Нет ни одной регистрационной записи"},
    {14, "Нет места для паролей"},
    {15, "Нет ни одного пароля"},
    {16, "Попытка ввода неправильного пароля"},
    {17, "Требуется пароль 1"},
    {18, "Требуется пароль 2"},
    {19, "Неверное время при операции сменной записи, существует более поздняя запись"},
    {21, "Запись имеет неверную контрольную сумму"},
    {22, "Касса закрыта (не введен пароль кассира)"},
    {23, "Превышено допустимое количество строк в буфере чека (60 строк)"},
    {24, "Не была введена цена товара"},
    {25, "Не ожидается операция вычисления сдачи"},
    {26, "Операция не ожидается (выполняется набор чека другого типа)"},
    {27, "Резервное сообщение (не используется)"},
    {28, "Резервное сообщение (не используется)"},
    {29, "Выбранный отдел закрыт. Требуется открыть отдел"},
    {30, "Попытка записи в фискальную память при отрицательном значении выручки"},
    {31, "Отключена или неисправна батарейка энергонезависимой памяти"},
    {32, "Запрещен переход в нефискальный режим, т.к. касса фискализирована"},
    {33, "Данная операция запрещена в нефискальном режиме"},
    {34, "Длительность смены превышает 24 часа."},
    {35, "Установка даты или времени возможна только при закрытой смене."},
    {36, "ФР заблокирован при вводе неправильного пароля."},
    {66, "Неверный пароль"},
    {239, "Смешанные оплаты не поддерживаются"},
    {240, "Нет бумаги в принтере"},
    {253, "Переполнение буфера приема"},
    {254, "Неверный ответ на посланную команду"},
    {255, "Оборудование не отвечает"},
};

}  // namespace

// Matched by prefix in this order.
const devkit::ServiceCommand<CSRF21> CSRF21::kServiceCommands[] = {
    {"X_REPORT:", &CSRF21::XReport}, {"Z_REPORT:", &CSRF21::ZReport}, {"GET_DATE:", &CSRF21::GetDate},
    {"GET_TIME:", &CSRF21::GetTime}, {"SET_DATE:", &CSRF21::SetDate}, {"SET_TIME:", &CSRF21::SetTime},
    {"CASH_IN:", &CSRF21::CashIn},   {"CASH_OUT:", &CSRF21::CashOut},
};

// The bases are constructed before the member m_port, so their constructors may bind the reference
// but must not use the port yet.
CSRF21::CSRF21(int eqId, const char* sectionId, int penny, uint8_t eqMode, long long accessPassword)
    : CFiscalPrinter("ФР \"РФ-2.1Ф\"", m_port, eqId, sectionId, penny, eqMode), CRF21(m_port),
      m_accessPassword(accessPassword) {}

void CSRF21::OnError(const char* text) {
    if (text) LogPrint("[РФ-2.1Ф (%s)] %s", m_factoryNumber.c_str(), text);
}

// Zero and negative values are the server's own errors and take the base's text; positive ones are
// printer or link codes.
std::string CSRF21::GetErrorText() {
    return lastError <= 0 ? ICashReg::GetErrorText() : devkit::TextOf(kResultTexts, lastError);
}

// Overwrites lastError even on success, so a command judged through here after a failure would
// hide the failure's reason.
bool CSRF21::Ok(int result) {
    lastError = result;
    return result == 0;
}

bool CSRF21::Typed(const std::string& text, int type) {
    if (!Ok(Command(text))) return false;
    // Byte positions passed to AnswerNumber mean something for one answer type only, so a
    // successful answer of another type becomes 254 before anything is read from it.
    if (AnswerType() != type) return Ok(kRf21WrongAnswer);
    return true;
}

bool CSRF21::Open(int kind) {
    const int r = Command(Format("$CC%d", kind));
    return Ok(r == 5 ? 0 : r);
}

long long CSRF21::Hundredths(double amount) const { return devkit::MoneyToUnits(amount, penny != 0); }

// Returns false in either case, so callers can return it directly. The caller chooses the code for
// an outside value because the same fault may be a bad date, a wrong password or a bad parameter.
bool CSRF21::Refuse(devkit::Fit fit, int outside) {
    lastError = fit == devkit::Fit::Malformed ? int(kErrFormat) : outside;
    return false;
}

// An amount as the printer's text of hundredths ("%.2f"), written from the whole units so that no
// digit is lost to a double.
devkit::Fit CSRF21::AmountText(double amount, std::string& text) const {
    int64_t units = 0;
    // With penny set, 12.5 becomes 1250 units and the text "12.50". Without it the units are
    // whole, so 150 is sent as "1.50"; PrintTicket reads the printer's total back by the same
    // convention.
    const devkit::Fit fit = devkit::SumFits(amount, penny ? 2 : 0, 0, kMaxHundredths, units);
    text = devkit::HundredthsText(units);
    return fit;
}

// The cashier's four digits, read before any command of the printer.
bool CSRF21::CashierFits(const std::string& password) {
    // The parsed number is dropped here: this is the early check, and OpenCashier parses the
    // password again when it needs the value.
    long long number = 0;
    if (const devkit::Fit fit = devkit::PasswordFits(password, kMaxCashier, number); fit != devkit::Fit::Fits)
        return Refuse(fit, kRf21WrongPassword);
    return true;
}

bool CSRF21::ReadFactoryNumber() {
    if (!Typed("$ZR", 9)) return false;
    // Data starts at position 4, after the 0xFF, the length, the result code and the answer type.
    // Seven BCD bytes make fourteen digits, of which the last eight are kept: 00000012345678 gives
    // "12345678".
    const std::string digits = Format("%014llu", AnswerNumber(4, 7));
    m_factoryNumber = digits.substr(digits.size() - 8);
    m_factoryRead = true;
    return true;
}

bool CSRF21::ReadFactoryOnce() { return m_factoryRead || ReadFactoryNumber(); }

void CSRF21::GetInfo(std::string& info, size_t size, int& flag) {
    lastError = 0;
    info.clear();
    flag = 0;
    if (!devkit::SerialUsable(m_port) || !ReadFactoryNumber()) return;
    // One character of the size is left for a terminator, so size 9 holds the eight digits; size 0
    // gives an empty text but still sets the flag.
    info = size ? m_factoryNumber.substr(0, size - 1) : std::string();
    flag = 1;
}

int CSRF21::ReadState() {
    if (!Typed("$YS", 11)) return -1;
    const std::string a = Answer();
    // An answer too short to hold the state byte counts as state 0, that is, no cashier
    // registered, and not as a failure.
    return a.size() > 4 ? uint8_t(a[4]) : 0;
}

bool CSRF21::OpenCashier(const std::string& password) {
    lastError = 0;
    // The printer takes four digits: a longer number must not reach it cut to another cashier's.
    if (!CashierFits(password)) return false;
    long long cashier = 0;
    devkit::PasswordFits(password, kMaxCashier, cashier);
    // The result is ignored on purpose of the flow: registration goes on without the number, and
    // ReadFactoryOnce tries again before a receipt or report.
    if (!m_factoryRead) ReadFactoryNumber();
    const int r = Command("$YD");
    if (r != 0 && r != kFiscalDevice) return Ok(r);
    // Once set, the flag is not cleared by the code here, so the access password is sent at each
    // later registration too.
    if (r == kFiscalDevice) m_fiscal = true;
    if (m_fiscal && !Ok(Command(Format("$YE*%014lld", m_accessPassword)))) return false;
    // Cashier 7 is sent as "$YA01*0007".
    if (!Ok(Command(Format("$YA%02d*%04lld", 1, cashier)))) return false;
    // A zero result of "$YA" is not taken as proof of registration: the state is read back, and
    // any value but 5 is reported as a wrong password.
    const int state = ReadState();
    if (state < 0) return false;
    if (state != kCashierRegistered) return Ok(kRf21WrongPassword);
    return Ok(0);
}

bool CSRF21::CloseCashier() {
    lastError = 0;
    // The result is dropped, so closing succeeds and leaves lastError at 0 even when the printer
    // does not answer.
    Command("$YC");
    return true;
}

// Avoids a second registration: when the printer already reports a registered cashier, the
// password is not sent and that registration is used.
bool CSRF21::EnsureCashier(const std::string& password) {
    const int state = ReadState();
    if (state < 0) return false;
    return state == kCashierRegistered || OpenCashier(password);
}

// ---- receipt ------------------------------------------------------------------------------------

bool CSRF21::RefuseDocumentType() { return Refuse(devkit::Fit::Outside, kBadParameters); }

bool CSRF21::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                         double credit, double card, int& number, std::string& date, std::string& time) {
    lastError = 0;
    const double sums[] = {cash, cheque, credit, card};
    int paid = 0;
    // The printer takes one payment kind per receipt, so two positive sums end with 239 before
    // anything is sent. Zero sums do not count.
    for (double s : sums) paid += s > 0;
    if (paid > 1) return Ok(kRf21MixedPayments);
    // The cashier, the sums and every row's sum are held against their fields first.
    if (!CashierFits(password)) return false;
    for (double s : sums) {
        std::string text;
        if (const devkit::Fit fit = AmountText(s, text); fit != devkit::Fit::Fits) return Refuse(fit, kBadParameters);
    }
    if (!m_receipt.ReadRows(password, documentType)) return false;
    for (const TicketLineRecord& line : m_receipt.Rows()) {
        std::string text;
        // Sale rows alone put their own sum into a printer field; discounts reach the printer as a
        // percentage. Checking before the document opens means an oversized row cannot stop a
        // half-printed receipt.
        if (line.operationType != devkit::kOperationSale) continue;
        if (const devkit::Fit fit = AmountText(line.summa, text); fit != devkit::Fit::Fits)
            return Refuse(fit, kBadParameters);
    }
    // Until the document is open a failure just drops the ticket; after that it has to go through
    // cancel below.
    if (!EnsureCashier(password) || !ReadFactoryOnce()) {
        m_receipt.DropTicket();
        return false;
    }
    if (!Typed("$CY", 30)) {
        m_receipt.DropTicket();
        return false;
    }
    // Four BCD bytes are at most 99999999, which fits an int.
    number = int(AnswerNumber(4, 4));
    if (!Ok(Command(Format("$ES%02d", 1))) || !Open(documentType == 0 ? 1 : 2)) {
        m_receipt.DropTicket();
        return false;
    }
    // PrintTicketLine adds to both sums, so they must start at zero before PrintRows.
    m_goods = m_discount = 0;
    NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    const auto cancel = [&] {
        m_receipt.Rollback();
        NotifyLinked(devkit::kNoticeReceiptCancelled, nullptr);
        return false;
    };
    if (!m_receipt.PrintRows()) return cancel();

    int kind = 0;
    double amount = 0;
    // In the order of sums: cash and cheque share kind 1, credit is 2 and card is 3.
    const int kinds[] = {1, 1, 2, 3};
    for (int i = 0; i < 4; ++i)
        if (sums[i] > 0) kind = kinds[i], amount = sums[i];
    // Converted by the same penny rule as the printer's total, so the two can be compared as
    // integers.
    const long long tendered = Hundredths(amount);
    std::string tenderedText;
    AmountText(amount, tenderedText);

    // Discount rows carry a sign, so goods of 200 and a discount of -10 give -5 percent; a markup
    // is positive. No goods means no percentage, which also avoids dividing by zero.
    const double percent = m_goods != 0 ? m_discount * 100 / m_goods : 0;
    std::string va = "$VA";
    if (percent != 0) {
        // The field is a sign and five characters. 5 becomes "5.000000", is padded to "05.000000"
        // and cut to "05.00", so the command is "$VA-05.00" for a discount. Digits past the fifth
        // character are cut, not rounded: 33.333333 gives "33.33".
        std::string text = Format("%.6f", std::fabs(percent));
        if (text.size() < 9) text.insert(0, 9 - text.size(), '0');
        va += Format("%c%-5.5s", percent > 0 ? '+' : '-', text.c_str());
    }
    if (!Typed(va, 17)) return cancel();
    // The printer's own total after the percentage, not the sum of the rows, is what the journal
    // receives below.
    const long long total = (long long)AnswerNumber(20, 8);
    // The tendered sum is sent only when it exceeds the total.
    if (tendered > total && !Ok(Command("$VI " + tenderedText))) return cancel();
    if (kind != 1 && !Ok(Command(Format("$VB%d", kind)))) return cancel();
    if (!Ok(Command("$CP"))) return cancel();

    SysTime when;
    // Stays as the receipt's date when the clock cannot be read.
    when.year = 1900, when.month = 1, when.day = 1;
    if (Typed("$TY", 2)) {
        when.year = uint16_t(AnswerNumber(4, 2)), when.month = uint16_t(AnswerNumber(6, 1));
        when.day = uint16_t(AnswerNumber(7, 1)), when.hour = uint16_t(AnswerNumber(8, 1));
        when.minute = uint16_t(AnswerNumber(9, 1)), when.second = uint16_t(AnswerNumber(10, 1));
    }
    // The receipt is already closed by "$CP", so a failed clock reading must not make it look
    // failed.
    lastError = 0;
    date = Format("%02d.%02d.%04d", when.day, when.month, when.year);
    time = Format("%02d:%02d:%02d", when.hour, when.minute, when.second);
    // Cleared after the client's time text is made: the client sees seconds, the journal gets
    // whole minutes.
    when.second = 0;
    m_receipt.SetTotal(penny ? double(total) / 100 : double(total));
    m_receipt.StorePayments(cheque, credit, card, documentType);
    m_receipt.Close(when, Format("%d", number), 1, documentType != 0 ? 1 : 0, m_factoryNumber);
    m_receipt.DropTicket();
    return true;
}

bool CSRF21::PrintTicketLine(const TicketLineRecord& line) {
    if (!line.connection) return false;
    switch (line.operationType) {
    case 0:
        for (const std::string& piece : devkit::TextPieces(devkit::PrintableText(line.pluName), kLineWidth))
            if (!Ok(PrintText(piece))) return false;
        return true;
    case devkit::kOperationSale: {
        m_goods += line.summa;
        const std::string name = devkit::PrintableText(line.pluName);
        // A goods name gets at most two printer lines of 16 characters; a text row above is
        // printed whole.
        for (const std::string& piece : devkit::TextPieces(name.substr(0, 2 * kLineWidth), kLineWidth))
            if (!Ok(PrintText(piece))) return false;
        // Quantity and price are printed as plain text; the sum sent with "$V1" is the row's ready
        // sum, so the printer multiplies nothing.
        if (line.q != 1) {
            const std::string q = devkit::QuantityText(line.q);
            const std::string text = Format("%s X %s", q.c_str(), PennyMoneyText(line.price, penny).c_str());
            if (!Ok(PrintText(Format("%-16.16s", text.c_str())))) return false;
        }
        std::string amount;
        if (const devkit::Fit fit = AmountText(line.summa, amount); fit != devkit::Fit::Fits)
            return Refuse(fit, kBadParameters);
        if (!Ok(Command("$V0")) || !Ok(Command("$V1 " + amount)) || !Ok(Command("$VN"))) return false;
        break;
    }
    // Nothing is sent for a discount row. Its sum waits for the receipt-wide percentage in
    // PrintTicket.
    case devkit::kOperationDiscount: m_discount += line.summa; break;
    default: return true;
    }
    // Reached by sales and discounts alone, after the printer has accepted a sale. Rows of ticket
    // type 0 are stored with sign 1, others with -1.
    return m_receipt.StoreLine(line, line.ticketType == 0 ? 1 : -1);
}

// ---- service ------------------------------------------------------------------------------------

// Each sub-command reads its numbers and holds them against their fields before it talks.

// A report's type (0, or left out) and the cashier's password; false when one does not fit.
bool CSRF21::ReportFields(const std::string& args, long long& type, std::string& password) {
    devkit::CCommandFields f(args);
    // The whole range is accepted so that an unfamiliar type is passed on to the base by Report
    // and not refused as a bad number.
    type = f.Whole(1, LLONG_MIN, LLONG_MAX, 0);
    if (!f.Fits()) return Refuse(f.Fault(), kBadParameters);
    password = devkit::FieldAt(devkit::TabFields(args), 0);
    return CashierFits(password);
}

bool CSRF21::Report(const std::string& args, std::string& answer, size_t size, bool z) {
    long long type = 0;
    std::string password;
    if (!ReportFields(args, type, password)) return false;
    StartService();
    // The prefix was taken off when the command was matched, so it is put back for the base.
    if (type != 0) return ICashReg::Service((z ? "Z_REPORT:" : "X_REPORT:") + args, answer, size);
    if (!EnsureCashier(password) || !ReadFactoryOnce()) return false;
    if (!z) return Open(7) && Ok(Command("$VX")) && Ok(Command("$CP"));
    // Asked again because EnsureCashier skips OpenCashier when a cashier is registered, and the
    // fiscal flag may then never have been set. A fiscal device takes document 8 with "$FW",
    // another one document 7 with "$VZ".
    const int r = Command("$YD");
    if (r != 0 && r != kFiscalDevice) return Ok(r);
    if (r == kFiscalDevice) m_fiscal = true;
    if (m_fiscal) {
        if (!Open(8) || !Ok(Command("$FW"))) return false;
    } else if (!Open(7) || !Ok(Command("$VZ"))) {
        return false;
    }
    return Ok(Command("$CP"));
}

bool CSRF21::XReport(const std::string& args, std::string& answer, size_t size) {
    return Report(args, answer, size, false);
}

bool CSRF21::ZReport(const std::string& args, std::string& answer, size_t size) {
    return Report(args, answer, size, true);
}

bool CSRF21::GetDate(const std::string&, std::string& answer, size_t) {
    if (!StartService() || !Typed("$TY", 2)) return false;
    answer = Format("%02d.%02d.%04d", int(AnswerNumber(7, 1)), int(AnswerNumber(6, 1)), int(AnswerNumber(4, 2)));
    return true;
}

bool CSRF21::GetTime(const std::string&, std::string& answer, size_t) {
    if (!StartService() || !Typed("$TY", 2)) return false;
    answer = Format("%02d:%02d:%02d", int(AnswerNumber(8, 1)), int(AnswerNumber(9, 1)), int(AnswerNumber(10, 1)));
    return true;
}

bool CSRF21::SetDate(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    // The limits follow the widths of the fields (two, two and four digits), not the calendar; a
    // date that fits but does not exist is left to the printer.
    const auto [day, month, year] = f.Clock(kMaxTwoDigits, 0, kMaxYear);
    if (!f.Fits()) return Refuse(f.Fault(), kBadDate);
    StartService();
    return Ok(Command(Format("$DS%02lld/%02lld/%04lld", day, month, year)));
}

bool CSRF21::SetTime(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    const auto [hour, minute, second] = f.Clock(kMaxTwoDigits, 0, kMaxTwoDigits);
    if (!f.Fits()) return Refuse(f.Fault(), kBadParameters);
    StartService();
    return Ok(Command(Format("$TS%02lld:%02lld:%02lld", hour, minute, second)));
}

// A cash document: the amount has no sign (its document says the way), the cashier four digits.
bool CSRF21::Cash(const std::string& args, int kind, const char* command) {
    devkit::CCommandFields f(args);
    // The lower limit of 0 refuses a negative amount, since the direction comes from the document
    // kind: 4 for cash in, 5 for cash out.
    const int64_t units = f.Units(1, penny ? 2 : 0, 0, kMaxHundredths);
    if (!f.Fits()) return Refuse(f.Fault(), kBadParameters);
    const std::string password = devkit::FieldAt(devkit::TabFields(args), 0);
    if (!CashierFits(password)) return false;
    StartService();
    if (!EnsureCashier(password)) return false;
    return Open(kind) && Ok(Command(command + devkit::HundredthsText(units))) && Ok(Command("$CP"));
}

bool CSRF21::CashIn(const std::string& args, std::string&, size_t) { return Cash(args, 4, "$VJ "); }
bool CSRF21::CashOut(const std::string& args, std::string&, size_t) { return Cash(args, 5, "$VF "); }
