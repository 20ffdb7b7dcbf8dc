#include "server/registers/pos6200/s_pos6200.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/strict_number.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/thread_guard.h"
#include "common/timeouts.h"
#include "server/control/device_factory.h"
#include "server/control/eq_enum.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/payment_terminal.h"
#include "server/devkit/receipt_journal.h"
#include "server/registers/pos6200/s_pos6200_history.h"
#include "server/sql/server_sql_flags.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kLoadCodeWidth = 13;   // the goods record of a load carries "%.13s"
// A sum of a fiscal command is written "%d" of 32 bits, with its sign; the price of a quantity
// line "%I64u" (exact to the 15 digits the server carries).
constexpr int64_t kMaxPrintedPrice = MaxOfDigits(devkit::kExactUnitDigits);
constexpr char kAckText[] = "\x06";
constexpr char kNakText[] = "\x15";
constexpr char kNoAnswer[] = "*";
constexpr char kDone[] = "0;";
constexpr char kTerminalInitError[] = "0;*4;<ОШИБКА ИНИЦИАЛИЗ. БТ;";
constexpr char kInsertCard[] = "0;*4;*1;<ВСТАВЬТЕ КРЕД. КАРТУ;";

std::chrono::milliseconds RecordTimeout() { return Timeout("pos6200.record", 60000ms); }
std::chrono::milliseconds HistoryTimeout() { return Timeout("pos6200.history", 10000ms); }
std::chrono::milliseconds BusyTimeout() { return Timeout("pos6200.busy", 10000ms); }

// eqInfo names up to three linked printers, each an eqId and the department it prints (0 all).
template <class Device>
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const std::vector<std::string> info = devkit::TabFields(row.eqInfo);
    CSPos6200::LinkedPrinters printers{};
    for (size_t i = 0; i < printers.size(); ++i) {
        const long long hi = i % 2 == 0 ? INT32_MAX : UINT8_MAX;
        printers[i] = int(settings.InfoPart(devkit::FieldAt(info, i), 0, hi));
    }
    if (!settings.Fits()) return nullptr;
    return std::make_shared<Device>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.netNumber, printers);
}
CDeviceRegistrar g_pos6200(CSPos6200::kEqType, Make<CSPos6200>);
CDeviceRegistrar g_fasy2200(CSFasy2200::kEqType, Make<CSFasy2200>);

std::vector<std::string> Fields(std::string_view text) { return Pos6200Fields(text, true); }
std::string At(const std::vector<std::string>& f, size_t i) { return Pos6200Field(f, i); }
long Int(const std::vector<std::string>& f, size_t i) { return Pos6200Number(f, i); }
double Quantity(const std::vector<std::string>& f, size_t i) { return Pos6200Quantity(f, i); }

// The register's field and key separators in a name would cut the answer short.
std::string NameField(std::string_view name, size_t width) {
    std::string n(CutTo(name, width));
    for (char& c : n)
        if (c == ':' || c == ';') c = ' ';
    return n;
}

// Texts that become the register's keyboard or print commands: no control bytes, no separators.
std::string CommandText(std::string_view text) {
    std::string t = devkit::PrintableText(text);
    for (char& c : t)
        if (c == ';' || c == '$') c = ' ';
    return t;
}

bool Today(const SysTime& t) {
    const SysTime now = LocalNow();
    return t.year == now.year && t.month == now.month && t.day == now.day;
}

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

namespace {

class CSPos6200HelloDispatcher : public CHelloDispatcher {
public:
    explicit CSPos6200HelloDispatcher(CSPos6200* d) : CHelloDispatcher(d), m_device(d) {}
    std::string BuildAnswer() override { return m_device->HelloAnswer(); }

private:
    CSPos6200* m_device;
};

// One server dispatcher whose answer comes from a device function of the payload.
template <class Base, std::string (CSPos6200::*Answer)(std::string_view)>
class CPayloadDispatcher : public Base {
public:
    explicit CPayloadDispatcher(CSPos6200* d) : m_device(d) {}
    std::string BuildAnswer() override { return (m_device->*Answer)(this->payload); }

private:
    CSPos6200* m_device;
};

template <class Base, std::string (CSPos6200::*Answer)()>
class CPlainDispatcher : public Base {
public:
    explicit CPlainDispatcher(CSPos6200* d) : m_device(d) {}
    std::string BuildAnswer() override { return (m_device->*Answer)(); }

private:
    CSPos6200* m_device;
};

using CSPos6200PluDispatcher = CPayloadDispatcher<CPluDispatcher, &CSPos6200::GoodsAnswer>;
using CSFunctionDispatcher = CPayloadDispatcher<CInteractiveDispatcher, &CSPos6200::FunctionAnswer>;
using CSPos6200CustomerDispatcher = CPayloadDispatcher<CCustomerDispatcher, &CSPos6200::CustomerAnswer>;
using CSPos6200PaymentDispatcher = CPayloadDispatcher<CInteractiveDispatcher, &CSPos6200::PaymentAnswer>;
using CSPos6200EndTicketDispatcher = CPlainDispatcher<CInteractiveDispatcher, &CSPos6200::EndTicketAnswer>;
using CSPos6200ZReportDispatcher = CPlainDispatcher<CInteractiveDispatcher, &CSPos6200::TerminalDayAnswer>;
using CSPos6200PluReportDispatcher = CPayloadDispatcher<CReportDispatcher, &CSPos6200::GoodsReportAnswer>;
using CSFasy2200SaleDispatcher = CPayloadDispatcher<CInteractiveDispatcher, &CSPos6200::SaleDiscountAnswer>;

// B81 ignores the payload: its answer is the next goods record.
class CSPos6200PluProgrammDispatcher : public CProgrammDispatcher {
public:
    explicit CSPos6200PluProgrammDispatcher(CSPos6200* d) : m_device(d) {}
    std::string BuildAnswer() override { return m_device->GoodsProgramAnswer(); }

private:
    CSPos6200* m_device;
};

}  // namespace

