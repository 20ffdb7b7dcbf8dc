// The manager's runner of other programs, with real programs: what goes in, what comes back, and
// children that would block a runner reading one pipe after the other.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "manager/data/child_process.h"
#include "tests/support/test_support.h"

namespace {

ChildResult Shell(const std::string& script, std::optional<std::vector<std::string>> env = std::nullopt,
                  const std::string& input = {}) {
    return RunChild({{"/bin/sh", "-c", script}, std::move(env), input});
}

}  // namespace

TEST(ChildProcess, TheInputGoesInAndBothOutputsComeBackWhole) {
    // 8-bit text with tabs, as the settings helper gets it.
    const std::string settings = "1\t\xC6\xF3\xF0\xED\xE0\xEB.log\t6666";
    ChildResult r = Shell("cat; echo done >&2", std::nullopt, settings);
    EXPECT_EQ(r.spawnError, 0);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, settings);
    EXPECT_EQ(r.err, "done\n");

    // Far more than a pipe holds on both outputs at once, before the input is read at all: a
    // runner that read one pipe to its end first would wait for ever.
    const std::string input(300000, 'x');
    r = Shell("head -c 200000 /dev/zero >&2; head -c 200000 /dev/zero; wc -c", std::nullopt, input);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.size(), 200000u);
    EXPECT_EQ(r.out.size(), 200000u + std::string("300000\n").size());
    EXPECT_EQ(r.out.substr(200000), "300000\n");

    // A child that never reads its input ends as usual; this process is not hit by SIGPIPE.
    r = Shell("exit 3", std::nullopt, input);
    EXPECT_EQ(r.exitCode, 3);
}

TEST(ChildProcess, TheEnvironmentGivenIsTheChildsWhole) {
    setenv("RAVLEN_CHILD_TEST", "inherited", 1);
    setenv("RAVLEN_CHILD_OTHER", "inherited", 1);
    setenv("RAVLEN_CHILD_TEST_KEPT", "kept", 1);   // a longer name is another variable
    ChildResult r = Shell("echo \"${RAVLEN_CHILD_TEST:-none} ${PGPASSWORD:-none}\"");
    EXPECT_EQ(r.out, "inherited none\n");
    std::vector<std::string> env = EnvironmentWithout({"RAVLEN_CHILD_TEST", "RAVLEN_CHILD_OTHER"});
    env.push_back("PGPASSWORD=secret");
    r = Shell("echo \"${RAVLEN_CHILD_TEST:-none} ${RAVLEN_CHILD_OTHER:-none} ${RAVLEN_CHILD_TEST_KEPT:-none} "
              "${PGPASSWORD:-none}\"",
              env);
    EXPECT_EQ(r.out, "none none kept secret\n");
    for (const char* name : {"RAVLEN_CHILD_TEST", "RAVLEN_CHILD_OTHER", "RAVLEN_CHILD_TEST_KEPT"}) unsetenv(name);
}

TEST(ChildProcess, HowAChildEndsIsTold) {
    struct Case {
        std::vector<std::string> args;
        int spawnError, exitCode;
    };
    const Case cases[] = {
        {{"sh", "-c", "exit 7"}, 0, 7},                          // a name looked up in PATH
        {{"/bin/sh", "-c", "kill -9 $$"}, 0, -1},                // ended by a signal
        {{"/nonexistent/ravlen-program"}, ENOENT, -1},           // cannot start
    };
    for (const Case& c : cases) {
        ChildResult r = RunChild({c.args, std::nullopt, {}});
        EXPECT_EQ(r.spawnError, c.spawnError) << c.args[0];
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    }
}

TEST(ChildProcess, ADetachedProgramRunsInASessionOfItsOwn) {
    TempDir dir;
    const std::string program = dir.Path() + "/server";
    WriteFile(program, "#!/bin/sh\nexec sleep 30\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    int error = 0;
    const pid_t pid = StartDetached(program, error);
    ASSERT_GT(pid, 0) << error;
    EXPECT_EQ(getsid(pid), pid);
    kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);   // the caller reaps it
    EXPECT_EQ(StartDetached(dir.Path() + "/none", error), 0);
    EXPECT_EQ(error, ENOENT);
}
