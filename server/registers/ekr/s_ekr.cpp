#include "server/registers/ekr/s_ekr.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/sql/server_sql_flags.h"
#include "common/money.h"

using devkit::Byte;

namespace {

constexpr uint8_t kDocumentReturn = 1;
constexpr size_t kNameWidth = 32;
constexpr size_t kCloseData = 21;   // up to the operator byte

// Linked-device notifications.
enum : int {
    kNoticeFirstItem = 1, kNoticeItem = 3, kNoticeItemDiscount = 4, kNoticeReceiptDiscount = 6,
    kNoticeReceiptDiscountRow = 7, kNoticePayment = 8, kNoticeClose = 10,
};

// Answers to a goods request.
enum : uint8_t { kFound = 0, kNotFound = 1, kRefused = 2 };

// The ЭКР 3110 rounds receipt totals to tens when its eqInfo is not 0; the 2102 always does.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny, EkrModel model) {
    CRowSettings settings(row);
    const bool rounding = model == EkrModel::Ekr2102 ||
                          (model == EkrModel::Ekr3110 && settings.InfoPart(row.eqInfo, LLONG_MIN, LLONG_MAX) != 0);
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSEkr3102>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.netNumber,
                                       row.version, model, rounding);
}

CDeviceRegistrar g_bel3102(CSEkr3102::kTypeBel3102, [](const EquipmentRecord& row, int penny) {
    return Make(row, penny, EkrModel::Bel3102);
});
CDeviceRegistrar g_ekr3110(CSEkr3102::kType3110, [](const EquipmentRecord& row, int penny) {
    return Make(row, penny, EkrModel::Ekr3110);
});
CDeviceRegistrar g_ekr2102(CSEkr3102::kType2102, [](const EquipmentRecord& row, int penny) {
    return Make(row, penny, EkrModel::Ekr2102);
});

// The line each row's device last sat on in this process (one entry a row): true when the row's
// device before sat on another one.
bool MovedFromAnotherLine(const LineSeat& seat) {
    static std::mutex lock;
    static std::map<int, std::string> lines;
    std::lock_guard guard(lock);
    auto [it, first] = lines.try_emplace(seat.eqId, seat.line);
    if (first) return false;
    const bool moved = it->second != seat.line;
    it->second = seat.line;
    return moved;
}

// A packed number, least significant byte first, as its decimal value.
double PackedValue(std::string_view bytes) {
    uint64_t v = 0;
    devkit::ParseDigits(CEkr3102::BcdToText(bytes), v);
    return double(v);
}

// Two digits per byte, high digit first, bytes in order.
std::string DigitPairs(std::string_view bytes) {
    std::string s;
    for (char c : bytes) {
        s.push_back(char('0' + ((uint8_t(c) >> 4) % 10)));
        s.push_back(char('0' + ((uint8_t(c) & 0x0F) % 10)));
    }
    return s;
}

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

CSEkr31020902Dispatcher::CSEkr31020902Dispatcher(CSEkr3102* device) : C0902Dispatcher(device), m_device(device) {}
void CSEkr31020902Dispatcher::Dispatch(std::string_view m) {
    C0902Dispatcher::Dispatch(m);
    m_device->OnHello();
}

CSEkr31020A01Dispatcher::CSEkr31020A01Dispatcher(CSEkr3102* device) : C0A01Dispatcher(device), m_device(device) {}
uint8_t CSEkr31020A01Dispatcher::FindPlu(const std::string& code, int64_t quantity, uint8_t kind, EkrGoods& goods) {
    return m_device->Lookup(code, quantity, kind, goods);
}

CSEkr31020A03Dispatcher::CSEkr31020A03Dispatcher(CSEkr3102* device) : C0A03Dispatcher(device), m_device(device) {}
void CSEkr31020A03Dispatcher::Dispatch(std::string_view m) {
    C0A03Dispatcher::Dispatch(m);
    m_device->OnItemCancel();
}

CSEkr31020A04Dispatcher::CSEkr31020A04Dispatcher(CSEkr3102* device) : C0A04Dispatcher(device), m_device(device) {}
void CSEkr31020A04Dispatcher::Dispatch(std::string_view m) {
    C0A04Dispatcher::Dispatch(m);
    m_device->OnAnnul();
}

