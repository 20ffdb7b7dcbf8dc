#include "server/exchange/dbf_command.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <sys/stat.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "platform/folder_file.h"
#include "server/device/cash_reg.h"
#include "server/exchange/command_journal.h"
#include "server/exchange/dbf_manager.h"
#include "server/exchange/dbf_table_command.h"
#include "server/control/eq_enum.h"
#include "server/device/server_config.h"
#include "server/device/sql_manager.h"

namespace {

constexpr size_t kFileNameWidth = 259;
constexpr size_t kPasswordWidth = 10;
constexpr int kNoConnection = -1;

const char* const kEmptyRowId = "Пустой идентификатор команды. Поле RowId = 0 или пустое";

// What the fields rowId N(10) and commandId N(3) hold.
constexpr long kLowestRowId = -MaxOfDigits(9), kHighestRowId = MaxOfDigits(10);
constexpr long kLowestCommand = -MaxOfDigits(2), kHighestCommand = MaxOfDigits(3);
const char* const kNoSqlManager = "Ошибка инициализации SQLManager";

std::vector<DbfField> CommandFields() {
    return {{"rowId", 'N', 10, 0},    {"serverId", 'N', 3, 0},  {"eqId", 'N', 10, 0}, {"password", 'C', 10, 0},
            {"commandId", 'N', 3, 0}, {"fileName", 'C', 250, 0}, {"flag", 'N', 1, 0},  {"info", 'C', 250, 0}};
}

std::string TrimmedText(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// A folder part that stays under the command folder: relative, without a drive and without "..".
bool StaysInside(const std::string& dir) {
    if (!dir.empty() && dir.front() == '/') return false;
    if (dir.find(':') != std::string::npos) return false;
    size_t start = 0;
    while (start <= dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        if (dir.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// Device commands go through the equipment table; rows without a data file or a table command
// (and unknown numbers) need neither.
bool IsDeviceCommand(long c) {
    switch (c) {
    case 80: case 81: case 82: case 86: case 87: case 88: case 90: case 100: case 101: case 102: case 103:
    case 105: case 109: case 110: case 111: case 180: case 190: case 200: case 210:
        return true;
    default:
        return false;
    }
}

bool UsesDataFile(long c) {
    if (c == 31 || c == 34 || c == 35 || c == 61) return false;
    return CDBFTableCommand::IsTableCommand(c) || (c >= 80 && c <= 89) || c == 100 || c == 105 || c == 200;
}

// Amounts compared in whole kopecks, cut toward zero (a hair added so that 0.29 stays 29).
long long Kopecks(double amount) { return (long long)std::trunc(amount * 100.0 + (amount < 0 ? -1e-6 : 1e-6)); }

// Numbers of a row compared as read (no cast: a field may hold any number, 1.5 is no 1).
bool Holds(const CDbfRow& r, const char* field, double value) {
    return !r.IsNull(field) && r.Number(field) == value;
}

// The rows of this server left to carry out (new) or cut off (running).
DbfFilter PendingRows(int serverId) {
    return [serverId](const CDbfRow& r) {
        if (!Holds(r, "serverId", serverId)) return false;
        return Holds(r, "flag", 0) || Holds(r, "flag", 2);
    };
}

// Rows of this server with one rowId (rowId 0 also takes the rows without one).
DbfFilter RowOf(double rowId, int serverId) {
    return [rowId, serverId](const CDbfRow& r) {
        if (!Holds(r, "serverId", serverId)) return false;
        if (rowId == 0) return r.IsNull("rowId") || r.Number("rowId") == 0;
        return Holds(r, "rowId", rowId);
    };
}

std::vector<DbfAssign> Outcome(int flag, const std::string& info) {
    return {{"flag", double(flag)}, {"info", info.empty() ? DbfValue{} : DbfValue{info}}};
}

// Writes flag and info into the row, locking only its record: other programs may hold other
// rows meanwhile. When the record no longer holds the row (the file was rewritten), the row is
// looked for in the whole file. changed: whether the row was found.
bool SetOutcome(CDBFManager& commands, const CDBFCommand::Row& row, int serverId, int flag, const std::string& info,
                bool* changed = nullptr) {
    long n = 0;
    if (!commands.UpdateRecord("command", row.record, RowOf(row.rowId, serverId), Outcome(flag, info), &n))
        return false;
    if (n == 0 && !commands.Update("command", RowOf(row.rowId, serverId), Outcome(flag, info), &n)) return false;
    if (changed) *changed = n != 0;
    return true;
}

// An info text as the row's C(250) field takes it: no single quotes, one line, cut.
std::string RowInfo(std::string info) {
    ReplaceQuotes(info);
    // A database's DETAIL lines, a file name as written: line breaks and tabs become spaces.
    for (char& c : info)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    return std::string(CutTo(info, CDBFCommand::kInfoSize - 1));
}

// The info of a command whose data file stays because it is no longer the file that was read.
std::string WithKeptFileNote(const std::string& info, const DbfDataFile& file) {
    const std::string note =
        Format("Файл \"%s.dbf\" изменён во время выполнения команды и не удалён", file.table.c_str());
    return RowInfo(info.empty() ? note : info + ". " + note);
}

bool SameFile(const std::string& a8, const std::string& b8) {
    struct stat x {}, y {};
    return ::lstat(Cp1251ToUtf8(a8).c_str(), &x) == 0 && ::lstat(Cp1251ToUtf8(b8).c_str(), &y) == 0 &&
           x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The file a table name finds in a folder (case aside, as the folder's tables are found), 8-bit.
std::string TableFile(const std::string& folder8, const std::string& table) {
    return Utf8ToCp1251(CDbfFolder(Cp1251ToUtf8(folder8), 1251).TablePath(table));
}

}  // namespace

DbfDataFile ResolveDataFile(const std::string& fileName, const std::string& commandFolder) {
    std::string name = fileName;
    for (char& c : name)
        if (c == '\\') c = '/';
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = base.rfind('.');
    DbfDataFile file;
    file.table = dot == std::string::npos ? base : base.substr(0, dot);
    file.inside = StaysInside(dir) && base != "..";
    file.folder = WithSlash(commandFolder);
    if (file.inside) file.folder += dir, file.subfolder = dir;
    file.path = file.folder + file.table + ".dbf";
    return file;
}

void OpenDataFolder(DbfDataFile& file, const std::string& commandFolder) {
    if (!file.inside || file.subfolder.empty()) return;
    UniqueFd folder = OpenFolderInside(Cp1251ToUtf8(commandFolder), Cp1251ToUtf8(file.subfolder));
    if (!folder.Valid()) {
        // A link or a file on the way; a missing folder stays a folder that cannot be used.
        if (errno != ENOENT) file.inside = false;
        return;
    }
    file.opened = std::make_shared<UniqueFd>(std::move(folder));
    file.folder = OpenedFolderPath(*file.opened) + "/";
    file.path = file.folder + file.table + ".dbf";
}

void MarkCommandTable(DbfDataFile& file, const std::string& commandFolder) {
    if (!file.inside || file.table.empty()) return;
    // Its own name in the command folder, whatever the case, also before command.dbf exists.
    if (EqualsNoCase1251(file.table, "command") && SameFile(file.folder, WithSlash(commandFolder))) {
        file.commandTable = true;
        return;
    }
    // Another name (a hard link) of the command table.
    const std::string data = TableFile(file.folder, file.table), commands = TableFile(commandFolder, "command");
    file.commandTable = !data.empty() && !commands.empty() && SameFile(data, commands);
}

bool EnsureCommandFile(const std::string& folder) {
    CDBFManager commands(folder);
    if (!commands.IsConnected()) return false;
    const CDbfFolder files(Cp1251ToUtf8(folder), 1251);
    // Whatever sits there (a link or a FIFO too) is the command table: reading it tells what it is.
    struct stat st {};
    if (::lstat(files.TablePath("command").c_str(), &st) == 0) return true;
    std::vector<DbfField> fields = CommandFields();
    // Only as a new file: an outside program that made the table since the look above has its
    // rows in it, and a replaced table would lose them unseen.
    if (CreateDbfFile(WithSlash(folder) + "command.dbf", fields, 0, true)) return true;
    return ::lstat(files.TablePath("command").c_str(), &st) == 0;
}

CDBFCommand::~CDBFCommand() {
    if (!m_pending) return;
    try {
        RetryPending(m_pending->folder);
    } catch (...) {
        // The stop goes on; the next start answers the row from its record.
    }
}

void CDBFCommand::Run(const std::string& folder) {
    const CRegConfig* config = ServerConfig();
    if (!config) return;
    // Nothing new before the last outcome is in its row.
    if (m_pending && !RetryPending(folder)) return;
    const int serverId = config->ServerNumber();
    m_info.clear();
    CDBFManager commands(folder);
    commands.SetGrowing(true);
    const DbfFilter pending = PendingRows(serverId);
    if (!m_watch || m_watchServer != serverId || m_watchFolder != folder) {
        m_watch = std::make_unique<CDbfWatch>(std::vector<std::string>{"rowId", "serverId", "flag"}, pending, "rowId");
        m_watchServer = serverId;
        m_watchFolder = folder;
    }
    // A command table that cannot be read (a link, a FIFO, a broken file) is a failure met at
    // every poll: logged when it begins, once a minute while it lasts, and when it ends.
    commands.SetQuiet(true);
    bool found = false;
    const bool read = commands.Refresh(*m_watch, "command") && FirstPending(commands, pending, found);
    if (read)
        m_tableFailure.Succeeded(Format("[DBFCommand] Таблица command в папке '%s' снова читается", folder.c_str()));
    else
        m_tableFailure.Failed(commands.LastErrorLine());
    commands.SetQuiet(false);
    if (!found) return;
    Row row;
    // The row's numbers as the strict reader takes them: one that does not read refuses the row,
    // told once below rather than by the reads.
    commands.SetQuiet(true);
    std::string misread;   // the first number of the row that does not read or does not fit
    auto whole = [&](const char* name, long& out, long lowest, long highest) {
        if (const int column = commands.FindColumn(name);
            column && !commands.GetData(column, out, lowest, highest) && misread.empty())
            misread = commands.LastError();
    };
    DbfValue rowIdRead;
    if (const int column = commands.FindColumn("rowId")) {
        // As the file holds it, for a refusal that names it.
        row.rowIdText = TrimmedText(commands.Row().RawText(size_t(column - 1)));
        rowIdRead = commands.Row().At(size_t(column - 1));
        row.rowIdWhole = commands.GetData(column, row.rowId, kLowestRowId, kHighestRowId);
    }
    whole("commandId", row.commandId, kLowestCommand, kHighestCommand);
    whole("flag", row.flag, LONG_MIN, LONG_MAX);
    whole("eqId", row.eqId, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    commands.SetQuiet(false);
    commands.GetDataByName("fileName", row.fileName, kFileNameWidth + 1);
    commands.GetDataByName("password", row.password, kPasswordWidth + 1);
    row.record = commands.Row().Record();
    commands.CloseCursor();

    // A key that is no whole number names no row: refused in its own record, nothing carried out.
    if (!row.rowIdWhole) {
        const std::string info = RowInfo("Неверный идентификатор команды. Поле RowId = " + row.rowIdText);
        commands.UpdateRecord("command", row.record,
                              [rowIdRead, serverId](const CDbfRow& r) {
                                  return Holds(r, "serverId", serverId) && r.Get("rowId") == rowIdRead;
                              },
                              Outcome(9, info));
        LogRefused(row, info);
        return;
    }
    if (row.flag == 2) {
        Resume(commands, row, serverId, folder);
        return;
    }
    if (row.rowId == 0) {
        // In its own record: a row of letters reads as empty too, and has its own refusal.
        commands.UpdateRecord("command", row.record, RowOf(0, serverId), Outcome(9, kEmptyRowId));
        if (m_log) LogRow(row, "Ошибка:", "Поле RowId = 0");
        return;
    }
    // A command number or device that does not read would be another command or device: none is
    // carried out. A row that cannot be told so now is taken again at the next poll.
    if (!misread.empty()) {
        const std::string info = RowInfo(misread);
        if (SetOutcome(commands, row, serverId, 9, info)) LogRefused(row, info);
        return;
    }

    DbfDataFile file = ResolveDataFile(row.fileName, folder);
    OpenDataFolder(file, folder);
    MarkCommandTable(file, folder);
    // The database tells whether the row was carried out already, so it comes first.
    CSqlManager sql;
    if (!sql.IsConnected()) {
        if (SetOutcome(commands, row, serverId, 9, kNoSqlManager) && m_log) LogRow(row, "Ошибка:", kNoSqlManager);
        return;
    }
    CCommandJournal journal(sql, serverId);
    for (const auto& [server, id] : std::exchange(m_forget, {})) CCommandJournal(sql, server).Forget(id);
    std::optional<CommandDone> done;
    const bool known = journal.Find(row.rowId, done);
    // Sent again with the very data file that was loaded: answered as it ended, not loaded twice.
    DbfFileStamp now;
    if (known && done && done->flag == 1 && done->commandId == row.commandId && done->fileName == row.fileName &&
        UsesDataFile(row.commandId) && file.Usable() && !done->fileStamp.empty() &&
        DbfFileStampOf(Cp1251ToUtf8(TableFile(file.folder, file.table)), now) && now.Text() == done->fileStamp) {
        Answer(commands, sql, row, serverId, folder, *done);
        return;
    }
    // A record left of an earlier row of this rowId would answer this one if it were cut off.
    if (!known || !journal.Forget(row.rowId)) {
        const std::string info = RowInfo(LastSqlError());
        if (SetOutcome(commands, row, serverId, 9, info) && m_log) LogRow(row, "Ошибка:", info);
        return;
    }
    // Taken; a row that cannot be marked (another program holds it) is tried again next time,
    // and a row gone meanwhile is not carried out.
    bool taken = false;
    if (!SetOutcome(commands, row, serverId, 2, std::string(), &taken) || !taken) return;

    // For reading the file: the one an export finds is replaced whole, never written through
    // (it may be another name of a file elsewhere).
    if (file.Usable() && CDBFTableCommand::DeletesDataFile(row.commandId))
        SetDbfCodePage(file.path, ConfiguredDbfCodePage().value_or(0));
    m_pending = Pending{};
    m_pending->folder = folder;
    m_pending->serverId = serverId;
    m_pending->row = row;
    const std::string dataFolder = file.inside ? file.folder : folder;
    CDBFManager data(dataFolder);
    bool executed = false, dropFile = false, recorded = false;
    m_refusedFile = false;
    if (!data.IsConnected()) {
        m_info = "Ошибка инициализации DBFManager";
    } else {
        executed = true;
        m_pending->ok = Execute(row, file, data, sql, journal, dropFile, recorded);
    }
    m_info = RowInfo(m_info);
    // Work without a transaction of its own (a device, an export) is recorded right after it. A
    // table command that failed has left nothing done: no record, whose write would only meet the
    // failure again (a full disk) and log it twice; a stop before the row is told says "interrupted".
    if (executed && !recorded && (m_pending->ok || !CDBFTableCommand::IsTableCommand(row.commandId))) {
        const std::optional<DbfFileStamp> read = data.ReadStamp(file.table);
        recorded = journal.Write(row.rowId, {row.commandId, row.fileName, read ? read->Text() : std::string(),
                                             m_pending->ok ? 1 : 9, m_info});
    }
    m_pending->recorded = recorded;
    if (m_pending->ok && dropFile) DropWhenUnchanged(file, dataFolder, data.ReadStamp(file.table));
    m_pending->info = m_info;
    // A data file refused for a value is told whatever DBFCommandLog says, once, with its row.
    if (executed && !m_pending->ok && m_refusedFile)
        LogRefusedFile(row, folder, m_info);
    else if (m_log && executed)
        LogRow(row, m_pending->ok ? "OK" : "Ошибка:", m_info);
    Finish(commands, &sql);
}

// The rows a watch took are as they were when it read them: the first that still is pending
// when read again is the one (a row carried out since comes again only after the next reading).
bool CDBFCommand::FirstPending(CDBFManager& commands, const DbfFilter& pending, bool& found) {
    found = false;
    for (const CDbfRow& row : m_watch->Rows()) {
        if (!commands.SelectRecord("command", row.Record(), pending)) return false;
        if (commands.Fetch()) {
            found = true;
            return true;
        }
        const bool failed = commands.FetchFailed();
        commands.CloseCursor();
        if (failed) return false;
    }
    return true;
}

void CDBFCommand::DropWhenUnchanged(const DbfDataFile& file, const std::string& dataFolder,
                                    const std::optional<DbfFileStamp>& read) {
    DbfFileStamp now;
    if (!DbfFileStampOf(Cp1251ToUtf8(TableFile(file.folder, file.table)), now)) return;   // gone already
    if (!read || now != *read) {
        m_info = WithKeptFileNote(m_info, file);
        return;
    }
    m_pending->dataFolder = dataFolder;
    m_pending->dataTable = file.table;
    m_pending->dataStamp = read;
    m_pending->dataFolderHandle = file.opened;
}

void CDBFCommand::Resume(CDBFManager& commands, const Row& row, int serverId, const std::string& folder) {
    if (row.rowId != 0) {
        CSqlManager sql;
        // Without the database nobody can tell whether the row was done: asked again next time.
        if (!sql.IsConnected()) return;
        CCommandJournal journal(sql, serverId);
        std::optional<CommandDone> done;
        // Nor while its record cannot be read: "interrupted" would have a done row sent again.
        const bool read = journal.Find(row.rowId, done);
        if (!read) {
            m_recordFailure.Failed(Format("[DBFCommand] Запись о выполнении команды rowId = %ld не прочитана: %s",
                                          row.rowId, LastSqlError().c_str()));
            return;
        }
        m_recordFailure.Succeeded("[DBFCommand] Записи о выполнении команд снова читаются");
        if (done && done->commandId == row.commandId && done->fileName == row.fileName) {
            Answer(commands, sql, row, serverId, folder, *done);
            return;
        }
    }
    SetOutcome(commands, row, serverId, 9, kInterruptedText);
    if (m_log) LogRow(row, "Ошибка:", kInterruptedText);
}

void CDBFCommand::Answer(CDBFManager& commands, CSqlManager& sql, const Row& row, int serverId,
                         const std::string& folder, const CommandDone& done) {
    m_info = RowInfo(done.info);
    m_pending = Pending{};
    m_pending->folder = folder;
    m_pending->serverId = serverId;
    m_pending->row = row;
    m_pending->ok = done.flag == 1;
    m_pending->recorded = true;
    if (m_pending->ok && CDBFTableCommand::DeletesDataFile(row.commandId)) {
        DbfDataFile file = ResolveDataFile(row.fileName, folder);
        OpenDataFolder(file, folder);
        DbfFileStamp now;
        const bool same = file.inside && DbfFileStampOf(Cp1251ToUtf8(TableFile(file.folder, file.table)), now) &&
                          now.Text() == done.fileStamp;
        DropWhenUnchanged(file, file.inside ? file.folder : folder, same ? std::optional(now) : std::nullopt);
    }
    m_pending->info = m_info;
    if (m_log) LogRow(row, m_pending->ok ? "OK" : "Ошибка:", m_info);
    Finish(commands, &sql);
}

bool CDBFCommand::RetryPending(const std::string& folder) {
    if (m_pending->folder != folder) {
        LogPrint("[DBFCommand] Результат команды rowId = %ld не записан: папка команд сменилась", m_pending->row.rowId);
        m_pending.reset();
        return true;
    }
    CDBFManager commands(folder);
    commands.SetGrowing(true);
    return commands.IsConnected() && Finish(commands, nullptr);
}

bool CDBFCommand::Finish(CDBFManager& commands, CSqlManager* sql) {
    Pending& p = *m_pending;
    if (!SetOutcome(commands, p.row, p.serverId, p.ok ? 1 : 9, p.info)) {
        // The command is done: it is never carried out again, and its data file stays until
        // the row tells the outside program so.
        if (!p.reported)
            LogPrint("[DBFCommand] Результат команды rowId = %ld не записан: %s. Запись будет повторена",
                     p.row.rowId, commands.LastError().c_str());
        p.reported = true;
        return false;
    }
    if (p.reported) LogPrint("[DBFCommand] Результат команды rowId = %ld записан", p.row.rowId);
    if (!p.dataTable.empty()) {
        // Replaced or written since it was read: the new file is the outside program's, unread.
        CDBFManager data(p.dataFolder);
        data.DropTable(p.dataTable, p.dataStamp ? &*p.dataStamp : nullptr);
    }
    if (p.recorded) {
        if (sql) CCommandJournal(*sql, p.serverId).Forget(p.row.rowId);
        else m_forget.emplace_back(p.serverId, p.row.rowId);
    }
    m_pending.reset();
    return true;
}

bool CDBFCommand::Execute(const Row& row, const DbfDataFile& file, CDBFManager& data, CSqlManager& sql,
                          CCommandJournal& journal, bool& dropFile, bool& recorded) {
    const long c = row.commandId;
    if (!CDBFTableCommand::IsTableCommand(c) && !IsDeviceCommand(c)) return true;
    // Refused before anything is read or made: an export without a name would leave a stray
    // ".dbf", and command.dbf as a data file would be read as goods or overwritten.
    if (UsesDataFile(c) && !file.Usable()) {
        m_info = Format("Недопустимое имя файла '%s'", row.fileName.c_str());
        return false;
    }
    dropFile = CDBFTableCommand::DeletesDataFile(c);
    const int serverId = ServerConfig() ? ServerConfig()->ServerNumber() : 0;
    CDBFTableCommand table(data, file, sql, row.eqId, serverId);
    // Whichever way the command ends, whether its data file was refused for a value of it.
    struct Refusal {
        const CDBFTableCommand& table;
        bool& refused;
        ~Refusal() { refused = refused || table.Refused(); }
    } refusal{table, m_refusedFile};
    if (CDBFTableCommand::IsTableCommand(c)) {
        // Recorded inside the command's transaction: committed, it is done, whatever follows.
        table.SetRecord([&] {
            const std::optional<DbfFileStamp> read = data.ReadStamp(file.table);
            return journal.Write(row.rowId, {c, row.fileName, read ? read->Text() : std::string(), 1,
                                             RowInfo(table.Info())});
        });
        const bool ok = table.Run(c);
        m_info = table.Info();
        recorded = table.Recorded();
        return ok;
    }
    if ((c >= 80 && c <= 82) || (c >= 86 && c <= 88)) {
        // A list that failed to store left nothing of the file behind: there is nothing new to load.
        if (!table.StoreDeviceList(c)) {
            m_info = table.Info();
            return false;
        }
        const bool markedOnly = c != 80 && c != 86;
        std::shared_ptr<CEqEnum> eq = EqEnum();
        const bool loaded = eq && (c <= 82 ? bool(eq->SendPlu(int(row.eqId), markedOnly, kNoConnection))
                                           : bool(eq->SendClients(int(row.eqId), markedOnly, kNoConnection)));
        return loaded || DeviceFailed(row.eqId);
    }
    if (c == 200) {
        if (!table.StoreLabels()) {
            m_info = table.Info();
            return false;
        }
        std::shared_ptr<CEqEnum> eq = EqEnum();
        return (eq && eq->PrintLabels(int(row.eqId), kNoConnection)) || DeviceFailed(row.eqId);
    }
    if (c == 100 || c == 105) return Receipt(row, file, data, sql);
    return DeviceCommand(row, file);
}

bool CDBFCommand::DeviceCommand(const Row& row, const DbfDataFile& file) {
    const int eqId = int(row.eqId);
    switch (row.commandId) {
    case 101: return Service(row, "REPEAT_TICKET:%s", 50, row.password);
    case 102: return Service(row, "CASH_IN:%1s\t%s", 200, row.password, row.fileName);
    case 103: return Service(row, "CASH_OUT:%1s\t%s", 200, row.password, row.fileName);
    case 109: return Service(row, "OPEN_DRAWER:%s", 50, row.password);
    case 180: return Service(row, "X_REPORT:%1s\t%s", 50, row.password, row.fileName);
    case 190: return Service(row, "Z_REPORT:%1s\t%s", 50, row.password, file.table);
    case 210: return Service(row, "SEND_TODISPLAY:%s", 300, row.fileName);
    default: break;
    }
    std::shared_ptr<CEqEnum> eq = EqEnum();
    bool ok = false;
    if (eq && row.commandId == 90) ok = bool(eq->GetHistory(eqId, kNoConnection));
    if (eq && row.commandId == 110) ok = bool(eq->OpenCashier(eqId, row.password, kNoConnection));
    if (eq && row.commandId == 111) ok = bool(eq->CloseCashier(eqId, kNoConnection));
    return ok || DeviceFailed(row.eqId);
}

bool CDBFCommand::Service(const Row& row, const char* format, size_t size, const std::string& first,
                          const std::string& second) {
    std::string text;
    // A text that does not fit its buffer goes to the device empty (logged by the formatting).
    // Formats with one place leave the second text unused.
    FormatBounded(text, size, format, first.c_str(), second.c_str());
    std::shared_ptr<CEqEnum> eq = EqEnum();
    std::string answer;
    return (eq && eq->Service(int(row.eqId), text, answer, kNoConnection)) || DeviceFailed(row.eqId);
}

bool CDBFCommand::Receipt(const Row& row, const DbfDataFile& file, CDBFManager& data, CSqlManager& sql) {
    const int serverId = ServerConfig() ? ServerConfig()->ServerNumber() : 0;
    CDBFTableCommand table(data, file, sql, row.eqId, serverId);
    double total = 0, pay[4] = {0, 0, 0, 0};
    if (!table.StoreReceipt(total, pay)) {
        m_info = table.Info();
        m_refusedFile = table.Refused();
        return false;
    }
    double cash = pay[0];
    if (Kopecks(pay[0]) + Kopecks(pay[1]) + Kopecks(pay[2]) + Kopecks(pay[3]) < Kopecks(total))
        cash = total - pay[1] - pay[2] - pay[3];
    std::shared_ptr<CEqEnum> eq = EqEnum();
    int number = 0;
    std::string date, time;
    const uint8_t type = row.commandId == 105 ? 1 : 0;
    if (!eq || !eq->PrintTicket(int(row.eqId), row.password, type, cash, pay[1], pay[2], pay[3], number, date, time,
                                kNoConnection))
        return DeviceFailed(row.eqId);
    m_info = Format("Чек: %u, Дата: %s, Время: %s", unsigned(number), date.c_str(), time.c_str());
    return true;
}

bool CDBFCommand::DeviceFailed(long eqId) {
    std::shared_ptr<CEqEnum> eq = EqEnum();
    if (!eq) {
        m_info = CEqEnum::kBusyText;
        return false;
    }
    // Refused because another command runs on the device: say so rather than the device's last error.
    std::shared_ptr<ICashReg> device = eq->Lookup(int(eqId));
    if (device && device->connection != kNoConnection)
        m_info = Format("Оборудование %ld занято другим процессом.", eqId);
    else
        m_info = eq->GetStateText(int(eqId));
    return false;
}

void CDBFCommand::LogRefusedFile(const Row& row, const std::string& folder, const std::string& info) const {
    // The file under the command folder, as the server forms its name from the row's fileName.
    LogPrint("[DBFCommand] Команда rowId = %ld (commandId = %ld, файл '%s') не выполнена: %s", row.rowId, row.commandId,
             ResolveDataFile(row.fileName, folder).path.c_str(), info.c_str());
}

void CDBFCommand::LogRefused(const Row& row, const std::string& info) const {
    LogPrint("[DBFCommand] Команда rowId = %s не выполнена: %s", row.rowIdText.c_str(), info.c_str());
}

void CDBFCommand::LogRow(const Row& row, const char* outcome, const std::string& info) const {
    // A cashier's password stays out of the log.
    const char* password = row.password.empty() ? "" : "***";
    LogPrint("[DBFCommand] commandId = %ld, fileName = '%s', eqId = %ld, password = '%s'. %s %s", row.commandId,
             row.fileName.c_str(), row.eqId, password, outcome, info.c_str());
}
