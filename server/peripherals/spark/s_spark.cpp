#include "server/peripherals/spark/s_spark.h"

#include <cmath>

#include "common/format.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/serial_link.h"
#include "common/money.h"

namespace {

constexpr int kBadPassword = 41;
constexpr long kPasswordLimit = 100000;
constexpr uint8_t kCashierSet = 0x01;  // C

CDeviceRegistrar g_registrar(CSSpark::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSSpark>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.netNumber, row.compsw);
});

}  // namespace

// Matched by prefix in this order.
const devkit::ServiceCommand<CSSpark> CSSpark::kServiceCommands[] = {
    {"X_REPORT:", &CSSpark::XReport}, {"Z_REPORT:", &CSSpark::ZReport},   {"GET_DATE:", &CSSpark::GetDate},
    {"GET_TIME:", &CSSpark::GetTime}, {"SET_DATE:", &CSSpark::SetDate},   {"SET_TIME:", &CSSpark::SetTime},
    {"CASH_IN:", &CSSpark::CashIn},   {"CASH_OUT:", &CSSpark::CashOut},   {"OPEN_DRAWER:", &CSSpark::OpenDrawer},
};

CSSpark::CSSpark(int eqId, const char* sectionId, int penny, uint8_t eqMode, int deviceNumber,
                 const std::string& compsw)
    : CFiscalPrinter("ФР \"Спарк-617ТФ\"", m_port, eqId, sectionId, penny, eqMode), CSpark(m_port, deviceNumber, compsw) {}

void CSSpark::OnError(const char* text) {
    if (text) LogPrint("[Спарк-617ТФ (%s)] %s", Info().factoryNumber.c_str(), text);
}

std::string CSSpark::GetErrorText() {
    if (lastError > 0 || (m_linkError && lastError < 0)) return ErrorText(lastError);
    return ICashReg::GetErrorText();
}

bool CSSpark::Ok(int result) {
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
    if (r == 0) info = size ? Info().factoryNumber.substr(0, size - 1) : std::string();
    if (r == 0 || r == kSpTimeExhausted) flag = 1;
}

bool CSSpark::OpenCashier(const std::string& password) {
    lastError = 0;
    m_linkError = false;
    const long number = devkit::DecimalNumber(password);
    if (number < 0 || number >= kPasswordLimit) return Ok(kBadPassword);
    int code = 0, openDocument = 0;
    if (!Ok(ErrorStatus(code, openDocument))) return false;
    if (!(StatusC() & kCashierSet)) {
        if (!Ok(Exchange(Format("W  %.6d", accessPassword)))) return false;
        if (!Ok(Exchange(Format("o%02u%.5d", unsigned(deviceNumber) % 100, int(number))))) return false;
    }
    if (openDocument != 0 && !Ok(Exchange("7"))) return false;
    return Ok(Exchange(Format("5%.5d", int(number))));
}

bool CSSpark::CloseCashier() {
    lastError = 0;
    return Ok(Exchange("6"));
}

// ---- receipt ------------------------------------------------------------------------------------

