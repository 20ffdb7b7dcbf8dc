/*
 * Works an AMS-100F register from both sides. For a receipt the server starts, PrintTicket checks
 * the rows, presses the register's keys and has each line sold by PrintTicketLine, which loads the
 * goods into the shared pluDispatcher and waits for saleBusy to clear. For what the register
 * reports itself, the dispatchers forward to the device, which looks goods up in the database and
 * writes sales, payments and cancellations through m_journal. Sale and closing handlers call
 * m_settle.BeforeRows and then CloseOtherTicket before they store a row, and receiptOpen in the
 * locked conversation links a receipt's first sale to its closing.
 */
#include "server/registers/ams100f/s_ams100f.h"

#include <cmath>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_records.h"
#include "server/devkit/codec.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/device_text.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kCodeWidth = 12;
constexpr size_t kNameWidth = 18;
// The register's goods answer carries the sale's sum in 32 bits of hundredths and the department
// as the byte '0' + department.
constexpr int64_t kMaxHundredths = UINT32_MAX;
// The department must still fit one byte after '0' (48) is added, so the highest is 255 - 48 =
// 207.
constexpr unsigned kMaxDepartment = UINT8_MAX - '0';

const char kClearKeys[] = "\x09\x02\x17\x17";
const char kServerMode[] = "\x12\x02";
// Holds zero bytes, so key strings are sent with an explicit length; measured as a C string this
// one would end after its first byte.
const char kReceiptStep[] = "\x21\x00\x00";
const char kRefundKey[] = "\x09\x01\x11";
const char kSubtotalKey[] = "\x09\x01\x16";
const char kTotalKey[] = "\x09\x01\x1F";

// The register is back in its own mode however the receipt ends.
class ServerModeScope {
public:
    // Only restores the mode on leaving; the code inside the scope switches to server mode itself,
    // once the link is known to be idle.
    explicit ServerModeScope(CAms100F& link) : m_link(link) {}
    ~ServerModeScope() { m_link.mode = CAms100F::kModeNormal; }
    ServerModeScope(const ServerModeScope&) = delete;
    ServerModeScope& operator=(const ServerModeScope&) = delete;

private:
    CAms100F& m_link;
};

CDeviceRegistrar g_registrar(CSAms100F::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSAms100F>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.netNumber,
                                       row.version);
});

}  // namespace

// ---- dispatchers --------------------------------------------------------------------------------

CSAms100PluDispatcher::CSAms100PluDispatcher(CSAms100F* device) : CAms100PluDispatcher(device), m_device(device) {}

// The dispatcher passes itself along, because the device writes the name, price and department
// found straight into its fields.
bool CSAms100PluDispatcher::FindPlu(int refund) { return m_device->FindPlu(*this, refund); }

CSAms100HistoryDispatcher::CSAms100HistoryDispatcher(CSAms100F* device)
    : CAms100HistoryDispatcher(device), m_device(device) {}

void CSAms100HistoryDispatcher::OnSale(unsigned number, uint8_t documentType, uint8_t department, int refund,
                                       int amount, const std::string& code, double quantity) {
    m_device->OnSale(number, documentType, department, refund, amount, code, quantity);
}

void CSAms100HistoryDispatcher::OnReceiptClosed(unsigned number, int, int paymentFlag, uint8_t discountFlag,
                                                uint8_t operatorNo, int amountA, int amountB) {
    m_device->OnReceiptClosed(number, paymentFlag, discountFlag, operatorNo, amountA, amountB);
}

CSAms100CancelDispatcher::CSAms100CancelDispatcher(CSAms100F* device)
    : CAms100CancelDispatcher(device), m_device(device) {}

void CSAms100CancelDispatcher::OnCancel(uint8_t documentType) { m_device->OnCancel(documentType); }

// ---- device -------------------------------------------------------------------------------------

CSAms100F::CSAms100F(int eqId, const char* sectionId, int penny, uint8_t eqMode, int netNumber, int version)
    : ICashReg(eqId, sectionId, penny, eqMode), CAms100F(m_port, requestsInHand, netNumber, version) {
    // The dispatchers keep a plain pointer back to this device, which owns them. The port handed
    // to CAms100F above is a member and not yet constructed at that point, so the base constructor
    // may only keep the reference.
    pluDispatcher = std::make_unique<CSAms100PluDispatcher>(this);
    historyDispatcher = std::make_unique<CSAms100HistoryDispatcher>(this);
    cancelDispatcher = std::make_unique<CSAms100CancelDispatcher>(this);
}

