#include "manager/admin/db_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "common/text.h"
#include "manager/data/child_process.h"
#include "manager/data/ravl_config.h"
#include "manager/data/service_control.h"
#include "sql/sql_db_lib.h"
#include "sql/sql_dialect.h"

namespace {

const char* const kNotABackup = "Файл не является копией базы данных";
const char* const kInUse = "База данных используется сервером или другими подключениями. Остановите сервер и повторите.";

BackupOutcome Fail(BackupStatus status, std::string text) { return {status, std::move(text)}; }

std::string Error(ISqlDbLib& db) {
    std::string m = Cp1251ToUtf8(db.LastDiagnostic().message);
    return m.empty() ? std::string("ошибка базы данных") : m;
}

bool Query(ISqlDbLib& db, const std::string& sql, std::vector<std::string>& column) {
    column.clear();
    if (!db.ExecuteSql(sql)) return false;
    std::string v;
    while (db.Fetch())
        if (db.GetText(1, v)) column.push_back(v);
    db.CloseCursor();
    return true;
}

std::string FileHead(const std::string& file, size_t n) {
    std::ifstream in(file, std::ios::binary);
    std::string head(n, '\0');
    if (!in.read(head.data(), static_cast<std::streamsize>(n))) return {};
    return head;
}

// A backup holds the whole database: it is written into a fresh file beside the target made
// with `mode` before a byte goes in, so it is never readable by more people than the database
// is, whatever the umask, and a failed write leaves an older backup there untouched.
BackupOutcome WritePrivately(const std::string& file, mode_t mode,
                             const std::function<BackupOutcome(const std::string& temp)>& write) {
    const std::string temp = file + ".part";
    unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 || ::fchmod(fd, mode) != 0) {
        const std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        unlink(temp.c_str());
        return Fail(BackupStatus::Failed, file + ": " + why);
    }
    ::close(fd);
    BackupOutcome outcome = write(temp);
    if (outcome.ok() && std::rename(temp.c_str(), file.c_str()) != 0)
        outcome = Fail(BackupStatus::Failed, file + ": " + std::strerror(errno));
    if (!outcome.ok()) unlink(temp.c_str());
    return outcome;
}

// ------------------------------------------------------------------ SQLite

// The mode of the database file itself, no wider than owner read-write and group read; the
// owner keeps read-write, which writing the copy needs.
mode_t SqliteBackupMode(ISqlDbLib& db) {
    std::string path;
    if (db.ExecuteSql("PRAGMA database_list")) {
        std::string name, file;
        while (db.Fetch())
            if (db.GetText(2, name) && name == "main" && db.GetText(3, file)) path = file;
    }
    db.CloseCursor();
    struct stat st {};
    if (path.empty() || ::stat(Cp1251ToUtf8(path).c_str(), &st) != 0) return 0600;
    return 0600 | (st.st_mode & 0040);
}

BackupOutcome SqliteBackup(ISqlDbLib& db, const std::string& file) {
    // VACUUM INTO writes only into a new or empty file: the private one made for it.
    return WritePrivately(file, SqliteBackupMode(db), [&db](const std::string& temp) {
        const bool ok = db.ExecuteSql("VACUUM INTO " + QuoteText(Utf8ToCp1251(temp)));
        db.CloseCursor();
        return ok ? BackupOutcome{BackupStatus::Ok, {}} : Fail(BackupStatus::Failed, Error(db));
    });
}

