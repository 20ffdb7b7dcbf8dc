/*
 * Gives each control test an installation of its own: temporary directories, a configuration, a
 * log, a database with an empty equipment table and the scripted device types. A test adds rows
 * first and then starts the table or the whole server, since the start reads the rows once.
 * TearDown undoes the process-wide settings (logger, timeouts, equipment table, scripts, reload
 * request), so nothing carries over to the next test.
 */
#include "tests/control/control_fixture.h"

#include "common/logger.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"
#include "server/core/sql_db_lib.h"
#include "server/core/sql_manager.h"
#include "server/core/serial.h"
#include "server/core/server_sql_flags.h"
#include "server/core/sql_records.h"

namespace {

// Apart from eqId and eqData each column is NOT NULL and has no default, so an INSERT has to name
// them all, as AddRow does.
const char* const kCreateEquipment =
    "CREATE TABLE equipment (eqId INTEGER PRIMARY KEY, serverId TINYINT NOT NULL, sectionId VARCHAR(4) NOT NULL,"
    " eqType SMALLINT NOT NULL, version TINYINT NOT NULL, mode TINYINT NOT NULL, interface TINYINT NOT NULL,"
    " netNumber TINYINT NOT NULL, factoryNumber VARCHAR(10) NOT NULL, compsw VARCHAR(10) NOT NULL,"
    " portNumber VARCHAR(10) NOT NULL, baudRate INT NOT NULL, parity TINYINT NOT NULL, dataBit TINYINT NOT NULL,"
    " stopBit TINYINT NOT NULL, flowControl TINYINT NOT NULL, eqInfo VARCHAR(250) NOT NULL, paymTermId INT NOT NULL,"
    " videoTermId INT NOT NULL, lockNal TINYINT NOT NULL, prim VARCHAR(60) NOT NULL, eqData BLOB NULL)";

// Opens a connection of its own, so the SQL settings must be in place before the call. Returns
// false both when there is no connection and when the statement fails.
bool RunSql(const std::string& sql) {
    ISqlDbLib db;
    return db.Connected() && db.ExecuteSql(sql);
}

}  // namespace

// The order matters: the root comes before the directories, the loaded configuration before the
// logger that takes its file name from it, and the SQL settings before the first statement.
void ControlTest::SetUp() {
    m_root = std::make_unique<TempRoot>();
    MakeDirs(RavlenLogDir());
    MakeDirs(RavlenLibDir());
    m_config = std::make_unique<CRegConfig>();
    // The defaults are written and then loaded back, so the tests work with values that went
    // through storage.
    ASSERT_TRUE(m_config->WriteDefaults());
    ASSERT_TRUE(m_config->Load());
    SetLogger(std::make_unique<CLogger>(m_config->Get(CRegConfig::LogFile)));
    ASSERT_TRUE(HasLogger());
    SqlSettings sql;
    // The server name is a directory here, not a host.
    sql.serverName = RavlenLibDir();
    sql.databaseName = "Ravlen";
    sql.driver = kDefaultSqlDriver;
    SetSqlSettings(sql);
    ServerSqlFlags flags;
    flags.serverId = m_config->ServerNumber();
    SetServerSqlFlags(flags);
    ASSERT_TRUE(RunSql(kCreateEquipment));
    ClearReloadRequest();
    ResetScripts();
    m_type = std::make_unique<TestDeviceType>(kTestType);
    m_linkType = std::make_unique<TestLinkDeviceType>(kLinkType);
    SetTimeout("control.previous_command", 1000);
}

// The server goes first, while the table it works on still exists. The devices are removed before
// the device types that made them, and the logger is taken out before the directory that holds its
// file. m_table is null when a test started neither the table nor the server.
void ControlTest::TearDown() {
    m_server.reset();
    if (m_table) m_table->RemoveAll();
    SetEqEnum(nullptr);
    m_table.reset();
    m_type.reset();
    m_linkType.reset();
    ResetScripts();
    ClearTimeouts();
    ClearReloadRequest();
    TakeLogger();
    m_config.reset();
    m_root.reset();
}

