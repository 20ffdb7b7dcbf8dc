#include "server/registers/lota/s_lota.h"

#include <cmath>
#include <utility>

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
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/sql/server_sql_flags.h"
#include "server/sql/sql_records.h"

namespace {

// Notices to a linked video terminal.
constexpr int kNoticeReceiptBegins = devkit::kNoticeReceiptOpen;
constexpr int kNoticeLine = devkit::kNoticeSale;
constexpr int kNoticePayment = devkit::kNoticePayment;
constexpr int kNoticeCancelled = devkit::kNoticeReceiptCancelled;
constexpr int kNoticeClosed = devkit::kNoticeReceiptClosed;

constexpr uint8_t kDocumentReturn = 1;
constexpr uint8_t kDocumentService = 2;
constexpr size_t kClientCodeWidth = 13;
constexpr size_t kAmountBytes = 7;
constexpr int64_t kMaxAmount = MaxOfBits(56);   // a sale's quantity, price and sum: 7 bytes, unsigned

// The register's tokens are its address OR 0xF0 and OR 0xE0: an address above four bits would be
// another register's token.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const auto address = uint8_t(settings.Within(EqNetNumberLabel(row.eqType), row.netNumber, 0, MaxOfBits(4)));
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSLadoga>(row.eqId, row.sectionId.c_str(), penny, row.mode, address, row.lockNal);
}
CDeviceRegistrar g_registrar(CSLadoga::kEqType, Make);

// The receipt total's kinds: payments (with their payment type) and cash operations.
struct ItogKind {
    bool payment;
    uint8_t paymentType;
    bool negate;
};

ItogKind KindOf(uint8_t kind) {
    switch (kind) {
    case 1: return {true, 0, false};
    case 2: return {true, 0, true};
    case 3: return {false, 0, true};
    case 4: return {true, 1, false};
    case 5: return {false, 0, false};
    case 6: return {true, 6, false};
    case 7: return {true, 0, true};
    default: return {true, kind, false};
    }
}

std::string ShiftTicket(uint16_t shift) { return Format("Z%d", int(shift)); }

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

CSLadogaPluDispatcher::CSLadogaPluDispatcher(CSLadoga* device) : CLadogaPluDispatcher(device), m_device(device) {}
int CSLadogaPluDispatcher::Lookup() { return m_device->LookupGoods(*this); }

CSLadogaClientDispatcher::CSLadogaClientDispatcher(CSLadoga* device)
    : CLadogaClientDispatcher(device), m_device(device) {}
int CSLadogaClientDispatcher::Lookup() { return m_device->LookupClient(*this); }

CSLadogaHistoryDispatcher::CSLadogaHistoryDispatcher(CSLadoga* device)
    : CLadogaHistoryDispatcher(device), m_device(device) {}

void CSLadogaHistoryDispatcher::Acknowledge(std::string_view data) {
    owner->SendFrame(std::string(1, char(m_device->SaleAcknowledgement(data))));
}

bool CSLadogaHistoryDispatcher::Dispatch(std::string_view data) {
    if (data.size() < 2 || m_device->HoldUntilAnswered(data)) return false;
    CLadogaHistoryDispatcher::Dispatch(data);
    return m_device->StoreSaleRecord(*this);
}

CSLadogaItogDispatcher::CSLadogaItogDispatcher(CSLadoga* device) : CLadogaItogDispatcher(device), m_device(device) {}

bool CSLadogaItogDispatcher::Dispatch(std::string_view data) {
    if (m_device->HoldUntilAnswered(data)) return false;
    CLadogaItogDispatcher::Dispatch(data);
    return m_device->StoreReceiptTotal(*this);
}

// ---- device -------------------------------------------------------------------------------------

