#include "server/peripherals/shtrihfr/s_shtrihfr.h"

#include <cmath>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/serial_link.h"
#include "common/money.h"

namespace {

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

CDeviceRegistrar g_registrar(CSShtrihFR::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSShtrihFR>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.compsw);
});

std::string Money5(double amount, int penny) {
    std::string s;
    devkit::PutLittleEndian(s, uint64_t(devkit::MoneyToUnits(amount, penny != 0)), 5);
    return s;
}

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

CSShtrihFR::CSShtrihFR(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& compsw)
    : CFiscalPrinter("ФР \"Штрих-ФР-Ф\"", m_port, eqId, sectionId, penny, eqMode), CShtrihFR(m_port, compsw) {}

void CSShtrihFR::OnError(const char* text) {
    if (text) LogPrint("[Штрих-ФР-Ф (%s)] %s", factoryNumber.c_str(), text);
}

// A failure reports this command's error, not one left by an earlier command.
void CSShtrihFR::StartCommand() {
    lastError = 0;
    SetResult(0);
}

std::string CSShtrihFR::GetErrorText() {
    const int result = Result();
    return result != 0 ? ResultText(result) : ICashReg::GetErrorText();
}

void CSShtrihFR::GetInfo(std::string& info, size_t size, int& flag) {
    StartCommand();
    info.clear();
    flag = 0;
    if (!devkit::SerialUsable(m_port) || GetStatus(-1) != 0) return;
    info = size ? factoryNumber.substr(0, size - 1) : std::string();
    flag = 1;
}

bool CSShtrihFR::OpenCashier(const std::string& password) {
    StartCommand();
    return GetShortStatus(devkit::DecimalNumber(password)) == 0;
}

bool CSShtrihFR::CloseCashier() { return true; }

std::string CSShtrihFR::DateText() const {
    return Format("%2.2s.%2.2s.%4.4s", dateText.c_str() + 6, dateText.c_str() + 4, dateText.c_str());
}

std::string CSShtrihFR::TimeText() const {
    return Format("%2.2s:%2.2s:%2.2s", timeText.c_str(), timeText.c_str() + 2, timeText.c_str() + 4);
}

// ---- receipt ------------------------------------------------------------------------------------

bool CSShtrihFR::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                             double credit, double card, int& number, std::string& date, std::string& time) {
    StartCommand();
    const long pw = devkit::DecimalNumber(password);
    m_receipt.Begin();
    if (GetStatus(pw) != 0) {
        m_receipt.Rollback();
        return false;
    }
    number = documentNumber + 1;
    date = DateText();
    time = TimeText();
    if (deviceMode == kModeDayOver) {
        SetResult(kResultDayOver);
        m_receipt.Rollback();
        return false;
    }
    if (documentType != kDocumentText) {
        Send(kShtrihOpenReceipt, pw, std::string(1, char(documentType == kDocumentReturn ? 2 : 0)));
        if (Execute() != 0) {
            CancelTicket(pw);
            return false;
        }
        NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    }
    if (!(m_receipt.ReadRows(password, documentType) && m_receipt.PrintRows())) {
        if (documentType != kDocumentText) CancelTicket(pw);
        return false;
    }
    if (documentType == kDocumentText) {
        m_receipt.DropTicket();
        return true;
    }
    std::string close = Money5(cash, penny) + Money5(credit, penny) + Money5(cheque, penny) + Money5(card, penny);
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
    if (!line.connection) return false;
    const long pw = devkit::DecimalNumber(line.password);
    const uint8_t operation = line.ticketType == kDocumentText ? 0 : line.operationType;
    switch (operation) {
    case 0:
        for (const std::string& piece : devkit::TextPieces(line.pluName, kLineWidth)) {
            if (PrintString(pw, kTapeReceipt, piece) != 0) return false;
            if (line.department == kDepartmentBothTapes && PrintString(pw, kTapeControl, piece) != 0) return false;
        }
        return true;
    case devkit::kOperationSale:
        m_receipt.Add(line.summa);
        if (!GoodsLine(line, pw)) return false;
        break;
    case devkit::kOperationDiscount: {
        m_receipt.Add(line.summa);
        std::string data = Money5(std::fabs(line.summa), penny) + std::string(4, '\0') + TextField(line.pluName);
        Send(line.summa <= 0 ? kShtrihDiscount : kShtrihMarkup, pw, data);
        if (Execute() != 0) return false;
        break;
    }
    case 3:
        Send(kShtrihSubtotal, pw);
        return Execute() == 0;
    default: return true;
    }
    return m_receipt.StoreLine(line, line.ticketType == kDocumentReturn ? -1 : 1);
}

bool CSShtrihFR::GoodsLine(const TicketLineRecord& line, long pw) {
    // The price field is unsigned: a negative sum would register as an enormous price.
    if (line.summa < 0) {
        lastError = kErrData;
        return false;
    }
    if (line.q != 1) {
        const std::string quantity = devkit::QuantityText(line.q);
        const std::string text = Format("%s X %s", quantity.c_str(), PennyMoneyText(line.price, penny).c_str());
        if (PrintString(pw, kTapeReceipt, Format("%-36.36s", text.c_str())) != 0) return false;
    }
    std::string data;
    devkit::PutLittleEndian(data, kOneUnit, 5);
    data += Money5(line.summa, penny);
    data.push_back(char(line.department));
    data += std::string(4, '\0');
    const std::string name = devkit::PrintableText(CutTo(line.pluName, kMaxNameWidth));
    data += name.size() <= kFieldWidth ? devkit::FitText(name, kFieldWidth, '\0') : name + '\0';
    Send(line.ticketType == kDocumentReturn ? kShtrihReturn : kShtrihSale, pw, data);
    return Execute() == 0;
}

