/*
 * Answers the register's goods and client questions from the database and turns its journal
 * records into history rows. A receipt arrives as sale lines, stored as open rows, then as a
 * receipt record that adds the payments, closes the rows and only after that changes the client's
 * credit and sum. The chosen client, the receipt's client and the journal position outlive a
 * single message, so they sit in the conversation that Talk() locks. A storing method may return
 * false halfway: GetJournalPosition rolls the open receipt back before it is read again.
 */
#include "server/registers/novitus/s_novitus.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/sql/server_sql_flags.h"
#include "common/money.h"

namespace {

constexpr int kNoticeLine = devkit::kNoticeSale;
constexpr int kNoticePayment = devkit::kNoticePayment;
constexpr int kNoticeClosed = devkit::kNoticeReceiptClosed;

constexpr uint8_t kDocumentReturn = 1, kDocumentService = 2, kDocumentKind3 = 3;
constexpr uint8_t kPaymentCredit = 2;

// Registers the maker of this device under its equipment type during static initialisation, so
// nothing here has to call it. Interface 1 selects TCP, other values the serial line.
CDeviceRegistrar g_registrar(CSNovitus2::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSNovitus2>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.interface == 1);
});

// A missing field reads as empty text and so as 0, which the callers take for "no amount". Reading
// stops at the first character that is not a digit.
long long Int(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// The factory number as rows, the log and GET_INFO give it.
std::string FactoryText(uint64_t number) { return Format("%08llu", static_cast<unsigned long long>(number)); }

// Reads text such as "2024-03-05 14:07". Unless all five parts are read, the date stays zeroed as
// a whole rather than half filled; seconds stay 0 either way.
SysTime RecordDate(const std::string& text) {
    SysTime t{};
    unsigned short y = 0, mo = 0, d = 0, h = 0, mi = 0;
    if (std::sscanf(text.c_str(), "%hu-%hu-%hu %hu:%hu", &y, &mo, &d, &h, &mi) == 5) {
        t.year = y;
        t.month = mo;
        t.day = d;
        t.hour = h;
        t.minute = mi;
    }
    return t;
}

// Maps the payment code of a receipt record to the one kept in history. The register's 4 becomes
// 2, which is kPaymentCredit and makes OnReceipt lower the client's credit; an unknown code
// becomes 0.
uint8_t PaymentType(long type) {
    switch (type) {
    case 1: return 3;
    case 2: return 1;
    case 3: return 4;
    case 4: return 2;
    case 5: return 5;
    case 6: return 6;
    default: return 0;
    }
}

}  // namespace

// Bases are built before members, so the link is given a reference to m_port while the port does
// not exist yet; it may be kept there but not used.
CSNovitus2::CSNovitus2(int eqId, const char* sectionId, int penny, uint8_t eqMode, bool tcp)
    : ICashReg(eqId, sectionId, penny, eqMode), CNovitus2(m_port, requestsInHand, tcp), m_lookupSql(std::make_unique<CSqlManager>()) {}

CSNovitus2::~CSNovitus2() {
    // The threads call into this object and through the link: they end first, then the socket.
    StopThreads();
    Shutdown();
}

std::string CSNovitus2::GetName() { return "КСА \"Novitus LAN E\""; }

void CSNovitus2::OnError(const char* text) {
    LogPrint("[Novitus LAN E (%08llu)] %s", static_cast<unsigned long long>(FactoryNumber()), text ? text : "");
}

void CSNovitus2::Log(const std::string& text) { OnError(text.c_str()); }

std::string CSNovitus2::Factory() const { return FactoryText(FactoryNumber()); }

// Journal amounts are whole numbers: 1250 is 12.50 when the device counts in pennies and stays
// 1250 when it does not.
double CSNovitus2::Money(int64_t hundredths) const { return penny ? double(hundredths) / 100 : double(hundredths); }

