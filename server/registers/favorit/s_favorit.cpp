#include "server/registers/favorit/s_favorit.h"

#include <cmath>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/money.h"
#include "server/devkit/payment_terminal.h"
#include "server/devkit/receipt_journal.h"
#include "server/sql/server_sql_flags.h"

using devkit::Byte;

namespace {

constexpr int kNoticeReceiptBegins = devkit::kNoticeReceiptOpen;
constexpr int kNoticeLine = devkit::kNoticeSale;
constexpr int kNoticeAdjustment = devkit::kNoticeDiscount;
constexpr int kNoticePayment = devkit::kNoticePayment;
constexpr int kNoticeClosed = devkit::kNoticeReceiptClosed;

constexpr uint8_t kOperationAdjustment = 2;
constexpr uint8_t kDocumentReturn = 1;
constexpr uint8_t kDocumentService = 2;
constexpr uint8_t kPaymentCard = 3;

// Journal record types.
constexpr uint8_t kSale = 8, kLineCancel = 9, kReturn = 10, kSale2 = 11, kPayment = 12, kPaymentBack = 14,
                  kMarkupLine = 16, kMarkupReceipt = 18, kDiscountLine = 20, kDiscountReceipt = 22, kClose = 40;
// A sale line's code up to this is a department; above it the goods of the last request.
constexpr uint16_t kLastDepartment = 10240;
// Report record: byte 5 of a closed cash document, and of the card terminal's day report.
constexpr uint8_t kCashDocumentClosed = 13;
constexpr uint8_t kCardReport = 1;
// Fiscal command values.
constexpr uint8_t kLineSale = 8, kLineReturn = 10;
constexpr uint8_t kMarkupKind = 18, kDiscountKind = 22;
constexpr uint8_t kCashIn = 6, kCashOut = 7;
constexpr uint8_t kXVariant = 57, kZVariant = 59;
constexpr uint8_t kReportKinds[] = {1, 2, 4, 5};
// Payment kinds of PRINT_TICKET.
constexpr uint8_t kPayCash = 0, kPayCardKind = 1, kPayCheque = 2, kPayCredit = 3;

constexpr size_t kNameWidth = 25;
constexpr size_t kClientNameWidth = 24;
constexpr size_t kClientCodeWidth = 13;
constexpr char kDashes[] = "----------------";
constexpr char kNoOperation[] = "  НЕТ ОПЕРАЦИИ  \n   ДЛЯ ОТМЕНЫ   ";
constexpr char kClientCancelled[] = " ОТМЕНА КЛИЕНТА ";
constexpr char kThreadFailed[] = "Ошибка создания потока на печать отчета по кард-чекам";

CDeviceRegistrar g_registrar(CSFavorit::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSFavorit>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.version);
});

int64_t Signed(uint64_t value, size_t width) {
    const uint64_t sign = uint64_t(1) << (width * 8 - 1);
    return value & sign ? int64_t(value) - int64_t(sign << 1) : int64_t(value);
}

// "YYMMDDhhmm" at bytes 7 to 16 of a record.
SysTime RecordDate(std::string_view r) {
    return ParseDateTime(("20" + std::string(r.substr(7, 10))).c_str(), "YYYYMMDDhhmm");
}

std::string RecordTicket(std::string_view r) { return Format("%u", unsigned(devkit::ReadLittleEndian(r, 17, 2))); }

// A cheque's lines: CR LF ends a line (a bare LF too).
std::vector<std::string> ChequeLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

CSFavoritPluDispatcher::CSFavoritPluDispatcher(CSFavorit* device) : CFavoritPluDispatcher(device), m_device(device) {}
int CSFavoritPluDispatcher::FindPlu(std::string& record) {
    CSFavorit::ReceiptScope receipt(*m_device);
    return m_device->Lookup(*this, record);
}

CSFavoritHistoryDispatcher::CSFavoritHistoryDispatcher(CSFavorit* device)
    : CFavoritHistoryDispatcher(device), m_device(device) {}
bool CSFavoritHistoryDispatcher::Dispatch(std::string_view record) {
    CSFavorit::ReceiptScope receipt(*m_device);
    return CFavoritHistoryDispatcher::Dispatch(record) && m_device->ParseJournal(record);
}