CSLadoga::CSLadoga(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber, uint8_t lockNal)
    : ICashReg(eqId, sectionId, penny, eqMode), CLadoga(m_port, eqMode == kModeOnLine, netNumber),
      m_lockNalOnline(eqMode == kModeOnLine && lockNal != 0) {
    // On-line the register sends its records unasked: what reaches the line once this device reads
    // no more (a record's first bytes, as its row is rebuilt) goes to the device made next, which
    // completes the frame, rather than being dropped and said again after the register's time-out.
    m_port.takesUnasked = online;
    pluDispatcher = std::make_unique<CSLadogaPluDispatcher>(this);
    historyDispatcher = std::make_unique<CSLadogaHistoryDispatcher>(this);
    itogDispatcher = std::make_unique<CSLadogaItogDispatcher>(this);
    clientDispatcher = std::make_unique<CSLadogaClientDispatcher>(this);
}

// What the register reported before it said who it is was acknowledged: it is stored, once the
// port thread can deliver nothing more, without a number, since the register never told this
// device who it is (had it answered, they were stored as its own then).
CSLadoga::~CSLadoga() {
    m_port.Close();
    std::lock_guard lock(m_lock);
    m_ended = true;
    ServeHeld();
}

void CSLadoga::TakeOver(const LineSeat& seat) {
    m_talk.Seat(seat);
    // A frame the register had begun belongs to the line: the device before on it held its start.
    if (const auto last = m_talk.LastOnLine(true)) {
        const std::string frame = last->Lock()->frame;
        if (!frame.empty()) ResumeFrame(frame);
    }
}

void CSLadoga::LineChanged(const LineSeat& seat) {
    m_talk.Reseat(seat);
    std::lock_guard lock(m_lock);
    infoDispatcher->Reset();
}

void CSLadoga::KeepFrame(const std::string& bytes) { Talk().Lock()->frame = bytes; }

std::string CSLadoga::GetName() { return "КСА \"Лота\""; }

void CSLadoga::OnError(const char* text) { LogError(text ? text : ""); }

void CSLadoga::LogError(const std::string& text) {
    LogPrint("[Лота (%s)] %s", FactoryNumber().c_str(), text.c_str());
}

std::string CSLadoga::GetErrorText() {
    if (lastError <= 0) return ICashReg::GetErrorText();
    return GetResultText(lastError);
}

bool CSLadoga::Fail(int result) {
    lastError = result;
    LogError(GetResultText(result));
    return false;
}

void CSLadoga::SetFactoryNumber(const std::string& given) {
    // Padding is no part of the number; zeros are none.
    const std::string number = NormalIdentity(given);
    m_talk.Answered(number);
    {
        auto talk = Talk().Lock();
        talk->factoryNumber = number;
        // The frame this answer ended is whole; what the line holds past it is kept anew.
        talk->frame.clear();
    }
    // Before the held records are stored, which are this register's.
    m_settle.Heard(number);
    ServeHeld();
}

// A register that does not answer the question of its number, or reports and then goes quiet
// before it could be asked, is served as one without a past; it is asked again at its next poll.
void CSLadoga::Unanswered(bool asked) {
    if (!online || m_talk.Heard() || (!asked && m_held.empty())) return;
    SetFactoryNumber("");
}

bool CSLadoga::HoldUntilAnswered(std::string_view message) {
    if (m_ended || m_talk.Heard()) return false;
    m_held.emplace_back(message);
    // Asked at the next poll, also when another device took this register's conversation.
    numberPending = true;
    return true;
}

void CSLadoga::ServeHeld() {
    for (const std::string& message : std::exchange(m_held, {})) {
        if (devkit::Byte(message, 0) == kLotaClientNumber) {
            Talk().Lock()->clientCode = message.substr(1);
        } else if (ILadogaDispatcher* d = GetDispatcher(devkit::Byte(message, 0))) {
            d->Dispatch(message);
        }
    }
}

// Each device asks its register once, though a number is kept: the register may have been
// replaced since.
bool CSLadoga::CheckIdentity() {
    if (m_talk.Heard() && !FactoryNumber().empty()) return true;
    const int r = RequestInfo();
    return r == kLotaOk || Fail(r);
}

// ---- SEND_PLU and GET_HISTORY -------------------------------------------------------------------

bool CSLadoga::LoadPlu(bool markedOnly) {
    lastError = 0;
    if (!CheckIdentity()) return false;
    m_historyMode = false;
    CSqlManager walker;
    return walker.SendOfflinePlu(this, kCapacity, markedOnly);
}

