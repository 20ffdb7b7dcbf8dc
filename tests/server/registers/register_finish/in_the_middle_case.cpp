// Whether a register was in the middle of something when its conversation is dropped (the drop's
// log line) across families: what a drop would lose counts, what the register tells of itself or
// a look-up that found nothing does not.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <functional>

#include "common/format.h"
#include "server/registers/ams100f/ams100f.h"
#include "tests/sim/ams100f/ams100_sim.h"
#include "tests/sim/ditron/ditron_sim.h"
#include "tests/sim/mercury130/mercury130_sim.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// One register in its own row and line, brought to a state of its conversation. Registers of one
// family have their own numbers: one number is one register.
struct MiddleCase {
    const char* name;
    bool logged;   // its drop at the stop is logged
    std::function<std::function<bool()>(FinishTest&, int eqId, const std::string& port)> add;   // -> the state's step
};

// What the cases keep alive for the test's length (simulators and their ptys), let go from the first.
using Kept = std::vector<std::shared_ptr<void>>;

// The register's row on a pty of its own and its simulator, made from the pty and `args`, its
// violations watched; none when the pty could not be made.
template <class Sim, class... Args>
std::shared_ptr<Sim> OnItsLine(FinishTest& t, const FamilyRow& row, Kept& keep, Args&&... args) {
    auto pty = std::shared_ptr<sim::PtyPair>(t.AddSerialRegister(row));
    if (!pty) return nullptr;
    auto reg = std::make_shared<Sim>(*pty, std::forward<Args>(args)...);
    t.WatchViolations(reg->ViolationRecord());
    // Gone in this order: the simulator's thread ends before its pty closes.
    keep.push_back(reg);
    keep.push_back(pty);
    return reg;
}

std::function<bool()> Ams100(FinishTest& t, int eqId, const std::string& port, const std::string& code, bool found,
                             Kept& keep) {
    FamilyRow row;
    row.eqId = eqId;
    row.eqType = 11;
    row.version = 1;
    row.netNumber = 9;
    row.portNumber = port;
    row.parity = 3;
    auto reg = OnItsLine<sim::Ams100Sim>(t, row, keep, uint8_t(9), 1);
    if (!reg) return [] { return false; };
    reg->SetIdentity(Format("123456%02d", eqId % 100), "345678");
    return [reg, code, found] {
        // Goods answered: the register keeps its sale report (the cashier is slow).
        if (found) reg->KeepNextSale();
        reg->Scan(code);
        if (found) return reg->WaitSaleKept();
        return WaitFor([&] { return reg->ReplyTo(kAmsGoodsRequest) == std::string(1, char(kAmsEnd)); }, 15s, 10ms);
    };
}

std::function<bool()> Mercury130(FinishTest& t, int eqId, const std::string& port, bool lookUp, Kept& keep) {
    FamilyRow row;
    row.eqId = eqId;
    row.eqType = 43;
    row.mode = 1;
    row.netNumber = 12;
    row.portNumber = port;
    auto reg = OnItsLine<sim::Mercury130Sim>(t, row, keep, uint8_t(12), true);
    if (!reg) return [] { return false; };
    return [reg, lookUp] {
        reg->Queue(sim::Mercury130Sim::Registration("FACTORY-87654321"));
        if (!reg->WaitReply(0)) return false;
        if (!lookUp) return true;
        // The register is given position 1 for the goods: its sale by position follows.
        reg->Queue(sim::Mercury130Sim::GoodsRequest(2, 1234, 1));
        return reg->WaitReply(1);
    };
}

std::function<bool()> Ditron(FinishTest& t, int eqId, const std::string& port, bool namesOperator, Kept& keep) {
    FamilyRow row;
    row.eqId = eqId;
    row.eqType = 22;
    row.mode = 1;
    row.portNumber = port;
    auto reg = OnItsLine<sim::DitronSim>(t, row, keep, false, Format("DT0000%02d", eqId % 100));
    if (!reg) return [] { return false; };
    return [reg, namesOperator] {
        if (!reg->WaitIdentified()) return false;
        if (!namesOperator) return true;
        // The operator's record (kind 6) comes before the rows that carry the operator; the 'B'
        // after it shows it handled.
        reg->Queue('Y', "\x06"s + sim::DitronSim::Bcd(3, 1));
        reg->Queue('B', "");
        return reg->WaitDone(1) && reg->ReplyTo(1) == "B";
    };
}

}  // namespace

// Registers of several families, each brought to one state, then the process stops: the drop of
// each conversation is logged exactly when the register was in the middle of something.
TEST_P(FinishTest, TheDropIsLoggedExactlyWhenItLosesWhatTheRegisterIsInTheMiddleOf) {
    ShortenTimeouts({{"ams100f.phase_switch", 10}, {"mercury130.event", 60}, {"mercury130.pause", 1},
                     {"mercury130.answer", 300}, {"mercury130.busy", 2000}, {"ditron.event", 80}, {"ditron.line", 500},
                     {"ditron.answer", 500}});
    Kept keep;
    const MiddleCase cases[] = {
        {"AMS-100F, a look-up that found nothing", false,
         [&](FinishTest& t, int id, const std::string& p) { return Ams100(t, id, p, "9999", false, keep); }},
        {"AMS-100F, goods answered, their sale not yet reported", true,
         [&](FinishTest& t, int id, const std::string& p) { return Ams100(t, id, p, "1234", true, keep); }},
        {"Mercury-130F, registered only", false,
         [&](FinishTest& t, int id, const std::string& p) { return Mercury130(t, id, p, false, keep); }},
        {"Mercury-130F, a goods position given", true,
         [&](FinishTest& t, int id, const std::string& p) { return Mercury130(t, id, p, true, keep); }},
        {"Ditron, announced only", false,
         [&](FinishTest& t, int id, const std::string& p) { return Ditron(t, id, p, false, keep); }},
        {"Ditron, an operator named before the receipt", true,
         [&](FinishTest& t, int id, const std::string& p) { return Ditron(t, id, p, true, keep); }},
    };
    std::vector<std::function<bool()>> steps;
    for (size_t i = 0; i < std::size(cases); ++i) {
        steps.push_back(cases[i].add(*this, 201 + int(i), Format("COM%zu", 201 + i)));
        ASSERT_FALSE(HasFatalFailure());
    }
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(steps[i]());
    }
    StopTable();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(DropLogged(201 + int(i)), cases[i].logged);
    }
}
