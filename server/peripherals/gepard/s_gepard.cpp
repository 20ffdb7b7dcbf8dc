/*
 * Connects the server's fiscal printer interface to the Gepard link: it prints receipts, records
 * them through m_receipt and serves text commands such as reports, clock and cash documents.
 * PrintTicket checks sums and rows first, then asks the printer for its number and feature level,
 * builds the document, sends it and stores the outcome. Service commands read and check their
 * arguments, then call StartService, which refreshes the factory number and the clock members the
 * date and time commands rely on. Results end in lastError, where negative values are the server's
 * own errors and the others are looked up in kResultTexts.
 */
#include "server/peripherals/gepard/s_gepard.h"

#include <climits>
#include <cmath>
#include <ctime>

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

constexpr uint8_t kDocumentReturn = 1;
// These refusals reuse the printer's own result codes (42, 7, 8, 21), so the user reads the same
// text whether the server or the printer turned the operation down.
constexpr int kStateForbids = 42;
constexpr size_t kNameLimit = 60;
constexpr int kBadDate = 7, kBadTime = 8, kOutOfRange = 21;
// A payment goes as text in a line of 40 characters: exact to the 15 digits the server carries.
constexpr int64_t kMaxPaymentUnits = MaxOfDigits(devkit::kExactUnitDigits);

// Builds the device object for a row of this equipment type; the row's compsw becomes the password
// in the link's command frames.
CDeviceRegistrar g_registrar(CSGepard::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSGepard>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.compsw);
});

// Codes 4096 to 4100 and 4351 are the ones CGepard makes itself, see GepardResult. Code 4 comes
// from both sides: the link returns it for a field that it will not cut.
const devkit::CodeText kResultTexts[] = {
    {0, "OK"},
    {1, "Ошибка в фискальных данных, аппарат блокирован."},
    {2, "Не закрыта смена."},
    {3, "Исчерпан ресурс сменных записей в фискальную память."},
    {4, "Превышена длина поля команды."},
    {5, "Неверный формат поля команды."},
    {6, "Ошибка чтения таймера."},
    {7, "Неверная дата."},
    {8, "Неверное время."},
    {9, "Дата меньше последней даты, зарегистрированной в фискальной памяти."},
    {10, "Операция прервана пользователем. Документ аннулирован."},
    {11, "Запрещенная команда ПУ."},
    {12, "Не открыта смена."},
    {13, "Оператор не зарегистрирован."},
    {14, "Переполнение приёмного буфера."},
    {15, "Ошибка записи в фискальную память."},
    {16, "Ошибка установки таймера."},
    {17, "Неверный пароль налогового инспектора."},
    {18, "Неверный пароль оператора."},
    {19, "Исчерпан ресурс перерегистраций."},
    {20, "Аппарат не фискализирован."},
    {21, "Значение поля команды вне диапазона."},
    {22, "Ошибка чтения фискальной памяти."},
    {23, "Переполнение или отрицательный результат счётчика."},
    {24, "Обязательное поле команды имеет нулевую длину."},
    {25, "Неверный формат команды."},
    {26, "Дата или время последнего документа в смене меньше предыдущего."},
    {27, "Не используется."},
    {28, "Ошибка в расположении реквизитов (пересечение или выход за область печати)."},
    {29, "Нет такой команды."},
    {30, "Неверная контрольная сумма (BCC)"},
    {31, "Нет фискальных записей."},
    {33, "Оформление документа прервано по окончанию времени ожидания готовности принтера."},
    {36, "Буфер ответа пуст."},
    {37, "Услуга не введена."},
    {41, "Дублирование обязательных реквизитов документа."},
    {42, "Текущее состояние ККМ не позволяет выполнить операцию."},
    {43, "Ошибка в данных энергонезависимой памяти. Аппарат блокирован."},
    {44, "Невозможно выполнить инициализацию ФП. ФП уже инициализирована."},
    {45, "Вывод прерван по окончанию времени ожидания готовности дисплея."},
    {46, "Ошибка записи FLASH памяти."},
    {47, "Ошибка. Нет записей."},
    {4096, "Ошибка принтера"},
    {4097, "Ошибка выделения памяти для буфера чека."},
    {4098, "Ошибка ожидания ответа."},
    {4099, "Превышение количества реквизитов чека."},
    {4100, "Ошибка передачи данных в ФР"},
    {4101, "Принтер в режиме печати нефискального документа"},
    {4351, "Оборудование не отвечает"},
};

}  // namespace

