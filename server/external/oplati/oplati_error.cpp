/*
 * Converts the service's error record to and from JSON and draws one text and one number from it
 * for callers. An error is either built from numeric codes and a developer text or read from an
 * answer by from_json. The codes are kept as text in both cases, so UserText and Number work the
 * same whichever way the record came about.
 */
#include "server/external/oplati/oplati_error.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/text.h"

std::u16string Utf8ToWide(std::string_view utf8) { return Utf8ToUtf16(utf8); }
std::string WideToUtf8(std::u16string_view wide) { return Utf16ToUtf8(wide); }
std::string WideToCp1251(std::u16string_view wide) { return Utf8ToCp1251(Utf16ToUtf8(wide)); }

namespace {

// Widens each char on its own, which is right only for ASCII; the constructor passes it nothing
// but digits and a minus sign.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The leading decimal number of a text (sign allowed), 0 when it does not begin with one;
// saturated instead of overflowing.
int LeadingNumber(std::u16string_view s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    long long v = 0;
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
        v = v * 10 + (s[i] - u'0');
        // Capping after every digit keeps the next multiplication far from overflow. The cap is
        // one above the int maximum so that "-99999999999" can become -2147483648, while the same
        // digits without a sign are cut to 2147483647 below.
        if (v > 2147483648LL) v = 2147483648LL;
    }
    if (negative) v = -v;
    if (v > 2147483647LL) v = 2147483647LL;
    return int(v);
}

void ReadText(const nlohmann::json& j, const char* key, std::u16string& out) {
    auto it = j.find(key);
    // An absent key leaves out as it was; a value that is not a string, null included, makes
    // get_ref throw.
    if (it != j.end()) out = Utf8ToWide(it->get_ref<const std::string&>());
}

}  // namespace

OplatiError::OplatiError(unsigned c, long long internal, std::u16string_view dev)
    : code(Ascii(std::to_string(c))), internalCode(Ascii(std::to_string(internal))), devMessage(dev) {}

// A record built from codes is never empty, since even zero is stored as "0".
bool OplatiError::Empty() const {
    return code.empty() && internalCode.empty() && devMessage.empty() && userMessage.langEn.empty() &&
           userMessage.langRu.empty();
}

std::u16string OplatiError::UserText() const {
    if (!userMessage.langRu.empty()) return userMessage.langRu;
    if (!userMessage.langEn.empty()) return userMessage.langEn;
    if (!devMessage.empty()) return devMessage;
    return u"Системная ошибка (" + internalCode + u"). Http code: " + code;
}

// A non-empty internalCode decides alone: "E12" gives 0 without a look at code.
int OplatiError::Number() const {
    if (!internalCode.empty()) return LeadingNumber(internalCode);
    if (!code.empty()) return LeadingNumber(code);
    return 0;
}

void to_json(nlohmann::json& j, const OplatiError& e) {
    j = nlohmann::json{{"code", WideToUtf8(e.code)},
                       {"internalCode", WideToUtf8(e.internalCode)},
                       {"devMessage", WideToUtf8(e.devMessage)},
                       {"userMessage",
                        {{"lang_en", WideToUtf8(e.userMessage.langEn)}, {"lang_ru", WideToUtf8(e.userMessage.langRu)}}}};
}

void from_json(const nlohmann::json& j, OplatiError& e) {
    // Clearing first keeps texts of an earlier error from surviving; a body that is not an object
    // then leaves an empty error.
    e = OplatiError();
    if (!j.is_object()) return;
    ReadText(j, "code", e.code);
    // Null counts as absent for this key only.
    if (auto it = j.find("internalCode"); it != j.end() && !it->is_null())
        e.internalCode = Utf8ToWide(it->get_ref<const std::string&>());
    ReadText(j, "devMessage", e.devMessage);
    if (auto it = j.find("userMessage"); it != j.end()) {
        // Without this check find would simply miss on a string or array, and the malformed answer
        // would pass unnoticed.
        if (!it->is_object()) throw std::invalid_argument("userMessage is not an object");
        ReadText(*it, "lang_en", e.userMessage.langEn);
        ReadText(*it, "lang_ru", e.userMessage.langRu);
    }
}
