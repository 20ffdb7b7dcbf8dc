/*
 * Reads the outside system's sales reports and shapes the names that go out to it.
 * AnkerReportFiles lists the candidates, ReadAnkerReport reads one under a shared lock and has
 * SplitAnkerLines cut its bytes, and each resulting line then goes through ParseAnkerLine. Nothing
 * is kept between calls and nothing is logged: a refusal shows as a false return or in the flags
 * of AnkerReportFile, and the caller decides what to report.
 */
#include "server/external/ankerpos/ankerpos.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"
#include "platform/unique_fd.h"
#include "server/devkit/scale_goods.h"

namespace {

// A sign, a blank or a text that is too short fails and leaves out as it was. The callers ask for
// at most four digits, so 9999 is the largest value the 16-bit cast meets.
bool Digits(const std::string& s, size_t at, size_t count, uint16_t& out) {
    if (at + count > s.size()) return false;
    unsigned v = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + unsigned(s[i] - '0');
    }
    out = uint16_t(v);
    return true;
}

// Blanks go before the width is applied, so padding does not use it up: "  12345" at width 3 gives
// "123".
std::string Trimmed(const std::string& s, size_t width) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const size_t last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1).substr(0, width);
}

}  // namespace

bool ParseAnkerDecimal(const std::string& text, double& out) {
    std::string t = Trimmed(text, 64);
    std::replace(t.begin(), t.end(), ',', '.');
    // A blank field counts as zero, not as an error.
    if (t.empty()) {
        out = 0;
        return true;
    }
    const char* begin = t.data();
    // std::from_chars accepts a minus but no leading plus.
    if (*begin == '+') ++begin;
    // The parse does not depend on the locale, and the whole text must be used up: "1,5" gives
    // 1.5, while "1e3" stops at the 'e' and is refused.
    const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), out, std::chars_format::fixed);
    return ec == std::errc() && end == t.data() + t.size();
}

bool ParseAnkerLine(const std::string& line, AnkerReportLine& out) {
    const std::vector<std::string> f = devkit::SplitPieces(line, ';', SIZE_MAX, false);
    // Index 10 is the highest field read, hence eleven; further fields are ignored.
    if (f.size() < 11) return false;
    out = AnkerReportLine{};
    out.receipt = Trimmed(f[1], 10);
    out.code = Trimmed(f[4], 18);
    if (!ParseAnkerDecimal(f[6], out.price) || !ParseAnkerDecimal(f[7], out.q) || !ParseAnkerDecimal(f[8], out.sum))
        return false;
    const std::string& d = f[9];
    SysTime& t = out.date;
    // The parts are taken by position: "05.03.2024 14:07:09.250" has the day at 0, the month at 3,
    // the year at 6, the hour at 11 and the milliseconds at 20.
    if (!Digits(d, 0, 2, t.day) || !Digits(d, 3, 2, t.month) || !Digits(d, 6, 4, t.year) || !Digits(d, 11, 2, t.hour) ||
        !Digits(d, 14, 2, t.minute) || !Digits(d, 17, 2, t.second))
        return false;
    if (d.size() >= 23 && !Digits(d, 20, 3, t.milliseconds)) return false;
    if (!IsCalendarDate(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59 || t.second > 59) return false;
    const std::string kind = Trimmed(f[10], 8);
    int k = 0;
    const auto [end, ec] = std::from_chars(kind.data(), kind.data() + kind.size(), k);
    // Only a whole number passes, but an unknown one is no error here: StoreLine decides what each
    // kind means.
    if (ec != std::errc() || end != kind.data() + kind.size()) return false;
    out.kind = k;
    return true;
}

std::string AnkerProductsName(const SysTime& t) {
    return Format("Products_%04u_%02u_%02u_%02u_%02u_%02u_%03u_Cash.dbf", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.milliseconds);
}

std::string AnkerGoodsName(const std::string& name) {
    std::string out = name;
    std::replace(out.begin(), out.end(), '\'', '"');
    // Each replacement keeps the length, so the cut to 50 falls on the same byte as in the
    // original name.
    for (size_t i = 0; i < out.size() && i < 61; ++i)
        if (out[i] == ';') out[i] = ':';
    return out.substr(0, 50);
}

std::vector<std::filesystem::path> AnkerReportFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Ten is the length of "Report.txt", the shortest name that fits; the check also keeps the
        // substr start from wrapping below zero.
        if (name.size() < 10 || name.rfind("Report", 0) != 0 || name.substr(name.size() - 4) != ".txt") continue;
        // Only the folder's own files: a link could lead anywhere.
        std::error_code typeError;
        if (it->symlink_status(typeError).type() != std::filesystem::file_type::regular) continue;
        files.push_back(it->path());
    }
    // Directory order is unspecified, so sorting is what makes the imports follow the names.
    std::sort(files.begin(), files.end());
    return files;
}

bool SplitAnkerLines(const std::string& bytes, std::vector<std::string>& lines) {
    lines.clear();
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find("\r\n", start);
        // 1022 bytes pass and 1023 do not. On false, lines may already hold the ones before the
        // bad one.
        if (end == std::string::npos || end - start > kAnkerMaxLine) return false;
        lines.push_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    return true;
}

AnkerReportFile ReadAnkerReport(const std::filesystem::path& file) {
    AnkerReportFile report;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) {
        report.readFailed = true;
        return report;
    }
    // The writer holds its lock while it writes.
    if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) return report;
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            report.readFailed = true;
            return report;
        }
        if (n == 0) break;
        bytes.append(chunk, size_t(n));
        // Tested after each chunk, so memory exceeds the limit by no more than one chunk.
        if (bytes.size() > kAnkerMaxReport) {
            report.ready = true;
            report.malformed = true;
            return report;
        }
    }
    // An empty report, or one whose last line has no CR LF, has no line to take: it is refused
    // (and named) rather than waited for, so a writer that stopped short does not hide its sales.
    report.ready = true;
    report.malformed = !SplitAnkerLines(bytes, report.lines);
    return report;
}
