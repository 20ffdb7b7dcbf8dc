// Goods marks after a failed load, for every scale family that loads goods with marks. Only goods
// that reached the scale lose their mark: whatever answer of the scale goes missing, and from
// wherever on the scale falls silent, each cleared mark belongs to goods the simulator holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "tests/sim/aclas/aclas_sim.h"
#include "tests/sim/bizerba/bizerba_sim.h"
#include "tests/sim/cascl5000/cas_sim.h"
#include "tests/sim/caslp16/lp16_sim.h"
#include "tests/sim/digism300/digi_sim.h"
#include "tests/sim/massak/massak_sim.h"
#include "tests/sim/massavpm/vpm_sim.h"
#include "tests/sim/mera/mera_sim.h"
#include "tests/sim/mettler/mettler_sim.h"
#include "tests/sim/shtrihprint/shtrih_sim.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// The keys of a simulator's goods memory (PLU numbers; the tests make them equal to the codes).
template <class Sim>
std::set<int> Held(const Sim& scale) {
    std::set<int> keys;
    for (const auto& entry : scale.Goods()) keys.insert(int(entry.first));
    return keys;
}

// A Mettler item reached the scale with its index record (items numbered below 256 have one).
std::set<int> Held(const sim::MettlerSim& scale) {
    std::set<int> keys;
    const std::set<unsigned> indexed = scale.Indexes();
    for (const auto& entry : scale.Goods())
        if (entry.first >= 256 || indexed.count(entry.first)) keys.insert(int(entry.first));
    return keys;
}

// Mera's memory is the list of the last finished transfer; its barcodes end in the code.
std::set<int> Held(const sim::MeraSim& scale) {
    std::set<int> keys;
    for (const sim::MeraGoods& g : scale.Goods()) keys.insert(std::atoi(g.barcode.substr(5).c_str()));
    return keys;
}

class ScaleMarksTest : public ScaleTest {
protected:
    struct Scale {
        const char* family;
        int eqId;
        std::unique_ptr<sim::DeviceEndpoint> device;
        std::function<std::set<int>()> held;
    };

    void SetUp() override {
        ScaleTest::SetUp();
        if (IsSkipped()) return;
        ShortenTimeouts({{"bizerba.answer", 300}, {"bizerba.settle", 50},
                         {"caslp16.address", 300}, {"caslp16.ack", 300}, {"caslp16.data", 300},
                         {"caslp16.settle", 300}, {"cascl5000.answer", 300}, {"cascl5000.settle", 300},
                         {"digism300.answer", 300}, {"digism300.settle", 300}, {"aclas.answer", 300},
                         {"aclas.settle", 300}, {"massa.answer", 200}, {"mettler.answer", 300},
                         {"mettler.settle", 300}, {"shtrihprint.reply", 250}, {"shtrihprint.busy_pause", 30},
                         {"shtrihprint.clear_pause", 5}, {"mera.echo", 300}, {"mera.store", 20},
                         {"massavpm.answer", 300}, {"massavpm.settle", 300}, {"clientsocket.ping", 200}});
    }
    void TearDown() override {
        ScaleTest::TearDown();
        scales.clear();
        ptys.clear();
    }

    // A serial scale on a pty of its own, known to its row as `port`.
    sim::PtyPair& SerialPort(int eqId, const std::string& port) {
        ptys.push_back(OpenSerialPty(port));
        EXPECT_TRUE(db->Exec(Format("UPDATE equipment SET portNumber = '%s' WHERE eqId = %d", port.c_str(), eqId)));
        return *ptys.back();
    }
    template <class Sim>
    Sim& Add(const char* family, int eqId, std::unique_ptr<Sim> device) {
        Sim& s = *device;
        WatchViolations(s.ViolationRecord());
        scales.push_back({family, eqId, std::move(device), [&s] { return Held(s); }});
        return s;
    }
    template <class Sim>
    void OnOwnAddress(const char* family, ScaleRow row) {
        std::unique_ptr<Sim> device;
        ASSERT_TRUE(OpenOnOwnAddress([&](int octet) {
            device = std::make_unique<Sim>(octet);
            row.hostOctet = octet;
            return device->Port() != 0;
        }));
        AddScale(row);
        Add(family, row.eqId, std::move(device));
    }