CSEkr31020A05Dispatcher::CSEkr31020A05Dispatcher(CSEkr3102* device) : C0A05Dispatcher(device), m_device(device) {}
void CSEkr31020A05Dispatcher::Dispatch(std::string_view m) {
    C0A05Dispatcher::Dispatch(m);
    if (longForm) m_device->OnReceiptDiscount(data);
}

CSEkr31020A07Dispatcher::CSEkr31020A07Dispatcher(CSEkr3102* device) : C0A07Dispatcher(device), m_device(device) {}
void CSEkr31020A07Dispatcher::Dispatch(std::string_view m) {
    C0A07Dispatcher::Dispatch(m);
    m_device->OnReceiptClose(data);
}

CSEkr31020A08Dispatcher::CSEkr31020A08Dispatcher(CSEkr3102* device) : C0A08Dispatcher(device), m_device(device) {}
void CSEkr31020A08Dispatcher::OnSale(const std::string& code, int64_t value, uint8_t department, uint8_t) {
    m_device->SetItemPrice(code, value, department);
}

// ---- device -------------------------------------------------------------------------------------

CSEkr3102::CSEkr3102(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber, int version,
                     EkrModel model, bool rounding)
    : ICashReg(eqId, sectionId, penny, eqMode), CEkr3102(m_port, requestsInHand, netNumber, model == EkrModel::Ekr2102),
      model(model), dialect(model == EkrModel::Ekr2102), m_clientCards(version),
      m_port(&exchange, EventTimeoutMs(model == EkrModel::Ekr2102)) {
    m_rounding = rounding;
    // The register says hello only at its start, and speaks first: a frame that comes while the
    // device ends goes to the device made next on the line.
    m_port.takesUnasked = true;
    d0902 = std::make_unique<CSEkr31020902Dispatcher>(this);
    d0A01 = std::make_unique<CSEkr31020A01Dispatcher>(this);
    d0A03 = std::make_unique<CSEkr31020A03Dispatcher>(this);
    d0A04 = std::make_unique<CSEkr31020A04Dispatcher>(this);
    d0A05 = std::make_unique<CSEkr31020A05Dispatcher>(this);
    d0A07 = std::make_unique<CSEkr31020A07Dispatcher>(this);
    d0A08 = std::make_unique<CSEkr31020A08Dispatcher>(this);
}

CSEkr3102::~CSEkr3102() = default;

std::string CSEkr3102::GetName() {
    switch (model) {
    case EkrModel::Ekr2102: return "КСА \"ЭКР 2102\"";
    case EkrModel::Ekr3110: return "КСА \"ЭКР 3110\"";
    default: return "КСА \"БелЭКР 3102\"";
    }
}

std::string CSEkr3102::LogPrefix(const std::string& number) const {
    const char* prefix = model == EkrModel::Ekr2102 ? "ЭКР 2102" : model == EkrModel::Ekr3110 ? "ЭКР 3110" : "Ekr3102";
    return Format("[%s (%s)]", prefix, number.c_str());
}

void CSEkr3102::OnError(const char* text) {
    LogPrint("%s %s", LogPrefix(RegisterNumber()).c_str(), text ? text : "");
}

void CSEkr3102::TakeOver(const LineSeat& seat) {
    m_otherLine = MovedFromAnotherLine(seat);
    m_talk.Seat(seat);
}

void CSEkr3102::LineChanged(const LineSeat& seat) {
    m_otherLine = MovedFromAnotherLine(seat);
    m_talk.Reseat(seat);
}

CTalkRef<CEkrTalk> CSEkr3102::LineTalk() {
    if (!m_talk.Heard())
        if (std::shared_ptr<CEkrTalk> last = m_talk.LastOnLine()) return CTalkRef<CEkrTalk>(std::move(last));
    return Talk();
}

bool CSEkr3102::Usable() const { return sql && sql->IsConnected(); }

std::string CSEkr3102::Own() { return m_settle.RowNumber(RegisterNumber()); }

