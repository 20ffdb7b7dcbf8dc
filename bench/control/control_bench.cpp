// GET_INFO round trips through the control server (line framing, the connection's reader, equipment
// table, device) from 1, 10, 50 and 200 concurrent clients, against a plain TCP echo server of the
// same line (a thread per connection) driven by the same client code in the same run. Each client
// count runs echo and control in turn for a fixed time; a round trip counts only when its reply is
// right ("OK:" from the control server, the line itself from the echo). Printed: round trips per
// second, the 50th and 99th percentiles of the round trip, control over echo for throughput and
// p99, and the clients each server refused: the control server serves 50 at a time and refuses
// the rest at once, while the echo takes them all.
// Like is compared with like: against the in-process control server the echo runs in the
// benchmark's process too; against the real ravlen it runs in a process of its own, since a round
// trip to another process costs more switching than one between threads of one process (on a
// virtual machine much more), which the server could not mend.
//
// Usage: control_bench [--seconds N] [--clients N] [--real [--echo-here]]
//   --real: the real ravlen on a fresh SQLite installation with 255 registers on the virtual
//           port "ОТКЛ.", GET_INFO spread over all of them; otherwise an in-process control
//           server with one device that answers at once.
//   --echo-here: with --real, the echo in the benchmark's process instead.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "common/text.h"
#include "sql/sql_db_lib.h"
#include "tests/support/server/server_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// The echo server in a child process, forked before the benchmark starts any thread. The child
// ends when its pipe from the benchmark closes, however the benchmark ends.
class EchoProcess {
public:
    EchoProcess() {
        int toParent[2], toChild[2];
        if (::pipe2(toParent, O_CLOEXEC) != 0 || ::pipe2(toChild, O_CLOEXEC) != 0) std::abort();
        m_pid = ::fork();
        if (m_pid < 0) std::abort();
        if (m_pid == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            // Holds no pipe that the benchmark's output goes to.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            auto* echo = new EchoServer;   // never destroyed: its workers end with the process
            const int port = echo->Port();
            if (::write(toParent[1], &port, sizeof port) == sizeof port) {
                char byte;
                while (::read(toChild[0], &byte, 1) > 0) {
                }
            }
            std::_Exit(0);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        m_toChild = toChild[1];
        if (::read(toParent[0], &m_port, sizeof m_port) != sizeof m_port) std::abort();
        ::close(toParent[0]);
    }
    ~EchoProcess() {
        ::close(m_toChild);
        ::waitpid(m_pid, nullptr, 0);
    }
    EchoProcess(const EchoProcess&) = delete;
    EchoProcess& operator=(const EchoProcess&) = delete;
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_toChild = -1;
    int m_port = 0;
};

// One client connection doing round trips of one line each.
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
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // One line out, one CR-ended line back; true when the reply starts with `expected`.
    bool RoundTrip(const std::string& line, const std::string& expected) {
        if (m_fd < 0 || ::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return false;
        m_reply.clear();
        char buf[512];
        for (;;) {
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                Close();
                return false;
            }
            m_reply.append(buf, size_t(n));
            if (m_reply.back() == '\r') return m_reply.compare(0, expected.size(), expected) == 0;
        }
    }
    const std::string& Reply() const { return m_reply; }

private:
    int m_fd = -1;
    std::string m_reply;
};

struct Target {
    const char* name;
    int port;
    std::string expected;   // how a right reply starts; empty: the line itself
};

struct Result {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
    int refused = 0;
    long failures = 0;
    std::string firstFailure;
};

int g_devices = 1;
std::vector<int> g_clientCounts{1, 10, 50, 200};   // GET_INFO goes round eqIds 1..g_devices

std::string Line(int client, long n) { return "GET_INFO:" + std::to_string(1 + (client + n) % g_devices) + "\r"; }