// Matched by prefix in this order.
const devkit::ServiceCommand<CSGepard> CSGepard::kServiceCommands[] = {
    {"X_REPORT:", &CSGepard::XReport},          {"Z_REPORT:", &CSGepard::ZReport},
    {"REPEAT_TICKET:", &CSGepard::RepeatTicket}, {"GET_DATE:", &CSGepard::GetDate},
    {"GET_TIME:", &CSGepard::GetTime},          {"SET_DATE:", &CSGepard::SetDate},
    {"SET_TIME:", &CSGepard::SetTime},          {"CASH_IN:", &CSGepard::CashIn},
    {"CASH_OUT:", &CSGepard::CashOut},          {"OPEN_DRAWER:", &CSGepard::OpenDrawer},
    {"GET_DRAWERSUMMA:", &CSGepard::DrawerSum},
};

CSGepard::CSGepard(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& compsw)
    : CFiscalPrinter("ФР \"Гепард НТС-Ф\"", m_port, eqId, sectionId, penny, eqMode), CGepard(m_port, compsw) {}

const char* CSGepard::ResultText(int code) { return devkit::TextOf(kResultTexts, code); }

void CSGepard::OnError(const char* text) {
    if (text) LogPrint("[Гепард НТС-Ф (%s)] %s", m_factoryNumber.c_str(), text);
}

std::string CSGepard::GetErrorText() { return lastError < 0 ? ICashReg::GetErrorText() : ResultText(lastError); }

// Returns false for a non-zero code and keeps it, so a caller can write "return Ok(r)" both to
// record an error and to leave.
bool CSGepard::Ok(int result) {
    lastError = result;
    return result == 0;
}

// A malformed value gets the server's format error; one that is well formed but does not fit gets
// the code the caller passes.
bool CSGepard::Refuse(devkit::Fit fit, int outside) {
    lastError = fit == devkit::Fit::Malformed ? int(kErrFormat) : outside;
    return false;
}

// A goods line goes into an item record (two digits of department, 11 characters of amount, whose
// sign is the record's flag), a discount likewise.
bool CSGepard::LineFits(const TicketLineRecord& line) {
    const bool fits = line.operationType == devkit::kOperationSale ? ItemFits(line.department, line.summa)
                      : line.operationType == devkit::kOperationDiscount ? ItemFits(1, line.summa)
                                                                          : true;
    return fits || Refuse(devkit::Fit::Outside, kGpFieldTooLong);
}

// Used once PrintTicket has begun to talk to the printer: it keeps the code and rolls back what
// m_receipt holds.
bool CSGepard::Fail(int result) {
    lastError = result;
    m_receipt.Rollback();
    return false;
}

void CSGepard::GetInfo(std::string& info, size_t size, int& flag) {
    lastError = 0;
    info.clear();
    flag = 0;
    // With no usable port the method returns with flag 0 but lastError still 0: nothing was asked,
    // so no error is reported.
    if (!devkit::SerialUsable(m_port)) return;
    std::string number;
    if (!Ok(ReadFactoryNumber(number))) return;
    m_factoryNumber = number;
    // At most size - 1 characters are handed out, and a size of 0 gives an empty text instead of
    // wrapping around.
    info = size ? number.substr(0, size - 1) : std::string();
    flag = 1;
}

// ---- receipt ------------------------------------------------------------------------------------

bool CSGepard::RefuseDocumentType() { return Refuse(devkit::Fit::Outside, kOutOfRange); }

