/*
 * Writes time-stamped lines to the process's one log file and lets a thread hold its own lines
 * back for a while. WriteLog, LogPrint and WriteLogSystemError offer the text to the thread's
 * innermost CLogCapture first; what it does not take goes to g_logger, whose methods end in
 * AppendLocked. g_loggerMutex guards the pointer and is taken before the logger's own m_mutex,
 * which guards the file and the repeat table. Text is code page 1251 in memory and becomes UTF-8
 * on its way to the file.
 */
#include "common/logger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"

namespace {
std::mutex g_loggerMutex;
std::unique_ptr<CLogger> g_logger;
// The innermost capture of this thread; each capture remembers the one outside it, so they form a
// chain.
thread_local CLogCapture* t_capture = nullptr;

// `written` (when given) counts what reached the file, also when the rest did not.
bool WriteAll(int fd, const char* p, size_t n, size_t* written = nullptr) {
    if (written) *written = 0;
    while (n > 0) {
        // A write may take only part of the bytes; the loop goes on with the rest. On failure
        // errno is left as write set it, and AppendLocked reports it.
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
        if (written) *written += size_t(w);
    }
    return true;
}

// "dd.mm.yy hh:mm:ss ": how every line the logger writes begins.
bool StartsWithStamp(std::string_view text) {
    // A '0' stands for any digit and other characters for themselves. The shape must stay in step
    // with TimeStamp, or LogFileProblem would refuse the server's own logs.
    static constexpr std::string_view kShape = "00.00.00 00:00:00 ";
    if (text.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
    }
    return true;
}

// The log tells of the shop's work: owner and group only.
int OpenAppend(const std::string& path) {
    // The mode applies only when the file is created here; an existing file keeps its own.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}
}  // namespace

// A file that cannot be opened leaves m_fd at -1: the object exists, IsOpen tells false and lines
// are dropped. A log already past kRotateSize is rotated at once.
CLogger::CLogger(const std::string& path) : m_path(CutTo(path, 259)) {
    m_fd = OpenAppend(FilePath());
    if (m_fd < 0) return;
    struct stat st{};
    if (::fstat(m_fd, &st) == 0 && st.st_size > kRotateSize) {
        std::lock_guard lock(m_mutex);
        RotateLocked();
    }
}

CLogger::~CLogger() {
    if (m_fd >= 0) ::close(m_fd);
}

bool CLogger::IsOpen() const {
    // Rotation sets m_fd to -1 for a moment; the lock keeps that from being seen as a closed log.
    std::lock_guard lock(m_mutex);
    return m_fd >= 0;
}

std::string CLogger::FilePath() const { return Cp1251ToUtf8(m_path); }

std::string CLogger::OldPath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    // A dot in a folder's name is not an extension: "/a.d/log" becomes "/a.d/log.old", while
    // "/a.d/x.log" becomes "/a.d/x.old".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".old";
    return path.substr(0, dot) + ".old";
}

std::string CLogger::TimeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    // The year is cut to its last digits: 2025 % 1000 = 25.
    std::snprintf(buf, sizeof buf, "%02u.%02u.%02u %02u:%02u:%02u ", unsigned(tm.tm_mday), unsigned(tm.tm_mon + 1),
                  unsigned((tm.tm_year + 1900) % 1000), unsigned(tm.tm_hour), unsigned(tm.tm_min),
                  unsigned(tm.tm_sec));
    return buf;
}

bool CLogger::Rotate() {
    std::lock_guard lock(m_mutex);
    return RotateLocked();
}

// Appends the whole log to the .old file, deletes the log and starts a new one, so .old gathers
// the text of successive rotations. The caller holds m_mutex. When the new file cannot be opened,
// m_fd stays -1 and later lines are dropped.
bool CLogger::RotateLocked() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    const std::string log = FilePath();
    int old = OpenAppend(OldPath(log));
    if (old >= 0) {
        // Opened anew for reading, since the log's own descriptor is write-only.
        int in = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
        if (in >= 0) {
            char block[4096];
            for (;;) {
                ssize_t r = ::read(in, block, sizeof block);
                if (r <= 0 || !WriteAll(old, block, size_t(r))) break;
            }
            ::close(in);
        }
        ::close(old);
    }
    ::unlink(log.c_str());
    m_fd = OpenAppend(log);
    return m_fd >= 0;
}

