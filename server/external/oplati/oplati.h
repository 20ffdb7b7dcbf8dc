#pragma once
// Client of the online payment service: one HTTPS request at a time through libcurl, with the
// register number and the access token in headers. A new token may arrive in the "token" header
// of any 200 answer; it replaces ours and OnTokenChanged tells the owner. Every failure is handed
// back as an OplatiError, never thrown.
#include <cstdint>
#include <string>
#include <vector>

#include "server/external/oplati/oplati_error.h"
#include "server/external/oplati/oplati_records.h"

class COplati {
public:
    COplati();
    virtual ~COplati() = default;
    COplati(const COplati&) = delete;
    COplati& operator=(const COplati&) = delete;

    // Host name of the API endpoint, optionally with ":port"; never a URL.
    std::u16string host;
    std::u16string regNum;
    std::u16string token;
    // Certificates the peer must chain to; empty means the system's store. Verification of the
    // peer and of its host name is always on.
    std::string caFile;

    // verb "GET"/"POST"/"DELETE", path under "/ms-pay", header lines each ending in "\r\n".
    // Returns the HTTP status for 200, 400 and 500 (response = the body); any other status, or
    // 700/800 for failures before/while talking, with the JSON of an OplatiError as response.
    // The process's stop cuts a request under way as its own time-out (800).
    int Send(const std::u16string& verb, const std::u16string& path, const std::u16string& headers,
             const std::string& body, std::string& response);
    // Fills the error from the body of a non-200 answer; always false.
    static bool CheckResponse(const std::string& body, OplatiError& error);

    bool GetToken(OplatiError& error);
    bool GetPaymentReports(const std::u16string& shift, std::vector<OplatiPayment>& payments, OplatiError& error);
    bool CreateAsyncPayment(const OplatiPaymentRequest& request, OplatiPayment& payment, OplatiError& error);
    bool CreateReversal(int64_t paymentId, const OplatiReversalRequest& request, OplatiPayment& payment,
                        OplatiError& error);
    // What CreateReversal refuses before anything is sent: no payment id, no token.
    bool ReversalCanBeSent(int64_t paymentId, OplatiError& error) const;
    bool GetPayment(int64_t paymentId, OplatiPayment& payment, OplatiError& error);
    bool DeletePayment(const std::u16string& id, OplatiError& error, std::u16string& status);
    bool DemandPayment(OplatiDemandAnswer& answer, OplatiError& error);
    bool GetConsumerStatus(int sessionId, OplatiConsumerStatus& status, OplatiError& error);

protected:
    virtual void OnTokenChanged(const std::u16string& /*token*/) {}

private:
    enum class Token { None, Required };
    bool HaveToken(OplatiError& error) const;
    // Send plus the reading of a failed answer; on 200, json is the parsed body (discarded when
    // it is not valid JSON).
    bool Request(const char16_t* verb, const std::u16string& path, Token needsToken, const std::string& body,
                 nlohmann::json& json, bool& parsed, OplatiError& error);
};