bool CSEkr3102::NewestOwnRow(const std::string& own, HistoryRecord& row) {
    return sql->GetLastHistoryRow(eqId, own, &row, nullptr);
}

bool CSEkr3102::ClientKnown(const EkrReceipt& r) const { return m_clientCards != 0 && !r.client.code.empty(); }
bool CSEkr3102::CreditOn(const EkrReceipt& r) const { return ClientKnown(r) && GetServerSqlFlags().enableCredit; }

void CSEkr3102::CreditBack(const EkrReceipt& r, double amount) {
    if (CreditOn(r)) Talk().Lock()->receipt.client.credit += amount;
}

double CSEkr3102::Money(double v) const { return std::atof(PennyMoneyText(v, penny).c_str()); }

// With the rounding flag, to whole tens, half up; amounts are rounded as absolute values.
double CSEkr3102::Tens(double v) const {
    if (!m_rounding) return v;
    const double a = std::fabs(v);
    double tens = std::floor(std::trunc(a) / 10) * 10;
    if (a - tens >= 5) tens += 10;
    return v < 0 ? -tens : tens;
}

HistoryRecord CSEkr3102::Row(const EkrReceipt& r) {
    HistoryRecord row;
    row.factoryNumber = Own();
    if (ClientKnown(r)) row.clientCode = r.client.code;
    return row;
}

void CSEkr3102::BeforeMessage() {
    m_talk.Spoke();
    if (m_talk.TakeLastOnLine()) {
        m_settle.Heard(RegisterNumber());
        return;
    }
    {
        auto talk = Talk().Lock();
        if (talk->taken || talk->sought || !talk->registerNumber.empty()) return;
        talk->sought = true;
    }
    if (!Usable()) return;
    HistoryRecord last;
    if (!sql->GetNewestOpenRow(eqId, &last) || last.factoryNumber.empty()) return;
    {
        auto talk = Talk().Lock();
        if (!talk->registerNumber.empty()) return;
        talk->registerNumber = last.factoryNumber;
    }
    m_settle.Heard(last.factoryNumber);
}

bool CSEkr3102::NewestIsReceiptDiscount(const std::string& own) {
    HistoryRecord last;
    if (!NewestOwnRow(own, last) || last.sFlag.empty()) return false;
    return last.operationType == devkit::kOperationDiscount && last.plu.empty() && last.department == 1 &&
           devkit::SameMoney(last.q, 1.0);
}

// A register that took our acknowledgement of its receipt discount or goods request asks for the
// answer after the server started again: the newest rows tell what it waits for. A receipt
// discount's row is the newest (the 2102 gets no answer to it); a goods request's rows are the last
// item's, priced as the goods are now (an entered price changes them, and its message has no answer).
std::optional<std::string> CSEkr3102::AnswerOwed() {
    bool item = false;
    std::optional<std::string> answer = OwedByRows(Own(), item);
    if (item) Talk().Lock()->receipt.open = true;
    return answer;
}

bool CSEkr3102::AnswerOwedByRows() {
    if (m_talk.Heard() || m_talk.LastOnLine() || !Usable()) return false;
    // Whose rows they would be is only read here: the register is taken for that one once it speaks
    // (BeforeMessage).
    std::string own = Own();
    HistoryRecord newest;
    if (RegisterNumber().empty() && sql->GetNewestOpenRow(eqId, &newest) && !newest.factoryNumber.empty())
        own = m_settle.RowNumber(newest.factoryNumber);
    bool item = false;
    return OwedByRows(own, item).has_value();
}

std::optional<std::string> CSEkr3102::OwedByRows(const std::string& own, bool& item) {
    item = false;
    if (!Usable() || m_otherLine) return std::nullopt;
    std::string answer;
    if (NewestIsReceiptDiscount(own)) {
        if (passive) return std::nullopt;
        d0A05->GetReply(answer);
        return answer;
    }
    TicketRowRecord last;
    PluRecord p;
    EkrGoods goods;
    if (!LastItem(own, last) || !sql->GetPlu(last.plu.c_str(), sectionId.c_str(), &last.q, &p) || p.plu != last.plu ||
        !AnswerOfLastItem(p, last, goods))
        return std::nullopt;
    item = true;
    return C0A01Dispatcher::Answer(kFound, goods);
}

