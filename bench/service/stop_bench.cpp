// The stop of the real ravlen with no command running: SIGTERM at a random moment of the
// watchdog's pass, timed until the process has ended, with the designed time-outs (nothing
// shortened). The baseline is a bare process (sleep) signalled and reaped the same way, so the
// ratio shows what the server itself adds. Usage: stop_bench [rounds]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/server/server_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double StopMs(BackgroundProcess& p) {
    const auto start = Clock::now();
    p.Signal(SIGTERM);
    // Polled finely: the baseline is a few milliseconds at most.
    while (p.Running()) {
        if (Clock::now() - start > std::chrono::seconds(30)) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) {
        std::fprintf(stderr, "no database: %s\n", install.Why().c_str());
        return 1;
    }
    // Only the installation's own folders; every time-out as designed.
    const std::vector<std::string> env{"RAVLEN_ROOT=" + install.Root().Path(),
                                       "RAVLEN_SYSTEMD_DIR=" + (install.Root() / "no-systemd")};
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(0, 1000);
    std::vector<double> server, bare;
    for (int i = 0; i < rounds; ++i) {
        const size_t loaded = install.LogCount("[Ravlen] Cервер загружен.");
        BackgroundProcess p({BinPath("ravlen")}, env);
        if (!WaitFor([&] { return install.LogCount("[Ravlen] Cервер загружен.") > loaded || !p.Running(); },
                     std::chrono::seconds(30)) ||
            !p.Running()) {
            std::fprintf(stderr, "the server did not start: %s\n", p.Output().c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        server.push_back(StopMs(p));

        BackgroundProcess sleeper({"/bin/sleep", "60"});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bare.push_back(StopMs(sleeper));
    }
    const double s = Median(server), b = Median(bare);
    const double worst = *std::max_element(server.begin(), server.end());
    std::printf("ravlen stop, no command running: median %.1f ms, worst %.1f ms over %d rounds\n", s, worst, rounds);
    std::printf("bare process stop (baseline):    median %.1f ms\n", b);
    std::printf("ratio ravlen/baseline: %.1fx; worst stop %s 500 ms\n", b > 0 ? s / b : 0.0,
                worst >= 0 && worst <= 500 ? "within" : "OVER");
    return 0;
}