bool CSLadoga::SendPlu(const OfflinePluRecord& plu) {
    return m_historyMode ? ReadCounters(plu) : WriteGoods(plu);
}

bool CSLadoga::WriteGoods(const OfflinePluRecord& plu) {
    if (!devkit::CodeFitsBits(plu.plu, kLotaCodeBits)) return devkit::RefuseCode(*this, plu.plu);
    int64_t price = 0;
    if (!devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.price, {0, kMaxAmount}, price))
        return devkit::RefuseValue(*this, plu.plu, devkit::GoodsValue::Price);
    const int r = WriteItem(uint16_t(plu.npp), plu.plu, plu.pluName, price, penny ? 2 : 0, plu.department);
    return r == kLotaOk || Fail(r);
}

bool CSLadoga::ReadHistory() {
    lastError = 0;
    const int r = RequestInfo();
    if (r != kLotaOk) return Fail(r);
    // The rows replaced, and those written, are the shift's the register has just told: an answer
    // to another request taken for the status (one that came after its time-out) tells no shift,
    // and a day that is no date would match none of the shift's rows and date none of the new.
    uint16_t shift = 0;
    std::string date;
    if (!AnsweredShift(shift, date)) return Fail(kLotaNoAnswer);
    const SysTime day = ParseDateTime(date.c_str(), "YYYYMMDD");
    if (!IsCalendarDate(day.year, day.month, day.day)) {
        lastError = kErrData;
        LogError(Format("Дата смены \"%s\" не является датой: история не прочитана", date.c_str()));
        return false;
    }
    m_historyMode = true;
    m_historyTicket = ShiftTicket(shift);
    m_historyDay = day;
    CSqlManager walker;
    if (!walker.DeleteHistory(this, &m_historyDay, m_historyTicket.c_str(), nullptr)) {
        lastError = kErrSql;
        return false;
    }
    m_historySql = std::make_unique<CSqlManager>();
    // Reading the counters loads nothing: the goods marks stay for the next load.
    const bool done = walker.SendOfflinePlu(this, kCapacity, false, false);
    m_historySql.reset();
    return done;
}

bool CSLadoga::ReadCounters(const OfflinePluRecord& plu) {
    LotaItem item;
    const int r = ReadItem(uint16_t(plu.npp), item);
    if (r != kLotaOk) return Fail(r);
    if (!m_historySql) return false;
    if (item.quantity == 0) return true;
    HistoryRecord row;
    row.hDate = m_historyDay;
    const SysTime now = LocalNow();
    row.hDate.hour = now.hour;
    row.hDate.minute = now.minute;
    row.plu = item.code;
    row.price = item.price;
    row.q = item.quantity;
    row.summa = item.price * item.quantity;
    row.department = item.department;
    row.operatorId = 1;
    row.ticketNumber = m_historyTicket;
    row.factoryNumber = Own();
    row.operationType = devkit::kOperationSale;
    if (m_historySql->InsertHistory(this, 0, &row)) return true;
    lastError = kErrSql;
    return false;
}

// ---- PRINT_TICKET -------------------------------------------------------------------------------

// A sale line as the register takes it: a goods code of 48 bits, and 7 bytes without sign each of
// its quantity (thousandths, cut as the register reads them), price and sum.
bool CSLadoga::LineFits(const TicketLineRecord& line) {
    if (line.operationType != devkit::kOperationSale) return true;
    if (!devkit::CodeFitsBits(line.plu, kLotaCodeBits)) return devkit::RefuseCode(*this, line.plu);
    int64_t units = 0;
    const int decimals = penny ? 2 : 0;
    const bool fits = line.q >= 0 && line.q * 1000 < double(kMaxAmount) &&
                      devkit::SumFits(line.price, decimals, 0, kMaxAmount, units) == devkit::Fit::Fits &&
                      devkit::SumFits(line.summa, decimals, 0, kMaxAmount, units) == devkit::Fit::Fits;
    if (!fits) lastError = kErrData;
    return fits;
}

