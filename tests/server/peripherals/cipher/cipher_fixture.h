#pragma once
// A Cipher data terminal of equipment row 19 (CPT-711) or 36 (CPT-8000) on a pty, with the
// terminal simulator on the other side, in the server's own equipment table behind its control
// server, over a fresh database with goods and the terminal's goods list.
#include <memory>
#include <string>

#include "tests/sim/cipher/cipher_sim.h"
#include "tests/support/family/family_fixture.h"

class CipherTest : public FamilyTest {
protected:
    void SetUp() override;
    void TearDown() override;

    void Restart() {
        TearDown();
        SetUp();
    }
    void AddGoods(const std::string& plu, const std::string& name, double price);
    // A row of the terminal's goods list; flag 1 marks it as changed.
    void AddListRow(int npp, const std::string& plu, double q, int flag = 0);
    // The terminal's row and simulator, then the server.
    void StartTerminal(uint8_t variant, int eqType = 19, uint32_t terminalRate = 19200);
    std::string History(const std::string& where = "");   // "plu q price summa sFlag|" per row

    int eqId = 19;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::CipherSim> terminal;
};