void CSNovitus2::OnFactoryNumberRefused(const std::string& given) {
    // Asked at every handshake and journal pass: the same answer is logged once.
    {
        std::lock_guard lock(m_refusedLock);
        // The exchange compares and stores in one step under the lock, so two threads given the
        // same text log it once. Just the last text is kept: A, B, A is logged three times.
        if (std::exchange(m_refusedFactory, given) == given) return;
    }
    Log(Format("Заводской номер регистратора \"%.20s\" не читается как число: регистратор без номера.", given.c_str()));
}

// No number is passed on as empty text, since FactoryText(0) would give "00000000", which looks
// like a number.
void CSNovitus2::OnFactoryNumber(uint64_t number) {
    const std::string who = number != 0 ? FactoryText(number) : std::string();
    m_talk.Answered(who);
    m_settle.Heard(who);
}

// The register's number as its rows carry it, stored and kept to alike.
std::string CSNovitus2::Own() const { return m_settle.RowNumber(Factory()); }

void CSNovitus2::LineChanged(const LineSeat& seat) {
    m_talk.Reseat(seat);
    ForgetRegister();
}

// Asks the register itself instead of using the number kept from the handshake. Flag stays 0 when
// it tells none. The text is cut to size - 1 characters: with size 5, "00001234" becomes "0000".
void CSNovitus2::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    const uint64_t number = ReadFactoryNumber();
    if (number == 0) return;
    const std::string text = FactoryText(number);
    info = size ? text.substr(0, size - 1) : std::string();
    flag = 1;
}

// ---- online questions ----------------------------------------------------------------------------

int CSNovitus2::FindPlu(uint64_t code, double quantity, NovitusGoods& g) {
    // Returns 0 with g filled, 2 when the stock does not cover the sale, and 1 for the rest: no
    // connection, unknown goods, or a price or discount that does not fit.
    if (!m_lookupSql || !m_lookupSql->IsConnected()) return 1;
    const std::string text = Format("%lld", static_cast<long long>(code));
    // GetPlu takes the quantity by pointer, so it gets a copy; the stock check below works with
    // what the call leaves in it.
    double q = quantity;
    PluRecord p;
    if (!m_lookupSql->GetPlu(text.c_str(), sectionId.c_str(), &q, &p) || p.plu.empty()) return 1;
    // Version 104 has the asked quantity compared with the stock, 0 counting as 1; for other
    // versions any positive stock will do. Rounding to thousandths removes binary noise: 0.7 + 0.1
    // is slightly below 0.8 as a double, yet both sides become 800.
    if (GetServerSqlFlags().enableQuantity) {
        if (Version() == 104) {
            if (q == 0) q = 1;
            if (std::llround((p.q + p.dq) * 1000) < std::llround(q * 1000)) return 2;
        } else if (p.q + p.dq <= 0) {
            return 2;
        }
    }
    // The goods' own discount wins. The chosen client's applies only when the goods have none and
    // do not forbid it. The inner block releases the conversation before the conversions below.
    double discount = p.discount;
    {
        auto talk = Talk().Lock();
        if (talk->clientChosen && discount == 0 && !p.noDiscount) discount = talk->client.discount;
    }
    // The answer writes the price and the discount as 32-bit numbers: a negative or wider one
    // would reach the register as another price.
    const double percent = std::fabs(discount);
    int64_t price = 0, discountValue = 0;
    if (!devkit::GoodsMoney(*this, p.plu, devkit::GoodsValue::Price, p.salePrice, devkit::BitsField(32), price) ||
        !devkit::GoodsUnits(*this, p.plu, devkit::GoodsValue::Discount, percent, 2, devkit::BitsField(32),
                            discountValue))
        return 1;
    g.price = uint32_t(price);
    g.name = p.pluName;
    // Tax groups 1 to 6 become the letters A to F, so 3 gives 'C'; a group outside that range gets
    // 'G'.
    g.vat = p.taxGroup >= 1 && p.taxGroup <= 6 ? char('A' + p.taxGroup - 1) : 'G';
    g.department = p.department;
    g.fraction = p.sq != 1 ? 3 : 0;
    // The sign travels in the kind and the value is a magnitude, taken from fabs above. The kind
    // is tested on the converted value first, so a discount too small to show is sent as none.
    g.discountKind = discountValue == 0 ? 0 : discount < 0 ? 1 : 5;
    g.discountValue = unsigned(discountValue);
    g.stock = p.q;
    return 0;
}

