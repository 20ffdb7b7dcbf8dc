/*
 * Serves a Kasbi cash register in its two modes and turns what it reports into rows of the sales
 * history. Off-line, the server leads: it loads goods and reads stored sales record by record
 * through Command, and the first failure ends the job with its code in lastError. On-line, the
 * register leads: the link calls the look-up and sale hooks on the port thread, and an SQL error
 * there is only logged, so the remaining steps still run. A receipt spans several hooks: a client
 * look-up leaves the client in the talk state, sale lines put it on their rows, and the shift
 * report settles the receipt and clears it.
 */
#include "server/registers/kasbi/s_kasbi.h"

#include <cmath>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/control/device_factory.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/serial_link.h"
#include "server/sql/server_sql_flags.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

constexpr size_t kCodeDigits = 13;
constexpr int kNoticeItem = 1;
constexpr int kNoticeLine = devkit::kNoticeSale;
constexpr int kNoticeDiscount = 4;
constexpr int kNoticePayment = devkit::kNoticePayment;
constexpr int kNoticeClosed = devkit::kNoticeReceiptClosed;

// Document type of the rows for cash paid in or out on-line, which belong to no receipt.
constexpr uint8_t kDocumentService = 2;
constexpr uint8_t kDocumentCleared = 255;   // written as 0 by the close
// The sale kind that takes back the whole receipt under way; OnSale stores no line for it.
constexpr uint8_t kAnnulment = 10;
// StoreRecord's last field is 13 bytes at offset 30, so it reads up to exactly byte 43. Command
// refuses another length, which is why StoreRecord reads its offsets without checks.
constexpr size_t kRecordSize = 43;
constexpr int kHistoryRecords = 4000;

std::chrono::milliseconds ClearTimeout() { return Timeout(kKasbiClearTimeout, 10000ms); }

// The network number starts every frame as two BCD digits: 150 would be register 50's.
template <class Device>
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const auto number = uint8_t(settings.Within(EqNetNumberLabel(row.eqType), row.netNumber, 0, MaxOfDigits(2)));
    // A setting that does not fit gives no device at all, instead of one that talks to the wrong
    // register.
    if (!settings.Fits()) return nullptr;
    return std::make_shared<Device>(row.eqId, row.sectionId.c_str(), penny, row.mode, number);
}
CDeviceRegistrar g_kasbi(CSKasbi::kEqType, Make<CSKasbi>);
CDeviceRegistrar g_kasbi02(CSKasbi02::kEqType, Make<CSKasbi02>);

// Zero stands for "no code" and becomes an empty string; the stock steps test for that and skip
// goods without a code.
std::string Decimal(uint64_t v) { return v ? Format("%llu", static_cast<unsigned long long>(v)) : std::string(); }

// A register's number as history rows keep it: its last 10 characters.
std::string RowNumber(const std::string& number) {
    // A 13-character number such as 0000123456789 becomes 0123456789; one of 10 characters or
    // fewer stays whole.
    return number.size() > 10 ? number.substr(number.size() - 10) : number;
}

// Sale kinds that return goods.
bool IsReturn(uint8_t kind) { return kind == 2 || kind == 5; }

}  // namespace

// ---- device -------------------------------------------------------------------------------------

CSKasbi::CSKasbi(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber)
    : ICashReg(eqId, sectionId, penny, eqMode),
      CKasbi(m_port, netNumber, eqMode == kModeOnLine),
      m_settle(*this, RowNumber, [this](const std::string& n) { return Format("[%s (%s)]", ShortName(), n.c_str()); }) {}

// The hooks reach sql and m_settle, so the port is closed here, while those members still exist.
// For a CSKasbi02 its own destructor has already done so, and this is a second call.
CSKasbi::~CSKasbi() { m_port.Close(); }

CSKasbi02::CSKasbi02(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber)
    : CSKasbi(eqId, sectionId, penny, eqMode, netNumber) {
    // Goods names then go to this model without the OEM conversion in SendPlu.
    oem = false;
}

// The port thread calls this class's hooks: it ends before the class goes.
CSKasbi02::~CSKasbi02() { m_port.Close(); }

std::string CSKasbi::GetName() { return "КСА \"Касби-04Ф\""; }
std::string CSKasbi02::GetName() { return "КСА \"Касби-02МФ\""; }

