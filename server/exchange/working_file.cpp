#include "server/exchange/working_file.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"

namespace {

constexpr std::string_view kEnding = ".part";
constexpr size_t kTableWidth = 40;   // keeps the name within a file name's 255 bytes

// This computer's name as a file name takes it: letters, digits, '-' and '.'; '_' for the rest.
const std::string& HostPart() {
    static const std::string host = [] {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return std::string("localhost");
        std::string s(name);
        for (char& c : s)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
                c = '_';
        return s;
    }();
    return host;
}

bool Digits(std::string_view s, long& value) {
    if (s.empty() || s.size() > 10) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

// The process id of a working name of this host; false for any other name.
bool OwnHostsWorkingFile(std::string_view name, pid_t& pid) {
    if (name.size() <= kEnding.size() || name.substr(name.size() - kEnding.size()) != kEnding) return false;
    name.remove_suffix(kEnding.size());
    long serial = 0, id = 0;
    const size_t serialAt = name.rfind('~');
    if (serialAt == std::string_view::npos || !Digits(name.substr(serialAt + 1), serial)) return false;
    name = name.substr(0, serialAt);
    const size_t pidAt = name.rfind('~');
    if (pidAt == std::string_view::npos || !Digits(name.substr(pidAt + 1), id) || id <= 0) return false;
    name = name.substr(0, pidAt);
    const size_t hostAt = name.rfind('~');
    if (hostAt == std::string_view::npos || name.substr(hostAt + 1) != HostPart()) return false;
    pid = pid_t(id);
    return true;
}

bool Runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string ExportWorkingName(const std::string& table, pid_t pid, unsigned serial) {
    return Format("%s~%s~%d~%u", std::string(CutTo(table, kTableWidth)).c_str(), HostPart().c_str(), int(pid),
                  serial) +
           std::string(kEnding);
}

void SweepWorkingFiles(const std::string& folder) {
    const std::string path = Cp1251ToUtf8(folder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(dir.get())) {
        pid_t pid = 0;
        if (!OwnHostsWorkingFile(e->d_name, pid) || (pid != self && Runs(pid))) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(::dirfd(dir.get()), e->d_name, 0) == 0)
            LogPrint("[DBFCommand] Удалён файл '%s', оставленный прерванной выгрузкой (процесс %d)",
                     Utf8ToCp1251(e->d_name).c_str(), int(pid));
    }
}
