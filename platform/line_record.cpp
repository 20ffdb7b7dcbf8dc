#include "platform/line_record.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

std::string LineRecordPath(const std::string& folder, const std::string& devicePath) {
    std::string name = devicePath;
    for (char& c : name)
        if (c == '/') c = '_';
    return folder + "/" + name;
}

UniqueFd OpenLineRecord(const std::string& devicePath) {
    const char* folder = std::getenv(kLineRecordsVariable);
    if (!folder || !*folder || devicePath.empty()) return UniqueFd();
    // Never made here, never a link, a FIFO or a device: only the file the simulator made.
    UniqueFd fd(::open(LineRecordPath(folder, devicePath).c_str(),
                       O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd && (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.Reset();
    return fd;
}

void WriteLineRecord(int fd, uint8_t parity, size_t count, uint32_t baudRate) {
    const std::string line =
        std::to_string(unsigned(parity)) + " " + std::to_string(count) + " " + std::to_string(baudRate) + "\n";
    // One append of a few bytes: the reader sees it whole.
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
}

bool ParseLineRecords(std::string& text, std::deque<LineRecord>& out) {
    bool clean = true;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        const size_t space = line.find(' ');
        const size_t second = line.find(' ', space + 1);
        LineRecord r;
        bool ok = space == 1 && line[0] >= '0' && line[0] <= '4' && second != std::string::npos &&
                  second > space + 1 && second - space - 1 <= 9 && second + 1 < line.size() &&
                  line.size() - second - 1 <= 9;
        for (size_t i = space + 1; ok && i < line.size(); ++i) {
            if (i == second) continue;
            ok = line[i] >= '0' && line[i] <= '9';
            if (i < second) r.count = r.count * 10 + size_t(line[i] - '0');
            else r.baudRate = r.baudRate * 10 + uint32_t(line[i] - '0');
        }
        if (!ok || r.count == 0) {
            clean = false;
            continue;
        }
        r.parity = uint8_t(line[0] - '0');
        out.push_back(r);
    }
    text.erase(0, at);
    return clean;
}
