/*
 * Turns the messages of one cash register into history rows, and carries its goods table and sales
 * counters the other way. The On-Line hooks share two things: the receipt's open rows in the
 * database and the OrionState of the conversation. A sale, discount or payment closes the open
 * rows and then inserts its own row through Insert, which undoes the closing if the insert fails.
 * Off-Line, LoadPlu and ReadHistory start the same walk over the goods, and m_reading decides
 * whether SendPlu writes a goods record or reads a counter. Hooks answer with a code; the Off-Line
 * methods return a bool and leave the code in lastError.
 */
#include "server/registers/orion/s_orion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"

using devkit::Byte;

namespace {

// The row serves one register: its receipt statements take the row's open rows.
const ReceiptOwner kOneRegister = ReceiptOwner::WholeRow();

constexpr int kNoticeLine = devkit::kNoticeSale;
constexpr int kNoticeItemDiscount = 4;
constexpr int kNoticeReceiptDiscount = devkit::kNoticeDiscount;
constexpr int kNoticePayment = devkit::kNoticePayment;
constexpr int kNoticeClosed = devkit::kNoticeReceiptClosed;

constexpr uint8_t kDocumentReturn = 1;
// Two digits go into a byte, so the code field is 7 bytes in the goods record and in the counter
// answer. A change here moves every field after it.
constexpr size_t kCodeDigits = 14;
constexpr size_t kNameWidth = 24;
constexpr size_t kClientCodeWidth = 13;

const devkit::CodeText kErrorTexts[] = {
    {0, "Ошибок нет"},
    {1, "Ошибка пароля"},
    {2, "Ошибка в аргументах команды"},
    {3, "Не верная КС"},
    {4, "При выполнении команды возникли аппаратные ошибки"},
    {5, "Запрошенная команда не разрешена к выполнению"},
    {6, "ККМ не знает такой команды"},
    {252, "ККМ не в режиме Off-Line"},
    {254, "Не верный ответ на команду"},
    {255, "Оборудование не отвечает"},
};

// eqInfo: the digits sums are rounded to (0 none) and the rounding rule. The step, 10 to the power
// of the digits, is counted in millionths: beyond 12 digits it no longer fits 64 bits.
constexpr long long kMaxRoundingDigits = 12;

// Builds the device from its table row. Settings are read first and judged together by Fits():
// when one is out of range no device is made, so a digits value beyond 12 gives nullptr, not a
// clamped step.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const std::vector<std::string> f = devkit::TabFields(row.eqInfo);
    CSOrion::Rounding rounding;
    rounding.digits = int(settings.InfoPart(devkit::FieldAt(f, 0), 0, kMaxRoundingDigits));
    rounding.mode = int(settings.InfoPart(devkit::FieldAt(f, 1), INT_MIN, INT_MAX, rounding.mode));
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSOrion>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.netNumber,
                                     row.factoryNumber, rounding);
}
// Runs while globals are initialised, which makes equipment type 46 known to the factory without a
// call from elsewhere.
CDeviceRegistrar g_registrar(CSOrion::kEqType, Make);

// The code as packed decimal digits, first digit in the high nibble, unused nibbles F.
std::string PackedCode(const std::string& code) {
    std::string digits;
    // Characters that are not digits are dropped, and so are digits past the 14th; WriteGoods
    // refuses such long codes beforehand, so none is cut there.
    for (char c : code)
        if (c >= '0' && c <= '9' && digits.size() < kCodeDigits) digits.push_back(c);
    // Starting from all F nibbles leaves the unused tail already filled: "4601234" becomes 46 01
    // 23 4F FF FF FF.
    std::string out(kCodeDigits / 2, char(0xFF));
    for (size_t i = 0; i < digits.size(); ++i) {
        uint8_t& b = reinterpret_cast<uint8_t&>(out[i / 2]);
        const uint8_t d = uint8_t(digits[i] - '0');
        b = i % 2 == 0 ? uint8_t((d << 4) | (b & 0x0F)) : uint8_t((b & 0xF0) | d);
    }
    return out;
}

