// The log of the real ravlen with 30 VM 8119 rows on one UDP port whose registers are switched
// off (each at a loopback address of its own where nothing listens: every datagram comes back as
// "port unreachable"), GET_INFO asked of every row in a loop (a client each), the registers' and the log's own
// time-outs as designed. At the end it prints what the log and its moved-out part (Ravlen.old)
// hold: the lines of the refused datagrams against the bound rows x (2 + span / log.repeat) (a
// failure told when it begins and once per log.repeat while it lasts, one more for a repeat on the
// edge), and all lines and bytes written.
// Usage: shelf_log_bench [minutes]   (default 10)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/timeouts.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

namespace {

constexpr int kRows = 30;
constexpr int kFirstRow = 200;
const char* const kRefused = "Error 111: Connection refused";

struct Written {
    size_t refused = 0;   // lines telling a refused datagram
    size_t lines = 0;
    long long bytes = 0;
};

Written WrittenBy(const ServerInstall& install) {
    Written w;
    for (const std::string& file : {install.Root() / "log/Ravlen.old", install.LogFile()}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (!ec) w.bytes += static_cast<long long>(size);
        for (const std::string& line : LogLineTexts(file)) {
            ++w.lines;
            if (line.find(kRefused) != std::string::npos) ++w.refused;
        }
    }
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 10;
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) {
        std::fprintf(stderr, "the installation is not ready: %s\n", install.Why().c_str());
        return 1;
    }
    // One port number for every row: nothing listens on it at any of their addresses.
    const int port = FreeTcpPort();
    for (int i = 0; i < kRows; ++i) {
        EquipmentRow row;
        row.eqId = kFirstRow + i;
        row.eqType = 51;
        row.interface = 5;
        row.portNumber = "UDP";
        SetLoopbackPeer(row, port, 0, 1, 2 + i);
        if (!install.AddEquipment(row)) {
            std::fprintf(stderr, "row %d could not be set up\n", row.eqId);
            return 1;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    auto server = install.StartAndWait();
    if (!server) {
        std::fprintf(stderr, "the server did not start (%s)\n", install.LogFile().c_str());
        return 1;
    }
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(minutes * 60));
    // A client per row, each asking its row in a loop: a question waits out the register's silence.
    std::atomic<long long> asked{0};
    std::atomic<bool> asking{true};
    std::vector<std::thread> askers;
    for (int i = 0; i < kRows; ++i)
        askers.emplace_back([&, i] {
            LineClient client(install.Port());
            while (asking && client.Connected()) {
                client.Command(Format("GET_INFO:%d", kFirstRow + i));
                ++asked;
            }
        });
    std::printf("%d VM 8119 rows on UDP, registers off, GET_INFO in a loop on each, %.1f min, designed time-outs\n", kRows, minutes);
    std::fflush(stdout);
    const auto minute = std::chrono::minutes(1);
    for (auto next = start + minute; next < start + span; next += minute) {
        std::this_thread::sleep_until(next);
        const Written w = WrittenBy(install);
        std::printf("  %4.1f min: %zu refused lines, %zu lines, %lld bytes\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60, w.refused, w.lines,
                    w.bytes);
        std::fflush(stdout);
    }
    std::this_thread::sleep_until(start + span);
    asking = false;
    for (std::thread& t : askers) t.join();
    const Written w = WrittenBy(install);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    server->Stop();
    // The server reads the same table of time-outs (nothing shortened here).
    const double repeat = std::chrono::duration<double>(Timeout("log.repeat", std::chrono::minutes(1))).count();
    const double bound = kRows * (2 + elapsed / repeat);
    std::printf("\n  span %.0f s, log.repeat %.0f s, GET_INFO asked %lld\n", elapsed, repeat, asked.load());
    std::printf("  lines telling a refused datagram: %zu, bound %d x (2 + %.0f / %.0f) = %.0f: %s\n", w.refused, kRows, elapsed,
                repeat, bound, double(w.refused) <= bound ? "within" : "PAST IT");
    std::printf("  written to Ravlen.log and Ravlen.old: %zu lines, %lld bytes\n", w.lines, w.bytes);
    return double(w.refused) <= bound ? 0 : 2;
}
