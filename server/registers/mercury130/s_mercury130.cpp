/*
 * Connects the register's link to the shop database: it answers goods look-ups and turns journal
 * records into history rows. On-Line the hooks run as the register sends its records; Off-Line
 * ReadHistory fetches the journal block by block and ParseHistory calls the same hooks. Items,
 * payments and discounts are inserted as rows of an open receipt, which OnClose then completes or
 * OnAnnul rolls back. Rows and ticket queries carry RegisterNumber(), so the register has to be
 * identified first, by its registration message or by Identify. Off-Line items also need
 * m_numbers, filled by a walk over the goods list before the journal is read.
 */
#include "server/registers/mercury130/s_mercury130.h"

#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/device_hooks.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/sql/server_sql_flags.h"

namespace {

constexpr int kNoticeLine = devkit::kNoticeSale;
constexpr int kNoticePayment = devkit::kNoticePayment;
constexpr int kNoticeClosed = devkit::kNoticeReceiptClosed;

constexpr uint8_t kDocumentReturn = 1;
constexpr uint8_t kPaymentCard = 3;

// Codes of this device (texts in GetErrorText).
constexpr int kNotInMode = 2;
constexpr int kNotFound = 9;
constexpr int kNoQuantity = 10;
// Used for a journal request that cannot go on: a record number too long for its field, or a block
// without records.
constexpr int kNoRecordCode = kM130BadAnswer;
// The same number as kNotFound, but as the result of a journal request it means that there are no
// more records, and ReadHistory ends with success.
constexpr int kJournalEnd = 9;

// Codes up to 17 are the register's own answers; those from 250 on are the link results of
// Mercury130Result, so both kinds can be kept in lastError and looked up here.
const devkit::CodeText kErrorTexts[] = {
    {0, "OK"},
    {1, "Команда не определена"},
    {2, "Команда недоступна в текущем режиме"},
    {3, "Неверный формат команды или данных"},
    {5, "Отказ в регистрации - база налогов не соответствует"},
    {6, "Отказ в регистрации - не в том режиме"},
    {7, "Команда мб выполнена только при закрытой смене"},
    {8, "Команда выполняется только при закрытом чеке"},
    {9, "Товар/услуга не найдены"},
    {10, "Нет такого количества"},
    {11, "Данный товар штучный"},
    {12, "Скидки не будет"},
    {13, "Запрет скидки с таким значением"},
    {14, "Отказ в оплате по данной карте"},
    {15, "Отказ в оплате по карте - недостаточно денег"},
    {17, "Недопустимое значения кода товара"},
    {250, "Выполнение операции прервано"},
    {251, "Неверный формат ответа"},
    {252, "Переполнение буфера ответа"},
    {253, "Оборудование занято"},
    {254, "Оборудование не режиме Off-Line"},
    {255, "Оборудование не отвечает"},
};

// The network number is every frame's address as two BCD digits; eqInfo is the rounding setting,
// on when not 0.
template <class Device>
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const auto number = uint8_t(settings.Within(EqNetNumberLabel(row.eqType), row.netNumber, 0, MaxOfDigits(2)));
    const bool rounding = settings.InfoPart(row.eqInfo, LLONG_MIN, LLONG_MAX) != 0;
    // Tested after all settings were read; a row with a value out of range makes no device.
    if (!settings.Fits()) return nullptr;
    return std::make_shared<Device>(row.eqId, row.sectionId.c_str(), penny, row.mode, number, rounding);
}
CDeviceRegistrar g_m130(43, Make<CSMercury130>);
CDeviceRegistrar g_m112f(49, Make<CSMerkury112F>);

// The cast is needed because uint64_t is not unsigned long long on every platform, while the
// format expects exactly that.
std::string CodeText(uint64_t code) { return Format("%llu", static_cast<unsigned long long>(code)); }

uint64_t CodeNumber(const std::string& text) {
    uint64_t v = 0;
    devkit::ParseDigits(text, v);
    return v;
}

// Item kinds that take goods back.
bool Negative(uint8_t kind) {
    // Kinds D0 to DF are items after a cancel mark, so their sign is the reverse of the plain
    // kind: a sale A1 counts plus and its cancelled form D1 minus, while A6 counts minus and D6
    // plus.
    return kind == 0xA0 || kind == 0xA2 || (kind >= 0xA4 && kind <= 0xAF) || kind == 0xD1 || kind == 0xD3;
}

}  // namespace

