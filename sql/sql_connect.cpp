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
#include <thread>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"
#include "sql/odbc_handle.h"
#include "sql/sql_hooks.h"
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
std::chrono::milliseconds ConnectLimit() { return Timeout("sql.connect", 300999ms); }
std::chrono::milliseconds UseLimit() { return Timeout("sql.use", 300999ms); }
std::chrono::milliseconds RetryPause() { return Timeout("sql.retry_pause", 1000ms); }
// Driver login and connection time-outs (designed: 300 s each).
long LoginTimeoutSeconds() { return static_cast<long>(Timeout("sql.login", 300s).count() / 1000); }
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

// SQLServerName "host,port" or "host:port" (port digits only); anything else is the host.
void SplitHostPort(const std::string& server, std::string& host, std::string& port) {
    host = server;
    port.clear();
    size_t pos = server.find_last_of(",:");
    if (pos == std::string::npos || pos + 1 == server.size()) return;
    std::string tail = server.substr(pos + 1);
    if (!std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
    host = server.substr(0, pos);
    port = tail;
}

// A database name that can be a file name: no path, no separator of the connection string.
bool UsableSqliteName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/;{}") == std::string::npos;
}

// A connection-string value that cannot end its attribute or open a quoted one.
bool PlainValue(const std::string& value) {
    return value.find(';') == std::string::npos && (value.empty() || value.front() != '{');
}

bool IsOneOf(const char* state, std::initializer_list<const char*> states) {
    for (const char* s : states)
        if (std::strcmp(state, s) == 0) return true;
    return false;
}
}  // namespace

void AbortSqlRetries() {
    {
        std::lock_guard lock(g_abortMutex);
        g_retriesAborted = true;
    }
    g_abortChanged.notify_all();
}

SqlSettings SqlSettingsFrom(const CRegConfig& config) {
    return SqlSettings{config.Get(CRegConfig::SQLServerName), config.Get(CRegConfig::SQLServerUser),
                       config.Get(CRegConfig::SQLServerPassword), config.Get(CRegConfig::SQLDatabaseName),
                       config.Get(CRegConfig::SQLDriver)};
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

ISqlDbLib::ISqlDbLib(const SqlSettings& settings) : m_dialect(&DialectFor(SqlBackend::SqlServer)) {
    Connect(settings);
}

void ISqlDbLib::Connect(const SqlSettings& settings) {
    status = kSqlNoEnvironment;
    try {
        m_sql.reserve(kTextSize);
    } catch (const std::bad_alloc&) {
        status = kSqlNoTextBuffer;
        return;
    }
    ClearSql();

    if (!m_env.Allocate(SQL_NULL_HANDLE)) return;
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(m_env.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        status = kSqlNoOdbcVersion;
        return;
    }
    if (!m_dbc.Allocate(m_env.Get())) {
        status = kSqlNoConnection;
        return;
    }

    m_retry = settings.retry;
    std::string driver = FindSqlDriver(settings.driver);
    if (driver.empty()) {
        // unixODBC would take an empty DRIVER={} for its first installed driver.
        LogPrint("[SQLManager] (ODBC %s: %s): %s", "error", "IM002", "no ODBC driver (SQLDriver is empty)");
        SetLastSqlError("SQL Server error: no ODBC driver (SQLDriver is empty)");
        status = kSqlConnectRefused;
        return;
    }
    // The embedded database takes no login or connection time-out (its lock wait is set below).
    if (BackendFromDriverName(driver) != SqlBackend::Sqlite) {
        auto seconds = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(LoginTimeoutSeconds()));
        SQLRETURN rc = SQLSetConnectAttr(m_dbc.Get(), SQL_ATTR_LOGIN_TIMEOUT, seconds, SQL_IS_UINTEGER);
        if (!SQL_SUCCEEDED(rc)) LogDiagnostics(SQL_HANDLE_DBC, m_dbc.Get());
        rc = SQLSetConnectAttr(m_dbc.Get(), SQL_ATTR_CONNECTION_TIMEOUT, seconds, SQL_IS_UINTEGER);
        if (!SQL_SUCCEEDED(rc)) LogDiagnostics(SQL_HANDLE_DBC, m_dbc.Get());
    }

    std::string connection = BuildConnectionString(settings, driver);
    if (connection.empty()) {
        WriteLog("[SQLManager] Недопустимые параметры подключения к базе данных");
        SetLastSqlError("SQL Server error: invalid connection settings");
        status = kSqlConnectRefused;
        return;
    }
    if (!ConnectLoop(connection)) return;
    ReadDbmsInfo();

    if (!m_stmt.Allocate(m_dbc.Get())) {
        status = kSqlNoStatement;
        return;
    }
    if (!UseLoop(settings)) return;
    for (const std::string& sql : m_dialect->SessionSetup()) {
        ExecuteSql(sql);
        CloseCursor();
    }
    ClearSql();
    status = kSqlConnected;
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

bool ISqlDbLib::RetryLoop(const std::function<SQLRETURN()>& attempt, const RetryRule& rule) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        SQLRETURN rc = attempt();
        if (SQL_SUCCEEDED(rc)) return true;
        Verdict verdict = Classify(rule.handleType, rule.handle, rule.retryable, start, rule.limit);
        // An aborted wait ends as one whose time is up.
        if (verdict == Verdict::Retry && !PauseBeforeRetry(RetryPause())) verdict = Verdict::TimeUp;
        if (verdict != Verdict::Retry) {
            CheckError(rc, rule.handleType, rule.handle);
            status = verdict == Verdict::Fatal ? rule.refused : rule.timeUp;
            return false;
        }
    }
}

