// Connecting: the settings in use, the connection string of each backend, and the connect and
// "USE" loops that wait out an unreachable server. Apart because only this part decides how
// long a caller may wait and what ends up in the connection string (the password).
#include "sql/sql_db_lib.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <utility>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"
#include "sql/odbc_handle.h"
#include "sql/settings_write.h"
#include "sql/sql_hooks.h"
#include "sql/sql_pool.h"
#include "sql/stall_cut.h"
#include "sql/statement_buffers.h"

using namespace std::chrono_literals;

namespace {
std::mutex g_settingsMutex;
SqlSettings g_settings;

std::mutex g_abortMutex;
std::condition_variable g_abortChanged;
bool g_retriesAborted = false;

// The pause before the next attempt; false once the retries were aborted.
bool PauseBeforeRetry(std::chrono::milliseconds pause) {
    std::unique_lock lock(g_abortMutex);
    return !g_abortChanged.wait_for(lock, pause, [] { return g_retriesAborted; });
}

constexpr const char* kDriverManager = "[unixODBC][Driver Manager]";
// Retry limits of the connect and "USE" loops (designed: 300999 ms, one attempt a second).
std::chrono::milliseconds UseLimit() { return Timeout("sql.use", 300999ms); }
std::chrono::milliseconds RetryPause() { return Timeout("sql.retry_pause", 1000ms); }
// Driver login and connection time-outs (designed: 300 s each).
long LoginTimeoutSeconds() { return static_cast<long>(Timeout("sql.login", 300s).count() / 1000); }
// One try of a connect that waits: a host that takes the connection and never answers is given up
// after it and tried again, so that the wait is told, and settings mended meanwhile taken, within
// seconds rather than after the driver's own login time-out.
std::chrono::milliseconds WaitingTry() { return Timeout("sql.connect_try", 5s); }
long WaitingTrySeconds() { return static_cast<long>(WaitingTry().count() / 1000); }
long TrialLoginSeconds() { return static_cast<long>(SqlTrialLimit().count() / 1000); }
// A connection unused this long is checked before the next statement (a database restarted
// meanwhile has dropped it).
std::chrono::milliseconds IdleCheck() { return Timeout("sql.idle_check", 2s); }
// How long SQLite waits for a lock another connection holds.
long SqliteBusyMs() { return static_cast<long>(Timeout("sql.sqlite_busy", 60s).count()); }

std::string BraceQuoted(std::string_view value) {
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    out += '}';
    return out;
}

bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool SplitHostPort(const std::string& server, std::string& host, std::string& port) {
    host = server;
    port.clear();
    if (!server.empty() && server.front() == '[') {
        size_t close = server.find(']');
        if (close == std::string::npos || close == 1) return false;
        host = server.substr(1, close - 1);
        std::string rest = server.substr(close + 1);
        if (rest.empty()) return true;
        if ((rest[0] != ':' && rest[0] != ',') || !AllDigits(std::string_view(rest).substr(1))) return false;
        port = rest.substr(1);
        return true;
    }
    size_t pos = server.rfind(',');
    if (pos == std::string::npos && std::count(server.begin(), server.end(), ':') == 1) pos = server.find(':');
    if (pos == std::string::npos || !AllDigits(std::string_view(server).substr(pos + 1))) return true;
    host = server.substr(0, pos);
    port = server.substr(pos + 1);
    return true;
}

namespace {

// A database name that can be a file name: no path, no separator of the connection string.
bool UsableSqliteName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/;{}") == std::string::npos;
}

// A connection-string value that cannot end its attribute or open a quoted one.
bool PlainValue(const std::string& value) {
    return value.find(';') == std::string::npos && (value.empty() || value.front() != '{');
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The database server's TCP port as the driver takes it: the one the settings name, else the
// backend's own; 0 when the named one is no port.
int DatabasePort(const SqlSettings& settings) {
    std::string host, port;
    long long value = 0;
    if (SplitHostPort(Cp1251ToUtf8(settings.serverName), host, port) && !port.empty())
        return ReadWholeIn(port, 1, 65535, value) ? int(value) : 0;
    return BackendFromDriverName(FindSqlDriver(settings.driver)) == SqlBackend::PostgreSql ? 5432 : 1433;
}

// The Unix socket of a database server whose host is given as a folder (PostgreSQL's socket
// folder); empty when it is reached over TCP.
std::string DatabaseSocketFile(const SqlSettings& settings) {
    std::string host, port;
    if (BackendFromDriverName(FindSqlDriver(settings.driver)) != SqlBackend::PostgreSql ||
        !SplitHostPort(Cp1251ToUtf8(settings.serverName), host, port) || host.empty() || host.front() != '/')
        return {};
    return host + "/.s.PGSQL." + std::to_string(DatabasePort(settings));
}

bool IsOneOf(const char* state, std::initializer_list<const char*> states) {
    for (const char* s : states)
        if (std::strcmp(state, s) == 0) return true;
    return false;
}
}  // namespace

std::chrono::milliseconds SqlConnectLimit() { return Timeout("sql.connect", 300999ms); }

std::chrono::milliseconds SqlTrialLimit() { return Timeout("sql.try", 30s); }

std::chrono::milliseconds SqlConnectTry() { return WaitingTry(); }

void AbortSqlRetries() {
    {
        std::lock_guard lock(g_abortMutex);
        g_retriesAborted = true;
    }
    g_abortChanged.notify_all();
}

SqlSettings SqlSettingsFrom(const CRegConfig& config) {
    // One snapshot: a login mixed of two configurations could send a password to another host.
    return SqlSettingsFrom(config.AllValues());
}

void SetSqlSettings(const SqlSettings& settings) {
    std::lock_guard lock(g_settingsMutex);
    g_settings = settings;
}

SqlSettings CurrentSqlSettings() {
    std::lock_guard lock(g_settingsMutex);
    return g_settings;
}

ISqlDbLib::ISqlDbLib() : ISqlDbLib(CurrentSqlSettings()) {}

ISqlDbLib::ISqlDbLib(const SqlSettings& settings) : ISqlDbLib(settings, false) {}

ISqlDbLib::ISqlDbLib(const SqlSettings& settings, bool pooled)
    : m_pooled(pooled), m_dialect(&DialectFor(SqlBackend::SqlServer)) {
    Connect(settings);
}

ISqlDbLib::ISqlDbLib(const SqlSettings& settings, std::shared_ptr<CSqlCut> cut)
    : m_cutBy(std::move(cut)), m_dialect(&DialectFor(SqlBackend::SqlServer)) {
    Connect(settings);
}

void CSqlCut::Cut() {
    std::lock_guard lock(m_lock);
    m_cut = true;
    if (m_watch) m_watch->GiveUp();
}

bool CSqlCut::IsCut() const {
    std::lock_guard lock(m_lock);
    return m_cut;
}

void CSqlCut::Attach(CStallCut* watch) {
    std::lock_guard lock(m_lock);
    m_watch = watch;
    if (m_cut) m_watch->GiveUp();
}

void CSqlCut::Detach() {
    std::lock_guard lock(m_lock);
    m_watch = nullptr;
}

SQLHANDLE ISqlDbLib::EnvHandle() { return m_pooled ? SqlPoolEnv() : m_env.Get(); }

void ISqlDbLib::Connect(const SqlSettings& settings) {
    m_settings = settings;
    status = kSqlNoEnvironment;
    try {
        m_sql.reserve(kTextSize);
    } catch (const std::bad_alloc&) {
        status = kSqlNoTextBuffer;
        return;
    }
    ClearSql();

    if (m_pooled) {
        if (!SqlPoolEnv()) return;
    } else {
        if (!m_env.Allocate(SQL_NULL_HANDLE)) return;
        if (!SQL_SUCCEEDED(SQLSetEnvAttr(m_env.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
            status = kSqlNoOdbcVersion;
            return;
        }
    }

    m_retry = settings.retry;
    std::string connection;
    bool embedded = false;
    if (!Target(settings, connection, embedded)) return;
    // The driver would create a new database file readable by everyone; it holds the shop's data,
    // so it is made here for the owner and group only (SQLite gives its -wal and -shm files the
    // mode of the database file).
    if (embedded && settings.create) {
        const int fd = ::open(SqliteFilePath(settings).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd >= 0) ::close(fd);
    }
    // The driver bounds only its login: one try's waits for the answers after it are bounded here,
    // on its own sockets, which the driver marks where it can.
    // A connection that may be cut is watched the same way, without a bound of its own; one asked
    // only for the bound on a silent host (SqlSettings::silentBound) is watched where its sockets
    // can carry that bound.
    const std::string socketFile = embedded ? std::string() : DatabaseSocketFile(settings);
    const bool marks = !embedded && socketFile.empty() && m_dialect->Backend() == SqlBackend::PostgreSql;
    if ((settings.oneTry || m_cutBy || (settings.silentBound && marks)) && !embedded) {
        m_stallCut = std::make_unique<CStallCut>(DatabasePort(settings), socketFile, marks,
                                                 settings.oneTry ? WaitingTry() : std::chrono::milliseconds(0));
        // Handed to libpq, which sets it on each TCP socket before it connects.
        if (marks) connection += ";pqopt=tcp_user_timeout=" + std::to_string(m_stallCut->Mark());
        if (m_cutBy) m_cutBy->Attach(m_stallCut.get());
    }
    m_session = Session{connection, settings.databaseName, !embedded};
    if (m_pooled) {
        // The first statement proves the settings; the connection waits in the pool meanwhile.
        if (Lease(true)) Unlease();
    } else {
        ConnectOwn();
    }
    if (m_stallCut) m_stallCut->Settle();
    // Only a connection that was made is renewed; one that never was stays failed for good.
    if (status != kSqlConnected) m_session = {};
}

bool ISqlDbLib::Target(const SqlSettings& settings, std::string& connection, bool& embedded) {
    const std::string driver = FindSqlDriver(settings.driver);
    if (driver.empty()) {
        // unixODBC would take an empty DRIVER={} for its first installed driver.
        LogPrint("[SQLManager] (ODBC %s: %s): %s", "error", "IM002", "no ODBC driver (SQLDriver is empty)");
        SetLastSqlError(ErrorText("no ODBC driver (SQLDriver is empty)"));
        status = kSqlConnectRefused;
        return false;
    }
    // Errors before the connection name the database the driver is for.
    embedded = BackendFromDriverName(driver) == SqlBackend::Sqlite;
    m_dialect = &DialectFor(BackendFromDriverName(driver));
    if (embedded && !settings.create && UsableSqliteName(settings.databaseName)) {
        const std::string path = SqliteFilePath(settings);
        if (!IsFile(path)) {
            LogPrint("[SQLManager] Файл базы данных не найден: %s", Utf8ToCp1251(path).c_str());
            SetLastSqlError(ErrorText("database file not found"));
            status = kSqlNoDatabaseFile;
            return false;
        }
    }
    connection = BuildConnectionString(settings, driver);
    if (connection.empty()) {
        WriteLog("[SQLManager] Недопустимые параметры подключения к базе данных");
        SetLastSqlError(ErrorText("invalid connection settings"));
        status = kSqlConnectRefused;
        return false;
    }
    return true;
}

bool ISqlDbLib::Unanswered() const { return m_stallCut && m_stallCut->Cut(); }

ISqlDbLib::Followed ISqlDbLib::FollowStoredSettings() {
    SqlSettings fresh = m_settings;
    if (!ConnectSettingsChanged(fresh)) return Followed::Same;
    // What this connection is for stays; only where it goes and with which login changes.
    fresh.retry = m_settings.retry;
    fresh.create = m_settings.create;
    fresh.stepRows = m_settings.stepRows;
    fresh.trial = m_settings.trial;
    fresh.follow = true;
    std::string connection;
    bool embedded = false;
    if (!Target(fresh, connection, embedded)) return Followed::Ended;
    m_settings = fresh;
    m_session = Session{connection, fresh.databaseName, !embedded};
    if (m_pooled) Conn().key = SessionKey();
    return Followed::Changed;
}

std::string ISqlDbLib::SessionKey() const { return m_session.connection + '\n' + m_session.databaseName; }

void ISqlDbLib::ConnectOwn() {
    m_conn = std::make_unique<SqlConnection>();
    if (!Dbc().Allocate(m_env.Get())) {
        status = kSqlNoConnection;
        return;
    }
    OpenSession();
}

bool ISqlDbLib::Lease(bool patient) {
    if (m_conn) return true;
    if (!m_pooled || m_session.connection.empty()) return false;
    if (!TakeSqlConnection(SessionKey(), m_conn)) {
        WriteLog("[SQLManager] Нет свободного соединения с базой данных");
        SetLastSqlError(ErrorText("no free database connection"));
        return false;
    }
    if (Dbc()) {
        status = kSqlConnected;
        m_dialect = m_conn->dialect;
        m_dbmsName = m_conn->dbmsName;
        dbmsVersion = m_conn->dbmsVersion;
        return true;
    }
    if (!Dbc().Allocate(SqlPoolEnv())) {
        status = kSqlNoConnection;
    } else {
        // Past the first connect a command is waiting: one attempt, as a renewal makes.
        const bool retry = std::exchange(m_retry, patient && m_retry);
        OpenSession();
        m_retry = retry;
    }
    if (status == kSqlConnected) return true;
    GiveSqlConnection(std::move(m_conn), false);
    return false;
}

void ISqlDbLib::Unlease() {
    if (!m_pooled || !m_conn || m_inTransaction || m_hold) return;
    if (Stmt()) {
        SQLFreeStmt(Stmt().Get(), SQL_CLOSE);
        SQLFreeStmt(Stmt().Get(), SQL_UNBIND);
        SQLFreeStmt(Stmt().Get(), SQL_RESET_PARAMS);
    }
    EndBlock();
    m_shadows.clear();
    m_direct.clear();
    const bool usable = Dbc() && Stmt() && status == kSqlConnected && !Conn().discard;
    GiveSqlConnection(std::move(m_conn), usable);
}

void ISqlDbLib::OpenSession() {
    // The embedded database takes no login or connection time-out (its lock wait is in the
    // connection string).
    if (m_session.timeouts) {
        const long limit = m_settings.trial ? TrialLoginSeconds() : LoginTimeoutSeconds();
        auto seconds = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(limit));
        SQLRETURN rc = SQLSetConnectAttr(Dbc().Get(), SQL_ATTR_LOGIN_TIMEOUT, seconds, SQL_IS_UINTEGER);
        if (!SQL_SUCCEEDED(rc)) LogDiagnostics(SQL_HANDLE_DBC, Dbc().Get());
        rc = SQLSetConnectAttr(Dbc().Get(), SQL_ATTR_CONNECTION_TIMEOUT, seconds, SQL_IS_UINTEGER);
        if (!SQL_SUCCEEDED(rc)) LogDiagnostics(SQL_HANDLE_DBC, Dbc().Get());
    }
    if (!ConnectLoop()) return;
    ReadDbmsInfo();

    if (!Stmt().Allocate(Dbc().Get())) {
        status = kSqlNoStatement;
        return;
    }
    if (!UseLoop()) return;
    // Run apart from the caller's statement text and parameters, which a renewal keeps.
    std::vector<std::string> setup = m_dialect->SessionSetup();
    if (m_settings.lockWaitMs > 0) setup.push_back(m_dialect->LockWaitLimit(m_settings.lockWaitMs));
    for (const std::string& sql : setup) {
        if (sql.empty()) continue;
        std::string text = In(sql);
        CheckError(SQLExecDirect(Stmt().Get(), OdbcText(text), SQL_NTS), SQL_HANDLE_STMT, Stmt().Get());
        SQLFreeStmt(Stmt().Get(), SQL_CLOSE);
    }
    status = kSqlConnected;
    Conn().suspect = false;
    Conn().lastUse = std::chrono::steady_clock::now();
}

bool ISqlDbLib::Renew() {
    if (m_session.connection.empty() || !m_conn || !EnvHandle()) return false;
    // Its owner ended it: a new login would carry on the work given up.
    if (m_cutBy && m_cutBy->IsCut()) return false;
    // The buffers bound to the old statement go with it; the caller's text and parameters stay.
    Stmt().Reset();
    EndBlock();
    m_shadows.clear();
    m_direct.clear();
    if (!Dbc().Allocate(EnvHandle())) {
        status = kSqlNoConnection;
        return false;
    }
    // One attempt: a command is waiting. A server still down is the reload's to wait for.
    const bool retry = std::exchange(m_retry, false);
    OpenSession();
    m_retry = retry;
    if (status != kSqlConnected) return false;
    WriteLog("[SQLManager] Соединение с базой данных восстановлено");
    return true;
}

bool ISqlDbLib::Alive() {
    if (!Dbc() || !Stmt()) return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(SQLGetConnectAttr(Dbc().Get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE)
        return false;
    // Drivers learn of a dropped link only by using it: a statement of its own, so that a cursor
    // the caller left open is not disturbed.
    OdbcStmt probe;
    if (!probe.Allocate(Dbc().Get())) return false;
    std::string text = "SELECT 1";
    if (SQL_SUCCEEDED(SQLExecDirect(probe.Get(), OdbcText(text), SQL_NTS))) return true;
    // Only a connection failure condemns it; a driver that refuses a second statement while the
    // caller's cursor is open has a live connection.
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLCHAR message[kOdbcMessageSize];
    if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, probe.Get(), 1, state, &native, message, sizeof message, &length)))
        return false;
    const char* s = reinterpret_cast<const char*>(state);
    if (std::strncmp(s, "08", 2) == 0 || std::strncmp(s, "57P", 3) == 0) return false;
    dead = SQL_CD_FALSE;
    return !(SQL_SUCCEEDED(SQLGetConnectAttr(Dbc().Get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
             dead == SQL_CD_TRUE);
}

void ISqlDbLib::CheckBeforeUse() {
    if (m_session.connection.empty() || m_inTransaction) return;
    const auto now = std::chrono::steady_clock::now();
    if (!Conn().suspect && Stmt() && now - Conn().lastUse < IdleCheck()) return;
    if (Alive()) {
        Conn().suspect = false;
        Conn().lastUse = now;
        return;
    }
    Renew();
}

ISqlDbLib::Verdict ISqlDbLib::Classify(SQLSMALLINT handleType, SQLHANDLE handle,
                                       std::initializer_list<const char*> retryable,
                                       std::chrono::steady_clock::time_point start,
                                       std::chrono::milliseconds limit) {
    bool timeUp = std::chrono::steady_clock::now() - start >= limit;
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLCHAR message[kOdbcMessageSize];
    SQLSMALLINT length = 0;
    int records = 0;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLRETURN rc = SQLGetDiagRec(handleType, handle, i, state, &native, message, sizeof message, &length);
        if (!SQL_SUCCEEDED(rc)) break;
        ++records;
        if (!IsOneOf(reinterpret_cast<const char*>(state), retryable)) return Verdict::Fatal;
        // unixODBC reports a driver it cannot load as 01000: no retry brings the driver.
        if (std::strncmp(reinterpret_cast<const char*>(message), kDriverManager, std::strlen(kDriverManager)) == 0)
            return Verdict::Fatal;
        if (timeUp) return Verdict::TimeUp;
    }
    // An attempt that left no diagnostic at all is bounded by the same limit.
    if (records == 0 && timeUp) return Verdict::TimeUp;
    return Verdict::Retry;
}

bool ISqlDbLib::RetryLoop(const Attempt& attempt, const RetryRule& rule) {
    auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> toldAt;
    const bool waits = rule.limit.count() > 0;
    for (bool first = true;; first = false) {
        if (!first && rule.follow) {
            switch (FollowStoredSettings()) {
            case Followed::Same:
                break;
            case Followed::Changed:
                toldAt.reset();   // what the new settings meet is told at once
                break;
            case Followed::Ended:
                return false;
            }
        }
        std::optional<std::chrono::milliseconds> left;
        if (waits) {
            left = std::max(std::chrono::milliseconds(0), rule.limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                            std::chrono::steady_clock::now() - start));
        }
        SQLRETURN rc = attempt(left);
        if (SQL_SUCCEEDED(rc)) return true;
        Verdict verdict = Classify(rule.handleType, rule.handle, rule.retryable, start, rule.limit);
        // A wrong password or a missing database looks retryable too (08001): the admin reads
        // why at once instead of after the whole wait, and again once a minute while it lasts.
        const auto now = std::chrono::steady_clock::now();
        if (verdict == Verdict::Retry && (!toldAt || now - *toldAt >= Timeout("log.repeat", 60000ms))) {
            CLogCapture told(CLogCapture::Mode::Kept);
            LogDiagnostics(rule.handleType, rule.handle);
            ReportConnectWait(told.Text());
            toldAt = now;
        }
        // An aborted wait ends as one whose time is up.
        if (verdict == Verdict::Retry && !PauseBeforeRetry(RetryPause())) verdict = Verdict::TimeUp;
        if (verdict != Verdict::Retry) {
            CheckError(rc, rule.handleType, rule.handle);
            status = verdict == Verdict::Fatal ? rule.refused : rule.timeUp;
            return false;
        }
    }
}

