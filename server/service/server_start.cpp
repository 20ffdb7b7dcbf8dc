// Server start and stop, also the two halves of a reload: the config row's settings, the
// plug-in library, the equipment table, the control server and the background threads.
#include <memory>
#include <mutex>
#include <vector>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/shutdown.h"
#include "server/device/server_config.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/service/command_file_thread.h"
#include "server/control/eq_enum.h"
#include "server/control/ending_devices.h"
#include "server/device/ravl_lib.h"
#include "server/control/s_server_socket.h"
#include "server/service/server.h"
#include "server/sql/reload_request.h"
#include "server/sql/server_sql_flags.h"
#include "server/transport/serial.h"
#include "server/device/sql_manager.h"
#include "server/service/watchdog.h"

namespace {
// The control server and the watchdog live from the first start to the service stop; the
// equipment table (EqEnum()) and the command-file thread are replaced at each reload.
std::unique_ptr<CSServerSocket> g_controlServer;
std::unique_ptr<CBackgroundThread> g_watchdog;
std::unique_ptr<CBackgroundThread> g_commandFile;
// Set on the watchdog's thread while its reload replaces the devices. The service stop is told
// apart by the caller, not by the reload request: a stop that arrives while a reload is pending
// must still end the watchdog (waiting for a reload under way) and the control server.
thread_local bool t_reloading = false;
}  // namespace

EquipmentRows ReadEquipmentRows(CSqlManager& sql, int serverId, std::vector<EquipmentRecord>& rows) {
    rows.clear();
    if (!sql.IsConnected()) return EquipmentRows::Failed;
    EquipmentRecord row;
    for (;;) {
        // A reload under way when the process's stop begins makes no more devices: the stop would
        // only end them again, and what their registers were in the middle of goes with the stop.
        if (ShuttingDown()) {
            if (sql.equipmentCursorOpen) sql.CloseCursor();
            sql.equipmentCursorOpen = 0;
            rows.clear();
            return EquipmentRows::Stopped;
        }
        switch (sql.GetEquipment(&row, -1, serverId)) {
        case CSqlManager::RowRead::Row: rows.push_back(std::move(row)); break;
        case CSqlManager::RowRead::End: return EquipmentRows::Read;
        // Rows read before a failure are not the server's devices: a table of them would leave
        // the others unknown until the next reload.
        case CSqlManager::RowRead::Failed: rows.clear(); return EquipmentRows::Failed;
        }
    }
}

std::shared_ptr<CEqEnum> BuildEquipmentTable(int penny, const std::vector<EquipmentRecord>& rows, bool handOver) {
    if (!handOver) {
        DropConversations();
        DropKeptLines();
    }
    auto table = std::make_shared<CEqEnum>(penny);
    for (const EquipmentRecord& row : rows) {
        if (ShuttingDown()) break;
        if (auto device = table->CreateDevice(row)) table->AddAtStart(std::move(device));
    }
    // What the register of a line no row names any more is in the middle of stays with its line,
    // for a row made on it later.
    table->SetBusy(false);
    return table;
}

std::shared_ptr<CEqEnum> BuildEquipmentTable(int penny, bool handOver) {
    CSqlManager sql;
    std::vector<EquipmentRecord> rows;
    ReadEquipmentRows(sql, GetServerSqlFlags().serverId, rows);
    return BuildEquipmentTable(penny, rows, handOver);
}

std::unique_ptr<CSServerSocket> OpenControlServer(CRegConfig& config, int port) {
    auto server = std::make_unique<CSServerSocket>(config, port);
    if (server->Open()) return server;
    WriteLog("[Ravlen]. Ошибка открытия сокета для управления сервером");
    return nullptr;
}

