/*
 * Runs SQL over ODBC for three backends: SQL Server, PostgreSQL and SQLite. A connection object
 * goes from settings to driver, connection string, connect loop, dialect and database selection,
 * and leaves the outcome in status. A statement is then built up in m_sql, given its parameters,
 * executed, fetched and closed with CloseCursor, with one statement handle serving one cursor at a
 * time. Text passes through In and Out, which convert between the caller's 8-bit encoding and the
 * UTF-8 of the drivers unless m_utf8 is set. Settings, last error text and the reload request are
 * shared by the whole process.
 */
#include "sql/sql_db_lib.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"

using namespace std::chrono_literals;

// ---------------------------------------------------------------- process-wide state

namespace {
// Guards g_settings and g_lastError. The reload request is atomic instead, so it can be polled
// without taking this lock.
std::mutex g_stateMutex;
SqlSettings g_settings;
std::string g_lastError;
std::atomic<int> g_reloadRequest{0};

// With the terminator counted in, SetLastSqlError keeps at most 250 bytes of text.
constexpr size_t kLastErrorWidth = 251;   // terminator included
constexpr SQLSMALLINT kDiagMessageSize = 2048;
constexpr const char* kDriverManager = "[unixODBC][Driver Manager]";

// Retry limits of the connect and "USE" loops (designed: 300999 ms, one attempt a second).
std::chrono::milliseconds ConnectLimit() { return Timeout("sql.connect", 300999ms); }
std::chrono::milliseconds UseLimit() { return Timeout("sql.use", 300999ms); }
std::chrono::milliseconds RetryPause() { return Timeout("sql.retry_pause", 1000ms); }
// Driver login and connection time-outs (designed: 300 s each).
long LoginTimeoutSeconds() { return static_cast<long>(Timeout("sql.login", 300s).count() / 1000); }
// How long SQLite waits for a lock another connection holds.
long SqliteBusyMs() { return static_cast<long>(Timeout("sql.sqlite_busy", 60s).count()); }

SQLCHAR* Sqlc(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

// Doubling a closing brace keeps it inside the value: a}b becomes {a}}b}. Without that, the rest
// of the value would be read as further attributes.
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

SqlSettings SqlSettingsFrom(const CRegConfig& config) {
    return SqlSettings{config.Get(CRegConfig::SQLServerName), config.Get(CRegConfig::SQLServerUser),
                       config.Get(CRegConfig::SQLServerPassword), config.Get(CRegConfig::SQLDatabaseName),
                       config.Get(CRegConfig::SQLDriver)};
}

void SetSqlSettings(const SqlSettings& settings) {
    std::lock_guard lock(g_stateMutex);
    g_settings = settings;
}

// Returns a copy made under the lock, so a caller can go on using it while another thread stores
// new settings.
SqlSettings CurrentSqlSettings() {
    std::lock_guard lock(g_stateMutex);
    return g_settings;
}

std::string LastSqlError() {
    std::lock_guard lock(g_stateMutex);
    return g_lastError;
}

// Holds one text for the whole process: an error on any connection replaces the one before it,
// whichever thread reported it.
void SetLastSqlError(const std::string& text) {
    std::lock_guard lock(g_stateMutex);
    g_lastError = text.substr(0, kLastErrorWidth - 1);
}

// The request stays set until ClearReloadRequest is called; a later successful statement does not
// withdraw it.
void SetReloadRequest() { g_reloadRequest = 1; }
bool ReloadRequested() { return g_reloadRequest != 0; }
void ClearReloadRequest() { g_reloadRequest = 0; }

// ---------------------------------------------------------------- buffers of one statement

struct ISqlDbLib::Param {
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    std::string data;     // text (UTF-8) or bytes
    long long integer = 0;
    double real = 0;
    // Byte length for text and binary, SQL_NULL_DATA for a null. Numbers leave it at 0, as their
    // size follows from the C type.
    SQLLEN indicator = 0;
};

// A text column read in UTF-8 and handed to the caller in 8-bit after each fetch.
struct ISqlDbLib::Shadow {
    int column = 0;
    // Size of the caller's buffer in bytes, room for the terminator included.
    SQLLEN capacity = 0;
    char* target = nullptr;
    SQLLEN* indicator = nullptr;
    std::vector<char> buffer;
    // Filled in by the driver on each fetch. ConvertShadows tests it just for null and takes the
    // text length from the terminator.
    SQLLEN length = 0;
};

// ---------------------------------------------------------------- connect

ISqlDbLib::ISqlDbLib() : ISqlDbLib(CurrentSqlSettings()) {}

// The SQL Server dialect is a starting value that keeps m_dialect usable even if the connection
// fails; ReadDbmsInfo replaces it once the server has named itself. A failed connection is
// reported through status.
ISqlDbLib::ISqlDbLib(const SqlSettings& settings) : m_dialect(&DialectFor(SqlBackend::SqlServer)) {
    Connect(settings);
}

// Handles go in the reverse order of their creation: ODBC does not free a connection that is still
// open, nor an environment that still has a connection. Each handle is tested because Connect may
// have stopped at any step.
ISqlDbLib::~ISqlDbLib() {
    m_shadows.clear();
    if (hStmt != SQL_NULL_HSTMT) {
        SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
        hStmt = SQL_NULL_HSTMT;
    }
    if (hDbc != SQL_NULL_HDBC) {
        SQLDisconnect(hDbc);
        SQLFreeHandle(SQL_HANDLE_DBC, hDbc);
        hDbc = SQL_NULL_HDBC;
    }
    if (hEnv != SQL_NULL_HENV) {
        SQLFreeHandle(SQL_HANDLE_ENV, hEnv);
        hEnv = SQL_NULL_HENV;
    }
}

// Each early return leaves in status the code of the step that failed, and kSqlConnected is set as
// the very last act. Handles made before a failure are kept for the destructor to release. A
// failed allocation resets its handle to null, since the other methods take a non-null handle as
// usable.
void ISqlDbLib::Connect(const SqlSettings& settings) {
    // Covers the first step below, which returns without setting a code of its own.
    status = kSqlNoEnvironment;
    try {
        // Takes the full size at once, so a shortage of memory shows up here as a status and not
        // later, in the middle of building a statement.
        m_sql.reserve(kTextSize);
    } catch (const std::bad_alloc&) {
        status = kSqlNoTextBuffer;
        return;
    }
    ClearSql();

    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &hEnv))) {
        hEnv = SQL_NULL_HENV;
        return;
    }
    // The version has to be declared before a connection handle can be allocated from the
    // environment.
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(hEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        status = kSqlNoOdbcVersion;
        return;
    }
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, hEnv, &hDbc))) {
        hDbc = SQL_NULL_HDBC;
        status = kSqlNoConnection;
        return;
    }

    // Read by ConnectLoop and UseLoop; when it is false, both use a limit of zero and so make a
    // single attempt.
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
        // Integer attributes travel inside the pointer argument itself. The login time-out must be
        // set before connecting to have effect. A driver that refuses either attribute is logged
        // and the connection goes on without it.
        auto seconds = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(LoginTimeoutSeconds()));
        SQLRETURN rc = SQLSetConnectAttr(hDbc, SQL_ATTR_LOGIN_TIMEOUT, seconds, SQL_IS_UINTEGER);
        if (!SQL_SUCCEEDED(rc)) LogDiagnostics(SQL_HANDLE_DBC, hDbc);
        rc = SQLSetConnectAttr(hDbc, SQL_ATTR_CONNECTION_TIMEOUT, seconds, SQL_IS_UINTEGER);
        if (!SQL_SUCCEEDED(rc)) LogDiagnostics(SQL_HANDLE_DBC, hDbc);
    }

    std::string connection = BuildConnectionString(settings, driver);
    // An empty string is how BuildConnectionString says that a setting cannot be expressed safely
    // in the driver's syntax.
    if (connection.empty()) {
        WriteLog("[SQLManager] Недопустимые параметры подключения к базе данных");
        SetLastSqlError("SQL Server error: invalid connection settings");
        status = kSqlConnectRefused;
        return;
    }
    if (!ConnectLoop(connection)) return;
    // Has to come before UseLoop and SessionSetup, which take their SQL from the dialect chosen
    // here.
    ReadDbmsInfo();

    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hDbc, &hStmt))) {
        hStmt = SQL_NULL_HSTMT;
        status = kSqlNoStatement;
        return;
    }
    if (!UseLoop(settings)) return;
    // A set-up statement that fails is logged by CheckError but does not make the connection fail.
    // The cursor is closed after each one so that the handle is free for the next.
    for (const std::string& sql : m_dialect->SessionSetup()) {
        ExecuteSql(sql);
        CloseCursor();
    }
    ClearSql();
    status = kSqlConnected;
}

