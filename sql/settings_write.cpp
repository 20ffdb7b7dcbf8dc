#include "sql/settings_write.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iterator>
#include <memory>
#include <sys/stat.h>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/strict_number.h"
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

const char* const kSettingsChangedSinceRead = "Настройки изменены на другом рабочем месте, пока их сохраняли";
const char* const kRequesterGone = "Клиент прервал соединение, не дождавшись ответа: ничего не сохранено";

namespace {

const char* const kRowColumns[] = {"enableSection", "enableQuantity", "enableCredit", "penny", "historyDays"};
const char* const kReadMark = "read:";
const char* const kRowMark = "config:";

std::vector<int> RowValues(const ConfigRow& row) {
    return {row.enableSection, row.enableQuantity, row.enableCredit, row.penny, row.historyDays};
}

std::vector<std::string_view> Pieces(std::string_view line, char separator) {
    std::vector<std::string_view> out;
    for (size_t pos = 0;;) {
        const size_t at = line.find(separator, pos);
        out.push_back(line.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
        if (at == std::string_view::npos) return out;
        pos = at + 1;
    }
}

std::string Joined(const std::vector<std::string_view>& pieces, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += (i > from ? "\t" : "") + std::string(pieces[i]);
    return out;
}

std::string StoredDigest(const CRegConfig::Snapshot& stored) {
    std::string text;
    for (size_t v = 0; v < CRegConfig::kStoredCount; ++v) text += (v ? "\t" : "") + stored[v];
    return SettingsDigest(text);
}

// "1,2,3" into numbers; false when a piece is no whole number or the count differs.
bool ReadNumbers(std::string_view text, size_t count, std::vector<int>& out) {
    out.clear();
    for (std::string_view piece : Pieces(text, ',')) {
        long long number = 0;
        if (!ReadWholeIn(piece, INT_MIN, INT_MAX, number)) return false;
        out.push_back(static_cast<int>(number));
    }
    return out.size() == count;
}

}  // namespace

std::string SettingsDigest(std::string_view textForm) {
    const std::vector<std::string_view> pieces = Pieces(textForm, '\t');
    // FNV-1a over the values, each ended by a tab; a password stands as hidden when there is one.
    uint64_t hash = 14695981039346656037ull;
    const auto add = [&hash](std::string_view bytes) {
        for (unsigned char c : bytes) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
    };
    for (size_t v = 0; v < CRegConfig::kStoredCount; ++v) {
        std::string_view value = v < pieces.size() ? pieces[v] : std::string_view();
        if (v == CRegConfig::SQLServerPassword && !value.empty()) value = CRegConfig::kHiddenPassword;
        add(value);
        add("\t");
    }
    return Format("%016llx", static_cast<unsigned long long>(hash));
}

bool WriteConfigRowIf(ISqlDbLib& db, const ConfigRow& read, const ConfigRow& wanted, bool& kept) {
    kept = false;
    const ISqlDialect& d = db.Dialect();
    // Names of ours, plain outside SQL Server, as the manager's reads write them.
    const auto col = [&d](const char* name) { return d.Backend() == SqlBackend::SqlServer ? d.Ident(name) : std::string(name); };
    std::string sets, same;
    for (const char* c : kRowColumns) {
        sets += (sets.empty() ? "" : ", ") + col(c) + " = ?";
        same += " AND " + col(c) + " = ?";
    }
    db.ClearSql();
    db.AppendSql("UPDATE " + d.Table("config") + " SET " + sets + " WHERE " + col("cfgId") + " = ?" + same);
    for (int v : RowValues(wanted)) db.BindInt(v);
    db.BindInt(read.cfgId);
    for (int v : RowValues(read)) db.BindInt(v);
    const bool ok = db.Execute();
    const long count = ok ? db.GetRowCount() : -1;
    db.CloseCursor();
    if (!ok || count < 0) return false;
    kept = count == 1;
    return true;
}

std::string FormatSettingsSave(const SettingsSave& save) {
    if (save.readDigest.empty()) return save.text;
    std::string line = save.text + "\t" + kReadMark + save.readDigest;
    if (!save.withRow) return line;
    line += std::string("\t") + kRowMark + std::to_string(save.rowRead.cfgId);
    for (const ConfigRow* row : {&save.rowRead, &save.rowWanted}) {
        char separator = ':';
        for (int v : RowValues(*row)) {
            line += separator + std::to_string(v);
            separator = ',';
        }
    }
    return line;
}

bool ParseSettingsSave(std::string_view line, SettingsSave& save, std::string& why) {
    save = SettingsSave{};
    why.clear();
    const std::vector<std::string_view> pieces = Pieces(line, '\t');
    constexpr size_t n = CRegConfig::kStoredCount;
    const std::string_view readMark(kReadMark), rowMark(kRowMark);
    if (pieces.size() <= n || pieces[n].substr(0, readMark.size()) != readMark) {
        save.text = std::string(line);
        return true;
    }
    why = "Строка сохранения настроек не читается: после \"read:\" ожидаются отметка прочитанных настроек и, возможно, строка config";
    save.text = Joined(pieces, 0, n);
    save.readDigest = std::string(pieces[n].substr(readMark.size()));
    if (save.readDigest.empty() || pieces.size() > n + 2) return false;
    if (pieces.size() == n + 1) {
        why.clear();
        return true;
    }
    const std::string_view row = pieces[n + 1];
    if (row.substr(0, rowMark.size()) != rowMark) return false;
    const std::vector<std::string_view> parts = Pieces(row.substr(rowMark.size()), ':');
    std::vector<int> id, read, wanted;
    if (parts.size() != 3 || !ReadNumbers(parts[0], 1, id) || !ReadNumbers(parts[1], std::size(kRowColumns), read) ||
        !ReadNumbers(parts[2], std::size(kRowColumns), wanted))
        return false;
    save.withRow = true;
    save.rowRead.cfgId = save.rowWanted.cfgId = id[0];
    ConfigRow* rows[] = {&save.rowRead, &save.rowWanted};
    const std::vector<int>* values[] = {&read, &wanted};
    for (size_t r = 0; r < 2; ++r) {
        const std::vector<int>& v = *values[r];
        rows[r]->enableSection = v[0];
        rows[r]->enableQuantity = v[1];
        rows[r]->enableCredit = v[2];
        rows[r]->penny = v[3];
        rows[r]->historyDays = v[4];
    }
    why.clear();
    return true;
}

bool ApplyServerSettingsText(CRegConfig& config, std::string_view text, std::string& why, std::string& notice) {
    SettingsSave save;
    save.text = std::string(text);
    return ApplySettingsSave(config, save, why, notice);
}

bool ApplySettingsSave(CRegConfig& config, const SettingsSave& save, std::string& why, std::string& notice,
                       const std::function<bool()>& stillWaited, const SqlSettings* loggedIn) {
    why.clear();
    notice.clear();
    // The row's connection: written in a transaction of its own, committed at the end of the check
    // while the requester still waits, rolled back on every other end.
    std::unique_ptr<ISqlDbLib> rowDb;
    bool rowWritten = false;
    const auto dropRow = [&] {
        if (rowDb && !rowWritten) rowDb->Rollback();
    };
    // A committed row of a save that is not stored goes back, only while it still holds this
    // save's values: another save meanwhile keeps its own.
    const auto putRowBack = [&] {
        if (!rowWritten) return;
        rowWritten = false;
        bool kept = false;
        if (!WriteConfigRowIf(*rowDb, save.rowWanted, save.rowRead, kept) || !kept)
            LogPrint("[Ravlen] %s", "Строка config не возвращена к прежним значениям после отказа в сохранении настроек");
    };
    const bool applied = config.ApplyText(save.text, &why, [&](const CRegConfig::Snapshot& wanted, const CRegConfig::Snapshot& stored) {
        // Judged under the one apply at a time: nothing can store settings between this and the save.
        if (!save.readDigest.empty() && save.readDigest != StoredDigest(stored)) return std::string(kSettingsChangedSinceRead);
        const SqlSettings settings = SqlSettingsFrom(wanted);
        if (std::string problem = SqlSettingsProblem(settings); !problem.empty()) return problem;
        FaultPoint("config.check");   // a test holds the save while it is judged
        // Settings the server runs with now need no trial: another value's change must not wait
        // for a database that is down for a while.
        if (!SameSqlLogin(settings, SqlSettingsFrom(stored)) && !(loggedIn && SameSqlLogin(settings, *loggedIn))) {
            const SqlSettingsTrial trial = TrySqlSettings(settings);
            if (trial.outcome == SqlSettingsTrial::Outcome::NoDatabase)
                notice = Format("Базы данных еще нет (%s): создайте ее командой ravlmanager /update", DatabasePlace(settings).c_str());
            else if (trial.outcome == SqlSettingsTrial::Outcome::Refused)
                return ChangedLoginValues(wanted, stored) + ": база данных не принимает подключение (" + trial.reason + ")";
        }
        if (!save.withRow) return std::string();
        // The row of the database these settings name: its lock (on SQLite the database's write
        // lock) is held only from the write to its commit, here, before the store step: readers of
        // the settings in force wait for that step, never for a database. A database host that
        // goes silent meanwhile is cut after sql.connect_try, as a one-try connection's (SQLite,
        // with no host, keeps its own lock wait).
        SqlSettings rowSettings = AsTrial(settings);
        rowSettings.oneTry = BackendFromDriverName(FindSqlDriver(settings.driver)) != SqlBackend::Sqlite;
        rowDb = std::make_unique<ISqlDbLib>(rowSettings);
        bool kept = false;
        const bool written = rowDb->Connected() && rowDb->BeginTransaction() &&
                             WriteConfigRowIf(*rowDb, save.rowRead, save.rowWanted, kept);
        if (written && kept) {
            // Given up while judged: nothing is committed.
            if (stillWaited && !stillWaited()) {
                dropRow();
                return std::string(kRequesterGone);
            }
            FaultPoint("config.commit");   // a test holds the save at its commit
            if ((rowWritten = rowDb->Commit())) return std::string();
        }
        const std::string failure = rowDb->FailureText();
        dropRow();
        return written && !kept ? std::string(kSettingsChangedSinceRead) : "Строка config не записана: " + failure;
    }, [](const CRegConfig::Snapshot& values) {
        return BackendFromDriverName(FindSqlDriver(values[CRegConfig::SQLDriver])) == SqlBackend::Sqlite;
    }, [&] {
        // Its requester gave it up (the manager's Отмена) and was told what was in force then:
        // nothing of a save not stored by now is ever stored. A row committed meanwhile is put
        // back within this step, so that the requester, whose read of the settings waits for the
        // step, finds the row as the save leaves it.
        if (stillWaited && !stillWaited()) {
            putRowBack();
            return std::string(kRequesterGone);
        }
        FaultPoint("config.store");   // a test holds the save once it is decided
        return std::string();
    });
    if (!applied) putRowBack();
    return applied;
}

SettingsWrite WriteServerSettingsText(std::string_view text, std::string& why, std::string& notice) {
    SettingsSave save;
    save.text = std::string(text);
    return WriteSettingsSave(save, why, notice);
}

SettingsWrite WriteSettingsSave(const SettingsSave& save, std::string& why, std::string& notice,
                                const SqlSettings* loggedIn) {
    why.clear();
    notice.clear();
    // The stored values are what the text is judged against (a hidden password stands for the
    // stored one): a store this process cannot read is left to one that can.
    CRegConfig stored;
    if (!stored.Load()) return SettingsWrite::NotWritten;
    if (ApplySettingsSave(stored, save, why, notice, {}, loggedIn)) return SettingsWrite::Written;
    return why.empty() ? SettingsWrite::NotWritten : SettingsWrite::Refused;
}
