// Feeds the frame assembler arbitrary chunks: the first byte picks the serial or the strict TCP
// assembler, then the first byte of each piece gives the chunk's length. Every frame it completes
// is judged as an answer, a probe answer and a block answer; a good verdict must keep inside the
// bytes that came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/reached.h"
#include "server/peripherals/massavpm/massavpm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CVpmFramer framer(data[0] & 1);
    framer.Start();
    size_t at = 1;
    while (at < size) {
        const size_t chunk = std::min<size_t>(data[at] + 1, size - at - 1);
        ++at;
        if (framer.Feed(reinterpret_cast<const char*>(data + at), chunk)) {
            const std::string& f = framer.Frame();
            if (framer.Result() == kVpmOk && f.size() > kVpmReceiveLimit) std::abort();
            std::string answer, block;
            if (VpmJudgeFrame(f, answer) == kVpmOk) {
                fuzz::Reached();
                if (answer.size() + 7 != f.size()) std::abort();
                VpmWriteVerdict(answer, 1, 1, 1);
                if (VpmReadVerdict(answer, 5, 1100, block) == kVpmOk && block.size() + 8 > answer.size())
                    std::abort();
                VpmShopText(block);
            }
            VpmJudgeProbe(f, answer);
            framer.Start();
        }
        at += chunk;
    }
    return 0;
}