namespace {

// The start's connection and its config row: 0 with the row read, else the failure, logged with
// the database it concerns (a reload that keeps failing repeats it once a minute).
int ReadConfigRow(CSqlManager& start, const SqlSettings& login, ConfigRecord& row) {
    // Which database, and why, on one line.
    auto noConnection = [&](const std::string& why) {
        LogPrint("[Ravlen] Нет подключения к базе данных (%s): %s", DatabasePlace(login).c_str(), why.c_str());
    };
    // A host that took the login and then gave no answer (one try's waits are bounded).
    auto silent = [&] {
        noConnection(Format("сервер базы данных не ответил за %lld мс (sql.connect_try)",
                            static_cast<long long>(SqlConnectTry().count())));
        return kSqlUnreachable;
    };
    if (!start.IsConnected()) {
        if (start.Unanswered()) return silent();
        noConnection(start.status == kSqlNoDatabaseFile ? std::string("файла нет, его создает ravlmanager /update")
                                                        : start.FailureText());
        return start.status;
    }
    bool missing = false;
    if (!start.GetConfig(&row, &missing)) {
        if (start.Unanswered()) return silent();
        if (missing)
            LogPrint("[Ravlen] В таблице config базы данных (%s) нет строки с настройками сервера: ravlmanager /update "
                     "добавит ее",
                     DatabasePlace(login).c_str());
        else
            LogPrint("[Ravlen] Ошибка чтения строки таблицы config базы данных (%s)", DatabasePlace(login).c_str());
        return kStartNoConfigRow;
    }
    return 0;
}

// The rows of this server's devices, read on the connection that gave the config row: 0 with all
// of them read, else the failure, logged as ReadConfigRow logs its own, and ending a start or a
// reload as a database that does not answer does. A read that fails is no list of devices: a
// start or a reload made of it would leave devices unknown.
int ReadEquipment(CSqlManager& start, const SqlSettings& login, int serverId, std::vector<EquipmentRecord>& rows) {
    switch (ReadEquipmentRows(start, serverId, rows)) {
    case EquipmentRows::Read: return 0;
    case EquipmentRows::Stopped: return kSqlUnreachable;
    case EquipmentRows::Failed: break;
    }
    if (start.Unanswered()) {
        LogPrint("[Ravlen] Нет подключения к базе данных (%s): сервер базы данных не ответил за %lld мс (sql.connect_try)",
                 DatabasePlace(login).c_str(), static_cast<long long>(SqlConnectTry().count()));
        return kSqlUnreachable;
    }
    const std::string why = start.LastDiagnostic().message.empty() ? std::string() : ": " + start.FailureText();
    LogPrint("[Ravlen] Ошибка чтения таблицы equipment базы данных (%s)%s", DatabasePlace(login).c_str(), why.c_str());
    return kSqlUnreachable;
}

// What a start does once its database has answered with the config row: the server-wide
// settings, the plug-in library, the devices and the command-file thread; the first start also
// opens the control server and starts the watchdog.
int StartOnConfigRow(CRegConfig& config, const ConfigRecord& row, const std::vector<EquipmentRecord>& equipment,
                     bool firstStart) {
    // Before any device settles what was left: a kept receipt's rows and bound are its database's.
    CSqlManager::KeepLeftReceiptsOf(CSqlManager::LeftDatabase(CurrentSqlSettings()));
    // The process runs at normal priority: real-time classes go only to the port threads that
    // need them (and only where permitted).
    CRavlLib::Load();
    ServerSqlFlags flags;
    flags.enableSection = row.enableSection != 0;
    flags.enableQuantity = row.enableQuantity != 0;
    flags.enableCredit = row.enableCredit != 0;
    flags.penny = row.penny != 0;
    flags.historyDays = row.historyDays;
    flags.serverId = config.ServerNumber();
    SetServerSqlFlags(flags);

    SetEqEnum(BuildEquipmentTable(row.penny, equipment, !firstStart));

    if (firstStart) {
        g_controlServer = OpenControlServer(config, CRegConfig::PortNumber(config.GetTCPPort()));
        if (!g_controlServer) return kStartNoControlPort;
    }
    if (CRegConfig::ExchangeOn(config.AllValues()) && !ShuttingDown()) {
        g_commandFile = StartCommandFileThread();
        if (!g_commandFile) WriteLog("[Ravlen] Ошибка создания потока для чтения командного файла.");
    }
    if (firstStart) g_watchdog = std::make_unique<CBackgroundThread>(WatchdogThread);
    return 0;
}

}  // namespace