const Mercury130Model CSMercury130::kM130{"КСА \"Меркурий-130Ф\"", "Меркурий-130Ф"};
const Mercury130Model CSMercury130::kM112F{"КСА \"Меркурий-112Ф\"", "Меркурий-112Ф"};

CSMercury130::CSMercury130(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber,
                           bool rounding, const Mercury130Model& model)
    : ICashReg(eqId, sectionId, penny, eqMode), CMercury130(m_port, netNumber, eqMode != kModeOffLine),
      m_model(model), m_rounding(rounding) {}

CSMercury130::~CSMercury130() = default;

// Who the register is: the factory number in its registration message (On-Line, at its start)
// or in the answer to the device-information request (Off-Line, before every command that
// writes rows); its last 8 characters, as the rows carry it. Between a rebuild and the register's
// next registration, a first frame that goes on in the numbering of the line's link is the
// register whose link that was; one numbered 0 is a register that started its link afresh (put on
// the cable, or restarted): it is nobody yet and gets nothing kept.
void CSMercury130::TakeOver(const LineSeat& seat) { m_line.Seat(seat); }

void CSMercury130::LineChanged(const LineSeat& seat) { m_line.Reseat(seat); }

// Off-Line, or once a register is known in this conversation, there is nothing to decide.
// Otherwise the number of the first frame is compared with the one the kept link expects; only
// when they agree is the line's last register taken as the one speaking.
void CSMercury130::BeforeFrame(uint8_t number) {
    m_talk.Spoke();
    if (!online || m_talk.Heard()) return;
    const std::string last = m_line.TakeLineRegister();
    {
        auto talk = Talk().Lock();
        if (number != talk->link.recvSeq) {
            // HandleData compares the number after this call, so with the link cleared a frame
            // numbered 0 is in turn and is handled instead of causing a reset. Other numbers are
            // left to fail that comparison.
            if (number == 0) talk->link = {};
            return;
        }
    }
    if (last.empty()) return;
    // Reached with the Talk() lock released, which is why the block above has its own braces.
    m_line.Answered(last);
    m_settle.Heard(last);
}

std::string CSMercury130::GetName() { return m_model.name; }

void CSMercury130::OnError(const char* text) {
    LogPrint("[%s (%s)] %s", m_model.logPrefix, RegisterNumber().c_str(), text ? text : "");
}

std::string CSMercury130::GetErrorText() {
    // Negative codes belong to the base class; the table covers the register's and the link's
    // codes.
    if (lastError < 0) return ICashReg::GetErrorText();
    return devkit::TextOf(kErrorTexts, lastError);
}

// Returns false so that a caller can store the code and leave in one statement.
bool CSMercury130::Fail(int code) {
    lastError = code;
    return false;
}

// Both the line and the settling of rows have to learn the same eight characters, so On-Line and
// Off-Line identification both end here.
void CSMercury130::Register(const std::string& factoryNumber) {
    const std::string who = devkit::LastOfNumber<8>(NormalIdentity(factoryNumber));
    m_line.Answered(who);
    m_settle.Heard(who);
}

// Runs inside HandleMessage, before the answer is built. The field is 16 bytes wide and ends at
// its first zero; the 0 returned is sent back as the result, so a registration is accepted
// whatever number it carries.
int CSMercury130::OnRegistration(const std::string& a, const std::string&, const std::string&) {
    std::string text = a;
    text.resize(std::min(text.size(), text.find('\0')));
    Register(text);
    return 0;
}

// Must succeed before rows are written, as they carry the number it stores. On failure lastError
// holds the link's or the register's code.
bool CSMercury130::Identify() {
    std::string number;
    const int r = GetRegisterNumber(number);
    if (r != kM130Ok) return Fail(r);
    Register(number);
    return true;
}

// flag becomes 1 only when the register gave its number. The text is kept one shorter than size,
// which leaves room for a terminator: a size of 13 gives all 12 characters, a size of 8 gives 7,
// and 0 gives an empty text.
void CSMercury130::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    if (online) {
        info = "Не Off-Line";
        return;
    }
    std::string number;
    if (GetRegisterNumber(number) != kM130Ok) return;
    Register(number);
    info = size ? number.substr(0, std::min<size_t>(12, size - 1)) : std::string();
    flag = 1;
}

// ---- Off-Line: goods list and journal ------------------------------------------------------------

bool CSMercury130::LoadPlu(bool markedOnly) {
    if (online) return Fail(kNotInMode);
    if (!Identify()) return false;
    lastError = 0;
    // Makes SendPlu send goods to the register; a journal read before this may have left it
    // collecting numbers.
    m_walk = false;
    CSqlManager walker;
    return walker.SendOfflinePlu(this, kCapacity, markedOnly);
}

