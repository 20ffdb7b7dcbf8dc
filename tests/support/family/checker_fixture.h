#pragma once
// The base of the price checkers' tests: a checker's row (a listener on a free port, the row's
// address 127.0.0.1, TCP or UDP) in the server's own equipment table, over a fresh database with
// goods.
#include <string>

#include "tests/support/family/family_fixture.h"

class CheckerTest : public FamilyTest {
protected:
    // A fresh database and server for the next round of a test.
    void Restart() {
        TearDown();
        SetUp();
    }
    void AddGoods(const std::string& plu, const std::string& name, double price, double q = 10);
    // The checker's row and the server; penny before the start.
    void StartListener(int eqId, int eqType, bool udp, bool penny);

    int listenPort = 0;
    bool overUdp = false;
};
