/*
 * Serves a BST-001F register from the database and turns what it reports into history rows. The
 * dispatchers cut a line into fields and hand the values to the device, which looks up goods,
 * writes rows and finishes receipts. A goods request only leaves its goods in the conversation;
 * the row follows when the acknowledgement reaches the same dispatcher. Each block that uses the
 * conversation holds its lock briefly and lets go before the database or a linked device is
 * called.
 */
#include "server/registers/bst001f/s_bst001f.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "common/money.h"

namespace {

constexpr int kNoticeReceiptOpen = devkit::kNoticeReceiptOpen;
constexpr int kNoticeLine = devkit::kNoticeSale;
constexpr int kNoticeDiscount = devkit::kNoticeDiscount;
constexpr int kNoticeClosed = devkit::kNoticeReceiptClosed;
constexpr uint8_t kDocumentCleared = 255;   // written as 0 by the close
constexpr size_t kCloseFields = 17;

// The poll carries the register's address as two digits ("%02u").
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const auto address = uint8_t(settings.Within(EqNetNumberLabel(row.eqType), row.netNumber, 0, MaxOfDigits(2)));
    // A row whose settings do not fit gets no device: the caller receives null.
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSBst001F>(row.eqId, row.sectionId.c_str(), penny, row.mode, address);
}
CDeviceRegistrar g_registrar(CSBst001F::kEqType, Make);

