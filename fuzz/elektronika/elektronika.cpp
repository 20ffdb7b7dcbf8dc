// Bytes from a register reach the Elektronika link's receive path in chunks: each chunk is a
// length byte and that many bytes (a zero length is a time-out). The base dispatchers take every
// message; the link has no port behind it, so its answers go nowhere. A goods or journal message,
// taken with its check, reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/elektronika/elektronika.h"

namespace {

class Goods : public CE92PluDispatcher {
public:
    using CE92PluDispatcher::CE92PluDispatcher;
    std::optional<std::string> Dispatch(std::string_view message) override {
        fuzz::Reached();
        return CE92PluDispatcher::Dispatch(message);
    }
};

class Journal : public CE92HistoryDispatcher {
public:
    using CE92HistoryDispatcher::CE92HistoryDispatcher;
    std::optional<std::string> Dispatch(std::string_view message) override {
        fuzz::Reached();
        return CE92HistoryDispatcher::Dispatch(message);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSerial port;
    CElektronika link(port, 12);
    link.pluDispatcher = std::make_unique<Goods>(&link);
    link.historyDispatcher = std::make_unique<Journal>(&link);
    fuzz::FeedChunks(link, data, size, 0);
    return 0;
}