// Has two uses, chosen by m_walk: during a journal read it only notes which goods number stands at
// which position and sends nothing; otherwise it builds one goods row and waits for the register's
// answer.
bool CSMercury130::SendPlu(const OfflinePluRecord& plu) {
    if (online) return Fail(kNotInMode);
    if (m_walk) {
        m_numbers[uint32_t(plu.npp)] = CodeNumber(plu.plu);
        return true;
    }
    // The last byte holds two flags, 2 for locked goods and 1 for sq equal to 1, so goods with
    // both send 3.
    std::string m{1, 0x11, char(0xAA), char((plu.locked != 0 ? 2 : 0) + (plu.sq == 1 ? 1 : 0))};
    std::string npp;
    if (!Mercury130PutBcd(npp, uint64_t(std::max(plu.npp, 0)), 2)) npp.assign(2, '\0');
    m += npp;
    m.push_back(0);
    std::string name = plu.pluName.substr(0, 32);
    // Padded with zeros to exactly 32 bytes, because the price and the fields after it are found
    // by their offset.
    name.resize(32, '\0');
    m += name;
    // The price is ten packed digits of kopecks without a sign: one that does not fit is refused,
    // not loaded as 0.
    int64_t kopecks = 0;
    std::string price;
    // A price of 12.50 becomes 1250 and goes as 50 12 00 00 00. A negative amount would turn into
    // a huge unsigned number in the cast, which PutBcd refuses as well.
    if (!devkit::GoodsUnits(*this, plu.plu, devkit::GoodsValue::Price, plu.price, 2, devkit::DigitsField(10), kopecks) ||
        !Mercury130PutBcd(price, uint64_t(kopecks), 5))
        return devkit::RefuseValue(*this, plu.plu, devkit::GoodsValue::Price);
    m += price;
    m.push_back(0);
    m.push_back(char(plu.department));
    std::string code;
    if (!Mercury130PutBcd(code, CodeNumber(plu.plu), 9)) code.assign(9, '\0');
    m += code;
    m.push_back(0);
    m.push_back(char(0xAA));
    std::string answer;
    lastError = SendCommand(m, answer);
    return lastError == 0;
}

// The counter runs from 0 to 10 and then starts again at 0, as the length of the journal is not
// known beforehand.
bool CSMercury130::OnProgress() {
    if (!SendProgress(connection, m_progress, 10)) return Fail(kErrSocket);
    m_progress = uint8_t(m_progress >= 10 ? 0 : m_progress + 1);
    return true;
}

// The order matters: the number is needed for the rows, the journal's date for the deletion, and
// the deletion has to come before the reading, or the rows inserted below would be removed again.
// The goods walk comes before the first block, since its items are given by position.
bool CSMercury130::ReadHistory() {
    if (online) return Fail(kNotInMode);
    if (!Identify()) return false;
    SysTime first;
    const int r = GetDateTime(first);
    if (r != kM130Ok) return Fail(r);
    CSqlManager walker;
    if (!walker.DeleteHistory(this, &first, nullptr, nullptr)) return Fail(kErrSql);
    // Turns the goods walk below into a collection of numbers. The map is emptied first, so
    // positions from an earlier list cannot name the wrong goods.
    m_walk = true;
    m_numbers.clear();
    const bool walked = walker.SendOfflinePlu(this, kCapacity, false, false);
    if (!walked) {
        // A walk can fail without a code of its own; the caller must not see false together with
        // OK.
        if (lastError == 0) lastError = kErrSql;
        return false;
    }
    m_progress = 0;
    uint64_t record = 0;
    for (;;) {
        std::string m{1, 0x0F};
        // Two packed bytes count up to 9999, so a journal that goes on past that ends with an
        // error rather than starting over at 0.
        if (!Mercury130PutBcd(m, record, 2)) return Fail(kNoRecordCode);
        std::string block;
        const int result = SendCommand(m, block);
        if (result == kJournalEnd) {
            lastError = 0;
            return true;
        }
        if (result != kM130Ok) return Fail(result);
        const size_t records = ParseHistory(block);
        // The code set by OnProgress is replaced here, so the caller sees an interrupted
        // operation.
        if (!OnProgress()) return Fail(kM130Interrupted);
        // A block without a record would ask for the same one for ever.
        if (records == 0) return Fail(kNoRecordCode);
        // Asks next for the first record not yet read: after blocks of 7 and 5 records the request
        // is for 12.
        record += records;
    }
}

