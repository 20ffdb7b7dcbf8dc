// Goods marks after a failed marked load, for the registers that take goods one record at a time.
// Only goods that reached the register lose their mark: whether the register is silent from the
// start, falls silent or refuses a record halfway, each cleared mark belongs to goods it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "tests/sim/bst003/bst003_sim.h"
#include "tests/sim/ceql/ceql_sim.h"
#include "tests/sim/ditron/ditron_sim.h"
#include "tests/sim/kasbi/kasbi_sim.h"
#include "tests/sim/lota/lota_sim.h"
#include "tests/sim/mercury130/mercury130_sim.h"
#include "tests/sim/orion/orion_sim.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/family/many_devices.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// The numbers of a register's goods memory (the offline rows' npp).
template <class Sim>
std::set<int> Held(Sim& reg) {
    std::set<int> keys;
    for (const auto& entry : reg.Goods()) keys.insert(int(entry.first));
    return keys;
}

// Ditron keeps its goods by code; the tests make the codes equal to the npp.
std::set<int> Held(sim::DitronSim& reg) {
    std::set<int> keys;
    for (const auto& entry : reg.Goods()) keys.insert(std::atoi(entry.first.c_str()));
    return keys;
}

class RegisterMarksTest : public ManyDevicesTest<FamilyTest> {
protected:
    struct Register {
        const char* family;
        int eqId;
        std::function<std::set<int>()> held;
        std::function<void(bool)> silent;
        std::function<void()> refuse;  // the register refuses (or spoils) its next goods answer
    };

    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShortenTimeouts({{"kasbi.answer", 300}, {"kasbi.line", 400}, {"lota.event", 300}, {"lota.exchange", 1500},
                         {"bst003.event", 200}, {"bst003.answer", 400}, {"bst003.line", 700},
                         {"orion.event", 60}, {"orion.answer", 300}, {"mercury130.event", 60},
                         {"mercury130.pause", 1}, {"mercury130.answer", 300}, {"mercury130.busy", 2000},
                         {"lota_on.event", 200}, {"ditron.event", 80}, {"ditron.line", 500}, {"ditron.answer", 500},
                         {"ceql.silence", 1500}, {"ceql.wait", 200}});
    }
    void TearDown() override {
        // References only: the kept simulators go after the server.
        registers.clear();
        ditron.reset();
        ceql.reset();
        ManyDevicesTest::TearDown();
    }

    void AddEveryRegister() {
        auto& kasbi = Keep(std::make_shared<sim::KasbiSim>(Port("COM3"), 12, false));
        kasbi.SetNumber("0000098765432");
        AddEquipment(Row(40, 40, 12, "COM3"));
        registers.push_back({"Kasbi", 40, [&kasbi] { return Held(kasbi); }, [&kasbi](bool s) { kasbi.SetSilent(s); },
                             [&kasbi] { kasbi.FailNext(37, 8); }});

        auto& lota = Keep(std::make_shared<sim::LotaSim>(Port("COM2"), 3, false));
        lota.SetIdentity("12345678", 42, 11, 3, 25);
        AddEquipment(Row(5, 5, 3, "COM2"));
        registers.push_back({"Lota", 5, [&lota] { return Held(lota); }, [&lota](bool s) { lota.SetSilent(s); },
                             [&lota] { lota.FailNext('}', 9); }});

        auto& bst = Keep(std::make_shared<sim::Bst003Sim>(Port("COM5"), 3, 9));
        FamilyRow b = Row(29, 29, 3, "COM5");
        b.compsw = "9";
        AddEquipment(b);
        registers.push_back({"BST-003", 29, [&bst] { return Held(bst); }, [&bst](bool s) { bst.SetSilent(s); },
                             [&bst] { bst.FailNext(30, 53); }});

        auto& orion = Keep(std::make_shared<sim::OrionSim>(Port("COM6"), 7, false));
        FamilyRow o = Row(46, 46, 7, "COM6");
        o.factoryNumber = "ORN00123";
        AddEquipment(o);
        registers.push_back({"Orion", 46, [&orion] { return Held(orion); }, [&orion](bool s) { orion.SetSilent(s); },
                             [&orion] { orion.CorruptNextFrame(); }});

        auto& mercury = Keep(std::make_shared<sim::Mercury130Sim>(Port("COM4"), 12, false));
        AddEquipment(Row(43, 43, 12, "COM4"));
        registers.push_back({"Mercury-130", 43, [&mercury] { return Held(mercury); },
                             [&mercury](bool s) { mercury.SetSilent(s); }, [&mercury] { mercury.RefuseNextGoods(17); }});

        auto& lotaOn = Keep(std::make_shared<sim::LotaOnSim>(Port("COM8"), 1));
        lotaOn.SetIdentity("11223344", 11, 3, 25, 14, 30);
        lotaOn.SetConfig(0, 0);
        AddEquipment(Row(8, 8, 1, "COM8"));
        registers.push_back({"Lota-ON", 8, [&lotaOn] { return Held(lotaOn); }, [&lotaOn](bool s) { lotaOn.SetSilent(s); },
                             [&lotaOn] { lotaOn.FailNext(0x01, 3); }});

        ditron = std::make_shared<sim::DitronSim>(Port("COM7"), true, "DT000042");
        auto& dt = Keep(ditron);
        AddEquipment(Row(22, 60, 0, "COM7"));
        registers.push_back({"Ditron", 22, [&dt] { return Held(dt); }, [&dt](bool s) { dt.SetSilent(s); },
                             [&dt] { dt.CorruptNext(); }});

        sim::CeqlSim::Options options;
        options.registerNumber = 4711;
        options.netNumber = 3;
        options.password = 1234;
        ceql = std::make_shared<sim::CeqlSim>(Port("COM9"), options);
        auto& cq = Keep(ceql);
        FamilyRow c = Row(25, 25, 3, "COM9");
        c.compsw = "1234";
        AddEquipment(c);
        registers.push_back({"CEQL", 25, [&cq] {
                                 std::set<int> keys;
                                 for (const auto& entry : cq.GoodsTable()) keys.insert(int(entry.first));
                                 return keys;
                             },
                             [&cq](bool s) { cq.SetSilent(s); }, [&cq] { cq.FailNextConfirmed(237); }});
    }

    std::vector<Register> registers;
    std::shared_ptr<sim::DitronSim> ditron;  // answers commands once it has greeted the server
    std::shared_ptr<sim::CeqlSim> ceql;      // answers once it is linked and has told its number
};

