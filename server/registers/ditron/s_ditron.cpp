/*
 * Turns the register's goods requests and journal records into database lookups and history rows,
 * and runs the server's goods load, history read and number request against it. The port thread
 * brings requests to AnswerGoods and records to StoreRecord, which picks a Store method by the
 * record's kind; the server's commands go the other way through Command and WritePlu. Fields are
 * packed decimal whose widths come from the register's parameters, so these must have been read
 * before a record can be decoded. Operator, client and open-receipt marks live in the conversation
 * between records: a start record sets them, rows carry them, and the close clears them.
 */
#include "server/registers/ditron/s_ditron.h"

#include <cmath>
#include <utility>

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

using devkit::Byte;

namespace {

constexpr uint8_t kDocumentReturn = 1;
constexpr uint8_t kSubParameters = 1, kSubClearGoods = 15, kSubNextRecord = 10;
// A text code takes 21 bytes in a sale record: the marker FF and 20 more, of which the first 18
// are read as the code.
constexpr size_t kTextField = 21, kTextCode = 18;
// Passed with history inserts, updates and linked notifications to say which step of a receipt
// they report.
enum : int { kNoticeFirst = 1, kNoticeItem = 3, kNoticeDiscount = 7, kNoticePayment = 8, kNoticeClose = 10 };

// Both registrars create the same class. The last argument sets model258, and through the CDitron
// constructor it also decides whether names go to the register unconverted.
CDeviceRegistrar g_eu200(CSDitron::kTypeEu200, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSDitron>(row.eqId, row.sectionId.c_str(), penny, row.mode, false);
});
CDeviceRegistrar g_258(CSDitron::kType258, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSDitron>(row.eqId, row.sectionId.c_str(), penny, row.mode, true);
});

// The numbers are those of DitronResult where it names them. 136 and 153 arise on the server's
// side: a command refused before sending, and a wait ended by silence.
const devkit::CodeText kErrorTexts[] = {
    {1, "Плата расширения не используется"},
    {2, "Переполнение архива"},
    {3, "Запись уже присутствует"},
    {4, "Ошибка записи при передаче индекса"},
    {5, "Ошибка добавления записи"},
    {6, "Запись не найдена"},
    {7, "Достигнут конец файла"},
    {8, "Сессия не открыта"},
    {9, "Невозможно активировать блокировку КСА"},
    {136, "КСА не в offline режиме"},
    {153, "Оборудование не отвечает"},
    {249, "Ошибка контрольной суммы на записи основного счетчика"},
    {250, "Ошибка контрольной суммы на записи специальных задач"},
    {251, "Архив данных разрушен"},
    {252, "Ошибка контрольной суммы на записи специальных задач"},
    {253, "Ошибка заголовка дополнительной памяти"},
    {254, "Пата расширения не найдена"},
    {255, "Ошибка в команде или неизвестная команда"},
};

// A short record gives a shorter or empty field instead of an exception: with 10 bytes, a field of
// 6 at byte 8 comes back as 2 bytes. The check on at is needed because substr throws when it
// starts past the end.
std::string Field(std::string_view r, size_t at, size_t width) {
    return at < r.size() ? std::string(r.substr(at, width)) : std::string();
}

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

CSDitronFDispatcher::CSDitronFDispatcher(CSDitron* device) : CDitronFDispatcher(device), m_device(device) {}
void CSDitronFDispatcher::OnGoods(const std::string& code, int64_t quantity, bool text) {
    m_device->AnswerGoods(code, quantity, text);
}

CSDitronYDispatcher::CSDitronYDispatcher(CSDitron* device) : CDitronYDispatcher(device), m_device(device) {}
void CSDitronYDispatcher::Dispatch(std::string_view record) { m_device->StoreRecord(record); }

// ---- device -------------------------------------------------------------------------------------

CSDitron::CSDitron(int eqId, const char* sectionId, int penny, uint8_t eqMode, bool model258)
    : ICashReg(eqId, sectionId, penny, eqMode), CDitron(m_port, model258, eqMode == kModeOnLine), model258(model258) {
    fDispatcher = std::make_unique<CSDitronFDispatcher>(this);
    yDispatcher = std::make_unique<CSDitronYDispatcher>(this);
}

CSDitron::~CSDitron() = default;

