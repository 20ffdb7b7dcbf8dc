#pragma once
// A real control server on a loopback port over a real equipment table, filled from a real
// SQLite database by the factory, with test devices registered for kTestType.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/reg_config.h"
#include "server/control/eq_enum.h"
#include "server/control/s_server_socket.h"
#include "tests/support/control/control_port.h"
#include "tests/support/line_client.h"
#include "tests/support/control/test_device.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/test_support.h"

constexpr int kTestType = 3;      // the test device class is registered for this type
constexpr int kNoFamilyType = 5;  // no family registered: rows of it get no device
constexpr int kLinkType = 6;      // the test device with a link by its interface

struct EqRow {
    int eqId = 0;
    int eqType = kTestType;
    int interface = 3;            // no link to set up
    std::string eqInfo;
    std::string portNumber;
    int baudRate = 0;
    int serverId = 1;
    int address[4] = {127, 0, 0, 1};   // parity, dataBit, stopBit, flowControl
};

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Database rows.
    void AddRow(const EqRow& row);
    void SetInfo(int eqId, const std::string& eqInfo);
    void DeleteRow(int eqId);
    void BreakDatabase();   // the equipment table can no longer be read

    // The server start's own table of this server's rows, published.
    void StartTable();
    void StartServer();

    std::string LogText();   // the log, 8-bit
    std::unique_ptr<LineClient> Connect();

    std::unique_ptr<SqlTestDb> m_db;
    std::unique_ptr<CRegConfig> m_config;
    std::shared_ptr<CEqEnum> m_table;
    std::unique_ptr<CSServerSocket> m_server;
    std::unique_ptr<TestDeviceType> m_type;
    std::unique_ptr<TestLinkDeviceType> m_linkType;
    int m_port = 0;
};
