/*
 * Creates a pseudo-terminal pair and matches the bytes read from the master with records the
 * port's side appends to a file, one per write, giving byte count, parity, baud rate and time.
 * Bytes and records are matched purely by order and count, so what is read must be passed on once
 * and in reading order, to either BySettings or WrittenAt, as both consume records. When the two
 * can no longer be matched, the records are thrown away and matching starts afresh with later
 * bytes. m_recordLock guards this state.
 */
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/test_scale.h"

#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sim {
namespace {

// The folder of the ports' records: the one the environment names (a test run's own), else one
// of this process, named in the environment for the servers it starts.
std::string RecordFolder() {
    // Worked out once per process, so all pairs share one folder and the variable is set before
    // the first pair is complete. An empty variable counts as unset.
    static std::once_flag once;
    static std::string folder;
    std::call_once(once, [] {
        if (const char* named = ::getenv(kLineRecordsVariable); named && *named) {
            folder = named;
        } else {
            const char* tmp = ::getenv("TMPDIR");
            folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/ravlen-lines-" + std::to_string(::getpid());
            ::setenv(kLineRecordsVariable, folder.c_str(), 1);
            // The process's own folder goes with it (each pair removes its file first).
            if (::mkdir(folder.c_str(), 0700) == 0) std::atexit([] { ::rmdir(folder.c_str()); });
        }
        ::mkdir(folder.c_str(), 0700);
    });
    return folder;
}

// The same four cases SlaveParity reads from the terminal flags, so parities from records and from
// the live settings compare directly. Every other code falls to NoneOrEven.
PtyParity ParityOfCode(uint8_t code) {
    switch (code) {
    case 1: return PtyParity::Odd;
    case 3: return PtyParity::Mark;
    case 4: return PtyParity::Space;
    default: return PtyParity::NoneOrEven;
    }
}

}  // namespace

PtyPair::RecordFile::RecordFile(const std::string& slavePath) : m_path(LineRecordPath(RecordFolder(), slavePath)) {
    // A file left by a pair of an ended process with the same slave number is not ours.
    ::unlink(m_path.c_str());
    // O_EXCL accepts only a file created here, and O_NOFOLLOW refuses a symbolic link in its
    // place. On failure the path is cleared so that the destructor does not remove a file this
    // object did not make.
    m_fd.Reset(::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!m_fd) m_path.clear();
}

