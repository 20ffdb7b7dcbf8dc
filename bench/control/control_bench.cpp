// GET_INFO round trips through the control server (line framing, command thread, equipment
// table, device) from 1, 10 and 50 concurrent clients, against a plain TCP echo server of the
// same line on the same machine in the same run. The figure that matters is the ratio printed
// at the end: echo round trips per second over control round trips per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/reg_config.h"
#include "server/device/cash_reg.h"
#include "server/control/eq_enum.h"
#include "server/control/s_server_socket.h"
#include "sql/sql_db_lib.h"

namespace {

const char kLine[] = "GET_INFO:1\r";

// A device that answers GET_INFO at once.
class FastDevice : public ICashReg {
public:
    FastDevice() : ICashReg(1, "", 0, 0) {}
    std::string GetName() override { return "Bench"; }
    void GetInfo(std::string& info, size_t, int& flag) override {
        info = "ready";
        flag = 1;
    }
};

int ListenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 128) != 0) std::abort();
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int FreePort() {
    int port = 0;
    ::close(ListenOnLoopback(port));
    return port;
}

// The baseline: a thread per connection that sends back every byte it receives.
class EchoServer {
public:
    EchoServer() : m_listener(ListenOnLoopback(m_port)) {
        m_acceptor = std::thread([this] {
            for (;;) {
                int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::lock_guard lock(m_mutex);
                m_workers.emplace_back([fd] {
                    char buf[4096];
                    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                        if (::send(fd, buf, size_t(n), MSG_NOSIGNAL) != n) break;
                    ::close(fd);
                });
            }
        });
    }
    ~EchoServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listener);
        for (auto& w : m_workers) w.join();
    }
    int Port() const { return m_port; }

private:
    int m_port = 0;
    int m_listener;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
};

// One client connection doing round trips of kLine.
class Client {
public:
    explicit Client(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
    }
    ~Client() { Close(); }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // One line out, one CR-ended line back.
    bool RoundTrip() {
        if (m_fd < 0 || ::send(m_fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL) != ssize_t(sizeof kLine - 1)) return false;
        char buf[256];
        for (;;) {
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            if (buf[n - 1] == '\r') return true;
        }
    }

private:
    int m_fd = -1;
};

// A connection that has done one round trip (the server may still be closing the previous
// run's connections and refuse a few at first).
std::unique_ptr<Client> ReadyClient(int port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto c = std::make_unique<Client>(port);
        if (c->RoundTrip()) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

int g_controlPort = 0;
int g_echoPort = 0;

void RoundTrips(benchmark::State& state, int port) {
    auto client = ReadyClient(port);
    if (!client) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state)
        if (!client->RoundTrip()) {
            state.SkipWithError("round trip failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

void BM_ControlGetInfo(benchmark::State& state) { RoundTrips(state, g_controlPort); }
void BM_EchoBaseline(benchmark::State& state) { RoundTrips(state, g_echoPort); }

BENCHMARK(BM_ControlGetInfo)->Threads(1)->Threads(10)->Threads(50)->UseRealTime();
BENCHMARK(BM_EchoBaseline)->Threads(1)->Threads(10)->Threads(50)->UseRealTime();

// Prints the usual table, then echo/control per client count.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            const bool control = r.run_name.function_name == "BM_ControlGetInfo";
            (control ? m_control : m_echo)[r.threads] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nclients  control/s  echo/s  echo:control ratio\n");
        for (const auto& [threads, control] : m_control) {
            auto echo = m_echo.find(threads);
            if (echo == m_echo.end() || control <= 0) continue;
            std::printf("%7d  %9.0f  %6.0f  %.2f\n", int(threads), control, echo->second, echo->second / control);
        }
    }

private:
    std::map<int64_t, double> m_control, m_echo;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char root[] = "/tmp/ravlen-bench.XXXXXX";
    if (!::mkdtemp(root)) return 1;
    ::setenv("RAVLEN_ROOT", root, 1);
    SqlSettings sql;
    sql.serverName = root;
    sql.databaseName = "Ravlen";
    sql.driver = kDefaultSqlDriver;
    SetSqlSettings(sql);

    auto table = std::make_shared<CEqEnum>();
    table->Place(std::make_shared<FastDevice>());
    table->SetBusy(false);
    SetEqEnum(table);
    CRegConfig config;
    g_controlPort = FreePort();
    auto control = std::make_unique<CSServerSocket>(config, g_controlPort);
    if (!control->Open()) return 1;
    EchoServer echo;
    g_echoPort = echo.Port();

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    control.reset();
    table->RemoveAll();
    SetEqEnum(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
