#include "sql/settings_write.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"

namespace {

// One attempt, of the trial's length, that never counts as the process's connection lost.
SqlSettings AsTrial(SqlSettings settings) {
    settings.retry = false;
    settings.create = false;
    settings.stepRows = false;
    settings.trial = true;
    settings.follow = false;
    return settings;
}

// Whether the server behind the settings lacks their database: asked on its maintenance database
// with the same login, so that a login the server refuses is never taken for a missing database.
// The settings try once (a trial's).
bool DatabaseMissing(const SqlSettings& settings) {
    const ISqlDialect& dialect = DialectFor(BackendFromDriverName(FindSqlDriver(settings.driver)));
    if (dialect.MaintenanceDatabase().empty() || dialect.DatabaseExists().empty()) return false;
    SqlSettings server = settings;
    server.databaseName = dialect.MaintenanceDatabase();
    ISqlDbLib db(server);
    if (!db.Connected()) return false;
    db.ClearSql();
    db.AppendSql(db.Dialect().DatabaseExists());
    db.BindText(db.Dialect().DatabaseName(settings.databaseName));
    SQLINTEGER count = -1;
    SQLLEN indicator = 0;
    if (!db.Execute()) return false;
    db.BindColumn(1, SQL_C_LONG, sizeof count, &count, &indicator);
    const bool fetched = db.Fetch();
    db.CloseCursor();
    return fetched && count == 0;
}

// The values of the database login that differ, named for a refusal ("Значение X", "Значения X, Y").
std::string ChangedLoginValues(const CRegConfig::Snapshot& wanted, const CRegConfig::Snapshot& stored) {
    std::string names;
    int count = 0;
    for (CRegConfig::Value v : {CRegConfig::SQLServerName, CRegConfig::SQLServerUser, CRegConfig::SQLServerPassword,
                                CRegConfig::SQLDatabaseName}) {
        if (wanted[v] == stored[v]) continue;
        names += std::string(count++ ? ", " : "") + CRegConfig::NameOf(v);
    }
    return (count > 1 ? "Значения " : "Значение ") + names;
}

}  // namespace

SqlSettings SqlSettingsFrom(const CRegConfig::Snapshot& v) {
    return SqlSettings{v[CRegConfig::SQLServerName], v[CRegConfig::SQLServerUser], v[CRegConfig::SQLServerPassword],
                       v[CRegConfig::SQLDatabaseName], v[CRegConfig::SQLDriver]};
}

bool SameSqlLogin(const SqlSettings& a, const SqlSettings& b) {
    return a.serverName == b.serverName && a.user == b.user && a.password == b.password &&
           a.databaseName == b.databaseName && a.driver == b.driver;
}

bool SqlDatabaseMissing(SqlSettings settings) {
    settings = AsTrial(settings);
    const std::string lastError = LastSqlError();
    CLogCapture quiet;
    const bool missing = DatabaseMissing(settings);
    SetLastSqlError(lastError);
    return missing;
}

SqlSettingsTrial TrySqlSettings(SqlSettings settings) {
    settings = AsTrial(settings);
    // The outcome tells what the trial's connections met; their lines would only repeat it, and
    // the exchange's last SQL error is not theirs to change.
    const std::string lastError = LastSqlError();
    CLogCapture quiet;
    SqlSettingsTrial trial;
    {
        const auto started = std::chrono::steady_clock::now();
        ISqlDbLib db(settings);
        // A host that let the time run out is not asked again (whether the database exists).
        const bool timedOut = std::chrono::steady_clock::now() - started >= SqlTrialLimit();
        if (db.Connected()) {
            trial.outcome = SqlSettingsTrial::Outcome::Works;
        } else if (db.status == kSqlNoDatabaseFile) {
            // Only a name that is free is a database to be made; a folder there is none.
            const std::string path = ISqlDbLib::SqliteFilePath(settings);
            struct stat st {};
            const bool free = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
            trial.outcome = free ? SqlSettingsTrial::Outcome::NoDatabase : SqlSettingsTrial::Outcome::Refused;
            trial.reason = free ? "файл " + Utf8ToCp1251(path) + " не найден"
                                : Utf8ToCp1251(path) + " не файл базы данных";
        } else {
            trial.reason = db.FailureText();
            if (!timedOut && DatabaseMissing(settings)) trial.outcome = SqlSettingsTrial::Outcome::NoDatabase;
        }
    }
    SetLastSqlError(lastError);
    return trial;
}

bool ApplyServerSettingsText(CRegConfig& config, std::string_view text, std::string& why, std::string& notice) {
    why.clear();
    notice.clear();
    return config.ApplyText(text, &why, [&notice](const CRegConfig::Snapshot& wanted, const CRegConfig::Snapshot& stored) {
        const SqlSettings settings = SqlSettingsFrom(wanted);
        if (std::string problem = SqlSettingsProblem(settings); !problem.empty()) return problem;
        // Settings the server runs with now need no trial: another value's change must not wait
        // for a database that is down for a while.
        if (SameSqlLogin(settings, SqlSettingsFrom(stored))) return std::string();
        const SqlSettingsTrial trial = TrySqlSettings(settings);
        switch (trial.outcome) {
        case SqlSettingsTrial::Outcome::Works:
            return std::string();
        case SqlSettingsTrial::Outcome::NoDatabase:
            notice = Format("Базы данных еще нет (%s): создайте ее командой ravlmanager /update", DatabasePlace(settings).c_str());
            return std::string();
        case SqlSettingsTrial::Outcome::Refused:
            break;
        }
        return ChangedLoginValues(wanted, stored) + ": база данных не принимает подключение (" + trial.reason + ")";
    }, [](const CRegConfig::Snapshot& values) {
        return BackendFromDriverName(FindSqlDriver(values[CRegConfig::SQLDriver])) == SqlBackend::Sqlite;
    });
}

SettingsWrite WriteServerSettingsText(std::string_view text, std::string& why, std::string& notice) {
    why.clear();
    notice.clear();
    // The stored values are what the text is judged against (a hidden password stands for the
    // stored one): a store this process cannot read is left to one that can.
    CRegConfig stored;
    if (!stored.Load()) return SettingsWrite::NotWritten;
    if (ApplyServerSettingsText(stored, text, why, notice)) return SettingsWrite::Written;
    return why.empty() ? SettingsWrite::NotWritten : SettingsWrite::Refused;
}