void CSEkr3102::Identified(const std::string& factory, const std::string& number) {
    const std::string who = TrimBlanks(factory);
    m_talk.Answered(who.empty() && number.empty() ? std::string() : who + "/" + number);
    CEkr3102::Identified(factory, number);
}

// The register has started again: the receipt it was in, and the client card scanned for it, are
// gone on its side, so they end here too. What another register left open on the row stays its
// own: that register may come back and finish it.
void CSEkr3102::OnHello() {
    const std::string number = RegisterNumber();
    {
        auto talk = Talk().Lock();
        talk->receipt.client = ClientRecord{};
        talk->receipt.open = false;
    }
    m_settle.Heard(number);
    // Refused by the database, the void is kept and done before the rows stored next; its rows are
    // never the new receipt's meanwhile.
    m_settle.Restarted(number);
}

// Gives back what a refused item had taken: its stock and the client's credit.
uint8_t CSEkr3102::RefuseItem(const EkrReceipt& r, double q, const std::string& plu, double credit) {
    if (!plu.empty()) sql->DecreasePluStock(-q, plu.c_str(), sectionId.c_str());
    CreditBack(r, credit);
    return kNotFound;
}

bool CSEkr3102::PriceItem(const PluRecord& p, double q, const EkrReceipt& r, EkrGoods& goods, ItemSums& sums) {
    double d = p.discount;
    if (ClientKnown(r) && d == 0 && !p.noDiscount) d = r.client.discount;
    const double s = q < 0 ? -1 : 1;
    const double sum = Tens(Money(std::fabs(q) * p.salePrice));
    const double h = Money(std::fabs(d) * sum / 100);
    const double disc = d < 0 ? -h : h;
    sums.total = s * Tens(sum + disc);
    sums.sum = s * sum;
    sums.discount = s * disc;
    // The answer's price has ten packed digits and its percentages four, none a sign: a value
    // that does not fit would reach the register cut to another one.
    int64_t price = 0, percent = 0;
    if (!devkit::GoodsUnits(*this, p.plu, devkit::GoodsValue::Price, p.salePrice, penny || dialect ? 2 : 0,
                            devkit::DigitsField(10), price) ||
        !devkit::GoodsUnits(*this, p.plu, devkit::GoodsValue::Discount, std::fabs(d), 2, devkit::DigitsField(4),
                            percent))
        return false;
    goods.name = ToDeviceText(p.pluName.substr(0, kNameWidth));
    goods.price = uint64_t(price);
    if (d < 0) goods.percentFirst = uint16_t(percent);
    if (d > 0) goods.percentSecond = uint16_t(percent);
    goods.department = p.department == 0 && dialect ? 1 : p.department;
    return true;
}

bool CSEkr3102::LastItem(const std::string& own, TicketRowRecord& last) {
    return sql->GetOpenTicketItems(eqId, &last, 0, own) && last.found && !last.plu.empty();
}

bool CSEkr3102::AnswerOfLastItem(const PluRecord& p, const TicketRowRecord& last, EkrGoods& goods) {
    EkrReceipt r;
    if (m_clientCards != 0 && !last.clientCode.empty() &&
        (!sql->GetClient(last.clientCode.c_str(), &r.client, nullptr) || r.client.code.empty()))
        return false;
    ItemSums sums;
    return devkit::SameMoney(last.price, p.price) && PriceItem(p, last.q, r, goods, sums) &&
           devkit::SameMoney(last.summa, sums.sum);
}