// ---- service ------------------------------------------------------------------------------------

bool CSShtrihFR::StartService() {
    StartCommand();
    return GetStatus(-1) == 0;
}

bool CSShtrihFR::Printed(int result) {
    if (result == kShtrihWaitingContinue) {
        ContinuePrint();
        // The client learns why the command failed, not how the continue went.
        SetResult(result);
        return false;
    }
    return result == 0 && WaitPrinted(-1);
}

bool CSShtrihFR::XReport(const std::string& args, std::string& answer, size_t size) {
    const auto f = devkit::TabFields(args);
    const long type = devkit::DecimalNumber(devkit::FieldAt(f, 1));
    if (type != 0 && type != 1) return ICashReg::Service("X_REPORT:" + args, answer, size);
    const long pw = devkit::DecimalNumber(devkit::FieldAt(f, 0));
    Send(type == 0 ? kShtrihXReport : kShtrihXReportType1, pw);
    return Printed(Execute());
}

bool CSShtrihFR::ZReport(const std::string& args, std::string& answer, size_t size) {
    const auto f = devkit::TabFields(args);
    if (devkit::DecimalNumber(devkit::FieldAt(f, 1)) != 0) return ICashReg::Service("Z_REPORT:" + args, answer, size);
    if (GetStatus(-1) != 0) return false;
    if (deviceMode == kModeShiftClosed) {
        SetResult(kResultShiftClosed);
        return false;
    }
    const long pw = devkit::DecimalNumber(devkit::FieldAt(f, 0));
    Send(kShtrihZReport, pw);
    return Printed(Execute());
}

bool CSShtrihFR::RepeatTicket(const std::string& args, std::string&, size_t) {
    const long pw = devkit::DecimalNumber(args);
    Send(kShtrihRepeat, pw);
    return Printed(Execute());
}

bool CSShtrihFR::GetDate(const std::string&, std::string& answer, size_t size) {
    if (size == 0 || GetStatus(-1) != 0) return false;
    answer = DateText().substr(0, size - 1);
    return true;
}

bool CSShtrihFR::GetTime(const std::string&, std::string& answer, size_t size) {
    if (size == 0 || GetStatus(-1) != 0) return false;
    answer = TimeText().substr(0, size - 1);
    return true;
}

bool CSShtrihFR::ShiftClosed() {
    if (GetShortStatus(-1) != 0) return false;
    if (deviceMode == kModeShiftClosed) return true;
    SetResult(kResultCloseShift);
    return false;
}

bool CSShtrihFR::SetDate(const std::string& args, std::string&, size_t) {
    const auto f = devkit::TabFields(args);
    if (!ShiftClosed()) return false;
    std::string data;
    data.push_back(char(devkit::DecimalNumber(devkit::FieldAt(f, 0))));
    data.push_back(char(devkit::DecimalNumber(devkit::FieldAt(f, 1))));
    data.push_back(char((devkit::DecimalNumber(devkit::FieldAt(f, 2)) + 48) % 256));
    Send(kShtrihSetDate, -1, data);
    if (Execute() != 0) return false;
    if (GetShortStatus(-1) == 0 && deviceMode == kModeConfirmDate) {
        Send(kShtrihConfirmDate, -1, data);
        return Execute() == 0;
    }
    return Result() == 0;
}

bool CSShtrihFR::SetTime(const std::string& args, std::string&, size_t) {
    const auto f = devkit::TabFields(args);
    if (!ShiftClosed()) return false;
    std::string data;
    for (size_t i = 0; i < 3; ++i) data.push_back(char(devkit::DecimalNumber(devkit::FieldAt(f, i))));
    Send(kShtrihSetTime, -1, data);
    return Execute() == 0;
}

bool CSShtrihFR::CashInOutCommand(const std::string& args, int sign) {
    const auto f = devkit::TabFields(args);
    const long pw = devkit::DecimalNumber(devkit::FieldAt(f, 0));
    return Printed(CashInOut(pw, penny, sign * devkit::DecimalFraction(devkit::FieldAt(f, 1))));
}

bool CSShtrihFR::CashIn(const std::string& args, std::string&, size_t) { return CashInOutCommand(args, 1); }
bool CSShtrihFR::CashOut(const std::string& args, std::string&, size_t) { return CashInOutCommand(args, -1); }

bool CSShtrihFR::OpenDrawer(const std::string& args, std::string&, size_t) {
    Send(kShtrihOpenDrawer, devkit::DecimalNumber(args), std::string(1, '\0'));
    return Execute() == 0;
}

bool CSShtrihFR::DrawerSumma(const std::string& args, std::string& answer, size_t size) {
    Send(kShtrihReadRegister, devkit::DecimalNumber(args), std::string(1, char(kCashRegister)));
    if (WaitAnswer() != 0) return false;
    std::string a = Answer();
    a.resize(std::max<size_t>(a.size(), 9), '\0');
    const auto value = int64_t(devkit::ReadLittleEndian(a, 3, 6));
    const std::string text = penny ? Format("%.2f", double(value) / 100) : Format("%lld", (long long)value);
    answer = size ? text.substr(0, size - 1) : std::string();
    return true;
}