// The caller holds m_mutex. The size is checked before the line is written, so a log may pass
// kRotateSize by its last line.
void CLogger::AppendLocked(const std::string& line8, bool mayRotate) {
    if (m_fd < 0) return;
    struct stat st{};
    if (mayRotate && ::fstat(m_fd, &st) == 0 && st.st_size > kRotateSize && !RotateLocked()) return;
    std::string utf8 = Cp1251ToUtf8(line8);
    // An earlier write broke off in mid-line; the break makes this line start on its own.
    if (m_lineCut) utf8.insert(0, "\r\n");
    size_t written = 0;
    if (WriteAll(m_fd, utf8.data(), utf8.size(), &written)) {
        m_lineCut = false;
        m_failureTold = false;
        return;
    }
    // Saved at once, because the calls below may change errno.
    const int error = errno;
    // Not cleared when nothing was written: a cut left by an earlier failure is still at the end
    // of the file.
    if (written > 0) m_lineCut = true;
    // Once for a run of failures (a full disk fails every line), not once per line.
    if (m_failureTold) return;
    m_failureTold = true;
    char buf[256];
    std::fprintf(stderr, "%s %s: %s\n", Cp1251ToUtf8("[Ravlen] Строка не записана целиком в лог-файл").c_str(),
                 FilePath().c_str(), strerror_r(error, buf, sizeof buf));
}

void CLogger::Write(const std::string& text) {
    std::string line = TimeStamp();
    line += text;
    line += "\r\n";
    std::lock_guard lock(m_mutex);
    AppendLocked(line);
}

void CLogger::VPrint(const char* fmt, va_list ap) {
    std::string stamp = TimeStamp();
    std::string message = VFormat(fmt, ap);
    // The designed 3000-byte line buffer: a message that does not fit leaves the stamp alone.
    bool fits = stamp.size() + message.size() + 2 < kLineBuffer;
    std::lock_guard lock(m_mutex);
    if (!fits) {
        // Goes straight to AppendLocked: LogPrint calls this holding g_loggerMutex, so WriteLog
        // would lock the same mutex again and hang. With a stamp of 18 bytes and a 3000-byte
        // buffer, a message of 2979 bytes still fits.
        AppendLocked(stamp + kCrtErrorText + "\r\n");
        message.clear();
    }
    AppendLocked(stamp + message + "\r\n");
}

void CLogger::Print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VPrint(fmt, ap);
    va_end(ap);
}

// The system's text ends the line before it: a rotation in between would part them and start
// a log with a line that has no time stamp.
void CLogger::WriteRaw(const std::string& text) {
    std::lock_guard lock(m_mutex);
    AppendLocked(text, false);
}

void SetLogger(std::unique_ptr<CLogger> logger) {
    std::lock_guard lock(g_loggerMutex);
    g_logger = std::move(logger);
}

std::unique_ptr<CLogger> TakeLogger() {
    std::lock_guard lock(g_loggerMutex);
    // Leaves g_logger null, so lines from other threads are dropped until SetLogger is called
    // again.
    return std::move(g_logger);
}

bool HasLogger() {
    std::lock_guard lock(g_loggerMutex);
    return g_logger && g_logger->IsOpen();
}

std::string LoggerPath() {
    std::lock_guard lock(g_loggerMutex);
    return g_logger ? g_logger->Path() : std::string();
}

// Captures nest like scopes: they must end on the thread that made them, the last one first, or
// t_capture would point to a destroyed object.
CLogCapture::CLogCapture(Mode mode) : m_mode(mode), m_outer(t_capture) { t_capture = this; }

// Lines still held at this point go with the object; Release has to come first if they are to
// reach the log.
CLogCapture::~CLogCapture() { t_capture = m_outer; }

// True means the text is held back and the caller must not write it; false leaves the writing to
// the caller. A Kept capture inside a Held one records the text and still returns true, as the
// outer one holds it.
bool CLogCapture::Take(Kind kind, std::string text) {
    if (m_mode == Mode::Held) {
        m_lines.push_back({kind, std::move(text)});
        return true;
    }
    m_lines.push_back({kind, text});
    // Written as without this capture: an outer one may still hold it back.
    return m_outer && m_outer->Take(kind, std::move(text));
}

std::string CLogCapture::Text() const {
    std::string text;
    // Raw text brings its own line end from WriteLogSystemError; the other kinds are held without
    // one.
    for (const Held& h : m_lines) text += h.text + (h.kind == Kind::Raw ? "" : "\n");
    return text;
}

// Held lines get their time stamp now, when they are written, not when they were taken.
void CLogCapture::Release() {
    std::vector<Held> lines = std::move(m_lines);
    m_lines.clear();
    if (m_mode == Mode::Kept) return;   // written already
    // Written as the thread would have written them without this capture.
    CLogCapture* const self = t_capture;
    // Without this step WriteLog and LogPrint below would hand the lines back to this capture.
    t_capture = m_outer;
    for (const Held& h : lines) {
        if (h.kind == Kind::Raw) {
            std::lock_guard lock(g_loggerMutex);
            if (g_logger) g_logger->WriteRaw(h.text);
        } else if (h.kind == Kind::Printed) {
            // Passed as an argument, since a '%' in the finished text must not be read as a
            // format. Going through LogPrint also keeps the length limit that WriteLog does not
            // have.
            LogPrint("%s", h.text.c_str());
        } else {
            WriteLog(h.text);
        }
    }
    t_capture = self;
}

