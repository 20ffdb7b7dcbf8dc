#pragma once
// A fiscal printer as equipment row kFiscalEqId on a pty (COM3), with the family's simulator on
// the master side, in a real equipment table behind a real control server, over a fresh
// database with two goods. The family's fixture makes its simulator after SetUp, starts the
// server with its equipment type, and checks the simulator's violations in TearDown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/reg_config.h"
#include "server/device/cash_reg.h"
#include "server/control/eq_enum.h"
#include "server/control/s_server_socket.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/line_client.h"

constexpr int kFiscalEqId = 17;
extern const char* const kFiscalMilk;   // goods 1234, 12.50, department 2, 10 in stock
extern const char* const kFiscalBread;  // goods 5678, 30.00, department 1, 20 in stock

class FiscalPrinterTest : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override;
    void TearDown() override;
    // The simulator's protocol violations (checked to be none at the end of every test), and its
    // end (after the device has closed its port, before the pty goes).
    virtual std::vector<std::string> Violations() { return {}; }
    virtual void StopSimulator() {}
    // The device before its port opens (a family whose printer drives modem lines gives them here).
    virtual void PrepareDevice(ICashReg&) {}

    // The equipment row (mode 2, fiscal printer, on COM3), the equipment table and the control
    // server; penny is the server's penny flag.
    void StartServer(int eqType, const std::string& compsw, int penny = 1);
    void AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name, double price,
                      double q, double summa, int department);
    std::string Command(const std::string& line) { return client->Command(line); }
    // Rows of the printer's history matching the condition ("" for all).
    long HistoryRows(const std::string& where = "");
    long TicketRows();
    double Stock(const std::string& plu);
    std::string LogText();

    std::unique_ptr<SqlTestDb> db;
    std::unique_ptr<CRegConfig> config;
    std::unique_ptr<sim::PtyPair> pty;
    std::shared_ptr<CEqEnum> table;
    std::unique_ptr<CSServerSocket> server;
    std::unique_ptr<LineClient> client;
};

std::string BackendName(const ::testing::TestParamInfo<SqlBackend>& info);

// The family's tests on SQLite only (one scenario per family runs on every backend).
#define SQLITE_ONLY(suite) \
    INSTANTIATE_TEST_SUITE_P(Sqlite, suite, ::testing::Values(SqlBackend::Sqlite), BackendName)