CSAms100F::~CSAms100F() = default;

std::string CSAms100F::GetName() { return "КСА \"АМС-100Ф\""; }

std::string CSAms100F::LogPrefix() { return Format("[АМС-100Ф (%s)]", FactoryNumber().c_str()); }

void CSAms100F::OnError(const char* text) { LogPrint("%s %s", LogPrefix().c_str(), text); }

// Codes without a case here, kErrData from LineFits among them, get their text from ICashReg.
std::string CSAms100F::GetErrorText() {
    switch (lastError) {
    case 0: return "";
    case kErrDiscount: return "В режиме ФР скидки не поддерживаются.";
    case kErrZeroSum: return "Сумма товара не может быть равна нулю.";
    case kErrPrint: return "Ошибка печати чека.";
    case kErrNoLink: return "Нет связи с КСА";
    default: return ICashReg::GetErrorText();
    }
}

void CSAms100F::GetInfo(std::string& info, size_t size, int& flag) {
    std::string number = FactoryNumber();
    if (answered && !number.empty()) {
        // One place of size is left for a terminator: a size of 8 gives at most 7 characters, and
        // a size of 0 gives an empty text without wrapping size - 1.
        info = size ? number.substr(0, size - 1) : std::string();
        flag = 1;
    } else {
        info.clear();
        flag = 0;
    }
}

bool CSAms100F::Keys(const char* keys, size_t length) { return Exchange(std::string(keys, length)); }

bool CSAms100F::NoLink() {
    lastError = kErrNoLink;
    return false;
}

// What a sale line gives the register: its sum (price times quantity when the row has none) and
// department; false (kErrData) when one does not fit.
bool CSAms100F::LineFits(const TicketLineRecord& line) {
    // Lines of type 0 are skipped and those of type 2 refused by PrintTicketLine, so neither has a
    // sum to measure here.
    if (line.operationType == 0 || line.operationType == 2) return true;
    // A row with price 12.50, quantity 3 and no sum is measured as 37.50, that is 3750 hundredths.
    // The lower bound of 0 also refuses negative sums.
    const double summa = line.summa != 0 ? line.summa : line.price * line.q;
    int64_t units = 0;
    if (line.department <= kMaxDepartment &&
        devkit::SumFits(summa, 2, 0, kMaxHundredths, units) == devkit::Fit::Fits)
        return true;
    lastError = kErrData;
    return false;
}

bool CSAms100F::PrintTicket(const std::string& password, uint8_t documentType, double, double, double, double, int&,
                            std::string&, std::string&) {
    // Declared first so that every return below, early ones included, puts the mode back to
    // normal.
    ServerModeScope scope(*this);
    // A failure reports this receipt's error, not one left by an earlier command.
    lastError = 0;
    // The rows are read and held against the register's fields before it hears of the receipt.
    CSqlManager reader;
    devkit::CTicketLines lines;
    if (!lines.Read(reader, *this, password, documentType)) return false;
    // One line that does not fit refuses the whole ticket while no key has been pressed yet, so
    // there is nothing to cancel.
    for (const TicketLineRecord& line : lines.Lines())
        if (!LineFits(line)) return false;
    if (!LinkUsable() || !WaitIdle()) return NoLink();
    CAms100F::mode = kModeServer;
    // The order matters: clear, enter server mode, start the receipt, and press the refund key
    // only for a nonzero document type. The first failure stops the rest.
    if (!Keys(kClearKeys, 4) || !Keys(kServerMode, 2) || !Keys(kReceiptStep, 3) ||
        (documentType != 0 && !Keys(kRefundKey, 3)))
        return NoLink();
    NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    if (!lines.Print(*this)) {
        // PrintTicketLine sets no error of its own when the link is unusable or the sale is not
        // reported in time; this gives such failures a text and keeps a more exact code if there
        // is one.
        if (lastError == 0) lastError = kErrPrint;
        AbandonReceipt();
        return false;
    }
    if (FinishReceipt()) {
        CAms100F::mode = kModeNormal;
        NotifyLinked(devkit::kNoticeReceiptClosed, nullptr);
        return true;
    }
    AbandonReceipt();
    return NoLink();
}