bool CSSpark::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                          double credit, double card, int& number, std::string& date, std::string& time) {
    lastError = 0;
    m_linkError = false;
    if (!Ok(ReadInfo())) {
        m_receipt.Rollback();
        return false;
    }
    const SparkInfo info = Info();
    number = info.receiptNumber + 1;
    const std::string d = info.date.size() == 8 ? info.date : std::string(8, ' ');
    date = Format("%2.2s.%2.2s.%4.4s", d.c_str() + 6, d.c_str() + 4, d.c_str());
    time = Format("%2.2s:%2.2s:%2.2s", info.time.c_str(), info.time.c_str() + std::min<size_t>(2, info.time.size()),
                  info.time.c_str() + std::min<size_t>(4, info.time.size()));
    m_receipt.Begin();
    NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    if (!(m_receipt.ReadRows(password, documentType) && m_receipt.PrintRows())) return CancelTicket();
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
    const char prefix = line.ticketType == 1 ? 'd' : ' ';
    const bool asOne = std::fabs(line.price * line.q - line.summa) > 1e-9;
    const double price = asOne ? line.summa : line.price, q = asOne ? 1 : line.q;
    switch (line.operationType) {
    case devkit::kOperationSale: {
        m_receipt.Add(line.summa);
        std::string name = line.pluName;
        if (line.q != 1 && asOne) {
            const std::string qt = devkit::QuantityText(line.q);
            name = (Format("%s X %s", qt.c_str(), PennyMoneyText(line.price, penny).c_str()) + ' ' + name).substr(0, 60);
        }
        if (prefix == 'd' && !Ok(Exchange(Format("W  %.6d", accessPassword)))) return false;
        const std::string text = DeviceText(devkit::PrintableText(name));
        if (!Ok(Exchange(Format("%c%08lld%08lld%02u%.48s", prefix, Hundredths(price, penny), std::llround(q * 1000),
                                unsigned(line.department) % 100, text.c_str()))))
            return false;
        break;
    }
    case devkit::kOperationDiscount: {
        m_receipt.Add(line.summa);
        const std::string text = DeviceText(devkit::PrintableText(line.pluName));
        if (!Ok(Exchange(Format("q%c%010lld%.35s", line.summa < 0 ? '-' : ' ', std::llabs(Hundredths(line.summa, penny)),
                                text.c_str()))))
            return false;
        break;
    }
    case 3: return Ok(Exchange("3"));
    default: return true;
    }
    return m_receipt.StoreLine(line, line.ticketType != 0 ? -1 : 1);
}

// ---- service ------------------------------------------------------------------------------------

bool CSSpark::StartService() {
    lastError = 0;
    m_linkError = false;
    return true;
}

bool CSSpark::Report(const std::string& args, std::string& answer, size_t size, const char* name, char kind) {
    const auto f = devkit::TabFields(args);
    if (devkit::DecimalNumber(devkit::FieldAt(f, 1)) != 0) return ICashReg::Service(name + args, answer, size);
    // A report without a registered cashier registers one for its duration.
    const bool registerHere = Info().cashier == 0;
    if (registerHere && !OpenCashier(devkit::FieldAt(f, 0).substr(0, 29))) return false;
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
    const std::string d = Info().date.size() == 8 ? Info().date : std::string(8, ' ');
    answer = Format("%2.2s.%2.2s.%4.4s", d.c_str() + 6, d.c_str() + 4, d.c_str());
    return true;
}

bool CSSpark::GetTime(const std::string&, std::string& answer, size_t) {
    const std::string t = Info().time.size() == 6 ? Info().time : std::string(6, ' ');
    answer = Format("%2.2s:%2.2s:%2.2s", t.c_str(), t.c_str() + 2, t.c_str() + 4);
    return true;
}

bool CSSpark::SetDate(const std::string& args, std::string&, size_t) {
    const auto f = devkit::TabFields(args);
    auto n = [&](size_t i) { return unsigned(devkit::DecimalNumber(devkit::FieldAt(f, i))); };
    return Ok(Exchange(Format("PG%02u%02u%02u", n(0) % 100, n(1) % 100, (n(2) + 48) % 256 % 100)));
}

bool CSSpark::SetTime(const std::string& args, std::string&, size_t) {
    const auto f = devkit::TabFields(args);
    auto n = [&](size_t i) { return unsigned(devkit::DecimalNumber(devkit::FieldAt(f, i))); };
    return Ok(Exchange(Format("PF%02u%02u%02u", n(0) % 100, n(1) % 100, n(2) % 100)));
}

bool CSSpark::CashIn(const std::string& args, std::string&, size_t) {
    if (!Ok(ReadInfo())) return false;
    if (!Ok(CashInOut(devkit::DecimalFraction(devkit::FieldAt(devkit::TabFields(args), 1)), penny))) return false;
    return Ok(Exchange("t"));
}

bool CSSpark::CashOut(const std::string& args, std::string&, size_t) {
    if (!Ok(ReadInfo())) return false;
    if (!Ok(CashInOut(-devkit::DecimalFraction(devkit::FieldAt(devkit::TabFields(args), 1)), penny))) return false;
    return Ok(Exchange("t"));
}

bool CSSpark::OpenDrawer(const std::string&, std::string&, size_t) { return Ok(Exchange("w")); }