CSFavoritReportDispatcher::CSFavoritReportDispatcher(CSFavorit* device)
    : CFavoritReportDispatcher(device), m_device(device) {}
bool CSFavoritReportDispatcher::Dispatch(std::string_view record) {
    CSFavorit::ReceiptScope receipt(*m_device);
    return CFavoritReportDispatcher::Dispatch(record) && m_device->ParseReport(record, operatorNo);
}

CSFavoritPaymentDispatcher::CSFavoritPaymentDispatcher(CSFavorit* device)
    : CFavoritPaymentDispatcher(device), m_device(device) {}
bool CSFavoritPaymentDispatcher::Dispatch(std::string_view record) {
    CSFavorit::ReceiptScope receipt(*m_device);
    if (!worker.Running()) clientCode = m_device->AttachedClientCode();
    return CFavoritPaymentDispatcher::Dispatch(record);
}
uint8_t CSFavoritPaymentDispatcher::Pay() {
    const double units = amount;
    return m_device->WorkPayment(m_device->penny ? units / 100 : units, clientCode);
}
void CSFavoritPaymentDispatcher::Deliver() { m_device->DeliverPayment(); }
bool CSFavoritPaymentDispatcher::Known() {
    const std::optional<FavoritPayOutcome> outcome = m_device->PaymentOutcome();
    if (!outcome || outcome->told) return false;
    result = outcome->result;
    return true;
}

CSFavoritCommentDispatcher::CSFavoritCommentDispatcher(CSFavorit* device)
    : CFavoritCommentDispatcher(device), m_device(device) {}
bool CSFavoritCommentDispatcher::Dispatch(std::string_view record) {
    if (!CFavoritCommentDispatcher::Dispatch(record)) return false;
    m_device->AnswerCancel(number);
    return true;
}

// ---- device -------------------------------------------------------------------------------------

CSFavorit::CSFavorit(int eqId, const char* sectionId, int penny, uint8_t eqMode, int version)
    : ICashReg(eqId, sectionId, penny, eqMode), CFavorit(m_port, requestsInHand, penny != 0), m_clientCards(version != 0) {
    pluDispatcher = std::make_unique<CSFavoritPluDispatcher>(this);
    historyDispatcher = std::make_unique<CSFavoritHistoryDispatcher>(this);
    reportDispatcher = std::make_unique<CSFavoritReportDispatcher>(this);
    paymentDispatcher = std::make_unique<CSFavoritPaymentDispatcher>(this);
    commentDispatcher = std::make_unique<CSFavoritCommentDispatcher>(this);
    goodsStep = m_talk->goodsStep;
}

void CSFavorit::TakeOver(const std::shared_ptr<IConversation>& talk) {
    m_talk.TakeOver(talk);
    goodsStep = m_talk->goodsStep;
    const std::optional<FavoritPayOutcome> outcome = m_talk->payment.Get();
    if (!outcome) return;
    // A payment the device before asked the terminal for: this one tells the register and prints.
    if (!outcome->told) {
        paymentDispatcher->amount = outcome->amount;
        paymentDispatcher->value = outcome->value;
        paymentDispatcher->result = outcome->result;
        SetPaymentBusy(true);
    }
    if (!paymentDispatcher->worker.Start([this] { DeliverPayment(); }))
        LogError("Ошибка создания потока на обработку запроса оплаты");
}

CSFavorit::ReceiptScope::ReceiptScope(CSFavorit& d) : device(d) {
    const FavoritReceipt r = d.m_talk->receipt.Get();
    d.m_receiptOpen = r.open;
    d.m_clientAttached = r.clientAttached;
    d.m_client = r.client;
    auto& goods = static_cast<CSFavoritPluDispatcher&>(*d.pluDispatcher);
    goods.last = r.last;
    goods.lastQuantity = r.lastQuantity;
}

CSFavorit::ReceiptScope::~ReceiptScope() {
    const auto& goods = static_cast<const CSFavoritPluDispatcher&>(*device.pluDispatcher);
    device.m_talk->receipt.Set({device.m_receiptOpen, device.m_clientAttached, device.m_client, goods.last,
                               goods.lastQuantity});
}

