/*
 * Turns messages of the register link into price answers and rows of the history. The two
 * dispatchers pass their messages to the device's hooks: OnGoods answers a lookup or stores a
 * sale, and OnJournal sorts the rest by the first character. Whichever sale or journal message
 * comes first announces the receipt, later ones add rows or feed the running total held in the
 * conversation, and the closing message compares that total with the stored rows before completing
 * them. Rows depend on the database connection, so each hook checks it first.
 */
#include "server/registers/elektronika/s_elektronika.h"

#include <cmath>
#include <utility>

#include "common/format.h"
#include "common/logger.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"

namespace {

constexpr uint8_t kDocumentReturn = 1;
constexpr size_t kShortName = 12;
constexpr size_t kLongRest = 40;
constexpr int kPriceDigits = 8;

enum : int { kNoticeFirst = 1, kNoticeRow = 3, kNoticeDiscount = 7, kNoticeClose = 10 };

CDeviceRegistrar g_registrar(CSElektronika::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSElektronika>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.netNumber);
});

// A position past the end or a character that is not a digit gives 0, so short messages need no
// check of their own.
uint8_t Digit(std::string_view m, size_t at) {
    return at < m.size() && m[at] >= '0' && m[at] <= '9' ? uint8_t(m[at] - '0') : 0;
}

// Past the end it gives '\0', which equals none of the digits the callers compare with, so an
// absent flag leaves the amount's sign alone.
char At(std::string_view m, size_t at) { return at < m.size() ? m[at] : '\0'; }

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

CSEl92PluDispatcher::CSEl92PluDispatcher(CSElektronika* device) : CE92PluDispatcher(device), m_device(device) {}
// The dispatcher hands over itself: OnGoods reads the code, quantity and department from its
// fields.
std::optional<std::string> CSEl92PluDispatcher::BuildAnswer() { return m_device->OnGoods(*this); }

CSEl92HistoryDispatcher::CSEl92HistoryDispatcher(CSElektronika* device)
    : CE92HistoryDispatcher(device), m_device(device) {}
std::optional<std::string> CSEl92HistoryDispatcher::Dispatch(std::string_view message) {
    // The hook returns nothing, so the register gets no answer text whether or not the row was
    // stored.
    m_device->OnJournal(message);
    return std::nullopt;
}

// ---- device -------------------------------------------------------------------------------------

CSElektronika::CSElektronika(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint32_t netNumber)
    : ICashReg(eqId, sectionId, penny, eqMode), CElektronika(m_port, netNumber) {
    pluDispatcher = std::make_unique<CSEl92PluDispatcher>(this);
    historyDispatcher = std::make_unique<CSEl92HistoryDispatcher>(this);
}

CSElektronika::~CSElektronika() = default;

bool CSElektronika::Usable() const { return sql && sql->IsConnected(); }

std::string CSElektronika::GetName() { return "КСА \"Электроника\""; }

void CSElektronika::OnError(const char* text) {
    LogPrint("[Электроника (%s)] %s", FactoryNumber().c_str(), text ? text : "");
}

void CSElektronika::OnRegisterHeard(const std::string& number, bool askedAgain) {
    m_settle.Heard(number, askedAgain);
}

// The register's number as its rows carry it, stored and kept to alike.
std::string CSElektronika::Own() { return m_settle.RowNumber(FactoryNumber()); }

// Each character carries four bits as 0x30 plus the value, so ':' to '?' stand for 10 to 15.
// "00003039" gives the bytes 00 00 30 39, which is 12345. An odd last character is ignored.
int64_t CSElektronika::AmountField(std::string_view field) {
    int64_t v = 0;
    for (size_t i = 0; i + 1 < field.size() && i < 8; i += 2) {
        const uint8_t b = uint8_t(((uint8_t(field[i]) & 0x0F) << 4) + uint8_t(field[i + 1] - '0'));
        v = (v << 8) | b;
    }
    return int64_t(int32_t(uint32_t(v)));
}

std::string CSElektronika::DeviceName(std::string_view name) {
    std::string out(name);
    for (char& ch : out) {
        uint8_t c = uint8_t(ch);
        // The two steps work in sequence: a small letter first becomes its capital, then both move
        // down by 32, so 0xE0 turns into 0xC0 and then 0xA0. Other bytes stay, and the length
        // never changes.
        if (c >= 224) c = uint8_t(c - 32);
        if (c >= 192 && c <= 223) c = uint8_t(c - 32);
        ch = char(c);
    }
    return out;
}

// The amount field at `at`, signed by character 6; kopecks kept under the penny flag.
double CSElektronika::Amount(std::string_view m, size_t at) const {
    if (m.size() < at + 8) return 0;
    double v = double(AmountField(m.substr(at, 8)));
    if (penny) v /= 100;
    return At(m, 6) == '8' ? -v : v;
}

void CSElektronika::OpenReceipt() {
    // The exchange sets the flag and reads its old value under one lock, so a receipt is announced
    // once. The lock is a temporary of the condition and is gone before NotifyLinked runs.
    if (std::exchange(Talk().Lock()->receiptOpen, true)) return;
    NotifyLinked(kNoticeFirst, nullptr);
}

