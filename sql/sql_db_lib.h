#pragma once
// The one way into the SQL database: an ODBC connection (unixODBC) with one statement handle,
// a statement text that callers build piece by piece, and thin wrappers of execute, bind, fetch
// and row count that log every ODBC failure. CSqlManager (server; its connections pooled) and
// the manager's data layer (one connection of its own) build on it.
//
// Text: callers speak 8-bit code page 1251 (unless SetUtf8Text(true)); the database holds UTF-8.
// Statement text and bound text are converted to UTF-8 on the way in, fetched text back to 1251
// ('?' for what 1251 lacks).
//
// Values from outside go in as bound parameters ('?' in the text, BindText/BindInt/... in order)
// or through QuoteText (sql_dialect.h); identifiers through the connection's Dialect().
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/odbc_handle.h"
#include "sql/sql_dialect.h"
#include "sql/sql_hooks.h"

// The connection settings (the registry configuration's SQL values, 8-bit text).
struct SqlSettings {
    std::string serverName;     // SQLServerName: host[,port], host[:port], [IPv6][:port], IPv6; SQLite: folder of the database file
    std::string user;           // SQLServerUser; empty: trusted / peer connection
    std::string password;       // SQLServerPassword
    std::string databaseName;   // SQLDatabaseName
    std::string driver;         // SQLDriver; empty: FindSqlDriver chooses
    // The server waits for an unreachable server or database for the designed time; the manager
    // tries once and lets its user decide.
    bool retry = true;
    // SQLite: make the database file when it is missing. Only the manager's database creation
    // asks for it; everyone else treats a missing file as a missing database.
    bool create = false;
    // SQLite: a cursor's rows are read from the database as they are fetched, not all at once
    // when it opens (a cursor read while its rows are being used). The driver then runs a
    // statement its parser takes for a query only at the first fetch, so such a connection
    // serves plain SELECTs only.
    bool stepRows = false;
    // Settings tried before they are stored: a failure is theirs, not a connection the process
    // lost (no reload is asked for).
    bool trial = false;
    // A connect that waits takes the stored settings again before each new try
    // (ConnectSettingsChanged): the server's first start, whose settings may be mended meanwhile.
    bool follow = false;
    // A connect that does not wait itself but is one try of a wait its caller makes, try after
    // try (the server's reload, once per watchdog pass): each try is bounded as a waiting
    // connect's ("sql.connect_try"), not by the driver's login time-out, so that a host that
    // takes the connection and never answers holds neither the caller nor a stop for minutes.
    bool oneTry = false;
    // A connection that is neither a try nor cut whose TCP sockets still carry the bound on a host
    // gone silent as a whole ("sql.silent_peer", where the driver takes it: PostgreSQL over TCP):
    // the manager's own, whose waits its user sits through.
    bool silentBound = false;
    // How long a statement waits for a lock another connection holds, in ms; 0: as every
    // connection does (SQLite: sql.sqlite_busy; the others: as long as the lock is held). A
    // shorter wait fails as the backend's lock refusal (ISqlDialect::LockRefused).
    long lockWaitMs = 0;
};

// The first diagnostic record of the last failed call (state, driver's native number, message
// in the caller's text), what the manager classifies errors by.
struct SqlDiagnostic {
    std::string state;
    long native = 0;
    std::string message;
};

// SQLServerName "host,port", "host:port", "[IPv6]:port", "[IPv6]" or a bare IPv6 address
// (two colons or more: no port, which "IPv6,port" can add). False when the text is none of
// these (an unclosed bracket, a bracket followed by anything but a port).
bool SplitHostPort(const std::string& server, std::string& host, std::string& port);

// The driver `ravlen /install` writes as SQLDriver: the embedded database is the default.
inline constexpr const char* kDefaultSqlDriver = "SQLite3";

class CRegConfig;
class CStallCut;

// Ends one connection's waits for good from another thread, as when the user gives its work up
// (Отмена): Cut() shuts that connection's own sockets at once, at its login or at any statement,
// and any it waits on later, so the driver's wait ends with a lost connection and the database
// rolls back what was not committed. No other connection of the process is touched, whatever host
// and port they share (the connection's sockets are found as CStallCut finds them). A cut
// connection is never renewed. SQLite has no socket: its waits are for its own locks, bounded by
// SqlSettings::lockWaitMs, and it is not cut.
class CSqlCut {
public:
    void Cut();
    bool IsCut() const;

private:
    friend class ISqlDbLib;
    // The connection's watch, from its start until it closes.
    void Attach(CStallCut* watch);
    void Detach();

