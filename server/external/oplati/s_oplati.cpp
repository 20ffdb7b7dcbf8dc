/*
 * Runs the payment dialogue of one register and turns its outcome into an error code, a text to
 * print and a history row. The constructor reads the settings and sets ready only at its very end.
 * Payment is the entry: it clears the last result, fetches a token if asked, withdraws a leftover
 * order and then dispatches. Payments and reversals save their order number before sending and
 * remove it in Finish, so the settings file carries an unresolved order over to the next call or
 * process start. Each key write loads, changes and saves the whole file under one lock.
 */
#include "server/external/oplati/s_oplati.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/ini_file.h"
#include "common/shutdown.h"
#include "common/strict_number.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "server/device/sql_manager.h"

namespace {

// Every register writes the one settings file: writes are serialised for the whole process.
std::mutex g_iniLock;

// The settings file holds the service's token.
constexpr unsigned kIniMode = 0600;

std::u16string Wide(const std::string& cp1251) { return Utf8ToWide(Cp1251ToUtf8(cp1251)); }

std::u16string Decimal(long long v) { return Wide(std::to_string(v)); }

// Fixed-width digits without separators: 5 March 2026, 14:07:09 becomes "20260305140709". GetShift
// uses this text as the shift's number.
std::string TimeText(const SysTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u%02u%02u%02u%02u%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

// The text buffer as a payment id: leading blanks and a sign, digits up to the first other
// character, 0 without digits; saturated instead of overflowing.
int64_t ReadPaymentId(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t v = 0;
    // The limit leaves room for one more digit of up to 9, so the multiplication cannot overflow.
    // Once v is INT64_MAX it stays above the limit, and further digits leave it there.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (text[i] - '0');
    // INT64_MAX has a negative counterpart, so the saturated value can be negated too.
    return negative ? -v : v;
}

// Codes 2 to 4 are a payment's own status, copied by Finish; 4 also comes from a wait that ran
// out, and 1 from an operation Payment does not know.
const char* StatusError(int status) {
    switch (status) {
    case kOplatiNotSupported: return "Операция не поддерживается";
    case kOplatiRefused: return "Отказ от платежа";
    case kOplatiNoFunds: return "Нет средств";
    case kOplatiTimeExpired: return "Время истекло";
    default: return "Неизвестная ошибка";
    }
}

}  // namespace

// The base class gets the owner's number negated, so owner 12 makes device -12; the settings
// section and the log lines keep 12.
CSOplati::CSOplati(ICashReg& owner, const char* sectionId_, int penny_, std::string folder)
    : ICashReg(-owner.eqId, sectionId_, penny_, kModePaymentTerminal), m_ownerEqId(owner.eqId) {
    m_section = std::to_string(owner.eqId);
    m_iniPath = (folder.empty() ? RavlenEtcDir() : folder) + "/" + kOplatiIniName;
    CIniFile ini;
    int error = 0;
    // A missing file is passed over silently; only a file that exists but cannot be read is worth
    // a log line.
    if (!ini.Load(m_iniPath, &error) && error != ENOENT)
        LogPrint("[%s (%d)] Ошибка чтения файла '%s': %s. Оплата через сервис не подключена", GetName().c_str(),
                 m_ownerEqId, Utf8ToCp1251(m_iniPath).c_str(), Utf8ToCp1251(FileErrorText(error)).c_str());
    // From here on each early return leaves ready false, even where host or the counters are
    // already set.
    std::string url = ini.Get(kOplatiSection, "URL");
    if (url.empty()) return;
    host = Wide(url.substr(0, 1023));
    long long ticketCount = 0, zReportCount = 0, zItogsOnly = 0;
    // The two copy counts may not be negative, while the flag takes any int and counts as set when
    // it is not 0. The first value that does not read ends the check, and no member is assigned
    // before all three have read.
    if (!Counter(ini, "TicketCount", 0, ticketCount) || !Counter(ini, "ZReportCount", 0, zReportCount) ||
        !Counter(ini, "ZItogsOnly", INT32_MIN, zItogsOnly))
        return;
    m_ticketCount = int(ticketCount);
    m_zReportCount = int(zReportCount);
    m_zItogsOnly = zItogsOnly != 0;
    // Where the service's certificates are not in the system's store (and for tests).
    caFile = ini.Get(kOplatiSection, "CAFile");
    std::string reg = ini.Get(m_section, "RegNum");
    if (reg.empty()) return;
    regNum = Wide(reg.substr(0, 1023));
    token = Wide(ini.Get(m_section, "Token").substr(0, 1023));
    ready = true;
}

std::string CSOplati::GetName() { return "ПТ \"О!Плати\""; }

std::string CSOplati::GetErrorText() {
    // Zero and negative codes go to the base class, 255 has the text that Fail kept, and the
    // remaining codes come from the fixed table.
    if (lastError <= 0) return ICashReg::GetErrorText();
    if (lastError == kOplatiServiceError) return m_errorText;
    return StatusError(lastError);
}

bool CSOplati::Counter(const CIniFile& ini, const char* key, long long lowest, long long& value) {
    const std::string text = ini.Get(kOplatiSection, key, "0");
    if (ReadWholeIn(text, lowest, INT32_MAX, value)) return true;
    // Read in part, "2x" would print two slips and "yes" no totals-only report: the service waits
    // for a setting that reads.
    LogPrint("[%s (%d)] Недопустимое значение параметра \"%s\" файла '%s': \"%s\", допустимо целое число от %lld "
             "до %d. Оплата через сервис не подключена",
             GetName().c_str(), m_ownerEqId, key, Utf8ToCp1251(m_iniPath).c_str(), text.c_str(), lowest, INT32_MAX);
    return false;
}

// Two numbers leave here: lastError gets the fixed marker 255, which makes GetErrorText return the
// stored text, and the caller's code gets the error's own number. The result is false so that a
// caller can return it directly.
bool CSOplati::Fail(const OplatiError& error, int* code) {
    m_errorText = WideToCp1251(error.UserText());
    lastError = kOplatiServiceError;
    if (code) *code = error.Number();
    return false;
}

// The payment-terminal contract's form: each result only where the caller asked for it, and a
// receipt text only when there is one.
bool CSOplati::Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode,
                       int* copies, std::string* slip) {
    int code = 0, count = 0;
    std::string printText;
    // The int and string references select the other overload; with pointers this would call
    // itself.
    const bool ok = Payment(operation, amount, text, textSize, code, count, printText);
    if (resultCode) *resultCode = code;
    if (copies) *copies = count;
    if (slip && !printText.empty()) *slip = std::move(printText);
    return ok;
}