int CSNovitus2::FindClient(uint64_t code, std::string& name, double& discount) {
    if (!m_lookupSql || !m_lookupSql->IsConnected()) return 0;
    ClientRecord c;
    if (!m_lookupSql->GetClient(Format("%lld", static_cast<long long>(code)).c_str(), &c, nullptr)) return 0;
    name = c.clientName;
    discount = c.discount;
    // Locked only after the query, so a slow database does not hold up the journal thread, which
    // uses the same conversation. Record and flag change under one lock, so FindPlu never sees one
    // without the other.
    auto talk = Talk().Lock();
    talk->client = c;
    talk->clientChosen = true;
    return 1;
}

// Drops the client of the online question only; receiptClient belongs to the journal and is left
// alone.
void CSNovitus2::ClearClient() {
    auto talk = Talk().Lock();
    talk->client = ClientRecord{};
    talk->clientChosen = false;
}

// ---- journal --------------------------------------------------------------------------------------

long CSNovitus2::GetJournalPosition() {
    // A positive result is the number read last, 0 means the whole journal is to be read, and -1
    // means it cannot be read now. Once found, the position is kept in the conversation and the
    // history rows are not asked again.
    if (const long kept = Talk().Lock()->position; kept > 0) return kept;
    if (FactoryNumber() == 0 || !sql || !sql->IsConnected()) return -1;
    // Own() takes its answer from m_settle, so the number has to be told there before the row
    // number is asked for.
    m_settle.Heard(Factory());
    m_settle.BeforeRows();
    const std::string own = Own();
    double total = 0;
    if (!sql->GetTicketTotal(eqId, &total, 0, own)) return -1;
    // A receipt cut off before its receipt record is read again from its first line. One whose
    // lines sum to nothing (given away) too: left open, its newest row has no receipt number and the
    // journal would never be read on.
    HistoryRecord newest;
    bool missing = false;
    const bool open =
        sql->GetLastHistoryRow(eqId, own, &newest, &missing) && (newest.sFlag == "+" || newest.sFlag == "*");
    if ((total != 0 || open) && !sql->RollbackTicket(eqId, sectionId.c_str(), true, 0, own)) return -1;
    // The journal was read as far as the register's own newest row says (a row without a number
    // counts as its own). A register with none, on a device that has rows only of others (it took
    // another's place on the cable), has all of its journal read; a device without any row reads
    // none.
    HistoryRecord last;
    bool none = false;
    // The flag tells "no such row" from a failed query. Only the first may lead to the second
    // lookup, which ignores the factory number; after a failure, returning 0 would import the
    // whole journal again.
    if (!sql->GetLastHistoryRow(eqId, own, &last, &none)) {
        if (!none || !sql->GetLastHistoryRow(eqId, &last)) return -1;
        return 0;
    }
    if (last.ticketNumber.empty()) return -1;
    // The ticket number may start with other characters: "A00123" gives position 123. A number
    // without digits gives no position.
    std::string digits = last.ticketNumber;
    while (!digits.empty() && !std::isdigit(uint8_t(digits[0]))) digits.erase(0, 1);
    if (digits.empty()) return -1;
    const long position = long(Int(digits));
    Talk().Lock()->position = position;
    return position;
}