    mutable std::mutex m_lock;
    CStallCut* m_watch = nullptr;
    bool m_cut = false;
};

// The SQL values of the registry configuration.
SqlSettings SqlSettingsFrom(const CRegConfig& config);

// The settings a no-argument ISqlDbLib connects with. The server sets them from its registry
// configuration at start and at every reload; tests from their database fixture.
void SetSqlSettings(const SqlSettings& settings);
SqlSettings CurrentSqlSettings();

// Process-wide state the layer writes.
// The last SQL error text ("<database> error: %.230s", at most 250 bytes: "SQL Server error: ...",
// "SQLite error: ...", "PostgreSQL error: ..."), for the command-file exchange.
std::string LastSqlError();
void SetLastSqlError(const std::string& text);

// Connect status codes (ISqlDbLib::status).
enum SqlConnectStatus : int {
    kSqlConnected = 0,
    kSqlConnectRefused = 1,        // refused with a SQLSTATE other than 08001, 08S01, 01000
    kSqlNoStatement = 4,           // statement handle not allocated
    kSqlNoOdbcVersion = 5,
    kSqlNoEnvironment = 6,
    kSqlUseRefused = 7,            // "USE" refused with a SQLSTATE other than 42000, 01000
    kSqlUnreachable = 8,           // still unreachable when the retry time ran out
    kSqlDatabaseUnusable = 9,      // "USE" still failing when the retry time ran out
    kSqlNoConnection = 10,
    kSqlNoDatabaseFile = 11,       // SQLite: the database file does not exist
    kSqlNoTextBuffer = 100,
};

// One row of the ODBC catalog (SQLColumns), as the driver reports it.
struct SqlCatalogColumn {
    std::string table, name;       // 8-bit (or UTF-8 with SetUtf8Text)
    int dataType = 0;              // ODBC SQL type (SQL_VARCHAR ...); wide types reported as such
    std::string typeName;
    long size = 0;                 // COLUMN_SIZE: length or precision
    int scale = -1;                // DECIMAL_DIGITS, -1 when NULL
    bool nullable = true;
};
// One row of SQLStatistics (index rows only).
struct SqlCatalogIndex {
    std::string table, name, column;
    bool unique = false;
    int seq = 0;                   // position of the column in the index, from 1
};

// One ODBC connection with its statement handle and what was learnt at connect. An ISqlDbLib
// owns one for its lifetime, or, pooled, takes one from the process's pool for each statement
// or transaction and gives it back.
struct SqlConnection {
    OdbcDbc dbc;
    OdbcStmt stmt;
    std::string key;                  // the session it was opened for (pooled)
    unsigned generation = 0;          // the pool's settings when its place was taken (pooled)
    const ISqlDialect* dialect = nullptr;
    std::string dbmsName;
    int dbmsVersion = 0;
    bool suspect = false;             // a connection-class failure was seen: check before use
    bool discard = false;             // a transaction ended in doubt: closed instead of pooled again
    std::chrono::steady_clock::time_point lastUse{};
};

// How long a connect that may wait (SqlSettings::retry) waits for an unreachable server
// ("sql.connect", designed 300999 ms); then it ends with kSqlUnreachable.
std::chrono::milliseconds SqlConnectLimit();
// The driver's login time-out of a connection that tries settings before they are stored
// (SqlSettings::trial; "sql.try", 30000 ms): a client waits for the answer, and a host that never
// answers must not hold it (and the stop) for the minutes of "sql.login".
std::chrono::milliseconds SqlTrialLimit();
// One try of a connect that waits, and of a caller's wait (SqlSettings::oneTry): its login and,
// for the latter, each wait for an answer after it ("sql.connect_try", designed 5000 ms).
std::chrono::milliseconds SqlConnectTry();

// The pool's bounds: at most this many connections open at once (RAVLEN_TIMEOUTS
// "sql.pool_size=N"; designed 8), a statement waiting for one at most "sql.pool_wait".
int SqlPoolSize();
// Connections the pool holds open now, leased or idle.
int SqlPoolOpenCount();
// The settings the pool's connections were opened for are replaced (a reload): the idle ones
// close now and those taken now close when given back, so that no session stays on a database
// the process has left (it could be neither dropped nor renamed).
void RetireSqlConnections();