bool CSAms100F::FinishReceipt() {
    if (!LinkUsable() || !WaitIdle()) return false;
    CAms100F::mode = kModeServer;
    // The total is pressed only after the subtotal went through.
    return Keys(kSubtotalKey, 3) && Keys(kTotalKey, 3);
}

void CSAms100F::AbandonReceipt() {
    CancelReceipt();
    NotifyLinked(devkit::kNoticeReceiptCancelled, nullptr);
}

bool CSAms100F::PrintTicketLine(const TicketLineRecord& line) {
    if (line.operationType == 0) return true;
    if (!LineFits(line)) return false;
    if (line.operationType == 2) {
        lastError = kErrDiscount;
        return false;
    }
    double summa = line.summa != 0 ? line.summa : line.price * line.q;
    // Tested after the sum is worked out, so a row without a sum and with a zero price or quantity
    // is refused here too.
    if (summa == 0) {
        lastError = kErrZeroSum;
        return false;
    }
    if (!LinkUsable()) return false;
    CAms100F::mode = kModeServer;
    // Set before the request: the register may report the sale before the request's exchange
    // has been seen to end.
    saleBusy = 1;
    bool sent = Exchange(std::string(1, char(kAmsSell)) + std::string(12, '\0'), [&] {
        pluDispatcher->serverSale = true;
        pluDispatcher->code = std::string(CutTo(line.plu, kCodeWidth));
        pluDispatcher->name = std::string(CutTo(line.pluName, kNameWidth));
        pluDispatcher->quantity = line.q;
        // The dispatcher's price field carries the sum of the whole line, not the unit price; the
        // unit price goes to the history update below.
        pluDispatcher->price = summa;
        pluDispatcher->department = line.department;
    });
    // The register reports the sale after the request's exchange; the dispatcher clears the
    // flag while it holds the slot.
    if (!sent || !slot.WaitUntil([this] { return !saleBusy; }, Timeout("ams100f.sale", 3000ms))) {
        // Without a report in time the sale is dropped, so its goods are not left waiting for a
        // later request.
        ForgetSale();
        return false;
    }
    // The connection that came with the line is preferred over the device's own. With neither, the
    // history update is skipped and the line still counts as printed.
    CSqlManager* sql = line.connection ? line.connection : this->sql.get();
    HistoryRecord update;
    update.plu = line.plu;
    update.price = line.price;
    // Returns are recorded with a negative quantity: 2 pieces become -2 with document type 1.
    update.q = line.ticketType != 0 ? -line.q : line.q;
    update.documentType = line.ticketType != 0 ? 1 : 0;
    if (sql) sql->UpdateHistory(this, devkit::kNoticeSale, &update, false, true, 0, Own());
    return true;
}

// ---- data hooks ---------------------------------------------------------------------------------

bool CSAms100F::FindPlu(CAms100PluDispatcher& goods, int refund) {
    if (!sql) return false;
    // Codes are looked up as numbers: leading zeros of the register's field do not count.
    uint64_t number = 0;
    devkit::ParseDigits(goods.code, number);
    // "000000001234" becomes "1234", and the dispatcher keeps this shortened code from here on.
    goods.code = Format("%llu", static_cast<unsigned long long>(number));
    double quantity = refund ? -goods.quantity : goods.quantity;
    PluRecord plu;
    if (!sql->GetPlu(goods.code.c_str(), sectionId.c_str(), &quantity, &plu)) return false;
    // A refund is also accepted for goods not marked found, provided the record carries a code; a
    // sale needs the found mark.
    if (!plu.found && !(refund && !plu.plu.empty())) return false;
    // The answer's price is 32 bits of hundredths: a wider one would wrap into another price.
    int64_t hundredths = 0;
    if (!devkit::GoodsUnits(*this, plu.plu, devkit::GoodsValue::Price, plu.salePrice, 2, {0, kMaxHundredths},
                            hundredths))
        return false;
    // Name, price and department are written only after all checks have passed, so a refused
    // lookup leaves them as they were.
    goods.name = devkit::FitText(plu.pluName, kNameWidth);
    goods.price = plu.salePrice;
    goods.department = plu.department;
    return true;
}