bool ISqlDbLib::ConnectLoop() {
    auto attempt = [&](std::optional<std::chrono::milliseconds> left) {
        // A try of a waiting connect (or one try of a wait the caller makes) is short and never
        // outlasts its wait, whatever the driver's own login time-out (a host that takes the
        // connection and never answers would hold it for minutes, untold and deaf to mended
        // settings).
        if ((left || m_settings.oneTry) && m_session.timeouts) {
            if (left) ReportConnectTry(*left);
            // Whole seconds, at least one (0 is none at all); a login time-out of 0 sets no other bound.
            const long login = m_settings.trial ? TrialLoginSeconds() : LoginTimeoutSeconds();
            long seconds = std::max(1L, WaitingTrySeconds());
            if (login > 0) seconds = std::min(seconds, login);
            if (left) seconds = std::min(seconds, std::max(1L, static_cast<long>((left->count() + 999) / 1000)));
            SQLRETURN rc = SQLSetConnectAttr(Dbc().Get(), SQL_ATTR_LOGIN_TIMEOUT,
                                             reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), SQL_IS_UINTEGER);
            if (!SQL_SUCCEEDED(rc)) LogDiagnostics(SQL_HANDLE_DBC, Dbc().Get());
        }
        SQLCHAR completed[4096];
        SQLSMALLINT completedLength = 0;
        return SQLDriverConnect(Dbc().Get(), nullptr, OdbcText(m_session.connection), SQL_NTS, completed,
                                sizeof completed, &completedLength, SQL_DRIVER_NOPROMPT);
    };
    return RetryLoop(attempt, {SQL_HANDLE_DBC, Dbc().Get(), {"08001", "08S01", "01000"}, m_retry ? SqlConnectLimit() : 0ms,
                               kSqlConnectRefused, kSqlUnreachable, m_retry && m_settings.follow});
}

