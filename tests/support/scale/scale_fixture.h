#pragma once
// A label scale under test: its equipment row on a pty (interface 0) or a loopback port
// (interface 1), the device in a real equipment table behind a real control server, over a
// fresh database with goods on each backend. The simulator is the test's; the fixture checks at
// the end that it saw no protocol violation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/reg_config.h"
#include "server/control/eq_enum.h"
#include "server/control/s_server_socket.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/line_client.h"

struct ScaleRow {
    int eqId = 0;
    int eqType = 0;
    int interface = 0;        // 0 serial (COM3 on the pty), 1 network
    int port = 0;             // network: the peer's port on 127.0.0.1
    bool udp = false;         // network: portNumber "UDP"
    int netNumber = 0;
    std::string factoryNumber;
    std::string compsw;
};

struct GoodsRow {
    std::string plu;
    std::string name;
    double price = 0;
    double sq = 0;
    std::string info;
    int department = 1;
};

class ScaleTest : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override;
    void TearDown() override;

    void AddGoods(const GoodsRow& goods);
    // One goods row of the device's list; bDate "YYYY-MM-DD" or empty; flag 1 marks it for loading.
    void AddOffline(int eqId, int npp, const std::string& plu, int bDays = 0, const std::string& bDate = "",
                    int flag = 1);
    void AddScale(const ScaleRow& row);
    // Builds the equipment table from the rows, opens the control server and a client.
    void StartServer();
    // A hook that reports the simulator's protocol violations (checked at TearDown).
    void WatchViolations(std::function<std::vector<std::string>()> violations) { m_violations = std::move(violations); }
    std::string Command(const std::string& line, std::vector<std::string>* progress = nullptr) {
        return client->Command(line, progress);
    }
    std::string LogText();

    std::unique_ptr<SqlTestDb> db;
    std::unique_ptr<CRegConfig> config;
    std::unique_ptr<sim::PtyPair> pty;
    std::shared_ptr<CEqEnum> table;
    std::unique_ptr<CSServerSocket> server;
    std::unique_ptr<LineClient> client;
    int controlPort = 0;

private:
    std::function<std::vector<std::string>()> m_violations;
};