// The reverse of PackedCode: reads nibbles high first and stops at the first one above 9, so 46 01
// 23 4F gives "4601234" and a field of FF bytes gives an empty string.
std::string UnpackedCode(std::string_view bytes) {
    std::string s;
    for (char c : bytes) {
        for (uint8_t d : {uint8_t(uint8_t(c) >> 4), uint8_t(uint8_t(c) & 0x0F)}) {
            if (d > 9) return s;
            s.push_back(char('0' + d));
        }
    }
    return s;
}

}  // namespace

// Bases are initialised before members, so m_port does not exist yet when C1C receives it: the C1C
// constructor may keep the reference but must not use the port.
CSOrion::CSOrion(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint32_t netNumber,
                 const std::string& factoryNumber, const Rounding& rounding)
    : ICashReg(eqId, sectionId, penny, eqMode), C1C(m_port, netNumber, eqMode == kModeOnLine),
      m_factory(factoryNumber.substr(0, 8)), m_digits(rounding.digits), m_roundMode(rounding.mode) {}

CSOrion::~CSOrion() = default;

std::string CSOrion::GetName() { return "КСА \"Орион-200Ф\""; }

void CSOrion::OnError(const char* text) { LogPrint("[Орион-200Ф (%s)] %s", m_factory.c_str(), text ? text : ""); }

// Negative codes belong to the base class; the others are looked up in the register's own table.
std::string CSOrion::GetErrorText() {
    if (lastError < 0) return ICashReg::GetErrorText();
    return devkit::TextOf(kErrorTexts, lastError);
}

bool CSOrion::Fail(int code) {
    lastError = code;
    return false;
}

// Rounds the magnitude and puts the sign back, so a return rounds to the same size as the sale it
// mirrors. With 2 digits the step is 100: rounding up turns 1210 into 1300 and -1210 into -1300.
double CSOrion::Money(double v) const {
    if (m_digits == 0) return v;
    const double r = RoundToStep(m_roundMode - 1, std::fabs(v), std::pow(10.0, m_digits));
    return v < 0 ? -r : r;
}

// Adds a row to the receipt under way. Success marks the conversation as having lines, which makes
// InTheMiddle() true. Callers have already closed the open rows, so a failure reopens the last
// one; otherwise a later item discount or line cancel would not find it.
int CSOrion::Insert(HistoryRecord& row, int notice) {
    row.factoryNumber = m_factory;
    row.sFlag = "+";
    if (sql->InsertHistory(this, notice, &row)) {
        Talk().Lock()->lines = true;
        return kOrionOk;
    }
    sql->ReopenLastTicketRow(eqId);
    return kOrionFailed;
}

// ---- On-Line -------------------------------------------------------------------------------------

int CSOrion::FindPlu(const std::string& code, OrionGoods& goods, const double* quantity, bool history) {
    // The codes differ: 1 means the goods were not found or could not be read, 2 that the lookup
    // gave a code but no goods, and kOrionFailed that the sale could not be stored.
    if (!sql || !sql->IsConnected()) return 1;
    double q = quantity ? *quantity : 1;
    PluRecord p;
    if (!sql->GetPlu(code.c_str(), sectionId.c_str(), &q, &p)) return 1;
    if (!p.found) return p.plu.empty() ? 1 : 2;
    // The answer's price is 32 bits: a wider one would wrap into another price. Such goods are not
    // found, and a sale of them is not stored.
    int64_t price = 0;
    if (!devkit::GoodsMoney(*this, p.plu, devkit::GoodsValue::Price, p.salePrice, devkit::SignedBitsField(32), price))
        return 1;
    goods.name = p.pluName.substr(0, 40);
    goods.price = int32_t(price);
    goods.department = p.department;
    if (!history) return kOrionOk;
    // A sale the stock cannot follow is refused: nothing is written.
    if (!sql->DecreasePluStock(q, p.plu.c_str(), sectionId.c_str())) return kOrionFailed;
    // The stock has already been reduced, so each failure from here on gives it back by decreasing
    // it by -q.
    if (!sql->CloseTicketRows(eqId, 0, kOneRegister)) {
        sql->DecreasePluStock(-q, p.plu.c_str(), sectionId.c_str());
        return kOrionFailed;
    }
    HistoryRecord row;
    row.plu = p.plu;
    row.price = p.price;
    row.q = q;
    row.summa = Money(q * p.price);
    row.department = p.department;
    row.operationType = devkit::kOperationSale;
    if (Insert(row, kNoticeLine) == kOrionOk) return kOrionOk;
    sql->DecreasePluStock(-q, p.plu.c_str(), sectionId.c_str());
    return kOrionFailed;
}