std::string CSKasbi::FactoryNumber() { return RowNumber(RegisterNumber()); }

void CSKasbi::OnError(const char* text) {
    LogPrint("[%s (%s)] %s", ShortName(), RegisterNumber().c_str(), text ? text : "");
}

std::string CSKasbi::GetErrorText() {
    // Negative codes are left to the base class. The others share one byte: the register's own
    // results from 0 up, and the link's results from 253 to 255. The mask comes after this test,
    // since it would turn -1 into 255, "no answer".
    if (lastError < 0) return ICashReg::GetErrorText();
    switch (lastError & 0xFF) {
    case 0: return "OK";
    case 1: return "Не хватает наличных при оплате чека";
    case 2: return "Не хватает наличных в кассе при выполнении возврата и изъятия";
    case 3: return "Нет соответствия ставкам ККМ";
    case 4: return "Переполнение буфера покупок";
    case 5: return "Нет продаж";
    case 6: return "Ошибка 24 часа, переполнение записей в КЛ.";
    case 7: return "Нет товара с таким кодом";
    case 8: return "Код товара превысил максимально возможный";
    case 9: return "Есть продажи по данному товару";
    case 10: return "Не верно задан адрес или количество байт при записи или чтении массива программируемых параметров";
    case 11: return "Операция запрещена при открытой смене";
    case 12: return "Переполнение суммы продажи.";
    case 13: return "Неверный формат данных";
    case 14: return "Нет бумаги";
    case 15: return "ККМ необходимо перевести в режим \"КАССА\"";
    case 16: return "Несуществующий номер продажи";
    case kNotOffline: return "Касса не в Off-line режиме";
    case kKasbiBadLength: return "Неверная длина данных";
    case kKasbiOtherAnswer: return "Принят ответ для другой команды";
    case kKasbiNoAnswer: return "Оборудование не отвечает";
    default: return "Неизвестная ошибка";
    }
}

bool CSKasbi::Fail(int result) {
    // Returns false so that a caller can store the code and leave in one statement.
    lastError = result;
    return false;
}

// The register counts money in its smallest unit: 1250 is 12.50 with penny set and 1250 without
// it.
double CSKasbi::Money(uint64_t units) const { return penny ? double(units) / 100.0 : double(units); }

double CSKasbi::RoundMoney(double value) const {
    // Rounds to the same smallest unit that Money uses, so computed amounts can be compared with
    // the register's own sums.
    return RoundToStep(int(RoundMode::HalfUp), value, penny ? 0.01 : 1.0);
}

// A command whose answer is one result byte (expected 1) or a record of `expected` bytes.
int CSKasbi::Command(uint8_t code, std::string_view data, std::string& answer, size_t expected) {
    // Clearing the goods table has a time-out of its own; the other commands share the usual one.
    const int r = SendCommand(code, data, code == kKasbiClearGoods ? ClearTimeout() : AnswerTimeout(), answer);
    if (r != kKasbiOk) return r;
    // The byte itself is the result, so 0 comes back as kKasbiOk and anything else as the
    // register's error code.
    if (expected == 1) return answer.size() == 1 ? int(Byte(answer, 0)) : int(kKasbiBadLength);
    // Where a record was expected, a lone non-zero byte is the register's refusal and is passed
    // on. A lone zero falls through to the length test and becomes kKasbiBadLength.
    if (answer.size() == 1 && Byte(answer, 0) != 0) return Byte(answer, 0);
    return answer.size() == expected ? kKasbiOk : kKasbiBadLength;
}

// ---- GET_INFO -----------------------------------------------------------------------------------

void CSKasbi::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    if (!devkit::SerialUsable(m_port)) {
        ForgetRegisterNumber();
        return;
    }
    std::string number;
    // Off-line the register is asked each time, and a failure also drops the number kept so far.
    // On-line no command is sent: the number is the one the link already holds, and while there is
    // none, flag stays 0.
    if (mode == kModeOffLine) {
        const int r = GetRegisterNumber(number);
        if (r != kKasbiOk) {
            lastError = r;
            ForgetRegisterNumber();
            return;
        }
    } else {
        number = RegisterNumber();
        if (number.empty()) return;
    }
    // One place is kept for the terminator. Size 0 is handled apart because size - 1 would wrap to
    // a huge length.
    info = size ? std::string(CutTo(number, size - 1)) : std::string();
    flag = 1;
}