// ---- the device ---------------------------------------------------------------------------------

CSPos6200::CSPos6200(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber,
                     const LinkedPrinters& printers, const Pos6200Model& model)
    : ICashReg(eqId, sectionId, penny, eqMode), CPos6200(m_port, eqMode == kModeFiscalPrinter), m_model(model),
      m_roundingStep(netNumber), m_payment(model.threadPrefix), m_printing(model.threadPrefix) {
    // What a work of another register's left open is settled once it ends.
    m_payment.ThenEach([this](const IConversation& talk) { m_settle.WorkEnded(talk); });
    m_printing.ThenEach([this](const IConversation& talk) { m_settle.WorkEnded(talk); });
    SetDispatcher('A', 1, std::make_unique<CSPos6200HelloDispatcher>(this));
    SetDispatcher('B', 1, std::make_unique<CSPos6200PluDispatcher>(this));
    SetDispatcher('B', 2, std::make_unique<CSFunctionDispatcher>(this));
    SetDispatcher('B', 3, std::make_unique<CSPos6200CustomerDispatcher>(this));
    SetDispatcher('B', 17, std::make_unique<CSPos6200PaymentDispatcher>(this));
    SetDispatcher('B', 18, std::make_unique<CSPos6200EndTicketDispatcher>(this));
    SetDispatcher('B', 45, std::make_unique<CSPos6200ZReportDispatcher>(this));
    SetDispatcher('B', 81, std::make_unique<CSPos6200PluProgrammDispatcher>(this));
    SetDispatcher('C', 1, std::make_unique<CSPos6200HistoryDispatcher>(this));
    SetDispatcher('C', 4, std::make_unique<CSPos6200PluReportDispatcher>(this));
    if (m_model.saleDiscountKeys) SetDispatcher('B', 14, std::make_unique<CSFasy2200SaleDispatcher>(this));

    for (size_t i = 0; i < kPrinters; ++i) {
        m_printerIds[i] = printers[2 * i];
        m_printerFilters[i] = printers[2 * i + 1];
    }
}

CSPos6200::~CSPos6200() {
    // The port's thread runs the dispatchers, which start works and wait for goods records: free
    // its waits and end it first, then the works it may have started.
    m_stopping = true;
    Abort();
    m_finished = true;
    m_recordReady.Set();
    m_port.Close();
    m_payment.Join();
    m_printing.Join();
}

void CSPos6200::OnError(const char* text) {
    LinkFailed();
    LogError(text ? text : "");
}

void CSPos6200::LogError(const std::string& text) {
    LogPrint("[%s (%s)] %s", m_model.logName, RegisterIdentity().c_str(), text.c_str());
}

const char* CSPos6200::ResultText(int result) {
    static constexpr devkit::CodeText kTexts[] = {
        {kPosNakResult, "Команда не распознана"},
        {kPosCanResult, "Команда не может быть выполнена в данном режиме"},
        {kPosNotFiscal, "Оборудование не в режиме ФР"},
        {kPosFailed, "Ошибка выполнения команды"},
        {kPosNoLink, "Оборудование отключено"},
        {kPosNoAnswer, "Оборудование не отвечает"},
    };
    return devkit::TextOf(kTexts, result);
}

std::string CSPos6200::GetErrorText() {
    if (m_result > 0) return ResultText(m_result);
    return ICashReg::GetErrorText();
}

bool CSPos6200::Fail(int result) {
    m_result = result;
    LogError(ResultText(result));
    return false;
}

int64_t CSPos6200::Units(double amount) const { return devkit::MoneyToUnits(amount, penny != 0); }

bool CSPos6200::Refuse(devkit::Fit fit) {
    m_result = 0;
    lastError = fit == devkit::Fit::Malformed ? kErrFormat : kErrData;
    return false;
}

devkit::Fit CSPos6200::CommandUnits(double amount, int64_t lo) const {
    int64_t units = 0;
    return devkit::SumFits(amount, penny ? 2 : 0, lo, INT32_MAX, units);
}

// A sale's summa and the price its quantity line prints, a discount's size.
devkit::Fit CSPos6200::LineFits(const TicketLineRecord& line) const {
    int64_t units = 0;
    switch (line.operationType) {
    case devkit::kOperationSale:
        if (line.q != 1 && devkit::SumFits(line.price, penny ? 2 : 0, 0, kMaxPrintedPrice, units) != devkit::Fit::Fits)
            return devkit::Fit::Outside;
        return CommandUnits(line.summa, INT32_MIN);
    case devkit::kOperationDiscount: return CommandUnits(std::fabs(line.summa), 0);
    default: return devkit::Fit::Fits;
    }
}

