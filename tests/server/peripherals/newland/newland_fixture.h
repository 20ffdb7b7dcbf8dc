#pragma once
// The Newland NQuire checker of equipment row 74 listening in the server's own equipment table, over a
// fresh database with goods, and the checker simulator on loopback.
#include <memory>

#include "tests/sim/newland/newland_sim.h"
#include "tests/support/family/checker_fixture.h"

class NewlandTest : public CheckerTest {
protected:
    static constexpr int kEqId = 74;

    void SetUp() override;
    void StartServer(bool udp, bool penny = true) { StartListener(kEqId, kEqId, udp, penny); }
    // A checker from `address` (TCP: connected to the listener).
    std::unique_ptr<sim::NewlandSim> Checker(const char* address = "127.0.0.1");
};
