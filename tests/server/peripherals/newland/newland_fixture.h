#pragma once
// The Newland NQuire checker of equipment row 74 listening in the server's own equipment table,
// over a fresh database with goods, and the checker simulator on loopback.
#include <memory>
#include <string>

#include "tests/sim/newland/newland_sim.h"
#include "tests/support/family/family_fixture.h"

class NewlandTest : public FamilyTest {
protected:
    static constexpr int kEqId = 74;

    void SetUp() override;
    void TearDown() override;

    // A fresh database and server for the next round of a test.
    void Restart() {
        TearDown();
        SetUp();
    }
    void AddGoods(const std::string& plu, const std::string& name, double price, double q = 10);
    // The checker's row (allowed caller 127.0.0.1) and the server; penny before the start.
    void StartServer(bool udp, bool penny = true);
    // A checker from `address` (TCP: connected to the listener).
    std::unique_ptr<sim::NewlandSim> Checker(const char* address = "127.0.0.1");

    int listenPort = 0;
    bool overUdp = false;
};
