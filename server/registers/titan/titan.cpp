/*
 * Runs one HTTP exchange with the register at a time and reduces whatever comes back to one text,
 * then to a result code and, when asked, an error text. Request sends an echo, then the HTTP call,
 * and returns the body or "Status:" with a number; CheckAnswer turns that text into the code, and
 * GetErrorText turns the code into words. The register's own error texts come through the same
 * path, as LoadErrorDescriptions calls Get and CheckAnswer in turn. The steps share lastErrorText,
 * which Request clears on entry, so a failure's text has to be read before the next request.
 */
#include "server/registers/titan/titan.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>
#include <zlib.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/text.h"
#include "common/timeouts.h"
#include "platform/icmp.h"
#include "server/devkit/curl_handle.h"
#include "server/devkit/json_number.h"

using namespace std::chrono_literals;

namespace {

using devkit::CurlEasy;
using devkit::CurlList;

// A journal of a busy register is large, but no answer of it comes near this.
constexpr size_t kMaxBody = 64u << 20;
constexpr size_t kInflateStep = 16384;

std::u16string Decimal(long long n) { return TitanWidened(std::to_string(n)); }

// What the two curl callbacks gather for one Request. The encoding holds the rest of the header
// line as it came, with its leading space and line end, so it is searched and not compared.
struct Answer {
    std::string body;
    std::string encoding;
    bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* a = static_cast<Answer*>(user);
    if (a->body.size() + size * n > kMaxBody) {
        a->tooLarge = true;
        // A count other than the one offered makes curl abort the transfer with a write error;
        // tooLarge lets Request tell that abort from other failures.
        return 0;
    }
    a->body.append(data, size * n);
    return size * n;
}

// Headers of the last response only: a status line starts a new set (a 401 before the
// credentials went, a 100 before the answer).
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* a = static_cast<Answer*>(user);
    // curl hands over a header line by pointer and length with no closing NUL, so it is copied
    // before the C string comparison.
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        a->encoding.clear();
    } else if (line.size() > 17 && strncasecmp(line.c_str(), "content-encoding:", 17) == 0) {
        a->encoding = line.substr(17);
    }
    return size * n;
}

// "x" followed by a hexadecimal number, as the register writes its error codes.
bool ReadXHex(const std::string& text, int& code) {
    // Takes "x1F" as 31 and "x-1" as -1. Space, a sign and an inner "0x" may come before the
    // digits, at least one digit is required, and whatever follows the digits is ignored.
    if (text.empty() || text[0] != 'x') return false;
    size_t i = 1;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The inner "0x" is skipped only when a digit follows it; otherwise its "0" is itself the
    // number.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        i += 2;
    if (i >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    uint32_t v = 0;
    for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
        const char c = text[i];
        v = v * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    code = int(negative ? uint32_t(0) - v : v);
    return true;
}

// An error key of "/desc": "0" put in front, the whole read as one hexadecimal number.
bool ReadDescriptionKey(const std::string& key, int& code) {
    // Both "x1F" (read as "0x1F") and "1F" (read as "01F") give 31, the code ReadXHex gets from
    // "x1F", so lookups meet. Unlike there, a stray character refuses the key.
    std::string s = "0" + key;
    size_t i = 0;
    if (s.size() > 2 && (s[1] == 'x' || s[1] == 'X')) i = 2;
    if (i >= s.size()) return false;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!std::isxdigit(c)) return false;
        v = v * 16 + uint64_t(std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
        // Tested after each digit, so v cannot overflow its 64 bits however long the key is.
        if (v > 0xFFFFFFFFull) return false;
    }
    code = int(uint32_t(v));
    return true;
}

}  // namespace

nlohmann::json ParseTitanJson(std::u16string_view text) {
    constexpr int kMaxDepth = 64;
    // The exception leaves parse from inside the callback and is a std::exception like the
    // library's own, so one catch in the callers covers both. Empty text throws too.
    return nlohmann::json::parse(Utf16ToUtf8(text), [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxDepth) throw std::invalid_argument("JSON nested too deep");
        return true;
    });
}

// Appends to output, so the caller passes an empty string. A body of 20000 bytes takes two passes:
// 16384 fill the chunk, then 3616 leave room in it and the stream has ended.
int InflateBody(std::string_view input, std::string& output) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Z_MEM_ERROR;
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = uInt(input.size());
    unsigned char chunk[kInflateStep];
    for (;;) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
        if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) return rc;
        const size_t produced = sizeof chunk - z.avail_out;
        output.append(reinterpret_cast<const char*>(chunk), produced);
        // The size is checked as the output grows, since a small input can inflate to a huge one;
        // the limit is passed by at most one chunk.
        if (output.size() > kMaxBody) return Z_MEM_ERROR;
        // All the input was given at once, so room left in the chunk means inflate has nothing
        // more to write. Without the end mark the body was cut short, and empty input ends here as
        // well.
        if (z.avail_out != 0) return rc == Z_STREAM_END ? Z_OK : Z_DATA_ERROR;
        if (rc == Z_STREAM_END) return Z_OK;
    }
}