// ---- SEND_PLU -----------------------------------------------------------------------------------

bool CSKasbi::LoadPlu(bool markedOnly) {
    lastError = 0;
    if (mode != kModeOffLine) return Fail(kNotOffline);
    std::string number, a;
    int r = GetRegisterNumber(number);
    if (r != kKasbiOk) return Fail(r);
    // The register must have given its number before its table is cleared, so a silent one fails
    // without losing its goods. A load of marked goods skips the clearing, as it only adds to what
    // is there.
    if (!markedOnly && (r = Command(kKasbiClearGoods, {}, a, 1)) != kKasbiOk) return Fail(r);
    CSqlManager walker;
    return walker.SendOfflinePlu(this, kCapacity, markedOnly);
}

bool CSKasbi::SendPlu(const OfflinePluRecord& plu) {
    if (!devkit::CodeFitsDigits(plu.plu, kCodeDigits)) return devkit::RefuseCode(*this, plu.plu);
    // The goods record's price is 32 bits: a wider one would load another price.
    int64_t price = 0;
    if (!devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.price, devkit::BitsField(32), price))
        return devkit::RefuseValue(*this, plu.plu, devkit::GoodsValue::Price);
    // The record's fields have fixed places: 2 bytes of position, 13 of code, 4 of price, 16 of
    // name, 1 of department and 4 zeros. Numbers go high byte first, so position 300 is 01 2C.
    std::string rec;
    devkit::PutBigEndian(rec, uint64_t(plu.npp), 2);
    uint64_t code = 0;
    devkit::ParseDigits(plu.plu, code);
    // Going through the number drops leading zeros, and the field is filled with spaces on the
    // left: 00045 goes as eleven spaces and 45.
    rec += Format("%13.13s", Decimal(code).c_str());
    devkit::PutBigEndian(rec, uint64_t(price), 4);
    const std::string name = Format("%-16.16s", plu.pluName.c_str());
    rec += oem ? devkit::ToOem(name) : name;
    rec.push_back(char(plu.department));
    rec.append(4, '\0');
    std::string a;
    lastError = Command(kKasbiWriteGoods, rec, a, 1);
    return lastError == kKasbiOk;
}

// ---- GET_HISTORY --------------------------------------------------------------------------------

bool CSKasbi::ReadHistory() {
    lastError = 0;
    if (mode != kModeOffLine) return Fail(kNotOffline);
    std::string number;
    int r = GetRegisterNumber(number);
    if (r != kKasbiOk) return Fail(r);
    // Receipts are numbered from 1 in each run, because StoreRecord raises this counter before it
    // uses it.
    m_receipt = 0;
    SysTime first;
    if ((r = GetDateTime(first)) != kKasbiOk) return Fail(r);
    CSqlManager walker;
    // The loop below starts at record 0 on each run, so without this step a second read would
    // store the same sales twice.
    if (!walker.DeleteHistory(this, &first, nullptr, nullptr)) return Fail(kErrSql);
    for (int i = 0; i < kHistoryRecords; ++i) {
        std::string index, record;
        devkit::PutBigEndian(index, uint64_t(i), 2);
        r = Command(kKasbiReadSale, index, record, kRecordSize);
        // The normal end of the data: the register has no record with this index. Any other result
        // is a failure; without either, the loop stops after 4000 records and counts as done.
        if (r == kNoSuchSale) return true;
        if (r != kKasbiOk) return Fail(r);
        // StoreRecord has already put the reason in lastError.
        if (!StoreRecord(walker, record, first)) return false;
    }
    return true;
}

bool CSKasbi::Insert(CSqlManager& sql, HistoryRecord row, int notify, bool cancelled) {
    if (!sql.InsertHistory(this, notify, &row)) return Fail(kErrSql);
    if (!cancelled) return true;
    // A cancelled row is not left out but balanced by its opposite: 2 pieces for 30.00 are
    // followed by -2 for -30.00. The row is passed by value, so the caller's copy keeps its sign,
    // and the second row is stored with notice 0.
    row.q = -row.q;
    row.summa = -row.summa;
    return sql.InsertHistory(this, 0, &row) || Fail(kErrSql);
}

