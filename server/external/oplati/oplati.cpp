/*
 * Talks to the Oplati payment service over HTTPS with JSON bodies. The public operations build a
 * path and a body and go through Request, which adds the token header where it is required, calls
 * Send and parses a 200 answer; the operations then convert the JSON to their own types. Send also
 * renews the stored token from response headers, so any successful call may change the token that
 * the next one uses. Failures met on the way to the service are written as the same JSON error the
 * service would give, which lets one routine read both kinds.
 */
#include "server/external/oplati/oplati.h"

#include <curl/curl.h>

#include <strings.h>

#include <cctype>
#include <cmath>
#include <memory>

#include "common/shutdown.h"
#include "common/timeouts.h"
#include "server/devkit/curl_handle.h"
#include "server/devkit/json_number.h"

namespace {

constexpr char16_t kDefaultHost[] = u"api.oplati.example";
constexpr size_t kMaxTokenLength = 511;  // longer header values were never taken

using devkit::CurlEasy;
using devkit::CurlList;

// Widens byte by byte, which is right for ASCII only: each byte of a longer UTF-8 character would
// become a character of its own.
std::u16string Ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Gives a local failure the JSON form of a service error, so that CheckResponse can read it like
// any other answer. Without a text, the number itself is put into the message.
std::string TransportFailure(unsigned code, long number, std::u16string dev) {
    if (dev.empty()) dev = u"Системная ошибка " + Ascii(std::to_string(number));
    return JsonBody(nlohmann::json(OplatiError(code, number, dev)));
}

// curl's own texts are ASCII.
std::string TransportFailure(unsigned code, CURLcode rc, const char* text = nullptr) {
    // The text from curl's error buffer is preferred as the more exact one; when it is empty, the
    // general text of the code is used.
    return TransportFailure(code, long(rc), Ascii(text && *text ? text : curl_easy_strerror(rc)));
}

// A host name with an optional port: nothing in it may add a user, a path or a query to the URL.
bool ValidHost(const std::string& host) {
    if (host.empty()) return false;
    size_t colon = host.find(':');
    // Without a colon the position is npos, so no character counts as part of a port. In "pay:443"
    // the characters after the colon must be digits, which also refuses a second colon; "pay:"
    // fails the last test.
    for (size_t i = 0; i < host.size(); ++i) {
        unsigned char c = host[i];
        bool ok = i > colon ? (c >= '0' && c <= '9') : (std::isalnum(c) || c == '.' || c == '-' || i == colon);
        if (!ok) return false;
    }
    return colon == std::string::npos || colon + 1 < host.size();
}

// Header text from our settings or from the service: a line break would smuggle in a header.
bool ValidHeaderValue(const std::string& v) {
    // The bytes are taken unsigned: where char is signed, those of UTF-8 text above 0x7F would be
    // negative, fall below 0x20 and be refused.
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

std::string BadHeader() {
    return TransportFailure(700, long(CURLE_BAD_FUNCTION_ARGUMENT), u"Недопустимый символ в заголовке");
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// Collects what the two curl callbacks receive during one transfer. hasToken tells a missing
// header from an empty one.
struct Answer {
    std::string body;
    std::string token;
    bool hasToken = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    static_cast<Answer*>(user)->body.append(data, size * n);
    // curl takes any other count than the one it gave as a write error and ends the transfer.
    return size * n;
}

// Headers of every response in a row (interim ones too); a status line starts a new set.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* a = static_cast<Answer*>(user);
    std::string line(data, size * n);
    // A token from an interim response must not pass for one of the final response.
    if (line.rfind("HTTP/", 0) == 0) {
        a->token.clear();
        a->hasToken = false;
        return size * n;
    }
    size_t colon = line.find(':');
    // The colon at index 5 together with the five compared letters makes the name exactly "token"
    // in any case: "Token: x" matches, "x-token: x" has its colon at 7 and does not.
    if (colon != std::string::npos && colon == 5 && strncasecmp(line.c_str(), "token", 5) == 0) {
        a->token = Trim(line.substr(colon + 1));
        a->hasToken = true;
    }
    return size * n;
}

// The process's stop ends a request as its time-out would: one not yet sent is not sent, one under
// way ends when curl next asks (at least about once a second, also while nothing comes).
bool CutByTheStop() { return StopClock::now() >= CutByStop(StopClock::time_point::max(), StopCut::Exchange); }

// A non-zero return makes curl end with CURLE_ABORTED_BY_CALLBACK, which Send reports as a
// time-out.
int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return CutByTheStop() ? 1 : 0; }

std::string EncodeQueryValue(const std::u16string& v) {
    std::string utf8 = WideToUtf8(v);
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    // Works on UTF-8 bytes, so one letter may give several escapes. A slash, 0x2F, has the halves
    // 2 and 15 and becomes "%2F"; "A/1" becomes "A%2F1" and cannot open a new path segment.
    for (unsigned char c : utf8) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

COplati::COplati() : host(kDefaultHost) { devkit::CurlGlobalInit(); }

// Returns the HTTP status, or 700 when the request could not be prepared and 800 when the transfer
// failed or was cut. In the last two cases response holds a JSON error made here. The caller's
// headers come as "name:value" lines, each ended by a CR LF pair.
int COplati::Send(const std::u16string& verb, const std::u16string& path, const std::u16string& headers,
                  const std::string& body, std::string& response) {
    response.clear();
    std::string hostText = WideToUtf8(host);
    CurlEasy curl(curl_easy_init());
    if (!curl) return response = TransportFailure(700, CURLE_FAILED_INIT), 700;
    if (!ValidHost(hostText)) {
        response = TransportFailure(700, CURLE_URL_MALFORMAT);
        return 700;
    }

    // regNum is checked before it is joined to the other headers: the loop below splits at CR LF,
    // so a pair inside the value would look like two proper lines there.
    if (!ValidHeaderValue(WideToUtf8(regNum))) return response = BadHeader(), 700;
    std::string headerText;
    if (verb != u"GET" && verb != u"DELETE") headerText += "Content-Type:application/json;charset=UTF-8\r\n";
    if (!regNum.empty()) headerText += "regNum:" + WideToUtf8(regNum) + "\r\n";
    headerText += WideToUtf8(headers);
    CurlList list;
    // curl would ask for 100-continue on larger bodies, which the designed client never did.
    list.reset(curl_slist_append(nullptr, "Expect:"));
    // Each piece between CR LF pairs becomes one list entry, and a lone CR or LF left in a piece
    // is refused. If the last piece has no ending, start moves past the end of the text and the
    // loop stops.
    for (size_t start = 0; start < headerText.size();) {
        size_t end = headerText.find("\r\n", start);
        if (end == std::string::npos) end = headerText.size();
        std::string line = headerText.substr(start, end - start);
        start = end + 2;
        if (line.empty()) continue;
        if (!ValidHeaderValue(line)) return response = BadHeader(), 700;
        if (!devkit::AppendHeader(list, line.c_str()))
            return response = TransportFailure(700, CURLE_OUT_OF_MEMORY), 700;
    }

    std::string verbText = WideToUtf8(verb);
    std::string url = "https://" + hostText + "/ms-pay" + WideToUtf8(path);
    // curl keeps only pointers to the answer, the error buffer, the header list and the body, so
    // all of them must live until the transfer ends.
    Answer answer;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a file of our own, curl keeps its default set of authorities.
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Cashier");
    // An empty string, unlike an unset option, also turns off a proxy named in the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // direct access, as designed
    // Keeps curl from using signals for its time-outs, which would disturb a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed, so the token header goes to no other host; a 302 ends below as
    // an unexpected status.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(Timeout("oplati.connect", std::chrono::milliseconds(60000)).count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(Timeout("oplati.answer", std::chrono::milliseconds(120000)).count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
    // Despite its name this option must be 0 for curl to call OnProgress at all; without it the
    // stop could not end a running request.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    if (verbText == "POST") {
        // A POST with an empty body still sets its size, 0, so that curl does not look for the
        // data elsewhere.
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    } else if (verbText != "GET") {
        // Setting POSTFIELDS alone would turn the request into a POST; CUSTOMREQUEST keeps the
        // given verb on the request line. A body passed with GET is ignored.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verbText.c_str());
        if (!body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        }
    }

    // Only the stop's cut aborts from a callback.
    CURLcode rc = CutByTheStop() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        // The same response as a real time-out, so callers need no separate case for the stop.
        response = TransportFailure(800, CURLE_OPERATION_TIMEDOUT);
        return 800;
    }
    if (rc != CURLE_OK) {
        response = TransportFailure(800, rc, errorBuffer);
        return 800;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // These three statuses pass the service's own body on; its error details in a 400 or 500 are
    // read later by CheckResponse.
    if (status == 200 || status == 400 || status == 500) {
        // Only a 200 may renew the token. An empty, oversized or malformed value is passed over
        // and the token in use stays.
        if (status == 200 && answer.hasToken && !answer.token.empty() && answer.token.size() <= kMaxTokenLength &&
            ValidHeaderValue(answer.token)) {
            std::u16string fresh = Utf8ToWide(answer.token);
            // OnTokenChanged runs only for a different value, so a service that repeats the token
            // in each answer causes no repeated notices.
            if (fresh != token) {
                token = fresh;
                OnTokenChanged(token);
            }
        }
        // The body ends at its first zero byte; when there is none, find gives npos and substr
        // takes it all.
        response = answer.body.substr(0, answer.body.find('\0'));
        return int(status);
    }
    // Other statuses get a made-up error in place of their body, which may be no JSON at all: a
    // 404 gives an error with the code 404.
    response = JsonBody(nlohmann::json(
        OplatiError(unsigned(status), 0, u"Сервер вернул код статуса " + Ascii(std::to_string(status)))));
    return int(status);
}

// Fills error from a failed answer and returns false in every case, so that callers can end with
// "return CheckResponse(...)". An empty body leaves error in its default state.
bool COplati::CheckResponse(const std::string& body, OplatiError& error) {
    error = OplatiError();
    if (body.empty()) return false;
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || j.is_null()) {
        error = OplatiError(600, -1, u"JSON parse error");
        return false;
    }
    try {
        error = j.get<OplatiError>();
        // Some errors carry no code of their own but a status and an error text. If the conversion
        // left both fields empty, {"status":404,"error":"Not Found"} gives the code "404" and the
        // message "Not Found".
        if (error.code.empty() && j.is_object() && j.contains("status")) {
            const auto& s = j["status"];
            if (s.is_boolean()) error.code = s.get<bool>() ? u"1" : u"0";
            else if (s.is_number_integer()) error.code = Ascii(std::to_string(s.get<int64_t>()));
            else if (s.is_number_unsigned()) error.code = Ascii(std::to_string(s.get<uint64_t>()));
            else if (int64_t n = 0; devkit::JsonInteger(s, n, devkit::JsonFraction::Cut))
                error.code = Ascii(std::to_string(n));
        }
        if (error.devMessage.empty() && j.is_object() && j.contains("error") && j["error"].is_string())
            error.devMessage = Utf8ToWide(j["error"].get_ref<const std::string&>());
    } catch (const std::exception&) {
        error = OplatiError(600, -1, u"Неверный ответ от сервера");
    }
    return false;
}

