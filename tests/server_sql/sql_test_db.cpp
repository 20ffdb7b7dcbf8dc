/*
 * Builds a throwaway database for one test and removes it afterwards. The constructor picks
 * connection settings for the backend, on PostgreSQL first creating a uniquely named database
 * through an administrative connection, then publishes the settings, connects and creates the
 * tables from one neutral schema that Render turns into the backend's dialect. Any failed step
 * leaves the object not ready with a reason, and the query helpers may be used only once it is
 * ready, because they go through the connection without checking it.
 */
#include "tests/server_sql/sql_test_db.h"

#include <cstdlib>
#include <unistd.h>

#include "common/format.h"

namespace {

// The tables of the schema in a neutral form; ID, TINY, DT and BLOB are rendered per backend.
const char* const kTables[] = {
    "config (cfgId ID, enableSection TINY NOT NULL, enableQuantity TINY NOT NULL, enableCredit TINY NOT NULL, "
    "penny TINY NOT NULL, historyDays smallint NOT NULL, acl BLOB NULL)",
    "equipment (eqId ID, serverId TINY NOT NULL, sectionId varchar(4) NOT NULL, eqType smallint NOT NULL, "
    "version TINY NOT NULL, mode TINY NOT NULL, interface TINY NOT NULL, netNumber TINY NOT NULL, "
    "factoryNumber varchar(10) NOT NULL, compsw varchar(10) NOT NULL, portNumber varchar(10) NOT NULL, "
    "baudRate integer NOT NULL, parity TINY NOT NULL, dataBit TINY NOT NULL, stopBit TINY NOT NULL, "
    "flowControl TINY NOT NULL, eqInfo varchar(250) NOT NULL, paymTermId integer NOT NULL, "
    "videoTermId integer NOT NULL, lockNal TINY NOT NULL, prim varchar(60) NOT NULL, eqData BLOB NULL)",
    "plu (pluId ID, sectionId varchar(4) NOT NULL, plu varchar(18) NOT NULL, barcode varchar(18) NULL, "
    "pluName varchar(60) NOT NULL, price numeric(13,2) NOT NULL, department TINY NOT NULL, discount numeric(5,2) NULL, "
    "q numeric(13,3) NOT NULL, sq numeric(6,3) NOT NULL, dq numeric(6,3) NOT NULL, info varchar(1024) NULL, "
    "bHours integer NULL, bDate DT NULL, taxGroup TINY NULL, pluGroup integer NULL, lockPlu TINY NULL, "
    "atr varchar(13) NULL, isMarkers TINY NOT NULL, typeMarker TINY NOT NULL)",
    "markers (markersId ID, plu varchar(18) NOT NULL, mark1 varchar(255) NULL, mark2 varchar(255) NULL, "
    "dtSold DT NULL, priceSold numeric(13,2) NULL, percDiscountSold numeric(13,2) NULL)",
    "history (historyId ID, eqId integer NOT NULL, hDate DT NULL, sectionId varchar(4) NOT NULL, "
    "plu varchar(18) NULL, price numeric(13,2) NULL, q numeric(13,3) NULL, summa numeric(15,2) NULL, "
    "operationType TINY NULL, department TINY NULL, paymentType TINY NULL, documentType TINY NULL, "
    "operator TINY NULL, ticketNumber varchar(10) NULL, factoryNumber varchar(10) NULL, clientCode varchar(13) NULL, "
    "flag char(1) NULL, sflag char(1) NULL, atr varchar(13) NULL, mark1 varchar(255) NULL, mark2 varchar(255) NULL)",
    "offlineplu (pluId ID, eqId integer NOT NULL, npp integer NOT NULL, plu varchar(18) NOT NULL, "
    "q numeric(13,3) NULL, bDate DT NULL, bDays smallint NULL, flag TINY NULL)",
    "ticket (ticketId ID, eqId integer NOT NULL, npp integer NOT NULL, operationType TINY NOT NULL, "
    "plu varchar(18) NOT NULL, pluName varchar(60) NULL, price numeric(13,2) NULL, q numeric(13,3) NOT NULL, "
    "summa numeric(15,2) NOT NULL, department TINY NULL, taxGroup TINY NULL, mark1 varchar(255) NULL, "
    "mark2 varchar(255) NULL)",
    "client (clientId ID, code varchar(13) NOT NULL, clientName varchar(40) NOT NULL, discount numeric(5,2) NOT NULL, "
    "credit numeric(15,2) NOT NULL, accumSumma numeric(15,2) NOT NULL, track2 varchar(40) NOT NULL, "
    "prim varchar(100) NULL)",
    "events (eventId ID, eventType TINY NOT NULL, eventDate DT NOT NULL, eqId integer NOT NULL, "
    "factoryNumber varchar(10) NOT NULL, ticketNumber varchar(10) NULL)",
    "label (labelId ID, eqId integer NOT NULL, npp integer NOT NULL, plu varchar(18) NOT NULL, "
    "pluInfo varchar(1024) NOT NULL, price numeric(13,2) NOT NULL, q integer NOT NULL, bDate DT NULL)",
    "discounts (discountId ID, discount numeric(5,2) NOT NULL, sectionId varchar(4) NULL, plu varchar(18) NULL, "
    "price numeric(13,2) NULL, department TINY NULL, q numeric(13,3) NULL, summa numeric(15,2) NULL, "
    "pluGroup integer NULL, dateFrom DT NULL, dateTo DT NULL, timeFrom DT NULL, timeTo DT NULL)",
    "clientDiscount (discountId ID, discount numeric(5,2) NOT NULL, code varchar(13) NULL, summa numeric(15,2) NULL, "
    "dateFrom DT NULL, dateTo DT NULL, timeFrom DT NULL, timeTo DT NULL)",
    "offlineclient (clientId ID, eqId integer NOT NULL, npp integer NOT NULL, code varchar(13) NOT NULL, "
    "flag TINY NULL)",
};

// Matching is case-sensitive plain text with a leading space, so column names are left alone:
// "dtSold DT NULL" becomes "dtSold timestamp(3) NULL" on PostgreSQL. A new column in the schema
// must keep its type word in capitals after one space.
std::string Render(std::string text, SqlBackend backend) {
    auto replace = [&](const std::string& from, const std::string& to) {
        // The search goes on behind the inserted text, so a replacement is never scanned again.
        for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
            text.replace(p, from.size(), to);
    };
    bool pg = backend == SqlBackend::PostgreSql;
    // The comma is part of the pattern, so the key must be followed by another column: "(cfgId ID,
    // " becomes "(cfgId serial PRIMARY KEY, ".
    replace(" ID,", pg ? " serial PRIMARY KEY," : " INTEGER PRIMARY KEY AUTOINCREMENT,");
    replace(" TINY", pg ? " smallint" : " tinyint");
    replace(" DT", pg ? " timestamp(3)" : " datetime");
    replace(" BLOB", pg ? " bytea" : " blob");
    return text;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    // A string must not be built from a null pointer; an unset variable therefore reads the same
    // as an empty one.
    return v ? v : "";
}

}  // namespace

