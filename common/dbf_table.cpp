/*
 * Works on dBASE files in place with positioned reads and writes, under byte-range locks that
 * other programs can see. Open parses the header into the field list and the field offsets, and
 * the record methods cut records apart and put them together by those two. The record count is
 * read from the file afresh under the header lock, since others may append meanwhile. Reading or
 * changing a record locks its own bytes, while Create, when it replaces a file, Remove and Replace
 * lock the whole file. Failures come back as false with a DbfError, whose system text depends on
 * errno still being that of the failed call.
 */
#include "common/dbf_table.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/shutdown.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/owned_name.h"
#include "platform/unique_fd.h"

namespace {

// Covers the fixed head of the file, with the update date in bytes 1..3 and the record count in
// bytes 4..7. Append holds it exclusively and RecordCount shared, so appends follow one another
// and a count is not read half written.
constexpr off_t kHeaderLockLength = 32;
// Append writes this behind the new record, and the next append begins on the same byte and
// overwrites it.
constexpr char kEndOfFile = 0x1A;
// Ends the list of field descriptors; ParseHeader stops at it or where no whole descriptor is
// left.
constexpr char kHeaderEnd = 0x0D;

// The wait for locks worth waiting for. Create, Replace and ReadBlock pass zero instead and give
// up after one attempt.
std::chrono::milliseconds LockWait() { return Timeout("dbf.lock", std::chrono::seconds(10)); }

std::string SystemText(int err) {
    char buf[256];
    // The returned pointer is used, not buf: the GNU strerror_r may answer with a static string
    // and leave buf untouched.
    return strerror_r(err, buf, sizeof buf);
}

// An open-file-description lock on a byte range, released at destruction.
class RangeLock {
public:
    // Takes no lock yet. A length of 0 means up to the end of the file however far it grows, which
    // is how the whole file is locked. The descriptor is borrowed and has to outlive this object.
    RangeLock(int fd, off_t start, off_t length) : m_fd(fd), m_start(start), m_length(length) {}
    ~RangeLock() {
        // Only a range this object got is unlocked. Locks belong to the open file, so an unlock
        // after a failed Acquire could drop the hold of another RangeLock on the same descriptor.
        if (m_held) Set(F_UNLCK);
    }
    RangeLock(const RangeLock&) = delete;
    RangeLock& operator=(const RangeLock&) = delete;

