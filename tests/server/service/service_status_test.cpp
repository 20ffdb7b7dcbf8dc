// The service manager's view of the real ravlen through the notify protocol: the test owns the
// manager's datagram socket and reads what the service says, in order.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/format.h"
#include "common/text.h"
#include "platform/unique_fd.h"
#include "sql/sql_db_lib.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

namespace {

// The manager's end: a datagram socket at a path in the installation's folder.
class NotifyListener {
public:
    explicit NotifyListener(const std::string& path) : m_path(path) {
        m_fd.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) return;
        path.copy(addr.sun_path, path.size());
        m_bound = ::bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool Bound() const { return m_bound; }
    std::string Env() const { return "NOTIFY_SOCKET=" + m_path; }
    // The next message, empty when none came within the limit.
    std::string Next(std::chrono::milliseconds limit) {
        pollfd p{m_fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) <= 0) return {};
        char buf[4096];
        const ssize_t n = ::recv(m_fd.Get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    // Messages until one holds `field` (that one included); all that came when it never did.
    std::vector<std::string> Until(const std::string& field, std::chrono::milliseconds limit) {
        std::vector<std::string> got;
        for (std::string m; !(m = Next(limit)).empty();) {
            got.push_back(m);
            if (Holds(m, field)) break;
        }
        return got;
    }
    static bool Holds(const std::string& message, const std::string& field) {
        return ("\n" + message + "\n").find("\n" + field + "\n") != std::string::npos;
    }

private:
    std::string m_path;
    UniqueFd m_fd;
    bool m_bound = false;
};

std::string Status(const char* text8) { return "STATUS=" + Cp1251ToUtf8(text8); }

}  // namespace

// Starting, then ready once the control port answers, then stopping on SIGTERM and the exit code.
TEST(ServiceStatus, TellsTheManagerStartReadyStoppingAndTheExitCodeInOrder) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    NotifyListener manager(install.Root() / "notify");
    ASSERT_TRUE(manager.Bound());
    auto server = install.Start({manager.Env()});

    const auto starting = manager.Until("READY=1", std::chrono::seconds(30));
    ASSERT_EQ(starting.size(), 2u) << server->Output();
    EXPECT_EQ(starting[0], Status("Загрузка сервера..."));
    EXPECT_EQ(starting[1], "READY=1\n" + Status("Cервер загружен."));
    LineClient client(install.Port());  // ready means serving
    EXPECT_EQ(client.Command("GET_INFO:7"), "ERROR:Ошибка получения информации об устройстве 7.");
    client.Close();

    server->Signal(SIGTERM);
    const auto stopping = manager.Until("EXIT_STATUS=0", std::chrono::seconds(20));
    ASSERT_EQ(stopping.size(), 2u);
    EXPECT_EQ(stopping[0], "STOPPING=1\n" + Status("Остановка сервера..."));
    EXPECT_EQ(stopping[1], Status("Cервер остановлен.") + "\nEXIT_STATUS=0");
    EXPECT_EQ(server->Wait(std::chrono::seconds(20)), 0);
    EXPECT_FALSE(install.LogHas("[SetServiceStatus]"));
}

// The start's wait for its database as the manager sees it: "EXTEND_TIMEOUT_USEC" with the wait
// left and a start's time after it, before each try (the unit's own start limit is shorter than
// the wait), and the status line saying what it waits for; never ready. A stop in that time is
// stopping, then stopped with 0; a start that gives up reports its exit code.
TEST(ServiceStatus, AStartWaitingForTheDatabaseIsToldWhileItLastsAndNeverReady) {
    sim::TcpListenerPeer silent;  // takes connections and never answers
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    const SqlSettings unanswered{"127.0.0.1:" + Format("%d", silent.Port()), "ravlen", "secret", "Ravlen",
                                 "PostgreSQL Unicode"};
    WriteSqlSettings(unanswered);
    install.AddTimeouts("sql.connect=600000,sql.login=600000");
    NotifyListener manager(install.Root() / "notify");
    ASSERT_TRUE(manager.Bound());
    auto server = install.Start({manager.Env()});
    EXPECT_EQ(manager.Next(std::chrono::seconds(20)), Status("Загрузка сервера..."));
    // One try holds the whole wait here: told once, for the wait and a start after it.
    const std::string waiting = manager.Next(std::chrono::seconds(20));
    const std::string place = DatabasePlace(unanswered);
    EXPECT_EQ(waiting, "EXTEND_TIMEOUT_USEC=690000000\n" + Status(("Ожидание базы данных (" + place +
                                                                    "): не дольше 600 с").c_str()));
    ASSERT_TRUE(server->Running());

    server->Signal(SIGTERM);
    const auto stopping = manager.Until("EXIT_STATUS=0", std::chrono::seconds(20));
    ASSERT_EQ(stopping.size(), 2u);
    EXPECT_TRUE(NotifyListener::Holds(stopping[0], "STOPPING=1"));
    EXPECT_EQ(server->Wait(std::chrono::seconds(20)), 0);

    // Nothing listens at all: a try every pause, each told with less left, until the start gives
    // up with the connection's status, and so does the report.
    ServerInstall other(SqlBackend::Sqlite);
    ASSERT_TRUE(other.Ready()) << other.Why();
    WriteSqlSettings(SqlSettings{"127.0.0.1:" + Format("%d", FreeTcpPort()), "ravlen", "secret", "Ravlen",
                                 "PostgreSQL Unicode"});
    other.AddTimeouts("sql.connect=3000");
    auto failing = other.Start({manager.Env()});
    const auto failed = manager.Until("EXIT_STATUS=8", std::chrono::seconds(60));
    ASSERT_FALSE(failed.empty());
    EXPECT_TRUE(NotifyListener::Holds(failed.back(), "EXIT_STATUS=8")) << failed.back();
    std::vector<long long> extensions;
    for (const std::string& m : failed) {
        EXPECT_FALSE(NotifyListener::Holds(m, "READY=1")) << m;
        if (m.rfind("EXTEND_TIMEOUT_USEC=", 0) == 0) extensions.push_back(std::stoll(m.substr(20)));
    }
    ASSERT_GE(extensions.size(), 2u);
    EXPECT_GE(extensions.front(), 92000000);   // all of the wait's 3 s but the start's first steps
    EXPECT_LE(extensions.front(), 93000000);
    for (size_t i = 1; i < extensions.size(); ++i) {
        EXPECT_LE(extensions[i], extensions[i - 1]);
        EXPECT_GE(extensions[i], 90000000);
    }
    EXPECT_EQ(failing->Wait(std::chrono::seconds(30)), 8);
}

// A manager that cannot be reached is logged with the system's error code; the server runs on.
TEST(ServiceStatus, AFailedReportIsLoggedWithItsErrorCode) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    auto server = install.StartAndWait({"NOTIFY_SOCKET=" + (install.Root() / "nobody-listens")});
    ASSERT_TRUE(server);
    EXPECT_TRUE(install.LogHas(Format("[SetServiceStatus] Ошибка = %d", ENOENT)));
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(std::chrono::seconds(20)), 0);
}
