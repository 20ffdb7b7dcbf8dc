#pragma once
// The server's log file: time-stamped lines appended by every thread, rotated into a ".old"
// companion when it grows past 40000 bytes. Texts given to it are 8-bit (code page 1251);
// the file on disk is UTF-8.
#include <chrono>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CLogger {
public:
    static constexpr long kRotateSize = 40000;
    static constexpr size_t kLineBuffer = 3000;

    // path: 8-bit text (the LogFile setting), cut to 259 bytes. The logger exists without a
    // file when the file cannot be opened.
    explicit CLogger(const std::string& path);
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    void Write(const std::string& text);
    void Print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void VPrint(const char* fmt, va_list ap);
    // Text written as it is, without a time stamp (system error messages carry their own end).
    void WriteRaw(const std::string& text);
    bool Rotate();

    // Whether a client-caused line of this text is due now (LogClientCaused); remembered when it is.
    bool ClientLineDue(const std::string& text, std::chrono::milliseconds repeat);

    bool IsOpen() const;
    const std::string& Path() const { return m_path; }   // 8-bit, as configured
    std::string FilePath() const;                          // the path on disk (UTF-8)
    static std::string OldPath(const std::string& path);  // "x/Ravlen.log" -> "x/Ravlen.old"

private:
    bool RotateLocked();
    void AppendLocked(const std::string& line8, bool mayRotate = true);
    static std::string TimeStamp();

    mutable std::mutex m_mutex;
    std::string m_path;
    int m_fd = -1;
    // A line was cut short: the next one starts on a line of its own.
    bool m_lineCut = false;
    // A failed line was told on standard error; set again only after a line went whole.
    bool m_failureTold = false;
    // When each client-caused text was last written to this log.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> m_clientLines;
};

// Why path8 (the LogFile setting, 8-bit) may not be the server's log, empty when it may; 8-bit
// text naming LogFile. The log lives in the log folder (RavlenLogDir()), under a name that does
// not rotate into itself, and a file already there must have been written as a log of this
// server: a regular file (no link), empty or starting with a log line's time stamp. So no client
// can have the server read out, append to or rotate away a file of its choice.
std::string LogFileProblem(const std::string& path8);

// The process's one logger; lines are dropped while there is none.
void SetLogger(std::unique_ptr<CLogger> logger);
std::unique_ptr<CLogger> TakeLogger();
bool HasLogger();
// Path (8-bit) of the open log, empty when none; for the log reader of the control server.
std::string LoggerPath();

// Holds back the log lines that the calling thread writes while it lives (WriteLog, LogPrint,
// WriteLogSystemError): Release() writes them, and what was not released is dropped. For work
// tried again and again, whose failure is told once rather than at every attempt.
// Kept: the lines are written at once as well, and only remembered (for a failure that must be
// told elsewhere too, such as on standard error).
class CLogCapture {
public:
    enum class Mode { Held, Kept };
    explicit CLogCapture(Mode mode = Mode::Held);
    ~CLogCapture();
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    // The texts held so far, one line each: what tells one failure from another.
    std::string Text() const;
    // Writes the lines held, in their order, and holds none any more.
    void Release();

    enum class Kind { Line, Printed, Raw };
    // A line the thread writes; true when it is held back (else it is to be written now).
    bool Take(Kind kind, std::string text);

private:
    struct Held {
        Kind kind;
        std::string text;
    };
    std::vector<Held> m_lines;
    Mode m_mode;
    CLogCapture* m_outer;
};

void WriteLog(const char* text);
inline void WriteLog(const std::string& text) { WriteLog(text.c_str()); }
// A line that a client's request causes (a device it names that is unknown or does not work, a
// setting it sends that is refused): the same text goes into the log at most once per
// "log.repeat" (designed 60000 ms), as a failure met at every pass does, so that a client
// repeating the request in a loop cannot turn the log over and push everything else out of it.
void LogClientCaused(const std::string& line);
void LogPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void WriteLogSystemError(int errnoValue);

// Bounded formatting keeps the designed fixed-buffer rule: a text that does not fit its buffer
// is not cut but fails (empty result), and the failure is logged, as the system's runtime did.
// Formats into at most cap bytes including the terminating zero of the designed buffer.
// Returns false, leaves out empty and logs the runtime error line when it does not fit.
bool FormatBounded(std::string& out, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool VFormatBounded(std::string& out, size_t cap, const char* fmt, va_list ap);

// The log line of a bounded call that did not fit.
extern const char* const kCrtErrorText;