int CSPos6200::Command(const std::string& text) {
    const int r = SendFiscalCommand(text);
    if (r != kPosOk) m_result = r;
    return r;
}

// ---- SEND_PLU -----------------------------------------------------------------------------------

bool CSPos6200::LoadPlu(bool markedOnly) {
    lastError = 0;
    m_result = 0;
    m_recordReady.Reset();
    m_finished = false;
    m_loading = true;
    struct Loading {
        std::atomic<bool>& flag;
        ~Loading() { flag = false; }
    } loading{m_loading};
    if (!SendPending(markedOnly ? "*2;+4;*G;*3;" : "*2;+4;#C;*G;+0;*3;")) {
        m_finished = true;
        return Fail(kPosFailed);
    }
    CSqlManager walker;
    const bool sent = walker.SendOfflinePlu(this, kCapacity, markedOnly);
    m_finished = true;
    if (!sent) {
        m_recordReady.Set();
        if (lastError == kErrData) return false;   // a row refused before it went
        return Fail(kPosFailed);
    }
    // The register's next request gets the end of the list.
    {
        std::lock_guard lock(m_recordLock);
        m_record.reset();
    }
    m_recordConsumed.Reset();
    m_recordReady.Set();
    m_recordConsumed.Wait(RecordTimeout());
    return true;
}

bool CSPos6200::SendPlu(const OfflinePluRecord& plu) {
    if (plu.plu.size() > kLoadCodeWidth) return devkit::RefuseCode(*this, plu.plu);
    // The price is written without a sign: a negative one would load as a huge price.
    if (int64_t units = 0;
        !devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.price, devkit::DigitsField(18), units))
        return devkit::RefuseValue(*this, plu.plu, devkit::GoodsValue::Price);
    m_recordConsumed.Reset();
    {
        std::lock_guard lock(m_recordLock);
        m_record = plu;
    }
    m_recordReady.Set();
    if (m_recordConsumed.Wait(RecordTimeout())) return true;
    m_finished = true;
    m_recordReady.Set();
    m_result = kPosFailed;
    return false;
}

std::string CSPos6200::GoodsProgramAnswer() {
    if (!m_loading) return kNoAnswer;
    const bool ready = m_recordReady.Wait(RecordTimeout());
    std::optional<OfflinePluRecord> record;
    {
        std::lock_guard lock(m_recordLock);
        record = m_record;
        m_record.reset();
    }
    std::string answer = kNoAnswer;
    if (ready && !m_finished && record) {
        answer = Format("%.13s:%llu:%u:%s:%.0f:0:0", record->plu.c_str(),
                        static_cast<unsigned long long>(Units(record->price)), unsigned(record->department),
                        NameField(record->pluName, 30).c_str(), record->discount);
    }
    // Reset before the command thread may hand the next record over.
    m_recordReady.Reset();
    m_recordConsumed.Set();
    return answer;
}

// ---- GET_HISTORY --------------------------------------------------------------------------------

bool CSPos6200::ReadHistory() {
    lastError = 0;
    m_result = 0;
    m_historyDone.Reset();
    // The register's date comes with its greeting.
    if (Greeting().date.empty() && !WakeUp()) {
        m_historyDone.Set();
        return Fail(kPosNoAnswer);
    }
    SysTime day = ParseDateTime(Greeting().date.c_str(), "YYYYMMDD");
    CSqlManager commandSql;
    if (!commandSql.RollbackTicket(eqId, sectionId.c_str(), true, 0, Own()) ||
        !commandSql.DeleteHistory(this, &day, "0", nullptr)) {
        m_historyDone.Set();
        lastError = kErrSql;
        return false;
    }
    if (!SendPending("*2;+2;*B1:999999999999;+0;*3") || !m_historyDone.Wait(HistoryTimeout())) {
        m_historyDone.Set();
        return Fail(kPosFailed);
    }
    return true;
}

std::string CSPos6200::GoodsReportAnswer(std::string_view text) {
    const std::vector<std::string> f = Fields(text);
    if (!sql || !sql->IsConnected()) return kNakText;
    const std::string code = At(f, 2);
    if (code == "*") {
        HistoryRecord close;
        close.ticketNumber = "0";
        close.factoryNumber = Own();
        close.hDate = ParseDateTime(At(f, 3).c_str(), "DDMMYYhhmm");
        const bool ok = sql->UpdateHistory(this, 0, &close, true, false, 0, close.factoryNumber);
        // Signalled after the rows are closed, so the command's caller sees them.
        m_historyDone.Set();
        return ok ? kAckText : kNakText;
    }
    double quantity = Quantity(f, 3);
    double sum = devkit::DecimalFraction(At(f, 4));
    if (penny) sum /= 100;
    PluRecord goods;
    if (!sql->GetPlu(code.c_str(), sectionId.c_str(), &quantity, &goods)) return kNakText;
    const bool known = !goods.plu.empty();
    if (known && !sql->DecreasePluStock(quantity, goods.plu.c_str(), sectionId.c_str())) return kNakText;
    HistoryRecord row;
    row.hDate = LocalNow();
    row.plu = goods.plu;
    row.price = goods.price;
    row.q = quantity;
    row.summa = sum;
    row.department = goods.department;
    row.operatorId = uint8_t(Int(f, 6));
    row.documentType = uint8_t(Int(f, 7));
    row.operationType = devkit::kOperationSale;
    row.factoryNumber = Own();
    row.sFlag = "*";
    if (sql->InsertHistory(this, 0, &row)) return kAckText;
    if (known) sql->DecreasePluStock(-quantity, goods.plu.c_str(), sectionId.c_str());
    return kNakText;
}

