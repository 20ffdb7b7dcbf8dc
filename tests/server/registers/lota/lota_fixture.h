#pragma once
// The Lota register of equipment row 5 on a pty, with the register simulator on the other side,
// in the server's own equipment table behind its control server, over a fresh database with
// goods.
#include <memory>
#include <string>

#include "tests/sim/lota/lota_sim.h"
#include "tests/support/family/register_fixture.h"

constexpr int kEqId = 5;
constexpr uint8_t kAddress = 3;
extern const char* const kMilk;   // goods 1234, 12.50, department 2, 10 in stock
extern const char* const kBread;  // goods 5678, 30.00, department 1, 20 in stock

class LotaTest : public RegisterTest<sim::LotaSim> {
protected:
    void SetUp() override;

    // Adds the register's row (mode 0 or 1), starts its simulator and the server.
    void StartServer(int mode, int lockNal = 0, const std::string& portName = "COM2");
    void AddOfflinePlu(int npp, const std::string& plu, bool marked = true);
    void AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name, double price,
                      double q, double summa, int department);
    bool WaitCount(const std::string& sql, long n);
    // The register's requests, for failure messages.
    std::string Trace();

    int penny = 1;   // the server's penny flag
};