bool ISqlDbLib::UseLoop() {
    std::string use = m_dialect->UseDatabase(m_session.databaseName);
    if (use.empty()) return true;
    std::string text = In(use);
    auto attempt = [&](std::optional<std::chrono::milliseconds> left) {
        if (left) ReportConnectTry(*left);
        return SQLExecDirect(Stmt().Get(), OdbcText(text), SQL_NTS);
    };
    if (!RetryLoop(attempt, {SQL_HANDLE_STMT, Stmt().Get(), {"42000", "01000"}, m_retry ? UseLimit() : 0ms, kSqlUseRefused, kSqlDatabaseUnusable}))
        return false;
    SQLFreeStmt(Stmt().Get(), SQL_CLOSE);
    return true;
}

void ISqlDbLib::ReadDbmsInfo() {
    char text[256] = {};
    SQLSMALLINT length = 0;
    if (SQL_SUCCEEDED(SQLGetInfo(Dbc().Get(), SQL_DBMS_NAME, text, sizeof text, &length))) m_dbmsName = text;
    m_dialect = &DialectFor(BackendFromDbmsName(m_dbmsName));
    std::memset(text, 0, sizeof text);
    dbmsVersion = 0;
    if (SQL_SUCCEEDED(SQLGetInfo(Dbc().Get(), SQL_DBMS_VER, text, sizeof text, &length)) && text[0])
        dbmsVersion = std::atoi(text);
    Conn().dialect = m_dialect;
    Conn().dbmsName = m_dbmsName;
    Conn().dbmsVersion = dbmsVersion;
}