uint8_t CSEkr3102::Lookup(const std::string& code, int64_t quantity, uint8_t kind, EkrGoods& goods) {
    if (!Usable()) return kNotFound;
    if (m_clientCards != 0 && code.size() > 11 && code.rfind("9999", 0) == 0) {
        ClientRecord c;
        if (!sql->GetClient(code.c_str(), &c, nullptr) || c.code.empty()) return kNotFound;
        goods.name = ToDeviceText(c.clientName.substr(0, kNameWidth));
        Talk().Lock()->receipt.client = std::move(c);
        return kFound;
    }
    const double q = kind == 1 ? double(quantity) / 1000 : double(quantity) / -1000;
    // A message after a start is a new one, whatever it looks like: the register says a frame again
    // only when it never had our acknowledgement, which goes out before the frame is carried out.
    // One carried out before the stop has its answer asked for by a poll (AnswerOwed).
    PluRecord p;
    if (!sql->GetPlu(code.c_str(), sectionId.c_str(), &q, &p)) return kNotFound;
    if (!p.found) return p.plu.empty() ? kNotFound : kRefused;

    const EkrReceipt r = Talk().Lock()->receipt;
    ItemSums sums;
    if (!PriceItem(p, q, r, goods, sums)) return kNotFound;
    const double total = sums.total, itemSum = sums.sum, itemDisc = sums.discount;
    if (CreditOn(r)) {
        auto talk = Talk().Lock();
        if (talk->receipt.client.credit - total < 0) return kRefused;
        talk->receipt.client.credit -= total;
    }

    if (!m_settle.BeforeRows()) return RefuseItem(r, 0, "", total);
    const std::string own = Own();
    if (!sql->CloseTicketRows(eqId, 0, own)) return RefuseItem(r, 0, "", total);
    if (!sql->DecreasePluStock(q, p.plu.c_str(), sectionId.c_str())) return RefuseItem(r, 0, "", total);
    if (kind == 2) WriteEvent(kEventStorno, own, nullptr, nullptr);
    HistoryRecord row = Row(r);
    row.plu = p.plu;
    row.department = p.department;
    row.price = p.price;
    row.q = q;
    row.summa = itemSum;
    row.sFlag = "+";
    bool first = false;
    {
        auto talk = Talk().Lock();
        first = !talk->receipt.open;
        talk->receipt.open = true;
    }
    if (first) NotifyLinked(kNoticeFirstItem, &row);
    HistoryRecord item = row;
    if (!sql->InsertHistory(this, kNoticeItem, &item)) return RefuseItem(r, q, p.plu, total);
    // A discount or rounding row that cannot be written takes the item with it: the register
    // refuses the item, so history must not keep it.
    auto dropItem = [&] {
        sql->DeleteOpenTicketRows(eqId, sectionId.c_str(), 0, own);
        CreditBack(r, total);
        return kNotFound;
    };
    if (itemDisc != 0) {
        HistoryRecord discount = row;
        discount.summa = itemDisc;
        discount.operationType = devkit::kOperationDiscount;
        if (!sql->InsertHistory(this, kNoticeItemDiscount, &discount)) return dropItem();
    }
    if (!devkit::SameMoney(total, itemSum + itemDisc)) {
        HistoryRecord rounding = row;
        rounding.plu.clear();
        rounding.price = 0;
        rounding.q = 0;
        rounding.operationType = devkit::kOperationRounding;
        rounding.summa = total - (itemSum + itemDisc);
        if (!sql->InsertHistory(this, 0, &rounding)) return dropItem();
    }
    return kFound;
}

void CSEkr3102::OnItemCancel() {
    if (!Usable() || !m_settle.BeforeRows()) return;
    const std::string own = Own();
    WriteEvent(kEventStorno, own, nullptr, nullptr);
    sql->DeleteOpenTicketRows(eqId, sectionId.c_str(), 0, own);
    // The remaining credit from what is left of the receipt, the cancelled item gone.
    const EkrReceipt r = Talk().Lock()->receipt;
    if (CreditOn(r)) {
        ClientRecord c;
        double total = 0;
        if (sql->GetClient(r.client.code.c_str(), &c, nullptr) && sql->GetTicketTotal(eqId, &total, 0, own))
            Talk().Lock()->receipt.client.credit = c.credit - total;
    }
}

void CSEkr3102::OnAnnul() {
    Talk().Lock()->receipt = EkrReceipt{};
    if (!Usable() || !m_settle.BeforeRows()) return;
    const std::string own = Own();
    WriteEvent(kEventVoid, own, nullptr, nullptr);
    sql->RollbackTicket(eqId, sectionId.c_str(), true, 0, own);
}