    // Waits up to `wait` while another program holds a conflicting lock.
    bool Acquire(short type, std::chrono::milliseconds wait) {
        // The lock call returns at once, so waiting is done by polling. The deadline is tested
        // after an attempt, so a wait of 0 still tries once.
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (Set(type)) return m_held = true;
            // EAGAIN and EACCES mean a conflicting lock. Other errors, such as a bad descriptor,
            // would not go away by waiting, and errno is left for the caller's message.
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
            if (std::chrono::steady_clock::now() >= deadline || ShuttingDown()) {
                // Set again because the calls since the attempt may have changed errno, and an
                // interrupted attempt should also be reported as a conflict.
                errno = EAGAIN;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    bool Set(short type) {
        // Zeroed as a whole because the open-file-description commands demand l_pid 0 and fail
        // with EINVAL otherwise.
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = m_start;
        fl.l_len = m_length;
        // With this kind of lock two opens of one file conflict even inside one process, and
        // closing some other descriptor of the file does not release it, as it would with classic
        // POSIX locks.
        return ::fcntl(m_fd, F_OFD_SETLK, &fl) == 0;
    }

    int m_fd;
    off_t m_start, m_length;
    bool m_held = false;
};

bool PreadAll(int fd, char* buf, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pread(fd, buf, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file is no system error and leaves errno alone, so one is set here for the
            // message the caller builds from it.
            if (n == 0) errno = EIO;
            return false;
        }
        buf += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

bool PwriteAll(int fd, const char* buf, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, buf, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

// Keeps the low 16 bits only; Create checks both lengths against 0xFFFF before BuildHeader stores
// them. A header of 321 bytes (0x0141) is stored as 41 01.
void PutLe16(std::string& s, size_t at, uint32_t v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char((v >> 8) & 0xFF);
}

void PutLe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Goes from the highest byte down, for up to 4 bytes: 41 01 gives 0x01, then 0x0141, which is 321.
// Unsigned bytes keep values above 0x7F from being sign-extended.
uint32_t GetLe(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

DbfDate Today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // The tm fields count years from 1900 and months from 0.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Zero bytes count as padding here just like blanks, because some files fill their fields with
// them.
std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
    return s;
}

std::string_view Trim(std::string_view s) {
    s = TrimRight(s);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

// A number given as text for a number field (the caller's own value, blanks around it allowed).
std::optional<double> ParseNumber(std::string_view s) {
    double v = 0;
    if (!ReadSum(Trim(s), v)) return std::nullopt;
    return v;
}

bool ValidDate(const DbfDate& d) {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it is used as an index into kDays.
    if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1) return false;
    // 2000 is a leap year, 1900 is not. The table gives February 29 days and the next line lowers
    // that to 28 in other years.
    const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    return d.day <= (d.month == 2 && !leap ? 28 : kDays[d.month - 1]);
}

// Drops hyphens wherever they stand, so "2024-01-05" and "20240105" give the same day, while
// "2024-1-5" leaves six digits and is refused. "00000000" has year 0 and is no date. The digit
// check comes before std::stoi, which would throw on other characters.
std::optional<DbfDate> ParseDate(std::string_view s) {
    std::string digits;
    for (char c : Trim(s))
        if (c != '-') digits += c;
    if (digits.size() != 8) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    DbfDate d{std::stoi(digits.substr(0, 4)), std::stoi(digits.substr(4, 2)), std::stoi(digits.substr(6, 2))};
    if (!ValidDate(d)) return std::nullopt;
    return d;
}

// Messages name the file without its folder, in 8-bit text like the rest of them.
std::string DisplayName(const std::string& path) {
    size_t slash = path.rfind('/');
    return Utf8ToCp1251(slash == std::string::npos ? path : path.substr(slash + 1));
}

DbfError SystemError(const char* what, const std::string& path) {
    // Taken before anything else, since the formatting below may itself change errno. Call this
    // right after the failed call.
    const int err = errno;
    return {"HY000", Format("%s '%s': %s", what, DisplayName(path).c_str(), SystemText(err).c_str()), err};
}

// Fifteen significant digits show 0.1 as "0.1" without the tail of its binary form. From 1e15 on
// the text turns to exponent form, "1e+15".
std::string NumberText(double v) { return Format("%.15g", v); }

// Device and inode tell which file it is, size and modification time whether its contents were
// touched. Remove compares all of them.
DbfFileStamp StampOf(const struct stat& st) {
    DbfFileStamp s;
    s.device = uint64_t(st.st_dev);
    s.inode = uint64_t(st.st_ino);
    s.size = int64_t(st.st_size);
    s.changedSec = int64_t(st.st_mtim.tv_sec);
    s.changedNsec = int64_t(st.st_mtim.tv_nsec);
    return s;
}

// The error of an open that failed: a missing file is a missing table.
DbfError OpenError(const std::string& path, bool notRegular, const char* what) {
    // Tested before errno, which says nothing useful when the open succeeded and only the kind of
    // file was wrong.
    if (notRegular) return {"HY000", NotRegularFileText(path)};
    if (errno == ENOENT) return {"42S02", Format("Таблица '%s' не найдена", DisplayName(path).c_str())};
    return SystemError(what, path);
}

}  // namespace

// The nanoseconds are padded to nine digits so that the point reads as a decimal one: 321 bytes
// changed at 5 s and 123 ns begin "321 5.000000123".
std::string DbfFileStamp::Text() const {
    return Format("%lld %lld.%09lld %llu:%llu", static_cast<long long>(size), static_cast<long long>(changedSec),
                  static_cast<long long>(changedNsec), static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode));
}

// Gives a descriptor for regular files only. On failure it is invalid, and notRegular tells a
// wrong kind of file from an error to be read from errno. A symbolic link as the last part of the
// path is refused. The mode 0666 counts only when flags hold O_CREAT.
UniqueFd OpenDbfFile(const std::string& path, int flags, bool& notRegular, DbfFileStamp* stamp) {
    notRegular = false;
    // Non-blocking only to look: an open of a FIFO would wait for a writer for ever.
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd.Valid()) {
        // A FIFO without a reader refuses a non-blocking writer.
        struct stat st {};
        if (errno == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) notRegular = true;
        if (notRegular) errno = ENXIO;
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        notRegular = true;
        return UniqueFd();
    }
    // The kind of file is known by now, so the descriptor goes back to ordinary blocking mode,
    // with its other status flags kept.
    const int status = ::fcntl(fd.Get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) return UniqueFd();
    // Comes from the open descriptor, not from the path, so it describes the very file that was
    // opened even if the name has since gone to another one.
    if (stamp) *stamp = StampOf(st);
    return fd;
}

std::string NotRegularFileText(const std::string& path) {
    return Format("Файл '%s' не является обычным файлом", DisplayName(path).c_str());
}

// Opens the file instead of asking for its status by name, so links and non-regular files are
// refused here too. On failure stamp is left as it was.
bool DbfFileStampOf(const std::string& path, DbfFileStamp& stamp) {
    bool notRegular = false;
    return OpenDbfFile(path, O_RDONLY, notRegular, &stamp).Valid();
}

// Drops leading blanks only: "  12.50" becomes "12.50", but "12 " keeps its blank. A field of
// blanks or of zero bytes comes out empty.
std::string_view DbfNumberText(std::string_view raw) {
    while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    // A record another program left zeroed holds no value either.
    if (raw.find_first_not_of('\0') == std::string_view::npos) return {};
    return raw;
}

// In a field without decimals a point alone rules the text out, so "12.0" has no value there
// although it reads as a number.
std::optional<double> DbfNumberValue(const DbfField& f, std::string_view text) {
    double v = 0;
    if (f.decimals == 0 && text.find('.') != std::string_view::npos) return std::nullopt;
    if (!ReadSum(text, v)) return std::nullopt;
    return v;
}

namespace {

bool IsNumberField(const DbfField& f) { return f.type == 'N' || f.type == 'F'; }

// Returns false so that callers can fail with it in one statement. The text is read once more only
// to choose between the two messages.
bool NotANumber(const DbfField& f, std::string_view text, bool whole, DbfError& error) {
    // A fraction where a whole number is due (asked for, or a number field without decimals)
    // reads, but is no value there.
    double sum = 0;
    const bool fraction = ReadSum(text, sum) && (whole || (IsNumberField(f) && f.decimals == 0));
    // Copied because a string_view need not end in a zero byte, which %s relies on.
    const std::string value(text);
    error = {"22018", Format(fraction ? "Значение \"%s\" поля %s не является целым числом"
                                      : "Значение \"%s\" поля %s не является числом",
                             value.c_str(), f.name.c_str())};
    return false;
}

}  // namespace

// Reads a whole number from the text itself, within limits that are both included. value is
// written only on success.
bool DbfReadWhole(const DbfField& f, std::string_view text, long long lowest, long long highest, long long& value,
                  DbfError& error) {
    std::string_view whole = text;
    if (IsNumberField(f)) {
        if (!DbfNumberValue(f, text)) return NotANumber(f, text, true, error);
        // The text as written, not the double it gave: a double holds no more than 53 bits.
        const size_t point = whole.find('.');
        // Cuts off a fraction made of zeros only: "120.00" goes on as "120", while "120.50" keeps
        // its point and is left for ReadWhole to judge.
        if (f.decimals > 0 && point != std::string_view::npos &&
            whole.find_first_not_of('0', point + 1) == std::string_view::npos)
            whole = whole.substr(0, point);
    }
    long long n = 0;
    bool overflow = false;
    if (!ReadWhole(whole, n, overflow)) return NotANumber(f, text, true, error);
    // Text too long for the integer type gets the same range message as a number outside the
    // limits.
    if (overflow || n < lowest || n > highest) {
        const std::string shown(text);
        error = {"22003", Format("Значение \"%s\" поля %s вне допустимого диапазона", shown.c_str(), f.name.c_str())};
        return false;
    }
    value = n;
    return true;
}

// A number field's text has to read as a number and also keep to the field's decimals: with two
// decimals "12.340" gives 12.34 and "12.345" fails with 22003. Fields of other types only have to
// read as a number.
bool DbfReadSum(const DbfField& f, std::string_view text, double& value, DbfError& error) {
    double read = 0;
    if (IsNumberField(f)) {
        const std::optional<double> n = DbfNumberValue(f, text);
        if (!n) return NotANumber(f, text, false, error);
        // Digits past the field's own decimals would be rounded away by whoever stores the value.
        if (!DbfFitsDecimals(f, text, f.decimals, error)) return false;
        read = *n;
    } else if (!ReadSum(text, read)) {
        return NotANumber(f, text, false, error);
    }
    value = read;
    return true;
}

// Range and decimals come from the receiving column (highest and scale). Unlike DbfReadSum, this
// does not hold the text to the field's own decimals.
bool DbfReadColumnSum(const DbfField& f, std::string_view text, int scale, double highest, double& value,
                      DbfError& error) {
    double read = 0;
    if (IsNumberField(f)) {
        const std::optional<double> n = DbfNumberValue(f, text);
        if (!n) return NotANumber(f, text, false, error);
        read = *n;
    } else if (!ReadSum(text, read)) {
        return NotANumber(f, text, false, error);
    }
    const double unit = std::pow(10.0, scale);
    // Works in whole units of the last decimal: scale 2 and highest 999.99 give unit 100 and most
    // 99999. It is rounded because the product of two doubles may land just beside the whole
    // number.
    const auto most = static_cast<int64_t>(std::llround(highest * unit));
    int64_t units = 0;
    if (!UnitsInField(read, scale, -most, most, units)) {
        const std::string shown(text);
        error = {"22003", Format("Значение \"%s\" поля %s вне допустимого диапазона", shown.c_str(), f.name.c_str())};
        return false;
    }
    // Dividing whole units gives the double closest to the decimal value, with nothing left of
    // digits beyond the scale: 1234 units become 12.34.
    value = double(units) / unit;
    return true;
}

bool DbfFitsDecimals(const DbfField& f, std::string_view text, int decimals, DbfError& error) {
    const size_t point = text.find('.');
    // Zeros beyond the allowed decimals do no harm. With two decimals "12.3400" passes, since only
    // zeros follow position 4, while "12.345" has a 5 there and fails.
    if (point == std::string_view::npos || text.size() - point - 1 <= size_t(decimals) ||
        text.find_first_not_of('0', point + 1 + size_t(decimals)) == std::string_view::npos)
        return true;
    const std::string shown(text);
    error = {"22003", Format("Значение \"%s\" поля %s имеет более %d знаков после точки", shown.c_str(),
                             f.name.c_str(), decimals)};
    return false;
}

// Blank text is a success without a date. On failure date keeps what it held.
bool DbfReadDate(const DbfField& f, std::string_view text, std::optional<DbfDate>& date, DbfError& error) {
    text = Trim(text);
    if (text.empty()) {
        date.reset();
        return true;
    }
    // Only the form a D field holds: "2024-1-5", "240105" or "2024010a" name no one day.
    std::optional<DbfDate> read;
    // Length and digits are checked first because ParseDate alone would accept hyphens:
    // "2024-01-05" has ten characters and fails here. ParseDate then rejects days that do not
    // exist, such as 20240230.
    if (text.size() == 8 && text.find_first_not_of("0123456789") == std::string_view::npos) read = ParseDate(text);
    if (!read) {
        const std::string shown(text);
        error = {"22007", Format("Значение \"%s\" поля %s не является датой ГГГГММДД", shown.c_str(), f.name.c_str())};
        return false;
    }
    date = read;
    return true;
}

// Code pages other than these two give 0, which DbfCodePageOf also reads as 0, so Open applies its
// caller's default to such a file.
uint8_t DbfLanguageByte(int codePage) {
    if (codePage == 866) return 0x65;
    if (codePage == 1251) return 0xC9;
    return 0;
}

// Accepts two bytes for 866, though DbfLanguageByte writes only 0x65. 0 means that the byte names
// neither page.
int DbfCodePageOf(uint8_t languageByte) {
    if (languageByte == 0x26 || languageByte == 0x65) return 866;
    if (languageByte == 0xC9) return 1251;
    return 0;
}

const std::vector<DbfField>& CDbfTable::Fields() const {
    // A static empty list, so that the returned reference is valid even with no field list set.
    static const std::vector<DbfField> none;
    return m_fields ? *m_fields : none;
}

// Shares ownership of the list, so rows holding it can outlive the table or its next Open.
std::shared_ptr<const std::vector<DbfField>> CDbfTable::SharedFields() const {
    return m_fields ? m_fields : std::make_shared<const std::vector<DbfField>>();
}

void CDbfTable::Close() {
    m_fd.Reset();
    // A new list takes the place of the old one, which is not cleared, so holders of SharedFields
    // keep theirs. A reference from Fields() does not survive this unless someone holds the list.
    m_fields = std::make_shared<std::vector<DbfField>>();
    m_offsets.clear();
}

DbfError CDbfTable::IoError(const char* what) const {
    const int err = errno;
    return {"HY000", Format("%s '%s': %s", what, m_name.c_str(), SystemText(err).c_str()), err};
}

std::string CDbfTable::BuildHeader(std::span<const DbfField> fields, uint8_t languageByte, const DbfDate& date) {
    const size_t n = fields.size();
    // 32 bytes of head, 32 for each field and one end mark: two fields make 97 bytes. The record
    // count in bytes 4..7 stays zero, as a new table is empty.
    std::string h(32 * n + 33, '\0');
    // Starts at 1 for the deletion flag in front of the fields, so fields of 10 and 8 bytes make
    // records of 19.
    uint32_t recordLength = 1;
    for (const auto& f : fields) recordLength += f.length;
    h[0] = 3;
    // The year is one byte counted from 1900: 2024 is stored as 124.
    h[1] = char(date.year - 1900);
    h[2] = char(date.month);
    h[3] = char(date.day);
    PutLe16(h, 8, uint32_t(h.size()));
    PutLe16(h, 10, recordLength);
    h[29] = char(languageByte);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = 32 + 32 * i;
        // Cut to 10 bytes so that the eleventh byte of the name area stays zero and ends the name.
        std::string name = Upper1251(CutTo(fields[i].name, 10));
        std::memcpy(&h[at], name.data(), name.size());
        h[at + 11] = fields[i].type;
        h[at + 16] = char(fields[i].length);
        h[at + 17] = char(fields[i].decimals);
    }
    h[32 * n + 32] = kHeaderEnd;
    return h;
}

bool CDbfTable::Create(const std::string& path, std::span<const DbfField> fields, uint8_t languageByte,
                       DbfError& error, bool onlyNew) {
    uint32_t recordLength = 1;
    for (const auto& f : fields) recordLength += f.length;
    // Both lengths go into 16-bit places of the header and would wrap beyond 0xFFFF. For the
    // header this means at most 2046 fields: 32 * 2046 + 33 is 65505.
    if (fields.empty() || 32 * fields.size() + 33 > 0xFFFF || recordLength > 0xFFFF) {
        error = {"HY000", Format("Неверный список полей таблицы '%s'", DisplayName(path).c_str())};
        return false;
    }
    std::string header = BuildHeader(fields, languageByte, Today());
    // A new file appears whole: written under a name of its own and linked into place, so that a
    // program that does not lock never opens it before its header is there. The name tells the
    // host and the process, so that one a kill leaves behind can be swept (working_file.h).
    const bool there = ::access(path.c_str(), F_OK) == 0;
    // Only a name that is plainly missing takes this way. Other failures of access go on below,
    // where they end in an error or a second attempt.
    if (!there && errno == ENOENT) {
        // Tells apart files created at the same time by threads of one process, which share the
        // process number.
        static std::atomic<unsigned> serial{0};
        const std::string temporary = OwnedName(path, ::getpid(), serial++, kDbfTemporaryEnding);
        // O_EXCL keeps a file already standing under the temporary name from being overwritten. If
        // this open fails, the code falls through to the steps below.
        UniqueFd fresh(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fresh.Get() >= 0) {
            const bool written = PwriteAll(fresh.Get(), header.data(), header.size(), 0);
            FaultPoint("dbf.create");
            // link fails when the path has come into being meanwhile, where rename would silently
            // replace the other program's file.
            const bool placed = written && ::link(temporary.c_str(), path.c_str()) == 0;
            const int linkError = errno;
            ::unlink(temporary.c_str());
            if (placed) return true;
            // Put back because unlink may have changed it; the messages here and under onlyNew are
            // built from errno.
            errno = linkError;
            if (!written) {
                error = SystemError("Не удалось записать файл", path);
                return false;
            }
            // Made by another program meanwhile: replaced below like any existing file.
        }
    }
    if (onlyNew) {
        // The access call succeeded, so errno holds nothing of use and the reason has to be set by
        // hand.
        if (there) errno = EEXIST;
        error = SystemError("Не удалось создать файл", path);
        return false;
    }
    bool notRegular = false;
    // Opened without O_TRUNC: the old contents may go only once the lock below is held.
    UniqueFd fd = OpenDbfFile(path, O_RDWR | O_CREAT, notRegular);
    if (fd.Get() < 0) {
        error = notRegular ? DbfError{"HY000", NotRegularFileText(path)} : SystemError("Не удалось создать файл", path);
        return false;
    }
    // Replaced like a file opened without sharing: not while another program works on it.
    RangeLock lock(fd.Get(), 0, 0);
    if (!lock.Acquire(F_WRLCK, std::chrono::milliseconds(0))) {
        error = SystemError("Не удалось создать файл", path);
        return false;
    }
    if (::ftruncate(fd.Get(), 0) != 0 || !PwriteAll(fd.Get(), header.data(), header.size(), 0)) {
        error = SystemError("Не удалось записать файл", path);
        return false;
    }
    return true;
}

// changed becomes true only when the file differs from the given stamp, so a caller can tell that
// case from other failures.
bool CDbfTable::Remove(const std::string& path, DbfError& error, const DbfFileStamp* unchanged, bool* changed) {
    if (changed) *changed = false;
    bool notRegular = false;
    DbfFileStamp stamp;
    // Opened for writing although nothing is written, because an exclusive lock needs a writable
    // descriptor.
    UniqueFd fd = OpenDbfFile(path, O_RDWR, notRegular, &stamp);
    if (fd.Get() < 0) {
        if (notRegular) {
            error = {"HY000", NotRegularFileText(path)};
            return false;
        }
        error = SystemError("Таблица не найдена", path);
        // A failed open is reported under the state of a missing table whatever its cause; the
        // message and errno still give the cause.
        error.state = "42S02";
        return false;
    }
    RangeLock lock(fd.Get(), 0, 0);
    if (!lock.Acquire(F_WRLCK, LockWait())) {
        error = {"HYT00", Format("Таблица '%s' занята другой программой", DisplayName(path).c_str())};
        return false;
    }
    // Looked at again under the lock: what was written meanwhile has been written by now.
    struct stat st {};
    // If the status cannot be read, the file counts as changed and stays.
    if (unchanged && (::fstat(fd.Get(), &st) != 0 || StampOf(st) != *unchanged)) {
        if (changed) *changed = true;
        error = {"HY000", Format("Файл '%s' изменён после чтения", DisplayName(path).c_str())};
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        error = SystemError("Не удалось удалить файл", path);
        return false;
    }
    return true;
}

bool CDbfTable::Replace(const std::string& from, const std::string& to, DbfError& error) {
    UniqueFd old;
    // Made only when there is an old file to lock. Declared after old, it is destroyed first and
    // so unlocks while the descriptor is still open.
    std::unique_ptr<RangeLock> lock;
    struct stat st {};
    // lstat also finds a symbolic link standing at the target name; OpenDbfFile then refuses it,
    // and the rename does not replace it.
    if (::lstat(to.c_str(), &st) == 0) {
        // Put aside like a file opened without sharing: not while another program works on it.
        bool notRegular = false;
        old = OpenDbfFile(to, O_RDWR, notRegular);
        if (!old.Valid()) {
            error = notRegular ? DbfError{"HY000", NotRegularFileText(to)} : SystemError("Не удалось создать файл", to);
            return false;
        }
        lock = std::make_unique<RangeLock>(old.Get(), 0, 0);
        if (!lock->Acquire(F_WRLCK, std::chrono::milliseconds(0))) {
            error = SystemError("Не удалось создать файл", to);
            return false;
        }
    } else if (errno != ENOENT) {
        error = SystemError("Не удалось создать файл", to);
        return false;
    }
    // Swaps the name in one step, so others see the old file or the new one and no gap between.
    // Both paths must be on one file system. The old file stays locked until the return.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = SystemError("Не удалось создать файл", to);
        return false;
    }
    return true;
}

