#pragma once
// The base of every device family's end-to-end tests: a fresh database on each backend
// (SQL_BACKENDS), the family's equipment rows, the equipment table and the control server made by
// the server's own start functions, a control-protocol client, time-outs shortened by name, and
// the simulators' records of protocol violations, which must be empty when the test ends.
//
// A family's fixture derives from it, adds its rows and simulators in SetUp (after calling the
// base's and returning when it skipped), and in TearDown calls the base's first: the server
// stops before the simulators go.
#include <gtest/gtest.h>

#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/reg_config.h"
#include "server/control/eq_enum.h"
#include "server/control/s_server_socket.h"
#include "server/sql/server_sql_flags.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"
#include "tests/support/device/equipment_row.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/line_client.h"
#include "tests/support/test_support.h"

// One equipment row; serverId is always the test server's.
using FamilyRow = EquipmentRow;

class FamilyTest : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override;
    void TearDown() override;

    // The server-wide flags of the test; serverId is filled in. Before StartServer.
    void UseFlags(ServerSqlFlags flags);
    // Shortens the process's time-outs by name ("<family>.<what>") for this test only, exactly as
    // given: pauses, counts, and a wait the test runs out on purpose.
    void ShortenTimeouts(std::initializer_list<std::pair<const char*, long>> values);
    // A device's waits for its answer that the test's normal path passes through: shortened no
    // further than a loaded machine allows (tests/support/answer_waits.h).
    void AnswerTimeouts(std::initializer_list<std::pair<const char*, long>> values);
    // Points a serial port name of the rows at a device node (a pty's slave side).
    void MapSerialPort(const std::string& name, const std::string& path);
    // A new pty whose slave side the rows know as serial port `name`; none when it could not be
    // opened or mapped.
    std::unique_ptr<sim::PtyPair> OpenSerialPty(const std::string& name);
    void AddEquipment(const FamilyRow& row);

    // What the server's start does: the equipment table from the rows, published; the control
    // server on a free port; then a client connected to it.
    void StartServer();
    std::string Command(const std::string& line) { return client->Command(line); }
    // EQ_UPDATE of eqId on a connection of its own, stopped once the device has begun to end (the
    // requests it has in hand finish, new ones are refused) until FinishEnding; false when it
    // never got there.
    bool BeginEnding(int eqId);
    // Lets the device end; the EQ_UPDATE's reply.
    std::string FinishEnding();

    // A simulator's record: each entry fails the test unless ExpectViolation announced it.
    void WatchViolations(std::shared_ptr<const sim::Violations> record);
    // The test injects a fault the simulator records: exactly one entry containing `what`.
    void ExpectViolation(const std::string& what);

    std::string LogText();   // the server log, 8-bit

    // The server's clock (ServerNow) moved on by `seconds` more, for this test only: a day passes
    // without waiting for it.
    void MoveServerClock(long seconds);
    // The same to `seconds` short of the server's next midnight.
    void MoveServerClockShortOfMidnight(long seconds);

    // The row of eqId given `literal` (SQL) in `column` and its device made again by EQ_UPDATE:
    // whether a device stands for the row then.
    bool RemadeWith(int eqId, const std::string& column, const std::string& literal);
    // The log line of a row that makes no device for one of its settings: the setting's name as
    // the manager shows it, and its value unless the setting is a password (`value` empty).
    bool RefusalLogged(int eqId, const std::string& name, const std::string& value);
    // GET_INFO of eqId asked while a pass of the watchdog's care of the links holds a device (one
    // whose port is closed or whose port thread has ended), the pass let go after it.
    std::string InfoWhileTheWatchdogHolds(int eqId);

    std::unique_ptr<SqlTestDb> db;
    std::unique_ptr<CRegConfig> config;
    std::shared_ptr<CEqEnum> table;
    std::unique_ptr<CSServerSocket> server;
    std::unique_ptr<LineClient> client;
    int port = 0;

private:
    void CheckViolations();

    int m_penny = 0;
    long m_clockMoved = 0;
    TempDir m_points;
    std::future<std::string> m_update;
    std::vector<std::shared_ptr<const sim::Violations>> m_watched;
    std::vector<std::string> m_expected;
};
