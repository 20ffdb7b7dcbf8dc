#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "platform/paths.h"
#include "tests/support/test_support.h"

namespace {
size_t CountLines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }
}  // namespace

TEST(Logger, LineFormatIsStampTextCrLfInUtf8) {
    TempDir dir;
    {
        CLogger log(dir / "Ravlen.log");
        log.Write("[Ravlen] Загрузка сервера...");
        log.Print("[EqEnum] %d устройств", 3);
    }
    std::string text = ReadFile(dir / "Ravlen.log");
    std::regex line(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d (.*)\r\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line));
    EXPECT_EQ(m[1].str(), Cp1251ToUtf8("[Ravlen] Загрузка сервера..."));
    EXPECT_NE(text.find(Cp1251ToUtf8("[EqEnum] 3 устройств\r\n")), std::string::npos);
}

TEST(Logger, RotatesOnlyPastTheLimitAndAppendsToOld) {
    TempDir dir;
    const std::string path = dir / "Ravlen.log";
    WriteFile(path, std::string(CLogger::kRotateSize, 'x'));  // exactly at the limit: kept
    {
        CLogger log(path);
        log.Write("first");  // the file is not above the limit before this line
        EXPECT_FALSE(FileExists(dir / "Ravlen.old"));
        log.Write("second");  // now above: rotation first, this line starts the new file
    }
    std::string now = ReadFile(path);
    EXPECT_EQ(CountLines(now), 1u);
    EXPECT_NE(now.find("second"), std::string::npos);
    std::string old = ReadFile(dir / "Ravlen.old");
    EXPECT_EQ(old.size(), CLogger::kRotateSize + now.size() - 6 + 5);
    EXPECT_NE(old.find("first"), std::string::npos);
}

TEST(Logger, StartRotatesALargeLogAndOldKeepsEveryGeneration) {
    TempDir dir;
    const std::string path = dir / "Ravlen.log";
    for (char gen : {'a', 'b', 'c'}) {
        WriteFile(path, std::string(50000, gen));
        CLogger log(path);
        EXPECT_EQ(ReadFile(path), "");
    }
    std::string old = ReadFile(dir / "Ravlen.old");
    EXPECT_EQ(old, std::string(50000, 'a') + std::string(50000, 'b') + std::string(50000, 'c'));
}

TEST(Logger, OldPathReplacesOrAddsTheExtension) {
    EXPECT_EQ(CLogger::OldPath("/var/log/ravlen/Ravlen.log"), "/var/log/ravlen/Ravlen.old");
    EXPECT_EQ(CLogger::OldPath("/var/log/ravlen/Ravlen"), "/var/log/ravlen/Ravlen.old");
    EXPECT_EQ(CLogger::OldPath("/var/log.d/Ravlen"), "/var/log.d/Ravlen.old");
}

TEST(Logger, MissingFolderGivesALoggerWithoutFile) {
    TempDir dir;
    CLogger log(dir / "no/such/Ravlen.log");
    EXPECT_FALSE(log.IsOpen());
    log.Write("dropped");
}

TEST(Logger, ConcurrentWritersNeverInterleaveLinesAcrossRotations) {
    TempDir dir;
    const std::string path = dir / "Ravlen.log";
    SetLogger(std::make_unique<CLogger>(path));
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) LogPrint("[T%d] line %05d %s", t, i, "payload-payload-payload");
        });
    for (auto& th : threads) th.join();
    TakeLogger();
    std::string all = ReadFile(dir / "Ravlen.old") + ReadFile(path);
    std::regex line(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d \[T\d\] line \d{5} payload-payload-payload\r)");
    std::istringstream in(all);
    std::string l;
    size_t n = 0;
    while (std::getline(in, l)) {
        ASSERT_TRUE(std::regex_match(l, line)) << l;
        ++n;
    }
    EXPECT_EQ(n, size_t(kThreads * kLines));
}

TEST(Logger, MessageTooLongForTheLineBufferLeavesStampOnlyAndLogsTheRuntimeError) {
    TempDir dir;
    CLogger log(dir / "Ravlen.log");
    log.Print("%s", std::string(3000, 'y').c_str());
    std::string text = ReadFile(dir / "Ravlen.log");
    EXPECT_EQ(text.find('y'), std::string::npos);
    EXPECT_NE(text.find(Cp1251ToUtf8(kCrtErrorText)), std::string::npos);
    EXPECT_EQ(CountLines(text), 2u);
}