bool CSLadoga::PrintTicket(const std::string& password, uint8_t documentType, double, double, double, double,
                           int& number, std::string& date, std::string& time) {
    lastError = 0;
    if (documentType != 0) {
        lastError = kErrData;
        return false;
    }
    // The rows are read and held against their fields before the register hears of the receipt.
    CSqlManager commandSql;
    devkit::CTicketLines lines;
    if (!lines.Read(commandSql, *this, password, 0)) return false;
    for (const TicketLineRecord& line : lines.Lines())
        if (!LineFits(line)) return false;
    if (!CheckIdentity()) return false;
    NotifyLinked(kNoticeReceiptBegins, nullptr);
    if (!lines.Print(*this)) {
        commandSql.DeleteTicket(this);
        NotifyLinked(kNoticeCancelled, nullptr);
        return false;
    }
    LotaReceipt receipt;
    int result = LastReceipt(receipt);
    // Online the register reports the closed receipt with its total on the way.
    if (online && result == kLotaOk) receipt = LastItog();
    if (result != kLotaOk) receipt.number = 0;
    lastError = result;
    commandSql.DeleteTicket(this);
    number = int(receipt.number);
    if (receipt.date.size() == 8) date = receipt.date.substr(6, 2) + "." + receipt.date.substr(4, 2) + "." + receipt.date.substr(0, 4);
    if (receipt.time.size() == 4) time = receipt.time.substr(0, 2) + ":" + receipt.time.substr(2, 2);
    // Rows are closed only under a receipt the register really closed; otherwise they stay
    // flagged for the next receipt, as after a failed line.
    if (!online && result == kLotaOk) {
        HistoryRecord close;
        close.hDate = ParseDateTime((receipt.date + receipt.time).c_str(), "YYYYMMDDhhmm");
        close.operatorId = receipt.operatorNo;
        close.ticketNumber = Format("%d", number);
        commandSql.UpdateHistory(this, kNoticeClosed, &close, true, false, 0, Own());
    }
    if (result != kLotaOk) LogError(GetResultText(result));
    return lastError == 0;
}

bool CSLadoga::PrintTicketLine(const TicketLineRecord& line) {
    if (!line.connection || !LineFits(line)) return false;
    if (line.operationType == 0) return true;
    if (line.operationType == devkit::kOperationDiscount) {
        lastError = kErrData;
        return false;
    }
    const int r = RegisterSale(line.department, line.plu, line.pluName, penny != 0, line.q, line.price, line.summa);
    if (r != kLotaOk) {
        lastError = r;
        return false;
    }
    HistoryRecord row;
    row.plu = line.plu;
    row.factoryNumber = Own();
    row.price = line.price;
    row.q = line.q;
    row.summa = line.summa;
    row.department = line.department;
    row.operationType = devkit::kOperationSale;
    row.sFlag = "*";
    line.connection->InsertHistory(this, kNoticeLine, &row);
    return true;
}

// ---- GET_INFO -----------------------------------------------------------------------------------

void CSLadoga::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    if (!LinkUsable() || RequestInfo() != kLotaOk) return;
    info = size ? std::string(CutTo(FactoryNumber(), size - 1)) : std::string();
    flag = 1;
}

// ---- online: goods and clients ------------------------------------------------------------------

int CSLadoga::LookupGoods(CLadogaPluDispatcher& goods) {
    goods.answer.assign(CLadogaPluDispatcher::kAnswerSize, '\0');
    if (!sql || !sql->IsConnected()) return kLotaNotFound;
    PluRecord plu;
    if (!sql->GetPlu(goods.code.c_str(), sectionId.c_str(), &goods.quantity, &plu) || plu.plu.empty())
        return kLotaNotFound;
    if (!plu.found) return kLotaRefused;
    int64_t price = 0;
    if (!devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.salePrice, {0, kMaxAmount}, price))
        return kLotaNotFound;
    std::string a(1, '\0');
    std::string name = devkit::ToOem(devkit::OneOrTwoLines(plu.pluName, kNameLine));
    name.resize(2 * kNameLine, '\0');
    a += name;
    a.push_back('\0');
    devkit::PutBigEndian(a, uint64_t(price), kAmountBytes);
    a.push_back(char(penny ? 2 : 0));
    a.push_back(char(plu.department));
    goods.answer = a;
    return kLotaFound;
}