bool CSKasbi::StoreRecord(CSqlManager& sql, const std::string& d, const SysTime& firstSale) {
    const uint16_t goodsNumber = uint16_t(devkit::ReadBigEndian(d, 0, 2));
    const uint8_t kind = Byte(d, 19);
    const bool cancelled = Byte(d, 24) != 0;
    const bool back = kind == 2;
    uint64_t code = 0;
    devkit::ParseDigits(devkit::FieldText(std::string_view(d).substr(30, 13)), code);
    // The record may hold only the goods' number in the register's table; the register is then
    // asked for the code. SendCommand is used directly because the answer has no fixed length,
    // which Command would insist on.
    if (code == 0 && goodsNumber != 0) {
        std::string index, a;
        devkit::PutBigEndian(index, goodsNumber, 2);
        const int r = SendCommand(kKasbiGoodsCode, index, AnswerTimeout(), a);
        if (r != kKasbiOk) return Fail(r);
        // A lone byte that is no digit is the register's result.
        if (a.size() == 1 && (Byte(a, 0) < '0' || Byte(a, 0) > '9')) return Fail(Byte(a, 0));
        if (a.size() > 13) return Fail(kKasbiBadLength);
        devkit::ParseDigits(devkit::FieldText(a), code);
    }
    // A non-zero byte 23 opens a new receipt, and records with 0 there share the current number.
    // The count is right only when records are read in order from the first one.
    if (Byte(d, 23) != 0) ++m_receipt;
    HistoryRecord row;
    row.hDate = firstSale;
    // The record gives only hour and minute, in packed decimal (0x17 is 17); the date is that of
    // the first sale.
    row.hDate.hour = FromBcd(Byte(d, 21));
    row.hDate.minute = FromBcd(Byte(d, 22));
    row.hDate.second = 0;
    row.ticketNumber = Format("%u", m_receipt);
    row.plu = Decimal(code);
    row.price = Money(devkit::ReadBigEndian(d, 6, 4));
    row.operatorId = Byte(d, 10);
    row.department = Byte(d, 11);
    const double total = Money(devkit::ReadBigEndian(d, 25, 4));
    // Kinds 4 and 5 are cash paid in and out, not goods: one row with the signed amount, no stock
    // change, and none of the percentage steps below.
    if (kind == 4 || kind == 5) {
        row.operationType = devkit::kOperationCash;
        row.price = 0;
        row.department = 0;
        row.summa = kind == 4 ? total : -total;
        return Insert(sql, row, 0, false);
    }
    if (kind == 1) row.paymentType = 3;
    if (kind == 3) row.paymentType = 2;
    row.operationType = devkit::kOperationSale;
    const double q = double(devkit::ReadBigEndian(d, 2, 4)) / 1000.0;
    const double summa = RoundMoney(q * row.price);
    row.q = back ? -q : q;
    row.summa = back ? -summa : summa;
    // On a return row.q is negative, so the same call puts the goods back into stock.
    if (!row.plu.empty() && !sql.DecreasePluStock(row.q, row.plu.c_str(), sectionId.c_str())) return Fail(kErrSql);
    if (!Insert(sql, row, 0, false)) return false;
    // The opposite row is written here and not by Insert, because a cancelled sale must also give
    // its quantity back to the stock.
    if (cancelled) {
        HistoryRecord undo = row;
        undo.q = -row.q;
        undo.summa = -row.summa;
        if (!sql.InsertHistory(this, 0, &undo)) return Fail(kErrSql);
        if (!undo.plu.empty() && !sql.DecreasePluStock(undo.q, undo.plu.c_str(), sectionId.c_str()))
            return Fail(kErrSql);
    }
    // Percentages work on the goods' own amount; the sign of a return is applied once.
    const double percents[3] = {double(devkit::ReadBigEndian(d, 14, 2)), double(devkit::ReadBigEndian(d, 12, 2)),
                                Byte(d, 18) ? double(devkit::ReadBigEndian(d, 16, 2)) : 0.0};
    double adjusted = summa;
    // The first percentage lowers the amount and the other two raise it; each is taken from summa,
    // not from the running result. With summa 15.00 and percents 1000, 200 and 0, the rows are
    // -1.50 and +0.30, and adjusted ends at 13.80.
    for (int i = 0; i < 3; ++i) {
        if (percents[i] == 0) continue;
        const double amount = RoundMoney(percents[i] / 100.0 * summa / 100.0);
        const double signedAmount = i == 0 ? -amount : amount;
        adjusted += signedAmount;
        HistoryRecord adj = row;
        adj.operationType = devkit::kOperationDiscount;
        adj.q = 0;
        adj.summa = back ? -signedAmount : signedAmount;
        if (!Insert(sql, adj, kNoticeDiscount, cancelled)) return false;
    }
    // What the percentages do not explain up to the register's own total is kept as rounding: a
    // total of 13.81 against 13.80 gives 0.01. The limit of 0.001 lies below the smallest money
    // step, so it only filters out floating-point noise.
    const double rounding = RoundMoney(total - adjusted);
    if (std::fabs(rounding) >= 0.001) {
        HistoryRecord adj = row;
        adj.operationType = devkit::kOperationRounding;
        adj.q = 0;
        adj.summa = back ? -rounding : rounding;
        if (!Insert(sql, adj, kNoticeDiscount, cancelled)) return false;
    }
    return true;
}