// ---- PRINT_TICKET -------------------------------------------------------------------------------

bool CSPos6200::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                            double credit, double card, int& number, std::string& date, std::string& time) {
    lastError = 0;
    m_result = 0;
    m_receiptTotal = 0;
    // Every sum and every row is held against its field before the register is asked.
    for (double sum : {cash, cheque, credit, card})
        if (const devkit::Fit fit = CommandUnits(sum, INT32_MIN); fit != devkit::Fit::Fits) return Refuse(fit);
    CSqlManager commandSql;
    devkit::CTicketLines lines;
    if (!lines.Read(commandSql, *this, password, documentType)) return false;
    for (const TicketLineRecord& line : lines.Lines())
        if (const devkit::Fit fit = LineFits(line); fit != devkit::Fit::Fits) return Refuse(fit);
    if (!WakeUp()) return Fail(kPosNoAnswer);
    auto fr = [&] { return static_cast<CFRDispatcher*>(GetDispatcher('D', 1)); };
    if (Command("%S%") != kPosOk) return Fail(m_result);
    const int lastNumber = fr()->answerNumber;
    if (fr()->answerFlag != 0 && Command("%SK") != kPosOk) return Fail(m_result);
    if (Command("*2;+1;*3;") != kPosOk || Command("%S!") != kPosOk) return Fail(m_result);
    NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    auto cancel = [&] {
        const int failed = m_result;
        SendFiscalCommand("%SK");
        NotifyLinked(kNoticeVoid, nullptr);
        return Fail(failed ? failed : kPosFailed);
    };
    if (!lines.Print(*this)) return cancel();
    const struct {
        double amount;
        const char* format;
        bool onlyPositive;
    } payments[] = {{card, "%%S%lld@4C", true}, {credit, "%%S%lld@3C", false}, {cheque, "%%S%lld@2C", false},
                    {cash, "%%S%lld@1C", false}};
    for (const auto& p : payments) {
        if (p.onlyPositive ? p.amount <= 0 : p.amount == 0) continue;
        if (Command(Format(p.format, static_cast<long long>(Units(p.amount)))) != kPosOk) return cancel();
    }
    WakeUp();
    const bool stateRead = SendFiscalCommand("%S%") == kPosOk;
    if (stateRead && fr()->answerFlag != 0) {
        SendFiscalCommand("%SK");
        NotifyLinked(kNoticeVoid, nullptr);
        return Fail(kPosFailed);
    }
    // Without the state the new number is unknown: the receipt is closed under the last known one.
    number = stateRead ? fr()->answerNumber.load() : 0;
    date = stateRead ? std::string(CutTo(Greeting().date, 8)) : std::string();
    time.clear();
    const std::array<double, 4> sums = devkit::PaymentRowSums(m_receiptTotal, cheque, credit, card, documentType);
    for (size_t type = 0; type < sums.size(); ++type) {
        if (sums[type] <= 0) continue;
        HistoryRecord pay;
        pay.hDate = LocalNow();
        pay.operationType = devkit::kOperationPayment;
        pay.paymentType = uint8_t(type);
        pay.summa = sums[type];
        pay.factoryNumber = Own();
        pay.sFlag = "*";
        commandSql.InsertHistory(this, devkit::kNoticePayment, &pay);
    }
    HistoryRecord close;
    close.hDate = ParseDateTime((Greeting().date + Greeting().time).c_str(), "YYYYMMDDhh:mm");
    close.ticketNumber = Format("%d", stateRead ? number : lastNumber);
    close.factoryNumber = Own();
    commandSql.UpdateHistory(this, devkit::kNoticeReceiptClosed, &close, true, false, 0, close.factoryNumber);
    commandSql.DeleteTicket(this);
    return true;
}