// Decides what a failed attempt means from the diagnostic records on its handle. A record whose
// state is not in the retryable list ends the matter at once, whatever time is left. It must run
// before another ODBC call on the same handle, because such a call discards the records.
ISqlDbLib::Verdict ISqlDbLib::Classify(SQLSMALLINT handleType, SQLHANDLE handle,
                                       std::initializer_list<const char*> retryable,
                                       std::chrono::steady_clock::time_point start,
                                       std::chrono::milliseconds limit) {
    // Measured once, before the records are read. With a limit of 0 this is true from the first
    // attempt on, so a retryable error yields TimeUp and not Retry.
    bool timeUp = std::chrono::steady_clock::now() - start >= limit;
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLCHAR message[kDiagMessageSize];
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
        // Checked after the two fatal tests, so a record that is fatal by itself is reported as
        // refused even when the time has run out.
        if (timeUp) return Verdict::TimeUp;
    }
    // An attempt that left no diagnostic at all is bounded by the same limit.
    if (records == 0 && timeUp) return Verdict::TimeUp;
    return Verdict::Retry;
}

// Repeats the attempt until it succeeds, fails for good or runs out of time. Time is checked only
// after a failure, so a slow last attempt can overrun the limit. With a limit of 300999 ms, a
// pause of 1000 ms and attempts that fail at once, the failure at about 300 s is still retried and
// the one at about 301 s gives up.
bool ISqlDbLib::RetryLoop(const std::function<SQLRETURN()>& attempt, const RetryRule& rule) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        SQLRETURN rc = attempt();
        if (SQL_SUCCEEDED(rc)) return true;
        Verdict verdict = Classify(rule.handleType, rule.handle, rule.retryable, start, rule.limit);
        if (verdict != Verdict::Retry) {
            // Errors of attempts that will be repeated are not logged; just the final one reaches
            // the log, the last error text and the connection test.
            CheckError(rc, rule.handleType, rule.handle);
            status = verdict == Verdict::Fatal ? rule.refused : rule.timeUp;
            return false;
        }
        std::this_thread::sleep_for(RetryPause());
    }
}