// The seat comes first, because TakeLineNumbering both looks up the line's last conversation and
// writes into this device's one through m_talk.
void CSDitron::TakeOver(const LineSeat& seat) {
    m_talk.Seat(seat);
    TakeLineNumbering();
}

// Clearing the two flags marks the parameters and number as not read by this device on the new
// line, whatever the numbering taken over says.
void CSDitron::LineChanged(const LineSeat& seat) {
    m_talk.Reseat(seat);
    TakeLineNumbering();
    std::lock_guard held(lock);
    parametersRead = numberRead = false;
}

void CSDitron::TakeLineNumbering() {
    // A register a device before has heard has announced itself already and answers on the line's
    // numbering: the device asks it who it is without waking it (a new one answers all the same).
    const std::shared_ptr<CDitronTalk> kept = m_talk.LastOnLine();
    if (!kept) return;
    // Only the link mark and the two frame counters are carried over. Layout, factory number,
    // operator, client and receipt stay behind, since they may belong to a register that has since
    // been replaced.
    const DitronState line = kept->Copy();
    auto mine = Talk().Lock();
    mine->linked = line.linked;
    mine->sequence = line.sequence;
    mine->frameId = line.frameId;
}

RegisterOnLine CSDitron::Identified(const std::string& number) {
    // Its answer to being asked again: the register this device went on serving without a number.
    const bool askedAgain = m_talk.Heard() && Talk().Lock()->factoryNumber.empty();
    // askedAgain is worked out before this call because it describes the conversation as it stood
    // before the answer.
    const RegisterOnLine who = m_talk.Answered(number);
    m_settle.Heard(number, askedAgain);
    return who;
}

std::string CSDitron::LogPrefix(const std::string& number) const {
    return Format(model258 ? "[Ditron 258 (%s)]" : "[Ditron EU200CS (%s)]", number.c_str());
}

std::string CSDitron::GetName() { return model258 ? "КСА \"Ditron 258\"" : "КСА \"Ditron EU200CS\""; }

// Takes the conversation's lock for the number, not the link's, so it can be called while the link
// lock is held. A null text is logged as empty, as %s must not be given null.
void CSDitron::OnError(const char* text) {
    LogPrint("%s %s", LogPrefix(FactoryNumber()).c_str(), text ? text : "");
}

// Codes of zero or below are left to the base class; a positive code that is not in the table gets
// the general text.
std::string CSDitron::GetErrorText() {
    if (lastError <= 0) return ICashReg::GetErrorText();
    for (const auto& t : kErrorTexts)
        if (t.code == lastError) return t.text;
    return "Неизвестная ошибка";
}

// Stores the code and returns true on success, so callers leave with "if (!Fail(...)) return
// false".
bool CSDitron::Fail(int code) {
    lastError = code;
    return code == kDitronOk;
}

// ---- commands -----------------------------------------------------------------------------------

bool CSDitron::LoadPlu(bool markedOnly) {
    lastError = 0;
    // The parameters are read first because they give the capacity used below and the field widths
    // that goods are written with. A register that does not answer here has not had its goods
    // cleared yet.
    if (!Fail(Command(kSubParameters, ""))) return false;
    // Only a full load empties the register; a load of marked goods leaves what is already there.
    if (!markedOnly && !Fail(Command(kSubClearGoods, ""))) return false;
    const uint32_t room = Talk().Lock()->layout.capacity;
    CSqlManager walker;
    return walker.SendOfflinePlu(this, int(room), markedOnly);
}

bool CSDitron::SendPlu(const OfflinePluRecord& plu) {
    if (!CodeFits(plu.plu)) return devkit::RefuseCode(*this, plu.plu);
    // The price field is packed decimal without a sign, as wide as the register says.
    int64_t price = 0;
    if (!devkit::GoodsMoney(*this, plu.plu, devkit::GoodsValue::Price, plu.price, devkit::DigitsField(SumDigits()),
                            price))
        return devkit::RefuseValue(*this, plu.plu, devkit::GoodsValue::Price);
    // Operation 0 is tried first, and only the answer 3 (record exists) leads to the same record
    // with operation 1. Any other code goes straight to the result.
    int r = WritePlu(0, plu.plu, plu.pluName, plu.department, uint64_t(price));
    if (r == kDitronExists) r = WritePlu(1, plu.plu, plu.pluName, plu.department, uint64_t(price));
    return Fail(r);
}

