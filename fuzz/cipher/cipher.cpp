// Bytes from the terminal: answer lines and frames are cut out without reading past the buffer,
// a frame decoded as good re-encodes to the same bytes, and records split without fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/reached.h"
#include "server/peripherals/cipher/cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const cipher::TextAnswer line = cipher::ParseTextLine(bytes.substr(0, bytes.find('\r')));
    if (line.data.size() > bytes.size()) std::abort();
    for (uint8_t variant = 0; variant < 3; ++variant) cipher::ParseRecord(line.data, variant);

    std::string_view rest = bytes;
    while (!rest.empty()) {
        cipher::FrameAnswer answer;
        size_t consumed = 0;
        if (cipher::ScanFrame(rest, answer, consumed) == cipher::FrameScan::Incomplete) break;
        if (consumed == 0 || consumed > rest.size()) std::abort();
        if (answer.result == kCipherOk) {
            fuzz::Reached();
            const std::string again = cipher::EncodeFrame(answer.command, answer.data);
            if (rest.substr(consumed - again.size(), again.size()) != again) std::abort();
        }
        rest.remove_prefix(consumed);
    }
    return 0;
}
