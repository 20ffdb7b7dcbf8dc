// SEND_PLU of 10000 goods from a SQLite database to the CAS CL5000 simulator over loopback TCP
// (goods rows read, records built, one request and answer each, marks cleared), as two loads of
// 5000: the scale takes at most 6000 goods in one list. It runs against a bare
// loop that writes the same frames on a plain blocking socket to the same simulator and reads
// each 17-byte answer: the wire's floor. The figure that matters is the ratio printed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server/peripherals/cascl5000/s_cascl5000.h"
#include "tests/sim/cascl5000/cas_sim.h"
#include "tests/support/device/sql_test_db.h"

namespace {

constexpr int kGoods = 10000;
constexpr int kLoads = 2;  // of kGoods / kLoads rows each

std::unique_ptr<sim::CasCL5000Sim> g_scale;
std::unique_ptr<CSCasCL5000> g_device;
std::vector<std::string> g_frames;

bool ReadAll(int fd, char* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buffer + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

void BM_SendPlu(benchmark::State& state) {
    for (auto _ : state)
        for (int load = 0; load < kLoads; ++load)
            if (!g_device->LoadPlu(false)) {
                state.SkipWithError(g_device->GetErrorText().c_str());
                break;
            }
    state.SetItemsProcessed(state.iterations() * kGoods);
}

void BM_BareLoop(benchmark::State& state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(g_scale->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("no connection");
        ::close(fd);
        return;
    }
    char answer[17];
    for (auto _ : state)
        for (int load = 0; load < kLoads; ++load)
            for (const std::string& f : g_frames)
                if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size()) || !ReadAll(fd, answer, 17)) {
                    state.SkipWithError("exchange failed");
                    break;
                }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * kGoods);
}

BENCHMARK(BM_SendPlu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table, then SEND_PLU over the bare loop.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // With repetitions only the mean counts.
            if (!r.aggregate_name.empty() && r.aggregate_name != "mean") continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            (r.run_name.function_name == "BM_SendPlu" ? m_sendPlu : m_bare) = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (m_bare > 0)
            std::printf("\nSEND_PLU %.0f records/s, bare loop %.0f records/s, ratio %.2f\n", m_sendPlu, m_bare,
                        m_sendPlu / m_bare);
    }

private:
    double m_sendPlu = 0, m_bare = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SqlTestDb db(SqlBackend::Sqlite);
    if (!db.Ready()) {
        std::fprintf(stderr, "no database: %s\n", db.Why().c_str());
        return 1;
    }
    const bool filled =
        db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
                " INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                " SELECT '', CAST(i AS TEXT), 'Товар ' || i, i * 0.01, 1, 0, 0, 0, 0, 0 FROM n") &&
        db.Exec("INSERT INTO offlineplu (eqId, npp, plu, q, bDays, flag) SELECT 54, CAST(plu AS INTEGER), plu, 0, 5, 1"
                " FROM plu");
    if (!filled) return 1;
    g_scale = std::make_unique<sim::CasCL5000Sim>();
    g_device = std::make_unique<CSCasCL5000>(54, "", 1, 0, true);
    g_device->Open();
    g_device->SetTcpPeer("127.0.0.1", g_scale->Port());
    // One load to have the frames the bare loop sends.
    if (!g_device->LoadPlu(false)) {
        std::fprintf(stderr, "first load failed: %s\n", g_device->GetErrorText().c_str());
        return 1;
    }
    for (const std::string& r : g_scale->Requests())
        g_frames.push_back(sim::CasCL5000Sim::Frame(r[0], r[1], r.substr(2)));
    if (g_frames.size() != kGoods / kLoads) return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_device.reset();
    g_scale.reset();
    return 0;
}
