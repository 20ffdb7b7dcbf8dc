// The files the server keeps beside its settings and in its data folder, when something else is
// under their names (a folder, a FIFO, a symbolic link), or hklm.reg is written by hand: the
// real program is started, never aborts or hangs, and a stop always ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

namespace {
const RegHive LM = RegHive::LocalMachine;

std::string U(const char* text8) { return Cp1251ToUtf8(text8); }

struct Kind {
    const char* what;
    std::function<int(const std::string& name, const std::string& outside)> make;
    const char* reason;   // as the log names it
    mode_t type;          // what is kept aside
};

const Kind kKinds[] = {
    {"a folder", [](const std::string& name, const std::string&) { return ::mkdir(name.c_str(), 0700); },
     "Is a directory", S_IFDIR},
    {"a FIFO", [](const std::string& name, const std::string&) { return ::mkfifo(name.c_str(), 0600); },
     "Not a regular file", S_IFIFO},
    {"a symbolic link",
     [](const std::string& name, const std::string& outside) { return ::symlink(outside.c_str(), name.c_str()); },
     "Too many levels of symbolic links", S_IFLNK},
};

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// What is kept aside beside `name` (name.damaged-...), as lstat sees it; empty when none.
std::vector<std::pair<std::string, mode_t>> KeptAside(const std::string& name) {
    std::vector<std::pair<std::string, mode_t>> kept;
    const std::filesystem::path path(name);
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        const std::string other = entry.path().string();
        if (other.rfind(name + ".damaged-", 0) != 0) continue;
        struct stat st {};
        if (::lstat(other.c_str(), &st) == 0) kept.emplace_back(other, st.st_mode & S_IFMT);
    }
    return kept;
}
}  // namespace

// `receipt-days` or `left-receipts` as a folder, a FIFO or a link: the start neither aborts nor
// waits on it; it is named in the log and kept aside for a person (a link's target untouched),
// the server runs, and a stop ends it.
TEST(KeptFiles, ADataFileThatIsNoFileIsSetAsideAndTheServerRuns) {
    for (const char* file : {"receipt-days", "left-receipts"}) {
        for (const Kind& kind : kKinds) {
            SCOPED_TRACE(std::string(file) + " as " + kind.what);
            ServerInstall server(SqlBackend::Sqlite);
            ASSERT_TRUE(server.Ready()) << server.Why();
            const std::string lib = server.Root() / "lib";
            const std::string name = lib + "/" + file;
            const std::string outside = server.Root() / "outside";
            WriteFile(outside, "1\t20260101\t77\tother\n");
            ASSERT_EQ(kind.make(name, outside), 0);
            auto p = server.Start();
            ASSERT_TRUE(WaitFor([&] { return server.LogHas("[Ravlen] Cервер загружен."); }, std::chrono::seconds(30)))
                << p->Output();
            const std::vector<std::string> lines = server.LogTexts();   // 8-bit, as the server writes its texts
            EXPECT_TRUE(Contains(lines, "[SQLManager] Ошибка чтения файла " + name + ": " + kind.reason))
                << ::testing::PrintToString(lines);
            const auto kept = KeptAside(name);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].second, kind.type);
            EXPECT_TRUE(Contains(lines, "[SQLManager] Файл " + name + " сохранён как " + kept[0].first + "."))
                << ::testing::PrintToString(lines);
            EXPECT_EQ(ReadFile(outside), "1\t20260101\t77\tother\n");
            p->Signal(SIGTERM);
            EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 0) << p->Output();
        }
    }
}

