/*
 * Turns typed calls into command lines for the server's control port and its answers into UTF-8
 * text. A device method checks the eqId, then any amounts, and formats its line through Wait
 * (blocks for the reply) or AtOnce (a batch); both end in Send, which hands the line to m_request.
 * GetNextAnswer reads the progress or final reply from that same m_request. A refused argument
 * goes through Refuse and never reaches the socket.
 */
#include "automation/ravlen.h"

#include <charconv>
#include <new>

#include "automation/arguments.h"
#include "common/format.h"
#include "common/logger.h"
#include "link/sclient_socket.h"
#include "common/text.h"

namespace {
// Arguments reach the line in code page 1251, as the server reads it.
std::string Wire(const std::string& utf8) { return Utf8ToCp1251(utf8); }
// Call it only after EqIdOnLine has passed: 4294967295 becomes -1 as intended, but an unchecked
// 3000000000 would become -1294967296.
int SignedId(uint32_t eqId) { return int(int32_t(eqId)); }

// The amount as the caller gave it, shortest and with a point whatever the locale ("12.345", "nan").
std::string Given(double amount) {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the buffer cannot run out and the error code needs no check.
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, amount).ptr);
}
}  // namespace

// If the allocation fails, m_request stays null and the methods answer RAVLEN_S_FALSE, leaving any
// result text untouched.
CRavlen::CRavlen() : m_request(new (std::nothrow) CSClientSocket) {
    // An object whose socket cannot be opened still exists; its commands fail to connect.
    if (m_request) m_request->Open();
}

CRavlen::~CRavlen() = default;

// The result code tells only whether there is a socket object; a line that is too long or could
// not be sent is still RAVLEN_S_OK, with the reason in ret. String arguments must already be in
// code page 1251.
RAVLEN_HRESULT CRavlen::Send(bool wait, std::string& ret, const char* fmt, va_list ap) {
    if (!m_request) return RAVLEN_S_FALSE;
    std::string line;
    if (!VFormatBounded(line, CSClientSocket::kCommandSize, fmt, ap)) {
        // Never sent cut: a line that does not fit the command buffer is refused here.
        ret = Cp1251ToUtf8(kLineTooLongText);
        return RAVLEN_S_OK;
    }
    // A batch starts its progress at 0 of the previous total; a refused line leaves the pending
    // command's counters alone.
    if (!wait && !m_request->IsPending()) m_request->ResetDone();
    std::string reply;
    bool sent = m_request->SendCommand(line, wait, reply);
    // Only a batch that went out gets the fixed progress line. A waited command, or a batch whose
    // sending failed, returns what SendCommand left in reply.
    ret = sent && !wait ? std::string("PROGRESS:0\t100") : Cp1251ToUtf8(reply);
    return RAVLEN_S_OK;
}

// Writes the texts in the order of the list, so callers pick them by index. It stops at the first
// amount the line cannot carry: with nal 100 and check 12.345 the refusal names check, and texts
// ends in an empty entry, so texts must not be used after false.
bool CRavlen::AmountTexts(std::initializer_list<std::pair<const char*, double>> amounts,
                          std::vector<std::string>& texts, std::string& refusal) {
    for (const auto& [name, amount] : amounts) {
        texts.emplace_back();
        if (!automation::AmountOnLine(amount, texts.back())) {
            refusal = Format("ERROR:Неверное значение %s: %s (сумма не более чем с двумя знаками после точки, "
                             "по модулю до %s)",
                             name, Given(amount).c_str(), automation::kMaxAmountText);
            return false;
        }
    }
    return true;
}

// Printed with %u so that the caller sees the number as given, 3000000000, and not its signed
// form.
RAVLEN_HRESULT CRavlen::RefuseEqId(uint32_t eqId, std::string& ret) {
    return Refuse(Format("ERROR:Неверное значение eqId: %u (целое число от 0 до %u)", eqId, automation::kMaxEqId), ret);
}

// Tests m_request as Send does, so an object without a socket gives the same code for good and bad
// arguments. The refusal must come in code page 1251, since it is converted here. A running batch
// is not disturbed, and GetNextAnswer never shows this text.
RAVLEN_HRESULT CRavlen::Refuse(const std::string& refusal, std::string& ret) {
    if (!m_request) return RAVLEN_S_FALSE;
    ret = Cp1251ToUtf8(refusal);
    return RAVLEN_S_OK;
}