std::string BackendParamName(SqlBackend backend) {
    return backend == SqlBackend::PostgreSql ? "PostgreSql" : backend == SqlBackend::Sqlite ? "Sqlite" : "SqlServer";
}

SqlTestDb::SqlTestDb(SqlBackend backend) : m_backend(backend), m_root(std::make_unique<TempRoot>()) {
    if (backend == SqlBackend::Sqlite) {
        m_settings.driver = "SQLite3";
        m_settings.serverName = m_root->Path();
        m_settings.databaseName = "ravlen";
    } else {
        if (Env("RAVLEN_PG_PORT").empty()) {
            // Returning here leaves m_db null and m_ready false, and SqlCase turns the reason into
            // a skipped test.
            m_why = "no private PostgreSQL cluster (RAVLEN_PG_PORT unset)";
            return;
        }
        SqlSettings admin;
        admin.driver = "PostgreSQL Unicode";
        admin.serverName = Env("RAVLEN_PG_HOST") + ":" + Env("RAVLEN_PG_PORT");
        admin.user = Env("RAVLEN_PG_USER");
        admin.password = Env("RAVLEN_PG_PASSWORD");
        // CREATE DATABASE has to be issued from a connection to a database that already exists.
        admin.databaseName = "postgres";
        m_settings = admin;
        static int serial = 0;
        // The process id keeps parallel test processes apart and the counter keeps databases
        // within one process apart: the second one in process 1234 is devsql_1234_2. Lower case
        // matters, because PostgreSQL folds the unquoted name in CREATE DATABASE to lower case
        // while the connection uses it as written.
        m_settings.databaseName = Format("devsql_%d_%d", int(getpid()), ++serial);
        ISqlDbLib db(admin);
        if (!db.Connected() || !db.ExecuteSql("CREATE DATABASE " + m_settings.databaseName)) {
            m_why = "cannot create a PostgreSQL database: " + LastSqlError();
            return;
        }
    }
    // Set only once the database exists, so that code reading the process's settings never gets a
    // name that could not be created.
    SetSqlSettings(m_settings);
    m_db = std::make_unique<ISqlDbLib>(m_settings);
    if (!m_db->Connected()) {
        m_why = "cannot connect: " + LastSqlError();
        return;
    }
    // True only when every table and the config row went in; a partly built schema counts as not
    // ready.
    m_ready = CreateTables();
    if (!m_ready) m_why = "cannot create the tables: " + LastSqlError();
}