int CSOrion::OnFreeSale(int32_t quantity, int32_t price, uint8_t department) {
    if (!sql || !sql->IsConnected() || !sql->CloseTicketRows(eqId, 0, kOneRegister)) return kOrionFailed;
    HistoryRecord row;
    row.price = Amount(price);
    // The quantity comes in thousandths: with penny set, 1500 at a price of 2550 is 1.5 at 25.50,
    // a sum of 38.25. The row carries a department but no goods code.
    row.q = double(quantity) / 1000;
    row.summa = Money(row.q * row.price);
    row.department = department;
    row.operationType = devkit::kOperationSale;
    return Insert(row, kNoticeLine);
}

int CSOrion::OnDiscount(bool percentage, int32_t value, bool item) {
    if (!sql || !sql->IsConnected()) return kOrionFailed;
    HistoryRecord row;
    double base = 0;
    // An item discount copies the goods and price of the last open row and takes its sum as the
    // base. This must be read before CloseTicketRows below, after which the row is no longer open.
    if (item) {
        TicketRowRecord last;
        if (!sql->GetOpenTicketItems(eqId, &last, 0, kOneRegister)) return kOrionFailed;
        base = last.summa;
        row.plu = last.plu;
        row.price = last.price;
    } else if (percentage && !sql->GetTicketTotal(eqId, &base, 0, kOneRegister)) {
        return kOrionFailed;
    }
    // A percentage comes in hundredths of a percent: 1000 is 10 %, so a base of 250 gives 25.
    // Otherwise the value is a sum of money and the base is not used.
    row.summa = Money(percentage ? base * (double(value) / 100) / 100 : Amount(value));
    row.operationType = devkit::kOperationDiscount;
    if (!sql->CloseTicketRows(eqId, 0, kOneRegister)) return kOrionFailed;
    return Insert(row, item ? kNoticeItemDiscount : kNoticeReceiptDiscount);
}

int CSOrion::OnCancel(bool line) {
    if (!sql || !sql->IsConnected()) return kOrionFailed;
    if (line) {
        WriteEvent(kEventStorno, m_factory, nullptr, nullptr);
        // Deletes the open line, then reopens the one before it, so that a further line cancel or
        // item discount acts on that line.
        if (!sql->DeleteOpenTicketRows(eqId, sectionId.c_str(), 0, kOneRegister)) return kOrionFailed;
        sql->ReopenLastTicketRow(eqId);
        return kOrionOk;
    }
    WriteEvent(kEventVoid, m_factory, nullptr, nullptr);
    // The conversation is reset only after the rollback succeeds; on failure the receipt keeps its
    // client and its lines flag.
    if (!sql->RollbackTicket(eqId, sectionId.c_str(), true, 0, kOneRegister)) return kOrionFailed;
    *Talk().Lock() = OrionState{};
    return kOrionOk;
}

int CSOrion::OnClientRequest(uint8_t, const std::string& code, int& discount) {
    if (!sql || !sql->IsConnected()) return 1;
    ClientRecord c;
    if (!sql->GetClient(code.substr(0, kClientCodeWidth).c_str(), &c, nullptr)) return 1;
    // The discount is answered in hundredths of a percent, without its sign: both 5.5 and -5.5
    // become 550.
    discount = int(std::llround(std::fabs(c.discount) * 100));
    Talk().Lock()->client = c.code;
    return kOrionOk;
}

// Cash in or out is no part of a receipt, so it fills the row itself and does not go through
// Insert: that would mark the conversation as having lines, and would reopen a ticket row on
// failure.
int CSOrion::OnCashInOut(int32_t amount) {
    if (!sql || !sql->IsConnected()) return kOrionFailed;
    HistoryRecord row;
    row.summa = Amount(amount);
    row.operationType = devkit::kOperationCash;
    row.factoryNumber = m_factory;
    row.sFlag = "+";
    return sql->InsertHistory(this, kNoticeLine, &row) ? kOrionOk : kOrionFailed;
}

