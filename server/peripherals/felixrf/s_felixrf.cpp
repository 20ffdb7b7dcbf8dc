#include "server/peripherals/felixrf/s_felixrf.h"

#include <cmath>

#include "common/format.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/device_text.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/serial_link.h"
#include "common/money.h"

namespace {

enum RfCommand : int {
    kOpenDocument = 0, kGoods = 1, kSubtotal = 2, kPay = 3, kCloseDocument = 4, kDiscount = 5, kRowThree = 6,
    kCancelDocument = 7, kRepeat = 9, kSetClock = 11, kBeginShift = 15, kCashIn = 16, kCashOut = 17,
    kXReport = 18, kZReport = 19, kFactoryNumber = 24, kReadClock = 28, kPrintLine = 31,
};

constexpr size_t kLineWidth = 20;
constexpr uint8_t kDocumentReturn = 1;

CDeviceRegistrar g_registrar(CSFelixRF::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSFelixRF>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.compsw);
});

// A field of fixed width: cut, blank-padded ("%-N.Ns"), control bytes blanked so that a text
// cannot end a field early.
std::string Fixed(std::string_view text, size_t width) {
    return devkit::FitText(devkit::PrintableText(text.substr(0, std::min(text.size(), width))), width);
}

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

CSFelixRF::CSFelixRF(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& compsw)
    : CFiscalPrinter("ФР \"Феликс-РФ\"", m_port, eqId, sectionId, penny, eqMode), CFelixRF(m_port, compsw) {
    // DTR is the command's: low between commands, so the printer's DSR is too.
    m_port.dtrEnable = 0;
}

void CSFelixRF::OnError(const char* text) {
    if (text) LogPrint("[Феликс-РФ (%s)] %s", m_factoryNumber.c_str(), text);
}

std::string CSFelixRF::GetErrorText() { return lastError != 0 ? ICashReg::GetErrorText() : ResultText(Result()); }

std::string CSFelixRF::Money(double amount) const { return MoneyText(penny ? amount : amount / 100, 2); }

// The number is the first answer field (a shorter one must not take the separator with it).
std::string CSFelixRF::FactoryField() const {
    return Format("%-7.7s", devkit::FieldAt(AnswerFields(), 0).c_str());
}

bool CSFelixRF::ReadIdentity() {
    if (Command(CommandText(kFactoryNumber, {})) != 0) return false;
    m_factoryNumber = FactoryField();
    if (Command(CommandText(kReadClock, {})) != 0) return false;
    const auto f = AnswerFields();
    m_date = devkit::FieldAt(f, 0).substr(0, 6);
    m_time = devkit::FieldAt(f, 1).substr(0, 4);
    return true;
}

bool CSFelixRF::BeginShift() {
    if (StatusWord() & kRfShiftOpen) return true;
    return Command(CommandText(kBeginShift, {Fixed(m_date, 6), Fixed(m_time, 4), Fixed("", 20)})) == 0;
}

void CSFelixRF::GetInfo(std::string& info, size_t size, int& flag) {
    lastError = 0;
    info.clear();
    flag = 0;
    if (!devkit::SerialUsable(m_port) || Command(CommandText(kFactoryNumber, {})) != 0) return;
    m_factoryNumber = FactoryField();
    const std::string text = std::string(8 - std::min<size_t>(8, m_factoryNumber.size()), '0') + m_factoryNumber;
    info = size ? text.substr(0, size - 1) : std::string();
    flag = 1;
}

// ---- receipt ------------------------------------------------------------------------------------

bool CSFelixRF::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                            double credit, double card, int& number, std::string& date, std::string& time) {
    lastError = 0;
    if (!ReadIdentity()) return false;
    if (!BeginShift()) {
        m_receipt.DropTicket();
        return false;
    }
    const unsigned kind = documentType == kDocumentReturn ? 2 : 0;
    const std::vector<std::string> open = {Format("%02u", kind), Fixed("", 15), "", "", "", "", "00"};
    if (Command(CommandText(kOpenDocument, open)) != 0) {
        m_receipt.DropTicket();
        return false;
    }
    number = int(devkit::DecimalNumber(devkit::FieldAt(AnswerFields(), 0)));
    NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    if (!(m_receipt.ReadRows(password, documentType) && m_receipt.PrintRows())) return CancelTicket();
    if (Command(CommandText(kSubtotal, {})) != 0) return CancelTicket();
    double total = devkit::DecimalFraction(devkit::FieldAt(AnswerFields(), 0));
    if (!penny) total *= 100;
    m_receipt.SetTotal(total);
    if (cash == 0 && cheque == 0 && credit == 0 && card == 0) cash = total;
    const struct {
        int kind;
        double sum;
        const char* text;
    } payments[] = {{2, card, " "}, {1, credit, ""}, {3, cheque, ""}, {0, cash, ""}};
    for (const auto& p : payments)
        if (p.sum > 0 && CFelixRF::Payment(p.kind, p.text, penny ? p.sum : p.sum / 100) != 0) return CancelTicket();
    if (Command(CommandText(kCloseDocument, {})) != 0) return CancelTicket();
    date = Format("%2.2s.%2.2s.20%2.2s", m_date.c_str(), m_date.c_str() + std::min<size_t>(2, m_date.size()),
                  m_date.c_str() + std::min<size_t>(4, m_date.size()));
    time = Format("%2.2s:%2.2s:00", m_time.c_str(), m_time.c_str() + std::min<size_t>(2, m_time.size()));
    m_receipt.StorePayments(cheque, credit, card, documentType);
    const SysTime hDate = ParseDateTime((m_date + m_time).c_str(), "DDMMYYhhmm");
    m_receipt.Close(hDate, Format("%d", number), 1, documentType != 0 ? 1 : 0, m_factoryNumber);
    m_receipt.DropTicket();
    return true;
}