bool CSPos6200::PrintTicketLine(const TicketLineRecord& line) {
    if (!line.connection) return false;
    if (const devkit::Fit fit = LineFits(line); fit != devkit::Fit::Fits) return Refuse(fit);
    int notify = 0;
    switch (line.operationType) {
    case 0: return PrintFiscalText(CommandText(line.pluName)) == kPosOk || Fail(m_result ? m_result : kPosFailed);
    case devkit::kOperationSale: {
        notify = devkit::kNoticeSale;
        m_receiptTotal += line.summa;
        if (line.q != 1) {
            const std::string q = devkit::QuantityText(line.q) +
                                  Format(" X %llu", static_cast<unsigned long long>(Units(line.price)));
            if (Command(Format("%%S$%-.30s$%s", q.c_str(), "a")) != kPosOk) return false;
        }
        if (Command(Format("%%S%lld@$%-.30s$%uR", static_cast<long long>(Units(line.summa)),
                           CommandText(line.pluName).c_str(), unsigned(line.department))) != kPosOk)
            return false;
        break;
    }
    case devkit::kOperationDiscount:
        notify = devkit::kNoticeDiscount;
        m_receiptTotal += line.summa;
        if (Command(Format("%%S%lld@$%-.30s$3M", static_cast<long long>(Units(std::fabs(line.summa))),
                           CommandText(line.pluName).c_str())) != kPosOk)
            return false;
        break;
    default: break;
    }
    HistoryRecord row;
    row.hDate = LocalNow();
    row.plu = line.plu;
    row.operationType = line.operationType;
    row.department = line.department;
    row.price = line.price;
    row.q = line.q;
    row.summa = line.summa;
    row.factoryNumber = Own();
    row.sFlag = "*";
    line.connection->InsertHistory(this, notify, &row);
    return true;
}

// ---- SERVICE and GET_INFO -----------------------------------------------------------------------

bool CSPos6200::Service(const std::string& command, std::string& answer, size_t answerSize) {
    lastError = 0;
    m_result = 0;
    answer.clear();
    auto starts = [&](const char* prefix) { return command.rfind(prefix, 0) == 0; };
    // The numbers are read and held against their fields before the register is woken.
    const size_t colon = command.find(':');
    devkit::CCommandFields fields(colon == std::string::npos ? std::string() : command.substr(colon + 1));
    std::vector<std::string> commands;
    if (starts("X_REPORT:") || starts("Z_REPORT:")) {
        const bool x = starts("X_REPORT:");
        const long long type = fields.Whole(1, LLONG_MIN, LLONG_MAX, 0);
        if (!fields.Fits()) return Refuse(fields.Fault());
        if (type != 0) return ICashReg::Service(command, answer, answerSize);
        commands = {x ? "*2;+2;#S49:48:101;*3;" : "*2;+3;#Z;*3;"};
    } else if (starts("CASH_IN:") || starts("CASH_OUT:")) {
        const bool in = starts("CASH_IN:");
        const long long units = fields.Units(1, penny ? 2 : 0, INT32_MIN, INT32_MAX);
        if (!fields.Fits()) return Refuse(fields.Fault());
        commands = {"*2;+1;*3;", in ? Format("%%SY%lld@1CY", units) : Format("%%SZ%lld@1CZ", units)};
    } else {
        return ICashReg::Service(command, answer, answerSize);
    }
    if (!WakeUp()) return Fail(kPosNoAnswer);
    for (const std::string& c : commands)
        if (Command(c) != kPosOk) return Fail(m_result);
    return true;
}

void CSPos6200::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    if (!LinkUsable() || !WakeUp()) return;
    info = size ? std::string(CutTo(RegisterIdentity(), size - 1)) : std::string();
    flag = 1;
}

// ---- online answers -----------------------------------------------------------------------------

std::string CSPos6200::HelloAnswer() {
    const std::string identity = Identity();
    // Who greets decides the conversation it goes on with. One without a number is served without a
    // past: it is told nothing another register is owed.
    m_talk.Answered(WholeIdentity());
    m_settle.Heard(identity);
    // Every 61st greeting asks the register for its hour.
    {
        auto talk = Talk().Lock();
        if (!identity.empty()) talk->identity = identity;
        if (++talk->hellos < 61) return kDone;
        talk->hellos = 0;
    }
    return "0;*2;#H;*3;";
}

std::string CSPos6200::RegisterIdentity() const { return Talk().Lock()->identity; }

// The register's number as its rows carry it, stored and kept to alike.
std::string CSPos6200::Own() const { return m_settle.RowNumber(RegisterIdentity()); }

void CSPos6200::SettleBeforeRows() { m_settle.BeforeRows(); }

// Only a receipt's rows: a cash in or out stays open until the register's cash check, whatever
// receipts come between. A register without a number is one register: its rows are those without
// one.
bool CSPos6200::SettleLeftReceipt() {
    const std::string own = Own();
    if (!sql) return true;
    HistoryRecord last;
    bool none = false;
    if (!sql->GetLastHistoryRow(eqId, own, &last, &none)) return none;
    if (last.factoryNumber != own || (last.sFlag != "+" && last.sFlag != "*") ||
        last.operationType == devkit::kOperationCash)
        return true;
    return m_settle.LeftBehind(RegisterIdentity());
}

double CSPos6200::GoodsDiscount(const PluRecord& plu) const {
    if (plu.discount == 0 && !plu.noDiscount) {
        auto talk = Talk().Lock();
        if (talk->client) return talk->client->discount;
    }
    return plu.discount;
}