// Deleting first makes this insert-or-replace: a second call with the same eqId changes the row
// instead of breaking the primary key.
void ControlTest::AddRow(const EqRow& r) {
    ISqlDbLib db;
    ASSERT_TRUE(db.Connected());
    db.ClearSql();
    db.AppendSql("DELETE FROM equipment WHERE eqId = ?");
    db.BindInt(r.eqId);
    ASSERT_TRUE(db.Execute());
    db.ClearSql();
    // Values are bound by position, so the Bind calls below must keep the order of the question
    // marks.
    db.AppendSql("INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber,"
                 " factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo,"
                 " paymTermId, videoTermId, lockNal, prim, eqData) VALUES (?, ?, '', ?, 0, 0, ?, 0, '', '', ?, ?,"
                 " ?, ?, ?, ?, ?, 0, 0, 0, '', NULL)");
    db.BindInt(r.eqId);
    db.BindInt(r.serverId);
    db.BindInt(r.eqType);
    db.BindInt(r.interface);
    db.BindText(r.portNumber);
    db.BindInt(r.baudRate);
    // The address fills parity, dataBit, stopBit and flowControl in that order, so it must have
    // exactly four elements or eqInfo lands in the wrong column.
    for (int byte : r.address) db.BindInt(byte);
    db.BindText(r.eqInfo);
    ASSERT_TRUE(db.Execute());
}

// The row must already be there: an UPDATE that matches no row is not an SQL error.
void ControlTest::SetInfo(int eqId, const std::string& eqInfo) {
    ISqlDbLib db;
    db.ClearSql();
    db.AppendSql("UPDATE equipment SET eqInfo = ? WHERE eqId = ?");
    db.BindText(eqInfo);
    db.BindInt(eqId);
    ASSERT_TRUE(db.Execute());
}

void ControlTest::DeleteRow(int eqId) {
    ISqlDbLib db;
    db.ClearSql();
    db.AppendSql("DELETE FROM equipment WHERE eqId = ?");
    db.BindInt(eqId);
    ASSERT_TRUE(db.Execute());
}

// Later queries on the table fail while the connection itself still works.
void ControlTest::BreakDatabase() { ASSERT_TRUE(RunSql("DROP TABLE equipment")); }

// Fills the table from the database and publishes it last, so other code sees it only with its
// devices placed and the busy flag cleared.
void ControlTest::StartTable() {
    m_table = std::make_shared<CEqEnum>(0);
    CSqlManager sql;
    ASSERT_TRUE(sql.Connected());
    EquipmentRecord row;
    while (sql.GetEquipment(&row, -1)) {
        std::shared_ptr<ICashReg> device = m_table->CreateDevice(row);
        // Rows whose type has no registered factory give no device and are skipped.
        if (!device) continue;
        // A device without a serial port returns null here.
        if (CSerial* serial = device->GetSerial()) serial->Open();
        m_table->Place(device, CEqEnum::kStartLimit);
    }
    m_table->SetBusy(false);
    SetEqEnum(m_table);
}

// The table is published before the server opens, so the first command already finds its device.
// Connect uses the port chosen here and needs this call first.
void ControlTest::StartServer() {
    StartTable();
    m_port = FreeTcpPort();
    m_server = std::make_unique<CSServerSocket>(*m_config, m_port);
    ASSERT_TRUE(m_server->Open());
}

// Two conversions in opposite directions: the logger's path is CP1251 and is needed as UTF-8 to
// open the file, while the content is UTF-8 and is returned as CP1251 to match the literals in the
// tests.
std::string ControlTest::LogText() { return Utf8ToCp1251(ReadFile(Cp1251ToUtf8(LoggerPath()))); }

std::unique_ptr<LineClient> ControlTest::Connect() { return std::make_unique<LineClient>(m_port); }