int StartServer() {
    CRegConfig* config = ServerConfig();
    if (!config) return kStartNoConfigRow;
    // One reading of the settings store for the whole start (joined with the service's own at
    // the first start), however many devices read their values from it.
    CRegReadScope settings(RegHive::LocalMachine);

    InstallReloadOnLostConnection();
    SqlSettings login = SqlSettingsFrom(*config);
    SetSqlSettings(login);
    RetireSqlConnections();
    // The first start waits for its database, and takes the settings mended meanwhile.
    login.retry = true;
    login.follow = true;
    CSqlManager start(login);
    // The settings the wait ended on (the configuration follows the file's mends).
    login = SqlSettingsFrom(*config);
    SetSqlSettings(login);
    ConfigRecord row;
    if (const int rc = ReadConfigRow(start, login, row)) return rc;
    std::vector<EquipmentRecord> equipment;
    if (const int rc = ReadEquipment(start, login, config->ServerNumber(), equipment)) return rc;
    return StartOnConfigRow(*config, row, equipment, true);
}

void StopServer() {
    if (!t_reloading) {
        // A command-file load in progress ends now, rolled back, rather than holding the stop.
        SetShuttingDown(true);
        FaultPoint("service.stopping");   // a test sees the stop begun
        g_watchdog.reset();
        g_controlServer.reset();
    }
    g_commandFile.reset();
    if (auto table = EqEnum()) {
        table->RemoveAll();
        SetEqEnum(nullptr);
    }
    // Devices whose work outlived a change are let go before the process goes on to end.
    if (!t_reloading) JoinEndingDevices();
    // A stop forgets what registers were in the middle of, and what they said that no device read;
    // a reload hands both to the new table.
    if (!t_reloading) {
        DropConversations();
        DropKeptLines();
    }
    CRavlLib::Unload();
    // Everything that could see it has ended; a start in the same process begins afresh.
    if (!t_reloading) SetShuttingDown(false);
}

int ReloadServer() {
    CRegConfig* config = ServerConfig();
    if (!config) return kStartNoConfigRow;
    CRegReadScope settings(RegHive::LocalMachine);
    // The settings this try runs with: newer ones that arrive meanwhile are the next try's.
    const SqlSettings use = SqlSettingsFrom(*config);
    // The running devices, and the settings they run on, stay until the database of the new
    // settings answers with its config row and all of its equipment rows: a try that fails
    // changes nothing. It is one try, as short as a try of the start's wait; the watchdog tries
    // again at its next pass.
    SqlSettings login = use;
    login.retry = false;
    login.oneTry = true;
    ConfigRecord row;
    std::vector<EquipmentRecord> equipment;
    {
        // A connection of its own, made now: a session the pool kept proves nothing of the
        // database as it is now, and one that stopped answering would hold the reload unbounded.
        CSqlManager start(login, false);
        if (const int rc = ReadConfigRow(start, login, row)) return rc;
        if (const int rc = ReadEquipment(start, login, config->ServerNumber(), equipment)) return rc;
    }
    // Cleared however the reload ends (a throw included): the next one starts the same way.
    struct Reloading {
        Reloading() { t_reloading = true; }
        ~Reloading() { t_reloading = false; }
    } reloading;
    StopServer();
    SetSqlSettings(use);
    // The pool's sessions of the settings before go: a database the server left must be free to
    // drop or rename. (The devices and the background threads gave theirs back at the stop.)
    RetireSqlConnections();
    return StartOnConfigRow(*config, row, equipment, false);
}
