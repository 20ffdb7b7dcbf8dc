/*
 * Both ends of the record of serial writes: OpenLineRecord and WriteLineRecord append one text
 * line per write, and ParseLineRecords turns collected text back into LineRecord entries. The two
 * must agree on field order and on the single spaces between fields.
 */
#include "platform/line_record.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

// "/dev/pts/3" in folder "/tmp/r" gives "/tmp/r/_dev_pts_3".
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
    // The type is checked on the open descriptor, so replacing the name meanwhile changes nothing.
    // O_NONBLOCK keeps the open itself from waiting on a FIFO that has no reader.
    struct stat st {};
    if (fd && (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.Reset();
    return fd;
}

void WriteLineRecord(int fd, uint8_t parity, size_t count, uint32_t baudRate, int64_t writtenAt) {
    std::string line = std::to_string(unsigned(parity)) + " " + std::to_string(count) + " " + std::to_string(baudRate);
    if (writtenAt > 0) line += " " + std::to_string(writtenAt);
    line += "\n";
    // One append of a few bytes: the reader sees it whole.
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
}

int64_t LineRecordNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An unfinished last line stays in text for the next call, which should find the new data appended
// to it: "0 3 9600\n1 2" yields one record and leaves "1 2".
bool ParseLineRecords(std::string& text, std::deque<LineRecord>& out) {
    bool clean = true;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        // Three or four fields of digits, one space apart; the parity code one digit of 0 to 4.
        std::vector<std::string> fields;
        // Two spaces in a row, or one at either end, produce an empty field, which the check below
        // rejects.
        for (size_t from = 0;;) {
            const size_t space = line.find(' ', from);
            fields.push_back(line.substr(from, space == std::string::npos ? std::string::npos : space - from));
            if (space == std::string::npos) break;
            from = space + 1;
        }
        // Largest number of digits per field. Nine digits fit uint32_t and eighteen fit int64_t,
        // so the conversions below cannot throw or overflow; wider limits would end that.
        static constexpr size_t kWidths[] = {1, 9, 9, 18};
        bool ok = fields.size() == 3 || fields.size() == 4;
        for (size_t i = 0; ok && i < fields.size(); ++i) {
            ok = !fields[i].empty() && fields[i].size() <= kWidths[i];
            for (char c : fields[i]) ok = ok && c >= '0' && c <= '9';
        }
        LineRecord r;
        if (ok) {
            ok = fields[0][0] <= '4';
            r.parity = uint8_t(fields[0][0] - '0');
            r.count = size_t(std::stoull(fields[1]));
            r.baudRate = uint32_t(std::stoul(fields[2]));
            if (fields.size() == 4) r.writtenAt = int64_t(std::stoll(fields[3]));
        }
        // A count of zero is rejected like a malformed line; parsing goes on with the next one.
        if (!ok || r.count == 0) {
            clean = false;
            continue;
        }
        out.push_back(r);
    }
    // at is just past the last newline, or 0 when there was none and nothing is removed.
    text.erase(0, at);
    return clean;
}