// The log lives in the log folder, and an existing file there is taken only when this server
// wrote it as its log: no setting can make the server read out, append to or rotate away
// another file.
TEST(Logger, OnlyALogOfThisServerInTheLogFolderIsTakenAsTheLog) {
    TempRoot root;
    const std::string dir = RavlenLogDir();
    ASSERT_TRUE(MakeDirs(dir + "/sub"));
    TempDir elsewhere;
    WriteFile(elsewhere / "secret", "password=s3cret\n");
    WriteFile(dir + "/Ravlen.log", "12.12.26 10:00:00 [Ravlen] Загрузка сервера...\r\n");
    WriteFile(dir + "/empty.log", "");
    WriteFile(dir + "/notes.log", "password=s3cret\n");
    WriteFile(dir + "/Trace7.log", "\r\n\r\n12.12.26 10:00:00 Start\r\n");
    WriteFile(elsewhere / "stamped.log", "12.12.26 10:00:00 [Ravlen] x\r\n");
    ASSERT_EQ(::symlink((elsewhere / "stamped.log").c_str(), (dir + "/link.log").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere / "secret").c_str(), (dir + "/new-link.log").c_str()), 0);
    struct Case {
        std::string path;
        bool taken;
    };
    const Case cases[] = {
        {dir + "/Ravlen.log", true},          // a log of ours
        {dir + "/fresh.log", true},           // made at start
        {dir + "/empty.log", true},
        {dir + "//./Ravlen.log", true},
        {dir + "/Ravlen", true},
        {elsewhere / "secret", false},         // another folder
        {elsewhere / "new.log", false},
        {dir + "/../secret", false},
        {dir + "/sub/x.log", false},
        {dir + "/", false},
        {"Ravlen.log", false},
        {dir + "/notes.log", false},          // not written as a log
        {dir + "/Trace7.log", false},         // a trace file
        {dir + "/link.log", false},           // links are not followed
        {dir + "/new-link.log", false},
        {dir + "/sub", false},
        {dir + "/Ravlen.old", false},         // would rotate into itself
    };
    for (const Case& c : cases) {
        const std::string problem = LogFileProblem(Utf8ToCp1251(c.path));
        EXPECT_EQ(problem.empty(), c.taken) << c.path << ": " << Cp1251ToUtf8(problem);
        if (!c.taken) {
            EXPECT_EQ(problem.rfind("Значение LogFile", 0), 0u) << Cp1251ToUtf8(problem);
        }
    }
}

// The log and its .old copy tell of the shop's work: owner and group only.
TEST(Logger, TheLogAndItsOldCopyAreForOwnerAndGroupOnly) {
    TempDir dir;
    const mode_t saved = ::umask(022);
    {
        CLogger log(dir / "Ravlen.log");
        log.Write("first");
        ASSERT_TRUE(log.Rotate());
        log.Write("second");
    }
    ::umask(saved);
    for (const char* name : {"Ravlen.log", "Ravlen.old"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
    }
}

// Standard error into a pipe while it lives (a pipe, unlike a file, knows no file-size limit).
class StderrPipe {
public:
    StderrPipe() {
        if (::pipe(m_fds) != 0) return;
        m_saved = ::dup(2);
        ::dup2(m_fds[1], 2);
        ::close(m_fds[1]);
    }
    // Standard error back; what was written meanwhile.
    std::string Take() {
        ::dup2(m_saved, 2);
        ::close(m_saved);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(m_fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        ::close(m_fds[0]);
        return out;
    }

private:
    int m_fds[2] = {-1, -1};
    int m_saved = -1;
};

// Writes run under a file-size limit: a line that crosses it goes in part, later ones not at all.
class FileSizeLimit {
public:
    explicit FileSizeLimit(size_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_signal);
    }
    bool Set() const { return m_set; }

private:
    rlimit m_saved {};
    void (*m_signal)(int) = nullptr;
    bool m_set = false;
};

// A line that the file takes only in part is told once on standard error, also while later lines
// fail too; the first line that goes whole again starts on a line of its own.
TEST(Logger, ALineCutShortIsToldOnceAndTheNextStartsOnItsOwnLine) {
    TempDir dir;
    const std::string path = dir / "Ravlen.log";
    CLogger log(path);
    log.Write("first");
    const size_t whole = ReadFile(path).size();
    StderrPipe err;
    {
        FileSizeLimit limit(whole + 10);
        ASSERT_TRUE(limit.Set());
        log.Write("second line, cut after a few bytes");
        log.Write("third, not written at all");
    }
    log.Write("fourth");
    const std::string told = err.Take();

    EXPECT_EQ(CountLines(told), 1u) << told;
    EXPECT_NE(told.find(path), std::string::npos) << told;
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find("third"), std::string::npos);
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[1].size(), 10u);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d fourth)"))) << lines[2];

    // Whole again: a later failure is told again.
    StderrPipe again;
    {
        FileSizeLimit limit(whole);
        log.Write("fifth");
    }
    EXPECT_EQ(CountLines(again.Take()), 1u);
}