bool ISqlDbLib::ConnectLoop(const std::string& connectionString) {
    // The completed connection string is required by the call but not used afterwards.
    // SQL_DRIVER_NOPROMPT keeps the driver from asking for missing values, so an incomplete string
    // fails instead of waiting for a user.
    auto attempt = [&] {
        SQLCHAR completed[4096];
        SQLSMALLINT completedLength = 0;
        return SQLDriverConnect(hDbc, nullptr, Sqlc(connectionString), SQL_NTS, completed, sizeof completed,
                                &completedLength, SQL_DRIVER_NOPROMPT);
    };
    // The listed states stand for a server that cannot be reached or a link that broke. A rejected
    // login carries another state, 28000, and therefore ends at once with kSqlConnectRefused.
    return RetryLoop(attempt, {SQL_HANDLE_DBC, hDbc, {"08001", "08S01", "01000"}, m_retry ? ConnectLimit() : 0ms, kSqlConnectRefused,
                               kSqlUnreachable});
}

bool ISqlDbLib::UseLoop(const SqlSettings& settings) {
    // An empty text means that the dialect has no statement for choosing a database, and the step
    // counts as done.
    std::string use = m_dialect->UseDatabase(settings.databaseName);
    if (use.empty()) return true;
    std::string text = In(use);
    auto attempt = [&] { return SQLExecDirect(hStmt, Sqlc(text), SQL_NTS); };
    if (!RetryLoop(attempt, {SQL_HANDLE_STMT, hStmt, {"42000", "01000"}, m_retry ? UseLimit() : 0ms, kSqlUseRefused, kSqlDatabaseUnusable}))
        return false;
    // Leaves the handle without an open result, ready for the session set-up that follows.
    SQLFreeStmt(hStmt, SQL_CLOSE);
    return true;
}

void ISqlDbLib::ReadDbmsInfo() {
    char text[256] = {};
    SQLSMALLINT length = 0;
    if (SQL_SUCCEEDED(SQLGetInfo(hDbc, SQL_DBMS_NAME, text, sizeof text, &length))) m_dbmsName = text;
    // From here on the dialect follows what the server reports about itself, not the driver name
    // that shaped the connection string. If the name cannot be read, the choice is made from
    // m_dbmsName as it stands.
    m_dialect = &DialectFor(BackendFromDbmsName(m_dbmsName));
    // Wiped so that the test of text[0] below cannot mistake the remains of the product name for a
    // version.
    std::memset(text, 0, sizeof text);
    dbmsVersion = 0;
    if (SQL_SUCCEEDED(SQLGetInfo(hDbc, SQL_DBMS_VER, text, sizeof text, &length)) && text[0])
        dbmsVersion = std::atoi(text);
}

// For this backend the server name setting is a directory, with RavlenLibDir() as the default.
// Trailing slashes are dropped, so "/srv/data//" with database "Main" gives "/srv/data/Main.db".
std::string ISqlDbLib::SqliteFilePath(const SqlSettings& settings) {
    std::string dir = settings.serverName.empty() ? RavlenLibDir() : Cp1251ToUtf8(settings.serverName);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/" + Cp1251ToUtf8(settings.databaseName) + ".db";
}

