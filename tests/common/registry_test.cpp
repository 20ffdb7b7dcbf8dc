/*
 * The tests check a registry kept as text files, one for each hive, through the Reg functions that
 * read and change it. A TempRoot comes first in each test, because the machine hive's path,
 * etc/hklm.reg, is resolved under it. Most tests write through the functions and then compare
 * statuses, values or the bytes of the file; others put a damaged or odd file in place by hand and
 * check that it is refused and left alone. Work that has to run beside other writers, or that
 * could wait for ever, is done in forked children, which report back through their exit code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/text.h"
#include "common/registry.h"
#include "platform/paths.h"
#include "tests/support/test_support.h"

namespace {
const RegHive LM = RegHive::LocalMachine;
const std::string kKey = "SOFTWARE\\Kormin\\Ravlen";
}  // namespace

// Each failure has its own status, and a failed read leaves the caller's string as it was. "123"
// with its terminating zero takes 4, so a width of 3 is too small and 4 just fits.
TEST(Registry, MissingKeyMissingValueAndTooLongAreToldApart) {
    TempRoot root;
    std::string out = "untouched";
    EXPECT_EQ(RegGetString(LM, kKey, "ServerId", out), RegStatus::KeyMissing);
    ASSERT_EQ(RegSetString(LM, kKey, "ServerId", "123"), RegStatus::Ok);
    EXPECT_EQ(RegGetString(LM, kKey, "TCPPort", out), RegStatus::ValueMissing);
    // width counts the terminating zero
    EXPECT_EQ(RegGetString(LM, kKey, "ServerId", out, 3), RegStatus::TooLong);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(RegGetString(LM, kKey, "ServerId", out, 4), RegStatus::Ok);
    EXPECT_EQ(out, "123");
    EXPECT_EQ(RegGetString(LM, kKey, "ServerId", out), RegStatus::Ok);
}

TEST(Registry, TypedValuesAndCaseInsensitiveNames) {
    TempRoot root;
    // The top bit is set, so a value that passed through a signed or narrower number on its way to
    // the file and back would show here.
    ASSERT_EQ(RegSetDword(LM, kKey, "DBFCommandLog", 0xA0000001u), RegStatus::Ok);
    ASSERT_EQ(RegSetString(LM, kKey, "LogFile", "x"), RegStatus::Ok);
    uint32_t n = 0;
    std::string s;
    EXPECT_EQ(RegGetDword(LM, "software\\KORMIN\\ravlen", "dbfcommandlog", n), RegStatus::Ok);
    EXPECT_EQ(n, 0xA0000001u);
    // A number is not turned into text, nor text into a number: asking for the other type is an
    // error.
    EXPECT_EQ(RegGetString(LM, kKey, "DBFCommandLog", s), RegStatus::WrongType);
    EXPECT_EQ(RegGetDword(LM, kKey, "LogFile", n), RegStatus::WrongType);
    // overwriting through another spelling keeps one value under its first name
    ASSERT_EQ(RegSetString(LM, kKey, "LOGFILE", "y"), RegStatus::Ok);
    EXPECT_EQ(RegValueNames(LM, kKey), (std::vector<std::string>{"DBFCommandLog", "LogFile"}));
    EXPECT_EQ(RegGetString(LM, kKey, "logfile", s), RegStatus::Ok);
    EXPECT_EQ(s, "y");
}

TEST(Registry, TextSurvivesTheFileAsUtf8WithEscapes) {
    TempRoot root;
    const std::string tricky = "Сервер \"A\\B\"\r\nконец\t!";
    // The key is written as "Ключ" and read as "ключ", so letter case must be ignored for Cyrillic
    // letters as well as Latin ones.
    ASSERT_EQ(RegSetString(LM, kKey + "\\Ключ", "Имя", tricky), RegStatus::Ok);
    std::string s;
    ASSERT_EQ(RegGetString(LM, kKey + "\\ключ", "Имя", s), RegStatus::Ok);
    EXPECT_EQ(s, tricky);
    // Strings are CP1251 in memory and UTF-8 in the file, hence the conversion of the expected
    // text. Quote, backslash, CR and LF are escaped there, while the tab stands as it is.
    std::string file = ReadFile(RegHiveFile(LM));
    EXPECT_NE(file.find(Cp1251ToUtf8("[SOFTWARE\\Kormin\\Ravlen\\Ключ]")), std::string::npos);
    EXPECT_NE(file.find(Cp1251ToUtf8("\"Сервер \\\"A\\\\B\\\"\\r\\nконец\t!\"")), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(RegHiveFile(LM).c_str(), &st), 0);
    // Only the owner may read or write the hive, which also holds values such as the SQL password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(RegHiveFile(LM), root / "etc/hklm.reg");
}

TEST(Registry, KeysWithSubkeysAreNotDeleted) {
    TempRoot root;
    // One write creates the whole chain of keys. Deletion has to go from the bottom up: Tracer
    // first, then Ravlen, and Kormin stays when its last subkey goes.
    ASSERT_EQ(RegSetDword(LM, kKey + "\\Tracer", "Trace1", 1), RegStatus::Ok);
    EXPECT_TRUE(RegKeyExists(LM, "SOFTWARE\\Kormin"));  // parents are created
    EXPECT_EQ(RegSubkeys(LM, "SOFTWARE\\Kormin"), std::vector<std::string>{"Ravlen"});
    EXPECT_EQ(RegDeleteKey(LM, kKey), RegStatus::HasSubkeys);
    EXPECT_EQ(RegDeleteKey(LM, "SOFTWARE\\Kormin"), RegStatus::HasSubkeys);
    EXPECT_EQ(RegDeleteKey(LM, kKey + "\\Tracer"), RegStatus::Ok);
    EXPECT_EQ(RegDeleteKey(LM, kKey), RegStatus::Ok);
    EXPECT_EQ(RegDeleteKey(LM, kKey), RegStatus::KeyMissing);
    EXPECT_FALSE(RegKeyExists(LM, kKey));
    EXPECT_TRUE(RegKeyExists(LM, "SOFTWARE\\Kormin"));
    EXPECT_EQ(RegDeleteValue(LM, kKey, "x"), RegStatus::KeyMissing);
    // A key can exist without values, and then a missing value is told as ValueMissing and no
    // longer as KeyMissing.
    ASSERT_EQ(RegCreateKey(LM, kKey), RegStatus::Ok);
    EXPECT_EQ(RegDeleteValue(LM, kKey, "x"), RegStatus::ValueMissing);
}

TEST(Registry, CurrentUserHiveLivesInTheUserConfigFolder) {
    TempRoot root;
    TempDir xdg;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The text is copied before setenv, which may invalidate the pointer. After that, old only
    // tells whether the variable was set at all, so an unset one is not restored as an empty one.
    std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", xdg.Path().c_str(), 1);
    // The checks up to the restore are EXPECT and not ASSERT, so a failure still gets as far as
    // putting the variable back for the tests that follow.
    EXPECT_EQ(RegSetString(RegHive::CurrentUser, "Software\\Kormin\\RavlManager", "Server", "127.0.0.1"),
              RegStatus::Ok);
    EXPECT_TRUE(FileExists(xdg / "ravlen/hkcu.reg"));
    EXPECT_FALSE(RegKeyExists(LM, "Software\\Kormin\\RavlManager"));
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

// One line that cannot be parsed makes the whole hive unreadable, even for ServerId, which stands
// before it. A write is refused too, since rewriting the file from a partial reading would lose
// the rest.
TEST(Registry, ABrokenHiveIsAnErrorAndIsNotOverwritten) {
    TempRoot root;
    ASSERT_EQ(RegSetString(LM, kKey, "ServerId", "1"), RegStatus::Ok);
    const std::string broken = ReadFile(RegHiveFile(LM)) + "garbage line\n";
    WriteFile(RegHiveFile(LM), broken);
    std::string s;
    EXPECT_EQ(RegGetString(LM, kKey, "ServerId", s), RegStatus::IoError);
    EXPECT_EQ(RegSetString(LM, kKey, "TCPPort", "1"), RegStatus::IoError);
    EXPECT_EQ(ReadFile(RegHiveFile(LM)), broken);
}

// Each write reads the whole file, changes one value and replaces the file. Unless that is
// exclusive between processes, one child would write back a reading that lacks the other's newest
// value.
TEST(Registry, WritersInTwoProcessesLoseNoValue) {
    TempRoot root;
    constexpr int kValues = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kValues; ++i) {
                std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
                ok = ok && RegSetDword(LM, kKey, name, uint32_t(i)) == RegStatus::Ok;
                std::string s;
                // The value may not exist yet on the first pass, so any status but IoError will
                // do.
                ok = ok && RegGetString(LM, kKey, "shared", s) != RegStatus::IoError;  // never a torn file
                ok = ok && RegSetString(LM, kKey, "shared", name) == RegStatus::Ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Two children with 150 names of their own, and the one name they share: 301 values.
    EXPECT_EQ(RegValueNames(LM, kKey).size(), size_t(2 * kValues + 1));
    uint32_t n = 0;
    EXPECT_EQ(RegGetDword(LM, kKey, "p1_149", n), RegStatus::Ok);
    EXPECT_EQ(n, 149u);
}

// A read scope serves its thread from one reading of the file: another thread's write shows only
// after the scope, the thread's own write at once, and a shared copy reads the same on another
// thread.
TEST(Registry, AReadScopeServesItsThreadFromOneReading) {
    TempRoot root;
    const RegHive hive = RegHive::LocalMachine;
    ASSERT_EQ(RegSetString(hive, "SOFTWARE\\A", "v", "1"), RegStatus::Ok);
    std::string value;
    {
        CRegReadScope scope(hive);
        // Joined before the read below, so the file surely holds "2" while the scope still answers
        // "1".
        std::thread([&] { EXPECT_EQ(RegSetString(hive, "SOFTWARE\\A", "v", "2"), RegStatus::Ok); }).join();
        ASSERT_EQ(RegGetString(hive, "SOFTWARE\\A", "v", value), RegStatus::Ok);
        EXPECT_EQ(value, "1");
        {
            CRegReadScope inner(hive);   // joins the outer copy
            EXPECT_FALSE(RegKeyExists(hive, "SOFTWARE\\B"));
        }
        ASSERT_EQ(RegSetString(hive, "SOFTWARE\\B", "w", "own"), RegStatus::Ok);
        ASSERT_EQ(RegGetString(hive, "SOFTWARE\\B", "w", value), RegStatus::Ok);
        EXPECT_EQ(value, "own");
        ASSERT_EQ(RegGetString(hive, "SOFTWARE\\A", "v", value), RegStatus::Ok);
        EXPECT_EQ(value, "2");   // the write went to what the file held, and the copy is that now
        ASSERT_EQ(RegSetString(hive, "SOFTWARE\\A", "v", "3"), RegStatus::Ok);
        // Shared() is evaluated in the capture, on this thread and before the new one starts. The
        // new thread then opens a scope of its own on that copy.
        std::thread([&, shared = scope.Shared()] {
            CRegReadScope same(hive, shared);
            std::string seen;
            EXPECT_EQ(RegGetString(hive, "SOFTWARE\\A", "v", seen), RegStatus::Ok);
            EXPECT_EQ(seen, "3");
        }).join();
    }
    // No scope is open any more, so the read below has to find this write in the file.
    std::thread([&] { EXPECT_EQ(RegSetString(hive, "SOFTWARE\\A", "v", "4"), RegStatus::Ok); }).join();
    ASSERT_EQ(RegGetString(hive, "SOFTWARE\\A", "v", value), RegStatus::Ok);
    EXPECT_EQ(value, "4");
}

namespace {
// Runs `work` in a child process: a read or write that waits on a FIFO ends the child (killed
// after `limit`) instead of the test. True when it ended by itself with success.
bool EndsWithin(const std::function<bool()>& work, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The work runs on the child's copy of memory: what it does to variables is lost here, and
    // only files and the returned bool come back.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(work() ? 0 : 1);
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so the loop looks every 20 ms
    // until it has ended or the limit has passed. After the kill, the blocking waitpid collects
    // the child so that no zombie stays.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal, such as a crash, counts as a failure just like a nonzero exit
    // code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

// A byte order mark an editor put before the first line is skipped; the file is rewritten without it.
TEST(Registry, AByteOrderMarkBeforeTheFirstLineIsSkipped) {
    TempRoot root;
    ASSERT_TRUE(MakeDirs(root / "etc"));
    // Written by hand, with CRLF line ends as well as the mark, as an editor may leave it.
    WriteFile(RegHiveFile(LM), "\xEF\xBB\xBF[SOFTWARE\\Kormin\\Ravlen]\r\n\"ServerId\"=\"7\"\r\n");
    int line = 0;
    std::string error;
    EXPECT_EQ(RegHiveFileState(LM, line, error), RegFileState::Readable);
    std::string s;
    ASSERT_EQ(RegGetString(LM, kKey, "ServerId", s), RegStatus::Ok);
    EXPECT_EQ(s, "7");
    ASSERT_EQ(RegSetString(LM, kKey, "TCPPort", "6666"), RegStatus::Ok);
    // rfind from position 0 can match only at the very start, so this asks whether the rewritten
    // file begins with the mark.
    EXPECT_EQ(ReadFile(RegHiveFile(LM)).rfind("\xEF\xBB\xBF", 0), std::string::npos);
    ASSERT_EQ(RegGetString(LM, kKey, "ServerId", s), RegStatus::Ok);
    EXPECT_EQ(s, "7");
}

// A backslash that escapes nothing the format knows is never dropped ("C:\data" read as "C:data"):
// the line is named with the escape, and the file is neither read nor rewritten.
TEST(Registry, AnEscapeOfNoMeaningIsNamedWithItsLine) {
    // The line is CP1251 text, converted when the file is written. The second row starts with a
    // valid escaped backslash, so the fault is the later \s; the third has a Cyrillic letter,
    // which must be reported as a whole UTF-8 character; the fourth has its escape in the value's
    // name.
    struct Case {
        const char* line;
        const char* escape;
    };
    const Case cases[] = {
        {"\"SQLServerName\"=\"C:\\data\"", "\\d"},
        {"\"Path\"=\"\\\\srv\\share\"", "\\s"},
        {"\"Name\"=\"конец\\т\"", "\\т"},
        {"\"\\x\"=\"1\"", "\\x"},
    };
    for (const Case& c : cases) {
        TempRoot root;
        ASSERT_TRUE(MakeDirs(root / "etc"));
        const std::string text = std::string("; hand-written\n[SOFTWARE\\Kormin\\Ravlen]\n\"ServerId\"=\"1\"\n") +
                                 Cp1251ToUtf8(c.line) + "\n";
        WriteFile(RegHiveFile(LM), text);
        int line = 0;
        std::string error;
        EXPECT_EQ(RegHiveFileState(LM, line, error), RegFileState::BadEscape) << c.line;
        EXPECT_EQ(line, 4) << c.line;
        EXPECT_EQ(error, Cp1251ToUtf8(c.escape)) << c.line;
        std::string s;
        EXPECT_EQ(RegGetString(LM, kKey, "ServerId", s), RegStatus::IoError) << c.line;
        EXPECT_EQ(RegSetString(LM, kKey, "TCPPort", "1"), RegStatus::IoError) << c.line;
        EXPECT_EQ(ReadFile(RegHiveFile(LM)), text) << c.line;
    }
    // The escapes the format has still read as before.
    TempRoot root;
    ASSERT_TRUE(MakeDirs(root / "etc"));
    // In the file these are \\, \", \r and \n, the four escapes that a write produces.
    WriteFile(RegHiveFile(LM), "[SOFTWARE\\Kormin\\Ravlen]\n\"v\"=\"C:\\\\data \\\"q\\\"\\r\\n\"\n");
    std::string s;
    ASSERT_EQ(RegGetString(LM, kKey, "v", s), RegStatus::Ok);
    EXPECT_EQ(s, "C:\\data \"q\"\r\n");
}

// A folder, a FIFO or a symbolic link in the place of the hive is refused by name, never followed
// or waited on, and left as it is.
TEST(Registry, AHiveThatIsNoRegularFileIsRefusedByName) {
    // make puts the object at the hive's path and returns 0 on success. Its second argument is the
    // file outside, which only the link uses.
    struct Case {
        const char* what;
        std::function<int(const std::string&, const std::string&)> make;
        const char* error;
    };
    const Case cases[] = {
        {"a folder", [](const std::string& hive, const std::string&) { return ::mkdir(hive.c_str(), 0700); },
         "Is a directory"},
        {"a FIFO", [](const std::string& hive, const std::string&) { return ::mkfifo(hive.c_str(), 0600); },
         "Not a regular file"},
        {"a symbolic link",
         [](const std::string& hive, const std::string& outside) { return ::symlink(outside.c_str(), hive.c_str()); },
         "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        TempRoot root;
        ASSERT_TRUE(MakeDirs(root / "etc"));
        const std::string outside = root / "outside.reg";
        // A valid hive with the very value that is read below, so following the link would give Ok
        // and be noticed.
        WriteFile(outside, "[SOFTWARE\\Kormin\\Ravlen]\n\"ServerId\"=\"1\"\n");
        ASSERT_EQ(c.make(RegHiveFile(LM), outside), 0) << c.what;
        // State, read and write are first tried in a child, because opening a FIFO could block for
        // ever.
        EXPECT_TRUE(EndsWithin([] {
            int line = 0;
            std::string error;
            std::string s;
            return RegHiveFileState(LM, line, error) == RegFileState::Unreadable &&
                   RegGetString(LM, kKey, "ServerId", s) == RegStatus::IoError &&
                   RegSetString(LM, kKey, "TCPPort", "1") == RegStatus::IoError;
        })) << c.what;
        int line = 0;
        std::string error;
        // The error text set in the child does not reach this process, so the state is asked for
        // again here. The FIFO is left out, since a wait in this process would hang the test.
        if (std::string(c.what) != "a FIFO") {
            EXPECT_EQ(RegHiveFileState(LM, line, error), RegFileState::Unreadable) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
        }
        EXPECT_EQ(ReadFile(outside), "[SOFTWARE\\Kormin\\Ravlen]\n\"ServerId\"=\"1\"\n") << c.what;
    }
}

// A write never goes through what is left under the temporary name or the lock's name: a link
// leads nowhere, a FIFO is never waited on.
TEST(Registry, AWriteGoesThroughNoLinkAndWaitsOnNoFifo) {
    // Four combinations: the temporary name and the lock's name, each as a link and as a FIFO.
    for (const char* suffix : {".tmp", ".lock"}) {
        for (bool fifo : {false, true}) {
            TempRoot root;
            ASSERT_TRUE(MakeDirs(root / "etc"));
            // Gives the hive a value before the obstacle is placed, to be read back at the end.
            ASSERT_EQ(RegSetString(LM, kKey, "ServerId", "1"), RegStatus::Ok);
            const std::string outside = root / "outside";
            WriteFile(outside, "kept\n");
            const std::string name = RegHiveFile(LM) + suffix;
            // The write above may have left a file under this name, and mkfifo and symlink both
            // fail on a name that exists. Removing a name that is not there does no harm.
            std::filesystem::remove(name);
            ASSERT_EQ(fifo ? ::mkfifo(name.c_str(), 0600) : ::symlink(outside.c_str(), name.c_str()), 0);
            const bool lock = std::string(suffix) == ".lock";
            // A lock that is no file is refused (the write waits for no one); a temporary name is
            // made anew.
            EXPECT_TRUE(EndsWithin([lock] {
                return RegSetString(LM, kKey, "TCPPort", "6667") == (lock ? RegStatus::IoError : RegStatus::Ok);
            })) << suffix << fifo;
            // The link points to this file, so a write that went through it would have changed the
            // text.
            EXPECT_EQ(ReadFile(outside), "kept\n") << suffix << fifo;
            std::string s;
            // The earlier value is still readable in all four cases, so a read must not depend on
            // a usable lock file.
            EXPECT_EQ(RegGetString(LM, kKey, "ServerId", s), RegStatus::Ok) << suffix << fifo;
        }
    }
}