CTitan::CTitan()
    : account(kTitanFactoryAccount), serviceAccount(kTitanFactoryServiceAccount) {
    devkit::CurlGlobalInit();
}

std::u16string CTitan::Status(long code) const { return u"Status:" + Decimal(code); }

// The host must be a dotted IPv4 address: a name fails inet_pton and gives "Status:12002" with
// nothing sent.
std::u16string CTitan::Request(std::u16string_view path, std::u16string_view verb, std::u16string_view body) {
    lastErrorText.clear();
    const std::string hostText = Utf16ToUtf8(host);
    in_addr address{};
    if (inet_pton(AF_INET, hostText.c_str(), &address) != 1) return Status(kTitanNoAnswer);

    // Reachability first: a register that is off costs one echo, not a connect time-out.
    const IcmpResult echo = IcmpEcho(address.s_addr, Timeout("titan.echo", 1000ms));
    if (echo.status == IcmpStatus::Failed) {
        lastErrorText = u"Ошибка IcmpCreateFile: " + Decimal(echo.error);
        return Status(kTitanNoAnswer);
    }
    if (echo.status == IcmpStatus::NoReply || echo.status == IcmpStatus::Foreign) return Status(kTitanNoAnswer);
    if (echo.status == IcmpStatus::Unavailable) {
        // The flag is shared by the whole process, so the notice is given once for all registers;
        // the exchange then goes on without the echo.
        static std::once_flag logged;
        std::call_once(logged, [this] {
            OnTransportError(u"Проверка доступности по ICMP пропущена: процессу не разрешен ICMP-сокет.");
        });
    }

    CurlEasy curl(curl_easy_init());
    if (!curl) {
        lastErrorText = u"Системная ошибка " + Decimal(CURLE_FAILED_INIT);
        return Status(CURLE_FAILED_INIT);
    }
    const std::string verbText = Utf16ToUtf8(verb);
    const bool get = verbText == "GET";
    CurlList headers;
    // A name with nothing after its colon makes curl leave out the header it would otherwise add
    // by itself.
    bool headersOk = devkit::AppendHeader(headers, "Expect:") && devkit::AppendHeader(headers, "Accept:");
    if (!get && verbText != "DELETE")
        headersOk = headersOk && devkit::AppendHeader(headers, "Content-Type: text/json;charset=UTF-8");
    else if (!get)
        headersOk = headersOk && devkit::AppendHeader(headers, "Content-Type:");  // curl would add a form type
    // On the wire these verbs are a POST, set further down for everything but GET; this header
    // alone carries the real verb.
    if (verbText == "PUT" || verbText == "PATCH" || verbText == "DELETE")
        headersOk = headersOk && devkit::AppendHeader(headers, ("X-HTTP-Method-Override: " + verbText).c_str());
    if (!headersOk) {
        lastErrorText = u"Системная ошибка " + Decimal(CURLE_OUT_OF_MEMORY);
        return Status(CURLE_OUT_OF_MEMORY);
    }

    const std::string url = "http://" + hostText + ":" + std::to_string(port) + Utf16ToUtf8(path);
    const std::string user = Utf16ToUtf8(account.user), password = Utf16ToUtf8(account.password);
    // CURLOPT_POSTFIELDS keeps a pointer and makes no copy, so this string has to live until
    // curl_easy_perform returns.
    const std::string data = Utf16ToUtf8(body);
    Answer answer;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Cashier");
    // An empty proxy overrides the proxy variables of the environment, so the request goes
    // straight to the register.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed; it comes back as its own status, such as "Status:302".
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // The register asks for the credentials; curl answers with the scheme it names.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(Timeout("titan.connect", 60000ms).count()));
    // This limit covers the whole transfer, connecting included.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(Timeout("titan.answer", 60000ms).count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
    if (!get) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(data.size()));
    }

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        const std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
        OnTransportError(TitanWidened(text));
        // A body cut off after a 200: the read failed, as the register's status says nothing else.
        if (status == 200 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || answer.tooLarge)) {
            // CheckAnswer makes 200 of this, which is not kTitanOk, and GetErrorText(200) then
            // returns the text kept here.
            lastErrorText = TitanWidened(text);
            return Status(200);
        }
        // Anything else means the register did not answer in time or refused the connection.
        return Status(kTitanNoAnswer);
    }
    if (status != 200) return Status(status);

    std::string bytes = std::move(answer.body);
    if (answer.encoding.find("deflate") != std::string::npos) {
        std::string inflated;
        // The empty answer is no JSON, so CheckAnswer reports it as kTitanFailed.
        if (InflateBody(bytes, inflated) != Z_OK) return {};
        bytes = std::move(inflated);
    }
    bytes = bytes.substr(0, bytes.find('\0'));
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return Utf8ToUtf16(bytes);
}