bool CDbfTable::Open(const std::string& path, bool writable, int defaultCodePage, DbfError& error) {
    // Whatever was open is given up first, so after a failed Open the table is closed, not still
    // on the former file.
    Close();
    m_path = path;
    m_name = DisplayName(path);
    m_writable = writable;
    bool notRegular = false;
    UniqueFd fd = OpenDbfFile(path, writable ? O_RDWR : O_RDONLY, notRegular, &m_stamp);
    if (fd.Get() < 0) {
        error = OpenError(path, notRegular, "Не удалось открыть файл");
        return false;
    }
    m_fd = std::move(fd);
    // Parsing may stop with some offsets already filled in; Close clears them.
    if (!ParseHeader(error)) {
        Close();
        return false;
    }
    int cp = DbfCodePageOf(m_languageByte);
    // The file's own language byte wins. Without one the caller's default counts, and a default
    // other than 866 means 1251.
    m_codePage = cp ? cp : (defaultCodePage == 866 ? 866 : 1251);
    return true;
}

bool CDbfTable::State(DbfFileState& state) const {
    struct stat st {};
    if (::fstat(m_fd.Get(), &st) != 0) return false;
    state.stamp = StampOf(st);
    // The status-change time also moves when the stamp does not, for instance when permissions
    // change or the modification time is set back.
    state.statusSec = int64_t(st.st_ctim.tv_sec);
    state.statusNsec = int64_t(st.st_ctim.tv_nsec);
    return true;
}