// Lets a call that needs the token fail with a clear message before anything is sent.
bool COplati::HaveToken(OplatiError& error) const {
    if (!token.empty()) return true;
    error = OplatiError(600, -1, u"Отсутствует токен. Выполните команду \"Получить токен\"");
    return false;
}

// True means status 200 and nothing more: parsed stays false when the body was no JSON, and each
// operation decides whether it needs the body. On false, error is filled as far as the answer
// allowed and json is left alone.
bool COplati::Request(const char16_t* verb, const std::u16string& path, Token needsToken, const std::string& body,
                      nlohmann::json& json, bool& parsed, OplatiError& error) {
    error = OplatiError();
    parsed = false;
    std::u16string headers;
    if (needsToken == Token::Required) {
        // Ends here without network traffic, with error already set by HaveToken.
        if (!HaveToken(error)) return false;
        // A line break in the token would add a header of its own.
        if (!ValidHeaderValue(WideToUtf8(token))) return CheckResponse(BadHeader(), error);
        headers = u"token:" + token + u"\r\n";
    }
    std::string response;
    int status = Send(verb, path, headers, body, response);
    if (status != 200) return CheckResponse(response, error);
    // The last argument turns exceptions off: a bad body gives a discarded value, which parsed
    // reports.
    json = nlohmann::json::parse(response, nullptr, false);
    parsed = !json.is_discarded();
    return true;
}