class ISqlDbLib {
public:
    static constexpr int kTextSize = 4096;   // statement text buffer, terminator included

    // Connects with CurrentSqlSettings(); never throws, the outcome is `status`.
    ISqlDbLib();
    explicit ISqlDbLib(const SqlSettings& settings);
    // pooled: connections come from the process's bounded pool, one for each statement (until
    // its cursor is closed or read to the end) or transaction.
    ISqlDbLib(const SqlSettings& settings, bool pooled);
    // A connection of its own that `cut` may end from another thread (CSqlCut).
    ISqlDbLib(const SqlSettings& settings, std::shared_ptr<CSqlCut> cut);
    virtual ~ISqlDbLib();
    ISqlDbLib(const ISqlDbLib&) = delete;
    ISqlDbLib& operator=(const ISqlDbLib&) = delete;

    int status = kSqlConnectRefused;
    int dbmsVersion = 0;

    bool Connected() const { return status == kSqlConnected; }
    // One try (SqlSettings::oneTry): a wait for the database's answer, the login's or a
    // statement's, was ended after "sql.connect_try" without one.
    bool Unanswered() const;
    const SqlDiagnostic& LastDiagnostic() const { return m_diag; }
    // Why the last call failed, for a line of a reply or the log: its first diagnostic (or the
    // last SQL error text) on one line of sane length.
    std::string FailureText() const;
    // What the connection was made with (the password among them: never log it).
    const SqlSettings& Settings() const { return m_settings; }
    const ISqlDialect& Dialect() const { return *m_dialect; }
    const std::string& DbmsName() const { return m_dbmsName; }

    // The check after every ODBC call: true on error (logged, last SQL error text set, the
    // connection tested and the connection-lost hook called when it is dead).
    bool CheckError(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle);

    // Statement text. A piece that does not fit the 4095 characters marks the statement as
    // overflowed: Execute then fails (logged) instead of running without the piece.
    void ClearSql();
    void AppendSql(const char* text);
    void AppendSql(std::string_view text);
    int AppendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    const char* SqlText() const { return m_sql.c_str(); }
    int SqlLength() const { return static_cast<int>(m_sql.size()); }
    bool SqlOverflow() const { return m_overflow; }

    // Parameters for the '?' marks of the statement, in order; cleared by ClearSql and CloseCursor.
    void BindText(std::string_view text);       // 8-bit (or UTF-8 with SetUtf8Text)
    void BindInt(long long value);
    void BindDouble(double value);
    void BindBinary(const void* data, size_t size);
    void BindNull();

    bool Execute();
    // Execute of a whole text: ClearSql, AppendSql, Execute.
    bool ExecuteSql(std::string_view text);
    void CloseCursor();
    // SQLBindCol. Text columns (SQL_C_CHAR) are read into a shadow buffer and handed over in
    // 8-bit after each Fetch, cut to capacity - 1 bytes; the indicator gives the 8-bit length.
    void BindColumn(int column, SQLSMALLINT cType, SQLLEN capacity, void* target, SQLLEN* indicator);
    // Column 20 as SQL_C_BINARY (the equipment row's eqData).
    void GetData(SQLLEN capacity, void* target, SQLLEN* indicator);
    // Whole values of one column of the current row (any length); false on NULL or error.
    bool GetText(int column, std::string& out);
    bool GetBinary(int column, std::vector<uint8_t>& out);
    bool Fetch();
    // The last Fetch ended on an error, not at the end of the rows.
    bool FetchFailed() const { return m_fetchFailed; }
    long GetRowCount();
    // Pooled: while held, the connection in hand stays leased past the end of its cursor, until
    // the hold ends and the cursor is closed. For a cursor fetched on another thread than the one
    // that opened it: the lease goes back on the thread that took it, and that thread's nested
    // statements meanwhile count as nested.
    void HoldConnection(bool hold) { m_hold = hold; }

    // One explicit transaction (autocommit off until Commit or Rollback).
    bool BeginTransaction();
    bool Commit();
    bool Rollback();
    // One transaction held around work that begins and ends transactions of its own, for a caller
    // that decides the commit itself (a write its user may give up until the last moment): while
    // held, the work's BeginTransaction joins it, its Commit ends only its part, and its Rollback
    // makes the held one end in a rollback. EndHeldTransaction commits when asked and nothing was
    // rolled back, else rolls back; false when the database did not end it so (a failed commit),
    // or when none was held. It begins as a plain transaction (on SQLite a deferred one: a work that
    // only reads takes no write lock, and one that writes may be refused the lock at its first write).
    bool HoldTransaction();
    bool EndHeldTransaction(bool commit);

