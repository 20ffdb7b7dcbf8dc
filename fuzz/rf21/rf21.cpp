// Arbitrary bytes from the printer, in chunks as the port hands them over. The link keeps an
// answer only for a command of its own: the input goes once with no command waiting, then again
// while the command "$TY" waits for its answer (sent, on a port of the harness's own, once the
// printer invited it; the invitations first finish a frame the first pass left under way). An
// answer frame taken from the input reaches the target's code; frames of 0xFF bytes after it end
// a wait the input left open.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "common/timeouts.h"
#include "fuzz/reached.h"
#include "fuzz/written_port.h"
#include "server/peripherals/rf21/rf21.h"

namespace {

void Feed(CRF21& link, const char* bytes, size_t size) {
    for (size_t at = 0; at < size; at += CSerial::kReadChunk)
        link.OnReceive(bytes + at, size - at < CSerial::kReadChunk ? size - at : CSerial::kReadChunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::WrittenPort port;
    // Waits end by answers here, never by the clock.
    static const bool untimed = (SetTimeout(kRf21Quiet, 3600000), SetTimeout(kRf21Limit, 3600000), true);
    (void)untimed;
    port.Take();
    const char* bytes = reinterpret_cast<const char*>(data);
    CRF21 link(port.Port());
    Feed(link, bytes, size);
    (void)link.AnswerType();

    std::atomic<bool> done{false};
    std::thread command([&] {
        link.Command("$TY");
        done = true;
    });
    // The command is pending once an invitation makes the link write it.
    const char invite = '\x80';
    for (std::string written; written.find("$TY\r") == std::string::npos && !done; written += port.Take()) {
        link.OnReceive(&invite, 1);
        std::this_thread::yield();
    }
    Feed(link, bytes, size);
    if (!link.Answer().empty()) fuzz::Reached();
    const char end[] = {'\xFF', '\x02', '\0', '\0'};
    while (!done) {
        link.OnReceive(end, sizeof end);
        std::this_thread::yield();
    }
    command.join();
    (void)link.AnswerType();
    (void)link.AnswerNumber(4, 8);
    return 0;
}