std::string ISqlDbLib::SqliteFilePath(const SqlSettings& settings) {
    std::string dir = settings.serverName.empty() ? RavlenLibDir() : Cp1251ToUtf8(settings.serverName);
    // A relative folder lies inside the data folder, never in the working directory: the service
    // and the manager start in different folders and must still open the same file.
    if (dir.front() != '/') dir = RavlenLibDir() + "/" + dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/" + Cp1251ToUtf8(settings.databaseName) + ".db";
}

std::string ISqlDbLib::ConnectionProblem(const SqlSettings& settings, const std::string& driver) {
    const char* const unquoted = "Значение %s не может содержать \";\" или начинаться с \"{\": строка подключения "
                                 "к базе данных их не допускает";
    switch (BackendFromDriverName(driver)) {
    case SqlBackend::Sqlite:
        if (!UsableSqliteName(settings.databaseName))
            return Format("Значение %s должно быть именем файла базы данных: непустое, без \"/\", \";\", \"{\" и \"}\"",
                          CRegConfig::NameOf(CRegConfig::SQLDatabaseName));
        // The driver reads values up to the next ';' and knows no quoting.
        if (SqliteFilePath(settings).find_first_of(";{}") != std::string::npos)
            return Format("Значение %s (папка базы данных) не может содержать \";\", \"{\" или \"}\"",
                          CRegConfig::NameOf(CRegConfig::SQLServerName));
        return {};
    case SqlBackend::PostgreSql: {
        // This driver takes every value up to the next ';' and knows no quoting: a value that
        // would change the attribute list is refused.
        std::string host, port;
        if (!SplitHostPort(Cp1251ToUtf8(settings.serverName), host, port))
            return Format("Значение %s: \"%s\" (ожидается сервер, сервер:порт или [адрес IPv6]:порт)",
                          CRegConfig::NameOf(CRegConfig::SQLServerName), settings.serverName.c_str());
        const std::pair<CRegConfig::Value, std::string> values[] = {
            {CRegConfig::SQLServerName, host},
            {CRegConfig::SQLServerUser, settings.user},
            {CRegConfig::SQLServerPassword, settings.password},
            {CRegConfig::SQLDatabaseName, settings.databaseName},
        };
        for (const auto& [value, text] : values)
            if (!PlainValue(text)) return Format(unquoted, CRegConfig::NameOf(value));
        return {};
    }
    case SqlBackend::SqlServer:
        break;
    }
    // Every value goes in braces.
    return {};
}