// ---- the register's requests and journal records ----------------------------------------------------

int CSMercury130::LookupGoods(uint8_t, uint64_t code, double& quantity, Mercury130Goods& goods) {
    if (!sql || !sql->IsConnected()) return kNotFound;
    PluRecord p;
    // The quantity is passed by pointer, so the query can change it, and AnswerGoods sends the
    // changed one to the register.
    if (!sql->GetPlu(CodeText(code).c_str(), sectionId.c_str(), &quantity, &p)) return kNotFound;
    // Not found with a filled goods number means that the goods exist but not in that quantity,
    // which has its own code.
    if (!p.found) return p.plu.empty() ? kNotFound : kNoQuantity;
    // The answer's price and stock are ten packed digits (kopecks, thousandths): one that does not
    // fit would reach the register as 0.
    int64_t price = 0, stock = 0;
    // stock is worked out only to test that it fits; the answer is made from goods.quantity2. The
    // absolute value is tested because AnswerGoods drops the sign too.
    if (!devkit::GoodsUnits(*this, p.plu, devkit::GoodsValue::Price, p.price, 2, devkit::DigitsField(10), price) ||
        !devkit::GoodsUnits(*this, p.plu, devkit::GoodsValue::Quantity, std::fabs(p.q), 3, devkit::DigitsField(10),
                            stock))
        return kNotFound;
    goods.name = p.pluName.substr(0, 32);
    goods.price = price;
    goods.a = p.department;
    goods.b = p.sq == 1 ? 1 : 0;
    goods.quantity2 = p.q;
    return 0;
}

// Rounds the absolute value and puts the sign back, so a return rounds like its sale: with whole
// units 2.5 gives 3 and -2.5 gives -3. With penny set the step is 0.01.
double CSMercury130::Money(double v) const {
    const double r = RoundToStep(int(RoundMode::HalfUp), std::fabs(v), penny ? 0.01 : 1);
    return v < 0 ? -r : r;
}

void CSMercury130::OnSaleRecord(uint8_t type, uint64_t code, uint64_t price, double quantity, uint8_t department) {
    OnItem(type, code, double(price) / 100, quantity, department);
}

void CSMercury130::OnItem(uint8_t kind, uint64_t code, double price, double quantity, uint8_t department) {
    if (!sql || !sql->IsConnected()) return;
    sql->CloseTicketRows(eqId, 0, RegisterNumber());
    const int sign = Negative(kind) ? -1 : 1;
    HistoryRecord row;
    if (code != 0) {
        if (!online) {
            // Off-Line the code is a position in the goods list and is looked up in the numbers
            // collected by ReadHistory. On-Line ParseHistory has already done this.
            const auto it = m_numbers.find(uint32_t(code));
            code = it == m_numbers.end() ? 0 : it->second;
        }
        row.plu = CodeText(code);
        // For a return the amount is negative, so the stock goes up.
        if (GetServerSqlFlags().enableQuantity) sql->DecreasePluStock(sign * quantity, row.plu.c_str(), sectionId.c_str());
    }
    // The price the register sold at, whatever the goods cost now.
    row.price = price;
    row.q = sign * quantity;
    // The amount is rounded before the sign is applied, while row.price stays positive: two items
    // at 12.50 taken back give a quantity of -2 and a sum of -25.00.
    row.summa = sign * Money(price * quantity);
    row.department = department;
    row.operationType = devkit::kOperationSale;
    InsertLine(row, kNoticeLine);
}

// The common way for items, payments and discounts. lines is set only when the row was really
// stored; it keeps the conversation in the middle of a receipt until OnClose or OnAnnul clears it.
void CSMercury130::InsertLine(HistoryRecord& row, int notice) {
    m_settle.BeforeRows();
    row.factoryNumber = RegisterNumber();
    row.sFlag = "+";
    // Off-Line the journal is read whole within one command: nothing is left in the middle.
    if (sql->InsertHistory(this, notice, &row) && online) Talk().Lock()->lines = true;
}

void CSMercury130::OnTotalRecord(uint8_t type, uint8_t kind, uint64_t amount, uint64_t) {
    OnPayment(type, kind, double(amount) / 100);
}