bool CSOplati::Payment(int operation, double amount, std::string& text, size_t textSize, int& code, int& copies,
                       std::string& printText) {
    m_errorText.clear();
    lastError = 0;
    code = 0;
    copies = 0;
    printText.clear();

    // A negative operation becomes a large unsigned number, matches no case and ends as "not
    // supported", though only after a pending order has been withdrawn.
    const unsigned op = unsigned(operation);
    // The token comes first: withdrawing a pending order needs one, so a register without a
    // token, or with a spent one, could otherwise never get one again.
    if (op == kOplatiToken) {
        OplatiError error;
        if (!GetToken(error)) return Fail(error, &code);
    }
    // A payment whose outcome was never learnt is withdrawn before anything else is done.
    std::string pending = GetOrder();
    if (!pending.empty()) {
        OplatiError error;
        std::u16string status;
        // On failure the order stays in the file, so the next operation tries the withdrawal again
        // before doing its own work.
        if (!DeletePayment(Wide(pending), error, status)) return Fail(error, &code);
        SaveOrder({});
    }

    OplatiPayment result;
    bool ok = false;
    switch (op) {
    case kOplatiPay:
        ok = Pay(amount, text, textSize, &code, result);
        break;
    case kOplatiAnnul:
    case kOplatiAnnulReceipt:
    case kOplatiReturn:
        ok = Refund(op, amount, text, textSize, &code, result);
        break;
    // The token was fetched above; what remained was withdrawing a leftover order, so there is
    // nothing more to do or print.
    case kOplatiToken:
        return true;
    case kOplatiReconciliation:
    case kOplatiRegister:
        return PrintReport(op, &code, printText, copies);
    case kOplatiCloseShift:
        return CloseShift(&code, printText, copies);
    default:
        lastError = kOplatiNotSupported;
        return false;
    }
    if (!ok) return false;
    // Reached only by payments and reversals that succeeded, so a refused one leaves neither a
    // history row nor a slip. With a text buffer given, text now holds the id that Finish wrote.
    WriteHistory(op, amount, text);
    if (m_ticketCount != 0) {
        printText = Layout().PaymentSlip(result);
        if (!printText.empty()) copies = m_ticketCount;
    }
    return true;
}

