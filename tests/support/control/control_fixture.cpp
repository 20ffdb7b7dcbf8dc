/*
 * Builds and takes down what a control server test needs: a SQLite database, the configuration,
 * the log, the global SQL flags and two registered device types. A test adds its equipment rows
 * first and then calls StartTable or StartServer, which build the table from the database. The row
 * helpers write to the database only. Much of the state is global, so TearDown clears it for the
 * next test.
 */
#include "tests/support/control/control_fixture.h"

#include "common/logger.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"
#include "sql/sql_db_lib.h"
#include "server/device/conversation.h"
#include "server/device/sql_manager.h"
#include "server/service/server.h"
#include "server/sql/reload_request.h"
#include "server/sql/server_sql_flags.h"
#include "server/sql/sql_records.h"

void ControlTest::SetUp() {
    // The database's private root is the root of everything else of the test too.
    m_db = std::make_unique<SqlTestDb>(SqlBackend::Sqlite);
    ASSERT_TRUE(m_db->Ready()) << m_db->Why();
    MakeDirs(RavlenLogDir());
    MakeDirs(RavlenLibDir());
    m_config = std::make_unique<CRegConfig>();
    ASSERT_TRUE(m_config->WriteDefaults());
    ASSERT_TRUE(m_config->Load());
    SetLogger(std::make_unique<CLogger>(m_config->Get(CRegConfig::LogFile)));
    ASSERT_TRUE(HasLogger());
    ServerSqlFlags flags;
    flags.serverId = m_config->ServerNumber();
    SetServerSqlFlags(flags);
    ClearReloadRequest();
    ResetScripts();
    m_type = std::make_unique<TestDeviceType>(kTestType);
    m_linkType = std::make_unique<TestLinkDeviceType>(kLinkType);
    SetTimeout("control.previous_command", 1000);
}

void ControlTest::TearDown() {
    // The server goes before the table it serves, and the published pointer is withdrawn before
    // the fixture drops its own. The table is null when the test never started one.
    m_server.reset();
    if (m_table) m_table->RemoveAll();
    SetEqEnum(nullptr);
    m_table.reset();
    // As a stop does: what the registers were in the middle of is not the next test's.
    DropConversations();
    m_type.reset();
    m_linkType.reset();
    ResetScripts();
    ClearTimeouts();
    ClearReloadRequest();
    TakeLogger();
    m_config.reset();
    m_db.reset();
}

void ControlTest::AddRow(const EqRow& r) {
    // An earlier row with this eqId is removed first, so adding it again replaces it.
    DeleteRow(r.eqId);
    ISqlDbLib& db = m_db->Db();
    db.ClearSql();
    db.AppendSql("INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber,"
                 " factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo,"
                 " paymTermId, videoTermId, lockNal, prim, eqData) VALUES (?, ?, '', ?, 0, 0, ?, 0, '', '', ?, ?,"
                 " ?, ?, ?, ?, ?, 0, 0, 0, '', NULL)");
    // The eleven binds follow the order of the question marks; a column added to the statement
    // must keep them in step.
    db.BindInt(r.eqId);
    db.BindInt(r.serverId);
    db.BindInt(r.eqType);
    db.BindInt(r.interface);
    db.BindText(r.portNumber);
    db.BindInt(r.baudRate);
    // The four address numbers fill parity, dataBit, stopBit and flowControl, so the default row
    // stores 127, 0, 0 and 1 there.
    for (int byte : r.address) db.BindInt(byte);
    db.BindText(r.eqInfo);
    ASSERT_TRUE(db.Execute());
    db.CloseCursor();
}

void ControlTest::SetInfo(int eqId, const std::string& eqInfo) {
    ISqlDbLib& db = m_db->Db();
    db.ClearSql();
    db.AppendSql("UPDATE equipment SET eqInfo = ? WHERE eqId = ?");
    db.BindText(eqInfo);
    db.BindInt(eqId);
    ASSERT_TRUE(db.Execute());
    db.CloseCursor();
}

void ControlTest::DeleteRow(int eqId) {
    ISqlDbLib& db = m_db->Db();
    db.ClearSql();
    db.AppendSql("DELETE FROM equipment WHERE eqId = ?");
    db.BindInt(eqId);
    ASSERT_TRUE(db.Execute());
    db.CloseCursor();
}

void ControlTest::BreakDatabase() { ASSERT_TRUE(m_db->Exec("DROP TABLE equipment")); }

void ControlTest::StartTable() {
    m_table = BuildEquipmentTable(0);
    SetEqEnum(m_table);
}

void ControlTest::StartServer() {
    // The table is published before the server opens, so the first request already finds the
    // devices.
    StartTable();
    m_server = OpenControlServerOnFreePort(*m_config, &m_port);
    ASSERT_TRUE(m_server) << "no port for the control server";
}

// The path is turned into UTF-8 to open the file, and the content back into code page 1251 to
// match what tests compare it with.
std::string ControlTest::LogText() { return Utf8ToCp1251(ReadFile(Cp1251ToUtf8(LoggerPath()))); }

// Needs StartServer first, since the port is 0 until then.
std::unique_ptr<LineClient> ControlTest::Connect() { return std::make_unique<LineClient>(m_port); }
