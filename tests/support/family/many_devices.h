#pragma once
// Devices of several families behind one server, for the tests that run the same case across
// families: each serial device on a pty of its own, each simulator kept and its violations
// watched until the test ends. Base is the family fixture the test stands on; the server stops
// (Base::TearDown) before the simulators and their lines go.
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/harness/pty_pair.h"
#include "tests/support/family/family_fixture.h"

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