std::string CSPos6200::GoodsAnswer(std::string_view text) {
    const std::vector<std::string> f = Fields(text);
    const std::string code = At(f, 0);
    double quantity = Quantity(f, 1);
    PluRecord goods;
    if (!sql || !sql->IsConnected() || !sql->GetPlu(code.c_str(), sectionId.c_str(), &quantity, &goods) ||
        goods.plu.empty())
        return kNoAnswer;
    // The price is written without a sign: a negative one would read as a huge price.
    int64_t units = 0;
    if (goods.found &&
        !devkit::GoodsMoney(*this, goods.plu, devkit::GoodsValue::Price, goods.salePrice, devkit::DigitsField(18), units))
        return kNoAnswer;
    const std::string price = Format("%lld", static_cast<long long>(units));
    const double discount = m_model.goodsDiscount ? GoodsDiscount(goods) : 0;
    return Format("%.18s:%s:%d:%s:%.0f:0:0", code.c_str(), price.c_str(), int(goods.department),
                  NameField(goods.pluName, 30).c_str(), discount);
}

std::string CSPos6200::CustomerAnswer(std::string_view text) {
    Talk().Lock()->client.reset();
    const std::vector<std::string> f = Fields(text);
    const std::string code(CutTo(At(f, 0), 18));
    ClientRecord client;
    if (!sql || !sql->IsConnected() || !sql->GetClient(code.c_str(), &client, nullptr)) return kNoAnswer;
    Talk().Lock()->client = client;
    const std::string name = NameField(client.clientName, 60);
    const std::string first(CutTo(name, 30));
    const std::string rest = name.size() > 30 ? name.substr(30) : std::string();
    const double credit = std::max(0.0, client.credit);
    return Format("%-.12s:%s:%s:0:0:0:%llu:1", code.c_str(), first.c_str(), rest.c_str(),
                  static_cast<unsigned long long>(Units(credit)));
}

std::string CSPos6200::EndTicketAnswer() {
    const bool running = PaymentRuns();
    auto talk = Talk().Lock();
    talk->client.reset();
    talk->cardCheque.reset();
    // A payment's outcome the register never took belongs to the receipt that ends here.
    if (!running && talk->outcome && talk->outcome->operation == devkit::kPaySale) talk->outcome.reset();
    return kDone;
}

std::string CSPos6200::PaymentAnswer(std::string_view text) {
    const std::vector<std::string> f = Fields(text);
    const long kind = Int(f, 0);
    double amount = devkit::DecimalFraction(At(f, 1));
    if (penny) amount /= 100;
    {
        // The register repeats the payment message after the card cheque: the flag answers that
        // payment only (also when the device was made again meanwhile); any other request clears
        // it. While the register has not taken the payment's outcome, the flag waits with it.
        auto talk = Talk().Lock();
        if (paymTermId == 0 || kind != 3) {
            talk->cardCheque.reset();
            return kDone;
        }
        if (talk->cardCheque && !talk->outcome) {
            const bool repeat = devkit::SameMoney(*talk->cardCheque, amount);
            talk->cardCheque.reset();
            if (repeat) return kDone;
        }
    }
    Pos6200PaymentJob job{devkit::kPaySale, amount, "", amount};
    if (m_roundingStep != 0) job.amount = RoundToStep(int(RoundMode::Down), amount, m_roundingStep);
    return AskPayment(std::move(job)) == Asked::Started ? kInsertCard : kTerminalInitError;
}

std::string CSPos6200::TerminalDayAnswer() {
    if (paymTermId == 0) return kDone;
    return AskPayment({devkit::kPayCloseDay, 0, "", 0}) == Asked::Started ? "0;*1;<ЗАКРЫТИЕ БИЗНЕС-ДНЯ;"
                                                                          : "0;<ОШИБКА ИНИЦИАЛИЗ. БТ;";
}

std::string CSPos6200::FunctionAnswer(std::string_view text) {
    const std::vector<std::string> f = Fields(text);
    const long key = Int(f, 0);
    const std::string argument(CutTo(At(f, 1), 20));
    if (key > 9 || key < 0) return kDone;
    if (key == 9) {
        if (argument.size() == 4)
            return Format("0;*2;#S3:%u:%u:%u:%u:140;*3;", unsigned(uint8_t(argument[0])), unsigned(uint8_t(argument[1])),
                          unsigned(uint8_t(argument[2])), unsigned(uint8_t(argument[3])));
        if (argument.size() == 2)
            return Format("0;*2;#S3:48:140:%u:%u:105;*3;", unsigned(uint8_t(argument[0])), unsigned(uint8_t(argument[1])));
        return "0;*2;#S3:48:140;*3;";
    }
    if (key != 0 && key != 1 && key != 3) return kDone;
    if (paymTermId == 0) return kDone;
    if (PaymentRuns()) return kTerminalInitError;
    Pos6200PaymentJob job;
    if (key == 0) {
        HistoryRecord row;
        bool found = false;
        if (argument.empty()) {
            job.operation = devkit::kPayCancel;
            found = sql && sql->GetLastHistoryRow(paymTermId, &row) && row.summa > 0 && Today(row.hDate);
        } else {
            job.operation = devkit::kPayCancelByCode;
            row.ticketNumber = argument;
            row.hDate = LocalNow();
            found = sql && sql->FindHistoryRow(paymTermId, &row) && !row.ticketNumber.empty();
        }
        if (!found) return "0;*4;<НЕТ ОПЕР. ДЛЯ ОТМЕНЫ;";
        job.amount = job.asked = row.summa;
        job.text = std::string(CutTo(row.ticketNumber, 20));
    } else if (key == 1) {
        job.operation = devkit::kPayService;
        job.text = argument;
    } else {
        job.operation = devkit::kPayCloseDay;
    }
    if (AskPayment(std::move(job)) != Asked::Started) return kTerminalInitError;
    return key == 3 ? "0;*4;*1;<ЗАКРЫТИЕ БИЗНЕС-ДНЯ;" : kInsertCard;
}