// Asks the service for a code, shows it to the buyer through the owner's printer and polls until
// the buyer is ready. No order has been saved yet at this stage, so a failure here leaves nothing
// to withdraw.
bool CSOplati::WaitConsumer(int& sessionId, int* code) {
    OplatiDemandAnswer demand;
    OplatiError error;
    if (!DemandPayment(demand, error)) return Fail(error, code);
    // A register without such a line leaves the function empty, and calling an empty std::function
    // would throw.
    if (printTwoColumns) {
        std::string pin = WideToCp1251(demand.pin);
        // Centred by left padding: a column of 16 and a code of 6 characters give 5 blanks.
        if (pin.size() < columnWidth) pin = std::string((columnWidth - pin.size()) / 2, ' ') + pin;
        printTwoColumns(kAuthorisationCodeText, pin);
    }
    sessionId = demand.sessionId;
    auto interval = Timeout("oplati.poll", std::chrono::milliseconds(5000));
    // The design waits without end; a buyer who never answers ends the wait as "time expired".
    auto deadline = std::chrono::steady_clock::now() + Timeout("oplati.consumer", std::chrono::minutes(15));
    // The first poll goes out at once; each later one sleeps first, and only if the whole interval
    // still fits before the deadline. With a 5 s interval and 4 s left the wait ends immediately.
    for (bool first = true;; first = false) {
        if (!first) {
            // The process's stop ends the wait as its time running out does.
            if (std::chrono::steady_clock::now() + interval > CutByStop(deadline, StopCut::Exchange)) {
                lastError = kOplatiTimeExpired;
                return false;
            }
            std::this_thread::sleep_for(interval);
        }
        OplatiConsumerStatus status;
        if (!GetConsumerStatus(sessionId, status, error)) return Fail(error, code);
        if (status.isConsumerReady) return true;
    }
}

bool CSOplati::WaitPaymentResult(OplatiPayment& payment, int* code) {
    auto interval = Timeout("oplati.poll", std::chrono::milliseconds(5000));
    // Unbounded in the design; at the deadline the order stays pending, so the next operation
    // withdraws it at the service.
    auto deadline = std::chrono::steady_clock::now() + Timeout("oplati.result", std::chrono::minutes(15));
    // Status 0 means undecided. A payment that was decided in the answer to its creation skips the
    // loop, otherwise each poll refreshes the same record in place.
    while (payment.status == 0) {
        if (std::chrono::steady_clock::now() + interval > CutByStop(deadline, StopCut::Exchange)) {
            lastError = kOplatiTimeExpired;
            return false;
        }
        std::this_thread::sleep_for(interval);
        OplatiError error;
        if (!GetPayment(payment.paymentId, payment, error)) return Fail(error, code);
    }
    return true;
}

bool CSOplati::Finish(const OplatiPayment& payment, std::string& text, size_t textSize) {
    // The callers come here only once the status is no longer 0, so the outcome is known and the
    // order must not be withdrawn later. This holds for a refusal as well, hence the removal
    // before the status is examined.
    SaveOrder({});
    if (payment.status == 1) {
        // One place is kept for the terminator, so a buffer of 10 takes 9 characters; 20 are
        // enough for any 64-bit number. Without a buffer the text is left alone.
        if (textSize > 0) text = CutTo(std::to_string(payment.paymentId), std::min<size_t>(textSize - 1, 20));
        return true;
    }
    // Status values 2 to 4 equal the device error codes and are passed on as they are. Any other
    // becomes -1, for which GetErrorText asks the base class.
    lastError = payment.status >= 2 && payment.status <= 4 ? payment.status : -1;
    return false;
}

