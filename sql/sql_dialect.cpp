/*
 * Supplies the SQL text that differs between SQL Server, SQLite and PostgreSQL, as fragments that
 * callers splice into their statements. A backend is recognised from the name of the DBMS or of
 * the ODBC driver, and DialectFor turns it into one shared dialect object. The SQLite and
 * PostgreSQL dialects inherit their common standard SQL from one base, while SQL Server stands
 * alone. The dialects hold no state and run nothing: they only build strings and classify a
 * diagnostic handed to them. An empty string means that the backend has no such clause or
 * statement. Names are quoted through Ident, but expressions go in exactly as the caller gives
 * them.
 */
#include "sql/sql_dialect.h"

#include <algorithm>
#include <cctype>

#include "common/format.h"
#include "sql/sql_db_lib.h"

namespace {

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: bytes above 127 (code page 1251 or UTF-8) can be negative
    // as plain char, and std::tolower is undefined for those.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    return LowerAscii(text).find(LowerAscii(part)) != std::string::npos;
}

// Quoting with a closing character that is doubled inside the name.
std::string Quoted(std::string_view name, char open, char close) {
    // Only the closing character is doubled, as it alone could end the name early: a]b between
    // brackets becomes [a]]b], and O'Neil between apostrophes becomes 'O''Neil'.
    std::string out(1, open);
    for (char c : name) {
        out += c;
        if (c == close) out += close;
    }
    out += close;
    return out;
}

// A name that needs no quoting in "USE x" / "CREATE DATABASE x".
bool PlainName(std::string_view name) {
    // An empty name or one with a leading digit is not plain, so DbName brackets it.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// A negative number means "not given": (50, -1) gives " (50)", (10, 2) gives " (10, 2)", and a
// negative size gives nothing whatever the scale is. The leading space lets the result follow a
// type name directly.
std::string SizeSuffix(int size, int scale) {
    if (size < 0) return {};
    if (scale < 0) return Format(" (%d)", size);
    return Format(" (%d, %d)", size, scale);
}

// Indexed by the numeric value of SqlDatePart, so the order here must stay that of the enum.
// SQLite keeps a parallel list of its own in DatePart.
const char* const kPartNames[] = {"year", "month", "day", "hour", "minute", "second"};

class CSqlServerDialect final : public ISqlDialect {
public:
    SqlBackend Backend() const override { return SqlBackend::SqlServer; }
    std::string Table(std::string_view name) const override { return "[dbo]." + Ident(name); }
    std::string Ident(std::string_view name) const override { return Quoted(name, '[', ']'); }
    // SQL Server needs index names to be unique only within their table, so the table is ignored
    // here; the standard dialects put it in front of the name.
    std::string IndexName(std::string_view, std::string_view index) const override { return std::string(index); }
    // Top and Limit are a pair: in each dialect one gives text and the other is empty, so a
    // statement can carry Top after SELECT and Limit at its end for every backend. Each brings its
    // own separating space.
    std::string Top(long n) const override { return Format("TOP %ld ", n); }
    std::string Limit(long) const override { return {}; }
    std::string Window(long offset, long count) const override {
        // SQL Server accepts OFFSET ... FETCH only after an ORDER BY. An offset of 20 with a count
        // of 10 gives rows 21 to 30.
        return Format(" OFFSET %ld ROWS FETCH NEXT %ld ROWS ONLY", offset, count);
    }
    std::string Concat(const std::vector<std::string>& parts) const override { return Join(parts, " + "); }
    // A string_view need not end in a zero byte, so its length is passed as the precision of %.*s,
    // which has to be an int.
    std::string Left(std::string_view expr, int n) const override { return Format("LEFT(%.*s, %d)", Len(expr), expr.data(), n); }
    std::string DatePart(SqlDatePart part, std::string_view expr) const override {
        return Format("DATEPART(%s, %.*s)", kPartNames[static_cast<int>(part)], Len(expr), expr.data());
    }
    std::string Now() const override { return "GETDATE()"; }
    std::string TimestampLiteral(int y, int mo, int d, int h, int mi, int s) const override {
        // An ODBC escape sequence, which the driver translates, so the literal does not depend on
        // the session's date format.
        return Format("{ts '%04d-%02d-%02d %02d:%02d:%02d'}", y, mo, d, h, mi, s);
    }
    std::string DateLiteral(int y, int mo, int d) const override { return Format("{d '%04d-%02d-%02d'}", y, mo, d); }
    std::string ColumnType(std::string_view type, int size, int scale) const override {
        return "[" + std::string(type) + "]" + SizeSuffix(size, scale);
    }
    std::string IdentityKeyColumn(std::string_view name) const override {
        return Ident(name) + " [int] NOT NULL IDENTITY (1, 1) PRIMARY KEY";
    }
    std::string FileGroup() const override { return " ON [PRIMARY]"; }
    std::string UseDatabase(std::string_view name) const override { return "USE " + DbName(name); }
    std::string DatabaseName(std::string_view name) const override { return std::string(name); }
    std::string CreateDatabase(std::string_view name) const override { return "CREATE DATABASE " + DbName(name); }
    std::string DropDatabase(std::string_view name) const override { return "DROP DATABASE " + DbName(name); }
    std::string MaintenanceDatabase() const override { return "master"; }
    std::string DatabaseExists() const override { return "SELECT COUNT(*) FROM sys.databases WHERE name = ?"; }
    std::vector<std::string> SessionSetup() const override { return {}; }
    std::string BeginWriting() const override { return {}; }
    std::string LockWaitLimit(long ms) const override { return Format("SET LOCK_TIMEOUT %ld", ms); }
    // Told by the native error number, because the message wording can vary with the server's
    // language.
    bool LockRefused(const SqlDiagnostic& failure) const override { return failure.native == 1222; }

    static int Len(std::string_view s) { return static_cast<int>(s.size()); }
    // Public because CStandardDialect::Concat uses it too. The separator goes only between parts,
    // so one part comes back unchanged and an empty list gives an empty string.
    static std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i) out += sep;
            out += parts[i];
        }
        return out;
    }

