// Epos answers: whatever the component returns, reading an element ends with a value that lies
// inside the answer and within its width.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/external/epos/epos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    for (const char* name : {"ResultCode", "ResultText", "ChequeCount", "ChequeText", "OriginalCode"}) {
        std::string value;
        const int error = GetEposTagValue(&answer, name, value, 20);
        if (error != 0 && error != kEposBadAnswer) std::abort();
        if (value.size() > 19 || (error != 0 && !value.empty())) std::abort();
        if (!value.empty() && answer.find(value) == std::string::npos) std::abort();
    }
    return 0;
}