enum class Fault { Silent, Refused };

struct FailurePoint {
    const char* what;
    Fault fault;
    int after;  // goods the register holds before the fault
};

TEST_P(RegisterMarksTest, OnlyGoodsThatReachedTheRegisterLoseTheirMarks) {
    const FailurePoint points[] = {
        {"silent from the start", Fault::Silent, 0},
        {"silent after two goods", Fault::Silent, 2},
        {"first goods refused", Fault::Refused, 0},
        {"goods refused after two", Fault::Refused, 2},
    };
    constexpr int kPerPoint = 12;
    for (int p = 1; p <= int(std::size(points)); ++p)
        for (int i = 1; i <= kPerPoint; ++i) {
            const int code = 100 * p + i;
            ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq,"
                                        " isMarkers, typeMarker) VALUES ('', '%d', 'Goods %d', %d.5, 1, 10, 0, 0, 0, 0)",
                                        code, code, code)));
        }
    AddEveryRegister();
    if (HasFatalFailure()) return;
    ServerSqlFlags flags = GetServerSqlFlags();
    flags.penny = true;
    flags.enableQuantity = true;
    UseFlags(flags);
    StartServer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ditron->WaitIdentified());
    ceql->Connect();
    ASSERT_TRUE(ceql->WaitLinked());
    ASSERT_TRUE(WaitFor([&] { return Command("GET_INFO:25").find("4711\t1") != std::string::npos; }, 10s, 20ms));

    for (Register& reg : registers) {
        for (int p = 1; p <= int(std::size(points)); ++p) {
            const FailurePoint& point = points[p - 1];
            SCOPED_TRACE(std::string(reg.family) + ": " + point.what);
            for (int i = 1; i <= kPerPoint; ++i)
                ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, %d, '%d', 1)",
                                            reg.eqId, 100 * p + i, 100 * p + i)));
            // The fault strikes once the register holds `after` of this point's goods.
            auto strike = [&] { point.fault == Fault::Silent ? reg.silent(true) : reg.refuse(); };
            std::atomic<bool> done{false};
            std::thread watcher;
            if (point.after == 0) {
                strike();
            } else {
                watcher = std::thread([&] {
                    while (!done) {
                        int held = 0;
                        for (int key : reg.held()) held += key / 100 == p;
                        if (held >= point.after) {
                            strike();
                            return;
                        }
                        std::this_thread::sleep_for(1ms);
                    }
                });
            }
            const std::string reply = Command(Format("SEND_PLU:%d\t1", reg.eqId));
            done = true;
            if (watcher.joinable()) watcher.join();
            // What the register holds is settled by the reply: each simulator stores goods before
            // it answers them, and the load clears marks only of goods answered, before it replies.
            // Taken before the register speaks again, so that a record it reads only now (sent
            // while it was silent) cannot stand for one that reached it.
            const std::set<int> held = reg.held();
            reg.silent(false);
            std::vector<int> cleared;
            for (int i = 1; i <= kPerPoint; ++i) {
                const int npp = 100 * p + i;
                if (db->Count(Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND npp = %d AND flag = 1",
                                     reg.eqId, npp)) == 0)
                    cleared.push_back(npp);
            }
            for (int npp : cleared) EXPECT_TRUE(held.count(npp)) << npp << " lost its mark; reply " << reply;
            if (point.after == 0) {
                EXPECT_EQ(reply.rfind("ERROR:", 0), 0u) << reply;
                EXPECT_TRUE(cleared.empty());
            }
            // Marks left behind go with the next load.
            ASSERT_TRUE(db->Exec(Format("UPDATE offlineplu SET flag = 0 WHERE eqId = %d", reg.eqId)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RegisterMarksTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