private:
    // The designed text is "USE name"; a name that is not a plain identifier is bracketed so it
    // cannot add statements.
    static std::string DbName(std::string_view name) { return PlainName(name) ? std::string(name) : Quoted(name, '[', ']'); }
};

// What SQLite and PostgreSQL share: standard SQL with double-quoted identifiers.
class CStandardDialect : public ISqlDialect {
public:
    // Ident is virtual, so the table name follows the quoting and letter case of the derived
    // dialect.
    std::string Table(std::string_view name) const override { return Ident(name); }
    std::string IndexName(std::string_view table, std::string_view index) const override {
        // Index names share one namespace across tables in SQLite and PostgreSQL, so two tables
        // with an index of the same name would collide without the prefix. The result is not
        // quoted: table "users" and index "byName" give users_byName.
        return std::string(table) + "_" + std::string(index);
    }
    std::string Top(long) const override { return {}; }
    std::string Limit(long n) const override { return Format(" LIMIT %ld", n); }
    // The count comes first in this syntax, so the arguments are in the opposite order to the
    // parameters.
    std::string Window(long offset, long count) const override { return Format(" LIMIT %ld OFFSET %ld", count, offset); }
    std::string Concat(const std::vector<std::string>& parts) const override {
        return CSqlServerDialect::Join(parts, " || ");
    }
    std::string FileGroup() const override { return {}; }
};