bool CDbfTable::ParseHeader(DbfError& error) {
    const DbfError bad{"HY000", Format("Файл '%s' не является таблицей dBASE", m_name.c_str())};
    struct stat st {};
    if (::fstat(m_fd.Get(), &st) != 0) {
        error = IoError("Не удалось прочитать файл");
        return false;
    }
    unsigned char head[32];
    // The smallest header is 32 bytes and the end mark, 33 together.
    if (st.st_size < 33 || !PreadAll(m_fd.Get(), reinterpret_cast<char*>(head), sizeof head, 0)) {
        error = bad;
        return false;
    }
    m_headerLength = uint16_t(GetLe(head + 8, 2));
    m_recordLength = uint16_t(GetLe(head + 10, 2));
    m_languageByte = head[29];
    // A header within the file bounds the buffer and the read below. A record needs its flag and
    // at least one byte of data, which also keeps CountUnlocked from dividing by zero.
    if (m_headerLength < 33 || m_headerLength > st.st_size || m_recordLength < 2) {
        error = bad;
        return false;
    }
    std::string desc(m_headerLength - 32u, '\0');
    if (!PreadAll(m_fd.Get(), desc.data(), desc.size(), 32)) {
        error = IoError("Не удалось прочитать файл");
        return false;
    }
    auto fields = std::make_shared<std::vector<DbfField>>();
    uint32_t offset = 1;
    // A header of 97 bytes leaves 65 here: descriptors at 0 and 32 are read, and at 64 no whole
    // one fits. An earlier end mark stops the loop too, so extra bytes behind it are skipped.
    for (size_t at = 0; at + 32 <= desc.size() && desc[at] != kHeaderEnd; at += 32) {
        DbfField f;
        // Bounded by 11 because a name filling its whole area has no zero byte to end it.
        f.name = std::string(desc.data() + at, strnlen(desc.data() + at, 11));
        f.type = char(Upper1251(desc[at + 11]));
        f.length = uint8_t(desc[at + 16]);
        f.decimals = uint8_t(desc[at + 17]);
        fields->push_back(f);
        // m_offsets runs parallel to the fields: lengths 10 and 8 give offsets 1 and 11, with 19
        // as the end.
        m_offsets.push_back(offset);
        offset += f.length;
    }
    m_fields = fields;
    // Fields reaching past the record would break the slicing in Decode and Encode. Fewer bytes
    // than the record has are accepted.
    if (m_fields->empty() || offset > m_recordLength) {
        error = bad;
        return false;
    }
    return true;
}