std::string CSPos6200::SaleDiscountAnswer(std::string_view text) {
    if (!text.empty() && text[0] == ':') return kDone;
    const std::vector<std::string> f = Fields(text);
    const std::string code(CutTo(At(f, 0), 18));
    double quantity = Quantity(f, 3);
    if (code.empty() || quantity == 0) return kDone;
    PluRecord goods;
    if (!sql || !sql->IsConnected() || !sql->GetPlu(code.c_str(), sectionId.c_str(), &quantity, &goods) ||
        goods.plu.empty())
        return kDone;
    const double discount = GoodsDiscount(goods);
    if (discount == 0) return kDone;
    // The discount typed on the register's keyboard: digit codes, 43 for the point, then the key.
    const std::string digits = Format("%.2f", std::fabs(discount));
    std::string answer = "0;*2;#S";
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i) answer += ':';
        answer += digits[i] == '.' ? std::string("43") : Format("%d", int(uint8_t(digits[i])));
    }
    answer += discount < 0 ? ":41;" : ":45;";
    return answer + "*3;";
}

// ---- card payments ------------------------------------------------------------------------------

bool CSPos6200::PaymentRuns() const {
    // A work of the device before on this line may still write its outcome.
    if (m_payment.Running()) return true;
    const auto talk = Talk();
    return talk->WorkRunning() && talk.Lock()->paying;
}

CSPos6200::Asked CSPos6200::AskPayment(Pos6200PaymentJob job) {
    if (PaymentRuns()) return Asked::Busy;
    const auto again = [&job](const Pos6200Outcome& o) {
        return o.operation == job.operation && o.text == job.text && devkit::SameMoney(o.asked, job.asked);
    };
    const bool another = [&] {
        auto talk = Talk().Lock();
        return talk->Owed() && !again(*talk->outcome);
    }();
    // Asked on another line than an approval owed, it may be another register's operation: it goes
    // on with one of its own, the approval with the line it was asked on.
    if (another) m_talk.PartFromOwed();
    std::optional<double> dropped;
    {
        auto talk = Talk().Lock();
        if (talk->outcome) {
            // The register asks for something else: it has moved on from that outcome.
            if (again(*talk->outcome)) {
                job.operation = Pos6200PaymentJob::kDeliverOnly;
            } else {
                // An approval it never took leaves the card charged.
                if (talk->cardCheque) dropped = talk->outcome->asked;
                talk->outcome.reset();
                talk->cardCheque.reset();
            }
        }
    }
    if (dropped) LogApprovalDropped(eqId, *dropped);
    return StartPayment(std::move(job)) ? Asked::Started : Asked::Failed;
}

bool CSPos6200::StartPayment(Pos6200PaymentJob job) {
    if (m_stopping) return false;
    const std::shared_ptr<IConversation> held = m_talk.Get();
    CPos6200Talk& talk = static_cast<CPos6200Talk&>(*held);
    talk.Lock()->paying = true;
    // A device that is ending starts none (the register is told the terminal is busy).
    const bool started = m_payment.Start(requestsInHand, held, [this, &talk, job = std::move(job)] {
        struct Done {
            CPos6200Talk& talk;
            ~Done() { talk.Lock()->paying = false; }
        } done{talk};
        if (job.operation != Pos6200PaymentJob::kDeliverOnly) RunPayment(talk, job);
        Deliver(talk);
    });
    if (!started) talk.Lock()->paying = false;
    return started;
}

void CSPos6200::RunPayment(CPos6200Talk& talk, const Pos6200PaymentJob& job) {
    // The answer that started the payment goes out first.
    if (!idle.Wait(BusyTimeout()) || m_stopping) return;
    const devkit::CardPayment p = devkit::AskLinkedTerminal(*this, job.operation, job.amount, job.text);
    Pos6200Outcome outcome{job.operation, job.asked, job.text, {}, false, eqId};
    if (!p.found) {
        outcome.texts = {"<ОШИБКА ОПРЕДЕЛЕН. БТ;*3;"};
    } else if (!p.ok) {
        const std::string refusal =
            p.resultCode != 0 ? Format("ОТКАЗАНО. КОД %d", p.resultCode) : std::string("ОШИБКА.");
        outcome.texts = {Upper1251(Format(">%-20.20s;<%-20.20s;*3;", refusal.c_str(), CommandText(p.error).c_str()))};
    } else {
        const bool cheque = p.copies > 0 && !p.slip.empty();
        std::vector<std::string>& texts = outcome.texts;
        switch (job.operation) {
        case devkit::kPaySale: texts.push_back(cheque ? "#S104;<ПЕЧАТЬ КАРТ-ЧЕКА;" : "#S104;<СПАСИБО;*3;"); break;
        case devkit::kPayCloseDay: texts.push_back(cheque ? "<ПЕЧАТЬ РЕЕСТРА ЧЕКОВ;" : "< ;*3;"); break;
        default: texts.push_back(cheque ? "<ПЕЧАТЬ КАРТ-ЧЕКА;" : "<СПАСИБО;*3;"); break;
        }
        if (cheque) {
            std::vector<std::string> lines;
            for (size_t start = 0; start < p.slip.size();) {
                size_t end = p.slip.find("\r\n", start);
                if (end == std::string::npos) end = p.slip.size();
                lines.push_back(p.slip.substr(start, end - start));
                start = end + 2;
            }
            for (int copy = 0; copy < p.copies; ++copy) {
                for (const std::string& l : lines) texts.push_back(Format("$%.100s;", CommandText(l).c_str()));
                texts.push_back(m_model.cutCheque ? "*6;" : "$;$;$;$;$;$;$;");
            }
            texts.push_back(job.operation == devkit::kPayCloseDay ? "<БИЗНЕС-ДЕНЬ ЗАКРЫТ;*3;" : "<СПАСИБО;*3;");
        }
    }
    // The flag and the texts are one step: the payment repeated after them starts nothing.
    auto state = talk.Lock();
    if (job.operation == devkit::kPaySale && p.found && p.ok) state->cardCheque = job.asked;
    state->outcome = std::move(outcome);
}