void CSMercury130::OnPayment(uint8_t kind, uint8_t paymentKind, double amount) {
    if (!sql || !sql->IsConnected()) return;
    sql->CloseTicketRows(eqId, 0, RegisterNumber());
    // The receipt total is brought to the nearest 10 by a row of its own, stored before the
    // payment: a total of 127.40 needs 2.60 more to make 130. A negative total is rounded by its
    // size, so -127.40 gets -2.60. No row is written when nothing changes.
    if (m_rounding) {
        double t = 0;
        if (sql->GetTicketTotal(eqId, &t, 0, RegisterNumber())) {
            double r = RoundToStep(int(RoundMode::HalfUp), std::fabs(t), 10);
            if (t < 0) r = -r;
            if (!devkit::SameMoney(r, t)) {
                HistoryRecord round;
                round.summa = devkit::RoundToHundredths(r - t);
                round.factoryNumber = RegisterNumber();
                round.operationType = devkit::kOperationRounding;
                round.sFlag = "*";
                sql->InsertHistory(this, 0, &round);
            }
        }
    }
    HistoryRecord row;
    row.summa = amount;
    row.operationType = devkit::kOperationPayment;
    switch (paymentKind) {
    case 1: row.summa = -row.summa; break;
    case 2: row.operationType = devkit::kOperationCash; break;
    case 3:
        row.summa = -row.summa;
        row.operationType = devkit::kOperationCash;
        break;
    case 4: row.paymentType = kPaymentCard; break;
    default: break;
    }
    // Payments after a cancel mark arrive with F in the high nibble (C9 as F9) and take the
    // opposite sign. This comes after the switch so that it also reverses kinds 1 and 3, which are
    // already negative.
    if (kind >= 0xF0) row.summa = -row.summa;
    InsertLine(row, kNoticePayment);
}

void CSMercury130::OnShiftRecord(uint8_t type, uint8_t, uint32_t number, const SysTime& when, uint8_t operatorNo) {
    OnClose(type, number, when, operatorNo);
}

void CSMercury130::OnClose(uint8_t kind, uint32_t ticket, const SysTime& when, uint8_t operatorNo) {
    // C7 and its cancelled form F7 do not close a receipt here; the positions are still cleared by
    // ParseHistory.
    if (kind == 0xC7 || kind == 0xF7 || !sql || !sql->IsConnected()) return;
    double t = 0, p = 0;
    const bool haveTotal = sql->GetTicketTotal(eqId, &t, 0, RegisterNumber());
    // A receipt whose payments differ from its total is reported as an event and closed all the
    // same.
    if (haveTotal && sql->GetTicketPaymentTotal(eqId, &p, RegisterNumber()) && !devkit::SameMoney(t, p)) {
        TicketEventRecord ev;
        ev.date = when;
        // The number comes from four packed bytes, at most 99999999, so it fits an int.
        ev.ticketNumber = Format("%d", int(ticket));
        ev.factoryNumber = RegisterNumber();
        WriteEvent(kEventWrongSum, "", &ev, nullptr);
    }
    HistoryRecord close;
    close.hDate = when;
    close.ticketNumber = Format("%d", int(ticket));
    close.operatorId = operatorNo;
    // A total below zero marks the document as a return; t stays 0 when no total was found.
    if (t < 0) close.documentType = kDocumentReturn;
    // If the update fails, lines stays set and the conversation still counts as being inside the
    // receipt.
    if (sql->UpdateHistory(this, kNoticeClosed, &close, true, false, 0, RegisterNumber())) Talk().Lock()->lines = false;
}

void CSMercury130::OnValueRecord(uint8_t type, uint64_t amount) { OnDiscount(type, double(amount) / 100); }

void CSMercury130::OnDiscount(uint8_t kind, double amount) {
    if (!sql || !sql->IsConnected()) return;
    sql->CloseTicketRows(eqId, 0, RegisterNumber());
    HistoryRecord row;
    row.summa = amount;
    // An amount of 5.00 is stored as -5.00 for B6 and as 5.00 for B7.
    if (kind == 0xB6) row.summa = -row.summa;
    if (kind >= 0xE0 && kind <= 0xEF) row.summa = -row.summa;
    row.operationType = devkit::kOperationDiscount;
    InsertLine(row, kNoticePayment);
}

void CSMercury130::OnCloseRecord(uint8_t, uint8_t) { OnAnnul(); }

// lines is cleared only when the rollback succeeded, but the event is written either way, so the
// annulment leaves a trace even if the rows could not be removed.
void CSMercury130::OnAnnul() {
    if (!sql || !sql->IsConnected()) return;
    if (sql->RollbackTicket(eqId, sectionId.c_str(), true, 0, RegisterNumber())) Talk().Lock()->lines = false;
    WriteEvent(kEventVoid, RegisterNumber(), nullptr, nullptr);
}
