#include "server/control/control_commands.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "server/device/cash_reg.h"
#include "server/control/eq_enum.h"
#include "server/control/s_server_socket.h"
#include "server/sql/reload_request.h"
#include "sql/sql_db_lib.h"
#include "server/device/sql_manager.h"

const char* const kHiddenPassword = "********";

namespace {

const char* const kVersionMismatch = "Ошибка. Несоответствие версий";
const char* const kSaveFailed = "Ошибка сохранения конфигурации";
const char* const kUnknownCommand = "Неизвестная команда";
const char* const kBadFormat = "Неправильный формат команды";
const char* const kInfoFailed = "Ошибка получения информации об устройстве %d.";
const char* const kEqReadFailed = "Ошибка чтения оборудования %d из базы данных.";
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

long Number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }
double Sum(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

std::string Piece(const std::vector<std::string>& p, size_t i) { return i < p.size() ? p[i] : std::string(); }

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
std::string ConfigTextForClient(const CRegConfig& config) {
    std::string text;
    for (int v = 0; v < int(CRegConfig::kStoredCount); ++v) {
        std::string value = config.Get(CRegConfig::Value(v));
        if (v == CRegConfig::SQLServerPassword && !value.empty()) value = kHiddenPassword;
        text += (v ? "\t" : "") + value;
    }
    return text;
}

// The hidden password given back means "unchanged".
bool SaveConfigTextFromClient(CRegConfig& config, const std::string& text, std::string& why) {
    std::vector<std::string> values = SplitControlArgs(text, false);
    if (values.size() > CRegConfig::SQLServerPassword && values[CRegConfig::SQLServerPassword] == kHiddenPassword)
        values[CRegConfig::SQLServerPassword] = config.Get(CRegConfig::SQLServerPassword);
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "\t" : "") + values[i];
    return config.ApplyText(joined, &why);
}

void GetV32Config(const Context& c) { c.Ok(ConfigTextForClient(c.server.Config())); }

void SetV32Config(const Context& c) {
    std::string why;
    if (!SaveConfigTextFromClient(c.server.Config(), c.args, why)) {
        // A value refused before saving is named; nothing was stored then.
        const std::string text = why.empty() ? std::string(kSaveFailed) : std::string(kSaveFailed) + ". " + why;
        WriteLog("[ServerSocket] " + text);
        c.Error(text);
        return;
    }
    SetReloadRequest();
    c.Ok();
}

// ---- equipment table ---------------------------------------------------------------------------

enum class EquipmentRead { Found, Missing, Failed };

// Reads the row of eqId (whatever its server). A row that is not there is told apart from a
// database that cannot be read, so that a failure never removes a working device.
EquipmentRead ReadEquipmentRow(int eqId, EquipmentRecord& row) {
    CSqlManager sql;
    if (!sql.Connected()) return EquipmentRead::Failed;
    if (sql.GetEquipment(&row, eqId)) {
        // Read to the end so that the connection's cursor is closed.
        EquipmentRecord more;
        while (sql.GetEquipment(&more, eqId)) {
        }
        return EquipmentRead::Found;
    }
    sql.ClearSql();
    sql.AppendSql("SELECT COUNT(*) FROM equipment WHERE eqId = ?");
    sql.BindInt(eqId);
    SQLINTEGER count = -1;
    SQLLEN indicator = 0;
    if (!sql.Execute()) return EquipmentRead::Failed;
    sql.BindColumn(1, SQL_C_LONG, sizeof count, &count, &indicator);
    bool fetched = sql.Fetch();
    sql.CloseCursor();
    if (!fetched) return EquipmentRead::Failed;
    return count == 0 ? EquipmentRead::Missing : EquipmentRead::Failed;
}

void EqUpdate(const Context& c) {
    const int eqId = int(Number(c.args));
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (!table) return;
    EquipmentRecord row{};
    EquipmentRead read = ReadEquipmentRow(eqId, row);
    if (read == EquipmentRead::Failed) {
        // The device stays as it is: a database that cannot be read says nothing about the row.
        const std::string text = Format(kEqReadFailed, eqId);
        LogPrint("[ServerSocket] %s", text.c_str());
        c.Error(text);
        return;
    }
    if (!table->Replace(eqId, read == EquipmentRead::Found ? &row : nullptr)) {
        c.Error(CEqEnum::kBusyText);
        return;
    }
    c.Ok();
}