class CSqliteDialect final : public CStandardDialect {
public:
    SqlBackend Backend() const override { return SqlBackend::Sqlite; }
    std::string Ident(std::string_view name) const override { return Quoted(name, '"', '"'); }
    std::string Left(std::string_view expr, int n) const override {
        return Format("substr(%.*s, 1, %d)", static_cast<int>(expr.size()), expr.data(), n);
    }
    std::string DatePart(SqlDatePart part, std::string_view expr) const override {
        static const char* const fmt[] = {"%Y", "%m", "%d", "%H", "%M", "%S"};
        // strftime returns text with leading zeros; the cast makes '03' the number 3, as the other
        // backends return it. The format code is passed as an argument, so its percent sign is not
        // read by Format.
        return Format("CAST(strftime('%s', %.*s) AS INTEGER)", fmt[static_cast<int>(part)], static_cast<int>(expr.size()),
                      expr.data());
    }
    // SQLite's 'now' is UTC; without 'localtime' the stored times would be shifted from local
    // ones.
    std::string Now() const override { return "datetime('now', 'localtime')"; }
    // Timestamps are stored as ISO text, which sorts and compares as time does.
    std::string TimestampLiteral(int y, int mo, int d, int h, int mi, int s) const override {
        return Format("'%04d-%02d-%02d %02d:%02d:%02d'", y, mo, d, h, mi, s);
    }
    std::string DateLiteral(int y, int mo, int d) const override {
        // Midnight is written out because timestamps compare as text: a bare '2024-05-01' would
        // not equal the stored '2024-05-01 00:00:00'.
        return Format("'%04d-%02d-%02d 00:00:00'", y, mo, d);
    }
    // The declared SQL Server names stay (SQLite takes any type name; the ODBC driver reports
    // types from them), except image, which SQLite knows as blob.
    std::string ColumnType(std::string_view type, int size, int scale) const override {
        std::string t = LowerAscii(type);
        if (t == "image") return "blob";
        return t + SizeSuffix(size, scale);
    }
    std::string IdentityKeyColumn(std::string_view name) const override {
        // SQLite allows AUTOINCREMENT only on a column declared exactly INTEGER PRIMARY KEY, so
        // "int" would not do here. With it, the keys of deleted rows are not given out again.
        return Ident(name) + " INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL";
    }
    std::string DatabaseName(std::string_view name) const override { return std::string(name); }
    // A SQLite database is the file opened at connect, so there is nothing to switch to, create or
    // drop by statement, and these all return empty text.
    std::string UseDatabase(std::string_view) const override { return {}; }
    std::string CreateDatabase(std::string_view) const override { return {}; }
    std::string DropDatabase(std::string_view) const override { return {}; }
    std::string MaintenanceDatabase() const override { return {}; }
    std::string DatabaseExists() const override { return {}; }
    // In WAL mode readers go on while another connection writes, though there is still one writer
    // at a time.
    std::vector<std::string> SessionSetup() const override { return {"PRAGMA journal_mode=WAL"}; }
    // The write lock is taken (waiting for another writer within the lock time) before anything is
    // read, so what the transaction reads is never older than what it writes over.
    std::string BeginWriting() const override { return "BEGIN IMMEDIATE"; }
    std::string LockWaitLimit(long) const override { return {}; }
    // SQLITE_BUSY, as the driver words it.
    bool LockRefused(const SqlDiagnostic& failure) const override {
        return failure.message.find("database is locked") != std::string::npos;
    }
};

