// Control connection bytes: joined into lines at CR, each line matched against the command table
// and its arguments split at tabs. The first byte picks the read sizes and the line limit; the
// lines must not depend on how the bytes were split into reads.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/reached.h"
#include "server/control/control_commands.h"
#include "server/control/control_lines.h"
#include "server/control/s_server_socket.h"

namespace {

void Require(bool ok) {
    if (!ok) std::abort();
}

void CheckLine(const std::string& line) {
    const ControlCommandLine cmd = ParseControlLine(line);
    if (cmd.name.empty()) return;
    fuzz::Reached();
    Require(line.compare(0, cmd.name.size(), cmd.name) == 0);
    Require(std::string(cmd.name) + cmd.args == line);
    for (bool skipEmpty : {false, true}) {
        const std::vector<std::string> pieces = SplitControlArgs(cmd.args, skipEmpty);
        std::string joined;
        size_t empty = 0;
        for (const std::string& p : pieces) {
            Require(p.find('\t') == std::string::npos);
            if (p.empty()) ++empty;
            if (!skipEmpty) joined += (&p == &pieces.front() ? "" : "\t") + p;
        }
        if (skipEmpty)
            Require(empty == 0);
        else
            Require(joined == cmd.args);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t limit = (data[0] & 0x80) ? CSServerSocket::kCommandBuffer : size_t(data[0] & 0x0F) + 1;
    const size_t step = size_t((data[0] >> 4) & 0x07) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    CControlLines whole(limit);
    const std::vector<CControlLines::Line> expected = whole.Take(bytes, length);

    CControlLines pieces(limit);
    std::vector<CControlLines::Line> got;
    for (size_t at = 0; at < length; at += step) {
        for (CControlLines::Line& line : pieces.Take(bytes + at, std::min(step, length - at)))
            got.push_back(std::move(line));
    }

    Require(got.size() == expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        Require(got[i].tooLong == expected[i].tooLong);
        Require(got[i].text == expected[i].text);
        Require(got[i].text.find('\r') == std::string::npos);
        Require(got[i].tooLong ? got[i].text.empty() : got[i].text.size() < limit);
        if (!got[i].tooLong) CheckLine(got[i].text);
    }
    return 0;
}
