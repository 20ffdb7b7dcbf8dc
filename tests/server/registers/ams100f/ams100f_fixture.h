#pragma once
// The AMS-100F register of equipment row 11 on a pty, with the register simulator on the other
// side, in the server's own equipment table behind its control server, over a fresh database
// with goods, on each database backend.
#include <memory>
#include <string>

#include "tests/sim/ams100f/ams100_sim.h"
#include "tests/support/family/family_fixture.h"

constexpr int kEqId = 11;
constexpr uint8_t kAddress = 5;
extern const char* const kMilk;   // goods 1234, 12.50, department 2, 10 in stock
extern const char* const kBread;  // goods 5678, 30.00, department 1, 20 in stock

// The link's waits, shortened for the tests (the designed values are seconds).
extern const char* const kWaitKey;

class Ams100Test : public FamilyTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds the register's row, starts its simulator and the server.
    void StartServer();
    // Waits until the server has read the register's identity.
    void WaitReady();
    void AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name, double price,
                      double q, double summa, int department);
    bool WaitCount(const std::string& sql, long n);
    // The register's requests, for failure messages.
    std::string Trace();

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::Ams100Sim> reg;
    int variant = 1;
};