// ---- log file ---------------------------------------------------------------------------------

// Reads the log the server writes (never a path from the configuration, which a client may
// have changed): its 8-bit form, chunk n of 1000 bytes, CRs turned into tabs.
void GetLogFile(const Context& c) {
    const long n = Number(c.args);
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
    const size_t offset = n < 0 ? text.size() : size_t(n) * kLogChunk;
    std::string chunk = offset < text.size() ? text.substr(offset, kLogChunk) : std::string();
    chunk = chunk.substr(0, chunk.find('\0'));
    for (char& ch : chunk)
        if (ch == '\r') ch = '\t';
    c.Ok(chunk);
}

// ---- device commands --------------------------------------------------------------------------

void SendPluOrClients(const Context& c, bool plu) {
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (!table) return;
    const auto p = SplitControlArgs(c.args, true);
    const int eqId = int(Number(Piece(p, 0)));
    const bool marked = p.size() > 1 && Number(p[1]) == 1;
    c.Reply(plu ? table->SendPlu(eqId, marked, c.connection) : table->SendClients(eqId, marked, c.connection));
}

void SendPlu(const Context& c) { SendPluOrClients(c, true); }
void SendClient(const Context& c) { SendPluOrClients(c, false); }

void GetHistory(const Context& c) {
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (table) c.Reply(table->GetHistory(int(Number(c.args)), c.connection));
}

void PrintLabel(const Context& c) {
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (table) c.Reply(table->PrintLabels(int(Number(c.args)), c.connection));
}

void PrintTicket(const Context& c) {
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (!table) return;
    const auto p = SplitControlArgs(c.args, false);
    int number = 0;
    std::string date, time;
    DeviceResult r = table->PrintTicket(int(Number(Piece(p, 0))), Piece(p, 1).substr(0, kPasswordChars),
                                        uint8_t(Number(Piece(p, 2))), Sum(Piece(p, 3)), Sum(Piece(p, 4)),
                                        Sum(Piece(p, 5)), Sum(Piece(p, 6)), number, date, time, c.connection);
    c.Reply(r, Format("%d\t%s\t%s", number, date.c_str(), time.c_str()));
}

void GetInfo(const Context& c) {
    const int eqId = int(Number(c.args));
    std::shared_ptr<CEqEnum> table = EqEnum();
    std::shared_ptr<ICashReg> device = table ? table->Lookup(eqId) : nullptr;
    if (!device) {
        if (table && !table->IsBusy()) LogPrint("[EqEnum] Оборудование %d неизвестно.", eqId);
        const std::string text = Format(kInfoFailed, eqId);
        LogPrint("[Ravlen] %s", text.c_str());
        c.Error(text);
        return;
    }
    std::string info;
    int flag = 0;
    device->GetInfo(info, kInfoBuffer, flag);
    std::string name;
    if (table->Lookup(eqId) == device) name = device->GetName();
    c.Ok(Format("%s\t%s\t%s", info.c_str(), flag != 0 ? "1" : "0", name.c_str()));
}

void Service(const Context& c) {
    const size_t semicolon = c.args.find(';');
    if (semicolon == std::string::npos) {
        c.Error(kBadFormat);
        return;
    }
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (!table) return;
    std::string answer;
    DeviceResult r = table->Service(int(Number(c.args.substr(0, semicolon))), c.args.substr(semicolon + 1), answer,
                                    c.connection);
    c.Reply(r, answer);
}

void OpenCashier(const Context& c) {
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (!table) return;
    const auto p = SplitControlArgs(c.args, false);
    c.Reply(table->OpenCashier(int(Number(Piece(p, 0))), Piece(p, 1).substr(0, kPasswordChars), c.connection));
}

void CloseCashier(const Context& c) {
    std::shared_ptr<CEqEnum> table = TableOrRefuse(c);
    if (table) c.Reply(table->CloseCashier(int(Number(c.args)), c.connection));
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