// Stages go from what can still be refused to what cannot: checks without the printer, then the
// document, then the record of a receipt already accepted. Up to CloseDocument a failure leaves
// through a refusal or Fail; after it the method returns true.
bool CSGepard::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                           double credit, double card, int& number, std::string& date, std::string& time) {
    lastError = 0;
    // A return pays one way only.
    if (documentType == kDocumentReturn && ((cash != 0 && (cheque != 0 || credit != 0 || card != 0)) ||
                                            (card != 0 && (cheque != 0 || credit != 0)))) {
        lastError = kStateForbids;
        return false;
    }
    // Every payment and every row is held against its field before the printer is asked.
    int64_t units = 0;
    for (double sum : {cash, cheque, credit, card})
        if (const devkit::Fit fit = devkit::SumFits(sum, 2, 0, kMaxPaymentUnits, units); fit != devkit::Fit::Fits)
            return Refuse(fit, kGpFieldTooLong);
    if (!m_receipt.ReadRows(password, documentType)) return false;
    // PrintTicketLine makes the same test again, but finding a bad row here means that no document
    // has been begun for it.
    for (const TicketLineRecord& line : m_receipt.Rows())
        if (!LineFits(line)) return false;
    std::string factory;
    if (const int r = ReadFactoryNumber(factory); r != 0) return Fail(r);
    m_factoryNumber = factory;
    int level = 0;
    if (const int r = ReadFeatureLevel(level); r != 0) return Fail(r);
    // Any level other than 0 selects the new style, which changes both the document kind and the
    // way CloseDocument writes the payments.
    const bool newStyle = level != 0;
    char kind = '0';
    // Only the new style has one kind for returns whatever the payment; the old one tells cash
    // ('1') from the rest ('C'), and for these two CloseDocument adds no payment lines.
    if (documentType == kDocumentReturn) kind = newStyle ? 'D' : cash != 0 ? '1' : 'C';
    if (const int r = BeginDocument(kind, password); r != 0) return Fail(r);

    m_receipt.Begin();
    m_ticketType = documentType;
    NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    // Rows can fail without setting a code, for instance when a line has no connection; lastError
    // is still 0 then and the failure is reported as kErrSql.
    if (!m_receipt.PrintRows()) return Fail(lastError ? lastError : int(kErrSql));

    // The old style can show cash and one other payment, so the rest is folded into cash and the
    // total stays the same. Cash 10, cheque 5, credit 20 and card 7 become cash 22 and credit 20,
    // still 42 together.
    double a = credit, b = card, c = cheque, total = cash;
    if (!newStyle) {
        c = 0;
        total = cash + cheque;
        if (credit != 0 && card != 0) total += card, b = 0;
    }
    if (const int r = CloseDocument(kind, newStyle, a, b, c, 0, 0, total); r != 0) return Fail(r);
    // The printer has accepted the receipt, so nothing below calls Fail: rolling back now would
    // lose the record of a receipt that exists on paper.
    lastError = 0;

    Finish();
    unsigned day = 0, month = 0, hour = 0, minute = 0;
    int year = 0, operatorId = 0;
    number = 0;
    // The 'J' answer supplies the operator at 16, the date at 25, the time at 34 and the receipt
    // number at 58. If the command fails, operator and number stay 0 and only date and time are
    // replaced.
    if (Simple('J', 10) == 0) {
        const std::string j = LastAnswer();
        // A field beyond the end of a short answer reads as 0 instead of letting substr throw.
        auto at = [&](size_t pos, size_t width) {
            return pos < j.size() ? std::strtol(j.substr(pos, width).c_str(), nullptr, 10) : 0L;
        };
        operatorId = int(at(16, 2));
        day = unsigned(at(25, 2)), month = unsigned(at(27, 2)), year = int(at(29, 4));
        hour = unsigned(at(34, 2)), minute = unsigned(at(36, 2));
        number = int(at(58, 9));
    } else {
        // The receipt is printed: it is recorded with the server's own clock.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        day = unsigned(local.tm_mday), month = unsigned(local.tm_mon + 1), year = local.tm_year + 1900;
        hour = unsigned(local.tm_hour), minute = unsigned(local.tm_min);
    }
    // The remainders keep each part to its width, so the texts have a fixed length even if the
    // printer sent an odd number. Seconds are written as 00 because they are not read from the
    // answer.
    date = Format("%02u.%02u.%04u", day % 100, month % 100, unsigned(year) % 10000);
    time = Format("%02u:%02u:%02u", hour % 100, minute % 100, 0u);
    m_receipt.StorePayments(cheque, credit, card, documentType);
    SysTime hDate;
    hDate.day = uint16_t(day), hDate.month = uint16_t(month), hDate.year = uint16_t(year);
    hDate.hour = uint16_t(hour), hDate.minute = uint16_t(minute);
    m_receipt.Close(hDate, Format("%d", number), uint8_t(operatorId), documentType != 0 ? 1 : 0, m_factoryNumber);
    m_receipt.DropTicket();
    return true;
}