bool CLogger::ClientLineDue(const std::string& text, std::chrono::milliseconds repeat) {
    // Texts remembered at most: past it, a text not yet told waits until old ones are forgotten,
    // so that a client naming ever other devices cannot fill the memory either.
    constexpr size_t kKept = 4096;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    auto told = m_clientLines.find(text);
    if (told != m_clientLines.end()) {
        // A refused line does not move the time on: with a repeat of 60 s, a line told at 0 s is
        // refused at 20 s and 59 s and due again at 60 s.
        if (now - told->second < repeat) return false;
        told->second = now;
        return true;
    }
    if (m_clientLines.size() >= kKept) {
        // Entries older than the repeat time would be due anyway, so forgetting them changes no
        // answer.
        std::erase_if(m_clientLines, [&](const auto& line) { return now - line.second >= repeat; });
        if (m_clientLines.size() >= kKept) return false;
    }
    m_clientLines.emplace(text, now);
    return true;
}

void LogClientCaused(const std::string& line) {
    const auto repeat = Timeout("log.repeat", std::chrono::minutes(1));
    {
        // The lock ends with this block because WriteLog takes the same mutex. Without a logger
        // the line is dropped before a capture could see it.
        std::lock_guard lock(g_loggerMutex);
        if (!g_logger || !g_logger->ClientLineDue(line, repeat)) return;
    }
    WriteLog(line);
}

// A null text is logged as an empty one: a line with only its stamp.
void WriteLog(const char* text) {
    if (t_capture && t_capture->Take(CLogCapture::Kind::Line, text ? text : "")) return;
    std::lock_guard lock(g_loggerMutex);
    if (g_logger) g_logger->Write(text ? text : "");
}

void LogPrint(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (t_capture) {
        // Formatted once and kept as text, because the arguments cannot be read a second time if
        // the capture leaves the writing to this function.
        std::string text = VFormat(fmt, ap);
        va_end(ap);
        if (t_capture->Take(CLogCapture::Kind::Printed, text)) return;
        std::lock_guard lock(g_loggerMutex);
        if (g_logger) g_logger->Print("%s", text.c_str());
        return;
    }
    std::lock_guard lock(g_loggerMutex);
    if (g_logger) g_logger->VPrint(fmt, ap);
    va_end(ap);
}

// Writes the text without a stamp, so the caller's own message should be logged just before it.
void WriteLogSystemError(int errnoValue) {
    char buf[256];
    const char* msg = strerror_r(errnoValue, buf, sizeof buf);
    if (t_capture && t_capture->Take(CLogCapture::Kind::Raw, std::string(msg) + "\r\n")) return;
    std::lock_guard lock(g_loggerMutex);
    if (!g_logger) return;
    g_logger->WriteRaw(std::string(msg) + "\r\n");
}

// Returns an empty string when the file may serve as the log, otherwise the message to show. A new
// or empty file is accepted; one with content must begin with the logger's time stamp, since the
// logger would append to it and delete it on rotation.
std::string LogFileProblem(const std::string& path8) {
    namespace fs = std::filesystem;
    // Resolves "." and ".." by text alone: with the log folder L, "L/sub/../a.log" passes as
    // "L/a.log", while "L/sub/a.log" is refused.
    const fs::path path = fs::path(Cp1251ToUtf8(path8)).lexically_normal();
    const fs::path folder = fs::path(RavlenLogDir()).lexically_normal();
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || path.parent_path() != folder)
        return Format("Значение LogFile: лог-файл %s должен лежать в папке %s", path8.c_str(),
                      Utf8ToCp1251(folder.string()).c_str());
    // Rotation would otherwise copy the file onto its own end, reading back what it had just
    // added.
    if (CLogger::OldPath(path.string()) == path.string())
        return "Значение LogFile: имя с расширением .old занято копией лога";
    // Built before lstat so that nothing comes between that call and the look at errno.
    const std::string refused = Format("Значение LogFile: файл %s не является лог-файлом сервера", path8.c_str());
    struct stat st {};
    // lstat does not follow a link, so a link counts as no regular file and is refused.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : refused;
    if (!S_ISREG(st.st_mode)) return refused;
    if (st.st_size == 0) return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refused;
    char head[32];
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    return n > 0 && StartsWithStamp(std::string_view(head, size_t(n))) ? std::string() : refused;
}

const char* const kCrtErrorText =
    "[Ravlen] Ошибка CRT Runtime. Неверные параметры функции или переполнение буфера.";

bool VFormatBounded(std::string& out, size_t cap, const char* fmt, va_list ap) {
    std::string s = VFormat(fmt, ap);
    // cap includes the terminating zero, as for a char buffer: cap 10 takes 9 characters. Longer
    // text is not shortened; out is emptied and the error line logged.
    if (cap == 0 || s.size() >= cap) {
        out.clear();
        WriteLog(kCrtErrorText);
        return false;
    }
    out = std::move(s);
    return true;
}

bool FormatBounded(std::string& out, size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool ok = VFormatBounded(out, cap, fmt, ap);
    va_end(ap);
    return ok;
}