std::optional<std::string> CSElektronika::OnGoods(const CE92PluDispatcher& r) {
    if (!Usable()) return std::nullopt;
    const double q = r.quantity;
    PluRecord p;
    // A failed query leaves the register without an answer, while goods that were not found get
    // the kNone text.
    if (!sql->GetPlu(r.code.c_str(), sectionId.c_str(), &q, &p)) return std::nullopt;
    if (!p.found || p.plu.empty()) return std::string(CE92PluDispatcher::kNone);
    const double sum = q * p.salePrice;
    if (r.refund) {
        // A sale already made on the register: stored, not answered.
        m_settle.BeforeRows();
        // This comes before the stock is touched, so a failure here leaves nothing to undo.
        if (!sql->CloseTicketRows(eqId, 0, Own())) return std::nullopt;
        if (!sql->DecreasePluStock(q, p.plu.c_str(), sectionId.c_str())) return std::nullopt;
        OpenReceipt();
        HistoryRecord row;
        row.plu = p.plu;
        row.price = p.price;
        row.department = p.department;
        row.q = q;
        row.summa = sum;
        // The request's digit at character 5 is stored as the operator, as in StoreLine; the row's
        // department comes from the goods record.
        row.operatorId = r.department;
        row.factoryNumber = Own();
        row.sFlag = "+";
        // The stock was already lowered, so a row that fails to store gives the quantity back.
        if (!sql->InsertHistory(this, kNoticeRow, &row)) sql->DecreasePluStock(-q, p.plu.c_str(), sectionId.c_str());
        return std::nullopt;
    }
    // A price of more digits than the field would push the fields after it along: the register
    // would read a tenth of it.
    int64_t price = 0;
    if (!devkit::GoodsMoney(*this, p.plu, devkit::GoodsValue::Price, p.salePrice, devkit::DigitsField(kPriceDigits),
                            price))
        return std::string(CE92PluDispatcher::kNone);
    const std::string name = DeviceName(p.pluName).substr(0, kShortName + kLongRest);
    const char dept = char('0' + p.department % 10);
    if (name.size() <= kShortName) {
        // Four leading characters, twelve of name and eight of price make 24, the same length as
        // kNone. The blank at index 1 is a placeholder for the department digit.
        std::string a = Format("0 00%-12.12s%08lld", name.c_str(), static_cast<long long>(price));
        a[1] = dept;
        return a;
    }
    // The leading 04 and the character after it form the frame's header in place of STX. The
    // second one depends on the name's length: 20 characters give 56, which is '8'. These two
    // bytes move the department digit from index 1 to 3.
    std::string a = "\x04" + Format("%c0 00%-12.12s%08lld%-.40s", char(name.size() + 36), name.c_str(),
                                     static_cast<long long>(price), name.c_str() + kShortName);
    a[3] = dept;
    return a;
}

void CSElektronika::OnJournal(std::string_view m) {
    if (!Usable() || m.empty()) return;
    m_settle.BeforeRows();
    OpenReceipt();
    switch (m[0]) {
    case '<': StoreLine(m); break;
    case '6': StoreDiscount(m); break;
    case '7': Talk().Lock()->total += Amount(m, 8); break;
    case '8': {
        // One lock covers both fields, so the total and the payment kind change together.
        auto talk = Talk().Lock();
        talk->total += Amount(m, 8);
        talk->paymentKind = Digit(m, 20);
        break;
    }
    case '9': CloseReceipt(m); break;
    default: break;
    }
}

void CSElektronika::StoreLine(std::string_view m) {
    if (m.size() < 22) return;
    double amount = Amount(m, 14);
    // Only a positive amount is turned, so a line already negative through character 6 is not
    // flipped back.
    if (amount > 0 && At(m, 26) == '0') amount = -amount;
    if (!sql->CloseTicketRows(eqId, 0, Own())) return;
    HistoryRecord row;
    row.department = Digit(m, 7);
    // The message's amount is stored as one piece, with the quantity carrying only its sign; a
    // zero amount counts as 1.
    row.q = amount < 0 ? -1 : 1;
    row.summa = amount;
    row.operatorId = Digit(m, 5);
    row.factoryNumber = Own();
    row.sFlag = "+";
    sql->InsertHistory(this, kNoticeRow, &row);
}

void CSElektronika::StoreDiscount(std::string_view m) {
    if (m.size() < 28) return;
    double amount = Amount(m, 20);
    const char kind = At(m, 32);
    // Unlike in StoreLine, these kinds reverse either sign: an amount made negative by character 6
    // becomes positive.
    if (kind == '1' || kind == '4' || kind == '5' || kind == '8') amount = -amount;
    if (!sql->CloseTicketRows(eqId, 0, Own())) return;
    HistoryRecord row;
    row.operationType = devkit::kOperationDiscount;
    row.summa = amount;
    row.operatorId = Digit(m, 5);
    row.factoryNumber = Own();
    row.sFlag = "+";
    sql->InsertHistory(this, kNoticeDiscount, &row);
}

void CSElektronika::CloseReceipt(std::string_view m) {
    // Characters 6 to 9 are the ticket number, padded with blanks to four; a message too short to
    // hold them gives four blanks.
    const std::string ticket = Format("%-4.4s", std::string(m.size() > 6 ? m.substr(6, 4) : "").c_str());
    // The receipt ends with this message: what it gathered goes with it.
    ElektronikaState receipt;
    {
        auto talk = Talk().Lock();
        receipt = *talk;
        talk->EndReceipt();
    }
    const std::string own = Own();
    double total = 0;
    sql->GetTicketTotal(eqId, &total, 0, own);
    const SysTime now = LocalNow();
    // A difference between the stored rows and the register's own total is only recorded as an
    // event; the receipt is still closed below.
    if (!devkit::SameMoney(total, receipt.total)) {
        TicketEventRecord ev;
        ev.ticketNumber = ticket;
        ev.date = now;
        ev.factoryNumber = own;
        WriteEvent(kEventWrongSum, "", &ev, nullptr);
    }
    HistoryRecord close;
    close.paymentType = receipt.paymentKind;
    close.ticketNumber = ticket;
    close.hDate = now;
    // The sign of the stored rows decides on a return, not the total the register reported.
    if (total < 0) close.documentType = kDocumentReturn;
    sql->UpdateHistory(this, kNoticeClose, &close, true, false, 0, own);
}