int CSOrion::OnPayment(uint8_t type, int32_t amount, uint16_t number) {
    if (!sql || !sql->IsConnected()) return kOrionFailed;
    double total = 0;
    // The total is needed for the sign of the payment and is read while the receipt's rows are
    // still open.
    if (!sql->GetTicketTotal(eqId, &total, 0, kOneRegister) || !sql->CloseTicketRows(eqId, 0, kOneRegister))
        return kOrionFailed;
    HistoryRecord row;
    row.summa = Amount(amount);
    // The amount is negated when the total is negative, so the payments of a return add up towards
    // its total.
    if (total < 0) row.summa = -row.summa;
    // The register's types 1 and 2 are swapped in history; other types pass unchanged. The credit
    // test below uses the register's numbering, before the swap.
    row.paymentType = type == 1 ? 2 : type == 2 ? 1 : type;
    row.ticketNumber = Format("%d", int(number));
    row.operationType = devkit::kOperationPayment;
    // Copied out, so the conversation's lock is held for this statement only and not during the
    // SQL calls.
    const std::string client = Talk().Lock()->client;
    const bool credit = type == 1 && !client.empty();
    // The credit is taken before the payment is stored and given back with the opposite sign if
    // the insert fails.
    if (credit) sql->DecreaseClientCredit(row.summa, client.c_str());
    if (Insert(row, kNoticePayment) == kOrionOk) return kOrionOk;
    if (credit) sql->DecreaseClientCredit(-row.summa, client.c_str());
    return kOrionFailed;
}

int CSOrion::OnReceiptClose(int32_t number) {
    if (!sql || !sql->IsConnected()) return kOrionFailed;
    const std::string ticket = Format("%d", int(number));
    double total = 0, paid = 0;
    if (sql->GetTicketTotal(eqId, &total, 0, kOneRegister) && sql->GetTicketPaymentTotal(eqId, &paid, kOneRegister)) {
        // Compared in hundredths, so a floating-point remainder does not count as a difference. An
        // underpaid receipt gets an event and is still closed.
        if (devkit::RoundToHundredths(total) > devkit::RoundToHundredths(paid)) {
            TicketEventRecord ev;
            ev.date = LocalNow();
            ev.ticketNumber = ticket;
            ev.factoryNumber = m_factory;
            WriteEvent(kEventWrongSum, "", &ev, nullptr);
        } else if (devkit::RoundToHundredths(total) < devkit::RoundToHundredths(paid)) {
            // Change given: a payment row brings the payments down to the total.
            sql->CloseTicketRows(eqId, 0, kOneRegister);
            HistoryRecord change;
            // Negative by construction: a total of 95 with 100 paid gives a row of -5, and the
            // payments then add up to 95.
            change.summa = total - paid;
            change.ticketNumber = ticket;
            change.operationType = devkit::kOperationPayment;
            change.factoryNumber = m_factory;
            change.sFlag = "+";
            sql->InsertHistory(this, kNoticePayment, &change);
        }
    }
    const std::string client = Talk().Lock()->client;
    if (!client.empty()) sql->AddClientAccumSumma(total, client.c_str());
    HistoryRecord close;
    close.hDate = LocalNow();
    close.ticketNumber = ticket;
    close.clientCode = client;
    if (total < 0) close.documentType = kDocumentReturn;
    // The receipt ends here, and with it its client.
    *Talk().Lock() = OrionState{};
    return sql->UpdateHistory(this, kNoticeClosed, &close, true, false, 0, kOneRegister) ? kOrionOk : kOrionFailed;
}

// ---- Off-Line ------------------------------------------------------------------------------------

bool CSOrion::LoadPlu(bool markedOnly) {
    // m_reading is cleared before the walk, so SendPlu sends each goods record to the register.
    if (online) return Fail(kOrionNotOffline);
    lastError = 0;
    m_reading = false;
    CSqlManager walker;
    return walker.SendOfflinePlu(this, kCapacity, markedOnly);
}

bool CSOrion::SendPlu(const OfflinePluRecord& plu) {
    if (online) return Fail(kOrionNotOffline);
    return m_reading ? ReadCounter(plu) : WriteGoods(plu);
}