bool CSDitron::ReadHistory() {
    lastError = 0;
    // Refreshes the record count that bounds the loop. The loop itself handles only result codes:
    // the records arrive as 'Y' messages and are stored by StoreRecord on the port thread.
    if (!Fail(Command(kSubParameters, ""))) return false;
    const uint32_t n = Talk().Lock()->layout.records;
    for (uint32_t i = 0; i < n; ++i) {
        // Any code but 0 ends the read with false, 7 (end of file) included; records stored up to
        // then stay.
        if (!Fail(Command(kSubNextRecord, ""))) return false;
        SendProgress(connection, int(i + 1), int(n));
    }
    return true;
}

void CSDitron::GetInfo(std::string& info, size_t size, int& flag) {
    info = AskFactoryNumber();
    // Keeps room for a terminator in the caller's buffer: size 10 leaves at most 9 characters.
    // Size 0 means no limit.
    if (size && info.size() >= size) info.resize(size - 1);
    flag = info.empty() ? 0 : 1;
}

// ---- goods requests -----------------------------------------------------------------------------

void CSDitron::AnswerGoods(const std::string& code, int64_t quantity, bool text) {
    // The register counts in thousandths, so 1500 is 1.5. Every way out of this method sends
    // exactly one frame, so the register is not left waiting for its goods.
    const double q = double(quantity) / 1000;
    PluRecord p;
    if (!sql || !sql->IsConnected() || !sql->GetPlu(code.c_str(), sectionId.c_str(), &q, &p) || p.plu.empty()) {
        SendFrame("NHETU");
        return;
    }
    if (!p.found) {
        SendFrame("NHET OCT");
        return;
    }
    // A copy, so the conversation's lock is released at once; FactoryNumber takes the same lock
    // when an error is logged.
    const DitronLayout layout = Talk().Lock()->layout;
    // Price and discount go as packed decimal without a sign: one that does not fit its digits
    // would reach the register as another sum.
    int64_t price = 0, discount = 0;
    // The price may have two digits per byte of its field: width 3 allows 999999 units. The
    // discount is a percentage turned into register units: 10 on a price of 250 gives 2500 units
    // with penny set (25.00) and 25 without. Its limit of 8 digits matches the 4 bytes it is
    // packed into below.
    if (!devkit::GoodsMoney(*this, p.plu, devkit::GoodsValue::Price, p.salePrice,
                            devkit::DigitsField(int(2 * layout.priceWidth)), price) ||
        (p.discount != 0 &&
         !devkit::GoodsUnits(*this, p.plu, devkit::GoodsValue::Discount,
                             std::fabs(p.discount) * p.salePrice / (penny ? 1 : 100), 0, devkit::DigitsField(8),
                             discount))) {
        SendFrame("NHETU");
        return;
    }
    std::string a = "F";
    // The reply carries the code of the goods found, not the one asked for. A text code is the
    // marker FF and exactly 20 characters, padded or cut, so the fields after it keep their
    // places.
    if (text) {
        a += char(0xFF) + Format("%-20.20s", p.plu.c_str());
    } else {
        uint64_t v = 0;
        devkit::ParseDigits(p.plu, v);
        a += devkit::NumberToPackedBcd(v, layout.codeWidth);
    }
    // The direction of the discount: 1 lowers the price, 2 raises it, 0 means none. The amount
    // itself is sent without a sign, so this byte is the only place that carries the direction
    // besides the label.
    a.push_back(char(p.discount < 0 ? 1 : p.discount > 0 ? 2 : 0));
    a.push_back('\0');
    a.push_back(char(p.department));
    a += devkit::NumberToPackedBcd(uint64_t(price), layout.priceWidth);
    // The name is converted before it is cut and padded, so the 19 counts the bytes that are sent.
    a += Format("%-19.19s", DeviceText(p.pluName).c_str());
    a.push_back('\0');
    if (p.discount != 0) {
        a += devkit::NumberToPackedBcd(uint64_t(discount), 4);
        a += Format("%-19.19s", DeviceText(p.discount < 0 ? "СУММА СКИДКИ" : "СУММА НАДБАВКИ").c_str());
        a.push_back('\0');
    }
    SendFrame(a);
}

// ---- journal ------------------------------------------------------------------------------------

