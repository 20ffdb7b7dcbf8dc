#pragma once
// A register of the CEQL family on a pty, with the register simulator on the other side, in the
// server's own equipment table behind its control server, over a fresh database with goods and
// a client; optionally a TR-POS terminal simulator linked as its payment terminal.
#include <functional>
#include <memory>
#include <string>

#include "tests/sim/ceql/ceql_sim.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/support/family/family_fixture.h"

constexpr int kEqId = 25;
constexpr int kTerminalId = 56;
constexpr unsigned kTerminalNumber = 7;
constexpr uint32_t kRegisterNumber = 4711;
extern const char* const kMilk;    // goods 1234, 12.50, department 2, tax group 1, 10 in stock
extern const char* const kBread;   // goods 5678, 30.00, department 1, 20 in stock, discount 10 %
extern const char* const kClient;  // client 7001, discount 5 %, credit 100

class CeqlTest : public FamilyTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The register's row of this type (and the terminal's when linked), the simulator, the
    // server; the register connects and the test waits until GET_INFO knows it.
    void StartServer(int eqType = 25, bool withTerminal = false);
    // Stops the server (devices joined), keeps the database, the registry and the simulator.
    void StopServer();
    // The server again from the same rows; the register connects anew.
    void RestartServer();
    void WaitReady();
    bool WaitCount(const std::string& sql, long n);
    void AddOfflinePlu(int npp, const std::string& plu, bool marked = true);
    std::string Bookmark(const char* name);
    sim::CeqlSim::Options Options(int eqType) const;
    // Every frame the register took, for failure messages.
    std::string Trace();
    // `first` ends with the request thread held at the fault point `point`; `again`, the
    // register's next ask, is taken by the port thread meanwhile (its second pass of the fault
    // point `taken`, armed to count); then the request thread goes on. A failure of the test when
    // either did not happen.
    void AskAgainAt(const std::string& point, const std::string& taken, const std::function<void()>& first,
                    const std::function<void()>& again);

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::CeqlSim> reg;
    std::unique_ptr<sim::TRPosSim> terminal;
    int eqType = 25;
    int paymTermId = 0;   // the register's row without a linked terminal
    bool longRecords = false;   // the register reports 16-byte tape records
    uint32_t linkPassword = 1234;   // the row's compsw, which the hello carries
};
