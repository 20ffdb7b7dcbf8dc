#include "server/exchange/dbf_command.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <sys/stat.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "platform/folder_file.h"
#include "server/device/cash_reg.h"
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

std::vector<DbfField> CommandFields() {
    return {{"rowId", 'N', 10, 0},    {"serverId", 'N', 3, 0},  {"eqId", 'N', 10, 0}, {"password", 'C', 10, 0},
            {"commandId", 'N', 3, 0}, {"fileName", 'C', 250, 0}, {"flag", 'N', 1, 0},  {"info", 'C', 250, 0}};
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

// Numbers of a row compared as read (no cast: a field may hold any number).
bool Holds(const CDbfRow& r, const char* field, long value) {
    return !r.IsNull(field) && std::trunc(r.Number(field)) == double(value);
}

// Rows of this server with one rowId (rowId 0 also takes the rows without one).
DbfFilter RowOf(long rowId, int serverId) {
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

bool EnsureCommandFile(const std::string& folder) {
    CDBFManager commands(folder);
    if (!commands.IsConnected()) return false;
    const CDbfFolder files(Cp1251ToUtf8(folder), 1251);
    struct stat st {};
    if (::stat(files.TablePath("command").c_str(), &st) == 0) return true;
    std::vector<DbfField> fields = CommandFields();
    return CreateDbfFile(WithSlash(folder) + "command.dbf", fields, 0);
}

CDBFCommand::~CDBFCommand() {
    if (!m_pending) return;
    try {
        RetryPending(m_pending->folder);
    } catch (...) {
        // The stop goes on; the next start marks the row interrupted.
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
    const DbfFilter pending = [serverId](const CDbfRow& r) {
        if (!Holds(r, "serverId", serverId)) return false;
        return Holds(r, "flag", 0) || Holds(r, "flag", 2);
    };
    if (!commands.Select("command", pending, "rowId")) return;
    if (!commands.Fetch()) {
        commands.CloseCursor();
        return;
    }
    Row row;
    commands.GetDataByName("rowId", row.rowId);
    commands.GetDataByName("commandId", row.commandId);
    commands.GetDataByName("fileName", row.fileName, kFileNameWidth + 1);
    commands.GetDataByName("flag", row.flag);
    commands.GetDataByName("eqId", row.eqId);
    commands.GetDataByName("password", row.password, kPasswordWidth + 1);
    row.record = commands.Row().Record();
    commands.CloseCursor();

    if (row.flag == 2) {
        SetOutcome(commands, row, serverId, 9, kInterruptedText);
        if (m_log) LogRow(row, "Ошибка:", kInterruptedText);
        return;
    }
    if (row.rowId == 0) {
        commands.Update("command", RowOf(0, serverId), Outcome(9, kEmptyRowId));
        if (m_log) LogRow(row, "Ошибка:", "Поле RowId = 0");
        return;
    }
    // Taken; a row that cannot be marked (another program holds it) is tried again next time,
    // and a row gone meanwhile is not carried out.
    bool taken = false;
    if (!SetOutcome(commands, row, serverId, 2, std::string(), &taken) || !taken) return;

    DbfDataFile file = ResolveDataFile(row.fileName, folder);
    OpenDataFolder(file, folder);
    if (file.inside) SetDbfCodePage(file.path, ConfiguredDbfCodePage().value_or(0));
    m_pending = Pending{folder, serverId, row, false, {}, {}, {}, false};
    const std::string dataFolder = file.inside ? file.folder : folder;
    CDBFManager data(dataFolder);
    bool executed = false;
    if (!data.IsConnected()) {
        m_info = "Ошибка инициализации DBFManager";
    } else if (CSqlManager sql; sql.status != 0) {
        m_info = "Ошибка инициализации SQLManager";
    } else {
        bool dropFile = false;
        executed = true;
        m_pending->ok = Execute(row, file, data, sql, dropFile);
        if (m_pending->ok && dropFile) {
            m_pending->dataFolder = dataFolder;
            m_pending->dataTable = file.table;
            m_pending->dataFolderHandle = file.opened;
        }
    }
    ReplaceQuotes(m_info);
    // One line in a C field: line breaks and tabs of a message (a database's DETAIL lines, a
    // file name as written) become spaces.
    for (char& c : m_info)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    m_info = std::string(CutTo(m_info, kInfoSize - 1));
    m_pending->info = m_info;
    if (m_log && executed) LogRow(row, m_pending->ok ? "OK" : "Ошибка:", m_info);
    Finish(commands);
}

bool CDBFCommand::RetryPending(const std::string& folder) {
    if (m_pending->folder != folder) {
        LogPrint("[DBFCommand] Результат команды rowId = %ld не записан: папка команд сменилась", m_pending->row.rowId);
        m_pending.reset();
        return true;
    }
    CDBFManager commands(folder);
    return commands.IsConnected() && Finish(commands);
}

bool CDBFCommand::Finish(CDBFManager& commands) {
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
        CDBFManager data(p.dataFolder);
        data.DropTable(p.dataTable);
    }
    m_pending.reset();
    return true;
}

bool CDBFCommand::Execute(const Row& row, const DbfDataFile& file, CDBFManager& data, CSqlManager& sql,
                          bool& dropFile) {
    const long c = row.commandId;
    if (!CDBFTableCommand::IsTableCommand(c) && !IsDeviceCommand(c)) return true;
    if (UsesDataFile(c) && !file.inside) {
        m_info = Format("Недопустимое имя файла '%s'", row.fileName.c_str());
        return false;
    }
    // eqId is read as a wider number than a device's: one that does not fit is no device (cut
    // down it would name another one).
    if (IsDeviceCommand(c) &&
        (row.eqId < std::numeric_limits<int>::min() || row.eqId > std::numeric_limits<int>::max())) {
        m_info = "Оборудование неизвестно.";
        return false;
    }
    dropFile = CDBFTableCommand::DeletesDataFile(c);
    const int serverId = ServerConfig() ? ServerConfig()->ServerNumber() : 0;
    CDBFTableCommand table(data, file, sql, row.eqId, serverId);
    if (CDBFTableCommand::IsTableCommand(c)) {
        const bool ok = table.Run(c);
        m_info = table.Info();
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

void CDBFCommand::LogRow(const Row& row, const char* outcome, const std::string& info) const {
    // A cashier's password stays out of the log.
    const char* password = row.password.empty() ? "" : "***";
    LogPrint("[DBFCommand] commandId = %ld, fileName = '%s', eqId = %ld, password = '%s'. %s %s", row.commandId,
             row.fileName.c_str(), row.eqId, password, outcome, info.c_str());
}