bool CFavoritTalk::Idle() const {
    const FavoritReceipt r = receipt.Get();
    return !goodsStep->Get() && !r.open && !r.clientAttached && r.last.plu.empty() && !payment.Get();
}

CSFavorit::~CSFavorit() {
    // The card threads print through the port: they end before it goes.
    Stopping();
    paymentDispatcher->worker.Join();
    m_chequeReport.Join();
    m_cancel.Join();
}

std::string CSFavorit::GetName() { return "КСА \"Фаворит\""; }

void CSFavorit::OnError(const char* text) { LogError(text ? text : ""); }

void CSFavorit::Note(const char* text) { LogError(text ? text : ""); }

void CSFavorit::LogError(const std::string& text) {
    LogPrint("[Фаворит (%s)] %s", FactoryText().c_str(), text.c_str());
}

bool CSFavorit::Failed(const char* text) {
    LogError(text);
    m_errorText = text;
    lastError = kErrCommand;
    return false;
}

std::string CSFavorit::GetErrorText() {
    if (lastError == kErrCommand) return m_errorText;
    return ICashReg::GetErrorText();
}

std::string CSFavorit::HistoryFactory() const {
    const std::string text = FactoryText();
    return text.size() > 10 ? text.substr(text.size() - 10) : text;
}

void CSFavorit::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    if (!LinkUsable()) return;
    const std::string text = FactoryText();
    if (text.empty()) return;
    const std::string number = text.size() > 5 ? text.substr(5) : std::string();
    info = size ? number.substr(0, size - 1) : std::string();
    flag = 1;
}

// ---- fiscal printing ----------------------------------------------------------------------------

bool CSFavorit::EnterFiscal() {
    if (FiscalActive()) return true;
    if (StartDocument()) return true;
    return Failed("Ошибка перехода в режим ФР");
}

bool CSFavorit::PrintTicketLine(const TicketLineRecord& line) {
    if (!FiscalActive()) return Failed("Оборудование не в режиме ФР");
    bool ok = true;
    switch (line.operationType) {
    case devkit::kOperationSale:
        ok = SendLine(line.plu.substr(0, 18), line.q, line.summa, line.ticketType != 0 ? kLineReturn : kLineSale);
        break;
    case kOperationAdjustment:
        ok = SendDiscount(line.summa < 0 ? kDiscountKind : kMarkupKind,
                          double(devkit::MoneyToUnits(std::fabs(line.summa), penny != 0)));
        break;
    default:
        return true;
    }
    return ok || Failed("Ошибка печати строки чека");
}

bool CSFavorit::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                            double credit, double card, int&, std::string&, std::string&) {
    lastError = 0;
    if (!EnterFiscal()) return false;
    {
        CSqlManager commandSql;
        if (!commandSql.PrintTicketRows(password.c_str(), documentType, this)) {
            if (lastError == 0) lastError = kErrSql;
            return false;
        }
    }
    const auto pay = [&](uint8_t kind, double amount) {
        return SendAmount(kind, double(devkit::MoneyToUnits(amount, penny != 0))) || Failed("Ошибка закрытия чека");
    };
    if (card > 0 && !pay(kPayCardKind, card)) return false;
    if (credit > 0 && !pay(kPayCredit, credit)) return false;
    if (cheque > 0 && !pay(kPayCheque, cheque)) return false;
    const bool othersOnly = cash <= 0 && card + credit + cheque != 0;
    if (!othersOnly && !pay(kPayCash, std::max(cash, 0.0))) return false;
    if (!FinishDocument()) return Failed("Ошибка выхода из режима ФР");
    return true;
}

// Matched by prefix in this order.
namespace {
struct FavoritService {
    const char* prefix;
    bool z;
    int cash;   // 0 a report, else the cash kind
};
constexpr FavoritService kServices[] = {
    {"X_REPORT:", false, 0}, {"Z_REPORT:", true, 0}, {"CASH_IN:", false, kCashIn}, {"CASH_OUT:", false, kCashOut}};
}  // namespace