PtyPair::RecordFile::~RecordFile() {
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

PtyPair::RecordFile& PtyPair::RecordFile::operator=(RecordFile&& other) noexcept {
    if (this == &other) return *this;
    if (!m_path.empty()) ::unlink(m_path.c_str());
    // The source must end with an empty path, or its destructor would unlink the file that now
    // belongs here.
    m_path = std::exchange(other.m_path, {});
    m_fd = std::move(other.m_fd);
    m_text = std::move(other.m_text);
    m_records = std::move(other.m_records);
    return *this;
}

// The descriptor keeps its offset, so a read of 0 bytes means caught up for now and a later call
// finds what was appended since. Debt is paid from the front: with 5 bytes owed and records of 3
// and 4, the first goes whole, the second gives 2 and keeps 2.
bool PtyPair::RecordFile::ReadMore() {
    char buffer[512];
    const ssize_t n = ::read(m_fd.Get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    m_text.append(buffer, size_t(n));
    ParseLineRecords(m_text, m_records);
    if (!m_records.empty()) m_seen = true;
    // Records of bytes that were read before any record came are spent on them.
    while (m_owed > 0 && !m_records.empty()) m_owed -= Take(m_owed).count;
    return true;
}

bool PtyPair::RecordFile::Seen() {
    while (ReadMore()) {
    }
    return m_seen;
}

// True once the waiting records add up to at least count bytes. It sleeps only when the file has
// nothing new, and on false the records gathered so far stay, which is why callers then call Skip.
bool PtyPair::RecordFile::Cover(size_t count) {
    // The port appends its record right after the write, so it is there or about to be.
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(5));
    for (;;) {
        size_t have = 0;
        for (const LineRecord& r : m_records) have += r.count;
        if (have >= count) return true;
        if (ReadMore()) continue;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// There must be a record waiting. Asked for 4 bytes of a 10-byte record, it returns a copy with
// count 4 and leaves 6 at the front; asked for more than the record has, it returns what there is,
// so callers loop.
LineRecord PtyPair::RecordFile::Take(size_t count) {
    LineRecord& front = m_records.front();
    LineRecord taken = front;
    taken.count = std::min(count, front.count);
    front.count -= taken.count;
    if (front.count == 0) m_records.pop_front();
    return taken;
}

// Drains the file before clearing, so that records already written for the dropped bytes are not
// later taken for new ones.
void PtyPair::RecordFile::Skip() {
    while (ReadMore()) {
    }
    m_text.clear();
    m_records.clear();
    m_owed = 0;
}

// Neighbouring records with equal settings merge: 3 and 5 bytes at 9600 followed by 2 at 19200,
// all of one parity, give runs of 8 and 2 bytes.
std::vector<PtyPair::Run> PtyPair::BySettings(const std::string& bytes) {
    std::vector<Run> runs;
    std::lock_guard lock(*m_recordLock);
    const auto add = [&runs](PtyParity parity, uint32_t baudRate, std::string piece) {
        if (!runs.empty() && runs.back().parity == parity && runs.back().baudRate == baudRate)
            runs.back().bytes += piece;
        else
            runs.push_back({parity, baudRate, std::move(piece)});
    };
    if (!m_record.Valid() || !m_record.Cover(bytes.size())) {
        // Without matching records, all the bytes get the parity the line has now, and baud rate 0
        // stands for unknown.
        m_record.Skip();
        add(SlaveParity(), 0, bytes);
        return runs;
    }
    for (size_t at = 0; at < bytes.size();) {
        const LineRecord taken = m_record.Take(bytes.size() - at);
        add(ParityOfCode(taken.parity), taken.baudRate, bytes.substr(at, taken.count));
        at += taken.count;
    }
    return runs;
}

std::vector<std::optional<PtyPair::TimePoint>> PtyPair::WrittenAt(const std::string& bytes) {
    std::vector<std::optional<TimePoint>> at(bytes.size());
    std::lock_guard lock(*m_recordLock);
    if (!m_record.Valid()) return at;
    // Asked before Cover, which would otherwise wait out its whole time limit on each read from a
    // port that writes no records. Once a record has been seen, this stays true.
    if (!m_record.Seen()) {
        // A port that keeps no record (or whose first one is still to come): unknown, and the
        // first records that come are of these bytes.
        m_record.Owe(bytes.size());
        return at;
    }
    if (!m_record.Cover(bytes.size())) {
        m_record.Skip();
        return at;
    }
    for (size_t i = 0; i < bytes.size();) {
        // One record's time goes to each byte it covers. It is taken as microseconds since the
        // epoch of TimePoint's clock, so the writer has to use that same clock; a time of 0 leaves
        // the entry empty.
        const LineRecord taken = m_record.Take(bytes.size() - i);
        for (size_t k = 0; k < taken.count; ++k, ++i)
            if (taken.writtenAt > 0)
                at[i] = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
                    std::chrono::microseconds(taken.writtenAt)));
    }
    return at;
}

// Joins runs that differ only in baud rate, which BySettings keeps apart.
std::vector<std::pair<PtyParity, std::string>> PtyPair::ByParity(const std::string& bytes) {
    std::vector<std::pair<PtyParity, std::string>> runs;
    for (Run& run : BySettings(bytes)) {
        if (!runs.empty() && runs.back().first == run.parity) runs.back().second += run.bytes;
        else runs.emplace_back(run.parity, std::move(run.bytes));
    }
    return runs;
}

PtyPair::PtyPair() {
    int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // Owned from here on, so the early return below closes it. The members are filled only after
    // every step has worked, which leaves a failed pair without master or slave path.
    ByteLink master(fd);
    char name[128];
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) return;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);  // no echo or line editing before the port sets its own mode
        ::tcsetattr(fd, TCSANOW, &t);
    }
    m_master = std::move(master);
    m_slavePath = name;
    m_record = RecordFile(m_slavePath);
}

// Opens the slave once and keeps it; further calls only confirm it. UnreadBySlave needs this
// descriptor and returns -1 without it, so that unknown differs from 0 unread.
bool PtyPair::WatchSlave() {
    if (!m_slave.Valid() && !m_slavePath.empty())
        m_slave.Reset(::open(m_slavePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return m_slave.Valid();
}

ByteLink PtyPair::OpenSlave() const {
    const int fd = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return ByteLink(fd);
}

int PtyPair::UnreadBySlave() const {
    int unread = -1;
    if (!m_slave.Valid() || ::ioctl(m_slave.Get(), TIOCINQ, &unread) != 0) return -1;
    return unread;
}

int PtyPair::UnreadByMaster() const {
    int unread = -1;
    if (!m_master.Valid() || ::ioctl(m_master.Fd(), TIOCINQ, &unread) != 0) return -1;
    return unread;
}

// The hangup makes every descriptor open on the slave useless, the watching one included, so that
// is closed and WatchSlave must be called again. The master is drained before the records are
// skipped, so both sides start empty together.
bool PtyPair::CutLine() {
    UniqueFd slave(::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave.Valid() || ::ioctl(slave.Get(), TIOCVHANGUP) != 0) return false;
    m_slave.Reset();
    m_master.ReadUntilQuiet(std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
    // What the port wrote before is gone, and its records with it.
    std::lock_guard lock(*m_recordLock);
    m_record.Skip();
    return true;
}

// Linux allows this hangup only to privileged processes, so it is tried on a throwaway pair.
bool PtyPair::CanCutLines() {
    PtyPair probe;
    return probe.Valid() && probe.CutLine();
}

termios PtyPair::SlaveTermios() const {
    termios t{};
    ::tcgetattr(m_master.Fd(), &t);
    return t;
}

// CMSPAR turns odd into mark and even into space. PARENB is not looked at, so none and even share
// one value.
PtyParity PtyPair::SlaveParity() const {
    const tcflag_t c = SlaveTermios().c_cflag;
    if (c & CMSPAR) return (c & PARODD) ? PtyParity::Mark : PtyParity::Space;
    return (c & PARODD) ? PtyParity::Odd : PtyParity::NoneOrEven;
}

}  // namespace sim
