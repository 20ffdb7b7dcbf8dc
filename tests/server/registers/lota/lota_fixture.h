#pragma once
// The Lota register of equipment row 5 on a pty, with the register simulator on the other side,
// in a real equipment table behind a real control server, over a fresh database with goods.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/reg_config.h"
#include "server/control/eq_enum.h"
#include "server/control/s_server_socket.h"
#include "tests/sim/lota/lota_sim.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/line_client.h"

constexpr int kEqId = 5;
constexpr uint8_t kAddress = 3;
extern const char* const kMilk;   // goods 1234, 12.50, department 2, 10 in stock
extern const char* const kBread;  // goods 5678, 30.00, department 1, 20 in stock

class LotaTest : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Fills the equipment table from the database and opens the control server. mode: 0 or 1.
    void StartServer(int mode, int lockNal = 0, const std::string& portName = "COM2");
    void AddOfflinePlu(int npp, const std::string& plu, bool marked = true);
    void AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name, double price,
                      double q, double summa, int department);
    bool WaitCount(const std::string& sql, long n);
    std::string LogText();
    std::string Trace();

    std::unique_ptr<SqlTestDb> db;
    std::unique_ptr<CRegConfig> config;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::LotaSim> reg;
    std::shared_ptr<CEqEnum> table;
    std::unique_ptr<CSServerSocket> server;
    std::unique_ptr<LineClient> client;
    bool expectViolations = false;
    int penny = 1;   // the server's penny flag
};