// With duplicate names the first field wins. The -1 for a missing field may go straight into
// DecodeFields, which gives NULL for it.
int CDbfTable::FindField(std::string_view name) const {
    for (size_t i = 0; i < Fields().size(); ++i)
        if (EqualsNoCase1251(Fields()[i].name, name)) return int(i);
    return -1;
}

// The lock is shared, so readers do not hold each other up and wait only for a writer of the
// header. It is gone on return, so the count may be outdated by then.
bool CDbfTable::RecordCount(uint32_t& count, DbfError& error) {
    RangeLock lock(m_fd.Get(), 0, kHeaderLockLength);
    if (!lock.Acquire(F_RDLCK, LockWait())) {
        error = {"HYT00", Format("Таблица '%s' занята другой программой", m_name.c_str())};
        return false;
    }
    return CountUnlocked(count, error);
}

// The caller holds the header lock.
bool CDbfTable::CountUnlocked(uint32_t& count, DbfError& error) const {
    unsigned char bytes[4];
    struct stat st {};
    if (!PreadAll(m_fd.Get(), reinterpret_cast<char*>(bytes), 4, 4) || ::fstat(m_fd.Get(), &st) != 0) {
        error = IoError("Не удалось прочитать файл");
        return false;
    }
    // A file shorter than its header says is one still being written or cut off: taking the
    // records it holds would take part of it. (A missing end-of-file byte is no shortage.) One
    // longer by whole records is read whole or not at all, unless it grows while read.
    const off_t whole = st.st_size > m_headerLength ? (st.st_size - m_headerLength) / m_recordLength : 0;
    const uint32_t header = GetLe(bytes, 4);
    // With a header of 97 bytes and records of 19, a file of 155 bytes holds (155 - 97) / 19 = 3
    // whole records, the last byte being the end mark. A header count of 4 is refused, and one of
    // 2 passes only for a growing table.
    if (off_t(header) > whole || (off_t(header) < whole && !m_growing)) {
        error = {"HY000", Format("Файл '%s' %s, чем указано в заголовке: записей в заголовке %u, полных записей в файле %lld",
                                 m_name.c_str(), off_t(header) > whole ? "короче" : "длиннее", header,
                                 static_cast<long long>(whole))};
        return false;
    }
    // The header's count is given, not the number of records found: in a growing file those beyond
    // it are not yet announced.
    count = header;
    return true;
}

