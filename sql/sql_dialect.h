#pragma once
// What differs between the three SQL backends. Code builds each statement once through these
// renderers; the SQL Server rendering is the designed T-SQL text, the other two are its
// equivalents. Identifiers rendered here are safe to paste into statement text; values from
// outside are never rendered here: they are bound as parameters (ISqlDbLib::BindText ...) or
// quoted with QuoteText.
//
// The set of renderers grows with the statements that need them (upserts, UPDATE ... FROM,
// next-free numbers are added by the server's statements); each new one gets all three forms.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct SqlDiagnostic;

enum class SqlBackend { SqlServer, PostgreSql, Sqlite };

const char* SqlBackendName(SqlBackend backend);   // "SQL Server", "PostgreSQL", "SQLite"

// A text literal: single quotes around it, embedded single quotes doubled. Works on 8-bit and
// UTF-8 text alike.
std::string QuoteText(std::string_view text);

// Parts of a date for DatePart.
enum class SqlDatePart { Year, Month, Day, Hour, Minute, Second };

class ISqlDialect {
public:
    virtual ~ISqlDialect() = default;

    virtual SqlBackend Backend() const = 0;

    // Identifiers. Table("config"): "[dbo].[config]" | "\"config\"". Ident("eqId"): "[eqId]" |
    // "\"eqid\"" (PostgreSQL folds unquoted names to lower case, so the quoted form is the folded
    // one and plain eqId in other statements still names the same column) | "\"eqId\"".
    virtual std::string Table(std::string_view name) const = 0;
    virtual std::string Ident(std::string_view name) const = 0;
    // Index names are global per database outside SQL Server: there the table's name is the prefix.
    virtual std::string IndexName(std::string_view table, std::string_view index) const = 0;

    // Row limits. SELECT <Top(n)>cols ... <Limit(n)>: "TOP 10 " + "" | "" + " LIMIT 10".
    virtual std::string Top(long n) const = 0;
    virtual std::string Limit(long n) const = 0;
    // A window after ORDER BY: " OFFSET o ROWS FETCH NEXT n ROWS ONLY" | " LIMIT n OFFSET o".
    virtual std::string Window(long offset, long count) const = 0;

    // Expressions.
    virtual std::string Concat(const std::vector<std::string>& parts) const = 0;   // a + b | a || b
    virtual std::string Left(std::string_view expr, int n) const = 0;              // LEFT(a, n) | substr(a, 1, n)
    virtual std::string DatePart(SqlDatePart part, std::string_view expr) const = 0;
    virtual std::string Now() const = 0;                                           // GETDATE() | LOCALTIMESTAMP | datetime('now', 'localtime')
    // Date and time literals: "{ts '2024-01-02 03:04:05'}", "{d '2024-01-02'}" on SQL Server
    // (the designed form); the backend's native literal elsewhere. One storage format per backend.
    virtual std::string TimestampLiteral(int y, int mo, int d, int h, int mi, int s) const = 0;
    virtual std::string DateLiteral(int y, int mo, int d) const = 0;

    // DDL. type: the schema's SQL Server type name (any case), size/scale -1 when none.
    virtual std::string ColumnType(std::string_view type, int size, int scale) const = 0;
    // The whole definition of an int IDENTITY (1, 1) primary-key column.
    virtual std::string IdentityKeyColumn(std::string_view name) const = 0;
    // Appended to CREATE TABLE and CREATE INDEX: " ON [PRIMARY]" | "".
    virtual std::string FileGroup() const = 0;

    // Database level. The name a database of the settings has on the backend, which every
    // statement and client program names it by: "ravlen" for Ravlen on PostgreSQL (it folds plain
    // names to lower case, and the database is created under the folded name), unchanged elsewhere.
    virtual std::string DatabaseName(std::string_view name) const = 0;
    // Empty text: the backend has no such step.
    virtual std::string UseDatabase(std::string_view name) const = 0;     // "USE x" | ""
    virtual std::string CreateDatabase(std::string_view name) const = 0;
    virtual std::string DropDatabase(std::string_view name) const = 0;
    // The database a connection to the server itself opens (to create or drop one, or to ask
    // whether one exists): "master" | "postgres" | "".
    virtual std::string MaintenanceDatabase() const = 0;
    // A count of the databases named as the one '?' parameter (DatabaseName's form), run on
    // the maintenance database; empty where there is none.
    virtual std::string DatabaseExists() const = 0;
    // Statements run once right after connecting (SQLite: WAL mode).
    virtual std::vector<std::string> SessionSetup() const = 0;
    // The statement that opens an explicit transaction as a writer from its start, run with
    // autocommit on and ended by COMMIT or ROLLBACK statements; empty: the driver's own transaction
    // (autocommit off). SQLite's driver begins a deferred one, which reads from a snapshot taken
    // at its first statement: once another connection has written since, its first write can never
    // succeed, and the driver waits out its whole lock time before it says so.
    virtual std::string BeginWriting() const = 0;
    // The statement that bounds this session's wait for a lock another connection holds to ms
    // milliseconds (then the statement fails as refused by the lock, LockRefused); empty where the
    // connection string bounds it (SQLite's driver keeps its own busy wait).
    virtual std::string LockWaitLimit(long ms) const = 0;
    // The failure is a lock another connection held past that bound.
    virtual bool LockRefused(const SqlDiagnostic& failure) const = 0;
};

// SQLDriver-independent: the dialect of a connected DBMS, from SQLGetInfo(SQL_DBMS_NAME).
SqlBackend BackendFromDbmsName(std::string_view dbmsName);
// Before connecting: the backend a driver name implies ("SQLite3" -> Sqlite, "PostgreSQL Unicode"
// -> PostgreSql, everything else -> SqlServer).
SqlBackend BackendFromDriverName(std::string_view driverName);
const ISqlDialect& DialectFor(SqlBackend backend);