namespace {

bool WrongAnswer(OplatiError& error) {
    error = OplatiError(600, -1, u"Неверный ответ от сервера");
    return false;
}

template <class T>
bool ReadObject(const nlohmann::json& j, bool parsed, T& out, OplatiError& error) {
    if (!parsed || !j.is_object()) return WrongAnswer(error);
    try {
        out = j.get<T>();
    } catch (const std::exception&) {
        // A failed conversion leaves a default object, so no values from before the call can pass
        // for the answer.
        out = T();
        return WrongAnswer(error);
    }
    return true;
}

std::u16string Decimal(int64_t v) { return Ascii(std::to_string(v)); }

}  // namespace

// The body is not looked at: the token comes in a response header, and Send has stored it by the
// time Request returns.
bool COplati::GetToken(OplatiError& error) {
    nlohmann::json j;
    bool parsed = false;
    return Request(u"GET", u"/tokens", Token::None, {}, j, parsed, error);
}

bool COplati::GetPaymentReports(const std::u16string& shift, std::vector<OplatiPayment>& payments,
                                OplatiError& error) {
    payments.clear();
    nlohmann::json j;
    bool parsed = false;
    std::u16string path = u"/pos/paymentReports?shift=" + Ascii(EncodeQueryValue(shift));
    if (!Request(u"GET", path, Token::Required, {}, j, parsed, error)) return false;
    if (!parsed || !j.is_array()) return WrongAnswer(error);
    try {
        // Elements that are no objects are skipped, but one object that does not convert empties
        // the whole list, so the caller does not take part of a shift for all of it.
        for (const auto& element : j)
            if (element.is_object()) payments.push_back(element.get<OplatiPayment>());
    } catch (const std::exception&) {
        payments.clear();
        return WrongAnswer(error);
    }
    return true;
}