bool CSFavorit::Service(const std::string& command, std::string& answer, size_t answerSize) {
    lastError = 0;
    answer.clear();
    for (const FavoritService& s : kServices) {
        const std::string_view prefix(s.prefix);
        if (command.compare(0, prefix.size(), prefix) != 0) continue;
        const std::vector<std::string> fields = devkit::TabFields(command.substr(prefix.size()));
        if (s.cash) return CashOperation(uint8_t(s.cash), devkit::DecimalFraction(devkit::FieldAt(fields, 1)));
        const long type = devkit::DecimalNumber(devkit::FieldAt(fields, 1));
        if (type < 0 || type >= long(std::size(kReportKinds))) {
            lastError = kErrNotSupported;
            return false;
        }
        return Report(kReportKinds[type], s.z);
    }
    return ICashReg::Service(command, answer, answerSize);
}

bool CSFavorit::Report(uint8_t kind, bool z) {
    if (!EnterFiscal()) return false;
    const bool printed = SendReport(kind, z ? kZVariant : kXVariant);
    const bool left = FinishDocument();
    if (!printed) return Failed("Ошибка печати отчета");
    return left || Failed("Ошибка выхода из режима ФР");
}

bool CSFavorit::CashOperation(uint8_t kind, double amount) {
    if (!EnterFiscal()) return false;
    const bool done = SendAmount(kind, double(devkit::MoneyToUnits(amount, penny != 0)), kFavCmdCash);
    const bool left = FinishDocument();
    if (!done) return Failed("Ошибка печати отчета");
    return left || Failed("Ошибка выхода из режима ФР");
}

void CSFavorit::PrintCheque(const std::string& text, int copies) {
    if (copies <= 0) return;
    if (!EnterFiscal()) return;
    for (int copy = 0; copy < copies && !IsStopping(); ++copy) {
        const std::vector<std::string> lines = ChequeLines(text);
        std::string block;
        size_t inBlock = 0;
        for (const std::string& line : lines) {
            block += Format("%-16.16s", line.c_str());
            if (++inBlock == kFavTextLines) {
                SendText(block, false);
                block.clear();
                inBlock = 0;
            }
        }
        if (inBlock) SendText(block, false);
        SendText(kDashes, true);
    }
    FinishDocument();
}

void CSFavorit::PrintTerminalError(const std::string& error) {
    if (IsStopping() || !EnterFiscal()) return;
    SendText(error, false);
    SendText(kDashes, true);
    FinishDocument();
}

// ---- online: goods and client cards -------------------------------------------------------------

std::string CSFavorit::AttachedClientCode() const { return m_clientAttached ? m_client.code : std::string(); }

void CSFavorit::DropClient() {
    m_clientAttached = false;
    m_client = ClientRecord{};
}

int CSFavorit::Lookup(CSFavoritPluDispatcher& goods, std::string& record) {
    if (!sql || !sql->IsConnected()) return kFavRefused;
    const std::string& code = goods.code;
    const auto putName = [&](const std::string& name, size_t width) {
        record.replace(2, width, FavoritText(Format("%-*.*s", int(width), int(width), name.c_str())));
    };
    if (m_clientCards && code.size() > 11 && code.compare(0, 4, "9999") == 0) {
        ClientRecord c;
        std::string name;
        if (sql->GetClient(code.substr(0, kClientCodeWidth).c_str(), &c, nullptr)) {
            m_client = c;
            m_clientAttached = true;
            name = c.clientName;
        } else if (!m_clientAttached) {
            return kFavRefused;
        } else {
            name = kClientCancelled;
            DropClient();
        }
        putName(name.substr(0, kClientNameWidth), kClientNameWidth);
        return kFavNameOnly;
    }
    PluRecord p;
    double q = goods.quantity;
    if (!sql->GetPlu(code.c_str(), sectionId.c_str(), &q, &p) || p.plu.empty()) return kFavRefused;
    putName(p.pluName, kNameWidth);
    double price = p.salePrice;
    if (FiscalActive()) {
        price = fregDispatcher->lineSum;
        if (price == 0) price = p.salePrice * q;
    }
    goods.price = devkit::MoneyToUnits(price, penny != 0);
    double discount = p.discount;
    if (discount == 0 && !p.noDiscount && m_clientCards && m_clientAttached) discount = m_client.discount;
    goods.discount = 0;
    if (discount != 0) {
        // The register takes a discount in whole roubles, in kopecks only as their hundredfold.
        // Through hundredths first, so that a half that floating point misses is still a half.
        const int64_t hundredths = devkit::MoneyToHundredths(std::fabs(q) * price * discount / 100);
        const int64_t whole = (hundredths < 0 ? -1 : 1) * ((std::llabs(hundredths) + 50) / 100);
        goods.discount = penny ? whole * 100 : whole;
    }
    goods.last = p;
    goods.lastQuantity = q;
    return p.found ? kFavFound : kFavFoundNoSale;
}

