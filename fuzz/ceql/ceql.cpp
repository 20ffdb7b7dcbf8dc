// Bytes from a register reach a CEQL link's receive path in chunks; the first byte of the input
// picks the goods record form and whether tape readings are asked for, then each chunk is a length
// byte and that many bytes (a zero length is a silence). The link has no port behind it and its
// threads do not run, so its answers go nowhere; the bookmarks (which a register's error 63
// resets) go to a settings folder of this process's own.
// The register's identity, taken from its control sequence, reaches the target's code.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/chunk_feed.h"
#include "fuzz/reached.h"
#include "server/registers/ceql/ceql.h"

namespace {

std::string g_root;

void RemoveRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
}

}  // namespace

// A folder made for this process inside the root it is given (a test's own), or in the temporary
// folder, and removed at its end: two runs never share the settings they write.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* given = std::getenv("RAVLEN_ROOT");
    const char* temporary = std::getenv("TMPDIR");
    std::string base = given && *given ? given : temporary && *temporary ? temporary : "/tmp";
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    std::string pattern = base + "/ceql-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    g_root = pattern;
    ::setenv("RAVLEN_ROOT", g_root.c_str(), 1);
    std::atexit(RemoveRoot);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CSerial port;
    CWorkGate requests;
    CeqlWidths widths;
    widths.longGoods = (data[0] & 1) != 0;
    CEQL link(port, requests, 1, 0, widths);
    // Once the register has identified itself, its blocks can be tape blocks.
    fuzz::FeedChunks(link, data, size, 1, [&] {
        if (data[0] & 2) link.RequestTape();
    });
    if (link.RegisterNumber() != 0) fuzz::Reached();
    return 0;
}