int CSLadoga::LookupClient(CLadogaClientDispatcher& client) {
    client.answer.assign(CLadogaClientDispatcher::kAnswerSize, '\0');
    if (client.numeric) {
        uint64_t value = 0;
        devkit::ParseDigits(client.card, value);
        // Card 0 asks for no client: an empty answer.
        if (value == 0) return kLotaFound;
    } else {
        return kLotaNotFound;
    }
    if (!sql || !sql->IsConnected()) return kLotaNotFound;
    const std::string code(CutTo(client.card, kClientCodeWidth));
    ClientRecord c;
    if (!sql->GetClient(code.c_str(), &c, nullptr)) return kLotaNotFound;
    int64_t discount = 0;
    if (!devkit::ClientUnits(*this, c.code, devkit::GoodsValue::Discount, std::fabs(c.discount), 2, {0, kMaxAmount},
                             discount))
        return kLotaNotFound;
    if (client.credit && GetServerSqlFlags().enableCredit && client.amount * (1 + c.discount / 100) > c.credit)
        return kLotaRefused;
    const size_t blocks = c.clientName.size() <= kNameLine ? 1 : 2;
    std::string a{'\0', '\1'};
    devkit::PutBigEndian(a, uint64_t(discount), kAmountBytes);
    a.push_back(2);
    a.push_back(char(blocks));
    a += devkit::ToOem(devkit::FitText(c.clientName, kNameLine * blocks));
    a.resize(CLadogaClientDispatcher::kAnswerSize, '\0');
    client.answer = a;
    if (!HoldUntilAnswered(std::string(1, char(kLotaClientNumber)) + code)) Talk().Lock()->clientCode = code;
    return kLotaFound;
}

// ---- online: sale records -----------------------------------------------------------------------

uint8_t CSLadoga::SaleAcknowledgement(std::string_view data) const {
    // Under lockNal a line without a goods code is refused on the register.
    if (m_lockNalOnline && !data.empty() && devkit::Byte(data, 0) != kLotaDiscount && data.size() >= 50 &&
        devkit::ReadBigEndian(data, 44, 6) == 0)
        return 1;
    return 0;
}

namespace {

// The marks after a line the register took out move up one place.
void RemoveMark(LotaState& talk, uint8_t p) {
    if (p >= LotaState::kLineMarks - 1) return;
    for (size_t i = p; i + 1 < LotaState::kLineMarks; ++i) talk.lineMarks[i] = talk.lineMarks[i + 1];
    talk.lineMarks[LotaState::kLineMarks - 1] = 0;
}

}  // namespace

bool CSLadoga::StoreSaleRecord(const CLadogaHistoryDispatcher& r) {
    if (!sql || !sql->IsConnected() || !r.complete) return false;
    m_settle.BeforeRows();
    bool begins = false;
    bool returnMode = false;
    {
        auto talk = Talk().Lock();
        begins = !talk->receiptOpen;
        talk->receiptOpen = true;
        switch (r.code) {
        case kLotaSale: talk->returnMode = false; break;
        case kLotaReturn: talk->returnMode = true; break;
        case kLotaStorno32:
        case kLotaStorno34: RemoveMark(*talk, r.position); break;
        case kLotaCancel33:
        case kLotaCancel35:
            talk->cancel = true;
            RemoveMark(*talk, r.position);
            break;
        default: break;
        }
        returnMode = talk->returnMode;
    }
    if (begins) NotifyLinked(kNoticeReceiptBegins, nullptr);
    const std::string factory = Own();
    if (r.code == kLotaStorno32 || r.code == kLotaStorno34) WriteEvent(kEventStorno, factory, nullptr, nullptr);
    PluRecord goods;
    double quantity = r.quantity;
    if (!sql->GetPlu(r.goodsCode.c_str(), sectionId.c_str(), &quantity, &goods)) return false;
    const bool known = !goods.plu.empty();
    HistoryRecord row;
    row.summa = r.sum;
    bool stockTaken = false;
    if (r.code == kLotaDiscount) {
        // A discount is stored once per line; lines past the marks are stored as they come.
        if (r.position < kLineMarks) {
            auto talk = Talk().Lock();
            if (talk->lineMarks[r.position]) return true;
            talk->lineMarks[r.position] = 1;
        }
        row.summa = r.amount3 - std::fabs(r.quantity) * r.price;
        if (returnMode) row.summa = -row.summa;
        row.operationType = devkit::kOperationDiscount;
    } else {
        row.operationType = devkit::kOperationSale;
        if (known) {
            if (!sql->DecreasePluStock(r.quantity, goods.plu.c_str(), sectionId.c_str())) return false;
            stockTaken = true;
        } else if (m_lockNalOnline) {
            return false;
        }
        row.q = r.quantity;
    }
    if (!sql->CloseTicketRows(eqId, 0, Own())) return false;
    row.factoryNumber = factory;
    row.department = r.kind;
    if (known) row.plu = goods.plu;
    row.price = known ? goods.price : r.price;
    if (row.price == 0) row.price = std::fabs(row.summa);
    row.sFlag = "+";
    if (sql->InsertHistory(this, kNoticeLine, &row)) return true;
    if (stockTaken) sql->DecreasePluStock(-r.quantity, goods.plu.c_str(), sectionId.c_str());
    return false;
}

