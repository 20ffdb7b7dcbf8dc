// Lanecom answers: whatever the terminal sends, the parse ends, and a message it keeps is one
// line of single blanks within its width.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/reached.h"
#include "server/external/lanecom/lanecom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string message(reinterpret_cast<const char*>(data), size);
    LanecomAnswer answer;
    const int result = ParseLanecomAnswer(message, 1234, 7, answer);
    if (result != -1 && result != kLanecomDone && (result <= kLanecomStatusBase || result > kLanecomStatusBase + 255))
        std::abort();
    if (result != -1) fuzz::Reached();
    if (answer.message.size() > 250 || answer.message.find_first_of("\r\n") != std::string::npos ||
        answer.message.find("  ") != std::string::npos || (!answer.message.empty() && answer.message[0] == ' '))
        std::abort();
    return 0;
}