// ---- online: the journal ------------------------------------------------------------------------

bool CSFavorit::ParseJournal(std::string_view r) {
    if (!sql || !sql->IsConnected() || r.size() < kFavLead + kFavMiddle) return false;
    if (!m_receiptOpen) {
        NotifyLinked(kNoticeReceiptBegins, nullptr);
        m_receiptOpen = true;
    }
    uint8_t type = Byte(r, 6);
    if (type >= 16 && type <= 31) type &= 0x16;
    HistoryRecord row;
    row.sFlag = "+";
    row.operatorId = Byte(r, 4);
    row.factoryNumber = HistoryFactory();
    row.clientCode = AttachedClientCode();
    switch (type) {
    case kSale:
    case kSale2:
    case kReturn: return StoreSale(r, type, row);
    case kLineCancel:
        WriteEvent(kEventStorno, row.factoryNumber, nullptr, nullptr);
        return StoreSale(r, type, row);
    case kPayment:
    case kPaymentBack: return StorePayment(r, type, row);
    case kMarkupLine:
    case kMarkupReceipt:
    case kDiscountLine:
    case kDiscountReceipt: return StoreAdjustment(r, type, row);
    case kClose: return StoreClose(r);
    default: return true;
    }
}

bool CSFavorit::StoreSale(std::string_view r, uint8_t type, HistoryRecord row) {
    const int sign = type == kSale || type == kSale2 ? 1 : -1;
    const uint16_t code = uint16_t(devkit::ReadLittleEndian(r, 7, 2));
    auto& goods = static_cast<CSFavoritPluDispatcher&>(*pluDispatcher);
    const bool byCode = code > kLastDepartment;
    double quantity;
    if (byCode) {
        quantity = std::fabs(goods.lastQuantity);
        row.plu = goods.last.plu;
        row.price = goods.last.price;
    } else {
        row.department = uint8_t(code & 0xFF);
        quantity = double(devkit::ReadLittleEndian(r, 9, 4)) / 1000;
    }
    if (!sql->CloseTicketRows(eqId, 0)) return false;
    const bool stock = byCode && !row.plu.empty();
    if (stock && !sql->DecreasePluStock(sign * quantity, row.plu.c_str(), sectionId.c_str())) return false;
    double amount = double(Signed(devkit::ReadLittleEndian(r, 13, 6), 6));
    if (Byte(r, 3) & kFavExtendedBit) amount /= 100;
    row.q = sign * quantity * (amount < 0 ? -1 : 1);
    row.summa = sign * std::fabs(amount);
    row.operationType = devkit::kOperationSale;
    if (!sql->InsertHistory(this, kNoticeLine, &row)) {
        if (stock) sql->DecreasePluStock(-sign * quantity, row.plu.c_str(), sectionId.c_str());
        return false;
    }
    if (m_clientCards && m_clientAttached && GetServerSqlFlags().enableCredit) m_client.credit -= row.summa;
    return true;
}

bool CSFavorit::StorePayment(std::string_view r, uint8_t type, HistoryRecord row) {
    const uint8_t kind = Byte(r, 7);
    // A card payment goes to the terminal; its thread writes the row.
    if (kind == 3) return true;
    row.paymentType = kind == 1 ? 2 : kind == 2 ? 1 : 0;
    double amount = double(Signed(devkit::ReadLittleEndian(r, 13, 6), 6));
    if (penny) amount /= 100;
    if (type == kPaymentBack) amount = -amount;
    if (!sql->CloseTicketRows(eqId, 0)) return false;
    if (amount == 0) return true;
    double total = 0;
    sql->GetTicketTotal(eqId, &total, 0);
    row.operationType = devkit::kOperationPayment;
    row.summa = (total < 0 ? -1 : 1) * amount;
    return sql->InsertHistory(this, kNoticePayment, &row);
}