// ---- online: receipt totals ---------------------------------------------------------------------

bool CSLadoga::StoreReceiptTotal(const CLadogaItogDispatcher& t) {
    if (!sql || !sql->IsConnected()) return false;
    m_settle.BeforeRows();
    const std::string factory = Own();
    if (std::exchange(Talk().Lock()->cancel, false)) WriteEvent(kEventVoid, factory, nullptr, nullptr);
    if (!t.complete) return false;
    const SysTime when = ParseDateTime((t.date + t.time).c_str(), "YYYYMMDDhhmm");
    const ItogKind kind = KindOf(t.kind);
    const double amount = kind.negate ? -t.amount : t.amount;
    if (kind.payment) return StorePayment(t, kind.paymentType, amount, when);
    Talk().Lock()->receiptOpen = false;
    HistoryRecord row;
    row.hDate = when;
    row.operatorId = t.operatorNo;
    row.operationType = devkit::kOperationCash;
    row.documentType = kDocumentService;
    row.ticketNumber = Format("%u", unsigned(t.number));
    row.factoryNumber = factory;
    row.summa = amount;
    return sql->InsertHistory(this, devkit::kNoticeCash, &row);
}

bool CSLadoga::StorePayment(const CLadogaItogDispatcher& t, uint8_t paymentType, double amount, const SysTime& when) {
    const std::string factory = Own();
    const std::string ticket = Format("%u", unsigned(t.number));
    double total = 0;
    if (!sql->GetTicketTotal(eqId, &total, 0, factory)) return false;
    if (!devkit::SameMoney(amount, total)) {
        TicketEventRecord ev;
        ev.date = when;
        ev.ticketNumber = ticket;
        ev.factoryNumber = factory;
        WriteEvent(kEventWrongSum, "", &ev, nullptr);
    }
    std::string clientCode;
    {
        auto talk = Talk().Lock();
        talk->lineMarks.fill(0);
        talk->returnMode = false;
        talk->receiptOpen = false;
        clientCode = talk->clientCode;
    }
    HistoryRecord pay;
    pay.operationType = devkit::kOperationPayment;
    pay.paymentType = paymentType;
    pay.factoryNumber = factory;
    pay.summa = amount;
    pay.sFlag = "*";
    sql->InsertHistory(this, kNoticePayment, &pay);
    HistoryRecord close;
    close.hDate = when;
    close.operatorId = t.operatorNo;
    close.ticketNumber = ticket;
    close.clientCode = clientCode;
    if (total < 0) close.documentType = kDocumentReturn;
    if (!sql->UpdateHistory(this, kNoticeClosed, &close, true, false, 0, factory)) return false;
    if (!clientCode.empty()) {
        if (GetServerSqlFlags().enableCredit) sql->DecreaseClientCredit(amount, clientCode.c_str());
        sql->AddClientAccumSumma(amount, clientCode.c_str());
    }
    Talk().Lock()->clientCode.clear();
    return true;
}