void CSPos6200::Deliver(CPos6200Talk& talk) {
    for (;;) {
        std::string text;
        bool last = false;
        {
            auto state = talk.Lock();
            if (!state->outcome) return;
            if (state->outcome->texts.empty()) {
                state->outcome.reset();
                return;
            }
            text = state->outcome->texts.front();
            last = state->outcome->texts.size() == 1;
        }
        // The text leaves the outcome as the register acknowledges it, on the port thread: the
        // repeat of the payment that follows the last one at once finds the outcome taken.
        const bool taken = SendPending(text, [&talk, text] {
            auto state = talk.Lock();
            if (!state->outcome || state->outcome->texts.empty() || state->outcome->texts.front() != text) return;
            state->outcome->texts.erase(state->outcome->texts.begin());
            if (state->outcome->texts.empty()) state->outcome.reset();
        });
        if (taken) {
            if (last) FaultPoint("pos6200.told");   // a test speaks before this work goes on
            continue;
        }
        {
            auto state = talk.Lock();
            if (!state->outcome || state->outcome->texts.empty() || state->outcome->texts.front() != text) return;
            // The device ended and its line was closed under the texts: the device made next
            // brings them. Otherwise the register did not take one (it is silent, or its line
            // failed): they wait for it to say the same request again, and are never sent for
            // another.
            if (requestsInHand.Closed() || m_stopping) return;
            state->outcome->lineFailed = true;
        }
        FaultPoint("pos6200.kept");   // a test sees the outcome kept for the register's return
        return;
    }
}

void CSPos6200::OnTimeout() {
    CPos6200::OnTimeout();
    if (m_stopping) return;
    bool bring = false, print = false;
    {
        auto talk = Talk().Lock();
        bring = talk->outcome && !talk->outcome->lineFailed;
        for (bool due : talk->printersDue) print = print || due;
    }
    // The device before ended while its register waited for these texts on this line.
    if (bring && !LinkDown() && !PaymentRuns()) StartPayment({Pos6200PaymentJob::kDeliverOnly, 0, "", 0});
    if (print) StartPrinting();
}

// ---- the conversation ---------------------------------------------------------------------------

bool Pos6200State::InTheMiddle() const {
    const Pos6200Journal& j = journal;
    const auto any = [](const std::array<bool, kPos6200Printers>& a) {
        return std::find(a.begin(), a.end(), true) != a.end();
    };
    // The journal's key only spots a repeat, and a client looked up outside a receipt is asked for
    // again; the rest is a receipt or an operation under way.
    return cardCheque || outcome || any(printersDue) || j.operatorId != 0 || j.document != 0 || j.defaultDocument ||
           !j.clientCode.empty() || any(j.printerUsed);
}

// ---- linked printers ----------------------------------------------------------------------------

void CSPos6200::SignalPrinter(size_t i) {
    if (m_printerIds[i] == 0) return;
    Talk().Lock()->printersDue[i] = true;
    StartPrinting();
}

void CSPos6200::StartPrinting() {
    // One that runs prints what is due; one that ends as a document comes due leaves it to the
    // next quiet period. A device that is ending leaves its documents to the device made next.
    if (m_stopping) return;
    const std::shared_ptr<IConversation> held = m_talk.Get();
    m_printing.Start(requestsInHand, held, [this, &talk = static_cast<CPos6200Talk&>(*held)] { PrintDue(talk); });
}

void CSPos6200::PrintDue(CPos6200Talk& talk) {
    for (size_t i = 0; i < kPrinters; ++i) {
        {
            auto state = talk.Lock();
            if (!state->printersDue[i]) continue;
            state->printersDue[i] = false;
        }
        const int id = m_printerIds[i];
        if (id == 0) continue;
        RunGuarded(m_model.threadPrefix, [&] {
            if (std::shared_ptr<CEqEnum> table = EqEnum()) {
                int number = 0;
                std::string date, time;
                table->PrintTicket(id, "", 0, 0, 0, 0, 0, number, date, time, -1);
            }
        });
    }
}
