#pragma once
// The Titan-A register of equipment row 73 at 127.0.0.1, its web interface played by the
// simulator on a loopback port (the TitanPort setting), in the server's own equipment table
// behind its control server, over a fresh database with goods.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "tests/sim/titan/titan_sim.h"
#include "tests/support/family/family_fixture.h"

constexpr int kTitanEqId = 73;
extern const char* const kTitanMilk;   // goods 1234, 12.50, department 2, tax 1, group 0
extern const char* const kTitanBread;  // goods 5678, 30.00, department 1, tax 2, group -1 (blocked)

class TitanTest : public FamilyTest {
protected:
    void SetUp() override;
    void TearDown() override;

    void StartServer(int penny = 1, bool quantity = false);
    void SetSetting(const char* name, const std::string& value);
    void AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name, double price,
                      double q, double summa, int department, int taxGroup = 1);
    long HistoryRows(const std::string& where = "");
    long TicketRows();
    // The body of the last request to a target (nlohmann null when there was none).
    nlohmann::json LastBody(const std::string& target, const std::string& method = "POST");

    std::unique_ptr<sim::TitanSim> reg;
};

#define TITAN_SQLITE_ONLY(suite)                                                   \
    INSTANTIATE_TEST_SUITE_P(Sqlite, suite, ::testing::Values(SqlBackend::Sqlite), \
                             [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); })
