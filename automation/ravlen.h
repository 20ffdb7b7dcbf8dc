#pragma once
// The automation object: formats the server's device commands into the request layer's command
// line and hands back the reply line. Texts are UTF-8 here; the request layer speaks code page 1251.
#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "automation/include/oravlen.h"

class CSClientSocket;

class CRavlen {
public:
    CRavlen();
    ~CRavlen();
    CRavlen(const CRavlen&) = delete;
    CRavlen& operator=(const CRavlen&) = delete;

    // False when the request object could not be made (out of memory): creation then fails.
    bool HasRequest() const { return m_request != nullptr; }

    // Every method but SetServerAddress puts its result text (UTF-8) into ret. S_FALSE, with ret
    // untouched, only when the object has no request object.
    RAVLEN_HRESULT SetServerAddress(const std::string& host, uint16_t port);
    RAVLEN_HRESULT EqSendPlu(uint32_t eqId, RAVLEN_BOOL onlyMarked, std::string& ret);
    RAVLEN_HRESULT GetNextAnswer(std::string& ret);
    RAVLEN_HRESULT EqGetHistory(uint32_t eqId, std::string& ret);
    RAVLEN_HRESULT EqOpenCashier(uint32_t eqId, const std::string& pswCashier, std::string& ret);
    RAVLEN_HRESULT EqCloseCashier(uint32_t eqId, std::string& ret);
    RAVLEN_HRESULT EqCashIn(uint32_t eqId, const std::string& pswCashier, double summa, std::string& ret);
    RAVLEN_HRESULT EqCashOut(uint32_t eqId, const std::string& pswCashier, double summa, std::string& ret);
    RAVLEN_HRESULT EqXReport(uint32_t eqId, const std::string& pswAdmin, uint8_t reportType, std::string& ret);
    RAVLEN_HRESULT EqZReport(uint32_t eqId, const std::string& pswAdmin, uint8_t reportType, std::string& ret);
    RAVLEN_HRESULT EqRepeatTicket(uint32_t eqId, const std::string& pswCashier, std::string& ret);
    RAVLEN_HRESULT EqPrintTicket(uint32_t eqId, const std::string& pswCashier, uint8_t ticketType, double nal,
                                 double check, double credit, double credCard, std::string& ret);
    RAVLEN_HRESULT EqGetDate(uint32_t eqId, std::string& ret);
    RAVLEN_HRESULT EqGetTime(uint32_t eqId, std::string& ret);
    RAVLEN_HRESULT EqSetDate(uint32_t eqId, uint16_t day, uint16_t month, uint16_t year, std::string& ret);
    RAVLEN_HRESULT EqSetTime(uint32_t eqId, uint16_t hour, uint16_t minute, uint16_t second, std::string& ret);
    RAVLEN_HRESULT EqPrintLabel(uint32_t eqId, std::string& ret);
    RAVLEN_HRESULT EqGetInfo(uint32_t eqId, std::string& ret);
    RAVLEN_HRESULT EqSendClient(uint32_t eqId, RAVLEN_BOOL onlyMarked, std::string& ret);
    RAVLEN_HRESULT EqOpenCashDrawer(uint32_t eqId, const std::string& pswCashier, std::string& ret);
    RAVLEN_HRESULT EqSendToDisplay(uint32_t eqId, const std::string& message, std::string& ret);
    RAVLEN_HRESULT EqGetDrawerSumma(uint32_t eqId, const std::string& pswCashier, std::string& ret);

private:
    // The amounts' texts for the line, in order; false, with the refusal (8-bit) naming the first
    // amount the line cannot carry exactly, when one cannot.
    static bool AmountTexts(std::initializer_list<std::pair<const char*, double>> amounts,
                            std::vector<std::string>& texts, std::string& refusal);
    // A command refused before anything is sent: its refusal as the result, the last command's
    // reply left as it was.
    RAVLEN_HRESULT Refuse(const std::string& refusal, std::string& ret);
    // An eqId the server cannot take (automation::EqIdOnLine), refused naming it.
    RAVLEN_HRESULT RefuseEqId(uint32_t eqId, std::string& ret);
    // A waiting command: the final line or the local error line.
    RAVLEN_HRESULT Wait(std::string& ret, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // A batch command that returns once sent: "PROGRESS:0\t100" or the local error line.
    RAVLEN_HRESULT AtOnce(std::string& ret, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    RAVLEN_HRESULT Send(bool wait, std::string& ret, const char* fmt, va_list ap);

    std::unique_ptr<CSClientSocket> m_request;
};
