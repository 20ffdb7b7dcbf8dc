// A Bizerba BC II answer as a scale may send it, in the chunks the input cuts it into (the first
// byte of every chunk gives the next chunk's length): it is collected, its result and its error
// text read. Nothing may crash, and a complete answer has its QUIT field.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/reached.h"
#include "server/peripherals/bizerba/bizerba.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CBizerbaAnswer answer;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const size_t n = std::min(rest.size() - 1, size_t(static_cast<uint8_t>(rest[0])));
        if (!answer.Append(rest.substr(1, n))) break;
        rest.remove_prefix(1 + n);
    }
    int code = 0;
    const bool hasResult = answer.Result(code);
    std::string text;
    answer.ErrorText(text);
    if (answer.Complete() && answer.Text().find("\x1BQUIT") == std::string::npos) std::abort();
    if (answer.Complete()) fuzz::Reached();
    (void)hasResult;
    (void)CutUtf8(answer.Text(), 7);
    return 0;
}