bool ISqlDbLib::ConnectLoop(const std::string& connectionString) {
    auto attempt = [&] {
        SQLCHAR completed[4096];
        SQLSMALLINT completedLength = 0;
        return SQLDriverConnect(m_dbc.Get(), nullptr, OdbcText(connectionString), SQL_NTS, completed, sizeof completed,
                                &completedLength, SQL_DRIVER_NOPROMPT);
    };
    return RetryLoop(attempt, {SQL_HANDLE_DBC, m_dbc.Get(), {"08001", "08S01", "01000"}, m_retry ? ConnectLimit() : 0ms, kSqlConnectRefused,
                               kSqlUnreachable});
}

bool ISqlDbLib::UseLoop(const SqlSettings& settings) {
    std::string use = m_dialect->UseDatabase(settings.databaseName);
    if (use.empty()) return true;
    std::string text = In(use);
    auto attempt = [&] { return SQLExecDirect(m_stmt.Get(), OdbcText(text), SQL_NTS); };
    if (!RetryLoop(attempt, {SQL_HANDLE_STMT, m_stmt.Get(), {"42000", "01000"}, m_retry ? UseLimit() : 0ms, kSqlUseRefused, kSqlDatabaseUnusable}))
        return false;
    SQLFreeStmt(m_stmt.Get(), SQL_CLOSE);
    return true;
}

void ISqlDbLib::ReadDbmsInfo() {
    char text[256] = {};
    SQLSMALLINT length = 0;
    if (SQL_SUCCEEDED(SQLGetInfo(m_dbc.Get(), SQL_DBMS_NAME, text, sizeof text, &length))) m_dbmsName = text;
    m_dialect = &DialectFor(BackendFromDbmsName(m_dbmsName));
    std::memset(text, 0, sizeof text);
    dbmsVersion = 0;
    if (SQL_SUCCEEDED(SQLGetInfo(m_dbc.Get(), SQL_DBMS_VER, text, sizeof text, &length)) && text[0])
        dbmsVersion = std::atoi(text);
}

std::string ISqlDbLib::SqliteFilePath(const SqlSettings& settings) {
    std::string dir = settings.serverName.empty() ? RavlenLibDir() : Cp1251ToUtf8(settings.serverName);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/" + Cp1251ToUtf8(settings.databaseName) + ".db";
}

std::string ISqlDbLib::BuildConnectionString(const SqlSettings& settings, const std::string& driver) {
    // The settings are 8-bit; the driver manager and the drivers read UTF-8.
    std::string drv = Cp1251ToUtf8(driver);
    switch (BackendFromDriverName(driver)) {
    case SqlBackend::Sqlite: {
        if (!UsableSqliteName(settings.databaseName)) return {};
        std::string path = SqliteFilePath(settings);
        // The driver reads values up to the next ';' and knows no quoting.
        if (path.find_first_of(";{}") != std::string::npos) return {};
        if (settings.serverName.empty()) MakeDirs(RavlenLibDir());
        return Format("DRIVER={%s};Database=%s;Timeout=%ld;SyncPragma=NORMAL", drv.c_str(), path.c_str(), SqliteBusyMs());
    }
    case SqlBackend::PostgreSql: {
        // This driver takes every value up to the next ';' and knows no quoting: a value that
        // would change the attribute list is refused.
        std::string host, port;
        SplitHostPort(Cp1251ToUtf8(settings.serverName), host, port);
        std::string db = Cp1251ToUtf8(settings.databaseName), user = Cp1251ToUtf8(settings.user),
                    password = Cp1251ToUtf8(settings.password);
        for (const std::string* v : {&host, &db, &user, &password})
            if (!PlainValue(*v)) return {};
        // The dialect names databases as PostgreSQL folds plain names (CREATE DATABASE "ravlen"
        // for Ravlen); the connection names the same one.
        for (char& c : db) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
