/*
 * Runs crash_probe as a separate process and checks how it ended, then the name and text of the
 * one dump file it left.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>

#include "tests/support/test_support.h"

namespace {
std::string LocalDate() {
    time_t now = ::time(nullptr);
    struct tm t {};
    ::localtime_r(&now, &t);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &t);
    return buf;
}
}  // namespace

TEST(CrashHandler, FaultWritesABacktraceFileThenDiesOfTheSignal) {
    TempDir dir;
    const std::string before = LocalDate();
    ProcessResult r = RunProcess({BinPath("crash_probe"), dir.Path()});
    // The date is taken before and after the run, since a run across midnight may name the file by
    // either day.
    const std::string after = LocalDate();
    // Death by a signal shows as 128 plus its number: 128 + 11 = 139.
    EXPECT_EQ(r.exitCode, 128 + SIGSEGV);

    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) files.push_back(e.path().filename());
    ASSERT_EQ(files.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(files[0], m, std::regex(R"((\d{8})_(\d{6})\.dmp)"))) << files[0];
    EXPECT_TRUE(m[1] == before || m[1] == after) << files[0];

    const std::string text = ReadFile(dir / files[0]);
    EXPECT_NE(text.find("fatal signal 11 (SIGSEGV)"), std::string::npos) << text;
    const size_t bt = text.find("Backtrace:\n");
    ASSERT_NE(bt, std::string::npos);
    // The search starts at the backtrace heading, so the program's name earlier in the file does
    // not count.
    EXPECT_NE(text.find("crash_probe", bt), std::string::npos) << text;  // frames of the faulting program
}