    void AddEveryScale() {
        auto bizerba = std::make_unique<sim::BizerbaSim>();
        ScaleRow b{66, 66, 1, bizerba->Port()};
        b.eqInfo = "22\t1\t21\t0\t1\tShop\tStreet\t";
        AddScale(b);
        Add("Bizerba BC II", 66, std::move(bizerba));

        AddScale({33, 33, 0, 0, false, 7, "1234"});
        Add("CAS LP-1.6", 33, std::make_unique<sim::Lp16Sim>(SerialPort(33, "COM4"), 7));

        AddScale({54, 54, 0});
        Add("CAS CL5000", 54, std::make_unique<sim::CasCL5000Sim>(SerialPort(54, "COM5")));

        ScaleRow d{21, 21, 1, 9};
        d.eqInfo = "0\t00\t0";
        d.factoryNumber = "12345";
        OnOwnAddress<sim::DigiSim>("DIGI SM-300", d);

        ScaleRow a{61, 61, 1, 9, true};
        a.eqInfo = "21\t22\t7\t3";
        OnOwnAddress<sim::AclasSim>("Aclas LS-2615E", a);

        ScaleRow m{13, 13, 0};
        m.factoryNumber = "4321";
        AddScale(m);
        Add("Massa-K VP-15T", 13, std::make_unique<sim::MassaSim>(SerialPort(13, "COM6")));

        OnOwnAddress<sim::MettlerSim>("Mettler Toledo", ScaleRow{31, 31, 1, 9});

        AddScale({48, 48, 0, 0, false, 0, "1234", "30"});
        Add("Shtrih-Print", 48, std::make_unique<sim::ShtrihPrintSim>(SerialPort(48, "COM7")));

        AddScale({14, 14, 0});
        Add("Mera", 14, std::make_unique<sim::MeraSim>(SerialPort(14, "COM8")));

        AddScale({55, 55, 0});
        Add("Massa-K VPM", 55, std::make_unique<sim::VpmSim>(SerialPort(55, "COM9")));
    }

    std::vector<std::unique_ptr<sim::PtyPair>> ptys;
    std::vector<Scale> scales;
};

struct FailurePoint {
    const char* what;
    bool full;  // a full load (a scale may first clear its memory), else marked goods only
    int after;  // good answers before the fault
    int count;  // answers that go missing; -1: the scale stays silent
};

TEST_P(ScaleMarksTest, OnlyGoodsThatReachedTheScaleLoseTheirMarks) {
    const FailurePoint points[] = {
        {"marked load, silent from the start", false, 0, -1},
        {"marked load, silent after two answers", false, 2, -1},
        {"full load, first answer missing", true, 0, 1},
        {"full load, second answer missing", true, 1, 1},
        {"full load, third answer missing", true, 2, 1},
        {"full load, silent after three answers", true, 3, -1},
    };
    // Three goods for each failure point; codes equal the PLU numbers.
    for (int p = 1; p <= int(std::size(points)); ++p)
        for (int i = 1; i <= 3; ++i) AddGoods({std::to_string(10 * p + i), "Товар " + std::to_string(10 * p + i), 12.5 * i});
    AddEveryScale();
    if (HasFatalFailure()) return;
    StartServer();

    for (Scale& scale : scales) {
        for (int p = 1; p <= int(std::size(points)); ++p) {
            const FailurePoint& point = points[p - 1];
            SCOPED_TRACE(std::string(scale.family) + ": " + point.what);
            ASSERT_TRUE(db->Exec(Format("DELETE FROM offlineplu WHERE eqId = %d", scale.eqId)));
            for (int i = 1; i <= 3; ++i) AddOffline(scale.eqId, 10 * p + i, std::to_string(10 * p + i));
            scale.device->Inject(sim::Fault::Silent, point.count, point.after);
            const std::string reply = Command(Format(point.full ? "SEND_PLU:%d" : "SEND_PLU:%d\t1", scale.eqId));
            scale.device->ClearFaults();
            const std::set<int> held = scale.held();
            std::vector<int> cleared;
            for (int i = 1; i <= 3; ++i) {
                const int code = 10 * p + i;
                if (db->Count(Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND npp = %d AND flag = 1",
                                     scale.eqId, code)) == 0)
                    cleared.push_back(code);
            }
            for (int code : cleared) EXPECT_TRUE(held.count(code)) << code << " lost its mark; reply " << reply;
            if (point.after == 0 && point.count < 0) {
                EXPECT_EQ(reply.rfind("ERROR:", 0), 0u) << reply;
                EXPECT_TRUE(cleared.empty());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ScaleMarksTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