// ---- online: goods and clients ------------------------------------------------------------------

uint32_t CSKasbi::AnswerQuantity(double quantity) const { return uint32_t(std::llround(quantity * 1000.0)); }

uint32_t CSKasbi02::AnswerQuantity(double quantity) const {
    if (quantity == 1.0) return 1000;
    return uint32_t(RoundToStep(int(RoundMode::HalfUp), quantity * 10000.0, 1.0));
}

uint8_t CSKasbi::LookupGoods(uint64_t& code, uint32_t& quantity, uint8_t& department, uint32_t& price,
                             std::string& name) {
    // Each refusal returns before the in-out arguments are touched; they are filled only once the
    // price and quantity are known to fit.
    if (!sql || !sql->IsConnected()) return kKasbiNotFound;
    const std::string text = Format("%llu", static_cast<unsigned long long>(code));
    double q = quantity / 1000.0;
    PluRecord plu;
    if (!sql->GetPlu(text.c_str(), sectionId.c_str(), &q, &plu)) return kKasbiNotFound;
    // A record that is not marked found but does carry a code is answered with kKasbiNoCredit;
    // without a code it is simply not found.
    if (!plu.found) return plu.plu.empty() ? kKasbiNotFound : kKasbiNoCredit;
    // The answer's price and quantity are 32 bits without a sign: a wider one would wrap into
    // another.
    int64_t units = 0, counted = 0;
    // The value in counted serves only as a range check; the quantity that is sent comes from
    // AnswerQuantity, which a model may override.
    if (!devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.salePrice, devkit::BitsField(32), units) ||
        !devkit::GoodsUnits(*this, plu.plu, devkit::GoodsValue::Quantity, q, QuantityDecimals(), devkit::BitsField(32),
                            counted))
        return kKasbiNotFound;
    uint64_t found = 0;
    devkit::ParseDigits(plu.plu, found);
    // The register gets the code of the goods that were found, which need not be the one it asked
    // about.
    code = found;
    quantity = AnswerQuantity(q);
    department = plu.department;
    price = uint32_t(units);
    name = std::string(CutTo(plu.pluName, kNameWidth));
    return kKasbiFound;
}

