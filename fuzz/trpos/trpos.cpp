// TR-POS32 answers: whatever items the terminal sends, the parse ends inside the body, and what
// it keeps holds to the widths of its tags; an answer belongs to the request of its own receipt
// number and amount and to no other.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/reached.h"
#include "server/external/trpos/trpos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    TRPosAnswer answer;
    const int result = ParseTRPosAnswer(body, 7, answer);
    if (result != kTRPosOk && result != kTRPosBadTagLength && result != kTRPosWrongTerminal) std::abort();
    if (answer.message.size() > 40 || answer.slip.size() > size || (answer.hasTerminal && result == kTRPosOk &&
                                                                    answer.terminal != 7))
        std::abort();
    if (result == kTRPosOk && !answer.command.empty()) fuzz::Reached();
    if (!TRPosAnswerFits(answer, answer.ern, answer.amount) ||
        (answer.hasErn && TRPosAnswerFits(answer, answer.ern + 1, 0)) ||
        (answer.hasAmount && TRPosAnswerFits(answer, answer.ern, answer.amount + 1)))
        std::abort();
    bool timedOut = false;
    std::string text;
    CheckTRPosAnswer(answer, timedOut, text);
    if (text.size() > 199) std::abort();
    return 0;
}