double CSDitron::SignedAmount(std::string_view field) const {
    if (field.empty()) return 0;
    std::string bytes(field);
    // The nibble D stands where a decimal digit would and has to be cleared before decoding. D0 01
    // 25 becomes 00 01 25, which is 125 units: -1.25 with penny set, -125 without.
    const bool negative = (Byte(bytes, 0) >> 4) == 0x0D;
    if (negative) bytes[0] = char(Byte(bytes, 0) & 0x0F);
    const double v = Money(FromBcd(bytes));
    return negative ? -v : v;
}

// The register's number as its rows carry it, stored and kept to alike.
std::string CSDitron::Own() { return m_settle.RowNumber(FactoryNumber()); }

// Fills the caller's row in place with client, number, operator and flag. The row is not inserted
// when CloseTicketRows fails.
void CSDitron::InsertRow(HistoryRecord& row, int notice) {
    if (!sql->CloseTicketRows(eqId, 0, Own())) return;
    const DitronState talk = Talk().Copy();
    if (talk.client > 0) row.clientCode = Format("%llu", static_cast<unsigned long long>(talk.client));
    row.factoryNumber = m_settle.RowNumber(talk.factoryNumber);
    row.operatorId = uint8_t(talk.currentOperator);
    row.sFlag.assign(1, '+');   // not = "+": g++ 12 warns falsely (-Wrestrict)
    // Set only after a successful insert, as this mark makes the conversation count as in the
    // middle of a receipt.
    if (sql->InsertHistory(this, notice, &row)) Talk().Lock()->lines = true;
}

void CSDitron::StoreRecord(std::string_view r) {
    if (r.empty() || !sql || !sql->IsConnected()) return;
    // The low six bits are the kind; bit 7 is the sign and bit 6 marks a storno. 43 hex is a
    // storno of kind 3 with factor -1; C3 has both bits, and the two signs cancel to +1.
    const uint8_t kind = Byte(r, 0) & 0x3F;
    // A record of rows (a sale, discount, payment, close): nothing of it when the settle before
    // them says no row may be stored now.
    const bool rows = kind == 2 || kind == 3 || kind == 4 || kind == 7 || (kind >= 9 && kind <= 12);
    if (rows && !m_settle.BeforeRows()) return;
    double s = (Byte(r, 0) & 0x80) ? -1 : 1;
    if (Byte(r, 0) & 0x40) {
        WriteEvent(kEventStorno, "", nullptr, nullptr);
        s = -s;
    }
    const DitronLayout layout = Talk().Lock()->layout;
    const size_t L = layout.sumWidth;
    switch (kind) {
    case 2: {
        // A sale without a goods code. With L of 4 the quantity is in bytes 2 to 5 and the amount
        // in bytes 6 to 9.
        HistoryRecord row;
        row.department = r.size() > 1 ? Byte(r, 1) : 0;
        row.q = s * double(FromBcd(Field(r, 2, L))) / 1000;
        row.summa = s * Money(FromBcd(Field(r, 2 + L, L)));
        row.operationType = devkit::kOperationSale;
        InsertRow(row, kNoticeItem);
        break;
    }
    case 3: StoreSale(r, s, layout); break;
    case 9:
    case 10:
    case 11:
    case 12: StoreDiscount(r, kind, s, layout); break;
    case 4: StoreClose(r, layout); break;
    // The operator is kept for the rows that follow, which do not name one themselves.
    case 6: Talk().Lock()->currentOperator = FromBcd(Field(r, 1, 1)); break;
    case 13: {
        // A receipt's start: a receipt of the register's own still open is one it left and will
        // never finish. The record is acknowledged before it is stored and never comes again.
        m_settle.LeftBehindReported(FactoryNumber());
        {
            // The block releases the conversation's lock before NotifyLinked runs.
            auto talk = Talk().Lock();
            talk->client = FromBcd(Field(r, 1, 2));
            talk->currentOperator = FromBcd(Field(r, 3, 1));
        }
        NotifyLinked(kNoticeFirst, nullptr);
        break;
    }
    case 7: StorePayment(r, layout); break;
    case 8:
        // Sent as a bare frame and not through Command, which refuses in on-line mode. Waiting
        // here would also block the port thread, the one that has to receive the answer.
        if (online && r.size() > 1 && Byte(r, 1) == 1) {
            subCommand = kSubParameters;
            SendFrame(std::string{'U', '\0', char(kSubParameters)});
        }
        break;
    default: break;
    }
}

