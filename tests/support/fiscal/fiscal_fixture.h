#pragma once
// A fiscal printer as equipment row kFiscalEqId (mode 2) on a pty mapped to COM3, on the family
// fixture, over a fresh database with two goods. The family's fixture makes its simulator on
// `pty` in SetUp (watching its violations) and starts the server with its equipment type; the
// simulator goes after the server has stopped.
#include <memory>
#include <string>

#include "server/device/cash_reg.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/support/family/family_fixture.h"

constexpr int kFiscalEqId = 17;
extern const char* const kFiscalMilk;   // goods 1234, 12.50, department 2, 10 in stock
extern const char* const kFiscalBread;  // goods 5678, 30.00, department 1, 20 in stock

class FiscalPrinterTest : public FamilyTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The simulator's end, after the server's.
    virtual void StopSimulator() {}
    // The device once the server has built it (a printer that drives modem lines gets the
    // simulator's here).
    virtual void PrepareDevice(ICashReg&) {}

    // The printer's row with its password and port, the server with the penny flag given.
    void StartServer(int eqType, const std::string& compsw, int penny = 1, const std::string& portName = "COM3");
    void AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name, double price,
                      double q, double summa, int department);
    // Rows of the printer's history matching the condition ("" for all).
    long HistoryRows(const std::string& where = "");
    long TicketRows();
    double Stock(const std::string& plu);

    std::unique_ptr<sim::PtyPair> pty;
};

// The family's tests on SQLite only (one scenario per family runs on every backend).
#define SQLITE_ONLY(suite)                                                              \
    INSTANTIATE_TEST_SUITE_P(Sqlite, suite, ::testing::Values(SqlBackend::Sqlite),      \
                             [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); })