// Builds the string in the syntax of the chosen backend and returns an empty one when a value
// cannot be written in it. The backend is guessed from the driver name, as no server has answered
// yet.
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
        // PostgreSQL takes the port as an attribute of its own. The port needs no check below,
        // because SplitHostPort lets nothing but digits through.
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
        // The password is sent only along with a user name; without one, both attributes are left
        // out.
        if (!user.empty()) s += ";UID=" + user + ";PWD=" + password;
        return s + ";ByteaAsLongVarBinary=1";
    }
    case SqlBackend::SqlServer:
        break;
    }
    // The SQL Server name is passed on undivided, so "host,port" reaches the driver as one quoted
    // value. An empty user selects a trusted connection instead of a login with a password.
    std::string server = BraceQuoted(Cp1251ToUtf8(settings.serverName));
    if (!settings.user.empty())
        return "DRIVER=" + BraceQuoted(drv) + ";SERVER=" + server + ";UID=" + BraceQuoted(Cp1251ToUtf8(settings.user)) +
               ";PWD=" + BraceQuoted(Cp1251ToUtf8(settings.password)) + ";TRUSTED_CONNECTION=No";
    return "DRIVER=" + BraceQuoted(drv) + ";SERVER=" + server + ";TRUSTED_CONNECTION=Yes";
}

// ---------------------------------------------------------------- errors

void ISqlDbLib::LogDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLCHAR message[kDiagMessageSize];
    SQLSMALLINT length = 0;
    std::string last;
    bool any = false;
    for (SQLSMALLINT i = 1;; ++i) {
        std::memset(message, 0, sizeof message);
        SQLRETURN rc = SQLGetDiagRec(handleType, handle, i, state, &native, message, sizeof message, &length);
        if (!SQL_SUCCEEDED(rc)) break;
        // Drivers answer in UTF-8; the log takes 8-bit text.
        last = Utf8ToCp1251(reinterpret_cast<const char*>(message));
        while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
        LogPrint("[SQLManager] (ODBC %s: %s): %s", "error", reinterpret_cast<const char*>(state), last.c_str());
        if (!any) {
            std::string raw = reinterpret_cast<const char*>(message);
            while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
            // The message goes through Out, so it follows the caller's encoding, whereas the log
            // line is converted to 8-bit in any case.
            m_diag = {reinterpret_cast<const char*>(state), static_cast<long>(native), Out(raw)};
        }
        any = true;
    }
    // The prefix has 18 characters, so with 230 of the message the text is at most 248 long and
    // fits the 250 that SetLastSqlError keeps.
    if (any) SetLastSqlError(Format("SQL Server error: %.230s", last.c_str()));
}

// Asks for a reload when there is no connection, when the driver says it is dead or when it cannot
// tell. It changes neither the handles nor status.
void ISqlDbLib::TestConnection() {
    if (hDbc == SQL_NULL_HDBC) {
        SetReloadRequest();
        return;
    }
    SQLUINTEGER dead = SQL_CD_FALSE;
    SQLRETURN rc = SQLGetConnectAttr(hDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    if (!SQL_SUCCEEDED(rc) || dead == SQL_CD_TRUE) SetReloadRequest();
}

// Returns true for a failure, so callers test it the opposite way from SQL_SUCCEEDED. SQL_NO_DATA
// is no failure: an UPDATE or DELETE that matches no row ends this way.
bool ISqlDbLib::CheckError(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle) {
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA) return false;
    if (handle == SQL_NULL_HANDLE) return true;
    // The records are read before the connection test, since that test calls ODBC on hDbc and
    // would discard the records held there.
    LogDiagnostics(handleType, handle);
    TestConnection();
    return true;
}

// ---------------------------------------------------------------- statement text

std::string ISqlDbLib::In(std::string_view text) const { return m_utf8 ? std::string(text) : Cp1251ToUtf8(text); }
std::string ISqlDbLib::Out(std::string_view text) const { return m_utf8 ? std::string(text) : Utf8ToCp1251(text); }

// Starts a new statement: text, overflow mark and parameters go together. The driver is told to
// forget the parameter addresses before the buffers behind them are freed. An open cursor is left
// alone; that is the work of CloseCursor.
void ISqlDbLib::ClearSql() {
    m_sql.clear();
    m_overflow = false;
    if (!m_params.empty() && hStmt != SQL_NULL_HSTMT) SQLFreeStmt(hStmt, SQL_RESET_PARAMS);
    m_params.clear();
}

// Logs once per statement, however many pieces fail to fit. The mark stays until ClearSql and
// makes Execute refuse the text.
void ISqlDbLib::Overflow() {
    if (!m_overflow) WriteLog(kCrtErrorText);
    m_overflow = true;
}

void ISqlDbLib::AppendSql(const char* text) {
    if (text) AppendSql(std::string_view(text));
}

void ISqlDbLib::AppendSql(std::string_view text) {
    // A piece that does not fit is dropped whole, while a shorter one after it may still be added.
    // The text can then have a gap in the middle, which is why Execute must not send it.
    if (m_sql.size() + text.size() > static_cast<size_t>(kTextSize - 1)) {
        Overflow();
        return;
    }
    m_sql.append(text);
}