bool CSNovitus2::OnSaleLine(const NovitusRecord& r) {
    if (!sql || !sql->IsConnected()) return false;
    m_settle.BeforeRows();
    const std::optional<uint64_t> read = NovitusNumber(r.Field(3));
    if (!read) {
        Log(Format("Код товара \"%.20s\" в записи журнала не читается как число: продажа не сохранена.",
                   r.Field(3).c_str()));
        // Returns true though nothing is stored: false would end the pass and the next one would
        // meet the same unreadable record again.
        return true;
    }
    const std::string code = std::to_string(*read);
    // Field 6 holds the quantity without its point and field 5 the number of decimals: 1250 with 3
    // decimals is 1.25. The clamp keeps the power of ten within 1 to 10^9.
    const long decimals = std::clamp<long>(long(Int(r.Field(5))), 0, 9);
    const long long qDigits = Int(r.Field(6));
    const double q = double(qDigits) / std::pow(10.0, double(decimals));
    const long long priceUnits = Int(r.Field(7));
    const double price = penny ? RoundToStep(int(RoundMode::HalfUp), double(priceUnits) / 100, 0.01) : double(priceUnits);
    // price (hundredths) × q (thousandths) / 100000, rounded to the money step, sign kept.
    const double exact = double(priceUnits) * std::llround(q * 1000) / 100000.0;
    // With pennies, 1999 × 1250 / 100000 = 24.9875 becomes 24.99; without, the same digits give
    // 2498.75 and then 2499. Rounding the absolute value makes a negative line mirror a positive
    // one.
    double summa = RoundToStep(int(RoundMode::HalfUp), std::fabs(penny ? exact : exact * 100), penny ? 0.01 : 1);
    if (exact < 0) summa = -summa;
    HistoryRecord row;
    row.plu = code;
    row.price = price;
    row.q = q;
    row.summa = summa;
    PluRecord p;
    double zero = 0;
    // Goods missing from the database do not stop the import; the row then just keeps its default
    // department.
    if (sql->GetPlu(code.c_str(), sectionId.c_str(), &zero, &p) && !p.plu.empty()) row.department = p.department;
    row.factoryNumber = Own();
    row.operationType = devkit::kOperationSale;
    // This flag on the newest row is how GetJournalPosition recognises a receipt that was not
    // closed.
    row.sFlag = "+";
    sql->CloseTicketRows(eqId, 0, row.factoryNumber);
    if (!sql->InsertHistory(this, kNoticeLine, &row)) {
        Log("Ошибка сохранения истории продаж");
        return false;
    }
    // A failure here is only logged, because the sale row is already stored.
    if (!sql->DecreasePluStock(q, code.c_str(), sectionId.c_str())) Log("Ошибка корректировки остатков");
    // The register's own line total decides. When it differs, the difference becomes a discount
    // row with quantity 0, so the stock is not touched twice: 22.49 against 24.99 adds a row of
    // -2.50. Comparing whole hundredths ignores floating-point noise.
    const double lineSum = Money(Int(r.Field(8)));
    if (std::llround(lineSum * 100) != std::llround(summa * 100)) {
        HistoryRecord diff = row;
        diff.q = 0;
        diff.operationType = devkit::kOperationDiscount;
        diff.summa = devkit::RoundToHundredths(lineSum - summa);
        sql->CloseTicketRows(eqId, 0, row.factoryNumber);
        if (!sql->InsertHistory(this, kNoticeLine, &diff)) {
            Log("Ошибка сохранения истории продаж");
            return false;
        }
    }
    return true;
}

// Expects a connected sql, which OnReceipt has checked. Change comes here as a negative sum.
bool CSNovitus2::InsertPayment(double summa, uint8_t paymentType) {
    HistoryRecord row;
    row.factoryNumber = Own();
    sql->CloseTicketRows(eqId, 0, row.factoryNumber);
    row.summa = summa;
    row.operationType = devkit::kOperationPayment;
    row.paymentType = paymentType;
    row.sFlag = "+";
    if (sql->InsertHistory(this, kNoticePayment, &row)) return true;
    Log("Ошибка сохранения истории продаж");
    return false;
}

