// Bytes from a register reach the Omron RS28MF link's receive path in chunks while a goods report
// is current: each chunk is a length byte and that many bytes (a zero length is a time-out). The
// link has no port behind it, so its answers go nowhere. A report line read from a checked block
// reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/omron28/omron28.h"

namespace {

class Report : public COmron28PluReportDispatcher {
public:
    using COmron28PluReportDispatcher::COmron28PluReportDispatcher;
    bool OnReportLine(const std::string&, double, double) override {
        fuzz::Reached();
        return true;
    }
};

// The link with a report in hand but no conversation thread: its blocks go straight in.
class Feed : public COmron28 {
public:
    explicit Feed(CSerial& port) : COmron28(port, true), report(std::make_unique<Report>(this, 1, 0)) {}
    void OnReceive(const char* data, size_t length) override {
        COmron28::OnReceive(data, length);
        report->OnAnswer(std::string_view(data, length));
    }
    std::unique_ptr<IOmron28CommandDispatcher> report;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSerial port;
    Feed link(port);
    fuzz::FeedChunks(link, data, size, 0);
    return 0;
}