void CSDitron::StoreSale(std::string_view r, double s, const DitronLayout& layout) {
    const size_t L = layout.sumWidth;
    size_t field = 0;
    std::string code;
    if (r.size() > 1 && Byte(r, 1) == 0xFF) {
        field = kTextField;
        code = Field(r, 2, kTextCode);
        while (!code.empty() && (code.back() == ' ' || code.back() == '\0')) code.pop_back();
    } else {
        field = layout.codeWidth;
        // The number is printed without its leading zeros: 00 12 34 becomes "1234".
        code = Format("%llu", static_cast<unsigned long long>(FromBcd(Field(r, 1, field))));
    }
    const size_t at = 1 + field;
    // A record too short for department, quantity and amount is dropped before stock or rows are
    // touched.
    if (r.size() < at + 1 + 2 * L) return;
    HistoryRecord row;
    row.department = Byte(r, at);
    row.q = s * double(FromBcd(Field(r, at + 1, L))) / 1000;
    const double amount = Money(FromBcd(Field(r, at + 1 + L, L)));
    double discount = 0;
    // Only the exact length tells that a discount follows. With field 7 and L 4 a plain sale has
    // 17 bytes and one with a discount 24: byte 19 gives the direction, 0 for a reduction, and
    // bytes 20 to 23 the amount.
    if (r.size() == field + 3 * L + 5) {
        discount = Money(FromBcd(Field(r, at + 1 + 2 * L + 3, L)));
        if (Byte(r, at + 1 + 2 * L + 2) == 0) discount = -discount;
    }
    // The record's amount already includes the discount, so it is taken out here and stored as a
    // row of its own. For 90 with a reduction of 10 the rows are 100 and -10, and the ticket still
    // adds up to 90.
    row.summa = s * (amount - discount);
    PluRecord p;
    if (sql->GetPlu(code.c_str(), sectionId.c_str(), &row.q, &p)) {
        row.plu = p.plu;
        row.price = p.price;
    }
    row.operationType = devkit::kOperationSale;
    // The quantity keeps its sign, so a storno passes a negative decrease. Goods not found in the
    // database still get a history row, but no stock change.
    if (!row.plu.empty()) sql->DecreasePluStock(row.q, row.plu.c_str(), sectionId.c_str());
    // InsertRow writes into the row it is given; the copy keeps the original as it was for the
    // discount row below.
    HistoryRecord item = row;
    InsertRow(item, kNoticeItem);
    if (discount != 0) {
        row.operationType = devkit::kOperationDiscount;
        row.summa = s * discount;
        InsertRow(row, kNoticeItem);
    }
}

void CSDitron::StoreDiscount(std::string_view r, uint8_t kind, double s, const DitronLayout& layout) {
    const size_t L = layout.sumWidth, C = layout.codeWidth;
    // Kinds 9 and 10 have the amount at byte 3 and take their sign from the record's first byte
    // alone.
    const bool late = kind >= 11;   // amount at byte 1 with its own sign
    const size_t at = late ? 1 : 3;
    HistoryRecord row;
    row.summa = s * (late ? SignedAmount(Field(r, at, L)) : Money(FromBcd(Field(r, at, L))));
    row.operationType = devkit::kOperationDiscount;
    // The length tells whether a goods code follows the amount. With L 4 and C 7 that is 14 bytes
    // for kind 9, code from byte 7, and 12 bytes for kind 11, code from byte 5. Kinds 10 and 12
    // are stored without goods, price or department.
    const bool byCode = (kind == 9 && r.size() == L + C + 3) || (kind == 11 && r.size() == L + C + 1);
    if (byCode) {
        std::string_view c = r.substr(at + L);
        std::string code;
        if (!c.empty() && Byte(c, 0) == 0xFF) {
            code = Field(c, 1, kTextCode);
            while (!code.empty() && (code.back() == ' ' || code.back() == '\0')) code.pop_back();
        } else {
            code = Format("%llu", static_cast<unsigned long long>(FromBcd(c.substr(0, C))));
        }
        PluRecord p;
        if (sql->GetPlu(code.c_str(), sectionId.c_str(), nullptr, &p) && !p.plu.empty()) {
            row.plu = p.plu;
            row.price = p.price;
            row.department = p.department;
        }
    } else if (kind == 9 || kind == 11) {
        // Without a code the row borrows price and department from the open ticket's item, and its
        // goods code stays empty.
        TicketRowRecord last;
        if (sql->GetOpenTicketItems(eqId, &last, 0, Own()) && last.found) {
            row.price = last.price;
            row.department = last.department;
        }
    }
    InsertRow(row, kNoticeDiscount);
}