void CSEkr3102::OnReceiptDiscount(const std::string& data) {
    if (!Usable() || data.size() < 18) return;
    const EkrReceipt r = Talk().Lock()->receipt;
    const std::string_view amount = std::string_view(data).substr(11, 7);
    double a = dialect ? PackedValue(amount) / 100 : double(devkit::ReadLittleEndian(amount, 0, 7));
    if (!dialect && penny) a /= 100;
    if (!m_settle.BeforeRows()) return;
    const std::string own = Own();
    double total = 0;
    if (!sql->GetTicketTotal(eqId, &total, 0, own)) return;
    if (!sql->CloseTicketRows(eqId, 0, own)) return;
    HistoryRecord row = Row(r);
    NotifyLinked(kNoticeReceiptDiscount, &row);
    row.operationType = devkit::kOperationDiscount;
    row.department = 1;
    row.q = 1.0;
    row.summa = total < 0 ? a : -a;
    row.sFlag = "+";
    const double summa = row.summa;
    if (sql->InsertHistory(this, kNoticeReceiptDiscountRow, &row)) CreditBack(r, summa);
}

void CSEkr3102::OnReceiptClose(const std::string& data) {
    if (!Usable() || data.size() < kCloseData) return;
    const EkrReceipt r = Talk().Lock()->receipt;
    const std::string_view d(data);
    std::string ticket = BcdToText(d.substr(15, 4));
    const std::string stamp = DigitPairs(d.substr(1, 4)) + DigitPairs(d.substr(5, 2));
    const SysTime when = ParseDateTime(stamp.c_str(), "DDMMYYYYhhmm");
    const uint8_t kind = Byte(d, 7);
    const uint8_t paymentType = kind == '3' ? 2 : kind == 'U' ? 4 : 0;
    const double paid = Amount(PackedValue(d.substr(8, 7)));
    if (!m_settle.BeforeRows()) {   // nothing stored of it: the receipt and its client end all the same
        Talk().Lock()->receipt = EkrReceipt{};
        return;
    }
    const std::string own = Own();
    double total = 0;
    sql->GetTicketTotal(eqId, &total, 0, own);
    if (!devkit::SameMoney(std::fabs(total), paid)) {
        TicketEventRecord ev;
        ev.ticketNumber = ticket;
        ev.date = when;
        ev.factoryNumber = own;
        WriteEvent(kEventWrongSum, "", &ev, nullptr);
    }
    HistoryRecord payment = Row(r);
    payment.operationType = devkit::kOperationPayment;
    payment.paymentType = paymentType;
    payment.summa = total < 0 ? -paid : paid;
    payment.sFlag = "*";
    sql->InsertHistory(this, kNoticePayment, &payment);

    HistoryRecord close;
    close.operatorId = Byte(d, 20);
    if (total < 0) close.documentType = kDocumentReturn;
    close.ticketNumber = ticket;
    close.hDate = when;
    sql->UpdateHistory(this, kNoticeClose, &close, true, false, 0, own);
    // The receipt and its client end here.
    Talk().Lock()->receipt = EkrReceipt{};
    if (ClientKnown(r)) {
        sql->DecreaseClientCredit(total, r.client.code.c_str());
        sql->AddClientAccumSumma(total, r.client.code.c_str());
    }
}

void CSEkr3102::SetItemPrice(const std::string& code, int64_t price, uint8_t department) {
    if (!Usable() || !m_settle.BeforeRows()) return;
    const std::string own = Own();
    TicketRowRecord last;
    if (!sql->GetOpenTicketItems(eqId, &last, 0, own) || !last.found) return;
    if (last.plu != code || last.price != 0 || last.summa != 0) return;
    const double e = Amount(double(price));
    const double s = last.q < 0 ? -1 : 1;
    HistoryRecord row;
    row.price = e;
    row.summa = s * Tens(Money(std::fabs(last.q) * e));
    row.department = department;
    sql->UpdateHistory(this, 0, &row, false, true, 0, own);
}