    // Catalog reads (the table names as stored; PostgreSQL reports them in lower case).
    bool ReadCatalogTables(std::vector<std::string>& tables);
    bool ReadCatalogColumns(std::string_view table, std::vector<SqlCatalogColumn>& columns);
    bool ReadCatalogIndexes(std::string_view table, std::vector<SqlCatalogIndex>& indexes);

    // Text at the ODBC boundary is UTF-8 already (the manager's own data layer).
    void SetUtf8Text(bool on) { m_utf8 = on; }
    bool Utf8Text() const { return m_utf8; }

    // The connection string for the settings and driver (the password is in it: never log it);
    // empty when ConnectionProblem has one.
    static std::string BuildConnectionString(const SqlSettings& settings, const std::string& driver);
    // Why the settings give no connection string the driver takes as meant (8-bit text naming
    // the value, never its text), empty when they do.
    static std::string ConnectionProblem(const SqlSettings& settings, const std::string& driver);
    // The path of the SQLite database file for the settings: <folder>/<name>.db, where an empty
    // folder is the data folder and a relative one lies inside it.
    static std::string SqliteFilePath(const SqlSettings& settings);

private:
    friend class CSqlPrepared;   // prepares on the connection in hand

    // Declared first: destroyed last, after the buffers the statement points into.
    OdbcEnv m_env;                       // unpooled only
    std::unique_ptr<SqlConnection> m_conn; // the connection in use, none while a pooled one is idle
    // One try of a caller's wait (SqlSettings::oneTry) on a database server: its waits for an
    // answer are bounded as its login is. Declared after m_conn: it stops watching before the
    // connection closes.
    std::unique_ptr<CStallCut> m_stallCut;
    std::shared_ptr<CSqlCut> m_cutBy;      // who may cut this connection; none for most
    SqlConnection m_none;                  // what the accessors see without one (never allocated)
    bool m_pooled = false;
    bool m_hold = false;
    bool m_fetchFailed = false;
    long m_rowCount = 0;                   // of the last statement without a result set

    SqlConnection& Conn() { return m_conn ? *m_conn : m_none; }
    OdbcDbc& Dbc() { return Conn().dbc; }
    OdbcStmt& Stmt() { return Conn().stmt; }
    SQLHANDLE EnvHandle();
    // Pooled: takes a connection for the next statement or transaction (patient: waits out an
    // unreachable database as the first connect does). True when there is one.
    bool Lease(bool patient = false);
    // Pooled, outside a transaction: the cursor closed and the connection given back.
    void Unlease();

