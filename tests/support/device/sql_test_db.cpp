/*
 * Gives device tests a database with the server's schema, on top of TestDatabase, and helpers to
 * fill and question it through one ISqlDbLib. The constructor sets the process-wide settings,
 * time-outs and logger before it connects and creates the schema; the destructor undoes them.
 * m_lock lets several threads share the one connection, statement by statement. SqlCase makes such
 * a database for each test and puts the server's SQL flags back to their defaults around it.
 */
#include "tests/support/device/sql_test_db.h"

#include <cstdlib>

#include "common/logger.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "sql/database.h"
#include "platform/paths.h"

std::string BackendParamName(SqlBackend backend) {
    return backend == SqlBackend::PostgreSql ? "PostgreSql" : backend == SqlBackend::Sqlite ? "Sqlite" : "SqlServer";
}

// Every backend other than PostgreSql gets a SQLite database.
SqlTestDb::SqlTestDb(SqlBackend backend)
    : m_test(std::make_unique<TestDatabase>(backend == SqlBackend::PostgreSql ? TestBackend::Postgres
                                                                              : TestBackend::Sqlite)) {
    // On this return m_db stays null, so the helpers that use it may be called only once the
    // object is ready.
    if (!m_test->Ready()) {
        m_why = m_test->Problem();
        return;
    }
    SetSqlSettings(m_test->Settings());
    // A database that does not answer fails the case in seconds, not after the designed minutes.
    SetTimeout("sql.connect", 5000);
    SetTimeout("sql.use", 5000);
    // The log folder depends on the RAVLEN_ROOT that m_test has set, so the path is taken after it
    // is made.
    m_logPath = RavlenLogDir() + "/test.log";
    MakeDirs(RavlenLogDir());
    SetLogger(std::make_unique<CLogger>(m_logPath));
    m_db = std::make_unique<ISqlDbLib>(m_test->Settings());
    if (!m_db->Connected()) {
        m_why = "cannot connect: " + LastSqlError();
        return;
    }
    CRavlSchema schema;
    m_ready = schema.CreateSchema(*m_db);
    if (!m_ready) m_why = "cannot create the schema: " + LastSqlError();
}

SqlTestDb::~SqlTestDb() {
    // The connection closes first, while its settings and the logger are still in place; m_test
    // drops the database after this body.
    m_db.reset();
    TakeLogger();
    ClearTimeouts();
    SetSqlSettings({});
}

bool SqlTestDb::Exec(const std::string& sql) {
    std::lock_guard lock(m_lock);
    bool ok = m_db->ExecuteSql(sql);
    m_db->CloseCursor();
    return ok;
}

// The 17 binds follow the order of the question marks, not of EquipmentRow: portNumber comes after
// factoryNumber and compsw. A column added to the list needs its mark and its bind at the same
// place.
bool SqlTestDb::AddEquipment(const EquipmentRow& r, int serverId) {
    std::lock_guard lock(m_lock);
    ISqlDbLib& sql = *m_db;
    sql.ClearSql();
    sql.AppendSql("INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber,"
                  " factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo,"
                  " paymTermId, videoTermId, lockNal, prim) VALUES (?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                  " ?, ?, ?, 0, 0, '')");
    sql.BindInt(r.eqId);
    sql.BindInt(serverId);
    sql.BindInt(r.eqType);
    sql.BindInt(r.version);
    sql.BindInt(r.mode);
    sql.BindInt(r.interface);
    sql.BindInt(r.netNumber);
    sql.BindText(r.factoryNumber);
    sql.BindText(r.compsw);
    sql.BindText(r.portNumber);
    sql.BindInt(r.baudRate);
    sql.BindInt(r.parity);
    sql.BindInt(r.dataBit);
    sql.BindInt(r.stopBit);
    sql.BindInt(r.flowControl);
    sql.BindText(r.eqInfo);
    sql.BindInt(r.paymTermId);
    bool ok = sql.Execute();
    sql.CloseCursor();
    return ok;
}

// Gives the first column of the first row as text, or "" when there is no row.
std::string SqlTestDb::Scalar(const std::string& sql) {
    std::lock_guard lock(m_lock);
    std::string out;
    // A refused query must not read as "no rows": a count of 0 would pass or fail for the wrong reason.
    if (!m_db->ExecuteSql(sql)) {
        ADD_FAILURE() << "query failed: " << sql << "\n  " << LastSqlError();
    } else if (m_db->Fetch()) {
        m_db->GetText(1, out);
    }
    m_db->CloseCursor();
    return out;
}

// No row, or text that does not start with a number, reads as 0.
double SqlTestDb::Number(const std::string& sql) { return std::strtod(Scalar(sql).c_str(), nullptr); }

// The log is UTF-8; it is turned into the 8-bit text that tests compare with.
std::string SqlTestDb::LogText() const { return FileExists(m_logPath) ? Utf8ToCp1251(ReadFile(m_logPath)) : ""; }

void SqlCase::SetUp() {
    db = std::make_unique<SqlTestDb>(GetParam());
    if (!db->Ready()) {
        // The variable merely being set, even to nothing, makes this a failure rather than a skip.
        if (std::getenv("RAVLEN_TEST")) FAIL() << db->Why();
        GTEST_SKIP() << db->Why();
    }
    SetServerSqlFlags(ServerSqlFlags{});
}

void SqlCase::TearDown() {
    SetServerSqlFlags(ServerSqlFlags{});
    db.reset();
}

void SqlCase::Flags(bool section, bool quantity, bool credit) {
    ServerSqlFlags f;
    f.enableSection = section;
    f.enableQuantity = quantity;
    f.enableCredit = credit;
    f.penny = true;
    SetServerSqlFlags(f);
}

// The caller keeps the returned object for as long as writers are to wait; null means the
// transaction or lock was not obtained.
std::unique_ptr<ISqlDbLib> SqlTestDb::HoldWriters() const {
    auto holder = std::make_unique<ISqlDbLib>(PortableSettings());
    if (!holder->Connected() || !holder->BeginTransaction()) return nullptr;
    // EXCLUSIVE mode blocks writers to history but still lets plain SELECTs read it.
    if (m_test->Backend() == TestBackend::Postgres && !holder->ExecuteSql("LOCK TABLE history IN EXCLUSIVE MODE"))
        return nullptr;
    return holder;
}

SqlSettings SqlTestDb::PortableSettings() const {
    SqlSettings s = m_test->Settings();
    // An empty server name means the folder under RAVLEN_ROOT. Naming the folder itself,
    // /tmp/x/lib for /tmp/x/lib/Ravlen.db, makes the settings independent of that variable.
    if (m_test->Backend() == TestBackend::Sqlite && s.serverName.empty()) {
        const std::string file = m_test->SqliteFile();
        s.serverName = file.substr(0, file.find_last_of('/'));
    }
    return s;
}