uint8_t CSKasbi::LookupClient(uint64_t code, uint32_t amount, const std::string* track, KasbiClientAnswer& out) {
    if (!sql || !sql->IsConnected()) return kKasbiNotFound;
    ClientRecord c;
    const std::string number = Decimal(code);
    // Card text, when given, is searched instead of the number.
    const bool found = track ? sql->GetClient("", &c, track->c_str()) : sql->GetClient(number.c_str(), &c, nullptr);
    if (!found) return kKasbiNotFound;
    // Both sides are compared as whole hundredths, so binary fractions cannot tip the result: with
    // a credit of 100.00, an amount of 100.00 passes and 100.01 is refused.
    if (GetServerSqlFlags().enableCredit &&
        devkit::MoneyToHundredths(Money(amount)) > devkit::MoneyToHundredths(c.credit))
        return kKasbiNoCredit;
    // The answer's discount is 16 bits of hundredths of a percent.
    int64_t discount = 0;
    // Only a negative value is sent as a discount, without its sign: -5.5 percent goes as 550.
    // Zero and positive values leave the answer at 0.
    if (c.discount < 0 &&
        !devkit::ClientUnits(*this, c.code, devkit::GoodsValue::Discount, std::fabs(c.discount), 2,
                             devkit::BitsField(16), discount))
        return kKasbiNotFound;
    out.value = uint16_t(discount);
    const std::string& n = c.clientName;
    // A long name runs on in the next line: 40 characters give a full first line of 26 and a
    // second with 14 characters and 12 spaces.
    out.lines[0] = Format("%-26.26s", n.c_str());
    if (n.size() > kClientLine) out.lines[1] = Format("%-26.26s", n.substr(kClientLine).c_str());
    if (n.size() > 2 * kClientLine) out.lines[2] = n.substr(2 * kClientLine);
    // Set last, so a refused look-up leaves the receipt's client as it was. Sale lines and the
    // receipt end take the client from here.
    Talk().Lock()->client = c.code;
    return kKasbiFound;
}

void CSKasbi::OnRegisterHeard(const std::string& number, bool askedAgain) { m_settle.Heard(number, askedAgain); }

// The register's number as its rows carry it, stored and kept to alike.
std::string CSKasbi::Own() { return m_settle.RowNumber(FactoryNumber()); }

// ---- online: sale records -----------------------------------------------------------------------

void CSKasbi::OnSale(const KasbiSale& s) {
    if (!sql) return;
    m_settle.BeforeRows();
    const std::string factory = Own();
    HistoryRecord row;
    row.factoryNumber = factory;
    row.documentType = s.position;
    row.department = s.byte1;
    row.price = Money(s.price);
    const double sum = Money(s.sum);
    // A line without a code is matched by its position to a row already stored for this receipt.
    // If none is found, the code stays empty and the stock is not changed.
    if (s.code == 0) {
        HistoryRecord filter;
        filter.documentType = s.position;
        TicketRowRecord found;
        if (!sql->FindTicketRows(eqId, &filter, &found, factory))
            OnError("Ошибка получения кода товара по номеру позиции в чеке");
        else if (found.found && !found.plu.empty())
            row.plu = found.plu;
    } else {
        row.plu = Decimal(s.code);
    }
    if (s.kind == kAnnulment) {
        if (!sql->RollbackTicket(eqId, sectionId.c_str(), true, 0, factory)) OnError("Ошибка удаления чека");
        {
            // The block keeps the talk's lock short. OnError reads the register's number, which
            // lives in the same state, so the lock must be gone before anything that may log.
            auto talk = Talk().Lock();
            talk->client.clear();
            talk->lines = false;
        }
        WriteEvent(kEventVoid, factory, nullptr, nullptr);
        return;
    }
    HistoryRecord same;
    same.plu = row.plu;
    same.documentType = s.position;
    same.department = s.byte1;
    // A row already stored with the same code, position and department is removed first, so a line
    // reported again replaces it in the history.
    if (!sql->DeleteHistoryRow(eqId, sectionId.c_str(), &same, factory)) OnError("Ошибка удаления строки истории продаж");
    const bool back = IsReturn(s.kind);
    row.operationType = devkit::kOperationSale;
    row.sFlag = "*";
    {
        auto talk = Talk().Lock();
        row.clientCode = talk->client;
        talk->lines = true;
    }
    const double q = s.quantity / 1000.0;
    const double summa = RoundMoney(q * row.price);
    row.q = back ? -q : q;
    row.summa = back ? -summa : summa;
    if (!row.plu.empty() && !sql->DecreasePluStock(row.q, row.plu.c_str(), sectionId.c_str()))
        OnError("Ошибка корректировки остатков");
    if (s.position == 1 && s.kind < 4) NotifyLinked(kNoticeItem, nullptr);
    if (!sql->InsertHistory(this, kNoticeLine, &row)) OnError("Ошибка сохранения продажи");
    // The discount and the difference are worked out on the goods' own amount; a return turns
    // the rows' sign once.
    double d = 0;
    // Kind 2 makes the amount negative, other non-zero kinds leave it positive. With summa 20.00,
    // number 500 and kind 2, d is -1.00.
    if (s.byte12 != 0) {
        d = RoundMoney(s.number / 100.0 * summa / 100.0);
        if (s.byte12 == 2) d = -d;
        HistoryRecord disc = row;
        disc.operationType = devkit::kOperationDiscount;
        disc.q = 0;
        disc.summa = back ? -d : d;
        if (!sql->InsertHistory(this, kNoticeDiscount, &disc)) OnError("Ошибка сохранения продажи");
    }
    // The register's sum decides: with summa 20.00 and d -1.00, a sum of 19.00 leaves nothing,
    // while 18.99 gives a further row of -0.01. For kinds 13 to 15 that row is a discount,
    // otherwise rounding.
    const double m = sum - (d + summa);
    if (std::fabs(m) >= 0.001) {
        HistoryRecord diff = row;
        diff.operationType =
            s.kind == 13 || s.kind == 14 || s.kind == 15 ? devkit::kOperationDiscount : devkit::kOperationRounding;
        diff.q = 0;
        diff.summa = back ? -m : m;
        if (!sql->InsertHistory(this, kNoticeDiscount, &diff)) OnError("Ошибка сохранения продажи");
    }
}