void CSDitron::StoreClose(std::string_view r, const DitronLayout& layout) {
    const size_t L = layout.sumWidth;
    // Kind, two bytes of ticket number, the total and five bytes of date and time: at least 12
    // bytes when L is 4. A shorter record leaves both the ticket and the conversation unchanged.
    if (r.size() < 3 + L + 5) return;
    const std::string ticket = Format("%llu", static_cast<unsigned long long>(FromBcd(Field(r, 1, 2))));
    const double registerTotal = SignedAmount(Field(r, 3, L));
    const size_t d = 3 + L;
    // Day, month, year, hour and minute are one packed byte each; the year byte 24 becomes 2024.
    const std::string stamp =
        Format("%02u%02u%04u%02u%02u", unsigned(FromBcd(Field(r, d, 1))), unsigned(FromBcd(Field(r, d + 1, 1))),
               unsigned(2000 + FromBcd(Field(r, d + 2, 1))), unsigned(FromBcd(Field(r, d + 3, 1))),
               unsigned(FromBcd(Field(r, d + 4, 1))));
    const SysTime when = ParseDateTime(stamp.c_str(), "DDMMYYYYhhmm");
    const std::string own = Own();
    double total = 0;
    sql->GetTicketTotal(eqId, &total, 0, own);
    // A register total of zero over stored rows that add up to less than zero is taken as a void:
    // the ticket is rolled back, not closed.
    if (registerTotal == 0 && total < 0) {
        WriteEvent(kEventVoid, "", nullptr, nullptr);
        sql->RollbackTicket(eqId, sectionId.c_str(), true, 0, own);
    } else {
        // A difference between the two totals is only reported as an event; the ticket is closed
        // all the same.
        if (!devkit::SameMoney(registerTotal, total)) {
            TicketEventRecord ev;
            ev.ticketNumber = ticket;
            ev.date = when;
            ev.factoryNumber = own;
            WriteEvent(kEventWrongSum, "", &ev, nullptr);
        }
        HistoryRecord close;
        close.hDate = when;
        close.ticketNumber = ticket;
        if (total < 0) close.documentType = kDocumentReturn;
        sql->UpdateHistory(this, kNoticeClose, &close, true, false, 0, own);
    }
    // The receipt has ended, and with it its operator and client.
    auto ended = Talk().Lock();
    // Done after a void as well as a close. With these cleared InTheMiddle is false, so no receipt
    // is carried on from here.
    ended->currentOperator = 0;
    ended->client = 0;
    ended->receiptTotal = 0;
    ended->lines = false;
}

void CSDitron::StorePayment(std::string_view r, const DitronLayout& layout) {
    const size_t L = layout.sumWidth;
    HistoryRecord row;
    // The register's own newest row (or one without a number): another's never lends it a field.
    const std::string own = Own();
    bool none = false;
    // The newest row serves as the template for the payment, which keeps whatever is not cleared
    // below. Nothing is stored without such a row, or when it is itself a payment.
    if (!sql->GetLastHistoryRow(eqId, own, &row, &none) || row.operationType == devkit::kOperationPayment)
        return;
    row.plu.clear();
    row.price = 0;
    row.q = 0;
    row.operationType = devkit::kOperationPayment;
    row.department = 0;
    row.documentType = 0;
    row.paymentType = 0;
    row.summa = 0;
    // Only this exact length carries a type and an amount. The register counts types from 1, so 1
    // is stored as 0; with any other length the payment is stored with type 0 and sum 0.
    if (r.size() == L + 2) {
        row.paymentType = uint8_t(Byte(r, 1) - 1);
        row.summa = SignedAmount(Field(r, 2, L));
    }
    const double paid = row.summa;
    HistoryRecord first = row;
    sql->InsertHistory(this, kNoticePayment, &first);
    // The rest of the register's receipt total, when the register gave one.
    const double receiptTotal = std::exchange(Talk().Lock()->receiptTotal, 0.0);
    if (receiptTotal != 0 && !devkit::SameMoney(receiptTotal - paid, 0)) {
        row.summa = receiptTotal - paid;
        sql->InsertHistory(this, kNoticePayment, &row);
    }
}