bool CSFavorit::StoreAdjustment(std::string_view r, uint8_t type, HistoryRecord row) {
    const int sign = type == kMarkupLine || type == kMarkupReceipt ? 1 : -1;
    const double amount = double(Signed(devkit::ReadLittleEndian(r, 13, 4), 4));
    TicketRowRecord item;
    sql->GetOpenTicketItems(eqId, &item, 0);
    if (!sql->CloseTicketRows(eqId, 0)) return false;
    row.operationType = kOperationAdjustment;
    row.department = Byte(r, 8);
    row.summa = sign * amount;
    if (type == kMarkupLine || type == kDiscountLine) {
        row.plu = item.plu;
        row.price = item.price;
    }
    if (!sql->InsertHistory(this, kNoticeAdjustment, &row)) return false;
    if (m_clientCards && m_clientAttached && GetServerSqlFlags().enableCredit) m_client.credit -= row.summa;
    return true;
}

bool CSFavorit::StoreClose(std::string_view r) {
    HistoryRecord close;
    close.ticketNumber = RecordTicket(r);
    close.hDate = RecordDate(r);
    double total = 0, payments = 0;
    const bool haveTotal = sql->GetTicketTotal(eqId, &total, 0);
    if (haveTotal && sql->GetTicketPaymentTotal(eqId, &payments) && !devkit::SameMoney(total, payments)) {
        TicketEventRecord ev;
        ev.date = close.hDate;
        ev.ticketNumber = close.ticketNumber;
        ev.factoryNumber = HistoryFactory();
        WriteEvent(kEventWrongSum, "", &ev, nullptr);
    }
    if (m_clientCards && m_clientAttached) {
        sql->DecreaseClientCredit(total, m_client.code.c_str());
        sql->AddClientAccumSumma(total, m_client.code.c_str());
    }
    close.clientCode = AttachedClientCode();
    DropClient();
    m_receiptOpen = false;
    if (total < 0) close.documentType = kDocumentReturn;
    return sql->UpdateHistory(this, kNoticeClosed, &close, true, false, 0);
}

// ---- online: reports and cash documents ---------------------------------------------------------

bool CSFavorit::ParseReport(std::string_view r, uint8_t& operatorNo) {
    if (!sql || !sql->IsConnected()) return false;
    const uint8_t letter = Byte(r, 3) & 0x7F;
    if (letter == 'P') {
        DropClient();
        operatorNo = Byte(r, 4);
        const uint8_t b5 = Byte(r, 5), b6 = Byte(r, 6);
        if (b6 == ')' || b6 == '+' || b6 == '-') {
            if (b5 == kCardReport && b6 == '+' && paymTermId != 0 && !IsStopping() && !m_chequeReport.Running()) {
                // Printed whole before the device ends; one that is ending leaves it to the next.
                if (CWorkGate::Pass inHand = requestsInHand.TryEnter()) {
                    if (!m_chequeReport.Start([this] { CardChequeReport(); }, std::move(inHand))) LogError(kThreadFailed);
                }
            }
            if (b5 == kCashDocumentClosed) {
                m_receiptOpen = false;
                HistoryRecord close;
                close.ticketNumber = RecordTicket(r);
                close.hDate = RecordDate(r);
                close.documentType = kDocumentService;
                return sql->UpdateHistory(this, devkit::kNoticeCash, &close, true, false, 0);
            }
        } else if (b5 == kCashDocumentClosed && !m_receiptOpen) {
            NotifyLinked(kNoticeReceiptBegins, nullptr);
            m_receiptOpen = true;
        }
        return true;
    }
    if (letter == ']') {
        if (!sql->CloseTicketRows(eqId, 0)) return false;
        double amount = double(Signed(devkit::ReadLittleEndian(r, 13, 6), 6));
        if (Byte(r, 6) == 14) amount = -amount;
        if (penny) amount /= 100;
        HistoryRecord row;
        row.operationType = devkit::kOperationCash;
        row.documentType = kDocumentService;
        row.summa = amount;
        row.operatorId = operatorNo;
        row.factoryNumber = HistoryFactory();
        row.sFlag = "+";
        return sql->InsertHistory(this, devkit::kNoticeCash, &row);
    }
    return true;
}

