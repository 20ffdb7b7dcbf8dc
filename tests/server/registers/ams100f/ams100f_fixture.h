#pragma once
// The AMS-100F register of equipment row 11 on a pty, with the register simulator on the other
// side, in a real equipment table behind a real control server, over a fresh database with
// goods, on each database backend.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/reg_config.h"
#include "server/control/eq_enum.h"
#include "server/control/s_server_socket.h"
#include "tests/support/line_client.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/sim/ams100f/ams100_sim.h"

constexpr int kEqId = 11;
constexpr uint8_t kAddress = 5;
extern const char* const kMilk;   // goods 1234, 12.50, department 2, 10 in stock
extern const char* const kBread;  // goods 5678, 30.00, department 1, 20 in stock

class Ams100Test : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Fills the equipment table from the database and opens the control server.
    void StartServer();
    // Waits until the server has read the register's identity.
    void WaitReady();
    void AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name, double price,
                      double q, double summa, int department);
    bool WaitCount(const std::string& sql, long n);
    std::string LogText();
    // The register's requests, for failure messages.
    std::string Trace();

    std::unique_ptr<SqlTestDb> db;
    std::unique_ptr<CRegConfig> config;
    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::Ams100Sim> reg;
    std::shared_ptr<CEqEnum> table;
    std::unique_ptr<CSServerSocket> server;
    std::unique_ptr<LineClient> client;
    int variant = 1;
};