// ---- online: receipt ends and cash ------------------------------------------------------------

void CSKasbi::OnShiftReport(const KasbiShiftReport& r) {
    if (!sql) return;
    // The kind that steers this method is byte11; byte0 is not used here.
    const uint8_t kind = r.byte11;
    const std::string factory = Own();
    double amount = Money(r.amount32);
    // A return's amount is negative from here on, so it also reverses the client's accumulated sum
    // and credit below.
    if (kind == 2) amount = -amount;
    HistoryRecord row;
    row.hDate = r.when;
    row.ticketNumber = Format("%u", unsigned(r.number));
    row.factoryNumber = factory;
    row.operatorId = r.byte10;
    // A copy is taken and the lock released at once, since the database steps that follow may log.
    const std::string client = Talk().Lock()->client;
    if (kind <= 3) {
        if (!client.empty()) {
            row.clientCode = client;
            if (!sql->AddClientAccumSumma(amount, client.c_str()))
                OnError("Ошибка обновления накопленой суммы по клиенту");
            if (!sql->DecreaseClientCredit(amount, client.c_str()))
                OnError("Ошибка корректировки кредита клиента");
        }
        double total = 0;
        if (!sql->GetTicketTotal(eqId, &total, 0, factory)) OnError("Ошибка получения суммы чека");
        // A difference between the stored rows and the register's amount is only recorded as an
        // event; the receipt is still paid and closed with the register's figure.
        if (!devkit::SameMoney(total, amount)) {
            TicketEventRecord ev;
            ev.ticketNumber = row.ticketNumber;
            ev.date = r.when;
            ev.factoryNumber = factory;
            WriteEvent(kEventWrongSum, "", &ev, nullptr);
        }
        HistoryRecord pay;
        pay.operationType = devkit::kOperationPayment;
        // The same payment types as in StoreRecord: kind 1 is 3, kind 3 is 2, the rest 0.
        pay.paymentType = kind == 1 ? 3 : kind == 3 ? 2 : 0;
        pay.summa = amount;
        pay.documentType = kDocumentCleared;
        pay.sFlag = "*";
        pay.factoryNumber = factory;
        // The payment row has no ticket number or date of its own; they are in the row handed to
        // the close, so the payment must be stored before it.
        if (!sql->InsertHistory(this, kNoticePayment, &pay)) OnError("Ошибка сохранения оплаты");
        HistoryRecord close = row;
        close.documentType = total < 0 ? 1 : kDocumentCleared;
        if (!sql->UpdateHistory(this, kNoticeClosed, &close, true, false, 0, factory)) OnError("Ошибка закрытия чека");
    } else if (kind == 4 || kind == 5) {
        row.operationType = devkit::kOperationCash;
        row.documentType = kDocumentService;
        row.summa = kind == 4 ? amount : -amount;
        if (!sql->InsertHistory(this, devkit::kNoticeCash, &row))
            OnError("Ошибка сохранения внесения (выплат)");
    }
    // Every report ends the receipt, and with it its client.
    auto ended = Talk().Lock();
    ended->client.clear();
    // Cash paid in or out does not end a receipt's rows, so lines is cleared only for kinds up to
    // 3.
    if (kind <= 3) ended->lines = false;
}
