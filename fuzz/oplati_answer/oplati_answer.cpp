// An answer body of the payment service as any peer may send it: read as an error record and as
// every answer record. Nothing may crash, and an error record must survive being written and
// read back, as the client hands its own errors around as JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/reached.h"
#include "server/external/oplati/oplati.h"

namespace {

void Require(bool ok) {
    if (!ok) std::abort();
}

// An answer object read as a record without fault reaches the target's code.
template <class T>
void Read(const nlohmann::json& j) {
    try {
        (void)j.get<T>();
        if (j.is_object() && !j.empty()) fuzz::Reached();
    } catch (const std::exception&) {
        // a mistyped key: the request reports it as a wrong answer
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    OplatiError error;
    COplati::CheckResponse(body, error);
    (void)error.UserText();
    (void)error.Number();
    OplatiError back;
    COplati::CheckResponse(JsonBody(nlohmann::json(error)), back);
    Require(back.code == error.code && back.internalCode == error.internalCode &&
            back.devMessage == error.devMessage && back.userMessage.langEn == error.userMessage.langEn &&
            back.userMessage.langRu == error.userMessage.langRu);

    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return 0;
    Read<OplatiPayment>(j);
    Read<OplatiDemandAnswer>(j);
    Read<OplatiConsumerStatus>(j);
    return 0;
}