bool COplati::CreateAsyncPayment(const OplatiPaymentRequest& request, OplatiPayment& payment, OplatiError& error) {
    nlohmann::json j;
    bool parsed = false;
    if (!Request(u"POST", u"/pos/async/payments", Token::Required, JsonBody(request), j, parsed, error)) return false;
    return ReadObject(j, parsed, payment, error);
}

// Checks what can be known without the network. The id goes first, so a reversal lacking both id
// and token reports the missing id.
bool COplati::ReversalCanBeSent(int64_t paymentId, OplatiError& error) const {
    if (paymentId != 0) return HaveToken(error);
    error = OplatiError(600, -1, u"Отсутствует идентификатор оплаты для ее отмены");
    return false;
}

bool COplati::CreateReversal(int64_t paymentId, const OplatiReversalRequest& request, OplatiPayment& payment,
                             OplatiError& error) {
    // Must precede the path: an id of 0 would otherwise be sent as "/pos/payments/0/reversals".
    if (!ReversalCanBeSent(paymentId, error)) return false;
    nlohmann::json j;
    bool parsed = false;
    std::u16string path = u"/pos/payments/" + Decimal(paymentId) + u"/reversals";
    if (!Request(u"POST", path, Token::Required, JsonBody(request), j, parsed, error)) return false;
    return ReadObject(j, parsed, payment, error);
}

bool COplati::GetPayment(int64_t paymentId, OplatiPayment& payment, OplatiError& error) {
    nlohmann::json j;
    bool parsed = false;
    if (!Request(u"GET", u"/pos/payments/" + Decimal(paymentId), Token::None, {}, j, parsed, error)) return false;
    return ReadObject(j, parsed, payment, error);
}

// An answer without a status still counts as a success and leaves status empty; a status that is
// no string makes the answer wrong.
bool COplati::DeletePayment(const std::u16string& id, OplatiError& error, std::u16string& status) {
    status.clear();
    nlohmann::json j;
    bool parsed = false;
    // The id comes from the settings file: encoded, so it can only ever name one payment.
    std::u16string path = u"/pos/payments/" + Ascii(EncodeQueryValue(id));
    if (!Request(u"DELETE", path, Token::Required, {}, j, parsed, error)) return false;
    if (parsed && j.is_object() && j.contains("status")) {
        const auto& s = j["status"];
        if (!s.is_string()) return WrongAnswer(error);
        status = Utf8ToWide(s.get_ref<const std::string&>());
    }
    return true;
}

bool COplati::DemandPayment(OplatiDemandAnswer& answer, OplatiError& error) {
    nlohmann::json j;
    bool parsed = false;
    // Cleared before the request, so a failed call leaves no session data of an earlier one with
    // the caller.
    answer = OplatiDemandAnswer();
    if (!Request(u"POST", u"/pos/demandPayment", Token::Required, JsonBody({{"paymentMode", 1}}), j, parsed, error))
        return false;
    return ReadObject(j, parsed, answer, error);
}

bool COplati::GetConsumerStatus(int sessionId, OplatiConsumerStatus& status, OplatiError& error) {
    nlohmann::json j;
    bool parsed = false;
    // Reset first for callers that ask repeatedly with the same object: a failed request must not
    // show the previous status again.
    status = OplatiConsumerStatus();
    std::u16string path = u"/pos/consumerStatus?sessionId=" + Decimal(sessionId);
    if (!Request(u"GET", path, Token::None, {}, j, parsed, error)) return false;
    return ReadObject(j, parsed, status, error);
}
