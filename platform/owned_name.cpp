/*
 * Builds file names that carry their maker's host and process id, and reads them back to tell
 * whose a file is. Both directions use the one cached host name, so a name made here compares
 * equal when it is parsed.
 */
#include "platform/owned_name.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <unistd.h>

namespace {

bool Digits(std::string_view s, long& value) {
    if (s.empty() || s.size() > 10) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

const std::string& HostNamePart() {
    static const std::string host = [] {
        char name[256] = {};
        // The last byte of the zeroed buffer is never offered, so a name cut short still ends in
        // zero.
        if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return std::string("localhost");
        std::string s(name);
        for (char& c : s)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
                c = '_';
        return s;
    }();
    return host;
}

// Signal 0 delivers nothing and only tests; EPERM means the process exists under another user.
// Zero and negative ids would address process groups.
bool ProcessRuns(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string OwnedName(std::string_view stem, pid_t pid, unsigned count, std::string_view ending) {
    std::string name(stem);
    name += '~';
    name += HostNamePart();
    name += '~' + std::to_string(int(pid)) + '~' + std::to_string(count);
    name += ending;
    return name;
}

bool OwnedByThisHost(std::string_view name, std::string_view ending, pid_t& pid) {
    if (name.size() <= ending.size() || name.substr(name.size() - ending.size()) != ending) return false;
    name.remove_suffix(ending.size());
    long count = 0, id = 0;
    // Parsed from the right, since the stem may hold '~' itself: "a~b~pc~12~3.tmp" with ending
    // ".tmp" gives count 3, process 12, host "pc".
    const size_t countAt = name.rfind('~');
    if (countAt == std::string_view::npos || !Digits(name.substr(countAt + 1), count)) return false;
    name = name.substr(0, countAt);
    const size_t pidAt = name.rfind('~');
    if (pidAt == std::string_view::npos || !Digits(name.substr(pidAt + 1), id) || id <= 0) return false;
    name = name.substr(0, pidAt);
    const size_t hostAt = name.rfind('~');
    if (hostAt == std::string_view::npos || name.substr(hostAt + 1) != HostNamePart()) return false;
    pid = pid_t(id);
    return true;
}