// `clients` connections, each served one doing round trips for `seconds` after all are connected.
Result Run(const Target& t, int clients, double seconds) {
    std::vector<std::unique_ptr<Client>> conns;
    Result r;
    for (int i = 0; i < clients; ++i) {
        // The server may still be closing the last run's connections and refuse a few at first;
        // once it serves as many as it may, a refusal is its answer.
        std::unique_ptr<Client> c;
        const int attempts = int(conns.size()) < CServerSocket::kMaxConnections ? 300 : 1;
        for (int attempt = 0; attempt < attempts && !c; ++attempt) {
            c = std::make_unique<Client>(t.port);
            const std::string line = Line(i, 0);
            if (!c->RoundTrip(line, t.expected.empty() ? line : t.expected)) {
                c.reset();
                if (attempts > 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (c) {
            conns.push_back(std::move(c));
        } else if (int(conns.size()) < CServerSocket::kMaxConnections) {
            std::fprintf(stderr, "%s: client %d got no connection\n", t.name, i);
            std::exit(1);
        } else {
            ++r.refused;
        }
    }
    clients = int(conns.size());
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<long> failures(static_cast<size_t>(clients), 0);
    std::vector<std::string> firstFailure(static_cast<size_t>(clients));
    std::atomic<bool> go{false};
    Clock::time_point end;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            auto& lat = latencies[size_t(i)];
            lat.reserve(1 << 16);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (long n = 1;; ++n) {
                const std::string line = Line(i, n);
                const auto start = Clock::now();
                const bool ok = conns[size_t(i)]->RoundTrip(line, t.expected.empty() ? line : t.expected);
                const auto now = Clock::now();
                if (now >= end) break;
                if (ok) {
                    lat.push_back(std::chrono::duration<double, std::micro>(now - start).count());
                } else {
                    if (!failures[size_t(i)]++) firstFailure[size_t(i)] = conns[size_t(i)]->Reply();
                    if (now - start > std::chrono::milliseconds(100)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    const auto start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go.store(true, std::memory_order_release);
    for (auto& th : threads) th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (int i = 0; i < clients; ++i) {
        all.insert(all.end(), latencies[size_t(i)].begin(), latencies[size_t(i)].end());
        r.failures += failures[size_t(i)];
        if (r.firstFailure.empty()) r.firstFailure = firstFailure[size_t(i)];
    }
    r.perSecond = double(all.size()) / elapsed;
    if (!all.empty()) {
        const size_t k = std::min(all.size() - 1, all.size() * 99 / 100);
        std::nth_element(all.begin(), all.begin() + long(k), all.end());
        r.p99us = all[k];
        const size_t m = all.size() / 2;
        std::nth_element(all.begin(), all.begin() + long(m), all.begin() + long(k));
        r.p50us = all[m];
    }
    return r;
}

void Report(int controlPort, int echoPort, double seconds) {
    const Target control{"control", controlPort, "OK:"};
    const Target echo{"echo", echoPort, ""};
    std::printf("clients  echo/s   echo p50/p99us  control/s  control p50/p99us  throughput control:echo  "
                "p99 control:echo  refused echo/control  failures\n");
    for (int clients : g_clientCounts) {
        const Result e = Run(echo, clients, seconds);
        const Result c = Run(control, clients, seconds);
        std::printf("%7d  %7.0f  %6.1f/%7.1f  %9.0f  %8.1f/%8.1f  %24.2f  %16.2f  %9d/%-10d  %ld\n", clients,
                    e.perSecond, e.p50us, e.p99us, c.perSecond, c.p50us, c.p99us,
                    e.perSecond > 0 ? c.perSecond / e.perSecond : 0.0, e.p99us > 0 ? c.p99us / e.p99us : 0.0,
                    e.refused, c.refused, c.failures + e.failures);
        if (c.failures) std::printf("         first failed control reply: %s\n", c.firstFailure.c_str());
        std::fflush(stdout);
    }
}

int RunInProcess(double seconds) {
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
    const int controlPort = FreePort();
    auto control = std::make_unique<CSServerSocket>(config, controlPort);
    if (!control->Open()) return 1;
    {
        EchoServer echo;
        std::printf("in-process control server, one device\n");
        Report(controlPort, echo.Port(), seconds);
    }
    control.reset();
    table->RemoveAll();
    SetEqEnum(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}

constexpr int kRegisterType = 11;   // any register family; on the virtual port none talks to a device

int RunRealServer(double seconds, bool echoHere) {
    std::unique_ptr<EchoProcess> echoProcess;
    if (!echoHere) echoProcess = std::make_unique<EchoProcess>();   // before any thread starts
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) {
        std::fprintf(stderr, "no database: %s\n", install.Why().c_str());
        return 1;
    }
    const std::string offPort = Utf8ToCp1251("ОТКЛ.");
    for (int eqId = 1; eqId <= 255; ++eqId) {
        ISqlDbLib& sql = install.Db().Db();
        sql.ClearSql();
        sql.AppendSql("INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber,"
                      " factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo,"
                      " paymTermId, videoTermId, lockNal, prim) VALUES (?, 1, '', ?, 0, 1, 0, 0, '', '', ?, 9600, 0, 8,"
                      " 0, 0, '', 0, 0, 0, '')");
        sql.BindInt(eqId);
        sql.BindInt(kRegisterType);
        sql.BindText(offPort);
        if (!sql.Execute()) {
            std::fprintf(stderr, "equipment row %d not added\n", eqId);
            return 1;
        }
        sql.CloseCursor();
    }
    g_devices = 255;
    // The installation's own folders; every time-out as designed.
    const std::vector<std::string> env{"RAVLEN_ROOT=" + install.Root().Path(),
                                       "RAVLEN_SYSTEMD_DIR=" + (install.Root() / "no-systemd")};
    BackgroundProcess server({BinPath("ravlen")}, env);
    if (!WaitFor([&] { return install.LogCount("[Ravlen] Cервер загружен.") > 0 || !server.Running(); },
                 std::chrono::seconds(60)) ||
        !server.Running()) {
        std::fprintf(stderr, "the server did not start: %s\n", server.Output().c_str());
        return 1;
    }
    std::unique_ptr<EchoServer> echo;
    if (echoHere) echo = std::make_unique<EchoServer>();
    std::printf("real ravlen, 255 registers on the virtual port; the echo in %s\n",
                echoHere ? "the benchmark's process" : "a process of its own");
    Report(install.Port(), echoHere ? echo->Port() : echoProcess->Port(), seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    bool real = false;
    bool echoHere = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--real") == 0)
            real = true;
        else if (std::strcmp(argv[i], "--echo-here") == 0)
            echoHere = true;
        else if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc)
            g_clientCounts = {std::clamp(std::atoi(argv[++i]), 1, 1000)};
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(0.1, std::atof(argv[++i]));
        else {
            std::fprintf(stderr, "usage: control_bench [--seconds N] [--clients N] [--real [--echo-here]]\n");
            return 2;
        }
    }
    return real ? RunRealServer(seconds, echoHere) : RunInProcess(seconds);
}
