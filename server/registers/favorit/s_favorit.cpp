#include "server/registers/favorit/s_favorit.h"

#include <climits>
#include <cmath>
#include <utility>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/strict_number.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/goods_code.h"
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
int CSFavoritPluDispatcher::FindPlu(std::string& record) { return m_device->Lookup(*this, record); }

CSFavoritHistoryDispatcher::CSFavoritHistoryDispatcher(CSFavorit* device)
    : CFavoritHistoryDispatcher(device), m_device(device) {}
bool CSFavoritHistoryDispatcher::Dispatch(std::string_view record) {
    return CFavoritHistoryDispatcher::Dispatch(record) && m_device->ParseJournal(record);
}

CSFavoritReportDispatcher::CSFavoritReportDispatcher(CSFavorit* device)
    : CFavoritReportDispatcher(device), m_device(device) {}
bool CSFavoritReportDispatcher::Dispatch(std::string_view record) {
    return CFavoritReportDispatcher::Dispatch(record) && m_device->ParseReport(record);
}

CSFavoritPaymentDispatcher::CSFavoritPaymentDispatcher(CSFavorit* device)
    : CFavoritPaymentDispatcher(device), m_device(device) {}
void CSFavoritPaymentDispatcher::Asked(uint32_t asked, uint16_t askedValue) {
    result = kFavPayRunning;
    m_device->PaymentAsked(asked, askedValue);
}
FavoritPayReply CSFavoritPaymentDispatcher::Reply() { return m_device->PaymentReply(result, amount, value); }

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
    // What a work of another register's left open is settled once it ends.
    m_payment.ThenEach([this](const IConversation& talk) { m_settle.WorkEnded(talk); });
    m_chequeReport.ThenEach([this](const IConversation& talk) { m_settle.WorkEnded(talk); });
    m_cancel.ThenEach([this](const IConversation& talk) { m_settle.WorkEnded(talk); });
}

CSFavorit::~CSFavorit() {
    // The card works print through the port: they end before it goes.
    Stopping();
    m_payment.Join();
    m_chequeReport.Join();
    m_cancel.Join();
}

std::string CSFavorit::GetName() { return "КСА \"Фаворит\""; }

void CSFavorit::OnError(const char* text) {
    PortFailed();
    LogError(text ? text : "");
}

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

std::string CSFavorit::HistoryFactory(const CFavoritTalk& talk) { return RowFactory(talk.Lock()->factoryNumber); }

std::string CSFavorit::RowFactory(const std::string& factory) {
    return factory.size() > 10 ? factory.substr(factory.size() - 10) : factory;
}