// Takes no lock; the caller holds the record's. A record cut off by the end of the file is an
// error, not a short result.
bool CDbfTable::ReadRaw(uint32_t index, std::string& raw, DbfError& error) const {
    raw.assign(m_recordLength, ' ');
    if (!PreadAll(m_fd.Get(), raw.data(), raw.size(), RecordOffset(index))) {
        error = IoError("Не удалось прочитать файл");
        return false;
    }
    return true;
}

bool CDbfTable::WriteRaw(off_t offset, std::string_view bytes, DbfError& error) const {
    if (!m_writable) {
        error = {"HY000", Format("Таблица '%s' открыта только для чтения", m_name.c_str())};
        return false;
    }
    if (!PwriteAll(m_fd.Get(), bytes.data(), bytes.size(), offset)) {
        error = IoError("Не удалось записать файл");
        return false;
    }
    return true;
}

bool CDbfTable::Read(uint32_t index, std::vector<DbfValue>& values, bool& deleted, DbfError& error,
                     std::vector<std::string>* texts) {
    // index is not compared with the record count here; a read beyond the end of the file fails in
    // ReadRaw.
    RangeLock lock(m_fd.Get(), RecordOffset(index), m_recordLength);
    if (!lock.Acquire(F_RDLCK, LockWait())) {
        error = {"HYT00", Format("Запись %u таблицы '%s' заблокирована другой программой", index + 1, m_name.c_str())};
        return false;
    }
    std::string raw;
    if (!ReadRaw(index, raw, error)) return false;
    DecodeRecord(raw, values, deleted, texts);
    return true;
}

bool CDbfTable::ReadBlock(uint32_t first, uint32_t count, std::string& raw, DbfError& error) {
    // Widened before multiplying, as 70 million records of 100 bytes exceed 32 bits. A count of 0
    // would give the lock length 0, which reaches to the end of the file.
    const size_t bytes = size_t(count) * m_recordLength;
    RangeLock lock(m_fd.Get(), RecordOffset(first), off_t(bytes));
    if (!lock.Acquire(F_RDLCK, std::chrono::milliseconds(0))) {
        // An empty error with a false result means that the block could not be locked right now,
        // not that reading failed. The caller can then take the records one by one with Read,
        // which waits.
        error = {};
        return false;
    }
    raw.resize(bytes);
    if (!PreadAll(m_fd.Get(), raw.data(), bytes, RecordOffset(first))) {
        error = IoError("Не удалось прочитать файл");
        return false;
    }
    return true;
}

void CDbfTable::DecodeRecord(std::string_view raw, std::vector<DbfValue>& values, bool& deleted,
                             std::vector<std::string>* texts) const {
    deleted = raw[0] == '*';
    Decode(raw, values);
    if (!texts) return;
    // Each field as a text field reads (see DecodeField), into the strings of the record before.
    const auto& fields = Fields();
    texts->resize(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        std::string& text = (*texts)[i];
        // These texts were already trimmed and converted by DecodeField, so they are copied and
        // skip the conversion at the end of the loop, which would garble them.
        if (auto* s = std::get_if<std::string>(&values[i]); s && fields[i].type == 'C') {
            text = *s;
            continue;
        }
        // Taken from the raw bytes, so that a value its type could not take can still be shown.
        // For a number field of zero bytes only, the search gives npos, and npos + 1 is 0, hence
        // an empty text.
        const std::string_view bytes = raw.substr(m_offsets[i], fields[i].length);
        // A number's trailing blanks are no padding (DbfNumberText): kept, a message shows them.
        if (fields[i].type == 'N' || fields[i].type == 'F')
            text.assign(bytes.substr(0, bytes.find_last_not_of('\0') + 1));
        else
            text.assign(TrimRight(bytes));
        if (m_codePage == 866) Cp866ToCp1251InPlace(text);
    }
}

// The values follow the order of the given indexes, not that of the table, and a negative index
// gives NULL. The deletion flag is not looked at.
void CDbfTable::DecodeFields(std::string_view record, std::span<const int> fields,
                             std::vector<DbfValue>& values) const {
    values.clear();
    values.reserve(fields.size());
    const auto& all = Fields();
    for (int i : fields)
        values.push_back(i < 0 ? DbfValue{}
                               : DecodeField(all[size_t(i)], record.substr(m_offsets[size_t(i)], all[size_t(i)].length)));
}

