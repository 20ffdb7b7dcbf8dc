#include "tests/support/test_support.h"
#include "tests/sim/harness/test_scale.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fault_point.h"
#include "common/reg_config.h"

namespace fs = std::filesystem;

namespace {
// The system's temporary folder, unless a SQLite database in a root made there (its data folder
// "lib" is the SQLServerName setting, 39 characters at most) could not be set up: /tmp then.
std::string TempBase() {
    const std::string base = fs::temp_directory_path().string();
    const std::string deepest = (fs::path(base) / "ravlen-test-XXXXXX" / "lib").string();
    return CRegConfig::LengthProblem(CRegConfig::SQLServerName, deepest).empty() ? base : "/tmp";
}
}  // namespace

TempDir::TempDir() : TempDir(TempBase()) {}

TempDir::TempDir(const std::string& base) {
    std::string tmpl = (fs::path(base) / "ravlen-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    m_path = p ? p : tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

HeldPoint::HeldPoint(const std::string& name) : m_held(m_dir / "held") { ArmFaultPoint(name + "=hold:" + m_held); }

HeldPoint::~HeldPoint() { Release(); }

bool HeldPoint::Reached(std::chrono::milliseconds limit) {
    return WaitFor([&] { return FileExists(m_held); }, limit);
}

void HeldPoint::Release() {
    // Disarmed first, so that no thread stops there again once the held one goes on.
    ArmFaultPoint("");
    ::unlink(m_held.c_str());
}

PassedPoint::PassedPoint(const std::string& name) : m_marks(m_dir / "marks") {
    ArmFaultPoint(name + "=mark:" + m_marks);
}

PassedPoint::~PassedPoint() { ArmFaultPoint(""); }

long MarkCount(const std::string& path) {
    std::error_code missing;
    const auto size = fs::file_size(path, missing);
    return missing ? 0 : long(size);
}

bool PassedPoint::Passed(int times, std::chrono::milliseconds limit) {
    return WaitFor([&] { return MarkCount(m_marks) >= times; }, limit);
}

TempRoot::TempRoot() {
    if (const char* old = std::getenv("RAVLEN_ROOT")) {
        m_saved = old;
        m_hadSaved = true;
    }
    ::setenv("RAVLEN_ROOT", Path().c_str(), 1);
}

TempRoot::~TempRoot() {
    // A root made before this one was let go keeps the variable: putting back what this one
    // found would point the process at a folder already gone, or at the system's own folders.
    const char* now = std::getenv("RAVLEN_ROOT");
    if (!now || Path() != now) return;
    if (m_hadSaved)
        ::setenv("RAVLEN_ROOT", m_saved.c_str(), 1);
    else
        ::unsetenv("RAVLEN_ROOT");
}

TempCwd::TempCwd() {
    std::error_code ec;
    m_saved = fs::current_path(ec).string();
    fs::current_path(Path(), ec);
}

TempCwd::~TempCwd() {
    std::error_code ec;
    if (!m_saved.empty()) fs::current_path(m_saved, ec);
}

bool TempCwd::Empty() const {
    std::error_code ec;
    return fs::is_empty(Path(), ec) && !ec;
}

std::string BinPath(const std::string& name) {
    const char* dir = std::getenv("RAVLEN_BIN_DIR");
    return std::string(dir ? dir : "build/bin") + "/" + name;
}

std::string SourcePath(const std::string& rel) {
    const char* dir = std::getenv("RAVLEN_SOURCE_DIR");
    return std::string(dir ? dir : ".") + "/" + rel;
}

namespace {
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
          const std::string& err) {
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    // A test killed by its time-out must not leave a server behind holding ports and pty names
    // that later runs are handed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = err == out ? fo : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fi = ::open("/dev/null", O_RDONLY);
    ::dup2(fi, 0);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A sanitizer's report in what a program printed (the sanitizer build), from its first line on.
std::string SanitizerReport(const std::string& output) {
    size_t first = std::string::npos;
    for (const char* mark : {": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
        first = std::min(first, output.find(mark));
    if (first == std::string::npos) return {};
    const size_t line = output.rfind('\n', first);
    return output.substr(line == std::string::npos ? 0 : line + 1);
}

void FailOnSanitizerReport(const std::string& program, const std::string& output) {
    const std::string report = SanitizerReport(output);
    if (!report.empty()) ADD_FAILURE() << "a sanitizer report from " << program << ":\n" << report;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds limit) {
    TempDir tmp;
    std::string out = tmp / "out", err = tmp / "err";
    ProcessResult r;
    pid_t pid = Spawn(argv, env, out, err);
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            r.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.exitCode = DecodeStatus(status);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    FailOnSanitizerReport(argv.front(), r.err + r.out);
    return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : m_program(argv.front()) {
    char tmpl[] = "/tmp/ravlen-proc-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    m_outFile = tmpl;
    m_pid = Spawn(argv, env, m_outFile, m_outFile);
}

BackgroundProcess::~BackgroundProcess() {
    if (!m_done) Stop(std::chrono::seconds(5));
    FailOnSanitizerReport(m_program, Output());
    ::unlink(m_outFile.c_str());
}

bool BackgroundProcess::Running() {
    if (m_done) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_done = true;
        m_status = DecodeStatus(status);
        return false;
    }
    return true;
}

void BackgroundProcess::Signal(int sig) {
    if (!m_done) ::kill(m_pid, sig);
}

int BackgroundProcess::Wait(std::chrono::milliseconds limit) {
    WaitFor([&] { return !Running(); }, limit, std::chrono::milliseconds(5));
    return m_done ? m_status : -1;
}

int BackgroundProcess::Stop(std::chrono::milliseconds grace) {
    if (m_done) return m_status;
    Signal(SIGTERM);
    if (Wait(grace) == -1 && !m_done) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
    return m_status;
}

std::string BackgroundProcess::Output() const { return ReadFile(m_outFile); }

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + sim::Scaled(limit);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

namespace {

// Binds a TCP socket on 127.0.0.1 to `port` (0: any) and gives the port bound, 0 when taken.
int BindLoopback(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    socklen_t len = sizeof a;
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(s);
    return bound ? ntohs(a.sin_port) : 0;
}

}  // namespace

// Below the kernel's range of ports for outgoing connections: a suite keeps its port across
// servers it stops and starts, and meanwhile any connection on the machine (a database client of
// another suite) could be given a port from that range as its own end.
int FreeTcpPort() {
    int ephemeral = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral;
    constexpr int kFirst = 10000;
    thread_local std::mt19937 pick(std::random_device{}() ^ unsigned(::getpid()));
    for (int attempt = 0; ephemeral - kFirst >= 1000 && attempt < 200; ++attempt)
        if (const int port = BindLoopback(kFirst + int(pick() % unsigned(ephemeral - kFirst)))) return port;
    return BindLoopback(0);
}