bool CSNovitus2::OnReceipt(const NovitusRecord& r) {
    if (!sql || !sql->IsConnected()) return false;
    const uint64_t receiptClient = Talk().Lock()->receiptClient;
    const std::string client = receiptClient ? Format("%llu", static_cast<unsigned long long>(receiptClient)) : "";
    // What the receipt changes beyond its own rows (the client's credit and sum, the wrong-sum
    // event) follows its close, so that a receipt read again changes them once.
    std::vector<double> credits;
    // There are four payment slots of three fields each: types in fields 9, 12, 15 and 18, amounts
    // in 11, 14, 17 and 20. An unused or absent slot reads as 0 and is skipped.
    for (size_t i = 0; i < 4; ++i) {
        const long long amount = Int(r.Field(11 + 3 * i));
        if (amount == 0) continue;
        const uint8_t type = PaymentType(long(Int(r.Field(9 + 3 * i))));
        const double summa = Money(amount);
        if (!InsertPayment(summa, type)) return false;
        if (type == kPaymentCredit) credits.push_back(summa);
    }
    // Change is booked as a negative payment so the payments add up to the receipt: 50.00 paid
    // with 7.70 back leaves 42.30.
    const long long change = Int(r.Field(22));
    if (change != 0 && !InsertPayment(-Money(change), 0)) return false;
    HistoryRecord close;
    close.hDate = RecordDate(r.Field(5));
    close.operatorId = uint8_t(Int(r.Field(6)));
    close.ticketNumber = Format("%lld", Int(r.Field(4)));
    close.clientCode = client;
    close.factoryNumber = Own();
    const std::string& own = close.factoryNumber;
    const double sum = Money(Int(r.Field(8)));
    // Payments, lines and the register's own total must agree. They are compared before
    // NegateTicket, while the rows still have the signs they were stored with. A mismatch does not
    // stop the close; it is only remembered for the event.
    double payments = 0, total = 0;
    bool wrongSum = false;
    if (sql->GetTicketPaymentTotal(eqId, &payments, own) && sql->GetTicketTotal(eqId, &total, 0, own))
        wrongSum = !devkit::SameMoney(payments, total) || !devkit::SameMoney(total, sum);
    else
        Log("Ошибка проверки сумм по чеку");
    const long kind = long(Int(r.Field(1)));
    // Both kinds have their rows negated, but only kind 5 is marked kDocumentReturn, and so only
    // it lowers the client's accumulated sum below.
    if (kind == 4 || kind == 5) {
        close.documentType = kind == 4 ? kDocumentKind3 : kDocumentReturn;
        if (!sql->NegateTicket(eqId, sectionId.c_str(), own)) {
            Log("Ошибка реверса чека возврата");
            return false;
        }
    }
    if (!sql->UpdateHistory(this, kNoticeClosed, &close, true, false, 0, own)) {
        Log("Ошибка обновления истории продаж");
        return false;
    }
    if (wrongSum) {
        TicketEventRecord ev;
        ev.date = close.hDate;
        ev.ticketNumber = close.ticketNumber;
        ev.factoryNumber = own;
        WriteEvent(kEventWrongSum, "", &ev, nullptr);
    }
    // The credit statement logs what it does (and why it does not) itself.
    for (double summa : credits) sql->DecreaseClientCredit(summa, client.c_str());
    if (!client.empty() &&
        !sql->AddClientAccumSumma(close.documentType == kDocumentReturn ? -sum : sum, client.c_str()))
        Log("Ошибка обновления накопленной суммы клиентом");
    // Forgotten once the receipt is closed; otherwise a following receipt without a client record
    // would be booked to this client.
    Talk().Lock()->receiptClient = 0;
    return true;
}

// A cash record is a complete document in a single row: number, date and operator go in with the
// sum, and no closing step follows.
bool CSNovitus2::OnCashInOut(const NovitusRecord& r) {
    if (!sql || !sql->IsConnected()) return false;
    HistoryRecord row;
    row.hDate = RecordDate(r.Field(4));
    row.factoryNumber = Own();
    row.ticketNumber = Format("%lld", Int(r.Field(1)));
    row.operatorId = uint8_t(Int(r.Field(3)));
    row.operationType = devkit::kOperationCash;
    row.documentType = kDocumentService;
    row.summa = Money(Int(r.Field(5)));
    if (!sql->InsertHistory(this, devkit::kNoticeCash, &row)) {
        Log("Ошибка сохранения истории продаж");
        return false;
    }
    Talk().Lock()->receiptClient = 0;
    return true;
}