// Turns one receipt row into records of the open document. Free text (type 0) is only printed;
// sales and discounts are also added to the receipt's sum and stored. Other types are passed over
// as a success.
bool CSGepard::PrintTicketLine(const TicketLineRecord& line) {
    if (!line.connection || !LineFits(line)) return false;
    switch (line.operationType) {
    case 0:
        // Cut into pieces of 40 first, since AddText would drop whatever goes past the width.
        for (const std::string& piece : devkit::TextPieces(devkit::PrintableText(line.pluName), kTextWidth))
            if (const int r = AddText(devkit::ToOem(piece)); r != 0) return Ok(r);
        return true;
    case devkit::kOperationSale: {
        m_receipt.Add(line.summa);
        const std::string quantity = devkit::QuantityText(line.q);
        const std::string price = Format("%s X %s", quantity.c_str(), PennyMoneyText(line.price, penny).c_str());
        std::string name = devkit::ToOem(devkit::PrintableText(line.pluName)).substr(0, kNameLimit);
        // The 3 keeps at least three spaces between name and price. A name of 25 with a price text
        // of 12 just fits in 40; a name of 50 puts 40 characters on a line of their own and the
        // remaining 10 in front of the price.
        if (name.size() + price.size() + 3 > kTextWidth) {
            if (const int r = AddText(Format("%-40.40s", name.c_str())); r != 0) return Ok(r);
            name = name.size() > kTextWidth ? name.substr(kTextWidth) : std::string();
        }
        // The name is at most 40 characters here, so the width cannot go negative; the price is
        // set flush right in what is left of the line.
        const int width = int(kTextWidth - name.size());
        if (const int r = AddText(Format("%s%*.*s", name.c_str(), width, width, price.c_str())); r != 0) return Ok(r);
        // Quantity and price are passed as 0 because the text line above already shows them; the
        // item record carries department and amount only.
        if (const int r = AddItem(unsigned(line.department), false, line.summa, 0, 0); r != 0) return Ok(r);
        break;
    }
    case devkit::kOperationDiscount:
        m_receipt.Add(line.summa);
        // A discount goes under department 1, the same number LineFits used when it checked the
        // row.
        if (const int r = AddItem(1, true, line.summa, 0, 0); r != 0) return Ok(r);
        break;
    default: return true;
    }
    // Rows of ticket type 0 are stored with sign +1, those of other types with -1.
    return m_receipt.StoreLine(line, line.ticketType == 0 ? 1 : -1);
}

// ---- service ------------------------------------------------------------------------------------

bool CSGepard::StartService() {
    lastError = 0;
    std::string factory;
    if (!Ok(ReadFactoryNumber(factory))) return false;
    m_factoryNumber = factory;
    return Ok(ReadDateTime(&m_day, &m_month, &m_year, &m_hour, &m_minute));
}

// Each sub-command reads its numbers and holds them against their fields before StartService
// asks the printer anything.

bool CSGepard::XReport(const std::string& args, std::string& answer, size_t size) {
    devkit::CCommandFields f(args);
    // The range is that of the type itself, so an unknown report number is not refused here but
    // reaches the default branch, where ICashReg handles the whole command with its prefix put
    // back.
    const long long type = f.Whole(1, LLONG_MIN, LLONG_MAX, 0);
    if (!f.Fits()) return Refuse(f.Fault(), kOutOfRange);
    if (!StartService()) return false;
    switch (type) {
    // The printer's letters do not follow the server's numbers: type 1 is report '3' and type 2 is
    // report '2'.
    case 0: return Ok(Report('1'));
    case 1: return Ok(Report('3'));
    case 2: return Ok(Report('2'));
    default: return ICashReg::Service("X_REPORT:" + args, answer, size);
    }
}

bool CSGepard::ZReport(const std::string& args, std::string& answer, size_t size) {
    devkit::CCommandFields f(args);
    const long long type = f.Whole(1, LLONG_MIN, LLONG_MAX, 0);
    if (!f.Fits()) return Refuse(f.Fault(), kOutOfRange);
    if (!StartService()) return false;
    // Only type 0 is the printer's own report; other types are passed to ICashReg as in XReport.
    if (type != 0) return ICashReg::Service("Z_REPORT:" + args, answer, size);
    return Ok(Report('0'));
}

bool CSGepard::RepeatTicket(const std::string&, std::string&, size_t) {
    // Finish is sent only after 'T' has succeeded, and its result is then the result of the
    // command.
    if (!StartService() || !Ok(Simple('T', 10))) return false;
    return Ok(Finish());
}

bool CSGepard::GetDate(const std::string&, std::string& answer, size_t) {
    if (!StartService()) return false;
    answer = Format("%02u.%02u.%04d", m_day, m_month, m_year);
    return true;
}

bool CSGepard::GetTime(const std::string&, std::string& answer, size_t) {
    if (!StartService()) return false;
    answer = Format("%02u:%02u:%02u", m_hour, m_minute, 0u);
    return true;
}

// A clock field written replaces the printer's own (two digits each, four of the year); one left
// out or empty keeps it.
devkit::Fit CSGepard::ClockField(const std::vector<std::string>& fields, size_t i, long long hi, long long& value) {
    const std::string text = devkit::FieldAt(fields, i);
    return text.empty() ? devkit::Fit::Fits : devkit::WholeFits(text, 0, hi, value);
}

