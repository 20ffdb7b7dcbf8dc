// Request frames from the network: the code never holds a control byte or a space and never
// exceeds its limit, and every answer is a whole screen.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/reached.h"
#include "server/peripherals/pricechecker/pricechecker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    std::string code;
    if (pricechecker::DecodeRequest(frame, code)) {
        fuzz::Reached();
        if (code.size() > pricechecker::kMaxCode) std::abort();
        for (char c : code)
            if (uint8_t(c) <= 0x20) std::abort();
    }
    if (pricechecker::EncodeAnswer(code, frame).size() != pricechecker::kAnswerSize) std::abort();
    return 0;
}