// Returns the number of bytes added, or 0 for a null format or a piece that did not fit. The
// result is inserted as it is, without SQL quoting; values can go through the Bind methods
// instead.
int ISqlDbLib::AppendFormat(const char* fmt, ...) {
    if (!fmt) return 0;
    va_list ap;
    va_start(ap, fmt);
    std::string piece = VFormat(fmt, ap);
    va_end(ap);
    if (m_sql.size() + piece.size() > static_cast<size_t>(kTextSize - 1)) {
        Overflow();
        return 0;
    }
    m_sql += piece;
    return static_cast<int>(piece.size());
}

// ---------------------------------------------------------------- parameters

void ISqlDbLib::BindText(std::string_view text) {
    auto p = std::make_unique<Param>();
    p->data = In(text);
    p->indicator = static_cast<SQLLEN>(p->data.size());
    m_params.push_back(std::move(p));
}

void ISqlDbLib::BindInt(long long value) {
    auto p = std::make_unique<Param>();
    p->cType = SQL_C_SBIGINT;
    p->sqlType = SQL_BIGINT;
    p->integer = value;
    m_params.push_back(std::move(p));
}

void ISqlDbLib::BindDouble(double value) {
    auto p = std::make_unique<Param>();
    p->cType = SQL_C_DOUBLE;
    p->sqlType = SQL_DOUBLE;
    p->real = value;
    m_params.push_back(std::move(p));
}

// The bytes are copied and not converted, so zero bytes and any other values survive.
void ISqlDbLib::BindBinary(const void* data, size_t size) {
    auto p = std::make_unique<Param>();
    p->cType = SQL_C_BINARY;
    p->sqlType = SQL_LONGVARBINARY;
    p->data.assign(static_cast<const char*>(data), size);
    p->indicator = static_cast<SQLLEN>(size);
    m_params.push_back(std::move(p));
}

// Sent as a null of type VARCHAR, whatever the type of the column it is meant for.
void ISqlDbLib::BindNull() {
    auto p = std::make_unique<Param>();
    p->indicator = SQL_NULL_DATA;
    m_params.push_back(std::move(p));
}

// Hands the addresses of the stored values to the driver, numbering the markers from 1. It stops
// at the first refusal, and Execute then sends nothing.
bool ISqlDbLib::BindParams() {
    SQLUSMALLINT number = 0;
    for (auto& p : m_params) {
        ++number;
        SQLPOINTER value = nullptr;
        SQLULEN size = 0;
        SQLLEN capacity = 0;
        switch (p->cType) {
        case SQL_C_SBIGINT: value = &p->integer; break;
        case SQL_C_DOUBLE: value = &p->real; break;
        default:
            value = p->data.data();
            // An empty string still declares a size of 1, because a column size of zero can be
            // refused for character data. Its true length, 0, is in the indicator.
            size = std::max<SQLULEN>(1, p->data.size());
            capacity = static_cast<SQLLEN>(p->data.size());
            break;
        }
        SQLRETURN rc = SQLBindParameter(hStmt, number, SQL_PARAM_INPUT, p->cType, p->sqlType, size, 0, value, capacity,
                                        &p->indicator);
        if (CheckError(rc, SQL_HANDLE_STMT, hStmt)) return false;
    }
    return true;
}

// ---------------------------------------------------------------- execute and fetch

bool ISqlDbLib::Execute() {
    if (m_sql.empty() || hStmt == SQL_NULL_HSTMT) return false;
    if (m_overflow) {
        SetLastSqlError("SQL Server error: statement text too long");
        return false;
    }
    if (!BindParams()) return false;
    // Converted here as a whole, so the limit on m_sql counts bytes in the caller's encoding, not
    // in UTF-8. The local copy has to outlive the call below.
    std::string text = In(m_sql);
    SQLRETURN rc = SQLExecDirect(hStmt, Sqlc(text), SQL_NTS);
    return !CheckError(rc, SQL_HANDLE_STMT, hStmt);
}

// For statements without parameters: it begins with ClearSql, so values bound beforehand are lost.
bool ISqlDbLib::ExecuteSql(std::string_view text) {
    ClearSql();
    AppendSql(text);
    return Execute();
}

// Ends the cursor, the column bindings and the parameter bindings in the driver first, and then
// frees the buffers they pointed to. In the other order the driver would hold addresses of freed
// memory. The statement text stays, but its parameters have to be bound again before another
// Execute.
void ISqlDbLib::CloseCursor() {
    if (hStmt == SQL_NULL_HSTMT) return;
    CheckError(SQLFreeStmt(hStmt, SQL_CLOSE), SQL_HANDLE_STMT, hStmt);
    CheckError(SQLFreeStmt(hStmt, SQL_UNBIND), SQL_HANDLE_STMT, hStmt);
    CheckError(SQLFreeStmt(hStmt, SQL_RESET_PARAMS), SQL_HANDLE_STMT, hStmt);
    m_shadows.clear();
    m_params.clear();
}