// hklm.reg as a folder, a FIFO or a link (to a good settings file): the start ends with exit code
// 200 and names the file and why, at once; nothing is followed or changed.
TEST(KeptFiles, ASettingsFileThatIsNoFileEndsTheStartWith200AndIsNamed) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.what);
        ServerInstall server(SqlBackend::Sqlite);
        ASSERT_TRUE(server.Ready()) << server.Why();
        const std::string file = RegHiveFile(LM);
        const std::string outside = server.Root() / "outside.reg";
        const std::string good = ReadFile(file);
        WriteFile(outside, good);
        ASSERT_TRUE(std::filesystem::remove(file));
        ASSERT_EQ(kind.make(file, outside), 0);
        const ProcessResult r = RunProcess({BinPath("ravlen")}, server.Env(), std::chrono::seconds(30));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 200);
        EXPECT_EQ(r.err, U("[Ravlen] Ошибка загрузки конфигурации. Нет доступа к конфигурации HKLM\\") +
                             CRegConfig::kKey + U(": файл ") + file + U(" не читается (") + kind.reason + ")\n");
        EXPECT_EQ(ReadFile(outside), good);
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, kind.type);
    }
}

// hklm.reg as a hand or an editor writes it: a byte order mark before the first line is skipped
// and the server runs; a backslash that escapes nothing ("C:\data") ends the start with exit code
// 200, naming the file, the line and the escape, never read as "C:data".
TEST(KeptFiles, ASettingsFileWithAByteOrderMarkRunsAndAnUnknownEscapeIsNamed) {
    ServerInstall server(SqlBackend::Sqlite);
    ASSERT_TRUE(server.Ready()) << server.Why();
    const std::string file = RegHiveFile(LM);
    const std::string good = ReadFile(file);
    WriteFile(file, "\xEF\xBB\xBF" + good);
    {
        auto p = server.StartAndWait();
        ASSERT_TRUE(p);
        p->Signal(SIGTERM);
        EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 0) << p->Output();
    }
    const size_t at = good.find("\"SQLServerName\"=");
    ASSERT_NE(at, std::string::npos) << good;
    const std::string text = good.substr(0, at) + "\"SQLServerName\"=\"C:\\data\"" + good.substr(good.find('\n', at));
    WriteFile(file, text);
    const size_t line = size_t(std::count(text.begin(), text.begin() + long(at), '\n')) + 1;
    const ProcessResult r = RunProcess({BinPath("ravlen")}, server.Env(), std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 200);
    EXPECT_EQ(r.err, U("[Ravlen] Ошибка загрузки конфигурации. Нет доступа к конфигурации HKLM\\") +
                         CRegConfig::kKey + U(": строка ") + std::to_string(line) + U(" файла ") + file +
                         U(" не читается: \"\\d\" в кавычках не допускается (знак \"\\\" пишется как \"\\\\\"). "
                           "Исправьте ее (или удалите файл и запустите ravlen /install: настройки станут настройками "
                           "по умолчанию)\n"));
    EXPECT_EQ(ReadFile(file), text);
    EXPECT_FALSE(std::filesystem::exists(server.Root() / "lib/C:data"));
}

// While the server runs, what is left under the settings' temporary name (a FIFO, a link to a file
// elsewhere) neither holds SET_V32CONFIG's write nor is written through: the settings are stored
// as a regular file, and a stop ends the server.
TEST(KeptFiles, ASettingsWriteWhileRunningGoesThroughNoLinkAndWaitsOnNoFifo) {
    ServerInstall server(SqlBackend::Sqlite);
    ASSERT_TRUE(server.Ready()) << server.Why();
    auto p = server.StartAndWait();
    ASSERT_TRUE(p);
    const std::string file = RegHiveFile(LM);
    const std::string tmp = file + ".tmp";
    const std::string outside = server.Root() / "outside";
    WriteFile(outside, "kept\n");
    LineClient client(server.Port());
    const std::string text = client.Command("GET_V32CONFIG").substr(3);
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link");
        std::filesystem::remove(tmp);
        ASSERT_EQ(fifo ? ::mkfifo(tmp.c_str(), 0600) : ::symlink(outside.c_str(), tmp.c_str()), 0);
        EXPECT_EQ(client.Command("SET_V32CONFIG:" + text), "OK:");
        EXPECT_EQ(ReadFile(outside), "kept\n");
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(ReadFile(file).find("\"TCPPort\"=\"" + std::to_string(server.Port()) + "\""), std::string::npos);
    }
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 0) << p->Output();
}
