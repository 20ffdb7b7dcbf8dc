// The real ravlen with 30 rows of one family on serial lines whose registers are switched off (the
// lines take what the server sends and never answer), event time-outs shortened so a span of
// minutes holds many silences; for the VM 8117 family GET_INFO is asked of every row in a loop. The
// anonymous memory the process holds (RssAnon) is read after a warm-up and at the span's end, and
// the growth is printed per row per hour of the run. The baseline, measured the same way in the
// same run, is 30 rows of the Ditron, which never forgets its register.
// Usage: shelf_bench [seconds per family]   (default 60)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

namespace {

constexpr int kRows = 30;
constexpr int kFirstRow = 200;

struct Family {
    const char* name;
    int eqType;
    const char* timeouts;   // shortened, "name=ms,..."
    bool getInfoLoop;       // GET_INFO asked of every row again and again
};

// Anonymous memory resident in process `pid`, in kB; -1 when it cannot be read.
long RssAnonKb(int pid) {
    std::ifstream status(Format("/proc/%d/status", pid));
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "RssAnon:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Lines whose registers are off: what the server writes goes out and nothing comes back.
class DeadLines {
public:
    explicit DeadLines(std::vector<std::unique_ptr<sim::PtyPair>>& ptys) : m_ptys(ptys) {
        m_drain = std::thread([this] { Drain(); });
    }
    ~DeadLines() {
        m_stop = true;
        m_drain.join();
    }

private:
    void Drain() {
        std::vector<pollfd> fds;
        for (auto& p : m_ptys) fds.push_back(pollfd{p->Master().Fd(), POLLIN, 0});
        char buffer[4096];
        while (!m_stop) {
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (pollfd& f : fds)
                if (f.revents & POLLIN) (void)!read(f.fd, buffer, sizeof buffer);
        }
    }
    std::vector<std::unique_ptr<sim::PtyPair>>& m_ptys;
    std::atomic<bool> m_stop{false};
    std::thread m_drain;
};

// kB per row per hour of the run; NaN-free: false when the server could not be run.
bool Measure(const Family& family, int seconds, double& perRowHour) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) {
        std::fprintf(stderr, "no database: %s\n", install.Why().c_str());
        return false;
    }
    std::vector<std::unique_ptr<sim::PtyPair>> ptys;
    for (int i = 0; i < kRows; ++i) {
        ptys.push_back(std::make_unique<sim::PtyPair>());
        const std::string port = Format("COM%d", kFirstRow + i);
        EquipmentRow row;
        row.eqId = kFirstRow + i;
        row.eqType = family.eqType;
        row.version = 1;
        row.netNumber = 12;
        row.compsw = "9";
        row.portNumber = port;
        if (!ptys.back()->Valid() || !install.MapSerialPort(port, ptys.back()->SlavePath()) ||
            !install.AddEquipment(row)) {
            std::fprintf(stderr, "row %d could not be set up\n", row.eqId);
            return false;
        }
    }
    DeadLines lines(ptys);
    install.AddTimeouts(family.timeouts);
    std::unique_ptr<BackgroundProcess> server = install.StartAndWait();
    if (!server) {
        std::fprintf(stderr, "the server did not start\n");
        return false;
    }
    std::atomic<bool> asking{family.getInfoLoop};
    std::thread ask([&] {
        if (!asking) return;
        LineClient client(install.Port());
        while (asking && client.Connected())
            for (int i = 0; i < kRows && asking; ++i) client.Command(Format("GET_INFO:%d", kFirstRow + i));
    });
    // Warm-up: every device made, its threads and buffers in place.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long before = RssAnonKb(server->Pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long after = RssAnonKb(server->Pid());
    const double hours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 3600;
    asking = false;
    ask.join();
    server->Stop();
    if (before < 0 || after < 0) return false;
    perRowHour = double(after - before) / kRows / hours;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    const Family baseline{"Ditron (never forgets)", 22, "ditron.event=20,ditron.line=100,ditron.answer=100", false};
    const Family families[] = {
        {"Elektronika", 9, "elektronika.event=20", false},
        {"Favorit", 4, "favorit.event=20,favorit.identity=100,favorit.command=200", false},
        {"VM 8119, GET_INFO in a loop", 51, "vm8117.exchange=50,vm8117.tick=20,vm8117.retry=5", true},
    };
    double base = 0;
    if (!Measure(baseline, seconds, base)) return 1;
    std::printf("%d rows each, registers off, %d s per family; anonymous memory growth per row per hour:\n",
                kRows, seconds);
    std::printf("  %-30s %8.0f kB (baseline)\n", baseline.name, base);
    for (const Family& f : families) {
        double growth = 0;
        if (!Measure(f, seconds, growth)) return 1;
        std::printf("  %-30s %8.0f kB (%+.0f kB against the baseline)\n", f.name, growth, growth - base);
    }
    return 0;
}