// Numbers, binary data and text for UTF-8 callers are bound straight to the caller's buffer. Text
// for an 8-bit caller goes to a Shadow that ConvertShadows empties after each fetch. In both cases
// target and indicator must stay valid until CloseCursor.
void ISqlDbLib::BindColumn(int column, SQLSMALLINT cType, SQLLEN capacity, void* target, SQLLEN* indicator) {
    if (hStmt == SQL_NULL_HSTMT) return;
    if (cType != SQL_C_CHAR || m_utf8 || capacity <= 0 || !target) {
        SQLRETURN rc = SQLBindCol(hStmt, static_cast<SQLUSMALLINT>(column), cType, target, capacity, indicator);
        CheckError(rc, SQL_HANDLE_STMT, hStmt);
        return;
    }
    // Binding a text column again replaces its shadow, so two targets are never filled for the
    // same column.
    std::erase_if(m_shadows, [column](const auto& s) { return s->column == column; });
    auto shadow = std::make_unique<Shadow>();
    shadow->column = column;
    shadow->capacity = capacity;
    shadow->target = static_cast<char*>(target);
    shadow->indicator = indicator;
    // A code page 1251 character takes at most three bytes in UTF-8.
    shadow->buffer.resize(static_cast<size_t>(capacity) * 3 + 1);
    // For a capacity of 20 the driver is given 61 bytes. The buffer belongs to a heap object, so
    // its address holds when the shadow moves into m_shadows.
    SQLRETURN rc = SQLBindCol(hStmt, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, shadow->buffer.data(),
                              static_cast<SQLLEN>(shadow->buffer.size()), &shadow->length);
    if (!CheckError(rc, SQL_HANDLE_STMT, hStmt)) m_shadows.push_back(std::move(shadow));
}

// Copies the row just fetched into the callers' buffers, cut to their capacity and terminated. The
// indicator receives the full converted length, as ODBC does on truncation. For "Привет" and a
// capacity of 5, the 12 UTF-8 bytes become 6, of which 4 are kept plus the terminator, and the
// indicator says 6.
void ISqlDbLib::ConvertShadows() {
    for (auto& s : m_shadows) {
        if (s->length == SQL_NULL_DATA) {
            // A null also empties the text, so a caller that passed no indicator does not see the
            // value of the previous row.
            s->target[0] = '\0';
            if (s->indicator) *s->indicator = SQL_NULL_DATA;
            continue;
        }
        std::string_view got(s->buffer.data(), std::strlen(s->buffer.data()));
        // Plain ASCII (numbers, codes, dates) is the same in both encodings.
        bool ascii = std::all_of(got.begin(), got.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        std::string converted;
        if (!ascii) converted = Utf8ToCp1251(got);
        std::string_view text = ascii ? got : std::string_view(converted);
        size_t keep = std::min(text.size(), static_cast<size_t>(s->capacity - 1));
        std::memcpy(s->target, text.data(), keep);
        s->target[keep] = '\0';
        if (s->indicator) *s->indicator = static_cast<SQLLEN>(text.size());
    }
}

// Returns false at the end of the rows as well as on an error; the error has been logged by then.
// Shadows are converted only after a row has arrived.
bool ISqlDbLib::Fetch() {
    if (hStmt == SQL_NULL_HSTMT) return false;
    SQLRETURN rc = SQLFetch(hStmt);
    if (rc == SQL_NO_DATA) return false;
    if (CheckError(rc, SQL_HANDLE_STMT, hStmt)) return false;
    ConvertShadows();
    return true;
}

void ISqlDbLib::GetData(SQLLEN capacity, void* target, SQLLEN* indicator) {
    if (hStmt == SQL_NULL_HSTMT) return;
    SQLRETURN rc = SQLGetData(hStmt, 20, SQL_C_BINARY, target, capacity, indicator);
    CheckError(rc, SQL_HANDLE_STMT, hStmt);
}

// Reads a column of unknown length piece by piece. A text of 5000 bytes arrives as 4095 and then
// 905, since each text chunk gives up one byte to the terminator. A null value returns false like
// an error, but an empty value returns true with nothing in out.
bool ISqlDbLib::GetChunks(int column, SQLSMALLINT cType, std::string& out) {
    out.clear();
    if (hStmt == SQL_NULL_HSTMT) return false;
    char chunk[4096];
    const size_t terminator = cType == SQL_C_CHAR ? 1 : 0;
    for (;;) {
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(hStmt, static_cast<SQLUSMALLINT>(column), cType, chunk, sizeof chunk, &indicator);
        if (rc == SQL_NO_DATA) return true;
        if (CheckError(rc, SQL_HANDLE_STMT, hStmt)) return false;
        if (indicator == SQL_NULL_DATA) return false;
        size_t room = sizeof chunk - terminator;
        // The indicator tells what was left before this call, or SQL_NO_TOTAL if the driver does
        // not know. When it exceeds the room, the chunk is full.
        size_t got = (indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) > room) ? room
                                                                                         : static_cast<size_t>(indicator);
        out.append(chunk, got);
        // SQL_SUCCESS marks the last piece; SQL_SUCCESS_WITH_INFO means the value was cut and the
        // loop has to go on.
        if (rc == SQL_SUCCESS) return true;
    }
}

