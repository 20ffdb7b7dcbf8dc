#pragma once
// Devices of several families behind one server, for the tests that run the same case across
// families: each serial device on a pty of its own, each simulator kept and its violations
// watched until the test ends. Base is the family fixture the test stands on; the server stops
// (Base::TearDown) before the simulators and their lines go.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/harness/pty_pair.h"
#include "tests/support/family/family_fixture.h"

// A goods code as a device's numeric field gives it back: leading zeros dropped (and the blanks
// of a field that pads).
inline std::string CodeNumber(std::string code) {
    code.erase(0, std::min(code.find_first_not_of("0 "), code.size()));
    code.erase(std::min(code.find_last_not_of(' ') + 1, code.size()));
    return code;
}

// The goods codes a simulator holds: `take` gives the code of one entry of its goods.
using Codes = std::set<std::string>;
template <class Goods, class Take>
Codes CodesOf(const Goods& goods, Take take) {
    Codes out;
    for (const auto& entry : goods) out.insert(CodeNumber(take(entry)));
    return out;
}

template <class Base>
class ManyDevicesTest : public Base {
protected:
    void TearDown() override {
        Base::TearDown();
        sims.clear();
        ptys.clear();
    }

    // A pty the rows know as serial port `name`.
    sim::PtyPair& Port(const std::string& name) {
        ptys.push_back(this->OpenSerialPty(name));
        EXPECT_NE(ptys.back(), nullptr) << name;
        return *ptys.back();
    }
    template <class Sim>
    Sim& Keep(std::shared_ptr<Sim> device) {
        this->WatchViolations(device->ViolationRecord());
        sims.push_back(device);
        return *device;
    }
    // Every family's waits shortened for simulators that answer at once, so that a suite over many
    // families runs in seconds: the waits for an answer no shorter than a loaded machine allows, as
    // nothing here waits one out; pauses, polls and settling times as short as given.
    void ShortenFamilyTimeouts() {
        this->AnswerTimeouts(
            {{"clientsocket.ping", 200},
             // scales
             {"massa.answer", 200}, {"cascl5000.answer", 300}, {"mettler.answer", 300}, {"caslp16.address", 300},
             {"caslp16.ack", 300}, {"caslp16.data", 300}, {"shtrihprint.reply", 250}, {"massavpm.answer", 300},
             {"aclas.answer", 300}, {"bizerba.answer", 300}, {"digism300.answer", 300}, {"mera.echo", 300},
             // fiscal printers
             {"shtrihfr.answer", 4000}, {"shtrihfr.silence", 100}, {"felixfb.enq", 200}, {"felixfb.answer", 1500},
             // A printer's quiet is its answer's wait too; Spark's answer holds several of its
             // quiet periods, each of which asks the printer its status.
             {"felixfb.report", 3000}, {"spark.answer", 3000}, {"spark.quiet", 300}, {"spark.exchange", 3000},
             {"gepard.answer", 3000}, {"gepard.quiet", 300}, {"rf21.limit", 5000}, {"rf21.quiet", 300},
             {"felixrf.dsr", 1000}, {"felixrf.answer", 1000}, {"felixrf.status", 1000},
             {"felixrf.busy", 3000},
             // registers
             {"ditron.event", 80}, {"ditron.line", 500}, {"ditron.answer", 500}, {"kasbi.answer", 300},
             {"kasbi.line", 400}, {"lota.event", 300}, {"lota.exchange", 1500}, {"lota_on.event", 200},
             {"orion.event", 60}, {"orion.answer", 300}, {"omron.event", 100}, {"ceql.silence", 1500},
             {"mercury130.event", 60}, {"mercury130.answer", 300}, {"mercury130.busy", 2000},
             {"vm8117.exchange", 250}, {"vm8117.socket", 250}, {"vm8117.file", 400}, {"vm8117.line_free", 2000},
             {"vm8117.transfer", 5000}, {"pos6200.event", 200}, {"pos6200.greeting", 1000},
             {"pos6200.pending", 2000}, {"pos6200.record", 2000}, {"titan.echo", 500}, {"titan.connect", 1000},
             {"titan.answer", 1000}, {"bst003.event", 200}, {"bst003.answer", 500}, {"bst003.line", 700},
             // the others
             {"tarvis.answer", 300}, {"cipher.answer", 200}, {"zebra.status", 300}, {"zebra.xon", 400},
             {"zebra.busy", 600}});
        this->ShortenTimeouts(
            {{"cascl5000.settle", 300}, {"mettler.settle", 300}, {"caslp16.settle", 300},
             {"shtrihprint.busy_pause", 30}, {"shtrihprint.clear_pause", 5}, {"massavpm.settle", 300},
             {"aclas.settle", 300}, {"bizerba.settle", 50}, {"digism300.settle", 300}, {"mera.store", 20},
             {"shtrihfr.print_wait", 1500}, {"felixfb.poll", 20}, {"spark.pause", 10}, {"felixrf.settle", 0},
             {"ceql.wait", 200},
             {"mercury130.pause", 1}, {"vm8117.tick", 100}, {"vm8117.retry", 20}, {"tarvis.poll", 600000},
             {"sarment.busy_check", 5}, {"zebra.busy_step", 10}});
    }
    static FamilyRow Row(int eqId, int eqType, int netNumber, const std::string& port) {
        FamilyRow row;
        row.eqId = eqId;
        row.eqType = eqType;
        row.mode = 0;
        row.netNumber = netNumber;
        row.portNumber = port;
        return row;
    }

    std::vector<std::unique_ptr<sim::PtyPair>> ptys;
    std::vector<std::shared_ptr<void>> sims;
};
