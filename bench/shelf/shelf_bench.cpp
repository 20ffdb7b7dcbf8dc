// The real ravlen with 30 rows of one family on serial lines whose registers are switched off (the
// lines take what the server sends and never answer), event time-outs shortened so a span of
// minutes holds many silences; for the VM 8117 family GET_INFO is asked of every row in a loop.
// Through the span, every few seconds, three things are read: the anonymous memory the process
// holds (RssAnon), the bytes its heap has in use as malloc counts them inside the process (a probe
// preloaded into it, heap_probe.cpp), and the forgets so far (each time a device no longer knows
// who is on its line; the fault point "talk.forget" marks them). Each growth is the slope of a
// least-squares line through the samples, with its standard error, per row per hour; the heap's
// is also given per thousand forgets. The baseline, measured the same way in the same run, is 30
// rows of the Ditron, which never forgets its register.
//
// The server runs without glibc's per-thread caches of freed blocks (tcache) unless
// --allocator-caches is given. Each thread keeps up to 7 freed blocks of each size there, and
// malloc counts them as in use: a block made on one thread and let go on another (a conversation
// a device leaves at a forget) fills the caches of the threads that let go, a block per forget,
// until each is full, which reads as growth for the first minutes of a span and then stops.
// Without them, "in use" is what the server holds.
// Usage: shelf_bench [seconds per family] [--allocator-caches] [family ...]   (default 60; the
// families whose names begin with one given, all when none is)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// A long number at the start of file `path`; -1 when there is none.
long long NumberIn(const std::string& path) {
    std::ifstream in(path);
    long long value = -1;
    in >> value;
    return in ? value : -1;
}

long long FileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<long long>(size);
}

struct Sample {
    double seconds;      // since the span began
    double rssKb;
    double inUseBytes;
    double forgets;
};

// The slope of the least-squares line through (x, y) and its standard error.
struct Slope {
    double value = 0;
    double error = 0;
};
Slope Fit(const std::vector<double>& x, const std::vector<double>& y) {
    const size_t n = x.size();
    if (n < 3) return {};
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
    mx /= double(n);
    my /= double(n);
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) sxx += (x[i] - mx) * (x[i] - mx), sxy += (x[i] - mx) * (y[i] - my);
    if (sxx == 0) return {};
    const double b = sxy / sxx;
    double residuals = 0;
    for (size_t i = 0; i < n; ++i) residuals += std::pow(y[i] - my - b * (x[i] - mx), 2);
    return {b, std::sqrt(residuals / double(n - 2) / sxx)};
}

struct Growth {
    Slope rss;       // kB per row per hour
    Slope inUse;     // kB per row per hour
    double forgets = 0;          // counted over the span
    double forgetsPerRowHour = 0;
    Slope perThousandForgets;    // bytes of the heap in use, the whole process
};

// The probe, beside this program.
std::string ProbePath() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "shelf_heap_probe.so").string();
}

