#include "server/control/control_commands.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "server/device/cash_reg.h"
#include "server/control/eq_enum.h"
#include "server/control/s_server_socket.h"
#include "server/sql/reload_request.h"
#include "server/sql/server_sql_flags.h"
#include "sql/settings_write.h"
#include "sql/sql_db_lib.h"
#include "server/device/sql_manager.h"

const char* const kHiddenPassword = CRegConfig::kHiddenPassword;

namespace {

const char* const kVersionMismatch = "Ошибка. Несоответствие версий";
const char* const kSaveFailed = "Ошибка сохранения конфигурации";
const char* const kUnknownCommand = "Неизвестная команда";
const char* const kBadFormat = "Неправильный формат команды";
const char* const kInfoFailed = "Ошибка получения информации об устройстве %s.";
const char* const kEqReadFailed = "Ошибка чтения оборудования %d из базы данных.";
const char* const kEqOtherServer = "Оборудование %d относится к другому серверу.";
constexpr size_t kLogChunk = 1000;
constexpr size_t kPasswordChars = 19;
constexpr size_t kInfoBuffer = 100;

struct Context {
    CSServerSocket& server;
    int connection;
    std::string args;   // the text after the command's name
    bool Ok(const std::string& text = std::string()) const { return server.SendOk(connection, text); }
    bool Error(const std::string& text) const { return server.SendError(connection, text); }
    // A device command's outcome: OK with its text, or the refusal or device error.
    bool Reply(const DeviceResult& r, const std::string& text = std::string()) const {
        return r ? Ok(text) : Error(r.error);
    }
};

// The numeric arguments of every command are read one way (common/strict_number.h): read as 0,
// a malformed number would reach device 0 or send an amount of nothing to a register.

// Refuses a command whose arguments are not what it takes; false, so that callers return at once.
bool Malformed(const Context& c) {
    c.Error(kBadFormat);
    return false;
}

// A whole number argument, or the refusal.
bool WholeArg(const Context& c, const std::string& text, long long& value, bool& overflow) {
    return ReadWhole(text, value, overflow) || Malformed(c);
}

bool SumArg(const Context& c, const std::string& text, double& value) { return ReadSum(text, value) || Malformed(c); }

// For a refusal that names the number: as the client wrote it, without its plus sign or leading zeros.
std::string NumberText(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    const size_t first = digits.find_first_not_of('0');
    digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    return (text[0] == '-' && digits != "0" ? "-" : "") + std::string(digits);
}

std::string Piece(const std::vector<std::string>& p, size_t i) { return i < p.size() ? p[i] : std::string(); }

// The eqId of a device command. A number that fits no eqId names no device: refused as unknown.
bool DeviceId(const Context& c, const std::string& text, int& eqId) {
    long long n = 0;
    bool overflow = false;
    if (!WholeArg(c, text, n, overflow)) return false;
    if (!overflow && n >= INT_MIN && n <= INT_MAX) {
        eqId = int(n);
        return true;
    }
    c.Error(CEqEnum::RefuseUnknown(NumberText(text)));
    return false;
}

// Device commands need the table; between the stop and the start of a reload there is none and
// the command is refused like one that arrives while the table is busy.
std::shared_ptr<CEqEnum> TableOrRefuse(const Context& c) {
    std::shared_ptr<CEqEnum> table = EqEnum();
    if (!table) c.Error(CEqEnum::kBusyText);
    return table;
}

// ---- configuration ---------------------------------------------------------------------------

void RefuseVersion(const Context& c) { c.Error(kVersionMismatch); }

void RefuseVersionSave(const Context& c) {
    WriteLog("[ServerSocket] Ошибка сохранения конфигурации. Несоответствие версий");
    c.Error(kVersionMismatch);
}

// The text form with a stored SQL password hidden: neither the wire nor a client's log sees it.
std::string ConfigTextForClient(const CRegConfig::Snapshot& values) {
    // One snapshot: a save running meanwhile must not give a text of two configurations.
    std::string text;
    for (int v = 0; v < int(CRegConfig::kStoredCount); ++v) {
        std::string value = values[v];
        if (v == CRegConfig::SQLServerPassword && !value.empty()) value = kHiddenPassword;
        text += (v ? "\t" : "") + value;
    }
    return text;
}

// What a client reads after giving a save up is what stays: a save past its last word is waited for.
void GetV32Config(const Context& c) { c.Ok(ConfigTextForClient(c.server.Config().SettledValues())); }

void SetV32Config(const Context& c) {
    // No text at all changes no setting and only asks for a reload: a manager that wrote the
    // config row after its settings were taken needs a reload that reads the row, and sending
    // back the settings it read a moment before would undo another workplace's save meanwhile.
    if (c.args.empty()) {
        SetReloadRequest();
        c.Ok();
        return;
    }
    std::string why, notice;
    // The settings page's save comes with the settings and the config row as it read them: both
    // are checked and the row written here, in the step that stores the settings (SettingsSave).
    // The hidden password given back means "unchanged" (for the same login only).
    // A client that gave the save up before it was stored (it reset the connection) has it dropped.
    SettingsSave save;
    const auto waited = [&c] { return c.server.ClientWaits(c.connection); };
    if (!ParseSettingsSave(c.args, save, why) || !ApplySettingsSave(c.server.Config(), save, why, notice, waited)) {
        // A value refused before saving is named; nothing was stored then.
        const std::string text = why.empty() ? std::string(kSaveFailed) : std::string(kSaveFailed) + ". " + why;
        LogClientCaused("[ServerSocket] " + text);
        c.Error(text);
        return;
    }
    // Stored for a database still to be made: its reload fails until then, and says so.
    if (!notice.empty()) WriteLog("[ServerSocket] " + notice);
    SetReloadRequest();
    c.Ok();
}

// ---- equipment table ---------------------------------------------------------------------------

enum class EquipmentRead { Found, Missing, Foreign, Failed };

// Reads the row of eqId when it is this server's. A row that is not there, or belongs to another
// server (which drives that device itself), is told apart from a database that cannot be read,
// so that a failure never removes a working device.
EquipmentRead ReadEquipmentRow(int eqId, EquipmentRecord& row) {
    CSqlManager sql;
    if (!sql.Connected()) return EquipmentRead::Failed;
    // One row whatever is there: no row and a failed fetch are never confused.
    sql.ClearSql();
    sql.AppendSql("SELECT COUNT(*), MIN(serverId) FROM equipment WHERE eqId = ?");
    sql.BindInt(eqId);
    SQLINTEGER count = -1, serverId = 0;
    SQLLEN countIndicator = 0, serverIndicator = 0;
    if (!sql.Execute()) return EquipmentRead::Failed;
    sql.BindColumn(1, SQL_C_LONG, sizeof count, &count, &countIndicator);
    sql.BindColumn(2, SQL_C_LONG, sizeof serverId, &serverId, &serverIndicator);
    bool fetched = sql.Fetch();
    sql.CloseCursor();
    if (!fetched || count < 0) return EquipmentRead::Failed;
    if (count == 0) return EquipmentRead::Missing;
    // The server start takes only rows WHERE serverId = ours: a NULL one is not ours either.
    if (serverIndicator == SQL_NULL_DATA || serverId != GetServerSqlFlags().serverId) return EquipmentRead::Foreign;
    switch (sql.GetEquipment(&row, eqId)) {
    case CSqlManager::RowRead::Row: break;
    // Gone between the count and the read.
    case CSqlManager::RowRead::End: return EquipmentRead::Missing;
    case CSqlManager::RowRead::Failed: return EquipmentRead::Failed;
    }
    // Read to the end so that the connection's cursor is closed (eqId is the key: one row).
    EquipmentRecord more;
    while (sql.GetEquipment(&more, eqId) == CSqlManager::RowRead::Row) {
    }
    return EquipmentRead::Found;
}

void EqUpdate(const Context& c) {
    int eqId = 0;
    if (!DeviceId(c, c.args, eqId)) return;
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (!table) return;
    // The row is read once this change's turn has come: a save of the row made while the change
    // before runs is what the device is made from.
    EquipmentRead read = EquipmentRead::Failed;
    const bool replaced = table->Replace(eqId, [&](EquipmentRecord& row) {
        read = ReadEquipmentRow(eqId, row);
        switch (read) {
        case EquipmentRead::Found: return CEqEnum::RowAtTurn::Make;
        // The device stays as it is: a database that cannot be read says nothing about the row.
        case EquipmentRead::Failed: return CEqEnum::RowAtTurn::Keep;
        default: return CEqEnum::RowAtTurn::Remove;
        }
    });
    if (!replaced) {
        c.Error(CEqEnum::kBusyText);
        return;
    }
    if (read == EquipmentRead::Failed) {
        const std::string text = Format(kEqReadFailed, eqId);
        LogPrint("[ServerSocket] %s", text.c_str());
        c.Error(text);
        return;
    }
    if (read == EquipmentRead::Foreign) {
        // Two servers driving one port or scale fight over it: the row's own server keeps it.
        const std::string text = Format(kEqOtherServer, eqId);
        LogPrint("[ServerSocket] %s", text.c_str());
        c.Error(text);
        return;
    }
    c.Ok();
}

// ---- log file ---------------------------------------------------------------------------------

// Reads the log the server writes (never a path from the configuration, which a client may
// have changed): its 8-bit form, chunk n of 1000 bytes, CRs turned into tabs.
void GetLogFile(const Context& c) {
    long long n = 0;
    bool overflow = false;
    if (!WholeArg(c, c.args, n, overflow)) return;
    const std::string path = LoggerPath();
    std::ifstream in;
    if (!path.empty()) in.open(Cp1251ToUtf8(path), std::ios::binary);
    if (path.empty() || !in) {
        c.Error("Ошибка открытия лог-файла");
        return;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        c.Error("Ошибка чтения лог-файла");
        return;
    }
    text = Utf8ToCp1251(text);
    // A chunk number past the end (however large) is the end of the log, never a wrapped offset.
    const bool pastEnd = overflow || n < 0 || size_t(n) > text.size() / kLogChunk;
    const size_t offset = pastEnd ? text.size() : size_t(n) * kLogChunk;
    std::string chunk = offset < text.size() ? text.substr(offset, kLogChunk) : std::string();
    chunk = chunk.substr(0, chunk.find('\0'));
    for (char& ch : chunk)
        if (ch == '\r') ch = '\t';
    c.Ok(chunk);
}

// ---- device commands --------------------------------------------------------------------------

void SendPluOrClients(const Context& c, bool plu) {
    const auto p = SplitControlArgs(c.args, true);
    int eqId = 0;
    if (!DeviceId(c, Piece(p, 0), eqId)) return;
    // Only 1 asks for the marked rows; any other number for all of them.
    long long flag = 0;
    bool overflow = false;
    if (p.size() > 1 && !WholeArg(c, p[1], flag, overflow)) return;
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (!table) return;
    const bool marked = flag == 1 && !overflow;
    c.Reply(plu ? table->SendPlu(eqId, marked, c.connection) : table->SendClients(eqId, marked, c.connection));
}

void SendPlu(const Context& c) { SendPluOrClients(c, true); }
void SendClient(const Context& c) { SendPluOrClients(c, false); }

void GetHistory(const Context& c) {
    int eqId = 0;
    if (!DeviceId(c, c.args, eqId)) return;
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (table) c.Reply(table->GetHistory(eqId, c.connection));
}

void PrintLabel(const Context& c) {
    int eqId = 0;
    if (!DeviceId(c, c.args, eqId)) return;
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (table) c.Reply(table->PrintLabels(eqId, c.connection));
}

void PrintTicket(const Context& c) {
    const auto p = SplitControlArgs(c.args, false);
    int eqId = 0;
    if (!DeviceId(c, Piece(p, 0), eqId)) return;
    // eqId, password and document type at least: without its type a receipt is neither sale nor
    // refund. The sums that are left out are 0 (a receipt printer uses none of them).
    if (p.size() < 3) {
        Malformed(c);
        return;
    }
    // The document type is one byte: a number that reads but no byte holds is the device's wrong
    // value, refused by the family before anything is sent (CEqEnum::PrintTicket).
    long long type = 0;
    bool overflow = false;
    if (!WholeArg(c, p[2], type, overflow)) return;
    if (overflow) type = LLONG_MAX;
    double sums[4] = {};
    for (size_t i = 0; i < 4 && 3 + i < p.size(); ++i)
        if (!SumArg(c, p[3 + i], sums[i])) return;
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (!table) return;
    int number = 0;
    std::string date, time;
    DeviceResult r = table->PrintTicket(eqId, p[1].substr(0, kPasswordChars), type, sums[0], sums[1],
                                        sums[2], sums[3], number, date, time, c.connection);
    c.Reply(r, Format("%d\t%s\t%s", number, date.c_str(), time.c_str()));
}

// The command every client polls: it reads the table without taking a share of it (unless the
// device must be held to be asked), and builds its reply without printf.
void GetInfo(const Context& c) {
    long long n = 0;
    bool overflow = false;
    if (!WholeArg(c, c.args, n, overflow)) return;
    const bool fits = !overflow && n >= INT_MIN && n <= INT_MAX;
    const int eqId = fits ? int(n) : 0;
    bool busy = true;
    std::shared_ptr<ICashReg> device = fits ? LookupCurrent(eqId, busy) : nullptr;
    if (!device) {
        const std::string number = NumberText(c.args);
        if (!fits || !busy) CEqEnum::RefuseUnknown(number);
        const std::string text = Format(kInfoFailed, number.c_str());
        LogClientCaused("[Ravlen] " + text);
        // A row the table refused: the reason follows, so that the manager's Тест shows it.
        const std::string reason = fits && !busy ? CurrentRowRefusal(eqId) : std::string();
        c.Error(reason.empty() ? text : text + " " + reason);
        return;
    }
    std::string info;
    int flag = 0;
    AskCurrentInfo(device, info, kInfoBuffer, flag);
    // As "%s": the info ends at its first zero byte.
    std::string reply = info.substr(0, info.find('\0'));
    reply += flag != 0 ? "\t1\t" : "\t0\t";
    if (CurrentTableHolds(eqId, device.get())) reply += device->GetName();
    c.Ok(reply);
}

void Service(const Context& c) {
    const size_t semicolon = c.args.find(';');
    if (semicolon == std::string::npos) {
        c.Error(kBadFormat);
        return;
    }
    int eqId = 0;
    if (!DeviceId(c, c.args.substr(0, semicolon), eqId)) return;
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (!table) return;
    std::string answer;
    DeviceResult r = table->Service(eqId, c.args.substr(semicolon + 1), answer, c.connection);
    c.Reply(r, answer);
}

void OpenCashier(const Context& c) {
    const auto p = SplitControlArgs(c.args, false);
    int eqId = 0;
    if (!DeviceId(c, Piece(p, 0), eqId)) return;
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (!table) return;
    c.Reply(table->OpenCashier(eqId, Piece(p, 1).substr(0, kPasswordChars), c.connection));
}

void CloseCashier(const Context& c) {
    int eqId = 0;
    if (!DeviceId(c, c.args, eqId)) return;
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (table) c.Reply(table->CloseCashier(eqId, c.connection));
}

struct Command {
    const char* prefix;
    void (*run)(const Context&);
};

// Matched by prefix, case-sensitively, in this order.
const Command kCommands[] = {
    {"GET_CONFIG", RefuseVersion},
    {"SET_CONFIG:", RefuseVersionSave},
    {"GET_V64CONFIG", RefuseVersion},
    {"GET_V32CONFIG", GetV32Config},
    {"SET_V64CONFIG:", RefuseVersionSave},
    {"SET_V32CONFIG:", SetV32Config},
    {"EQ_UPDATE:", EqUpdate},
    {"GET_LOGFILE:", GetLogFile},
    {"SEND_PLU:", SendPlu},
    {"SEND_CLIENT:", SendClient},
    {"GET_HISTORY:", GetHistory},
    {"PRINT_LABEL:", PrintLabel},
    {"PRINT_TICKET:", PrintTicket},
    {"GET_INFO:", GetInfo},
    {"SERVICE:", Service},
    {"OPEN_CASHIER:", OpenCashier},
    {"CLOSE_CASHIER:", CloseCashier},
};

const Command* FindCommand(const std::string& line) {
    for (const Command& cmd : kCommands)
        if (line.compare(0, std::string_view(cmd.prefix).size(), cmd.prefix) == 0) return &cmd;
    return nullptr;
}

}  // namespace

std::vector<std::string> SplitControlArgs(const std::string& text, bool skipEmpty) {
    std::vector<std::string> out;
    for (size_t pos = 0;;) {
        size_t tab = text.find('\t', pos);
        std::string piece = text.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
        if (!piece.empty() || !skipEmpty) out.push_back(std::move(piece));
        if (tab == std::string::npos) return out;
        pos = tab + 1;
    }
}

ControlCommandLine ParseControlLine(const std::string& line) {
    const Command* cmd = FindCommand(line);
    if (!cmd) return {};
    const std::string_view name(cmd->prefix);
    return {name, line.substr(name.size())};
}

void RunControlCommand(CSServerSocket& server, int connection, const std::string& line) {
    const Command* cmd = FindCommand(line);
    if (!cmd) {
        server.SendError(connection, kUnknownCommand);
        return;
    }
    cmd->run(Context{server, connection, line.substr(std::string_view(cmd->prefix).size())});
}