// The whole amount goes as a single item whose price and cost both equal the total, so the item
// list always adds up to amountTotal.
OplatiDetails CSOplati::Details(double amount, std::u16string itemName) const {
    OplatiDetails details;
    details.receiptNumber = Decimal(receiptNumber);
    OplatiItem item;
    item.type = 1;
    item.name = std::move(itemName);
    item.price = item.cost = amount;
    details.items.push_back(std::move(item));
    details.amountTotal = amount;
    return details;
}

// The order number is the current time in whole seconds, written in decimal.
static std::u16string OrderNumberNow() { return Decimal(static_cast<long long>(std::time(nullptr))); }

bool CSOplati::Pay(double amount, std::string& text, size_t textSize, int* code, OplatiPayment& result) {
    int sessionId = 0;
    if (!WaitConsumer(sessionId, code)) return false;
    OplatiPaymentRequest request;
    request.regNum = regNum;
    request.shift = Wide(GetShift(true));
    request.sum = amount;
    request.orderNumber = OrderNumberNow();
    request.sessionId = sessionId;
    request.details = Details(amount, u"Оплата за товар");
    // Saved before the request goes out: if the answer is lost or the process ends, the number
    // needed for withdrawing the order is already in the file. The error returns below leave it
    // there on purpose.
    SaveOrder(WideToUtf8(request.orderNumber));
    OplatiError error;
    if (!CreateAsyncPayment(request, result, error)) return Fail(error, code);
    if (!WaitPaymentResult(result, code)) return false;
    return Finish(result, text, textSize);
}

// Serves both annulments and the return of goods. Within this method they differ only in the
// item's name; the history row tells them apart later.
bool CSOplati::Refund(unsigned operation, double amount, std::string& text, size_t textSize, int* code,
                      OplatiPayment& result) {
    OplatiReversalRequest request;
    request.regNum = regNum;
    request.shift = Wide(GetShift(true));
    request.sum = amount;
    request.orderNumber = OrderNumberNow();
    request.details = Details(amount, operation == kOplatiReturn
                                          ? std::u16string(u"Возврат товара")
                                          : u"Аннулирование чека N " + Decimal(cancelledReceiptNumber));
    // Here text is input, the id of the payment to reverse; after success Finish overwrites it
    // with the id from the result. Without a buffer the id is 0.
    int64_t id = textSize > 0 ? ReadPaymentId(text) : 0;
    OplatiError error;
    // A reversal that is never sent creates nothing at the service: an order kept for it could
    // not be withdrawn either, and would stop every later operation.
    if (!ReversalCanBeSent(id, error)) return Fail(error, code);
    SaveOrder(WideToUtf8(request.orderNumber));
    if (!CreateReversal(id, request, result, error)) return Fail(error, code);
    if (!WaitPaymentResult(result, code)) return false;
    return Finish(result, text, textSize);
}

bool CSOplati::PrintReport(unsigned operation, int* code, std::string& printText, int& copies) {
    std::vector<OplatiPayment> payments;
    OplatiError error;
    // With false, a report asked for before the first payment uses the current time as the shift
    // and stores nothing, so it does not open a shift.
    if (!GetPaymentReports(Wide(GetShift(false)), payments, error)) return Fail(error, code);
    bool totalsOnly = operation == kOplatiReconciliation;
    printText = Layout().Report(totalsOnly ? "(Сверка итогов)" : "(Реестр операций)", payments, totalsOnly);
    copies = printText.empty() ? 0 : 1;
    return true;
}