// The backup is attached and every table of the database takes the backup's rows, all in one
// transaction: a failure leaves the database as it was.
BackupOutcome SqliteRestore(ISqlDbLib& db, const std::string& file) {
    if (FileHead(file, 16) != std::string("SQLite format 3\0", 16)) return Fail(BackupStatus::NotABackup, kNotABackup);
    if (!db.ExecuteSql("ATTACH DATABASE " + QuoteText(Utf8ToCp1251(file)) + " AS backup")) {
        db.CloseCursor();
        return Fail(BackupStatus::NotABackup, kNotABackup);
    }
    db.CloseCursor();
    struct Detach {
        ISqlDbLib& db;
        ~Detach() {
            db.ExecuteSql("DETACH DATABASE backup");
            db.CloseCursor();
        }
    } detach{db};
    std::vector<std::string> ours, theirs;
    const char* list = " WHERE type = 'table' AND name NOT LIKE 'sqlite%' ORDER BY name";
    if (!Query(db, std::string("SELECT name FROM main.sqlite_master") + list, ours) ||
        !Query(db, std::string("SELECT name FROM backup.sqlite_master") + list, theirs))
        return Fail(BackupStatus::NotABackup, kNotABackup);
    auto has = [](const std::vector<std::string>& v, const char* name) {
        for (const std::string& s : v)
            if (EqualsNoCase1251(s, name)) return true;
        return false;
    };
    if (!has(theirs, "config") || !has(theirs, "plu")) return Fail(BackupStatus::NotABackup, kNotABackup);
    if (!db.BeginTransaction()) return Fail(BackupStatus::Failed, Error(db));
    for (const std::string& table : ours) {
        // Table names come from the database's own catalogue and are quoted as identifiers.
        const std::string name = db.Dialect().Table(table);
        bool ok = db.ExecuteSql("DELETE FROM main." + name);
        db.CloseCursor();
        if (ok && has(theirs, table.c_str())) {
            ok = db.ExecuteSql("INSERT INTO main." + name + " SELECT * FROM backup." + name);
            db.CloseCursor();
        }
        if (!ok) {
            std::string why = Error(db);
            db.Rollback();
            return Fail(BackupStatus::Failed, why);
        }
    }
    if (!db.Commit()) {
        std::string why = Error(db);
        db.Rollback();
        return Fail(BackupStatus::Failed, why);
    }
    return {BackupStatus::Ok, {}};
}

// ------------------------------------------------------------------ PostgreSQL

// Runs a client program with its argument list; the password goes in its environment, never on
// its command line. Its messages come in the C locale whatever the user's one is: the box then
// shows the program's own error, which the locale warnings of a wrapper (or a language that lacks
// translations) would otherwise bury; the texts stay UTF-8. Returns its exit code (-1 when it
// could not run) and its error output.
int RunClient(const std::vector<std::string>& args, const std::string& password, std::string& errors) {
    ChildRun run{args, EnvironmentWithout({"PGPASSWORD", "LC_ALL", "LANGUAGE"}), {}};
    run.env->push_back("LC_ALL=C.UTF-8");
    if (!password.empty()) run.env->push_back("PGPASSWORD=" + password);
    ChildResult r = RunChild(run);
    if (r.spawnError != 0) {
        errors = args[0] + ": " + std::strerror(r.spawnError);
        return -1;
    }
    errors = TrimBlanks(r.err);
    return r.exitCode;
}

// Connection arguments of the client programs (texts of the configuration are 8-bit): the
// database the connection of the settings opens.
std::vector<std::string> PgConnection(const SqlSettings& s) {
    std::string host, port;
    SplitHostPort(Cp1251ToUtf8(s.serverName), host, port);
    std::vector<std::string> args;
    if (!host.empty()) args.push_back("--host=" + host);
    if (!port.empty()) args.push_back("--port=" + port);
    if (!s.user.empty()) args.push_back("--username=" + Cp1251ToUtf8(s.user));
    args.push_back("--no-password");
    const std::string name = DialectFor(SqlBackend::PostgreSql).DatabaseName(Cp1251ToUtf8(s.databaseName));
    // A database name holding '=' would be read as a whole connection string: it goes in as one
    // quoted value of one.
    args.push_back("--dbname=dbname=" + BackslashQuoted(name, '\''));
    return args;
}

// The database's files are the PostgreSQL server's own, kept for its owner alone.
BackupOutcome PgBackup(const SqlSettings& s, const std::string& file) {
    return WritePrivately(file, 0600, [&s](const std::string& temp) {
        std::vector<std::string> args = {"pg_dump", "--format=custom", "--no-owner", "--file=" + temp};
        for (std::string& a : PgConnection(s)) args.push_back(std::move(a));
        std::string errors;
        if (RunClient(args, Cp1251ToUtf8(s.password), errors) != 0) return Fail(BackupStatus::Failed, errors);
        return BackupOutcome{BackupStatus::Ok, {}};
    });
}

