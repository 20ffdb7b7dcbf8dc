#pragma once
// The payment service's error record. Every failure of a request (transport, HTTP status, the
// service's own error answer, a malformed answer) ends up as one of these, so callers handle
// failures in one way. Texts are wide (UTF-16) as the service's JSON carries Unicode.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);
// Characters without a 1251 form become '?'.
std::string WideToCp1251(std::u16string_view wide);

struct OplatiMessage {
    std::u16string langEn;
    std::u16string langRu;
};

struct OplatiError {
    std::u16string code;
    std::u16string internalCode;
    std::u16string devMessage;
    OplatiMessage userMessage;

    OplatiError() = default;
    OplatiError(unsigned code, long long internalCode, std::u16string_view devMessage);

    bool Empty() const;
    std::u16string UserText() const;
    int Number() const;
};

void to_json(nlohmann::json& j, const OplatiError& e);
// Every key is optional; a key of the wrong JSON kind throws (a std::exception).
void from_json(const nlohmann::json& j, OplatiError& e);