// An array, or an object whose "err" is absent or null, is success. Otherwise the first error
// decides: a bare code is returned for GetErrorText to look up later, while an error whose text is
// put together here returns kTitanFailed. An empty "err" array makes at(0) throw and counts as an
// unreadable answer.
int CTitan::CheckAnswer(std::u16string_view answer) {
    if (answer.size() >= 7 && answer.substr(0, 7) == u"Status:") {
        std::string digits = Utf16ToUtf8(answer.substr(7));
        return int(std::strtol(digits.c_str(), nullptr, 10));
    }
    try {
        const nlohmann::json j = ParseTitanJson(answer);
        if (j.is_array()) return kTitanOk;
        nlohmann::json err = j.value("err", nlohmann::json());
        // A single error is wrapped so that both forms are read alike; an absent "err" becomes an
        // array holding one null.
        if (!err.is_array()) err = nlohmann::json::array({err});
        const nlohmann::json& e = err.at(0);
        if (e.is_string()) {
            const std::string text = e.get<std::string>();
            int code = 0;
            if (ReadXHex(text, code)) return code;
            lastErrorText = u"Неизвестная ошибка: " + Utf8ToUtf16(text);
            return kTitanFailed;
        }
        if (e.is_null()) return kTitanOk;
        const std::string eText = e.value("e", std::string());
        const std::string field = e.value("f", std::string());
        const int line = devkit::JsonIntegerMember(e, "line", -1);
        const nlohmann::json p = e.value("p", nlohmann::json());
        if (eText.empty()) {
            lastErrorText = u"Неизвестная ошибка";
            return kTitanFailed;
        }
        if (eText[0] == 'x') {
            int code = 0;
            if (!ReadXHex(eText, code)) {
                lastErrorText = u"Неизвестная ошибка: " + Utf8ToUtf16(eText);
                return kTitanFailed;
            }
            if (code == 243 || (field.empty() && line == -1)) return code;
            std::u16string text = GetErrorText(code);
            if (!field.empty()) text += u": поле " + Utf8ToUtf16(field);
            if (line != -1) text += u": строка " + Decimal(line);
            lastErrorText = text;
            return kTitanFailed;
        }
        std::u16string text = Utf8ToUtf16(eText);
        if (!p.is_null()) text += u" with " + Utf8ToUtf16(p.dump());
        lastErrorText = text;
        return kTitanFailed;
    } catch (const std::exception& e) {
        lastErrorText = TitanAnswerError(e);
        return kTitanFailed;
    }
}

std::u16string CTitan::GetErrorText(int code) {
    switch (code) {
    case kTitanOk: return u"OK";
    case kTitanBadRequest: return u"Неверный запрос";
    case kTitanUnauthorized: return u"Кассир не авторизован";
    case kTitanForbidden: return u"Доступ запрещен";
    case kTitanNotFound: return u"Функция не найдена";
    case kTitanNoAnswer: return u"Оборудование не отвечает";
    case kTitanFailed: return lastErrorText;
    default: break;
    }
    if (!lastErrorText.empty()) return lastErrorText;
    // The register's own texts are fetched only when one is needed, so a register that does not
    // answer is not asked a second time for a text that is fixed.
    if (errorDescriptions.empty()) {
        // The result is not checked: a failed load has its own text cleared, so it is not taken
        // for this code's, and the code is reported as unknown with its number.
        LoadErrorDescriptions();
        lastErrorText.clear();
    }
    auto it = errorDescriptions.find(code);
    if (it == errorDescriptions.end()) return u"Неизвестная ошибка: " + Decimal(code);
    // Kept so that asking again about the same failure returns early, until the next request
    // clears it.
    lastErrorText = it->second;
    return lastErrorText;
}

// Expects a shape like {"def":"ru","ru":{"err":{"x1F":"text"}}}, where "def" names the language
// member to read. The map is emptied first, so a failed request leaves it empty and GetErrorText
// tries again next time.
int CTitan::LoadErrorDescriptions() {
    errorDescriptions.clear();
    const std::u16string answer = Get(u"/desc");
    const int rc = CheckAnswer(answer);
    if (rc != kTitanOk) return rc;
    try {
        const nlohmann::json j = ParseTitanJson(answer);
        const std::string language = j.value("def", std::string("ru"));
        const nlohmann::json& err = j.at(language).at("err");
        if (!err.is_object()) throw std::invalid_argument("\"err\" is not an object");
        for (const auto& [key, value] : err.items()) {
            int code = 0;
            // One bad key ends the load with kTitanFailed; entries stored before it stay in the
            // map.
            if (!ReadDescriptionKey(key, code)) throw std::invalid_argument("bad error key \"" + key + "\"");
            errorDescriptions[code] = Utf8ToUtf16(value.get<std::string>());
        }
        return kTitanOk;
    } catch (const std::exception& e) {
        lastErrorText = TitanAnswerError(e);
        return kTitanFailed;
    }
}