BackupOutcome PgRestore(ISqlDbLib& db, const SqlSettings& s, const std::string& file) {
    if (FileHead(file, 5) != "PGDMP") return Fail(BackupStatus::NotABackup, kNotABackup);
    std::vector<std::string> others;
    if (!Query(db, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()",
               others))
        return Fail(BackupStatus::Failed, Error(db));
    if (!others.empty() && others[0] != "0") return Fail(BackupStatus::InUse, kInUse);
    std::vector<std::string> args = {"pg_restore", "--clean", "--if-exists", "--single-transaction", "--no-owner",
                                     "--exit-on-error"};
    for (std::string& a : PgConnection(s)) args.push_back(std::move(a));
    args.push_back(file);
    std::string errors;
    if (RunClient(args, Cp1251ToUtf8(s.password), errors) != 0) return Fail(BackupStatus::Failed, errors);
    return {BackupStatus::Ok, {}};
}

// ------------------------------------------------------------------ SQL Server

std::string Bracketed(const std::string& name) {
    std::string out = "[";
    for (char c : name) {
        out += c;
        if (c == ']') out += ']';
    }
    return out + "]";
}

BackupOutcome MsBackup(ISqlDbLib& db, const std::string& name, const std::string& file) {
    bool ok = db.ExecuteSql("BACKUP DATABASE " + Bracketed(name) + " TO DISK=" + QuoteText(Utf8ToCp1251(file)) +
                            " WITH INIT");
    db.CloseCursor();
    return ok ? BackupOutcome{BackupStatus::Ok, {}} : Fail(BackupStatus::Failed, Error(db));
}

BackupOutcome MsRestore(ISqlDbLib& db, const std::string& name, const std::string& file) {
    const std::string disk = QuoteText(Utf8ToCp1251(file));
    std::string dataPath, logPath, dataName, logName;
    bool ok = db.ExecuteSql("USE master");
    db.CloseCursor();
    if (ok && (ok = db.ExecuteSql("SELECT physical_name, type FROM [sys].[master_files] WHERE database_id = DB_ID(" +
                                  QuoteText(name) + ") ORDER BY type"))) {
        std::string path, type;
        while (db.Fetch())
            if (db.GetText(1, path) && db.GetText(2, type)) (type == "0" ? dataPath : logPath) = path;
        db.CloseCursor();
    }
    if (ok && (ok = db.ExecuteSql("RESTORE FILELISTONLY FROM DISK=" + disk))) {
        std::string logical, type;
        while (db.Fetch())
            if (db.GetText(1, logical) && db.GetText(3, type)) (type == "D" ? dataName : logName) = logical;
        db.CloseCursor();
    }
    if (ok) {
        ok = db.ExecuteSql("RESTORE DATABASE " + Bracketed(name) + " FROM DISK=" + disk + " WITH REPLACE, MOVE " +
                           QuoteText(dataName) + " TO " + QuoteText(dataPath) + ", MOVE " + QuoteText(logName) +
                           " TO " + QuoteText(logPath));
        db.CloseCursor();
    }
    std::string why = ok ? std::string() : Error(db);
    db.ExecuteSql("USE " + Bracketed(name));
    db.CloseCursor();
    return ok ? BackupOutcome{BackupStatus::Ok, {}} : Fail(BackupStatus::Failed, why);
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

BackupOutcome BackupDatabase(CRavlConfig& config, const std::string& file) {
    config.sqlDatabase = Trim(config.sqlDatabase);
    ISqlDbLib* db = config.Database();
    if (!db) return Fail(BackupStatus::Failed, "нет подключения к базе данных");
    switch (db->Dialect().Backend()) {
    case SqlBackend::Sqlite: return SqliteBackup(*db, file);
    case SqlBackend::PostgreSql: return PgBackup(config.Settings(true), file);
    case SqlBackend::SqlServer: return MsBackup(*db, config.sqlDatabase, file);
    }
    return Fail(BackupStatus::Failed, {});
}

BackupOutcome RestoreDatabase(CRavlConfig& config, const std::string& file) {
    config.sqlDatabase = Trim(config.sqlDatabase);
    ISqlDbLib* db = config.Database();
    if (!db) return Fail(BackupStatus::Failed, "нет подключения к базе данных");
    // The server of this computer keeps its own connection to the database.
    if (!config.remote && ServerServiceRunning()) return Fail(BackupStatus::InUse, kInUse);
    switch (db->Dialect().Backend()) {
    case SqlBackend::Sqlite: return SqliteRestore(*db, file);
    case SqlBackend::PostgreSql: return PgRestore(*db, config.Settings(true), file);
    case SqlBackend::SqlServer: return MsRestore(*db, config.sqlDatabase, file);
    }
    return Fail(BackupStatus::Failed, {});
}
