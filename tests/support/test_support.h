#pragma once
// Shared helpers for tests: a private RAVLEN_ROOT, running the real binaries, waiting for a
// condition, reading files.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A fresh temporary folder, removed at destruction.
class TempDir {
public:
    // In the system's temporary folder (TMPDIR), or in /tmp when that is too deep for a database
    // folder the settings can hold.
    TempDir();
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A TempDir that is also the process's RAVLEN_ROOT while it lives (the previous value comes back;
// let one root go before making the next).
class TempRoot : public TempDir {
public:
    TempRoot();
    ~TempRoot();

private:
    std::string m_saved;
    bool m_hadSaved = false;
};

// A TempDir that is also the process's working directory while it lives (the previous one comes
// back), to see that nothing lands in the working directory.
class TempCwd : public TempDir {
public:
    TempCwd();
    ~TempCwd();
    bool Empty() const;

private:
    std::string m_saved;
};

// Path of a built program (build/bin/<name>).
std::string BinPath(const std::string& name);
// Path inside the source tree.
std::string SourcePath(const std::string& rel);

struct ProcessResult {
    int exitCode = -1;      // exit status, or 128+signal when killed by a signal
    std::string out, err;   // captured standard output and error
    bool timedOut = false;
};

// Runs a program with arguments and extra environment ("NAME=value"), waits at most `limit`.
// A sanitizer's report in its output fails the test (as for BackgroundProcess): the test may
// read that output itself and take the program's end for one of its own.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// A program running in the background until Stop() (SIGTERM, then SIGKILL) or destruction.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    int Pid() const { return m_pid; }
    bool Running();
    void Signal(int sig);
    // Waits for the end; returns the exit code (128+signal) or -1 on time-out.
    int Wait(std::chrono::milliseconds limit);
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    std::string Output() const;   // standard output and error so far
private:
    int m_pid = -1;
    int m_status = -1;
    bool m_done = false;
    std::string m_outFile;
    std::string m_program;
};

// A fault point (common/fault_point.h) armed to hold a thread of this process that reaches it,
// for a test that runs the server's code in its own process. Reached() waits until a thread
// stands there; Release() disarms the point and lets that thread go on. Destruction does both.
class HeldPoint {
public:
    explicit HeldPoint(const std::string& name);
    ~HeldPoint();
    HeldPoint(const HeldPoint&) = delete;
    HeldPoint& operator=(const HeldPoint&) = delete;
    bool Reached(std::chrono::milliseconds limit);
    void Release();

private:
    TempDir m_dir;
    const std::string m_held;
};

// The times a fault point armed "mark:`path`" (in this process or a server's) has been passed.
long MarkCount(const std::string& path);

// A fault point armed to count the times the threads of this process pass it (mark:), for a
// test that waits until the server's code has done something it cannot see from outside.
// Destruction disarms it.
class PassedPoint {
public:
    explicit PassedPoint(const std::string& name);
    ~PassedPoint();
    PassedPoint(const PassedPoint&) = delete;
    PassedPoint& operator=(const PassedPoint&) = delete;
    // Waits until the point has been passed at least `times` times.
    bool Passed(int times, std::chrono::milliseconds limit);

private:
    TempDir m_dir;
    const std::string m_marks;
};

// Polls until pred() is true or the limit (scaled as tests/sim/harness/test_scale.h says) passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

std::string ReadFile(const std::string& path);
// How many times `what` occurs in `text` (log lines counted).
size_t Occurrences(const std::string& text, const std::string& what);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);
// A free TCP port on 127.0.0.1, outside the range the kernel gives outgoing connections.
int FreeTcpPort();