// ---- card threads -------------------------------------------------------------------------------

uint8_t CSFavorit::WorkPayment(double amount, const std::string& clientCode) {
    if (amount == 0 || paymTermId == 0) return kFavPayRefused;
    const devkit::CardPayment pay = devkit::AskLinkedTerminal(*this, devkit::kPaySale, amount);
    if (IsStopping()) return kFavPayRefused;
    FavoritPayOutcome outcome;
    outcome.amount = paymentDispatcher->amount;
    outcome.value = paymentDispatcher->value;
    if (pay.ok) {
        CSqlManager threadSql;
        threadSql.CloseTicketRows(eqId, 0);
        HistoryRecord row;
        row.operationType = devkit::kOperationPayment;
        row.paymentType = kPaymentCard;
        row.operatorId = 1;
        row.summa = amount;
        row.factoryNumber = HistoryFactory();
        row.clientCode = clientCode;
        row.sFlag = "+";
        threadSql.InsertHistory(this, kNoticePayment, &row);
        outcome.result = kFavPayConfirmed;
        outcome.cheque = true;
        outcome.text = pay.slip;
        outcome.copies = pay.copies;
    } else {
        outcome.result = kFavPayRefused;
        if (pay.found) outcome.text = pay.error;
    }
    // In one step: from here whichever device serves the register tells it and prints.
    m_talk->payment.Set(outcome);
    return outcome.result;
}

void CSFavorit::DeliverPayment() {
    std::optional<FavoritPayOutcome> outcome = m_talk->payment.Get();
    if (!outcome) return;
    // The register takes its answer before the cheque is printed on it.
    const bool taken = WaitAnswerTaken();
    if (taken && !outcome->told) {
        outcome->told = true;
        m_talk->payment.Set(outcome);
    }
    // A device already ending leaves the cheque to the device made next rather than cut it.
    if (!taken || IsStopping() || !requestsInHand.TryEnter()) return;
    if (outcome->cheque)
        PrintCheque(outcome->text, outcome->copies);
    else if (!outcome->text.empty())
        PrintTerminalError(outcome->text);
    // A cheque the device's end cut short is printed whole by the device made next.
    if (!IsStopping()) m_talk->payment.Set(std::nullopt);
}

void CSFavorit::CardChequeReport() {
    const devkit::CardPayment report = devkit::AskLinkedTerminal(*this, devkit::kPayCloseDay, 0);
    if (IsStopping() || !report.found) return;
    if (report.ok) {
        if (!report.slip.empty()) PrintCheque(report.slip, std::max(report.copies, 1));
    } else {
        PrintTerminalError(report.error);
    }
}

void CSFavorit::AnswerCancel(uint64_t number) {
    if (!sql || !sql->IsConnected() || paymTermId == 0 || IsStopping()) return;
    int operation = devkit::kPayService;
    double amount = 0;
    if (number != 0) {
        operation = devkit::kPayCancelByCode;
        HistoryRecord find;
        find.ticketNumber = Format("%lld", static_cast<long long>(number));
        find.hDate = LocalNow();
        if (sql->FindHistoryRow(paymTermId, &find)) amount = find.summa;
    }
    if (m_cancel.Running()) return;
    // Carried out whole before the device ends; one that is ending starts none.
    CWorkGate::Pass inHand = requestsInHand.TryEnter();
    if (!inHand) return;
    if (!m_cancel.Start([this, operation, amount, number] { CancelPayment(operation, amount, number); },
                        std::move(inHand)))
        LogError(kThreadFailed);
}

void CSFavorit::CancelPayment(int operation, double amount, uint64_t number) {
    if (operation == devkit::kPayCancelByCode && amount <= 0) {
        PrintCheque(kNoOperation, 1);
        return;
    }
    const devkit::CardPayment pay =
        devkit::AskLinkedTerminal(*this, operation, amount, Format("%lld", static_cast<long long>(number)));
    if (IsStopping() || !pay.found) return;
    if (pay.ok)
        PrintCheque(pay.slip, pay.copies);
    else
        PrintTerminalError(pay.error);
}
