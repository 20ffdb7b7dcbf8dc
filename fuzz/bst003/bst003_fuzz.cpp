// Bytes from a register reach the BST-003 link's receive path in chunks; the first two bytes of
// the input are the register's and the server's addresses, then each chunk is a length byte and
// that many bytes (a zero length is a time-out). The link has no port behind it, so its replies
// go nowhere; the base hooks answer whatever the parser made of the requests. A frame handed to
// a dispatcher reaches the target's code.
#include <cstddef>
#include <cstdint>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/bst003/bst003.h"

namespace {

class Commands : public CBst003CommandDispatcher {
public:
    using CBst003CommandDispatcher::CBst003CommandDispatcher;
    void Dispatch(bool repeat, std::string_view message) override {
        fuzz::Reached();
        CBst003CommandDispatcher::Dispatch(repeat, message);
    }
};

class Requests : public CBst003RequestDispatcher {
public:
    using CBst003RequestDispatcher::CBst003RequestDispatcher;
    void Dispatch(bool repeat, std::string_view message) override {
        fuzz::Reached();
        CBst003RequestDispatcher::Dispatch(repeat, message);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    CSerial port;
    CBst003 link(port, data[0], data[1], (data[0] & 1) != 0);
    link.commandDispatcher = std::make_unique<Commands>(link);
    link.requestDispatcher = std::make_unique<Requests>(link);
    fuzz::FeedChunks(link, data, size, 2);
    return 0;
}
