/*
 * Hands each test an empty SQLite or PostgreSQL database, and reads and changes it through sqlite3
 * or libpq directly, so that a check does not go through the SQL layer being tested. The
 * TestDatabase constructor either completes the settings or leaves a text in m_problem; on
 * PostgreSQL the query and shell helpers use m_cluster unchecked, so Ready() has to be asked
 * first. DbTest then puts the settings, time-outs, lost-connection hook and logger into
 * process-wide state, and TearDown takes them out before the database goes.
 */
#include "tests/support/db/test_database.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/logger.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"

namespace {

// An unset variable and an empty one both come back as "", so callers test only for empty.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The handle comes back even when connecting failed. Callers check PQstatus or the result of their
// first query, which libpq reports as an error on a dead connection.
PgConn PgConnect(const PgCluster& c, const std::string& database) {
    // The two arrays run in parallel and end with a null: a key added here needs its value at the
    // same position below.
    const char* keys[] = {"host", "port", "user", "password", "dbname", "client_encoding", nullptr};
    const char* values[] = {c.host.c_str(), c.port.c_str(), c.user.c_str(), c.password.c_str(), database.c_str(),
                            "UTF8", nullptr};
    return PgConn(PQconnectdbParams(keys, values, 0), &PQfinish);
}

// The quotes keep the case of the name: PostgreSQL would fold a bare Ravlen to ravlen.
std::string PgIdent(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

std::string TestBackendName(const testing::TestParamInfo<TestBackend>& info) {
    return info.param == TestBackend::Sqlite ? "SQLite" : "PostgreSQL";
}

std::optional<PgCluster> FindPgCluster() {
    PgCluster c{Env("RAVLEN_PG_HOST"), Env("RAVLEN_PG_PORT"), Env("RAVLEN_PG_USER"), Env("RAVLEN_PG_PASSWORD")};
    // The password may be empty, as a cluster can let the user in without one.
    if (c.host.empty() || c.port.empty() || c.user.empty()) return std::nullopt;
    return c;
}

TestDatabase::TestDatabase(TestBackend backend, TestDbPlace place, const std::string& pgName) : m_backend(backend) {
    // The root comes first, because the library folder and the file path below are worked out from
    // the RAVLEN_ROOT it sets.
    if (place == TestDbPlace::OwnRoot)
        m_root = std::make_unique<TempRoot>();
    else
        m_folder = std::make_unique<TempDir>();
    if (backend == TestBackend::Sqlite) {
        // OwnRoot: an empty SQLServerName, the file in the data folder under RAVLEN_ROOT.
        m_settings = SqlSettings{m_folder ? m_folder->Path() : "", "", "", "Ravlen", "SQLite3"};
        if (!m_folder) MakeDirs(RavlenLibDir());
        // The first connection makes the file, as CREATE DATABASE makes one on the cluster.
        m_settings.create = true;
        m_sqliteFile = ISqlDbLib::SqliteFilePath(m_settings);
        return;
    }
    m_cluster = FindPgCluster();
    if (!m_cluster) {
        m_problem = "no PostgreSQL test cluster (RAVLEN_PG_* not set: run scripts/test.sh)";
        return;
    }
    // The process id keeps test programs running side by side apart, the counter the databases
    // within one: process 4711 makes ravlen_t4711_0, then ravlen_t4711_1.
    static std::atomic<int> counter{0};
    std::string name = pgName.empty() ? "ravlen_t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) : pgName;
    // A database cannot be created or dropped from a session inside it, so such commands go
    // through the "postgres" database.
    PgConn admin = PgConnect(*m_cluster, "postgres");
    if (PQstatus(admin.get()) != CONNECTION_OK) {
        m_problem = std::string("PostgreSQL test cluster unreachable: ") + PQerrorMessage(admin.get());
        return;
    }
    // A given name may be left over from a test that did not end (quietly: mostly it is not).
    if (!pgName.empty()) {
        PQsetNoticeProcessor(admin.get(), [](void*, const char*) {}, nullptr);
        // The result is not looked at: if the old database stays, the CREATE below fails and its
        // message becomes the problem.
        PQclear(PQexec(admin.get(), ("DROP DATABASE IF EXISTS " + PgIdent(name) + " WITH (FORCE)").c_str()));
    }
    // PostgreSQL accepts an encoding other than the template's only when copying template0.
    PgResult r(PQexec(admin.get(), ("CREATE DATABASE " + PgIdent(name) + " ENCODING 'UTF8' TEMPLATE template0").c_str()),
               &PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        m_problem = std::string("CREATE DATABASE failed: ") + PQerrorMessage(admin.get());
        return;
    }
    m_settings = SqlSettings{m_cluster->host + "," + m_cluster->port, m_cluster->user, m_cluster->password, name,
                             "PostgreSQL Unicode"};
}

TestDatabase::~TestDatabase() {
    // A SQLite file needs no step here, as it lies in the folder owned by m_root or m_folder. When
    // creation failed there is no database of this object to drop.
    if (m_backend != TestBackend::Postgres || !m_cluster || !Ready()) return;
    PgConn admin = PgConnect(*m_cluster, "postgres");
    // FORCE ends sessions still open on the database, which would otherwise make the server refuse
    // the drop. IF EXISTS covers a test that has already called Drop().
    PgResult r(PQexec(admin.get(), ("DROP DATABASE IF EXISTS " + PgIdent(m_settings.databaseName) + " WITH (FORCE)").c_str()),
               &PQclear);
}

std::string TestDatabase::SqliteFile() const { return m_sqliteFile; }

// Opens a connection of its own for each call, so it sees only what other connections have
// committed. A statement that is refused fails the test and gives no rows; one that returns none
// gives an empty list without a failure.
std::vector<TestDatabase::Row> TestDatabase::Query(const std::string& sql) const {
    std::vector<Row> rows;
    if (m_backend == TestBackend::Sqlite) {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(SqliteFile().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
        // Waits up to 10 s for a lock held by the code under test instead of failing at once with
        // "database is locked".
        sqlite3_busy_timeout(raw, 10000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "sqlite3: " << sqlite3_errmsg(raw) << " in " << sql;
            return rows;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // NULL is asked for first: sqlite3_column_text gives a null pointer for it, from
                // which no std::string may be built.
                if (sqlite3_column_type(st, i) == SQLITE_NULL)
                    row.push_back(std::nullopt);
                else
                    row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                              static_cast<size_t>(sqlite3_column_bytes(st, i))));
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return rows;
    }
    PgConn conn = PgConnect(*m_cluster, m_settings.databaseName);
    PgResult r(PQexec(conn.get(), sql.c_str()), &PQclear);
    // COMMAND_OK is a statement without a result set, such as an UPDATE; PQntuples is then 0 and
    // the list stays empty.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK && PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        ADD_FAILURE() << "libpq: " << PQerrorMessage(conn.get()) << " in " << sql;
        return rows;
    }
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        Row row;
        for (int j = 0; j < PQnfields(r.get()); ++j)
            row.push_back(PQgetisnull(r.get(), i, j) ? std::nullopt : std::optional<std::string>(PQgetvalue(r.get(), i, j)));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Unlike Query, a refused statement only returns false, so a test can expect the refusal.
bool TestDatabase::Exec(const std::string& sql) const {
    if (m_backend == TestBackend::Sqlite) {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(SqliteFile().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
        sqlite3_busy_timeout(raw, 10000);
        return sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    PgConn conn = PgConnect(*m_cluster, m_settings.databaseName);
    PgResult r(PQexec(conn.get(), sql.c_str()), &PQclear);
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK;
}

std::vector<std::string> TestDatabase::ShellCommand(const std::string& sql) const {
    if (m_backend == TestBackend::Sqlite) return {"/usr/bin/sqlite3", "-batch", SqliteFile(), sql};
    // These are separate arguments, not a shell line, so sql needs no quoting. -X skips the user's
    // psqlrc, whose settings could change the output, and -t leaves out headers and the row count.
    // The password travels in ShellEnvironment().
    return {"/usr/bin/psql", "-X", "-A", "-t", "-h", m_cluster->host, "-p", m_cluster->port, "-U", m_cluster->user,
            "-d", m_settings.databaseName, "-c", sql};
}

std::vector<std::string> TestDatabase::ShellEnvironment() const {
    if (m_backend == TestBackend::Sqlite) return {"LC_ALL=C.UTF-8"};
    return {"LC_ALL=C.UTF-8", "PGPASSWORD=" + m_cluster->password, "PGCLIENTENCODING=UTF8"};
}

bool TestDatabase::TerminateOtherSessions() const {
    if (m_backend != TestBackend::Postgres) return false;
    PgConn admin = PgConnect(*m_cluster, "postgres");
    // With a time-out the call returns once each backend has ended, so the next statement of the
    // test meets the ended session rather than racing its end.
    PgResult r(PQexec(admin.get(), ("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE datname = '" +
                                    m_settings.databaseName + "' AND pid <> pg_backend_pid()")
                                       .c_str()),
               &PQclear);
    // True only if at least one session was ended. The count query gives exactly one row, so field
    // 0,0 exists once the status is TUPLES_OK.
    return PQresultStatus(r.get()) == PGRES_TUPLES_OK && std::atoi(PQgetvalue(r.get(), 0, 0)) > 0;
}

void TestDatabase::Drop() {
    if (m_backend == TestBackend::Sqlite) {
        // The side files go too: SQLite could take a left-over journal or WAL as belonging to a
        // new file of the same name. Those that do not exist are passed over.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((m_sqliteFile + suffix).c_str());
        return;
    }
    if (!m_cluster || !Ready()) return;
    PgConn admin = PgConnect(*m_cluster, "postgres");
    PgResult r(PQexec(admin.get(), ("DROP DATABASE IF EXISTS " + PgIdent(m_settings.databaseName) + " WITH (FORCE)").c_str()),
               &PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) ADD_FAILURE() << "DROP DATABASE failed: " << PQerrorMessage(admin.get());
}

// ---------------------------------------------------------------- DbTest

bool DbTest::Require(const TestDatabase& database) {
    if (database.Ready()) return true;
    // Under scripts/test.sh a missing backend is a failure. Elsewhere this only prints, and the
    // caller has to skip or return on false.
    if (!Env("RAVLEN_TEST").empty()) {
        ADD_FAILURE() << database.Problem();
        return false;
    }
    std::cout << "[  SKIPPED ] " << database.Problem() << std::endl;
    return false;
}

// The database comes first: its TempRoot decides where the log folder lies, and its settings are
// what the layer is given.
void DbTest::SetUp() {
    db = std::make_unique<TestDatabase>(GetParam());
    if (!Require(*db)) {
        // A failure that is not fatal would still run the test body against no database.
        if (HasFailure()) FAIL() << "no database to test against";
        GTEST_SKIP() << db->Problem();
    }
    SetSqlSettings(db->Settings());
    // A connect that fails for good ends within a test's patience, not after five minutes.
    SetTimeout("sql.connect", 20000);
    SetTimeout("sql.use", 20000);
    lostConnections = std::make_shared<std::atomic<int>>(0);
    // The hook holds its own share of the counter, so a late call does not touch a fixture already
    // destroyed.
    SetConnectionLostHook([lost = lostConnections] { ++*lost; });
    SetLastSqlError("");
    logPath = RavlenLogDir() + "/test.log";
    MakeDirs(RavlenLogDir());
    SetLogger(std::make_unique<CLogger>(logPath));
}

// gtest runs this after a skipped or failed SetUp as well, when nothing but db may have been set.
void DbTest::TearDown() {
    TakeLogger();
    ClearTimeouts();
    SetConnectionLostHook({});
    SetSqlSettings({});
    db.reset();
}

bool DbTest::ConnectionLost() const { return lostConnections && *lostConnections > 0; }

std::string DbTest::LogText() const { return FileExists(logPath) ? ReadFile(logPath) : std::string(); }

bool LimitSqliteGrowth(const SqlSettings& settings, long pages) {
    long limit = 0;
    {
        // The block ends this object before the pool is counted, so its cursor is closed by then.
        ISqlDbLib lib(settings, true);
        std::string count;
        if (!lib.ExecuteSql("PRAGMA page_count") || !lib.Fetch() || !lib.GetText(1, count)) return false;
        // With 40 pages in the file and pages = 5 the limit is 45. SQLite does not set a limit
        // below the present size.
        limit = std::stol(count) + pages;
    }
    // The limit is a setting of each connection: every one the pool holds gets it. Each object
    // keeps its connection while its result is open, so the next one takes another.
    const int open = std::max(SqlPoolOpenCount(), 1);
    std::vector<std::unique_ptr<ISqlDbLib>> held;
    for (int i = 0; i < open; ++i) {
        held.push_back(std::make_unique<ISqlDbLib>(settings, true));
        // A failure midway returns false, with the connections done so far keeping their new
        // limit.
        if (!held.back()->ExecuteSql("PRAGMA max_page_count = " + std::to_string(limit))) return false;
    }
    return true;
}