// The fields after the kind character (and its separator), split at ';'.
std::vector<std::string> FieldsAfterKind(std::string_view text) {
    // An empty field in the middle is kept, but a trailing ';' adds none: "0;5;;2;" gives "5", ""
    // and "2". The kind may also stand directly before the first field, so "05;100" gives "5" and
    // "100". A kind alone gives no fields.
    std::vector<std::string> out;
    if (text.size() < 2) return out;
    std::string_view rest = text.substr(text[1] == ';' ? 2 : 1);
    while (!rest.empty()) {
        const size_t semi = rest.find(';');
        out.emplace_back(rest.substr(0, semi));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return out;
}

// Fields count from 1. A missing field gives 0, as does one that does not start with a number;
// "12x" gives 12.
double Number(const std::vector<std::string>& f, size_t n) {
    return n >= 1 && n <= f.size() ? std::strtod(f[n - 1].c_str(), nullptr) : 0.0;
}

std::string Field(const std::vector<std::string>& f, size_t n) { return n >= 1 && n <= f.size() ? f[n - 1] : ""; }

// A whole number field within [0, most]; 0 for what a register could not mean.
long Whole(const std::vector<std::string>& f, size_t n, long most) {
    const double v = Number(f, n);
    // The range is tested before the cast, which is undefined for a double that does not fit. With
    // most = 255, 12.7 gives 12 and 300 gives 0; NaN fails both comparisons and gives 0 too.
    return v >= 0 && v <= double(most) ? long(v) : 0;
}

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

std::string CSBst001PluDispatcher::Dispatch(std::string_view text, int key) {
    const char kind = text.empty() ? '0' : text[0];
    if (kind != 'B' && kind != 'F') return CBst001PluDispatcher::Dispatch(text, key);
    // The cancel of the last item: the same goods, the other way.
    auto state = m_device.Talk().Lock();
    // The sign is turned in the conversation itself because OnAck writes the row from there. A
    // second cancel turns it back: 2, -2, 2. The answer is the kept one, so nothing is looked up
    // again.
    state->goods.quantity = -state->goods.quantity;
    quantity = state->goods.quantity;
    answer = state->goods.answer;
    return answer;
}

void CSBst001PluDispatcher::BuildAnswer() {
    answer.clear();
    // Starts as not found and replaces the kept goods whatever the lookup gives, so after a failed
    // request neither an ACK nor a cancel can reach the goods before it.
    Bst001Goods goods;
    goods.quantity = quantity;
    int64_t price = 0;
    // The answer's price is an int: a wider one would wrap into another price.
    if (m_device.Lookup(code, quantity, goods.plu) && goods.plu.found &&
        devkit::GoodsMoney(m_device, goods.plu.plu, devkit::GoodsValue::Price, goods.plu.salePrice,
                           devkit::SignedBitsField(32), price)) {
        goods.found = true;
        std::string name = goods.plu.pluName;
        // A ';' inside the name would end its field early and shift the ones after it. The name
        // then takes exactly 22 bytes, padded with spaces or cut.
        for (char& c : name) if (c == ';') c = ':';
        answer = Format("0;%-22.22s;%lld;0;%u;1;5;0;0;", name.c_str(), static_cast<long long>(price),
                        unsigned(goods.plu.department));
    }
    goods.answer = answer;
    m_device.Talk().Lock()->goods = std::move(goods);
}

void CSBst001PluDispatcher::OnAck() {
    // Works on a copy, so the lock is released before StoreGoodsRow, which takes it again in
    // OpenReceipt.
    const Bst001Goods goods = m_device.Talk().Lock()->goods;
    if (!goods.found) return;
    // The goods stay kept until the receipt closes: a cancel ('B', 'F') turns their quantity round
    // and writes them again.
    m_device.StoreGoodsRow(goods.plu, goods.quantity);
}

std::string CSBst001HistoryDispatcher::Dispatch(std::string_view text, int key) {
    const char kind = text.empty() ? '0' : text[0];
    // The register says a line again when it missed our acknowledgement.
    if (kind != '4') {
        // Goods information skips this check and leaves the key alone, so a sale said again after
        // such a request is still known as a repeat. The lock ends with the block because the
        // Store calls below lock the conversation themselves.
        auto state = m_device.Talk().Lock();
        if (state->lastKey == key) return {};
        state->lastKey = key;
    }
    const std::vector<std::string> f = FieldsAfterKind(text);
    switch (kind) {
    case '4': return m_device.GoodsInformation(Field(f, 1));
    case '0': m_device.StoreFreeSale(uint8_t(Whole(f, 1, 255)), Number(f, 2), Number(f, 3)); break;
    case '2': m_device.StoreDiscount(Number(f, 2), Number(f, 3)); break;
    case '3':
        // A close with fewer than 17 fields is dropped whole, although only fields 1, 2, 6 and 8
        // are read.
        if (f.size() >= kCloseFields)
            m_device.CloseReceipt(uint8_t(Whole(f, 1, 255)), uint8_t(Whole(f, 2, 255)), int(Whole(f, 6, 2147483647)),
                                  Number(f, 8));
        break;
    default: break;
    }
    return {};
}

// ---- device -------------------------------------------------------------------------------------

CSBst001F::CSBst001F(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber)
    : ICashReg(eqId, sectionId, penny, eqMode), CBst001F(m_port, requestsInHand, netNumber) {
    m_port.dtrEnable = 1;
    m_port.rtsEnable = 0;
    // These replace the base's dispatchers, whose hooks store nothing. They refer back to this
    // device, which owns them.
    pluDispatcher = std::make_unique<CSBst001PluDispatcher>(*this);
    historyDispatcher = std::make_unique<CSBst001HistoryDispatcher>(*this);
}

// Closed in the destructor's body, while the virtual calls of the port's events still lead to this
// class.
CSBst001F::~CSBst001F() { m_port.Close(); }

std::string CSBst001F::GetName() { return "КСА \"БСТ-001Ф\""; }

std::shared_ptr<IConversation> CSBst001F::Conversation() const { return m_talk.Get(); }

// Who the register is: the first field of every line it sends, its id. A line with another id is
// another register (nothing kept of the one before reaches it); an ACK that comes before any line
// after a rebuild answers what the device before gave the register last on the line.
void CSBst001F::TakeOver(const LineSeat& seat) { m_line.Seat(seat); }

void CSBst001F::LineChanged(const LineSeat& seat) { m_line.Reseat(seat); }

void CSBst001F::LineFrom(std::string_view id) {
    m_talk.Spoke();
    // The first line of a fresh conversation, or one with another id, settles whose conversation
    // this is; further lines of the same register skip that step.
    if (!m_talk.Heard() || Talk().Lock()->who != id) m_line.Answered(std::string(id));
    m_settle.Heard(std::string(id));
}

void CSBst001F::AckCame() {
    m_talk.Spoke();
    // Once a line has been heard the ACK belongs to the current conversation. Before that, the id
    // kept for the line stands in for the missing line; without one the ACK is left unassigned.
    if (m_talk.Heard()) return;
    const std::string last = m_line.TakeLineRegister();
    if (last.empty()) return;
    m_line.Answered(last);
    m_settle.Heard(last);
}

void CSBst001F::OnError(const char* text) {
    Log(text);
}

void CSBst001F::Log(const char* text) { LogPrint("[БСТ-001Ф (%s)] %s", Prefix().c_str(), text ? text : ""); }


void CSBst001F::OpenReceipt() {
    {
        auto state = Talk().Lock();
        if (state->receiptOpen) return;
        // Set under the lock before the notice goes out, so later rows of the same receipt return
        // above and send no second notice.
        state->receiptOpen = true;
    }
    NotifyLinked(kNoticeReceiptOpen, nullptr);
}

bool CSBst001F::Lookup(const std::string& code, double quantity, PluRecord& plu) {
    // Written as a negated comparison so that NaN is refused as well. 5000 and -3 pass, 5000.5
    // does not.
    if (!(std::fabs(quantity) <= kMaxQuantity) || !sql || !sql->IsConnected()) return false;
    double q = quantity;
    return sql->GetPlu(code.c_str(), sectionId.c_str(), &q, &plu);
}

void CSBst001F::StoreGoodsRow(const PluRecord& plu, double quantity) {
    if (!sql) return;
    m_settle.BeforeRows();
    if (!sql->CloseTicketRows(eqId, 0, Prefix())) return;
    // Stock is changed before the row is written, and only if the earlier rows could be closed. A
    // cancel comes with a negative quantity, so -2 puts two pieces back.
    if (!sql->DecreasePluStock(quantity, plu.plu.c_str(), sectionId.c_str())) return;
    HistoryRecord row;
    row.hDate = LocalNow();
    row.plu = plu.plu;
    row.price = plu.price;
    row.q = quantity;
    // The sum uses the sale price, while the row's price field takes plu.price: 3 pieces at a sale
    // price of 150 give 450.
    row.summa = plu.salePrice * quantity;
    row.department = plu.department;
    row.factoryNumber = Prefix();
    row.sFlag = "+";
    OpenReceipt();
    // A row that could not be written takes its stock change back, or the stock would differ from
    // the history.
    if (!sql->InsertHistory(this, kNoticeLine, &row)) sql->DecreasePluStock(-quantity, plu.plu.c_str(), sectionId.c_str());
}

std::string CSBst001F::GoodsInformation(const std::string& code) {
    OpenReceipt();
    PluRecord plu;
    double q = -1;
    if (!sql || !sql->IsConnected() || !sql->GetPlu(code.c_str(), sectionId.c_str(), &q, &plu) || plu.plu.empty())
        return {};
    // The widths and precisions cut the code to 18 bytes and the name to 23, and pad shorter ones.
    return Format("--Информация о товаре--;Код: %18.18s;%-23.23s;Цена: %17s;Остаток: %14.3f;", plu.plu.c_str(),
                  plu.pluName.c_str(), MoneyText(plu.salePrice, 2).c_str(), plu.q);
}

void CSBst001F::StoreFreeSale(uint8_t department, double price, double quantity) {
    OpenReceipt();
    if (!sql) return;
    m_settle.BeforeRows();
    if (!sql->CloseTicketRows(eqId, 0, Prefix())) return;
    HistoryRecord row;
    row.hDate = LocalNow();
    row.department = department;
    row.q = quantity;
    // A free sale names no goods, so no stock changes and the sum comes from the line alone: 2.5
    // at 100 gives 250.
    row.summa = quantity * price;
    row.factoryNumber = Prefix();
    row.sFlag = "+";
    sql->InsertHistory(this, kNoticeLine, &row);
}

void CSBst001F::StoreDiscount(double a, double b) {
    OpenReceipt();
    if (!sql) return;
    m_settle.BeforeRows();
    if (!sql->CloseTicketRows(eqId, 0, Prefix())) return;
    HistoryRecord row;
    row.hDate = LocalNow();
    row.operationType = devkit::kOperationDiscount;
    row.department = 1;
    // The product is scaled down by 10000: 1000 and 500 give 50. A negative factor makes the sum
    // negative.
    row.summa = a * b / 10000.0;
    row.factoryNumber = Prefix();
    row.sFlag = "+";
    sql->InsertHistory(this, kNoticeDiscount, &row);
}

void CSBst001F::CloseReceipt(uint8_t paymentKind, uint8_t operatorId, int ticket, double total) {
    OpenReceipt();
    if (!sql) return;
    const std::string number = Format("%d", ticket);
    double t = 0;
    // The total is read before the close changes the rows. A failed read is logged and leaves t as
    // it was passed, and a sum that differs from the register's is reported; neither stops the
    // close.
    if (!sql->GetTicketTotal(eqId, &t, 0, Prefix())) Log("Ошибка получения суммы чека");
    if (!devkit::SameMoney(t, total))
        devkit::CReceiptJournal(*this, [this] { return Prefix(); }).WrongSum(number, Prefix());
    {
        // What belongs to the receipt ends with it: a cancel of the last item has none to turn.
        auto state = Talk().Lock();
        state->receiptOpen = false;
        state->goods = Bst001Goods{};
    }
    HistoryRecord close;
    close.ticketNumber = number;
    close.operatorId = operatorId;
    close.paymentType = paymentKind == 3 ? 2 : paymentKind;
    // A negative total marks the document as type 1; zero and above use the value that the close
    // writes as 0.
    close.documentType = t < 0 ? 1 : kDocumentCleared;
    if (!sql->UpdateHistory(this, kNoticeClosed, &close, true, false, 0, Prefix())) Log("Ошибка закрытия чека");
}