bool CSOplati::CloseShift(int* code, std::string& printText, int& copies) {
    std::vector<OplatiPayment> payments;
    OplatiError error;
    // The report comes first: if the service fails, the method returns with history and shift
    // untouched, and the closing can be repeated.
    if (!GetPaymentReports(Wide(GetShift(false)), payments, error)) return Fail(error, code);
    printText = Layout().Report("(Закрытие смены)", payments, m_zItogsOnly);
    copies = printText.empty() ? 0 : m_zReportCount;
    // With a copy count of 0 the text is dropped too, so the caller's slip is not replaced by one
    // that should not be printed.
    if (copies == 0) printText.clear();
    SysTime start;
    start.year = 2000;
    start.month = 1;
    start.day = 1;
    // A failed clean-up is logged but does not stop the closing.
    if (!sql->DeleteHistory(this, &start, nullptr, nullptr))
        LogPrint("[%s (%d)] Ошибка очистки данных за смену", GetName().c_str(), m_ownerEqId);
    // An empty value removes the key, so the next payment or reversal finds no shift and stores a
    // new one.
    SaveShift({});
    return true;
}

void CSOplati::WriteHistory(unsigned operation, double amount, const std::string& text) {
    HistoryRecord row;
    row.hDate = LocalNow();
    row.plu = std::string(CutTo(text, 18));
    // Reversals are stored with the opposite sign: 12.50 paid back becomes -12.50.
    row.summa = operation == kOplatiPay ? amount : -amount;
    row.operationType = 4;
    row.paymentType = 4;
    // 0 marks a payment, 1 a return of goods and 3 either kind of annulment.
    row.documentType = operation == kOplatiPay ? 0 : operation == kOplatiReturn ? 1 : 3;
    row.ticketNumber = std::string(CutTo(std::to_string(receiptNumber), 10));
    row.factoryNumber = std::string(CutTo(std::to_string(m_ownerEqId), 10));
    sql->InsertHistory(this, 0, &row);
}

// Built anew for each text, because the register may set the public lineWidth after construction.
OplatiLayout CSOplati::Layout() const { return OplatiLayout{lineWidth, penny != 0}; }

// Loads the file on each call, so it sees what an earlier WriteKey saved without any copy in
// memory. Values are cut to 63 characters.
std::string CSOplati::ReadKey(const char* key) {
    CIniFile ini;
    ini.Load(m_iniPath);
    return std::string(CutTo(ini.Get(m_section, key), 63));
}

// A shift is named by the moment it was first needed. The stored name wins while it exists; a new
// one is kept only when create is set, so that later payments share it.
std::string CSOplati::GetShift(bool create) {
    std::string now = TimeText(LocalNow());
    std::string stored = ReadKey("Shift");
    if (!stored.empty()) return stored;
    if (create) SaveShift(now);
    return now;
}

std::string CSOplati::GetOrder() { return ReadKey("Order"); }

void CSOplati::SaveShift(const std::string& shift) { WriteKey("Shift", shift, "Ошибка очистки номера смены ("); }

void CSOplati::SaveOrder(const std::string& order) {
    WriteKey("Order", order, "Ошибка сохранения номера заказа (");
}

// The constructor reads this same key, which is how a new token outlasts the process.
void CSOplati::OnTokenChanged(const std::u16string& fresh) {
    WriteKey("Token", Utf8ToCp1251(WideToUtf8(fresh)), "Ошибка сохранения токена (");
}

void CSOplati::WriteKey(const char* key, const std::string& value, const char* failureText) {
    bool saved = false;
    int err = 0;
    {
        // The lock has to span load, change and save: two registers that both loaded the old file
        // would otherwise each save it without the other's key.
        std::lock_guard lock(g_iniLock);
        CIniFile ini;
        // A file that is there but not read (a link, a folder) is not replaced by one key alone.
        if (ini.Load(m_iniPath, &err) || err == ENOENT) {
            if (value.empty()) ini.Remove(m_section, key);
            else ini.Set(m_section, key, value);
            saved = ini.Save(m_iniPath, kIniMode);
            // Taken right after Save, before another library call can change errno; it matters
            // only when saving failed.
            err = errno;
        }
    }
    // The caller is not told of a failure, it is only logged. The failure text ends with an open
    // bracket, so error 13 reads "(13). " followed by its description.
    if (!saved) {
        std::string text = failureText + std::to_string(err) + "). " + Utf8ToCp1251(FileErrorText(err));
        LogPrint("[%s (%d)] %s", GetName().c_str(), m_ownerEqId, text.c_str());
    }
}