bool CSOrion::WriteGoods(const OfflinePluRecord& plu) {
    // Every digit of the code takes a nibble, leading zeros too.
    if (size_t(std::count_if(plu.plu.begin(), plu.plu.end(), [](char d) { return d >= '0' && d <= '9'; })) >
        kCodeDigits)
        return devkit::RefuseCode(*this, plu.plu);
    // The goods record's price is 32 bits: a wider one would load another price.
    int64_t price = 0;
    if (!devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.price, devkit::SignedBitsField(32), price))
        return devkit::RefuseValue(*this, plu.plu, devkit::GoodsValue::Price);
    // The record is 46 bytes: command 1, number 2, code 7, name 24, price 4, zeros 4, department
    // 1, zeros 2, flags 1. Numbers go high byte first, and the order is fixed by position.
    std::string c(1, 'A');
    devkit::PutBigEndian(c, uint16_t(plu.npp), 2);
    c += PackedCode(plu.plu);
    c += devkit::FitText(plu.pluName.substr(0, kNameWidth), kNameWidth, '\0');
    devkit::PutBigEndian(c, uint64_t(price), 4);
    c.append(4, '\0');
    c.push_back(char(plu.department));
    c.append(2, '\0');
    // The two flags are independent bits: goods with sq equal to 1 that are also locked give 0x88.
    c.push_back(char((plu.sq == 1 ? 0x08 : 0) | (plu.locked != 0 ? 0x80 : 0)));
    lastError = Request(c);
    return lastError == kOrionOk;
}

bool CSOrion::ReadCounter(const OfflinePluRecord& plu) {
    std::string c(1, 'a');
    devkit::PutBigEndian(c, uint16_t(plu.npp), 2);
    std::string a;
    lastError = Request(c, &a);
    if (lastError != kOrionOk) return false;
    // The last byte used is the department at offset 43, so a shorter answer is refused before any
    // field is read.
    if (a.size() < 44) return Fail(kOrionBadEcho);
    const std::string code = UnpackedCode(std::string_view(a).substr(4, 7));
    // Signed thousandths: the cast through int32_t keeps a negative counter, so FF FF FC 18 is
    // -1000, or -1.0.
    const double q = double(int32_t(uint32_t(devkit::ReadBigEndian(a, 39, 4)))) / 1000;
    // An empty place or a zero counter is not an error: returning true without a row lets the walk
    // go on.
    if (code.empty() || q == 0 || !m_historySql) return true;
    HistoryRecord row;
    row.hDate = LocalNow();
    row.plu = code;
    row.price = penny ? double(int32_t(uint32_t(devkit::ReadBigEndian(a, 35, 4)))) / 100
                      : double(int32_t(uint32_t(devkit::ReadBigEndian(a, 35, 4))));
    row.q = q;
    row.summa = Money(q * row.price);
    row.department = Byte(a, 43);
    row.factoryNumber = m_factory;
    row.operationType = devkit::kOperationSale;
    // Ticket "0" marks the rows made from counters; ReadHistory deletes by this same number, so
    // the two must stay equal.
    row.ticketNumber = "0";
    if (m_historySql->InsertHistory(this, 0, &row)) return true;
    return Fail(kErrSql);
}

bool CSOrion::ReadHistory() {
    if (online) return Fail(kOrionNotOffline);
    lastError = 0;
    m_reading = true;
    m_historySql = std::make_unique<CSqlManager>();
    SysTime from = LocalNow(), to = from;
    from.hour = from.minute = from.second = from.milliseconds = 0;
    to.hour = 23;
    to.minute = to.second = 59;
    // The day's counter rows go before the counters are read again, so a second run on the same
    // day replaces them and does not double the sales. If the deletion fails, nothing is read.
    bool done = m_historySql->DeleteHistory(this, &from, "0", &to);
    if (!done) lastError = kErrSql;
    if (done) {
        CSqlManager walker;
        done = walker.SendOfflinePlu(this, kCapacity, false, false);
    }
    // The manager lives only for this walk, and both fields return to their idle state whether it
    // succeeded or not.
    m_historySql.reset();
    m_reading = false;
    return done;
}
