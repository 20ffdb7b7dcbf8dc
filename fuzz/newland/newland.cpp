// Requests from the network: the code keeps every byte but line ends, and the name wrap keeps
// every word in order whatever the name holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/reached.h"
#include "server/peripherals/newland/newland.h"

namespace {

std::string Words(std::string_view text, char separator) {
    std::string out;
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t end = std::min(text.find_first_of(std::string{' ', separator}, pos), text.size());
        if (end > pos) out += std::string(text.substr(pos, end - pos)) + ' ';
        pos = end + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    const std::string code = newland::ScannedCode(request);
    if (code.find_first_of("\r\n") != std::string::npos) std::abort();
    // A name holds no CR; each byte measures as its own value, so widths vary.
    std::string name;
    for (char c : code) name += c == '\x0D' ? ' ' : c;
    const std::string wrapped = newland::WrapName(name, [](std::string_view t) {
        long w = 0;
        for (char c : t) w += uint8_t(c) % 64;
        return w;
    });
    if (Words(wrapped, '\r') != Words(name, '\r')) std::abort();
    if (!Words(name, '\r').empty()) fuzz::Reached();
    return 0;
}
