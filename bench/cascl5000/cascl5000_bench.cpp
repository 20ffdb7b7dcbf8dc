// SEND_PLU of 10000 goods from a SQLite database to the CAS CL5000 simulator over loopback TCP
// (goods rows read, records built, one request and answer each, marks cleared), as two loads of
// 5000: the scale takes at most 6000 goods in one list. It runs against a bare
// loop that writes the same frames on a plain blocking socket to the same simulator and reads
// each 17-byte answer: the wire's floor. The same for a serial scale, the CAS LP-1.6 on a pty
// (4000 goods, its most; address byte and "ready", then the goods block and "accepted"), against
// a bare loop writing the same bytes on the pty. The figures that matter are the ratios printed
// at the end (medians of five interleaved runs unless --benchmark_repetitions says otherwise);
// "database road alone" is the part of SEND_PLU that no device waits for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/registry.h"
#include "server/device/sql_manager.h"
#include "server/peripherals/cascl5000/s_cascl5000.h"
#include "server/peripherals/caslp16/s_caslp16.h"
#include "server/transport/serial.h"
#include "tests/sim/cascl5000/cas_sim.h"
#include "tests/sim/caslp16/lp16_sim.h"
#include "tests/support/device/sql_test_db.h"

namespace {

constexpr int kGoods = 10000;
constexpr int kLoads = 2;  // of kGoods / kLoads rows each
constexpr int kLpRows = CSCaslp16::kCapacity;
constexpr uint8_t kLpAddress = 5;
const char* const kLpPort = "COM9";

std::unique_ptr<sim::CasCL5000Sim> g_scale;
std::unique_ptr<CSCasCL5000> g_device;
std::vector<std::string> g_frames;

// The serial scale, keeping every byte the server wrote so that the bare loop can write them again.
class RecordingLp16 : public sim::Lp16Sim {
public:
    explicit RecordingLp16(sim::PtyPair& pty) : Lp16Sim(pty, kLpAddress) {}
    ~RecordingLp16() override { Stop(); }
    std::string Taken() {
        std::lock_guard lock(m_lock);
        return std::exchange(m_taken, {});
    }

protected:
    void OnBytes(const std::string& bytes) override {
        {
            std::lock_guard lock(m_lock);
            m_taken += bytes;
        }
        Lp16Sim::OnBytes(bytes);
    }

private:
    std::mutex m_lock;
    std::string m_taken;
};

std::unique_ptr<sim::PtyPair> g_pty;
std::unique_ptr<RecordingLp16> g_lp;
std::unique_ptr<CSCaslp16> g_lpDevice;
std::vector<std::string> g_lpBlocks;   // each goods block as written, after its address byte

// A device that takes every row at once: the database road alone.
class RoadOnly : public ICashReg {
public:
    RoadOnly() : ICashReg(54, "", 1, 0) {}
    std::string GetName() override { return "road"; }
    bool SendPlu(const OfflinePluRecord&) override { return true; }
};
std::unique_ptr<RoadOnly> g_road;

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

void BM_DatabaseRoad(benchmark::State& state) {
    for (auto _ : state)
        for (int load = 0; load < kLoads; ++load) g_road->sql->SendOfflinePlu(g_road.get(), CSCasCL5000::kCapacity, false);
    state.SetItemsProcessed(state.iterations() * kGoods);
}

void BM_Lp16SendPlu(benchmark::State& state) {
    for (auto _ : state)
        if (!g_lpDevice->LoadPlu(false)) {
            state.SkipWithError(g_lpDevice->GetErrorText().c_str());
            break;
        }
    state.SetItemsProcessed(state.iterations() * kLpRows);
}

bool ReadBytes(int fd, char* buffer, size_t n) {
    for (size_t got = 0; got < n;) {
        ssize_t r = ::read(fd, buffer + got, n - got);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

void BM_Lp16BareLoop(benchmark::State& state) {
    // The device's port would read the answers too.
    g_lpDevice->GetSerial()->Close();
    int fd = ::open(g_pty->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd < 0 || ::tcgetattr(fd, &t) != 0) {
        state.SkipWithError("no pty");
        if (fd >= 0) ::close(fd);
        g_lpDevice->GetSerial()->Open();
        return;
    }
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    const char address = char(kLpAddress);
    char answer;
    for (auto _ : state)
        for (const std::string& block : g_lpBlocks)
            if (::write(fd, &address, 1) != 1 || !ReadBytes(fd, &answer, 1) ||
                ::write(fd, block.data(), block.size()) != ssize_t(block.size()) || !ReadBytes(fd, &answer, 1)) {
                state.SkipWithError("exchange failed");
                break;
            }
    ::close(fd);
    g_lpDevice->GetSerial()->Open();
    state.SetItemsProcessed(state.iterations() * kLpRows);
}

BENCHMARK(BM_DatabaseRoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendPlu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lp16SendPlu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lp16BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table, then SEND_PLU over the bare loop.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // With repetitions only the median counts: a shared machine gives outliers.
            if (!r.aggregate_name.empty() && r.aggregate_name != "median") continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) m_rates[r.run_name.function_name] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");
        Ratio("CAS CL5000 over TCP: SEND_PLU", "BM_SendPlu", "BM_BareLoop");
        Ratio("CAS LP-1.6 over a serial line: SEND_PLU", "BM_Lp16SendPlu", "BM_Lp16BareLoop");
        if (m_rates["BM_DatabaseRoad"] > 0)
            std::printf("database road alone %.0f records/s\n", m_rates["BM_DatabaseRoad"]);
    }

private:
    void Ratio(const char* what, const char* ours, const char* bare) {
        const double a = m_rates[ours], b = m_rates[bare];
        if (b > 0) std::printf("%s %.0f records/s, bare loop %.0f records/s, ratio %.2f\n", what, a, b, a / b);
    }
    std::map<std::string, double> m_rates;
};

// The serial scale on a pty, loaded once to have the blocks the bare loop writes.
bool SetUpSerialScale() {
    g_pty = std::make_unique<sim::PtyPair>();
    if (!g_pty->Valid() ||
        RegSetString(RegHive::LocalMachine, kSerialPortsKey, kLpPort, g_pty->SlavePath()) != RegStatus::Ok)
        return false;
    g_lp = std::make_unique<RecordingLp16>(*g_pty);
    g_lpDevice = std::make_unique<CSCaslp16>(33, "", 1, 0, kLpAddress, false, "1");
    CSerial* port = g_lpDevice->GetSerial();
    port->SetPortSettings(kLpPort, 9600, 0, 8, 0, 0);
    if (!port->Open() || !g_lpDevice->LoadPlu(false)) {
        std::fprintf(stderr, "serial scale: %s\n", g_lpDevice->GetErrorText().c_str());
        return false;
    }
    const std::string taken = g_lp->Taken();
    for (size_t i = 0; i + 1 < taken.size() && uint8_t(taken[i]) == kLpAddress;) {
        const size_t size = uint8_t(taken[i + 1]) == kLpGoods ? kLpGoodsSize : 0;
        if (size == 0 || i + 1 + size > taken.size()) return false;
        g_lpBlocks.push_back(taken.substr(i + 1, size));
        i += 1 + size;
    }
    return g_lpBlocks.size() == size_t(kLpRows);
}

}  // namespace

int main(int argc, char** argv) {
    // Unless told otherwise, each benchmark runs five times, interleaved with the others, so that
    // a burst of load on a shared machine does not fall on one side of a ratio only.
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i) repetitions = repetitions || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    std::string repeat = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
    if (!repetitions) {
        args.push_back(repeat.data());
        args.push_back(interleave.data());
    }
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    // The serial port map of the registry store lives in a folder of this run.
    char root[] = "/tmp/ravlen-bench.XXXXXX";
    if (!::mkdtemp(root)) return 1;
    ::setenv("RAVLEN_ROOT", root, 1);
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
                " FROM plu") &&
        db.Exec("INSERT INTO offlineplu (eqId, npp, plu, q, bDays, flag) SELECT 33, CAST(plu AS INTEGER), plu, 0, 5, 1"
                " FROM plu WHERE CAST(plu AS INTEGER) <= " + std::to_string(kLpRows));
    if (!filled) return 1;
    g_road = std::make_unique<RoadOnly>();
    if (!SetUpSerialScale()) {
        std::fprintf(stderr, "the serial scale's first load failed\n");
        return 1;
    }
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
    g_lpDevice.reset();
    g_lp.reset();
    g_pty.reset();
    g_road.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
