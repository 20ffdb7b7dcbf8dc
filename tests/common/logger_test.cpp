#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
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