    struct Param;
    struct Shadow;
    struct Direct;
    struct Block;
    enum class Verdict { Retry, TimeUp, Fatal };
    void Connect(const SqlSettings& settings);
    void ConnectOwn();
    // Connects m_dbc (allocated) as m_session says: connect, dialect, statement handle, "USE",
    // session setup; the outcome is `status`.
    void OpenSession();
    // A fresh connection in place of a dead one (one attempt); true when connected.
    bool Renew();
    // Whether the connection still answers (a statement of its own).
    bool Alive();
    // Before a statement: a connection idle for a while or seen failing is checked, and renewed
    // when dead, so that a database restarted meanwhile costs no failed command.
    void CheckBeforeUse();
    // Execute on the connection in hand.
    bool RunHere();
    // The driver, the dialect and the connection string of `settings` (m_dialect set); false,
    // with `status`, when they cannot connect (no driver, no database file, values the string
    // cannot carry).
    bool Target(const SqlSettings& settings, std::string& connection, bool& embedded);
    // Before another try of a waiting connect that follows the stored settings: settings changed
    // meanwhile are taken (Target); Ended, with `status`, when they cannot connect at all.
    enum class Followed { Same, Changed, Ended };
    Followed FollowStoredSettings();
    // The pool's key of the session.
    std::string SessionKey() const;
    bool ConnectLoop();
    bool UseLoop();
    // One connect step retried while every diagnostic is retryable, until the limit. A try of a
    // waiting step is given what is left of its wait (none when it does not wait).
    struct RetryRule {
        SQLSMALLINT handleType;
        SQLHANDLE handle;
        std::initializer_list<const char*> retryable;
        std::chrono::milliseconds limit;
        int refused, timeUp;   // the status of a final refusal, of the time running out
        bool follow = false;   // the settings are taken again before each new try
    };
    using Attempt = std::function<SQLRETURN(std::optional<std::chrono::milliseconds> left)>;
    bool RetryLoop(const Attempt& attempt, const RetryRule& rule);
    static Verdict Classify(SQLSMALLINT handleType, SQLHANDLE handle, std::initializer_list<const char*> retryable,
                            std::chrono::steady_clock::time_point start, std::chrono::milliseconds limit);
    void ReadDbmsInfo();
    void LogDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle);
    void TestConnection();
    // After a logged failure: marks the connection for a check and reports it when dead.
    void NoteFailure();
    void Overflow();
    bool BindParams();
    void ConvertShadows();
    // Block fetches: a cursor whose every column the caller bound is read many rows a call and
    // handed over one row per Fetch (the drivers' cost is mostly per call).
    bool StartBlock();
    void CopyBlockRow(size_t row);
    void EndBlock();
    bool GetChunks(int column, SQLSMALLINT cType, std::string& out);
    bool GetNumber(int column, long& value);
    std::string CatalogSchema() const;
    std::string CatalogName(std::string_view table) const;
    std::string In(std::string_view text) const;    // caller text -> UTF-8
    std::string Out(std::string_view text) const;   // UTF-8 -> caller text
    bool EndTransaction(SQLSMALLINT completion);
    // A transaction statement of the dialect's own (BeginWriting, COMMIT, ROLLBACK) on a statement
    // handle of its own, so that the caller's text and parameters stay; its failure is logged
    // unless `quiet`.
    SQLRETURN RunTransactionText(const std::string& text, bool quiet);
    // After a COMMIT or ROLLBACK that failed: the connection is not used again (pooled: closed
    // when given back; own: replaced by a fresh one).
    void DiscardConnection();
    // The last-error text of a message, prefixed with the database's name.
    std::string ErrorText(std::string_view message) const;

    std::string m_sql;
    bool m_overflow = false;
    bool m_utf8 = false;
    std::vector<std::unique_ptr<Param>> m_params;
    std::vector<std::unique_ptr<Shadow>> m_shadows;
    std::vector<Direct> m_direct;        // the caller's other column bindings
    std::unique_ptr<Block> m_block;
    int m_blockState = -1;               // 0: to be decided at the first Fetch, 1: block, -1: row by row
    const ISqlDialect* m_dialect;
    std::string m_dbmsName;
    bool m_retry = true;
    SqlDiagnostic m_diag;
    // What a renewal connects with (the connection string holds the password: never log it).
    struct Session {
        std::string connection;
        std::string databaseName;
        bool timeouts = false;   // login and connection time-outs apply
    } m_session;
    SqlSettings m_settings;
    bool m_inTransaction = false;   // autocommit off: a renewal would lose the work so far
    bool m_transactionLost = false; // the connection failed inside it: COMMIT fails
    bool m_transactionFailed = false; // a failure inside it was logged: its rollback is clean-up
    bool m_ownTransaction = false;  // opened by the dialect's statement, autocommit left on
    bool m_held = false;            // HoldTransaction: the work's transactions join it
    bool m_holding = false;         // HoldTransaction begins it
    int m_heldDepth = 0;            // the work's transactions open inside it
    bool m_heldDoomed = false;      // the work rolled back: the held one ends in a rollback
};

// The ODBC driver to connect with: SQLDriver when set; otherwise the installed driver whose
// description begins with "SQL " and has the highest DriverODBCVer (first listed on a tie).
std::string FindSqlDriver(const std::string& configuredDriver);

// Why the server's settings could never connect (ISqlDbLib::ConnectionProblem for the driver they
// choose), empty when they could: what a save of settings refuses, instead of every reload failing
// with "Недопустимые параметры подключения к базе данных".
std::string SqlSettingsProblem(const SqlSettings& settings);

// Where the settings' database is, for its user (8-bit): "SQLite, файл <path>" or "PostgreSQL,
// база "ravlen" на сервере <host>" (the name as the backend lists it); `gap` goes between the
// kind and the place.
std::string DatabasePlace(const SqlSettings& settings, SqlBackend backend, const char* gap = " ");
// The same for the backend of the settings' driver.
std::string DatabasePlace(const SqlSettings& settings);