// False when the server could not be run (the reason on standard error).
bool Measure(const Family& family, int seconds, bool caches, Growth& growth) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) {
        std::fprintf(stderr, "the installation is not ready: %s\n", install.Why().c_str());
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
    const std::string heap = install.Root() / "heap", marks = install.Root() / "forgets";
    if (!std::filesystem::exists(ProbePath())) {
        std::fprintf(stderr, "no heap probe at %s (build the target shelf_heap_probe)\n", ProbePath().c_str());
        return false;
    }
    std::vector<std::string> env{"LD_PRELOAD=" + ProbePath(), "RAVLEN_HEAP_PROBE=" + heap,
                                 "RAVLEN_FAULT=talk.forget=mark:" + marks};
    if (!caches) env.push_back("GLIBC_TUNABLES=glibc.malloc.tcache_count=0");
    std::unique_ptr<BackgroundProcess> server = install.StartAndWait(env);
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
    std::vector<Sample> samples;
    const auto start = std::chrono::steady_clock::now();
    const auto step = std::chrono::milliseconds(std::clamp(seconds * 1000 / 30, 500, 5000));
    for (auto next = start; next <= start + std::chrono::seconds(seconds); next += step) {
        std::this_thread::sleep_until(next);
        const long rss = RssAnonKb(server->Pid());
        const long long inUse = NumberIn(heap);
        if (rss < 0 || inUse < 0) continue;
        samples.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), double(rss),
                           double(inUse), double(FileSize(marks))});
    }
    asking = false;
    ask.join();
    // A run whose server did not stop as a service stops (a signal that ended it, a stop that
    // hung) measured something else than the server.
    const int stopped = server->Stop();
    if (stopped != 0 || !install.LogHas("[Ravlen] Cервер остановлен.")) {
        std::fprintf(stderr, "the server did not stop cleanly (exit %d)\n", stopped);
        return false;
    }
    if (samples.size() < 3) {
        std::fprintf(stderr, "too few samples of the server's memory\n");
        return false;
    }
    std::vector<double> t, rss, inUse, forgets;
    for (const Sample& s : samples) {
        t.push_back(s.seconds);
        rss.push_back(s.rssKb);
        inUse.push_back(s.inUseBytes);
        forgets.push_back(s.forgets);
    }
    constexpr double kPerRowHour = 3600.0 / kRows;
    const Slope r = Fit(t, rss), h = Fit(t, inUse), f = Fit(t, forgets);
    growth.rss = {r.value * kPerRowHour, r.error * kPerRowHour};
    growth.inUse = {h.value / 1024 * kPerRowHour, h.error / 1024 * kPerRowHour};
    growth.forgets = samples.back().forgets - samples.front().forgets;
    growth.forgetsPerRowHour = f.value * kPerRowHour;
    if (f.value > 0) growth.perThousandForgets = {h.value / f.value * 1000, h.error / f.value * 1000};
    return true;
}

void Print(const char* name, const Growth& g) {
    std::printf("  %-28s %+8.1f +- %6.1f   %+8.1f +- %6.1f   %8.0f  %10.0f", name, g.rss.value, g.rss.error, g.inUse.value,
                g.inUse.error, g.forgets, g.forgetsPerRowHour);
    if (g.forgets > 0)
        std::printf("   %+9.0f +- %7.0f\n", g.perThousandForgets.value, g.perThousandForgets.error);
    else
        std::printf("   %19s\n", "-");
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    bool caches = false;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--allocator-caches")
            caches = true;
        else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0])))
            seconds = std::max(5, std::atoi(argv[i]));
        else
            only.push_back(arg);
    }
    auto chosen = [&](const char* name) {
        return only.empty() || std::any_of(only.begin(), only.end(), [&](const std::string& o) { return std::string(name).rfind(o, 0) == 0; });
    };
    const Family baseline{"Ditron (never forgets)", 22, "ditron.event=20,ditron.line=100,ditron.answer=100", false};
    const Family families[] = {
        {"Elektronika", 9, "elektronika.event=20", false},
        {"Favorit", 4, "favorit.event=20,favorit.identity=100,favorit.command=200", false},
        {"VM 8119, GET_INFO in a loop", 51, "vm8117.exchange=50,vm8117.tick=20,vm8117.retry=5", true},
    };
    std::printf("%d rows each, registers off, %d s per family, sampled through the span; growth is the slope of\n"
                "a least-squares line with its standard error. RssAnon: resident anonymous memory; in use: the\n"
                "heap's bytes in use as malloc counts them inside the process (%s).\n\n",
                kRows, seconds, caches ? "with glibc's per-thread caches" : "glibc's per-thread caches off");
    std::printf("  %-28s %19s   %19s   %8s  %10s   %19s\n", "", "RssAnon kB/row/h", "in use kB/row/h", "forgets",
                "/row/h", "in use B/1000 forgets");
    std::fflush(stdout);
    Growth base;
    if (chosen(baseline.name)) {
        if (!Measure(baseline, seconds, caches, base)) return 1;
        Print(baseline.name, base);
        std::fflush(stdout);
    }
    for (const Family& f : families) {
        if (!chosen(f.name)) continue;
        Growth growth;
        if (!Measure(f, seconds, caches, growth)) return 1;
        Print(f.name, growth);
        std::fflush(stdout);
    }
    return 0;
}