bool ISqlDbLib::GetText(int column, std::string& out) {
    if (!GetChunks(column, SQL_C_CHAR, out)) return false;
    // Converted after the pieces are joined, because a chunk may end in the middle of a UTF-8
    // character.
    out = Out(out);
    return true;
}

bool ISqlDbLib::GetBinary(int column, std::vector<uint8_t>& out) {
    std::string bytes;
    bool ok = GetChunks(column, SQL_C_BINARY, bytes);
    out.assign(bytes.begin(), bytes.end());
    return ok;
}

// Gives 0 without a statement handle and -1 when the count cannot be read, so a negative result
// does not mean that no rows matched.
long ISqlDbLib::GetRowCount() {
    if (hStmt == SQL_NULL_HSTMT) return 0;
    SQLLEN count = 0;
    if (!SQL_SUCCEEDED(SQLRowCount(hStmt, &count))) return -1;
    return static_cast<long>(count);
}

// ---------------------------------------------------------------- transactions

bool ISqlDbLib::BeginTransaction() {
    if (hDbc == SQL_NULL_HDBC) return false;
    SQLRETURN rc = SQLSetConnectAttr(hDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                     SQL_IS_UINTEGER);
    return !CheckError(rc, SQL_HANDLE_DBC, hDbc);
}

// Returns the connection to autocommit even when ending the transaction failed, so that later
// statements do not gather in a transaction nobody ends. The result is true only if both steps
// worked.
bool ISqlDbLib::EndTransaction(SQLSMALLINT completion) {
    if (hDbc == SQL_NULL_HDBC) return false;
    bool ok = !CheckError(SQLEndTran(SQL_HANDLE_DBC, hDbc, completion), SQL_HANDLE_DBC, hDbc);
    SQLRETURN rc = SQLSetConnectAttr(hDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                                     SQL_IS_UINTEGER);
    return !CheckError(rc, SQL_HANDLE_DBC, hDbc) && ok;
}

bool ISqlDbLib::Commit() { return EndTransaction(SQL_COMMIT); }
bool ISqlDbLib::Rollback() { return EndTransaction(SQL_ROLLBACK); }

// ---------------------------------------------------------------- catalog

std::string ISqlDbLib::CatalogSchema() const {
    switch (m_dialect->Backend()) {
    case SqlBackend::PostgreSql: return "public";
    case SqlBackend::SqlServer: return "dbo";
    case SqlBackend::Sqlite: break;
    }
    return {};
}