bool CDbfTable::Append(const std::vector<DbfValue>& values, DbfError& error, std::vector<DbfOverflow>* overflowed) {
    // A file the server fills is its own: one with another name (a hard link swapped in under
    // its name) is a file elsewhere, never written through.
    struct stat st {};
    if (::fstat(m_fd.Get(), &st) != 0 || st.st_nlink > 1) {
        error = {"HY000", Format("Файл '%s' имеет другие имена: запись в него не выполняется", m_name.c_str())};
        return false;
    }
    std::string record;
    // Encoded before the lock is taken, so a value that does not fit leaves the file alone and
    // others wait no longer than the writing takes.
    if (!Encode(values, ' ', record, error, overflowed)) return false;
    RangeLock lock(m_fd.Get(), 0, kHeaderLockLength);
    if (!lock.Acquire(F_WRLCK, LockWait())) {
        error = {"HYT00", Format("Таблица '%s' занята другой программой", m_name.c_str())};
        return false;
    }
    // The count as it is now: another program may have appended since we opened the file.
    uint32_t count = 0;
    if (!CountUnlocked(count, error)) return false;
    record += kEndOfFile;
    // The record goes in before the count, so a program that reads without locking does not find a
    // count that includes a record not yet there.
    if (!WriteRaw(RecordOffset(count), record, error)) return false;
    std::string stamp(7, '\0');   // bytes 1..7: date of the last update, record count
    const DbfDate today = Today();
    stamp[0] = char(today.year - 1900);
    stamp[1] = char(today.month);
    stamp[2] = char(today.day);
    // The text starts at file byte 1, so position 3 in it is byte 4, where CountUnlocked reads the
    // count.
    PutLe32(stamp, 3, count + 1);
    return WriteRaw(1, stamp, error);
}

bool CDbfTable::Modify(const Change& change, long& changed, DbfError& error) {
    changed = 0;
    uint32_t count = 0;
    // Records appended after this point are not visited, as the header lock is released again on
    // return.
    if (!RecordCount(count, error)) return false;
    // Every record to change stays locked until all of them are ready, so a record that cannot
    // be had (or a value that does not fit) leaves the table as it was.
    struct Pending {
        uint32_t index;
        std::string raw;
        std::unique_ptr<RangeLock> lock;
    };
    std::vector<Pending> pending;
    for (uint32_t i = 0; i < count; ++i) {
        auto lock = std::make_unique<RangeLock>(m_fd.Get(), RecordOffset(i), m_recordLength);
        if (!lock->Acquire(F_WRLCK, LockWait())) {
            error = {"HYT00", Format("Запись %u таблицы '%s' заблокирована другой программой", i + 1, m_name.c_str())};
            return false;
        }
        std::string raw;
        if (!ReadRaw(i, raw, error)) return false;
        std::vector<DbfValue> values;
        Decode(raw, values);
        const std::vector<DbfValue> before = values;
        // Records marked as deleted are offered to change as well. It gets the flag and decides
        // whether to pass them over, and it can set or clear the mark.
        bool deleted = raw[0] == '*';
        // Moving on destroys the lock, so records that change does not want are held only while
        // they are looked at.
        if (!change(values, deleted)) continue;
        std::string updated;
        if (!EncodeChanges(raw, before, values, deleted, updated, error)) return false;
        // An empty text marks a record whose bytes came out the same: it is counted but not
        // written. It cannot be mistaken for a record, since ParseHeader demands at least 2 bytes.
        // If five are taken and two already hold the values, three are written and changed is 5.
        pending.push_back({i, updated == raw ? std::string() : std::move(updated), std::move(lock)});
    }
    for (const auto& p : pending)
        if (!p.raw.empty() && !WriteRaw(RecordOffset(p.index), p.raw, error)) return false;
    changed = long(pending.size());
    return true;
}

bool CDbfTable::ModifyRecord(uint32_t index, const Change& change, bool& changed, DbfError& error) {
    changed = false;
    uint32_t count = 0;
    if (!RecordCount(count, error)) return false;
    // A record that is not there is no failure: the result is true with changed left false.
    if (index >= count) return true;
    RangeLock lock(m_fd.Get(), RecordOffset(index), m_recordLength);
    if (!lock.Acquire(F_WRLCK, LockWait())) {
        error = {"HYT00", Format("Запись %u таблицы '%s' заблокирована другой программой", index + 1, m_name.c_str())};
        return false;
    }
    // Read under the exclusive lock, so change judges the record as it is now and nobody can alter
    // it before the write.
    std::string raw;
    if (!ReadRaw(index, raw, error)) return false;
    std::vector<DbfValue> values;
    Decode(raw, values);
    const std::vector<DbfValue> before = values;
    bool deleted = raw[0] == '*';
    if (!change(values, deleted)) return true;
    std::string updated;
    if (!EncodeChanges(raw, before, values, deleted, updated, error)) return false;
    if (updated != raw && !WriteRaw(RecordOffset(index), updated, error)) return false;
    changed = true;
    return true;
}

bool CDbfTable::Encode(const std::vector<DbfValue>& values, char flag, std::string& raw, DbfError& error,
                       std::vector<DbfOverflow>* overflowed) const {
    // Bytes of the record that belong to no field stay blank. Missing values at the end of the
    // list are stored as empty.
    raw.assign(m_recordLength, ' ');
    raw[0] = flag;
    const auto& fields = Fields();
    for (size_t i = 0; i < fields.size(); ++i) {
        std::string bytes;
        if (!EncodeField(fields[i], i < values.size() ? values[i] : DbfValue{}, bytes, error, overflowed))
            return false;
        // EncodeField gives exactly the field's length, so the replacement does not shift the
        // fields behind it.
        raw.replace(m_offsets[i], bytes.size(), bytes);
    }
    return true;
}

bool CDbfTable::EncodeChanges(std::string_view raw, const std::vector<DbfValue>& before,
                              const std::vector<DbfValue>& after, bool deleted, std::string& out, DbfError& error) const {
    // Starts from the old bytes, so whatever is not set on purpose survives, including bytes that
    // belong to no field.
    out.assign(raw);
    out[0] = deleted ? '*' : ' ';
    const auto& fields = Fields();
    for (size_t i = 0; i < fields.size(); ++i) {
        const DbfValue& value = i < after.size() ? after[i] : DbfValue{};
        // An unchanged value is not encoded again. A number that could not be read is NULL before
        // and after, and its bytes stay as they were instead of turning into blanks.
        if (i < before.size() && before[i] == value) continue;
        std::string bytes;
        // No overflow list is passed, so a number too wide for its field fails the update instead
        // of being stored as asterisks.
        if (!EncodeField(fields[i], value, bytes, error)) return false;
        out.replace(m_offsets[i], bytes.size(), bytes);
    }
    return true;
}