// The clock command carries date and time together, so the time just read by StartService goes
// back with the new date. Day 15 with month and year left empty changes the day and keeps the
// other two.
bool CSGepard::SetDate(const std::string& args, std::string&, size_t) {
    const auto f = devkit::TabFields(args);
    long long day = -1, month = -1, year = -1;
    for (const devkit::Fit fit : {ClockField(f, 0, 99, day), ClockField(f, 1, 99, month), ClockField(f, 2, 9999, year)})
        if (fit != devkit::Fit::Fits) return Refuse(fit, kBadDate);
    if (!StartService()) return false;
    const unsigned d = day < 0 ? m_day : unsigned(day), m = month < 0 ? m_month : unsigned(month);
    const int y = year < 0 ? m_year : int(year);
    if (!Ok(SetDateTime(d, m, y, m_hour, m_minute))) return false;
    return Ok(SetDateTime(d, m, y, m_hour, m_minute));
}

// The counterpart of SetDate: the date is sent back as read, and a missing hour or minute keeps
// the printer's value. Seconds have no field.
bool CSGepard::SetTime(const std::string& args, std::string&, size_t) {
    const auto f = devkit::TabFields(args);
    long long hour = -1, minute = -1;
    for (const devkit::Fit fit : {ClockField(f, 0, 99, hour), ClockField(f, 1, 99, minute)})
        if (fit != devkit::Fit::Fits) return Refuse(fit, kBadTime);
    if (!StartService()) return false;
    return Ok(SetDateTime(m_day, m_month, m_year, hour < 0 ? m_hour : unsigned(hour),
                          minute < 0 ? m_minute : unsigned(minute)));
}

// A cash document: one item of the amount (no sign: the document's kind says the way), paid in cash.
bool CSGepard::CashInOut(const std::string& args, char kind) {
    devkit::CCommandFields fields(args);
    const int64_t units = fields.Units(1, 2, 0, kMaxPaymentUnits);
    if (!fields.Fits()) return Refuse(fields.Fault(), kGpFieldTooLong);
    // The sum is checked in whole hundredths and divided only afterwards: 1250 units give 12.5.
    const double amount = double(units) / 100;
    // Checked before StartService, so an amount of twelve digits is refused without a word to the
    // printer; AddItem would refuse it only after the header had been read.
    if (!ItemFits(0, amount)) return Refuse(devkit::Fit::Outside, kGpFieldTooLong);
    if (!StartService()) return false;
    const auto f = devkit::TabFields(args);
    // The first argument field is the operator's password, cut to the 4 characters the header
    // holds.
    if (!Ok(BeginDocument(kind, devkit::FieldAt(f, 0).substr(0, 4)))) return false;
    if (!Ok(AddItem(0, false, amount, 1, 0))) return false;
    // For kinds '2' and '3' CloseDocument writes no payment lines, so the sum reaches the printer
    // in the item record alone.
    if (!Ok(CloseDocument(kind, false, 0, 0, 0, 0, 0, amount))) return false;
    return Ok(Finish());
}

bool CSGepard::CashIn(const std::string& args, std::string&, size_t) { return CashInOut(args, '2'); }
bool CSGepard::CashOut(const std::string& args, std::string&, size_t) { return CashInOut(args, '3'); }

bool CSGepard::OpenDrawer(const std::string&, std::string&, size_t) {
    if (!StartService()) return false;
    // Fields stand at 7, 9, 12 and 15 with a zero byte after each; 0x14 is sent as the two
    // characters "14", not as one byte. Places 18-20 are left for the check and ETX.
    std::string frame = CommandFrame('8', 21);
    Put(frame, 7, "0");
    Put(frame, 9, Format("%02X", 0x14));
    Put(frame, 12, Format("%02X", 0x14));
    Put(frame, 15, Format("%02X", 1));
    return Ok(Send(std::move(frame)));
}

bool CSGepard::DrawerSum(const std::string&, std::string& answer, size_t) {
    if (!StartService()) return false;
    std::string frame = CommandFrame('U', 15);
    Put(frame, 7, "11");
    if (!Ok(Send(std::move(frame)))) return false;
    const std::string a = LastAnswer();
    // The sum runs from position 27 to the end of the answer. LastAnswer has the check characters
    // cut off, otherwise they could be read as further digits. A shorter answer gives 0.
    const double value = a.size() > 27 ? devkit::DecimalFraction(a.substr(27)) : 0;
    answer = PennyMoneyText(value, penny);
    return true;
}
