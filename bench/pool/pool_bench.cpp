// The real ravlen with many devices (AMS-100F rows on the virtual port "ОТКЛ."): resident memory,
// open descriptors and the database sessions it holds once loaded, then the same while clients
// send GET_INFO and EQ_UPDATE for every device. Usage: pool_bench sqlite|postgres [devices]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/reg_config.h"
#include "sql/sql_pool.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

namespace {

// Resident memory from the VmRSS line of /proc, in KiB: "VmRSS:   20480 kB" gives 20480, as atol
// skips the blanks and stops at the unit. Returns -1 when the process is gone or has no such line.
long RssKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Counts the entries of /proc/<pid>/fd without "." and "..". The directory handle opened here
// belongs to the benchmark, so it does not add to the server's count. Returns -1 when the folder
// cannot be opened.
int Descriptors(int pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int n = 0;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "sqlite";
    // A count that is not a number reads as 0 and is raised to 1.
    const int devices = argc > 2 ? std::max(1, std::atoi(argv[2])) : 255;
    const bool postgres = which == "postgres";
    ServerInstall install(postgres ? SqlBackend::PostgreSql : SqlBackend::Sqlite);
    if (!install.Ready()) {
        std::fprintf(stderr, "no database: %s\n", install.Why().c_str());
        return 1;
    }
    // Loaded for ServerNumber, which goes into the serverId of every equipment row below.
    CRegConfig config;
    if (!config.Load()) return 1;
    SqlTestDb& db = install.Db();
    // All rows are written before the server starts, so that the figures taken once it is loaded
    // cover every device.
    for (int eqId = 1; eqId <= devices; ++eqId) {
        if (!db.Exec(Format("INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber,"
                            " factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo,"
                            " paymTermId, videoTermId, lockNal, prim) VALUES (%d, %d, '', 11, 1, 1, 0, 9, '', '', 'ОТКЛ.',"
                            " 9600, 3, 8, 0, 0, '', 0, 0, 0, '')",
                            eqId, int(config.ServerNumber())))) {
            std::fprintf(stderr, "equipment row %d not written\n", eqId);
            return 1;
        }
    }
    // Sessions of this database other than the benchmark's own (PostgreSQL).
    auto sessions = [&] {
        // -1 stands for "not applicable" with SQLite and is printed as such. While the sampler
        // runs, this is called from its thread alone, and the main thread leaves db untouched
        // until the join.
        if (!postgres) return -1L;
        return db.Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                        " AND pid <> pg_backend_pid()");
    };
    long maxConnections = postgres ? long(db.Number("SELECT setting::integer FROM pg_settings WHERE name = 'max_connections'")) : 0;

    auto server = install.StartAndWait();
    if (!server) {
        std::fprintf(stderr, "the server did not start; log %s\n", install.LogFile().c_str());
        return 1;
    }
    const int pid = server->Pid();
    // Gives the server a second to settle before the "loaded" figures are taken.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rssLoaded = RssKiB(pid);
    const int fdLoaded = Descriptors(pid);
    const long sessionsLoaded = sessions();

    // Clients in parallel, each through its share of the devices, while the samples run.
    std::atomic<long> ok{0}, failed{0}, peakSessions{sessionsLoaded}, peakRss{rssLoaded};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        // Only this thread writes the peaks, so a separate load and store lose nothing. A failed
        // reading of -1 cannot lower a peak, but a spike shorter than the 20 ms pause can go
        // unseen.
        while (!done) {
            peakSessions = std::max(peakSessions.load(), sessions());
            peakRss = std::max(peakRss.load(), RssKiB(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const int clients = 16;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            LineClient client(install.Port());
            // Steps of 16 split the devices without overlap: with 255, client 0 takes 1, 17, ...
            // 241 (16 devices) and client 15 takes 16, 32, ... 240 (15). With fewer than 16
            // devices the last clients connect and send nothing.
            for (int eqId = 1 + c; eqId <= devices; eqId += clients) {
                for (const char* cmd : {"GET_INFO", "EQ_UPDATE"}) {
                    // Each client waits for a reply before its next command, so at most 16
                    // commands are under way at once. Both counters together should reach twice
                    // the number of devices, 510 for 255.
                    std::string reply = client.Command(Format("%s:%d", cmd, eqId));
                    (reply.rfind("OK:", 0) == 0 ? ok : failed)++;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Set only after all clients have ended, so sampling covers the whole load; the join then
    // makes the peaks final before they are printed.
    done = true;
    sampler.join();
    const long rssServed = RssKiB(pid);

    std::printf("%s, %d devices on the virtual port, pool size %d\n", postgres ? "PostgreSQL" : "SQLite", devices,
                SqlPoolSize());
    if (postgres) std::printf("cluster max_connections: %ld\n", maxConnections);
    std::printf("loaded: RSS %.1f MiB, %d descriptors, %ld database sessions\n", rssLoaded / 1024.0, fdLoaded,
                sessionsLoaded);
    std::printf("served %ld commands OK, %ld not OK, in %.2f s from %d clients; peak RSS %.1f MiB, peak sessions %ld\n",
                ok.load(), failed.load(), seconds, clients, peakRss.load() / 1024.0, peakSessions.load());
    std::printf("after the commands: RSS %.1f MiB, %d descriptors\n", rssServed / 1024.0, Descriptors(pid));
    // The limit is 24 * 1024 = 24576 KiB and is held against the larger of the loaded and
    // after-commands figures, not the sampled peak. The outcome is only printed and does not
    // change the exit code.
    if (!postgres)
        std::printf("RSS %s 24 MiB\n", std::max(rssLoaded, rssServed) <= 24 * 1024 ? "within" : "OVER");
    // Comes after the last /proc reading, since the entries for pid vanish once the server has
    // ended.
    server->Signal(SIGTERM);
    server->Wait(std::chrono::seconds(30));
    return 0;
}