void CDbfTable::Decode(std::string_view raw, std::vector<DbfValue>& values) const {
    values.clear();
    const auto& fields = Fields();
    values.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i)
        values.push_back(DecodeField(fields[i], raw.substr(m_offsets[i], fields[i].length)));
}

namespace {

bool EncodeNumber(const DbfField& f, double v, std::string& out, DbfError& error,
                  std::vector<DbfOverflow>* overflowed) {
    // Aligned to the right in the field's width, and longer when the digits need it. With length 6
    // and two decimals 12.5 gives " 12.50", while 12345.6 gives the 8 characters "12345.60" and
    // does not fit.
    std::string s = Format("%*.*f", int(f.length), int(f.decimals), v);
    // A small negative number rounds to a zero with a sign: -0.001 with two decimals prints as
    // "-0.00". Text made of these characters only is a zero and is printed again without the sign.
    if (s.find_first_not_of(" -0.") == std::string::npos)   // no "-0.00"
        s = Format("%*.*f", int(f.length), int(f.decimals), 0.0);
    if (s.size() > f.length && overflowed) {
        // What dBASE itself writes for a number too wide for its field.
        out.assign(f.length, '*');
        overflowed->push_back({f.name, NumberText(v)});
        return true;
    }
    if (s.size() > f.length) {
        error = {"22003", Format("Значение %s не помещается в поле %s", NumberText(v).c_str(), f.name.c_str())};
        return false;
    }
    out = s;
    return true;
}

DbfError BadValue(const DbfField& f) {
    return {"22018", Format("Неверное значение для поля %s", f.name.c_str())};
}

}  // namespace

bool CDbfTable::EncodeField(const DbfField& f, const DbfValue& v, std::string& out, DbfError& error,
                            std::vector<DbfOverflow>* overflowed) const {
    // Blanks are the stored form of an empty value, so the early returns below that leave out as
    // it is write NULL.
    out.assign(f.length, ' ');
    if (std::holds_alternative<std::monostate>(v)) return true;
    switch (f.type) {
    case 'C': {
        std::string text;
        if (auto* s = std::get_if<std::string>(&v)) text = *s;
        else if (auto* d = std::get_if<double>(&v)) text = NumberText(*d);
        else if (auto* b = std::get_if<bool>(&v)) text = *b ? "T" : "F";
        else if (auto* dt = std::get_if<DbfDate>(&v)) text = Format("%04d%02d%02d", dt->year, dt->month, dt->day);
        // Converted before the cut, so that the length is measured in the bytes that go into the
        // file.
        if (m_codePage == 866) text = Cp1251ToCp866(text);
        // Text that is too long is shortened without an error, unlike a number, which is refused
        // or listed as an overflow.
        text = std::string(CutTo(text, f.length));
        out.replace(0, text.size(), text);
        return true;
    }
    case 'N':
    case 'F': {
        std::optional<double> n;
        if (auto* d = std::get_if<double>(&v)) n = *d;
        else if (auto* b = std::get_if<bool>(&v)) n = *b ? 1 : 0;
        else if (auto* s = std::get_if<std::string>(&v)) {
            if (Trim(*s).empty()) return true;
            n = ParseNumber(*s);
        }
        // Infinity and NaN are refused too, as they would be printed as letters.
        if (!n || !std::isfinite(*n)) {
            error = BadValue(f);
            return false;
        }
        return EncodeNumber(f, *n, out, error, overflowed);
    }
    case 'D': {
        std::optional<DbfDate> d;
        if (auto* dt = std::get_if<DbfDate>(&v)) {
            if (dt->year == 0) return true;   // no date
            if (ValidDate(*dt)) d = *dt;
        } else if (auto* s = std::get_if<std::string>(&v)) {
            if (Trim(*s).empty()) return true;
            d = ParseDate(*s);
        }
        // A date needs eight bytes. In a longer field the rest stays blank.
        if (!d || f.length < 8) {
            error = BadValue(f);
            return false;
        }
        out.replace(0, 8, Format("%04d%02d%02d", d->year, d->month, d->day));
        return true;
    }
    case 'L': {
        std::optional<bool> b;
        if (auto* x = std::get_if<bool>(&v)) b = *x;
        else if (auto* d = std::get_if<double>(&v)) b = *d != 0;
        else if (auto* s = std::get_if<std::string>(&v)) {
            std::string_view t = Trim(*s);
            if (t.empty()) return true;
            if (t == "T" || t == "t" || t == "Y" || t == "y" || t == "1") b = true;
            else if (t == "F" || t == "f" || t == "N" || t == "n" || t == "0") b = false;
        }
        // A text that is neither of the accepted forms, such as "yes", leaves b unset and is
        // refused instead of being taken for false.
        if (!b || f.length < 1) {
            error = BadValue(f);
            return false;
        }
        out[0] = *b ? 'T' : 'F';
        return true;
    }
    default:
        // A type we do not interpret keeps its raw bytes.
        if (auto* s = std::get_if<std::string>(&v)) out.replace(0, std::min(s->size(), out.size()), CutTo(*s, f.length));
        return true;
    }
}

DbfValue CDbfTable::DecodeField(const DbfField& f, std::string_view raw) const {
    switch (f.type) {
    case 'C': {
        // A blank text field is read as an empty string, not as NULL, so a NULL written to it
        // comes back as "".
        std::string text(TrimRight(raw));
        if (m_codePage == 866) Cp866ToCp1251InPlace(text);
        return text;
    }
    case 'N':
    case 'F':
        // Blank or unreadable contents both give NULL here; RawText of the row still shows what
        // was there.
        if (auto n = DbfNumberValue(f, DbfNumberText(raw))) return *n;
        return {};
    case 'D':
        if (auto d = ParseDate(raw)) return *d;
        return {};
    case 'L':
        // strchr also finds the zero byte that ends its string, so without the test of raw[0] a
        // zeroed field would count as true.
        if (!raw.empty() && std::strchr("TtYy", raw[0]) && raw[0]) return true;
        if (!raw.empty() && std::strchr("FfNn", raw[0]) && raw[0]) return false;
        return {};
    default:
        // Handed on without trimming or conversion, so that EncodeField can put the same bytes
        // back.
        return std::string(raw);
    }
}