RAVLEN_HRESULT CRavlen::Wait(std::string& ret, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    RAVLEN_HRESULT hr = Send(true, ret, fmt, ap);
    va_end(ap);
    return hr;
}

// Returns without the command's outcome, which the caller then collects through GetNextAnswer.
RAVLEN_HRESULT CRavlen::AtOnce(std::string& ret, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    RAVLEN_HRESULT hr = Send(false, ret, fmt, ap);
    va_end(ap);
    return hr;
}

// Has no text to report in: given a socket object, the answer is RAVLEN_S_OK whatever the address.
RAVLEN_HRESULT CRavlen::SetServerAddress(const std::string& host, uint16_t port) {
    if (!m_request) return RAVLEN_S_FALSE;
    m_request->SetTcpPeer(Wire(host).c_str(), port);
    return RAVLEN_S_OK;
}

RAVLEN_HRESULT CRavlen::GetNextAnswer(std::string& ret) {
    if (!m_request) return RAVLEN_S_FALSE;
    ret = Cp1251ToUtf8(m_request->IsPending() ? m_request->ProgressText() : m_request->Reply());
    return RAVLEN_S_OK;
}

// The mark is an optional second field, left out rather than sent as 0: device 5 gives
// "SEND_PLU:5\t1\r" with it and "SEND_PLU:5\r" without.
RAVLEN_HRESULT CRavlen::EqSendPlu(uint32_t eqId, RAVLEN_BOOL onlyMarked, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    if (onlyMarked) return AtOnce(ret, "SEND_PLU:%d\t1\r", SignedId(eqId));
    return AtOnce(ret, "SEND_PLU:%d\r", SignedId(eqId));
}

RAVLEN_HRESULT CRavlen::EqGetHistory(uint32_t eqId, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    return AtOnce(ret, "GET_HISTORY:%d\r", SignedId(eqId));
}

RAVLEN_HRESULT CRavlen::EqSendClient(uint32_t eqId, RAVLEN_BOOL onlyMarked, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    if (onlyMarked) return AtOnce(ret, "SEND_CLIENT:%d\t1\r", SignedId(eqId));
    return AtOnce(ret, "SEND_CLIENT:%d\r", SignedId(eqId));
}

RAVLEN_HRESULT CRavlen::EqOpenCashier(uint32_t eqId, const std::string& pswCashier, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    // The cut to 10 counts bytes, so it must follow the conversion by Wire: in code page 1251 a
    // byte is a character, while in UTF-8 it could split a Cyrillic letter. The minimum width of 1
    // turns an empty password into one blank, so the field is never empty. The temporary string
    // lives until Wait returns.
    return Wait(ret, "OPEN_CASHIER:%d\t%1.10s\r", SignedId(eqId), Wire(pswCashier).c_str());
}

RAVLEN_HRESULT CRavlen::EqCloseCashier(uint32_t eqId, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    return Wait(ret, "CLOSE_CASHIER:%d\r", SignedId(eqId));
}

RAVLEN_HRESULT CRavlen::EqCashIn(uint32_t eqId, const std::string& pswCashier, double summa, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    std::vector<std::string> amount;
    // The eqId has been judged first, so when both are wrong only the eqId is named.
    if (std::string refusal; !AmountTexts({{"summa", summa}}, amount, refusal)) return Refuse(refusal, ret);
    // The sum goes in as ready text, not through %f, whose decimal point follows the locale.
    // Device 5, password 1234 and 12.5 give "SERVICE:5;CASH_IN:1234\t12.50\r".
    return Wait(ret, "SERVICE:%d;CASH_IN:%1.10s\t%s\r", SignedId(eqId), Wire(pswCashier).c_str(), amount[0].c_str());
}

RAVLEN_HRESULT CRavlen::EqCashOut(uint32_t eqId, const std::string& pswCashier, double summa, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    std::vector<std::string> amount;
    if (std::string refusal; !AmountTexts({{"summa", summa}}, amount, refusal)) return Refuse(refusal, ret);
    return Wait(ret, "SERVICE:%d;CASH_OUT:%1.10s\t%s\r", SignedId(eqId), Wire(pswCashier).c_str(), amount[0].c_str());
}

RAVLEN_HRESULT CRavlen::EqXReport(uint32_t eqId, const std::string& pswAdmin, uint8_t reportType, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    // The report type is not checked here; any value from 0 to 255 goes out.
    return Wait(ret, "SERVICE:%d;X_REPORT:%1.10s\t%u\r", SignedId(eqId), Wire(pswAdmin).c_str(), unsigned(reportType));
}

