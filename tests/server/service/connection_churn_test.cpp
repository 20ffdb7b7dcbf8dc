// Clients that connect and go at once, from many threads, against the real program: every
// connection's reader ends while the readers of others are being started, and the server must
// still be there afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "tests/sim/harness/net_peers.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

using namespace std::chrono_literals;

TEST(ServerChurn, ManyClientsConnectingAndClosingLeaveTheServerAnswering) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();

    constexpr int kThreads = 16;
    std::atomic<bool> stop{false};
    std::atomic<long> made{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kThreads; ++i)
        clients.emplace_back([&, i] {
            // A quarter of them leave a command behind, so that some readers end inside a reply.
            for (long n = 0; !stop; ++n) {
                sim::ByteLink link = sim::TcpConnect(install.Port());
                if (!link.Valid()) continue;
                ++made;
                if (i % 4 == 0 && n % 2 == 0) link.Write("GET_INFO:1\r");
            }
        });
    // The length of the churn, not a deadline: the server has to survive all of it.
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_GT(made.load(), 0);

    ASSERT_TRUE(server->Running()) << "the server ended under the churn: " << server->Output();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    const std::string reply = client.Command("GET_V32CONFIG");
    EXPECT_EQ(reply.rfind("OK:1\t", 0), 0u) << reply;
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