void CSFavorit::Identified(const std::string& factory) {
    // Served without its number so far (it said it past the bound), the register stands where
    // those answers left it: the goods it asked last and the step of their answer it was given go
    // on with it, whatever its kept conversation held of them.
    struct Given {
        std::optional<FavoritGoodsStep> step;
        PluRecord last;
        double lastQuantity = 1;
    };
    std::optional<Given> given;
    if (!NormalIdentity(factory).empty() && m_talk.Heard() && FactoryText().empty()) {
        auto talk = Talk().Lock();
        given = Given{talk->goodsStep, talk->receipt.last, talk->receipt.lastQuantity};
    }
    m_talk.Answered(factory);
    if (given) {
        auto talk = Talk().Lock();
        talk->goodsStep = std::move(given->step);
        talk->receipt.last = std::move(given->last);
        talk->receipt.lastQuantity = given->lastQuantity;
    }
    m_settle.Heard(factory);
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

bool CSFavorit::Refuse(devkit::Fit fit) {
    lastError = fit == devkit::Fit::Malformed ? kErrFormat : kErrData;
    return false;
}

// A payment or cash amount goes as 48 bits of units; no sign.
devkit::Fit CSFavorit::AmountFits(double amount) const {
    int64_t units = 0;
    return devkit::SumFits(amount, penny ? 2 : 0, 0, MaxOfBits(48), units);
}

// A sale line's quantity (4 bytes of thousandths) and its summa, which the register's look-up
// gets back as the goods' price (4 bytes); a discount's size (4 bytes).
devkit::Fit CSFavorit::LineFits(const TicketLineRecord& line) const {
    int64_t units = 0;
    switch (line.operationType) {
    case devkit::kOperationSale:
        if (devkit::SumFits(line.q, 3, 0, INT32_MAX, units) != devkit::Fit::Fits) return devkit::Fit::Outside;
        return devkit::SumFits(line.summa, penny ? 2 : 0, 0, INT32_MAX, units);
    case kOperationAdjustment: return devkit::SumFits(std::fabs(line.summa), penny ? 2 : 0, 0, UINT32_MAX, units);
    default: return devkit::Fit::Fits;
    }
}

bool CSFavorit::PrintTicketLine(const TicketLineRecord& line) {
    if (const devkit::Fit fit = LineFits(line); fit != devkit::Fit::Fits) return Refuse(fit);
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
    // Every sum and every row is held against its field before the register is asked.
    for (double sum : {cash, cheque, credit, card})
        if (const devkit::Fit fit = AmountFits(sum); fit != devkit::Fit::Fits) return Refuse(fit);
    CSqlManager commandSql;
    devkit::CTicketLines lines;
    if (!lines.Read(commandSql, *this, password, documentType)) {
        if (lastError == 0) lastError = kErrSql;
        return false;
    }
    for (const TicketLineRecord& line : lines.Lines())
        if (const devkit::Fit fit = LineFits(line); fit != devkit::Fit::Fits) return Refuse(fit);
    if (!EnterFiscal()) return false;
    if (!lines.Print(*this)) {
        if (lastError == 0) lastError = kErrSql;
        return false;
    }
    const auto pay = [&](uint8_t kind, double amount) {
        return SendAmount(kind, double(devkit::MoneyToUnits(amount, penny != 0))) || Failed("Ошибка закрытия чека");
    };
    if (card > 0 && !pay(kPayCardKind, card)) return false;
    if (credit > 0 && !pay(kPayCredit, credit)) return false;
    if (cheque > 0 && !pay(kPayCheque, cheque)) return false;
    const bool othersOnly = cash <= 0 && card + credit + cheque != 0;
    if (!othersOnly && !pay(kPayCash, cash)) return false;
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
        // The numbers are read and held against their fields before the register is asked.
        devkit::CCommandFields fields(command.substr(prefix.size()));
        if (s.cash) {
            const int64_t units = fields.Units(1, penny ? 2 : 0, 0, MaxOfBits(48));
            if (!fields.Fits()) return Refuse(fields.Fault());
            return CashOperation(uint8_t(s.cash), double(units));
        }
        const long long type = fields.Whole(1, LLONG_MIN, LLONG_MAX, 0);
        if (!fields.Fits()) return Refuse(fields.Fault());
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

bool CSFavorit::CashOperation(uint8_t kind, double units) {
    if (!EnterFiscal()) return false;
    const bool done = SendAmount(kind, units, kFavCmdCash);
    const bool left = FinishDocument();
    if (!done) return Failed("Ошибка печати отчета");
    return left || Failed("Ошибка выхода из режима ФР");
}

bool CSFavorit::PrintCheque(const std::string& text, int copies) {
    if (copies <= 0) return true;
    if (!EnterFiscal()) return false;
    bool whole = true;
    for (int copy = 0; copy < copies && !IsStopping(); ++copy) {
        const std::vector<std::string> lines = ChequeLines(text);
        std::string block;
        size_t inBlock = 0;
        for (const std::string& line : lines) {
            block += Format("%-16.16s", line.c_str());
            if (++inBlock == kFavTextLines) {
                whole = SendText(block, false) && whole;
                block.clear();
                inBlock = 0;
                FaultPoint("favorit.cheque");   // a test holds a cheque half printed
            }
        }
        if (inBlock) whole = SendText(block, false) && whole;
        whole = SendText(kDashes, true) && whole;
    }
    return FinishDocument() && whole && !IsStopping();
}

bool CSFavorit::PrintTerminalError(const std::string& error) {
    if (IsStopping() || !EnterFiscal()) return false;
    const bool printed = SendText(error, false) && SendText(kDashes, true);
    return FinishDocument() && printed;
}

bool CSFavorit::PrintCut() const { return IsStopping() || requestsInHand.Closed() || LineFailed(); }

// ---- online: goods and client cards -------------------------------------------------------------

int CSFavorit::Lookup(CSFavoritPluDispatcher& goods, std::string& record) {
    if (!sql || !sql->IsConnected()) return kFavRefused;
    const std::string& code = goods.code;
    const auto putName = [&](const std::string& name, size_t width) {
        record.replace(2, width, FavoritText(Format("%-*.*s", int(width), int(width), name.c_str())));
    };
    if (m_clientCards && code.size() > 11 && code.compare(0, 4, "9999") == 0) {
        ClientRecord c;
        const bool found = sql->GetClient(code.substr(0, kClientCodeWidth).c_str(), &c, nullptr);
        std::string name;
        {
            auto talk = Talk().Lock();
            FavoritReceipt& receipt = talk->receipt;
            if (found) {
                receipt.client = c;
                receipt.clientAttached = true;
                name = c.clientName;
            } else if (!receipt.clientAttached) {
                return kFavRefused;
            } else {
                name = kClientCancelled;
                receipt.clientAttached = false;
                receipt.client = ClientRecord{};
            }
        }
        putName(name.substr(0, kClientNameWidth), kClientNameWidth);
        return kFavNameOnly;
    }
    PluRecord p;
    double q = goods.quantity;
    if (!sql->GetPlu(code.c_str(), sectionId.c_str(), &q, &p) || p.plu.empty()) return kFavRefused;
    double price = p.salePrice;
    if (FiscalActive()) {
        price = fregDispatcher->lineSum;
        if (price == 0) price = p.salePrice * q;
    }
    double discount = p.discount;
    {
        auto talk = Talk().Lock();
        if (discount == 0 && !p.noDiscount && m_clientCards && talk->receipt.clientAttached)
            discount = talk->receipt.client.discount;
    }
    int64_t units = 0, discountUnits = 0;
    if (discount != 0) {
        // The register takes a discount in whole roubles, in kopecks only as their hundredfold.
        // Through hundredths first, so that a half that floating point misses is still a half.
        const int64_t hundredths = devkit::MoneyToHundredths(std::fabs(q) * price * discount / 100);
        const int64_t whole = (hundredths < 0 ? -1 : 1) * ((std::llabs(hundredths) + 50) / 100);
        discountUnits = penny ? whole * 100 : whole;
    }
    // The goods record's price and the discount's amount are 32 bits without a sign: a wider one
    // would wrap into another sum.
    int64_t discountSize = 0;
    if (!devkit::GoodsMoney(*this, p.plu, devkit::GoodsValue::Price, price, devkit::BitsField(32), units) ||
        !devkit::GoodsUnits(*this, p.plu, devkit::GoodsValue::Discount, double(std::llabs(discountUnits)), 0,
                            devkit::BitsField(32), discountSize))
        return kFavRefused;
    putName(p.pluName, kNameWidth);
    goods.price = units;
    goods.discount = discountUnits;
    {
        // The goods a sale line of this request sells by code.
        auto talk = Talk().Lock();
        talk->receipt.last = p;
        talk->receipt.lastQuantity = q;
    }
    return p.found ? kFavFound : kFavFoundNoSale;
}

// ---- online: the journal ------------------------------------------------------------------------

bool CSFavorit::ParseJournal(std::string_view r) {
    if (!sql || !sql->IsConnected() || r.size() < kFavLead + kFavMiddle) return false;
    m_settle.BeforeRows();
    FavoritReceipt receipt;
    bool opens = false;
    {
        auto talk = Talk().Lock();
        opens = !talk->receipt.open;
        talk->receipt.open = true;
        receipt = talk->receipt;
    }
    if (opens) NotifyLinked(kNoticeReceiptBegins, nullptr);
    uint8_t type = Byte(r, 6);
    if (type >= 16 && type <= 31) type &= 0x16;
    HistoryRecord row;
    row.sFlag = "+";
    row.operatorId = Byte(r, 4);
    row.factoryNumber = HistoryFactory();
    if (receipt.clientAttached) row.clientCode = receipt.client.code;
    switch (type) {
    case kSale:
    case kSale2:
    case kReturn: return StoreSale(r, type, row, receipt);
    case kLineCancel:
        WriteEvent(kEventStorno, row.factoryNumber, nullptr, nullptr);
        return StoreSale(r, type, row, receipt);
    case kPayment:
    case kPaymentBack: return StorePayment(r, type, row);
    case kMarkupLine:
    case kMarkupReceipt:
    case kDiscountLine:
    case kDiscountReceipt: return StoreAdjustment(r, type, row, receipt);
    case kClose: return StoreClose(r, receipt);
    default: return true;
    }
}

// The attached client's credit, as the receipt spends it.
void CSFavorit::SpendCredit(const FavoritReceipt& receipt, double summa) {
    if (!m_clientCards || !receipt.clientAttached || !GetServerSqlFlags().enableCredit) return;
    auto talk = Talk().Lock();
    if (talk->receipt.clientAttached) talk->receipt.client.credit -= summa;
}

bool CSFavorit::StoreSale(std::string_view r, uint8_t type, HistoryRecord row, const FavoritReceipt& receipt) {
    const int sign = type == kSale || type == kSale2 ? 1 : -1;
    const uint16_t code = uint16_t(devkit::ReadLittleEndian(r, 7, 2));
    const bool byCode = code > kLastDepartment;
    double quantity;
    if (byCode) {
        quantity = std::fabs(receipt.lastQuantity);
        row.plu = receipt.last.plu;
        row.price = receipt.last.price;
    } else {
        row.department = uint8_t(code & 0xFF);
        quantity = double(devkit::ReadLittleEndian(r, 9, 4)) / 1000;
    }
    if (!sql->CloseTicketRows(eqId, 0, row.factoryNumber)) return false;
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
    SpendCredit(receipt, row.summa);
    return true;
}

bool CSFavorit::StorePayment(std::string_view r, uint8_t type, HistoryRecord row) {
    const uint8_t kind = Byte(r, 7);
    // A card payment goes to the terminal; its work writes the row.
    if (kind == 3) return true;
    row.paymentType = kind == 1 ? 2 : kind == 2 ? 1 : 0;
    double amount = double(Signed(devkit::ReadLittleEndian(r, 13, 6), 6));
    if (penny) amount /= 100;
    if (type == kPaymentBack) amount = -amount;
    if (!sql->CloseTicketRows(eqId, 0, row.factoryNumber)) return false;
    if (amount == 0) return true;
    double total = 0;
    sql->GetTicketTotal(eqId, &total, 0, row.factoryNumber);
    row.operationType = devkit::kOperationPayment;
    row.summa = (total < 0 ? -1 : 1) * amount;
    return sql->InsertHistory(this, kNoticePayment, &row);
}

bool CSFavorit::StoreAdjustment(std::string_view r, uint8_t type, HistoryRecord row, const FavoritReceipt& receipt) {
    const int sign = type == kMarkupLine || type == kMarkupReceipt ? 1 : -1;
    const double amount = double(Signed(devkit::ReadLittleEndian(r, 13, 4), 4));
    TicketRowRecord item;
    sql->GetOpenTicketItems(eqId, &item, 0, row.factoryNumber);
    if (!sql->CloseTicketRows(eqId, 0, row.factoryNumber)) return false;
    row.operationType = kOperationAdjustment;
    row.department = Byte(r, 8);
    row.summa = sign * amount;
    if (type == kMarkupLine || type == kDiscountLine) {
        row.plu = item.plu;
        row.price = item.price;
    }
    if (!sql->InsertHistory(this, kNoticeAdjustment, &row)) return false;
    SpendCredit(receipt, row.summa);
    return true;
}

bool CSFavorit::StoreClose(std::string_view r, const FavoritReceipt& receipt) {
    HistoryRecord close;
    close.ticketNumber = RecordTicket(r);
    close.hDate = RecordDate(r);
    const std::string own = HistoryFactory();
    double total = 0, payments = 0;
    const bool haveTotal = sql->GetTicketTotal(eqId, &total, 0, own);
    if (haveTotal && sql->GetTicketPaymentTotal(eqId, &payments, own) && !devkit::SameMoney(total, payments)) {
        TicketEventRecord ev;
        ev.date = close.hDate;
        ev.ticketNumber = close.ticketNumber;
        ev.factoryNumber = own;
        WriteEvent(kEventWrongSum, "", &ev, nullptr);
    }
    if (m_clientCards && receipt.clientAttached) {
        sql->DecreaseClientCredit(total, receipt.client.code.c_str());
        sql->AddClientAccumSumma(total, receipt.client.code.c_str());
    }
    if (receipt.clientAttached) close.clientCode = receipt.client.code;
    const bool paying = PaymentRuns();
    {
        // What belongs to the receipt ends with it: its client, its goods, a payment answer the
        // register never took.
        auto talk = Talk().Lock();
        talk->receipt = FavoritReceipt{};
        if (!paying && talk->outcome && !talk->outcome->told) talk->outcome.reset();
    }
    if (total < 0) close.documentType = kDocumentReturn;
    return sql->UpdateHistory(this, kNoticeClosed, &close, true, false, 0, own);
}

// ---- online: reports and cash documents ---------------------------------------------------------

bool CSFavorit::ParseReport(std::string_view r) {
    if (!sql || !sql->IsConnected()) return false;
    const uint8_t letter = Byte(r, 3) & 0x7F;
    if (letter == 'P') {
        bool opens = false;
        const uint8_t b5 = Byte(r, 5), b6 = Byte(r, 6);
        {
            auto talk = Talk().Lock();
            talk->receipt.clientAttached = false;
            talk->receipt.client = ClientRecord{};
            talk->operatorNo = Byte(r, 4);
            if (b5 == kCashDocumentClosed && (b6 == ')' || b6 == '+' || b6 == '-')) {
                talk->receipt.open = false;
            } else if (b5 == kCashDocumentClosed && !(b6 == ')' || b6 == '+' || b6 == '-')) {
                opens = !talk->receipt.open;
                talk->receipt.open = true;
            }
        }
        if (b6 == ')' || b6 == '+' || b6 == '-') {
            if (b5 == kCardReport && b6 == '+' && paymTermId != 0 && !IsStopping() && !m_chequeReport.Running()) {
                Talk().Lock()->chequeReportDue = true;
                StartChequeReport();
            }
            if (b5 == kCashDocumentClosed) {
                HistoryRecord close;
                close.ticketNumber = RecordTicket(r);
                close.hDate = RecordDate(r);
                close.documentType = kDocumentService;
                return sql->UpdateHistory(this, devkit::kNoticeCash, &close, true, false, 0, HistoryFactory());
            }
        } else if (opens) {
            NotifyLinked(kNoticeReceiptBegins, nullptr);
        }
        return true;
    }
    if (letter == ']') {
        if (!sql->CloseTicketRows(eqId, 0, HistoryFactory())) return false;
        double amount = double(Signed(devkit::ReadLittleEndian(r, 13, 6), 6));
        if (Byte(r, 6) == 14) amount = -amount;
        if (penny) amount /= 100;
        HistoryRecord row;
        row.operationType = devkit::kOperationCash;
        row.documentType = kDocumentService;
        row.summa = amount;
        row.operatorId = Talk().Lock()->operatorNo;
        row.factoryNumber = HistoryFactory();
        row.sFlag = "+";
        return sql->InsertHistory(this, devkit::kNoticeCash, &row);
    }
    return true;
}

// ---- card payments ------------------------------------------------------------------------------

bool CSFavorit::PaymentRuns() const {
    // A work of the device before on this line may still write its outcome.
    if (m_payment.Running()) return true;
    const auto talk = Talk();
    return talk->WorkRunning() && talk.Lock()->paying;
}

void CSFavorit::PaymentAsked(uint32_t amount, uint16_t value) {
    FaultPoint("favorit.asked");   // a test has another payment's approval land meanwhile
    std::optional<OwedApproval> dropped;
    m_joinedPayment.reset();
    const bool another = [&] {
        auto talk = Talk().Lock();
        return talk->Owed() && !(talk->outcome->amount == amount && talk->outcome->value == value);
    }();
    // Asked on another line than an approval owed, it may be another register's payment: it goes
    // on with one of its own, the approval with the line it was asked on.
    if (another) m_talk.PartFromOwed();
    {
        const CTalkRef<CFavoritTalk> held = Talk();
        auto talk = held.Lock();
        if (talk->outcome && !talk->outcome->told) {
            // Asked again, the payment it was not told is answered from its outcome: no terminal
            // is asked twice. Another payment asks the terminal: the register has moved on, and an
            // approval it never took leaves the card charged.
            if (talk->outcome->amount == amount && talk->outcome->value == value) {
                m_joinedPayment = held.Shared();
                return;
            }
            dropped = talk->Owed();
            talk->outcome.reset();
        }
        // The terminal is asked for one payment at a time: the register is told that one's outcome
        // (with its own amount) and may ask again.
        if (talk->asked && talk->asked->started) {
            m_joinedPayment = held.Shared();
            return;
        }
        const FavoritReceipt& receipt = talk->receipt;
        talk->asked = FavoritPayAsked{amount, value, receipt.clientAttached ? receipt.client.code : std::string(), false};
    }
    if (dropped) LogApprovalDropped(dropped->eqId, dropped->amount);
    // A work under way (a cheque still printing) starts this one when it ends (OnQuiet).
    if (PaymentRuns()) return;
    if (StartPayment()) return;
    // A device that is ending starts none and tells the register it is refused.
    Talk().Lock()->asked.reset();
    paymentDispatcher->result = kFavPayRefused;
}

FavoritPayReply CSFavorit::PaymentReply(uint8_t result, uint32_t amount, uint16_t value) {
    const CTalkRef<CFavoritTalk> held = Talk();
    auto talk = held.Lock();
    if (talk->outcome && !talk->outcome->told) return {talk->outcome->result, talk->outcome->amount, talk->outcome->value};
    if (talk->asked) return {kFavPayRunning, talk->asked->amount, talk->asked->value};
    // Its request joined a payment that turned out to be another register's (the two were parted):
    // no terminal was asked for it, and one asked now on a guess could charge a card twice, so it
    // is refused and the register asks again.
    if (result == kFavPayRunning && m_joinedPayment && m_joinedPayment->lock() != held.Shared())
        return {kFavPayRefused, amount, value};
    return {result, amount, value};
}

void CSFavorit::PaymentTold() {
    m_joinedPayment.reset();
    auto talk = Talk().Lock();
    if (talk->outcome) talk->outcome->told = true;
}

bool CSFavorit::StartPayment() {
    CWorkGate::Pass pass = requestsInHand.TryEnter();
    if (!pass) return false;
    const std::shared_ptr<IConversation> held = m_talk.Get();
    CFavoritTalk& talk = static_cast<CFavoritTalk&>(*held);
    {
        auto state = talk.Lock();
        state->paying = true;
        if (state->asked) state->asked->started = true;
    }
    const bool started = m_payment.Start(std::move(pass), held, [this, &talk] {
        struct Done {
            CFavoritTalk& talk;
            ~Done() { talk.Lock()->paying = false; }
        } done{talk};
        PayAsked(talk);
        DeliverPayment(talk);
    });
    if (started) return true;
    Note("Ошибка создания потока на обработку запроса оплаты");
    auto state = talk.Lock();
    state->paying = false;
    if (state->asked) state->asked->started = false;
    return false;
}

void CSFavorit::PayAsked(CFavoritTalk& talk) {
    const std::optional<FavoritPayAsked> asked = talk.Lock()->asked;
    if (!asked) return;
    const double units = asked->amount;
    const double amount = penny ? units / 100 : units;
    FavoritPayOutcome outcome;
    outcome.amount = asked->amount;
    outcome.value = asked->value;
    outcome.money = amount;
    outcome.eqId = eqId;
    if (amount != 0 && paymTermId != 0) {
        const devkit::CardPayment pay = devkit::AskLinkedTerminal(*this, devkit::kPaySale, amount);
        if (pay.ok) {
            const std::string own = HistoryFactory(talk);
            CSqlManager workSql;
            workSql.CloseTicketRows(eqId, 0, own);
            HistoryRecord row;
            row.operationType = devkit::kOperationPayment;
            row.paymentType = kPaymentCard;
            row.operatorId = 1;
            row.summa = amount;
            row.factoryNumber = own;
            row.clientCode = asked->clientCode;
            row.sFlag = "+";
            workSql.InsertHistory(this, kNoticePayment, &row);
            outcome.result = kFavPayConfirmed;
            outcome.cheque = true;
            outcome.text = pay.slip;
            outcome.copies = pay.copies;
        } else if (pay.found) {
            outcome.text = pay.error;
        }
    }
    // In one step: from here the register is told from the outcome, on this device or the one
    // made next.
    auto state = talk.Lock();
    state->asked.reset();
    state->outcome = std::move(outcome);
}

void CSFavorit::DeliverPayment(CFavoritTalk& talk) {
    // The register takes its answer before the cheque is printed on it. One that went on on
    // another device (or that this device no longer knows) is told there: the outcome stays in its
    // conversation, and this work ends so that the device it is on starts its own.
    const auto away = [this, &talk] { return Talk().get() != &talk; };
    const auto told = [&talk, &away] {
        if (away()) return true;
        auto state = talk.Lock();
        return !state->outcome || state->outcome->told;
    };
    if (!WaitWhileLinkWorks(told) || away()) return;
    const std::optional<FavoritPayOutcome> outcome = talk.Lock()->outcome;
    if (!outcome) return;
    bool printed = true;
    if (outcome->cheque)
        printed = PrintCheque(outcome->text, outcome->copies);
    else if (!outcome->text.empty())
        printed = PrintTerminalError(outcome->text);
    // A cheque the line or the device's end cut short is printed whole later (by the device made
    // next); one the register refused is not tried again.
    if (!printed && PrintCut()) return;
    auto state = talk.Lock();
    if (state->outcome && state->outcome->told) state->outcome.reset();
}

void CSFavorit::OnQuiet(bool linkWorks) {
    if (IsStopping()) return;
    const bool running = PaymentRuns();
    bool pay = false, deliver = false, untold = false, report = false, cancel = false;
    {
        auto talk = Talk().Lock();
        pay = talk->asked && !talk->asked->started;
        deliver = talk->outcome.has_value();
        untold = deliver && !talk->outcome->told;
        report = talk->chequeReportDue;
        cancel = talk->cancelDue.has_value();
    }
    if (!linkWorks) return;
    // A payment asked on a line whose register still speaks there may be another register's: it
    // is told here only once this line's register asks for it (its request sets the link busy).
    if (untold && !PaymentBusy() && m_talk.LeftLineSpeaks()) deliver = untold = false;
    // The register is told on this turn what it was not told yet.
    if (untold) SetPaymentBusy(true);
    if ((pay || deliver) && !running) StartPayment();
    if (report && !m_chequeReport.Running()) StartChequeReport();
    if (cancel && !m_cancel.Running()) StartCancel();
}

void CSFavorit::StartChequeReport() {
    // One that is ending leaves it to the device made next.
    CWorkGate::Pass pass = requestsInHand.TryEnter();
    if (!pass) return;
    const std::shared_ptr<IConversation> held = m_talk.Get();
    CFavoritTalk& talk = static_cast<CFavoritTalk&>(*held);
    if (m_chequeReport.Start(std::move(pass), held, [this, &talk] {
            talk.Lock()->chequeReportDue = false;
            CardChequeReport();
        }))
        return;
    LogError(kThreadFailed);
    Talk().Lock()->chequeReportDue = false;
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
    Talk().Lock()->cancelDue = FavoritCancel{operation, amount, number};
    StartCancel();
}

void CSFavorit::StartCancel() {
    // Carried out whole before the device ends; one that is ending leaves it to the device made
    // next.
    CWorkGate::Pass pass = requestsInHand.TryEnter();
    if (!pass) return;
    const std::shared_ptr<IConversation> held = m_talk.Get();
    CFavoritTalk& talk = static_cast<CFavoritTalk&>(*held);
    if (m_cancel.Start(std::move(pass), held, [this, &talk] {
            std::optional<FavoritCancel> cancel = std::exchange(talk.Lock()->cancelDue, std::nullopt);
            if (cancel) CancelPayment(*cancel);
        }))
        return;
    LogError(kThreadFailed);
    Talk().Lock()->cancelDue.reset();
}

void CSFavorit::CancelPayment(const FavoritCancel& cancel) {
    if (cancel.operation == devkit::kPayCancelByCode && cancel.amount <= 0) {
        PrintCheque(kNoOperation, 1);
        return;
    }
    const devkit::CardPayment pay = devkit::AskLinkedTerminal(*this, cancel.operation, cancel.amount,
                                                              Format("%lld", static_cast<long long>(cancel.number)));
    if (IsStopping() || !pay.found) return;
    if (pay.ok)
        PrintCheque(pay.slip, pay.copies);
    else
        PrintTerminalError(pay.error);
}