class CPostgresDialect final : public CStandardDialect {
public:
    SqlBackend Backend() const override { return SqlBackend::PostgreSql; }
    // PostgreSQL folds unquoted names to lower case but takes quoted ones literally. Lowering
    // before quoting makes "UserName" and "username" the same object, and matches names written
    // without quotes.
    std::string Ident(std::string_view name) const override { return Quoted(LowerAscii(name), '"', '"'); }
    std::string Left(std::string_view expr, int n) const override {
        return Format("LEFT(%.*s, %d)", static_cast<int>(expr.size()), expr.data(), n);
    }
    std::string DatePart(SqlDatePart part, std::string_view expr) const override {
        return Format("CAST(EXTRACT(%s FROM %.*s) AS INTEGER)", kPartNames[static_cast<int>(part)],
                      static_cast<int>(expr.size()), expr.data());
    }
    // PostgreSQL fixes this value at the start of the transaction, so repeated uses inside one
    // transaction give the same time, in whole seconds.
    std::string Now() const override { return "LOCALTIMESTAMP(0)"; }
    std::string TimestampLiteral(int y, int mo, int d, int h, int mi, int s) const override {
        return Format("TIMESTAMP '%04d-%02d-%02d %02d:%02d:%02d'", y, mo, d, h, mi, s);
    }
    std::string DateLiteral(int y, int mo, int d) const override { return Format("DATE '%04d-%02d-%02d'", y, mo, d); }
    std::string ColumnType(std::string_view type, int size, int scale) const override {
        // The mapped types drop the size they were given, so varbinary with size 16 becomes plain
        // bytea, which takes no length. Types not listed keep theirs: varchar with 50 gives
        // "varchar (50)".
        std::string t = LowerAscii(type);
        if (t == "tinyint") return "smallint";   // no one-byte integer; smallint holds 0..255
        if (t == "int") return "integer";
        if (t == "datetime" || t == "smalldatetime") return "timestamp(3)";
        if (t == "image" || t == "varbinary" || t == "binary") return "bytea";
        if (t == "bit") return "boolean";
        return t + SizeSuffix(size, scale);
    }
    std::string IdentityKeyColumn(std::string_view name) const override {
        // BY DEFAULT lets an INSERT supply its own key value, which GENERATED ALWAYS would refuse
        // without an override. Such an insert does not advance the sequence.
        return Ident(name) + " integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
    }
    std::string UseDatabase(std::string_view) const override { return {}; }
    std::string DatabaseName(std::string_view name) const override { return LowerAscii(name); }
    std::string CreateDatabase(std::string_view name) const override {
        // PostgreSQL accepts an encoding other than the template's own only when copying
        // template0. The name is lowered as in Ident.
        return "CREATE DATABASE " + Quoted(DatabaseName(name), '"', '"') + " ENCODING 'UTF8' TEMPLATE template0";
    }
    std::string DropDatabase(std::string_view name) const override {
        return "DROP DATABASE " + Quoted(DatabaseName(name), '"', '"');
    }
    // A PostgreSQL session is tied to one database and cannot drop the one it is in, so creating
    // and dropping are done from this one.
    std::string MaintenanceDatabase() const override { return "postgres"; }
    // The comparison is case-sensitive, so the value bound here must be the name as DatabaseName
    // returns it.
    std::string DatabaseExists() const override { return "SELECT COUNT(*) FROM pg_database WHERE datname = ?"; }
    std::vector<std::string> SessionSetup() const override { return {}; }
    std::string BeginWriting() const override { return {}; }
    // In milliseconds, as for SQL Server, but zero differs: here it switches the limit off, while
    // SQL Server's LOCK_TIMEOUT 0 means not waiting at all.
    std::string LockWaitLimit(long ms) const override { return Format("SET lock_timeout = %ld", ms); }
    bool LockRefused(const SqlDiagnostic& failure) const override { return failure.state == "55P03"; }
};

}  // namespace

const char* SqlBackendName(SqlBackend backend) {
    switch (backend) {
    case SqlBackend::PostgreSql: return "PostgreSQL";
    case SqlBackend::Sqlite: return "SQLite";
    case SqlBackend::SqlServer: break;
    }
    // Also reached by a value outside the enum. ISqlDbLib::ErrorText starts the last error text
    // with this name.
    return "SQL Server";
}

// The result includes the surrounding apostrophes, so it goes into a statement as it is.
std::string QuoteText(std::string_view text) { return Quoted(text, '\'', '\''); }

SqlBackend BackendFromDbmsName(std::string_view dbmsName) {
    if (ContainsNoCase(dbmsName, "sqlite")) return SqlBackend::Sqlite;
    if (ContainsNoCase(dbmsName, "postgres")) return SqlBackend::PostgreSql;
    // Whatever is not recognised, an empty name included, counts as SQL Server.
    return SqlBackend::SqlServer;
}

SqlBackend BackendFromDriverName(std::string_view driverName) {
    if (ContainsNoCase(driverName, "sqlite")) return SqlBackend::Sqlite;
    // The second test is needed because a driver named like "psqlodbcw.so" does not contain
    // "postgres".
    if (ContainsNoCase(driverName, "postgres") || ContainsNoCase(driverName, "psqlodbc")) return SqlBackend::PostgreSql;
    return SqlBackend::SqlServer;
}

const ISqlDialect& DialectFor(SqlBackend backend) {
    // Built on the first call, which C++ makes thread-safe for local statics, and kept until the
    // process exits, so callers may hold the reference or a pointer to it. All connections can
    // share one object because it has no state.
    static const CSqlServerDialect sqlServer;
    static const CPostgresDialect postgres;
    static const CSqliteDialect sqlite;
    switch (backend) {
    case SqlBackend::PostgreSql: return postgres;
    case SqlBackend::Sqlite: return sqlite;
    case SqlBackend::SqlServer: break;
    }
    return sqlServer;
}