SqlTestDb::~SqlTestDb() {
    // The test's own connection is closed first, before its database is dropped and before m_root
    // is destroyed.
    m_db.reset();
    // Without a port the constructor returned before creating anything, so there is nothing to
    // drop.
    if (m_backend == SqlBackend::PostgreSql && !Env("RAVLEN_PG_PORT").empty()) {
        SqlSettings admin = m_settings;
        admin.databaseName = "postgres";
        ISqlDbLib db(admin);
        // IF EXISTS covers a creation that failed, and FORCE ends sessions still open on the
        // database, which would otherwise make the drop fail.
        if (db.Connected()) db.ExecuteSql("DROP DATABASE IF EXISTS " + m_settings.databaseName + " WITH (FORCE)");
    }
}

bool SqlTestDb::CreateTables() {
    for (const char* t : kTables)
        if (!Exec("CREATE TABLE " + Render(t, m_backend))) return false;
    // The one settings row: cfgId is left to the automatic key and acl to NULL, while each NOT
    // NULL column needs a value here.
    return Exec("INSERT INTO config (enableSection, enableQuantity, enableCredit, penny, historyDays) "
                "VALUES (0, 0, 0, 1, 45)");
}

bool SqlTestDb::Exec(const std::string& sql) {
    bool ok = m_db->ExecuteSql(sql);
    // Closed after success and failure alike, so the shared connection is free for the next
    // statement; the result is saved beforehand.
    m_db->CloseCursor();
    return ok;
}

std::string SqlTestDb::Scalar(const std::string& sql) {
    std::string out;
    // Columns count from 1. A failed statement also returns empty text, so a mistyped query looks
    // like a missing row.
    if (m_db->ExecuteSql(sql) && m_db->Fetch()) m_db->GetText(1, out);
    m_db->CloseCursor();
    return out;
}

// strtod turns empty text into 0, so a NULL, a missing row and a failed query all read as zero,
// here and in Count. A check for 0 therefore does not prove that the query ran.
double SqlTestDb::Number(const std::string& sql) { return std::strtod(Scalar(sql).c_str(), nullptr); }
