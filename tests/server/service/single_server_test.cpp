// One server per settings root, through the real program: a second server on the same settings
// never starts, and a server that cannot open its control port does not run on unseen.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"
#include "common/registry.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "platform/instance_lock.h"
#include "platform/unique_fd.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

TEST(SingleServer, ASecondServerOnTheSameSettingsRefusesToStartAndTheFirstRunsOn) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    auto first = install.StartAndWait();
    ASSERT_TRUE(first) << ReadFile(install.LogFile());
    EXPECT_EQ(InstanceLockHolder(), first->Pid());
    const size_t loaded = install.LogCount("[Ravlen] Cервер загружен.");

    auto second = install.Start();
    EXPECT_EQ(second->Wait(std::chrono::seconds(20)), 103);
    EXPECT_NE(second->Output().find(Cp1251ToUtf8(Format("уже запущен (процесс %d)", first->Pid()))), std::string::npos)
        << second->Output();
    // The second one touched neither the log nor the devices' port.
    EXPECT_EQ(install.LogCount("[Ravlen] Cервер загружен."), loaded);
    EXPECT_EQ(install.LogCount("[Ravlen] Загрузка сервера..."), 1u);
    EXPECT_TRUE(first->Running());
    LineClient client(install.Port());
    EXPECT_EQ(client.Command("GET_V32CONFIG").rfind("OK:", 0), 0u);
    client.Close();

    // Once the first has gone, its lock goes with it: the next start runs.
    first->Signal(SIGKILL);
    first->Wait(std::chrono::seconds(20));
    EXPECT_EQ(InstanceLockHolder(), 0);
    auto third = install.Start();
    ASSERT_TRUE(WaitFor([&] { return install.LogCount("[Ravlen] Cервер загружен.") > loaded; },
                        std::chrono::seconds(30)))
        << ReadFile(install.LogFile());
    EXPECT_EQ(InstanceLockHolder(), third->Pid());
}

TEST(SingleServer, AControlPortThatCannotBeOpenedEndsTheStart) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    sim::TcpListenerPeer taken;   // another program on the configured port
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TCPPort", std::to_string(taken.Port())),
              RegStatus::Ok);
    auto server = install.Start();
    EXPECT_EQ(server->Wait(std::chrono::seconds(30)), 104);
    EXPECT_TRUE(install.LogHas("[Ravlen]. Ошибка открытия сокета для управления сервером"));
    EXPECT_TRUE(install.LogHas("[Ravlen] Ошибка инициализации сервера = 104"));
    EXPECT_FALSE(install.LogHas("[Ravlen] Cервер загружен."));
    EXPECT_NE(server->Output().find(Cp1251ToUtf8(Format("порт %d", taken.Port()))), std::string::npos)
        << server->Output();
}

// A lock file the server cannot have is no running server: it ends with its own exit code (105,
// where a running one gives 103), and a file elsewhere that the lock file's name leads to, by a
// symbolic or a hard link, is neither truncated nor given another mode. A FIFO is refused as it
// stands (its mode kept), and neither the server nor a look at who holds the lock waits on it.
TEST(SingleServer, ALockFileThatCannotBeHadEndsWithItsOwnCodeAndWritesNothingElsewhere) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    const std::string outside = install.Root() / "outside.txt";
    struct Case {
        const char* what;
        std::function<int(const std::string& lock)> make;
        const char* reason;
    } cases[] = {
        {"a symbolic link", [&](const std::string& lock) { return ::symlink(outside.c_str(), lock.c_str()); },
         "Too many levels of symbolic links"},
        {"a hard link", [&](const std::string& lock) { return ::link(outside.c_str(), lock.c_str()); }, "Too many links"},
        {"a FIFO", [&](const std::string& lock) { return ::mkfifo(lock.c_str(), 0600); }, "Not a regular file"},
    };
    for (const Case& c : cases) {
        WriteFile(outside, "the outside file\n");
        ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
        ::unlink(InstanceLockFile().c_str());
        ASSERT_EQ(c.make(InstanceLockFile()), 0) << c.what;
        struct stat lockBefore {};
        ASSERT_EQ(::lstat(InstanceLockFile().c_str(), &lockBefore), 0);
        auto server = install.Start();
        EXPECT_EQ(server->Wait(std::chrono::seconds(20)), 105) << c.what;
        EXPECT_NE(server->Output().find(Cp1251ToUtf8("Нет доступа к файлу ") + InstanceLockFile() + ": " + c.reason), std::string::npos)
            << c.what << ": " << server->Output();
        EXPECT_EQ(ReadFile(outside), "the outside file\n") << c.what;
        struct stat st {};
        ASSERT_EQ(::stat(outside.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        EXPECT_FALSE(install.LogHas("[Ravlen] Загрузка сервера...")) << c.what;
        struct stat lockAfter {};
        ASSERT_EQ(::lstat(InstanceLockFile().c_str(), &lockAfter), 0);
        EXPECT_EQ(lockAfter.st_ino, lockBefore.st_ino) << c.what;
        EXPECT_EQ(lockAfter.st_mode, lockBefore.st_mode) << c.what;

        auto holder = std::async(std::launch::async, InstanceLockHolder);
        if (holder.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the look at the lock's holder waits";
            // A writer lets the waiting open go on.
            UniqueFd writer(::open(InstanceLockFile().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            holder.wait();
        }
        EXPECT_EQ(holder.get(), 0) << c.what;
    }
}
