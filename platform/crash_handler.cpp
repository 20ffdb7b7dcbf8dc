/*
 * Turns a fatal signal into a small text file with a backtrace. InstallCrashHandler does
 * beforehand what a handler must not do: it stores the folder, works out the time zone offset,
 * loads the unwinder and registers the alternate stack. OnFatalSignal then reads only those
 * globals, builds the path and the header in Buf objects on its own stack, and raises the signal
 * again. SetCrashFolder can be called again later, since folder and offset reach the handler
 * through two atomics.
 */
#include "platform/crash_handler.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

// Everything the handler touches is prepared beforehand: it only formats into stack buffers and
// calls async-signal-safe functions (time, open, write, backtrace_symbols_fd, raise).

namespace {

constexpr size_t kFolderMax = 4096;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Two folder buffers so a change never leaves the handler reading a half-copied path.
char g_folders[2][kFolderMax];
// Index of the buffer the handler reads; SetCrashFolder writes only the other one and then
// switches this.
std::atomic<int> g_activeFolder{0};
std::atomic<long> g_utcOffset{0};  // seconds east of UTC, taken outside the handler

// The handler's frame alone takes over 9 KiB (two Buf objects of some 4 KiB each and 128 frame
// pointers), so shrink this with care.
alignas(16) char g_altStack[64 * 1024];  // lets a stack overflow still be reported

const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    }
    return "signal";
}

// Text builder without heap use. The content stays null-terminated after each Add, and text that
// does not fit is cut off silently.
class Buf {
public:
    void Add(const char* s) {
        while (*s && m_len + 1 < sizeof m_data) m_data[m_len++] = *s++;
        m_data[m_len] = 0;
    }
    // Digits come out lowest first and are reversed at the end. Shorter numbers are padded with
    // zeros, longer ones kept whole: 7 with two digits gives "07", 1970 gives "1970". digits must
    // stay below 24, the size of the local arrays.
    void AddNumber(unsigned long v, int digits) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = char('0' + v % 10);
            v /= 10;
        } while (v && n < 20);
        while (n < digits) tmp[n++] = '0';
        char out[24];
        for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
        out[n] = 0;
        Add(out);
    }
    const char* Str() const { return m_data; }
    size_t Len() const { return m_len; }

private:
    // The 64 bytes beyond the longest folder leave room for the "/" and the 19 characters of the
    // file name.
    char m_data[kFolderMax + 64] = {};
    size_t m_len = 0;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long z, unsigned& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its year. Day 0 of
    // 1970 becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year,
    // month index 10, hence 1 January 1970.
    z += 719468;
    // An era is 400 years or 146097 days; the subtraction makes the division round down for
    // negative days too.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned long doe = static_cast<unsigned long>(z - era * 146097);
    const unsigned long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned long mp = (5 * doy + 2) / 153;
    d = unsigned(doy - (153 * mp + 2) / 5 + 1);
    m = unsigned(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year before, so they need one year more.
    y = unsigned(long(yoe) + era * 400 + (m <= 2));
}

void AddFileName(Buf& path) {
    const long now = long(::time(nullptr)) + g_utcOffset.load();
    long days = now / 86400, secs = now % 86400;
    // The remainder of a negative time is negative: -1 becomes day -1, second 86399.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    unsigned y, m, d;
    CivilFromDays(days, y, m, d);
    path.AddNumber(y, 4);
    path.AddNumber(m, 2);
    path.AddNumber(d, 2);
    path.Add("_");
    path.AddNumber(static_cast<unsigned long>(secs / 3600), 2);
    path.AddNumber(static_cast<unsigned long>(secs / 60 % 60), 2);
    path.AddNumber(static_cast<unsigned long>(secs % 60), 2);
    path.Add(".dmp");
}

void WriteText(int fd, const Buf& b) {
    if (::write(fd, b.Str(), b.Len()) < 0) return;
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
    Buf path;
    path.Add(g_folders[g_activeFolder.load()]);
    // With an empty folder the name stays relative and the file goes to the current directory.
    if (path.Len()) path.Add("/");
    AddFileName(path);
    int fd = ::open(path.Str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd >= 0) {
        Buf head;
        head.Add("Ravlen: fatal signal ");
        head.AddNumber(unsigned(sig), 1);
        head.Add(" (");
        head.Add(SignalName(sig));
        head.Add("), pid ");
        head.AddNumber(static_cast<unsigned long>(::getpid()), 1);
        head.Add(", fault address 0x");
        char hex[17];
        auto addr = reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr);
        for (int i = 15; i >= 0; --i, addr >>= 4) hex[i] = "0123456789abcdef"[addr & 15];
        hex[16] = 0;
        head.Add(hex);
        head.Add("\nBacktrace:\n");
        WriteText(fd, head);
        void* frames[128];
        int n = ::backtrace(frames, 128);
        ::backtrace_symbols_fd(frames, n, fd);
        ::close(fd);
    }
    // The handler was reset on entry (SA_RESETHAND): the default action now ends the process.
    ::raise(sig);
}

// localtime_r is not async-signal-safe, so the offset is taken here and keeps that value until the
// next SetCrashFolder. If the conversion fails, the previous offset stays.
void TakeUtcOffset() {
    time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local)) g_utcOffset = local.tm_gmtoff;
}

}  // namespace

void SetCrashFolder(const std::string& folder) {
    TakeUtcOffset();
    // The order matters: fill the idle buffer, terminate it, then switch. Callers must not
    // overlap, as two at once would fill the same buffer. A folder longer than 4095 bytes is cut.
    const int next = 1 - g_activeFolder.load();
    const size_t n = std::min(folder.size(), kFolderMax - 1);
    std::memcpy(g_folders[next], folder.data(), n);
    g_folders[next][n] = 0;
    g_activeFolder = next;
}

void InstallCrashHandler(const std::string& folder) {
    SetCrashFolder(folder);
    void* warm[2];
    ::backtrace(warm, 2);  // loads the unwinder now: the first call may allocate

    stack_t ss {};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    ::sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    // SA_RESETHAND restores the default action before the handler runs; without it the closing
    // raise would enter the handler again instead of ending the process. SA_ONSTACK makes it run
    // on g_altStack.
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}