RAVLEN_HRESULT CRavlen::EqZReport(uint32_t eqId, const std::string& pswAdmin, uint8_t reportType, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    return Wait(ret, "SERVICE:%d;Z_REPORT:%1.10s\t%u\r", SignedId(eqId), Wire(pswAdmin).c_str(), unsigned(reportType));
}

RAVLEN_HRESULT CRavlen::EqRepeatTicket(uint32_t eqId, const std::string& pswCashier, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    // There is no minimum width in this format, so an empty password leaves the field empty
    // instead of sending a blank.
    return Wait(ret, "SERVICE:%d;REPEAT_TICKET:%.10s\r", SignedId(eqId), Wire(pswCashier).c_str());
}

RAVLEN_HRESULT CRavlen::EqPrintTicket(uint32_t eqId, const std::string& pswCashier, uint8_t ticketType, double nal,
                                      double check, double credit, double credCard, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    std::vector<std::string> a;
    // All four sums must pass before anything is sent. The order of this list fixes a[0] to a[3]
    // and so the fields of the line; changing one without the other would book cash as a cheque.
    if (std::string refusal;
        !AmountTexts({{"nal", nal}, {"check", check}, {"credit", credit}, {"credCard", credCard}}, a, refusal))
        return Refuse(refusal, ret);
    // Unused ways of paying still fill their fields: a sale of 100 in cash ends in
    // "0\t100.00\t0.00\t0.00\t0.00\r".
    return Wait(ret, "PRINT_TICKET:%d\t%1.10s\t%u\t%s\t%s\t%s\t%s\r", SignedId(eqId), Wire(pswCashier).c_str(),
                unsigned(ticketType), a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str());
}

RAVLEN_HRESULT CRavlen::EqGetDate(uint32_t eqId, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    // The colon stays although the command has no arguments.
    return Wait(ret, "SERVICE:%d;GET_DATE:\r", SignedId(eqId));
}

RAVLEN_HRESULT CRavlen::EqGetTime(uint32_t eqId, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    return Wait(ret, "SERVICE:%d;GET_TIME:\r", SignedId(eqId));
}

RAVLEN_HRESULT CRavlen::EqSetDate(uint32_t eqId, uint16_t day, uint16_t month, uint16_t year, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    // Sent without padding or a calendar check: 5 March 2024 goes out as "5\t3\t2024".
    return Wait(ret, "SERVICE:%d;SET_DATE:%d\t%d\t%d\r", SignedId(eqId), int(day), int(month), int(year));
}

RAVLEN_HRESULT CRavlen::EqSetTime(uint32_t eqId, uint16_t hour, uint16_t minute, uint16_t second, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    return Wait(ret, "SERVICE:%d;SET_TIME:%d\t%d\t%d\r", SignedId(eqId), int(hour), int(minute), int(second));
}

RAVLEN_HRESULT CRavlen::EqPrintLabel(uint32_t eqId, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    return Wait(ret, "PRINT_LABEL:%d\r", SignedId(eqId));
}

RAVLEN_HRESULT CRavlen::EqGetInfo(uint32_t eqId, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    return Wait(ret, "GET_INFO:%d\r", SignedId(eqId));
}

RAVLEN_HRESULT CRavlen::EqOpenCashDrawer(uint32_t eqId, const std::string& pswCashier, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    return Wait(ret, "SERVICE:%d;OPEN_DRAWER:%1.10s\r", SignedId(eqId), Wire(pswCashier).c_str());
}

RAVLEN_HRESULT CRavlen::EqSendToDisplay(uint32_t eqId, const std::string& message, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    // Unlike a password, the message is not shortened; one too long for the command buffer is
    // refused whole by Send.
    return Wait(ret, "SERVICE:%d;SEND_TODISPLAY:%s\r", SignedId(eqId), Wire(message).c_str());
}

RAVLEN_HRESULT CRavlen::EqGetDrawerSumma(uint32_t eqId, const std::string& pswCashier, std::string& ret) {
    if (!automation::EqIdOnLine(eqId)) return RefuseEqId(eqId, ret);
    // No precision here, so the password goes out in full, unlike in the other commands.
    return Wait(ret, "SERVICE:%d;GET_DRAWERSUMMA:%s\r", SignedId(eqId), Wire(pswCashier).c_str());
}