// PostgreSQL stores unquoted names in lower case, so a table asked for as Users is looked up as
// users.
std::string ISqlDbLib::CatalogName(std::string_view table) const {
    std::string name = In(table);
    if (m_dialect->Backend() == SqlBackend::PostgreSql)
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Leaves value untouched on a null or an error, so the catalog readers keep the defaults of their
// structures. It does not test hStmt; the callers have done so.
bool ISqlDbLib::GetNumber(int column, long& value) {
    SQLINTEGER number = 0;
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(hStmt, static_cast<SQLUSMALLINT>(column), SQL_C_SLONG, &number, 0, &indicator);
    if (CheckError(rc, SQL_HANDLE_STMT, hStmt) || indicator == SQL_NULL_DATA) return false;
    value = number;
    return true;
}

// Adds to the list without emptying it first, as do the two readers below. All three close
// whatever cursor is open on the shared handle, so they must not be called in the middle of
// fetching another result.
bool ISqlDbLib::ReadCatalogTables(std::vector<std::string>& tables) {
    if (hStmt == SQL_NULL_HSTMT) return false;
    CloseCursor();
    std::string schema = CatalogSchema();
    std::string type = "TABLE";
    SQLRETURN rc = SQLTables(hStmt, nullptr, 0, schema.empty() ? nullptr : Sqlc(schema), schema.empty() ? 0 : SQL_NTS,
                             nullptr, 0, Sqlc(type), SQL_NTS);
    if (CheckError(rc, SQL_HANDLE_STMT, hStmt)) return false;
    while (Fetch()) {
        std::string name;
        GetText(3, name);
        // SQLite reserves the prefix sqlite_ for its own tables, which are not part of the
        // application's schema.
        if (m_dialect->Backend() == SqlBackend::Sqlite && name.rfind("sqlite_", 0) == 0) continue;
        tables.push_back(name);
    }
    CloseCursor();
    return true;
}

bool ISqlDbLib::ReadCatalogColumns(std::string_view table, std::vector<SqlCatalogColumn>& columns) {
    if (hStmt == SQL_NULL_HSTMT) return false;
    CloseCursor();
    std::string schema = CatalogSchema();
    std::string name = CatalogName(table);
    SQLRETURN rc = SQLColumns(hStmt, nullptr, 0, schema.empty() ? nullptr : Sqlc(schema), schema.empty() ? 0 : SQL_NTS,
                              Sqlc(name), SQL_NTS, nullptr, 0);
    if (CheckError(rc, SQL_HANDLE_STMT, hStmt)) return false;
    while (Fetch()) {
        SqlCatalogColumn c;
        long number = 0;
        // The numbers are column positions in the result that ODBC defines for SQLColumns. They
        // are read in ascending order because many drivers do not let SQLGetData go back to an
        // earlier column.
        GetText(3, c.table);
        GetText(4, c.name);
        if (GetNumber(5, number)) c.dataType = static_cast<int>(number);
        GetText(6, c.typeName);
        if (GetNumber(7, number)) c.size = number;
        if (GetNumber(9, number)) c.scale = static_cast<int>(number);
        if (GetNumber(11, number)) c.nullable = number != SQL_NO_NULLS;
        columns.push_back(std::move(c));
    }
    CloseCursor();
    return true;
}

// Delivers one entry per column of an index, so an index over two columns gives two entries with
// the same name, told apart by seq.
bool ISqlDbLib::ReadCatalogIndexes(std::string_view table, std::vector<SqlCatalogIndex>& indexes) {
    if (hStmt == SQL_NULL_HSTMT) return false;
    CloseCursor();
    std::string schema = CatalogSchema();
    std::string name = CatalogName(table);
    SQLRETURN rc = SQLStatistics(hStmt, nullptr, 0, schema.empty() ? nullptr : Sqlc(schema),
                                 schema.empty() ? 0 : SQL_NTS, Sqlc(name), SQL_NTS, SQL_INDEX_ALL, SQL_QUICK);
    if (CheckError(rc, SQL_HANDLE_STMT, hStmt)) return false;
    while (Fetch()) {
        SqlCatalogIndex x;
        long number = 0;
        GetText(3, x.table);
        // The catalog column says "not unique", hence the comparison with SQL_FALSE.
        if (GetNumber(4, number)) x.unique = number == SQL_FALSE;
        GetText(6, x.name);
        // Such a row holds statistics of the table itself and describes no index.
        if (GetNumber(7, number) && number == SQL_TABLE_STAT) continue;
        if (GetNumber(8, number)) x.seq = static_cast<int>(number);
        GetText(9, x.column);
        if (!x.name.empty()) indexes.push_back(std::move(x));
    }
    CloseCursor();
    return true;
}

// ---------------------------------------------------------------- driver choice

std::string FindSqlDriver(const std::string& configuredDriver) {
    if (!configuredDriver.empty()) return configuredDriver;
    std::string name;
    double best = 0.0;
    // A private environment, so the search depends on no connection object; it is released before
    // returning.
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return name;
    if (SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        SQLCHAR description[256];
        SQLCHAR attributes[1024];
        SQLSMALLINT descriptionLength = 0, attributesLength = 0;
        while (SQL_SUCCEEDED(SQLDrivers(env, SQL_FETCH_NEXT, description, sizeof description, &descriptionLength,
                                        attributes, sizeof attributes, &attributesLength))) {
            const char* desc = reinterpret_cast<const char*>(description);
            if (std::strncmp(desc, "SQL ", 4) != 0 || attributesLength <= 0 || attributes[0] == 0) continue;
            const char* p = reinterpret_cast<const char*>(attributes);
            // The reported length may exceed the buffer when the attributes were cut, so the scan
            // is held to the buffer size less one.
            const char* end = p + std::min<size_t>(attributesLength, sizeof attributes - 1);
            // The attributes are "key=value" strings, each with its own terminator, and an empty
            // string ends the list. From "DriverODBCVer=03.80" the number 3.8 is taken, which
            // beats 3.51.
            while (p < end && *p) {
                const char* eq = std::strchr(p, '=');
                if (std::strstr(p, "DriverODBCVer") && eq) {
                    double version = std::strtod(eq + 1, nullptr);
                    if (version > best) {
                        best = version;
                        // Kept in 8-bit like a configured name, because BuildConnectionString
                        // converts the driver name from that encoding to UTF-8.
                        name = Utf8ToCp1251(desc);
                    }
                }
                p += std::strlen(p) + 1;
            }
        }
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return name;
}