std::string SqlSettingsProblem(const SqlSettings& settings) {
    return ISqlDbLib::ConnectionProblem(settings, FindSqlDriver(settings.driver));
}

std::string DatabasePlace(const SqlSettings& settings, SqlBackend backend, const char* gap) {
    if (backend == SqlBackend::Sqlite) return std::string("SQLite, файл") + gap + Utf8ToCp1251(ISqlDbLib::SqliteFilePath(settings));
    const std::string server = settings.serverName.empty() ? std::string("localhost") : settings.serverName;
    // As the backend lists it (PostgreSQL folds "Ravlen" to "ravlen"), so that psql finds the name told.
    return std::string(SqlBackendName(backend)) + ", база \"" + DialectFor(backend).DatabaseName(settings.databaseName) +
           "\"" + gap + "на сервере " + server;
}

std::string DatabasePlace(const SqlSettings& settings) {
    return DatabasePlace(settings, BackendFromDriverName(FindSqlDriver(settings.driver)));
}

std::string ISqlDbLib::BuildConnectionString(const SqlSettings& settings, const std::string& driver) {
    if (!ConnectionProblem(settings, driver).empty()) return {};
    // The settings are 8-bit; the driver manager and the drivers read UTF-8.
    std::string drv = Cp1251ToUtf8(driver);
    switch (BackendFromDriverName(driver)) {
    case SqlBackend::Sqlite: {
        std::string path = SqliteFilePath(settings);
        if (settings.create && settings.serverName.empty()) MakeDirs(RavlenLibDir());
        // One try of a caller's wait waits for another connection's lock no longer than the try.
        // A caller that tries again by itself names its own lock wait.
        long busy = settings.lockWaitMs > 0 ? long(settings.lockWaitMs) : SqliteBusyMs();
        if (settings.oneTry) busy = std::min<long>(busy, WaitingTry().count());
        // NoCreat also covers a file removed between the check and the open.
        return Format("DRIVER={%s};Database=%s;Timeout=%ld;SyncPragma=NORMAL;NoCreat=%d%s", drv.c_str(), path.c_str(),
                      busy, settings.create ? 0 : 1, settings.stepRows ? ";StepAPI=1" : "");
    }
    case SqlBackend::PostgreSql: {
        std::string host, port;
        SplitHostPort(Cp1251ToUtf8(settings.serverName), host, port);
        std::string db = Cp1251ToUtf8(settings.databaseName), user = Cp1251ToUtf8(settings.user),
                    password = Cp1251ToUtf8(settings.password);
        // The database the dialect created for this name.
        db = DialectFor(SqlBackend::PostgreSql).DatabaseName(db);
        std::string s = "DRIVER={" + drv + "};SERVER=" + (host.empty() ? std::string("localhost") : host);
        if (!port.empty()) s += ";PORT=" + port;
        s += ";DATABASE=" + db;
        if (!user.empty()) s += ";UID=" + user + ";PWD=" + password;
        return s + ";ByteaAsLongVarBinary=1";
    }
    case SqlBackend::SqlServer:
        break;
    }
    std::string server = BraceQuoted(Cp1251ToUtf8(settings.serverName));
    if (!settings.user.empty())
        return "DRIVER=" + BraceQuoted(drv) + ";SERVER=" + server + ";UID=" + BraceQuoted(Cp1251ToUtf8(settings.user)) +
               ";PWD=" + BraceQuoted(Cp1251ToUtf8(settings.password)) + ";TRUSTED_CONNECTION=No";
    return "DRIVER=" + BraceQuoted(drv) + ";SERVER=" + server + ";TRUSTED_CONNECTION=Yes";
}