bool CSFelixRF::CancelTicket() {
    const int kept = Result();
    Command(CommandText(kCancelDocument, {}));
    NotifyLinked(devkit::kNoticeReceiptCancelled, nullptr);
    SetResult(kept);
    m_receipt.Rollback();
    return false;
}

bool CSFelixRF::PrintTicketLine(const TicketLineRecord& line) {
    if (!line.connection) return false;
    switch (line.operationType) {
    case 0:
        for (const std::string& piece : devkit::TextPieces(line.pluName, kLineWidth))
            if (Command(CommandText(kPrintLine, {"00", "00", "55", Fixed(piece, kLineWidth)})) != 0) return false;
        return true;
    case devkit::kOperationSale: {
        const std::string quantity = devkit::QuantityText(line.q);
        const std::string text = Format("%s X %s", quantity.c_str(), PennyMoneyText(line.price, penny).c_str());
        const std::string a = Fixed(text, 10);
        const std::string b = Fixed(text.size() > 10 ? std::string_view(text).substr(10) : std::string_view(), 10);
        const std::vector<std::string> fields = {Cut(line.pluName, kLineWidth), a, Money(line.summa), "1.000",
                                                 Fixed("", 3), "01", b, ""};
        if (Command(CommandText(kGoods, fields)) != 0) return false;
        break;
    }
    case devkit::kOperationDiscount:
        if (Command(CommandText(kDiscount, {line.summa <= 0 ? "01" : "00", "", Money(std::fabs(line.summa))})) != 0)
            return false;
        break;
    case 3: return Command(CommandText(kRowThree, {})) == 0;
    default: return true;
    }
    return m_receipt.StoreLine(line, line.ticketType == 0 ? 1 : -1);
}

// ---- service ------------------------------------------------------------------------------------

bool CSFelixRF::StartService() {
    lastError = 0;
    return ReadIdentity();
}

bool CSFelixRF::XReport(const std::string& args, std::string& answer, size_t size) {
    if (devkit::DecimalNumber(devkit::FieldAt(devkit::TabFields(args), 1)) != 0)
        return ICashReg::Service("X_REPORT:" + args, answer, size);
    return Command(CommandText(kXReport, {})) == 0;
}

bool CSFelixRF::ZReport(const std::string& args, std::string& answer, size_t size) {
    if (devkit::DecimalNumber(devkit::FieldAt(devkit::TabFields(args), 1)) != 0)
        return ICashReg::Service("Z_REPORT:" + args, answer, size);
    return Command(CommandText(kZReport, {})) == 0;
}

bool CSFelixRF::RepeatTicket(const std::string&, std::string&, size_t) {
    return Command(CommandText(kRepeat, {})) == 0;
}

bool CSFelixRF::GetDate(const std::string&, std::string& answer, size_t) {
    answer = Format("%2.2s.%2.2s.20%2.2s", m_date.c_str(), m_date.c_str() + std::min<size_t>(2, m_date.size()),
                    m_date.c_str() + std::min<size_t>(4, m_date.size()));
    return true;
}

bool CSFelixRF::GetTime(const std::string&, std::string& answer, size_t) {
    answer = Format("%2.2s:%2.2s:00", m_time.c_str(), m_time.c_str() + std::min<size_t>(2, m_time.size()));
    return true;
}

bool CSFelixRF::SetClock(const std::string& date, const std::string& time) {
    const std::string text = CommandText(kSetClock, {Fixed(date, 6), Fixed(time, 4)});
    int r = Command(text);
    if (r == kRfRepeatDate) r = Command(text);
    return r == 0;
}

bool CSFelixRF::SetDate(const std::string& args, std::string&, size_t) {
    const auto f = devkit::TabFields(args);
    const long day = devkit::DecimalNumber(devkit::FieldAt(f, 0)), month = devkit::DecimalNumber(devkit::FieldAt(f, 1));
    const long year = devkit::DecimalNumber(devkit::FieldAt(f, 2));
    return SetClock(Format("%02ld%02ld%02ld", day, month, year % 100), m_time);
}

bool CSFelixRF::SetTime(const std::string& args, std::string&, size_t) {
    const auto f = devkit::TabFields(args);
    // The printer keeps no seconds.
    return SetClock(m_date, Format("%02ld%02ld", devkit::DecimalNumber(devkit::FieldAt(f, 0)),
                                   devkit::DecimalNumber(devkit::FieldAt(f, 1))));
}

bool CSFelixRF::CashInOut(const std::string& args, int number) {
    const double amount = devkit::DecimalFraction(devkit::FieldAt(devkit::TabFields(args), 1));
    if (!BeginShift()) return false;
    return Command(CommandText(number, {Money(amount)})) == 0;
}

bool CSFelixRF::CashIn(const std::string& args, std::string&, size_t) { return CashInOut(args, kCashIn); }
bool CSFelixRF::CashOut(const std::string& args, std::string&, size_t) { return CashInOut(args, kCashOut); }