void CSAms100F::OnSale(unsigned number, uint8_t documentType, uint8_t department, int refund, int amount,
                       const std::string& code, double quantity) {
    const std::string ticket = Format("%u", number);
    m_settle.BeforeRows();
    if (!m_journal.CloseOtherTicket(ticket, LogPrefix())) return;
    bool begins = false;
    {
        // The flag is tested and set under one lock, so only the first sale of a receipt sees it
        // closed. The block ends before the notice goes out, so the lock taken here is not held
        // during it.
        auto talk = Talk().Lock();
        begins = !talk->receiptOpen;
        talk->receiptOpen = true;
    }
    if (begins) NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    devkit::SaleEntry sale;
    sale.ticketNumber = ticket;
    sale.factoryNumber = Own();
    sale.code = code;
    sale.documentType = documentType;
    sale.department = department;
    sale.summa = devkit::HundredthsToMoney(amount, penny != 0);
    sale.quantity = quantity;
    // The refund flag turns both signs: an amount of 1250 with quantity 2 is stored as -12.50 and
    // -2.
    if (refund) {
        sale.summa = -sale.summa;
        sale.quantity = -sale.quantity;
    }
    m_journal.StoreSale(sale);
}

void CSAms100F::OnReceiptClosed(unsigned number, int paymentFlag, uint8_t discountFlag, uint8_t operatorNo,
                                int amountA, int amountB) {
    const std::string ticket = Format("%u", number);
    const std::string factory = Own();
    m_settle.BeforeRows();
    if (!m_journal.CloseOtherTicket(ticket, LogPrefix())) return;
    const double a = devkit::HundredthsToMoney(amountA, penny != 0);
    const double b = devkit::HundredthsToMoney(amountB, penny != 0);
    // Two zero amounts void the ticket's rows first; if that fails, the receipt stays open and no
    // payment is written.
    if (amountA == 0 && amountB == 0 && !m_journal.VoidTicket(factory)) return;
    double change = 0;
    // Differing amounts get a row of their own for b - a. With 700 and 500 and no discount flag it
    // is a payment of -2.00, and the main payment below is then a = 7.00, so the two add up to
    // 5.00. With the flag set the same -2.00 is a discount, and the payment is b = 5.00.
    if (amountA != 0 && amountA != amountB) {
        HistoryRecord row;
        row.ticketNumber = ticket;
        row.operationType = discountFlag == 0 ? devkit::kOperationPayment : devkit::kOperationDiscount;
        row.summa = b - a;
        if (discountFlag == 0) change = b - a;
        if (!m_journal.StoreRow(row, discountFlag == 0 ? devkit::kNoticePayment : devkit::kNoticeDiscount)) return;
    }
    double total = 0;
    if (!m_journal.TicketTotal(total)) return;
    // Compared without sign because a refund's total is negative. The total is read after the
    // difference row is stored, and the check is skipped when amountA is zero.
    if (amountA != 0 && !devkit::SameMoney(std::fabs(total), b)) m_journal.WrongSum(ticket, factory);
    HistoryRecord payment;
    payment.ticketNumber = ticket;
    payment.operationType = devkit::kOperationPayment;
    payment.paymentType = paymentFlag != 0 ? 1 : 0;
    payment.summa = change == 0 ? b : a;
    if (!m_journal.StoreRow(payment, devkit::kNoticePayment)) return;
    // Reached only when every row above was stored; an earlier return leaves the receipt marked
    // open and the ticket not closed.
    Talk().Lock()->receiptOpen = false;
    m_journal.CloseTicket(operatorNo, total < 0 ? 1 : 0);
}

void CSAms100F::OnCancel(uint8_t documentType) { m_journal.CancelRows(documentType, Own()); }

// Stored rows and later comparisons must both take the number from here, or the register would not
// recognise its own rows.
std::string CSAms100F::Own() { return m_settle.RowNumber(FactoryNumber() + "|" + Identity2()); }

void CSAms100F::RegisterHeard(const std::string& who) { m_settle.Heard(who); }
