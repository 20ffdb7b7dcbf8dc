#include "manager/data/ravl_config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "common/format.h"
#include "common/logger.h"
#include "common/strict_number.h"
#include "sql/settings_write.h"
#include "manager/data/child_process.h"
#include "link/ravl_socket.h"
#include "common/text.h"
#include "manager/data/grid_rowset.h"
#include "manager/data/schema_engine.h"
#include "manager/data/table_config.h"
#include "platform/paths.h"
#include "common/registry.h"

namespace {

const char* const kReadCaption = "Ошибка чтения конфигурации";
const char* const kWriteCaption = "Ошибка записи конфигурации";
// What a save that did not get through tells: nothing of it is in force anywhere.
const char* const kOldValuesKept = "Настройки не сохранены: действуют прежние значения, изменения остались на странице.";
// A save whose answer the user gave up after it was sent, by what the server was found holding.
const char* const kGivenUpTaken =
    "Ожидание ответа от сервера отменено, но сервер уже сохранил настройки: действуют новые значения.";
const char* const kGivenUpNotTaken =
    "Ожидание ответа от сервера отменено. Сервер к этому моменту настройки не сохранил: действуют прежние значения, "
    "изменения остались на странице.";
const char* const kGivenUpOther =
    "Ожидание ответа от сервера отменено. Сервер работает с настройками, сохраненными на другом рабочем месте: "
    "изменения остались на странице.";
const char* const kGivenUpUnknown =
    "Ожидание ответа от сервера отменено. Сохранил ли сервер настройки, узнать не удалось: изменения остались на "
    "странице; действующие значения покажет страница, открытая заново.";
// A login the user gave up waiting for.
const char* const kConnectCancelled = "Подключение к базе данных отменено";
// The state of a read of the config row given up by the user (told already).
const char* const kReadGivenUpState = "HY008 read";

// The link's own outcomes of a line that went out: whether the server took it is unknown.
bool LinkLostTheReply(const std::string& reply) {
    for (const char* text : {kLinkLostText, kReplyTimeoutText, kWaitErrorText, kOverflowText, kBadDataText})
        if (reply == Cp1251ToUtf8(text)) return true;
    return false;
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// Line breaks as the message boxes want them.
std::string CrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct ClearRule {
    const char* table;
    const char* sql;
    int message;
};
const ClearRule kClearRules[] = {
    {"plu", "DELETE FROM plu", 2034},
    {"history",
     "DELETE FROM history WHERE eqId IN (SELECT eqId FROM equipment WHERE serverId = %u) OR eqId NOT IN (SELECT eqId "
     "FROM equipment)",
     2035},
    {"client", "DELETE FROM client", 2036},
    {"equipment", "DELETE FROM equipment WHERE serverId = %u", 2038},
    {"offlineplu",
     "DELETE FROM offlineplu WHERE eqId IN (SELECT eqId FROM equipment WHERE serverId = %u) OR eqId NOT IN (SELECT "
     "eqId FROM equipment)",
     2039},
    {"events",
     "DELETE FROM events WHERE eqId IN (SELECT eqId FROM equipment WHERE serverId = %u) OR eqId NOT IN (SELECT eqId "
     "FROM equipment)",
     2040},
    {"label",
     "DELETE FROM label WHERE eqId IN (SELECT eqId FROM equipment WHERE serverId = %u) OR eqId NOT IN (SELECT eqId "
     "FROM equipment)",
     2041},
    {"discounts", "DELETE FROM discounts", 2043},
    {"clientDiscount", "DELETE FROM clientDiscount", 2044},
    {"offlineclient",
     "DELETE FROM offlineclient WHERE eqId IN (SELECT eqId FROM equipment WHERE serverId = %u) OR eqId NOT IN (SELECT "
     "eqId FROM equipment)",
     2045},
};

// One value the settings page edits: its name there, its member (a number or a text), how the
// question about a value changed on both sides shows it, and the server's setting it is (none
// for a value of the config row).
enum class Shown { Number, Text, Flag, Secret };
constexpr int kRowValue = -1;
struct EditedValue {
    const char* name;
    int CRavlConfig::*number;
    std::string CRavlConfig::*text;
    Shown shown;
    int setting;
};
const EditedValue kEditedValues[] = {
    {"Сервер ID", &CRavlConfig::serverId, nullptr, Shown::Number, CRegConfig::ServerId},
    {"Лог файл", nullptr, &CRavlConfig::logFile, Shown::Text, CRegConfig::LogFile},
    {"Хранить историю продаж (дней)", &CRavlConfig::historyDays, nullptr, Shown::Number, kRowValue},
    {"TCP/IP порт", &CRavlConfig::tcpPort, nullptr, Shown::Number, CRegConfig::TCPPort},
    {"Копейки", &CRavlConfig::penny, nullptr, Shown::Flag, kRowValue},
    {"Кодовая страница DBF файлов", nullptr, &CRavlConfig::dbfCodePage, Shown::Text, CRegConfig::DBFCodePage},
    {"Учет остатков товаров", &CRavlConfig::enableQuantity, nullptr, Shown::Flag, kRowValue},
    {"Принадлежность к секции", &CRavlConfig::enableSection, nullptr, Shown::Flag, kRowValue},
    {"Учет кредита по клиенту", &CRavlConfig::enableCredit, nullptr, Shown::Flag, kRowValue},
    {"Имя SQL сервера", nullptr, &CRavlConfig::sqlServer, Shown::Text, CRegConfig::SQLServerName},
    {"База данных", nullptr, &CRavlConfig::sqlDatabase, Shown::Text, CRegConfig::SQLDatabaseName},
    {"Пользователь", nullptr, &CRavlConfig::sqlUser, Shown::Text, CRegConfig::SQLServerUser},
    {"Пароль", nullptr, &CRavlConfig::sqlPassword, Shown::Secret, CRegConfig::SQLServerPassword},
    {"Использовать командный файл", &CRavlConfig::dbfCommands, nullptr, Shown::Flag, CRegConfig::DBFCommands},
    {"Путь к командному файлу", nullptr, &CRavlConfig::commandFilePath, Shown::Text, CRegConfig::CommandFilePath},
};
static_assert(std::size(kEditedValues) == static_cast<size_t>(ConfigValue::kCount));

// A value as the question shows it: a password never, a check as the page's words.
std::string ShownValue(const EditedValue& v, const std::string& text) {
    switch (v.shown) {
    case Shown::Secret: return "(скрыт)";
    case Shown::Flag: return text == "0" ? "выключено" : "включено";
    default: return text;
    }
}

bool IsNamePart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A refusal of the server's (8-bit) names its settings as they are stored, before its first colon
// ("Значение LogFile: ...", "Значения SQLServerUser, SQLServerPassword: ..."); each gets the name
// the page shows it by after it ("LogFile («Лог файл»)"), so the user finds the row.
std::string WithPageNames(std::string why) {
    for (const EditedValue& v : kEditedValues) {
        if (v.setting == kRowValue) continue;
        const std::string stored = CRegConfig::NameOf(static_cast<CRegConfig::Value>(v.setting));
        for (size_t at = why.find(stored); at != std::string::npos && at < why.find(':'); at = why.find(stored, at + 1)) {
            const size_t end = at + stored.size();
            if ((at > 0 && IsNamePart(why[at - 1])) || (end < why.size() && IsNamePart(why[end]))) continue;
            why.insert(end, std::string(" («") + v.name + "»)");
            break;
        }
    }
    return why;
}

// The rule of a table by name (case-insensitive); null for a table that has none.
const ClearRule* FindClearRule(std::string_view table) {
    for (const ClearRule& r : kClearRules)
        if (EqualsNoCase1251(r.table, table)) return &r;
    return nullptr;
}

}  // namespace

const char* ConfigValueName(ConfigValue value) { return kEditedValues[static_cast<size_t>(value)].name; }

std::string ManagerSqlDriver() {
    std::string driver;
    if (RegGetString(RegHive::LocalMachine, kManagerKey, "SQLDriver", driver, 256) == RegStatus::Ok) return driver;
    return {};
}

std::string PickSqlDriver() { return ChooseSqlDriver(ManagerSqlDriver(), "", false); }

CRavlConfig::CRavlConfig(IManagerUi& ui, CRavlSocket* link, IElevator* elevator)
    : regConfig(std::make_unique<CRegConfig>()), sqlDriver(PickSqlDriver()), ownSqlDriver(ManagerSqlDriver()),
      m_ui(ui), m_link(link), m_elevator(elevator) {}

CRavlConfig::~CRavlConfig() = default;

void CRavlConfig::ReportError(const std::string& text) { m_ui.ShowDbError(CrLf(text)); }

SqlBackend CRavlConfig::Backend() const { return BackendFromDriverName(sqlDriver); }

SqlSettings CRavlConfig::Settings(bool withDatabase) const {
    SqlSettings s;
    s.serverName = sqlServer;
    s.user = sqlUser;
    s.password = sqlPassword;
    s.databaseName = sqlDatabase;
    s.driver = sqlDriver;
    s.retry = false;
    // A login is bounded as the server's trial of new settings is ("sql.try"), not by the driver's
    // minutes: the user waits for it, and a host that never answers is told in that time.
    s.trial = true;
    // A host gone silent as a whole (a cable pulled) ends the waits of the page's connection, as
    // it ends those of the manager's connections that may be cut.
    s.silentBound = true;
    // Without a database: the server's own maintenance database.
    if (!withDatabase) {
        if (const std::string server = DialectFor(Backend()).MaintenanceDatabase(); !server.empty())
            s.databaseName = server;
    }
    return s;
}

// ---------------------------------------------------------------- connections

std::unique_ptr<ISqlDbLib> CRavlConfig::Connect(bool withDatabase, SqlDiagnostic& error) {
    SqlSettings settings = Settings(withDatabase);
    // The embedded database is a file that connecting would create: a missing one is reported
    // as a missing database.
    if (withDatabase && Backend() == SqlBackend::Sqlite && !FileExists(ISqlDbLib::SqliteFilePath(settings))) {
        error = {"08004", kErrCannotOpenDatabase,
                 "database file not found: " + Utf8ToCp1251(ISqlDbLib::SqliteFilePath(settings))};
        return nullptr;
    }
    // Off the interface thread, and the user may give it up: the attempt owns its connection, so
    // that one given up finishes (within the login's bound) and closes unseen.
    struct Attempt {
        std::unique_ptr<ISqlDbLib> db;
        SqlDiagnostic error;
    };
    auto attempt = std::make_shared<Attempt>();
    const std::string note = "Подключение к базе данных " + DescribeDatabase(settings, Backend()) + "...";
    const bool waited = m_ui.WaitOrCancel(note, [attempt, settings] {
        attempt->db = std::make_unique<ISqlDbLib>(settings);
        if (attempt->db->Connected()) return;
        attempt->error = attempt->db->LastDiagnostic();
        if (attempt->error.message.empty()) attempt->error.message = LastSqlError();
        attempt->db.reset();
    });
    if (!waited) {
        error = {"HY008", 0, kConnectCancelled};
        return nullptr;
    }
    if (!attempt->db) error = attempt->error;
    return std::move(attempt->db);
}

bool CRavlConfig::CreateDatabaseNow() {
    if (!DatabaseNameFits()) return false;
    SqlDiagnostic error;
    std::unique_ptr<ISqlDbLib> db;
    if (Backend() == SqlBackend::Sqlite) {
        SqlSettings settings = Settings(true);
        settings.create = true;
        std::string file = ISqlDbLib::SqliteFilePath(settings);
        MakeDirs(file.substr(0, file.rfind('/')));
        db = std::make_unique<ISqlDbLib>(settings);
        if (!db->Connected()) {
            ReportError(db->LastDiagnostic().message.empty() ? LastSqlError() : db->LastDiagnostic().message);
            return false;
        }
        return CreateSchema(*db);
    }
    db = Connect(false, error);
    if (!db) {
        ReportError(error.message);
        return false;
    }
    bool ok = db->ExecuteSql(db->Dialect().CreateDatabase(sqlDatabase));
    db->CloseCursor();
    if (!ok) {
        ReportError(db->LastDiagnostic().message);
        return false;
    }
    std::string use = db->Dialect().UseDatabase(sqlDatabase);
    if (use.empty()) {
        // No USE on this backend: the new database gets a connection of its own.
        db = Connect(true, error);
        if (!db) {
            ReportError(error.message);
            return false;
        }
    } else if (!db->ExecuteSql(use)) {
        ReportError(db->LastDiagnostic().message);
        return false;
    }
    db->CloseCursor();
    return CreateSchema(*db);
}

// ---------------------------------------------------------------- settings

bool CRavlConfig::ReadRegistry(std::string* why) { return regConfig->Load(why); }

bool CRavlConfig::ReadLocalSettings(std::string* why) {
    if (!ReadRegistry(why)) return false;
    sqlDriver = ChooseSqlDriver(ownSqlDriver, regConfig->Get(CRegConfig::SQLDriver), true);
    return true;
}

bool CRavlConfig::ReadLocalSettingsOrSay() {
    std::string why;
    if (ReadLocalSettings(&why)) return true;
    // The file and its line, as the server and its install name them, so that a hand edit gone
    // wrong is found without guessing.
    m_ui.ShowMessage(std::string("Ошибка чтения системного реестра") + (why.empty() ? "" : "\n" + why), kReadCaption,
                     IManagerUi::Icon::Error);
    return false;
}

void CRavlConfig::TakeSqlValues() {
    sqlServer = regConfig->Get(CRegConfig::SQLServerName);
    sqlUser = regConfig->Get(CRegConfig::SQLServerUser);
    sqlPassword = regConfig->Get(CRegConfig::SQLServerPassword);
    sqlDatabase = regConfig->Get(CRegConfig::SQLDatabaseName);
}

void CRavlConfig::TakeValues() {
    Values values = Current();
    TakeSettings(*regConfig, values);
    for (size_t i = 0; i < values.size(); ++i) Put(i, values[i]);
}

std::string CRavlConfig::PutValues() {
    // The numbers as the members give them, or as stored when they did not read.
    Values texts = Current();
    texts[static_cast<size_t>(ConfigValue::DbfCommands)] = dbfCommands ? "1" : "0";
    std::string why;
    for (size_t i = 0; i < texts.size() && why.empty(); ++i) {
        const int setting = kEditedValues[i].setting;
        if (setting != kRowValue) regConfig->Set(static_cast<CRegConfig::Value>(setting), texts[i], &why);
    }
    return WithPageNames(why);
}

std::string CRavlConfig::SettingTooLong() const {
    const Values texts = Current();
    for (size_t i = 0; i < texts.size(); ++i) {
        const int setting = kEditedValues[i].setting;
        if (setting == kRowValue) continue;
        if (std::string why = CRegConfig::LengthProblem(static_cast<CRegConfig::Value>(setting), texts[i]); !why.empty())
            return WithPageNames(why);
    }
    return {};
}

void CRavlConfig::SetServer(const std::string& host, int port) {
    std::string name = Trim(host);
    remote = !IsThisComputer(name, thisComputer);
    otherPortHere = 0;
    if (!remote) {
        // Unknown when this computer's settings cannot be read: the server on the port then
        // tells its own settings (LoadSettings), so nothing is taken for it.
        const int own = LocalControlPort();
        if (own != 0 && port != own) {
            remote = true;
            otherPortHere = port;
        }
    }
    serverHost = remote ? name : std::string("localhost");
    tcpPort = port;
    if (m_link) m_link->SetServer(Cp1251ToUtf8(serverHost), port);
}

int CRavlConfig::LocalControlPort() {
    CRegConfig local;
    if (!local.Load()) return 0;
    return CRegConfig::PortNumber(local.Get(CRegConfig::TCPPort));
}

bool CRavlConfig::LoadSettings() {
    if (!remote) {
        if (ReadLocalSettings()) return true;
        if (!m_ui.PickServer(*this)) return false;
        if (!remote && ReadLocalSettings()) return true;
    }
    // A server here whose store this user may not read (it is the service's own) tells its
    // settings over the link like a server elsewhere; its database stays this computer's.
    return ReadServerSettings(!remote);
}

bool CRavlConfig::ReadServerSettings(bool here) {
    std::string reply;
    // One box says it: the link's reason (no connection, the server's refusal) under the load's
    // own caption, rather than the link's box followed by the load's.
    if (!m_link || !m_link->Execute("GET_V32CONFIG\r", reply, false)) {
        const std::string why = Utf8ToCp1251(reply.compare(0, 6, "ERROR:") == 0 ? reply.substr(6) : reply);
        m_ui.ShowMessage(why.empty() ? std::string(kReadCaption) : std::string(kReadCaption) + "\n" + why,
                         kReadCaption, IManagerUi::Icon::Error);
        return false;
    }
    // The text form has no SQLDriver: the manager's own, else the default.
    const std::string driver = ChooseSqlDriver(ownSqlDriver, "", here);
    // The embedded database of a server elsewhere is a file on that computer: opening it here
    // would open, or offer to create, a different database than the one the server uses. The
    // refusal changes nothing of the settings held.
    if (!here && BackendFromDriverName(driver) == SqlBackend::Sqlite) {
        const std::string refusal = otherPortHere ? OtherServerHereRefusal(otherPortHere, LocalControlPort())
                                                  : RemoteEmbeddedRefusal(serverHost);
        m_ui.ShowMessage(refusal, "Ошибка", IManagerUi::Icon::Error);
        return false;
    }
    regConfig->ParseText(Utf8ToCp1251(reply));
    sqlDriver = driver;
    if (here) return true;
    // The server's SQL server runs on the server's own computer; a name too long for the setting
    // is told rather than cut into another computer's.
    std::string why;
    if (regConfig->Get(CRegConfig::SQLServerName).empty() &&
        !regConfig->Set(CRegConfig::SQLServerName, serverHost, &why)) {
        m_ui.ShowMessage(std::string(kReadCaption) + "\n" + WithPageNames(why), kReadCaption, IManagerUi::Icon::Error);
        return false;
    }
    return true;
}

bool CRavlConfig::OpenConfigRow(ConfigRow& row, bool& found, SqlDiagnostic& error, ReadFor why, bool* connected) {
    if (!m_db) m_db = Connect(true, error);
    if (!m_db) return false;
    if (connected) *connected = true;
    // On a connection of its own, off the interface thread: a host gone silent holds nothing.
    bool read = false;
    try {
        m_ui.ReadAside(*m_db, why, [&](ISqlDbLib& own) {
            read = CTableConfig(own).Read(row, found);
            if (!read) {
                error = own.LastDiagnostic();
                if (error.message.empty()) error.message = LastSqlError();
            }
        });
    } catch (const CReadGivenUp& e) {
        // Told; the connection stays, as nothing of it failed.
        error = {kReadGivenUpState, 0, e.what()};
        return false;
    } catch (const CDBException& e) {
        // Its own login failed: the database as the connection's would have told it.
        error = {"08001", 0, e.what()};
    }
    if (read) return true;
    m_db.reset();
    return false;
}

bool CRavlConfig::LoadConfig() { return LoadSettings() && LoadFromSettings(); }

bool CRavlConfig::LoadFromSettings() {
    TakeValues();
    TellUnreadNumbers();
    // What the edit begins with: the settings as read, the row's values once it is read (a
    // login typed below is this workplace's change, saved as such).
    m_began = Current();
    // A port that does not read reaches no server (none can start on it), never another port.
    if (!remote && m_link) m_link->SetServer("localhost", std::max(tcpPort, 0));
    CloseDatabase();

    bool mustSave = false;
    for (;;) {
        ConfigRow row;
        bool found = false;
        SqlDiagnostic error;
        if (OpenConfigRow(row, found, error, ReadFor::Look)) {
            // A table without its row keeps the members' values (SaveConfig adds the row).
            if (found) {
                enableSection = row.enableSection;
                enableQuantity = row.enableQuantity;
                enableCredit = row.enableCredit;
                penny = row.penny;
                historyDays = row.historyDays;
                TakeRow(row, m_began);
            }
            break;
        }
        // Left by the user (told): the load ends there, asking nothing.
        if (error.state == kReadGivenUpState) return false;
        int native = ParseNativeError(Backend(), error);
        std::string text = CrLf(error.message);
        if (native == kErrInvalidColumn) {
            if (m_ui.AskYesNo("Ошибка чтения данных.\nВосстановить таблицы?", "Ошибка", IManagerUi::Icon::Warning, true)) {
                CheckDatabase(false);
                continue;
            }
            native = kErrNoDatabase;
        }
        // A missing database is created only for the server on this computer: one elsewhere
        // gets its database where it runs, so its user sees the error in the login dialog.
        if ((native == kErrNoDatabase || native == kErrCannotOpenDatabase) && !remote && CreateDatabase()) continue;
        IManagerUi::LoginDetails details{sqlServer, sqlUser, sqlPassword, sqlDatabase, text};
        int answer = m_ui.AskLogin(details);
        if (answer == IManagerUi::LoginCancel) return false;
        if (answer == IManagerUi::LoginOk) {
            sqlServer = details.server;
            sqlUser = details.user;
            sqlPassword = details.password;
            sqlDatabase = details.database;
            mustSave = true;
            CloseDatabase();
        }
    }
    return mustSave ? SaveConfig() : true;
}

CRavlConfig::Values CRavlConfig::Current() const {
    Values out;
    for (size_t i = 0; i < out.size(); ++i) {
        const EditedValue& v = kEditedValues[i];
        if (!v.number)
            out[i] = this->*v.text;
        else
            out[i] = m_unread[i].empty() ? std::to_string(this->*v.number) : m_unread[i];
    }
    return out;
}

void CRavlConfig::Put(size_t value, const std::string& text) {
    const EditedValue& v = kEditedValues[value];
    if (!v.number) {
        this->*v.text = text;
        return;
    }
    // The server's numbers are whole ones from 0 up; another text is kept as it is (see Unread).
    // The row's come from its integer columns as they are.
    const bool setting = value == size_t(ConfigValue::ServerId) || value == size_t(ConfigValue::TcpPort);
    long long number = -1;
    const bool reads = ReadWholeIn(text, setting ? 0 : INT_MIN, INT_MAX, number);
    this->*v.number = reads ? static_cast<int>(number) : -1;
    m_unread[value] = reads ? std::string() : text;
}

void CRavlConfig::SetNumber(ConfigValue value, int number) {
    const size_t i = static_cast<size_t>(value);
    this->*kEditedValues[i].number = number;
    m_unread[i].clear();
}

void CRavlConfig::TellUnreadNumbers() {
    const Values values = Current();
    std::string told;
    for (ConfigValue v : {ConfigValue::ServerId, ConfigValue::TcpPort}) {
        const auto setting = static_cast<CRegConfig::Value>(kEditedValues[static_cast<size_t>(v)].setting);
        if (std::string problem = CRegConfig::Problem(setting, values[static_cast<size_t>(v)]); !problem.empty())
            told += WithPageNames(problem) + "\n";
    }
    if (told.empty()) return;
    m_ui.ShowMessage("Настройки сервера содержат значения, которые он не примет:\n" + told +
                         "Исправьте их на странице «Конфигурация»: до тех пор настройки не сохраняются.",
                     "Внимание", IManagerUi::Icon::Warning);
}

void CRavlConfig::TakeRow(const ConfigRow& row, Values& into) {
    auto at = [&](ConfigValue v) -> std::string& { return into[static_cast<size_t>(v)]; };
    at(ConfigValue::HistoryDays) = std::to_string(row.historyDays);
    at(ConfigValue::Penny) = std::to_string(row.penny);
    at(ConfigValue::EnableQuantity) = std::to_string(row.enableQuantity);
    at(ConfigValue::EnableSection) = std::to_string(row.enableSection);
    at(ConfigValue::EnableCredit) = std::to_string(row.enableCredit);
}

// In the members' forms, as TakeValues takes them: a number as the server reads it, or as it is
// stored when it is none (never a number read leniently out of it: "7x" is not 7, "abc" not 0).
void CRavlConfig::TakeSettings(const CRegConfig& s, Values& into) {
    auto at = [&](ConfigValue v) -> std::string& { return into[static_cast<size_t>(v)]; };
    const auto number = [&](CRegConfig::Value setting, int read) {
        return read >= 0 ? std::to_string(read) : s.Get(setting);
    };
    const int port = CRegConfig::PortNumber(s.Get(CRegConfig::TCPPort));
    at(ConfigValue::ServerId) = number(CRegConfig::ServerId, CRegConfig::ServerNumberOf(s.Get(CRegConfig::ServerId)));
    at(ConfigValue::LogFile) = s.Get(CRegConfig::LogFile);
    at(ConfigValue::TcpPort) = number(CRegConfig::TCPPort, port > 0 ? port : -1);
    at(ConfigValue::DbfCodePage) = s.Get(CRegConfig::DBFCodePage);
    at(ConfigValue::SqlServer) = s.Get(CRegConfig::SQLServerName);
    at(ConfigValue::SqlDatabase) = s.Get(CRegConfig::SQLDatabaseName);
    at(ConfigValue::SqlUser) = s.Get(CRegConfig::SQLServerUser);
    at(ConfigValue::SqlPassword) = s.Get(CRegConfig::SQLServerPassword);
    at(ConfigValue::DbfCommands) = CRegConfig::CommandsFlagOn(s.Get(CRegConfig::DBFCommands)) ? "1" : "0";
    at(ConfigValue::CommandFilePath) = s.Get(CRegConfig::CommandFilePath);
}

bool CRavlConfig::ReadInForce() {
    CRegConfig stored;
    if (!ReadStoredSettings(stored)) return false;
    ConfigRow row;
    bool found = false;
    if (!m_db || !ReadRow(row, found)) return false;
    Values now = Current();
    TakeSettings(stored, now);
    // A table without its row keeps the members' values, as the load does.
    if (found) TakeRow(row, now);
    for (size_t i = 0; i < now.size(); ++i) Put(i, now[i]);
    m_began = Current();
    return true;
}

bool CRavlConfig::ReadRow(ConfigRow& row, bool& found) {
    bool read = false;
    try {
        m_ui.ReadAside(*m_db, ReadFor::Look, [&](ISqlDbLib& own) { read = CTableConfig(own).Read(row, found); });
    } catch (const CDBException&) {
        return false;   // a give-up was told; a login that failed reads nothing, as a statement's failure
    }
    return read;
}

bool CRavlConfig::ReadStoredSettings(CRegConfig& into) {
    if (!remote && into.Load()) return true;
    std::string reply;
    if (!m_link || !m_link->Execute("GET_V32CONFIG\r", reply, false)) return false;
    into.ParseText(Utf8ToCp1251(reply));
    // As the load takes them: the server's SQL server runs on the server's own computer (a name
    // the load refused as too long never comes here).
    if (remote && into.Get(CRegConfig::SQLServerName).empty()) return into.Set(CRegConfig::SQLServerName, serverHost);
    return true;
}

bool CRavlConfig::OpenForSave(ConfigRow& row, bool& found) {
    for (;;) {
        SqlDiagnostic error;
        bool connected = false;
        if (OpenConfigRow(row, found, error, ReadFor::Save, &connected)) return true;
        // Left by the user, told as a write given up: nothing was sent or stored.
        if (error.state == kReadGivenUpState) return false;
        int native = ParseNativeError(Backend(), error);
        if ((native == kErrNoDatabase || native == kErrCannotOpenDatabase) && !remote) {
            if (CreateDatabase()) continue;
            return false;
        }
        // Given up by the user: nothing was sent or stored, and the page stays as edited.
        if (!connected && error.message == kConnectCancelled) {
            m_ui.ShowMessage(std::string(kConnectCancelled) + ".\n" + kOldValuesKept, kWriteCaption,
                             IManagerUi::Icon::Warning);
            return false;
        }
        const std::string text = connected ? error.message : LoginRefusal(error.message);
        m_ui.ShowMessage(std::string(kWriteCaption) + "\n" + text + "\n" + kOldValuesKept, kWriteCaption,
                         IManagerUi::Icon::Error);
        return false;
    }
}

std::string CRavlConfig::LoginRefusal(std::string driverText) const {
    while (!driverText.empty() && std::isspace(static_cast<unsigned char>(driverText.back()))) driverText.pop_back();
    // The login values this save changes are what the database refused; with none changed, it
    // refuses the stored ones (it is down, or they were changed behind the manager).
    const Values mine = Current();
    std::string names;
    int count = 0;
    for (ConfigValue v : {ConfigValue::SqlServer, ConfigValue::SqlDatabase, ConfigValue::SqlUser, ConfigValue::SqlPassword}) {
        const size_t i = static_cast<size_t>(v);
        if (mine[i] == m_began[i]) continue;
        names += std::string(count++ ? ", «" : "«") + kEditedValues[i].name + "»";
    }
    const std::string why = "не принимает подключение (" + driverText + ")";
    if (count == 0) return "База данных " + why;
    return (count > 1 ? "Значения " : "Значение ") + names + ": база данных " + why;
}

bool CRavlConfig::SaveConfig() {
    // A value the settings cannot hold is refused by name before anything is created or written.
    if (const std::string why = SettingTooLong(); !why.empty()) {
        m_ui.ShowMessage(std::string(kWriteCaption) + "\n" + why + "\n" + kOldValuesKept, kWriteCaption,
                         IManagerUi::Icon::Error);
        return false;
    }
    CloseDatabase();
    // Each pass reads what is stored, merges and sends; whoever stores the settings writes them and
    // the row only while both are still as read (SettingsSave), so nothing stays locked while the
    // server, the network or the user is waited for. A save that finds them changed meanwhile reads
    // again; one that keeps finding so (the row read is never the one the server sees) gives up.
    bool rowAdded = false;
    for (int pass = 0;; ++pass) {
        ConfigRow row;
        bool found = false;
        if (!OpenForSave(row, found)) return false;
        // The row a new database starts with, so that the save has one to compare and write; its
        // seed values are no one's change.
        if (!found) {
            try {
                m_ui.WriteAside(*m_db, [&](ISqlDbLib& own) {
                    if (!CTableConfig(own).AddRowIfMissing(rowAdded)) throw CDBException(own.FailureText());
                });
            } catch (const CWriteGivenUp&) {
                return false;   // told: nothing written
            } catch (const CDBException& e) {
                m_ui.ShowMessage(std::string("Ошибка записи SQL конфигурации\n") + e.what() + "\n" + kOldValuesKept,
                                 kWriteCaption, IManagerUi::Icon::Error);
                return false;
            }
            CloseDatabase();
            continue;
        }
        // What is stored now; a part that cannot be read counts as unchanged since the load.
        Values now = m_began;
        if (!std::exchange(rowAdded, false)) TakeRow(row, now);
        CRegConfig stored;
        const bool readStored = ReadStoredSettings(stored);
        if (readStored) TakeSettings(stored, now);

        // A value this workplace left as it began keeps what is stored; one changed here goes in,
        // unless it was changed elsewhere too, to another value.
        const Values mine = Current();
        Values merged = mine;
        std::vector<size_t> both;
        std::vector<ChangedValue> asked;
        for (size_t i = 0; i < mine.size(); ++i) {
            if (mine[i] == m_began[i]) {
                merged[i] = now[i];
            } else if (now[i] != m_began[i] && now[i] != mine[i]) {
                both.push_back(i);
                const EditedValue& v = kEditedValues[i];
                asked.push_back({v.name, ShownValue(v, now[i]), ShownValue(v, mine[i])});
            }
        }
        if (!both.empty()) {
            const WriteOverAnswer answer = m_ui.AskWriteOver("Настройки изменены на другом рабочем месте.", asked);
            // Back: nothing is written, and the edit goes on with this workplace's values.
            if (answer == WriteOverAnswer::Back) return false;
            // Either way the edit goes on from the stored values of those fields; Stored takes
            // them too. The next pass reads again, so that a value changed once more is asked again.
            for (size_t i : both) {
                m_began[i] = now[i];
                if (answer == WriteOverAnswer::Stored) Put(i, now[i]);
            }
            continue;
        }

        // The members hold what is written until it is; a save that does not get through leaves
        // them as this workplace had them.
        const auto restore = [&] {
            for (size_t i = 0; i < mine.size(); ++i) Put(i, mine[i]);
        };
        for (size_t i = 0; i < merged.size(); ++i) Put(i, merged[i]);
        if (const std::string why = PutValues(); !why.empty()) {
            restore();
            m_ui.ShowMessage(std::string(kWriteCaption) + "\n" + why + "\n" + kOldValuesKept, kWriteCaption,
                             IManagerUi::Icon::Error);
            return false;
        }
        SettingsSave save;
        save.text = regConfig->FormatText();
        save.withRow = true;
        save.rowRead = save.rowWanted = row;
        save.rowWanted.enableSection = enableSection;
        save.rowWanted.enableQuantity = enableQuantity;
        save.rowWanted.enableCredit = enableCredit;
        save.rowWanted.penny = penny;
        save.rowWanted.historyDays = historyDays;
        std::string why, notice;
        const SettingsStore outcome = StoreServerSettings(save, readStored ? stored.FormatText() : std::string(), why, notice);
        if (outcome == SettingsStore::Changed && pass < kSavePasses) {
            restore();
            continue;
        }
        if (outcome == SettingsStore::Left) {
            restore();
            return false;
        }
        // The line went out and the user gave its answer up: the box says what the server holds.
        // Taken, the save goes on as stored (the server wrote the row in the same step).
        if (outcome == SettingsStore::GivenUp) {
            const SaveFound found = FindGivenUpSave(save);
            if (found != SaveFound::Taken) {
                restore();
                m_ui.ShowMessage(found == SaveFound::NotTaken ? kGivenUpNotTaken
                                 : found == SaveFound::Other  ? kGivenUpOther
                                                              : kGivenUpUnknown,
                                 kWriteCaption, IManagerUi::Icon::Warning);
                return false;
            }
            m_ui.ShowMessage(kGivenUpTaken, "Внимание", IManagerUi::Icon::Warning);
        } else if (outcome != SettingsStore::Stored) {
            restore();
            if (outcome == SettingsStore::Changed) why = kSettingsChangedSinceRead;
            m_ui.ShowMessage(std::string(kWriteCaption) + "\n" + (why.empty() ? std::string() : WithPageNames(why) + "\n") +
                                 kOldValuesKept,
                             kWriteCaption, IManagerUi::Icon::Error);
            return false;
        }
        // Stored for a database that is not there yet: the server cannot start on it until it is made.
        if (!notice.empty()) m_ui.ShowMessage(notice, "Внимание", IManagerUi::Icon::Warning);
        // The edit goes on from what is stored now, in the forms the store keeps (a folder's
        // trailing separator), so that the next save tells this workplace's changes apart.
        CRegConfig written;
        if (ReadStoredSettings(written)) {
            Values after = Current();
            TakeSettings(written, after);
            for (size_t i = 0; i < after.size(); ++i) Put(i, after[i]);
        }
        m_began = Current();
        return true;
    }
}

std::string CRavlConfig::ServerSettingsRead() {
    std::string reply;
    if (!m_link || !m_link->Execute("GET_V32CONFIG\r", reply, false)) return {};
    return Utf8ToCp1251(reply);
}

CRavlConfig::SaveFound CRavlConfig::FindGivenUpSave(const SettingsSave& save) {
    // The give-up reset the connection, so the server stores nothing of the save from now on, and
    // answers GET_V32CONFIG only once a store already decided is done: what it holds then, the
    // settings and the row, stays.
    const std::string served = ServerSettingsRead();
    if (served.empty()) return SaveFound::Unknown;
    // In the forms the server stores them, so that a folder's added separator is no change.
    const std::string sent = SettingsDigest(regConfig->StoredForm(save.text));
    if (sent != save.readDigest) {
        const std::string now = SettingsDigest(served);
        if (now == sent) return SaveFound::Taken;
        if (save.readDigest.empty()) return SaveFound::Unknown;
        return now == save.readDigest ? SaveFound::NotTaken : SaveFound::Other;
    }
    // The settings sent are those read (a password aside): the config row, written in the same
    // step, tells; a save of the password alone cannot be told.
    if (save.rowWanted == save.rowRead) return SaveFound::Unknown;
    ConfigRow row;
    bool found = false;
    if (!m_db || !ReadRow(row, found) || !found) return SaveFound::Unknown;
    return row == save.rowWanted ? SaveFound::Taken : row == save.rowRead ? SaveFound::NotTaken : SaveFound::Other;
}

CRavlConfig::SettingsStore CRavlConfig::StoreServerSettings(SettingsSave& save, const std::string& storedRead,
                                                             std::string& why, std::string& notice) {
    why.clear();
    notice.clear();
    const auto outcome = [&](bool stored) {
        if (stored) return SettingsStore::Stored;
        const std::string_view changed(kSettingsChangedSinceRead);
        return why.size() >= changed.size() && why.compare(why.size() - changed.size(), changed.size(), changed) == 0
                   ? SettingsStore::Changed
                   : SettingsStore::Refused;
    };
    // The server judges the settings as it holds them: the page's read of a server here may be of
    // a settings file edited by hand since the server read it.
    const std::string served = ServerSettingsRead();
    save.readDigest = served.empty() ? std::string() : SettingsDigest(served);
    // A line longer than the link's command buffer is refused by the link, never sent cut.
    const std::string line = Cp1251ToUtf8("SET_V32CONFIG:" + FormatSettingsSave(save) + "\r");
    std::string reply;
    if (m_link && m_link->Execute(line, reply, false)) return SettingsStore::Stored;
    // A connection lost (or a reply lost) after the line went out leaves unknown whether the server
    // took it: the same save sent again tells. Taken the first time, it finds the settings changed
    // since they were read, and the next pass reads them as this save left them.
    if (m_link && LinkLostTheReply(reply) && m_link->Execute(line, reply, false)) return SettingsStore::Stored;
    // Given up once it went out, the save may be the server's already: SaveConfig asks.
    if (m_link && reply == Cp1251ToUtf8(kGivenUpText) && m_link->LineSent()) return SettingsStore::GivenUp;
    // A server that answered has the last word: its refusal is told and nothing is written here.
    // Only settings whose server cannot be reached are written on this computer.
    const bool unreachable = !m_link || reply == Cp1251ToUtf8(kLinkErrorText);
    if (!unreachable) {
        why = Utf8ToCp1251(reply.compare(0, 6, "ERROR:") == 0 ? reply.substr(6) : reply);
        return outcome(false);
    }
    if (remote) return SettingsStore::Refused;
    save.readDigest = storedRead.empty() ? std::string() : SettingsDigest(storedRead);
    // The row of the database the settings name (another one when the save moves to it) is
    // written first, the writes' way (its window, Отмена, its boxes), on a connection of its own;
    // then the store step here or the privileged writer (which may ask for a password) stores the
    // settings alone, checked as read; the row is put back when they are not stored. The row's
    // login is the trial of a changed one: the store step waits for no database.
    const SqlSettings target = Settings(true);
    const bool utf8 = m_db && m_db->Utf8Text();
    bool kept = false;
    // Each on a connection of its own, off the interface thread, committed unless given up.
    const auto writeRow = [&](const ConfigRow& from, const ConfigRow& to) {
        m_ui.WriteAside(target, utf8, [&](ISqlDbLib& own) {
            if (!WriteConfigRowIf(own, from, to, kept)) throw CDBException(own.FailureText());
        });
    };
    try {
        writeRow(save.rowRead, save.rowWanted);
    } catch (const CWriteGivenUp&) {
        // Told: nothing of the save was written.
        return SettingsStore::Left;
    } catch (const CDBException& e) {
        why = e.what();
        return SettingsStore::Refused;
    }
    if (!kept) return SettingsStore::Changed;
    SettingsSave settingsOnly = save;
    settingsOnly.withRow = false;
    // The stored settings' login, as this workplace reaches their database, was just let in.
    const SqlSettings loggedIn = SqlSettingsFrom(*regConfig);
    SettingsWrite written = SettingsWrite::NotWritten;
    m_ui.Wait([&] {
        written = WriteSettingsSave(settingsOnly, why, notice, &loggedIn);
        return true;
    });
    if (written == SettingsWrite::Written) return SettingsStore::Stored;
    if (written == SettingsWrite::NotWritten && m_elevator && m_elevator->SaveRegConfig(FormatSettingsSave(settingsOnly), why))
        return SettingsStore::Stored;
    try {
        writeRow(save.rowWanted, save.rowRead);
    } catch (const CDBException&) {
        // The row stays as the save wrote it; the box below says the settings were not stored.
    }
    return outcome(false);
}

// ---------------------------------------------------------------- the database as a whole

bool CRavlConfig::DatabaseNameFits() {
    const std::string why = CRegConfig::LengthProblem(CRegConfig::SQLDatabaseName, sqlDatabase);
    if (why.empty()) return true;
    // Made under a name the settings cannot hold, it would be a database the server never opens.
    m_ui.ShowMessage("База данных не создана: " + WithPageNames(why), "Ошибка", IManagerUi::Icon::Error);
    return false;
}

bool CRavlConfig::CreateDatabase() {
    if (!DatabaseNameFits()) return false;
    std::string question = "База данных \"" + sqlDatabase + "\" не найдена.  \nСоздать базу данных?";
    if (!m_ui.AskYesNo(question, "Внимание", IManagerUi::Icon::Question, false)) return false;
    return CreateDatabaseNow();
}

bool CRavlConfig::CheckDatabase(bool fromRegistry) {
    if (fromRegistry) {
        if (!ReadLocalSettingsOrSay()) return false;
        TakeSqlValues();
    }
    SqlDiagnostic error;
    std::unique_ptr<ISqlDbLib> db = Connect(true, error);
    bool ok;
    bool created = false;
    bool rowAdded = false;
    if (db) {
        ok = CSchemaEngine(*this).CheckSchema(*db);
        // Without its config row no server starts (exit code 102): the row of a new database.
        if (ok && !CTableConfig(*db).AddRowIfMissing(rowAdded)) {
            ReportError(db->FailureText());
            ok = false;
        }
    } else {
        int native = ParseNativeError(Backend(), error);
        if (native == kErrNoDatabase || native == kErrCannotOpenDatabase) {
            ok = created = CreateDatabaseNow();
        } else {
            ReportError(error.message);
            ok = false;
        }
    }
    db.reset();
    if (!fromRegistry) return ok;
    // Which database was meant, so that a check of the wrong one is seen at once.
    const std::string where = DescribeDatabase(Settings(true), Backend(), m_ui.PlaceGap());
    if (ok)
        m_ui.ShowMessage("Проверка БД завершена успешно\n" +
                             std::string(created ? "Создана база данных: " : "Проверена база данных: ") + where +
                             (rowAdded ? "\nВ таблицу config добавлена строка настроек новой базы данных (ее не было)"
                                       : ""),
                         "Внимание", IManagerUi::Icon::None);
    else
        m_ui.ShowMessage("Ошибка проверки базы данных: " + where, "Ошибка", IManagerUi::Icon::Error);
    return ok;
}

bool CRavlConfig::DeleteDatabase() {
    if (!ReadLocalSettingsOrSay()) return false;
    TakeSqlValues();
    std::string question = "Удалить базу данных \"" + sqlDatabase + "\"?  ";
    if (!m_ui.AskYesNo(question, "Внимание", IManagerUi::Icon::Question, false)) return false;

    if (Backend() == SqlBackend::Sqlite) {
        std::string path = ISqlDbLib::SqliteFilePath(Settings(true));
        if (!FileExists(path)) {
            ReportError("database file not found: " + Utf8ToCp1251(path));
            return false;
        }
        if (unlink(path.c_str()) != 0) {
            ReportError(Utf8ToCp1251(path) + ": " + std::strerror(errno));
            return false;
        }
        unlink((path + "-wal").c_str());
        unlink((path + "-shm").c_str());
        return true;
    }
    SqlDiagnostic error;
    std::unique_ptr<ISqlDbLib> db = Connect(false, error);
    if (!db) {
        ReportError(error.message);
        return false;
    }
    bool ok = db->ExecuteSql(db->Dialect().DropDatabase(sqlDatabase));
    db->CloseCursor();
    if (!ok) ReportError(db->LastDiagnostic().message);
    return ok;
}

bool CRavlConfig::ClearDataSql(std::string_view table) {
    const ClearRule* rule = FindClearRule(table);
    if (!rule) return false;
    SqlDiagnostic error;
    std::unique_ptr<ISqlDbLib> db = Connect(true, error);
    if (!db) {
        ReportError(error.message);
        return false;
    }
    // serverId is a number of ours, so it is formatted in; nothing from outside goes into the text.
    std::string sql = Format(rule->sql, static_cast<unsigned>(serverId));
    bool ok = db->ExecuteSql(sql);
    db->CloseCursor();
    if (!ok) {
        ReportError(db->LastDiagnostic().message);
        return false;
    }
    db.reset();
    m_ui.TableCleared(rule->message);
    return true;
}

bool CRavlConfig::ClearTables(const std::vector<std::string>& tables) {
    std::vector<const ClearRule*> rules;
    for (const std::string& table : tables) {
        const ClearRule* rule = FindClearRule(table);
        if (!rule) return false;
        rules.push_back(rule);
    }
    SqlDiagnostic error;
    std::unique_ptr<ISqlDbLib> db = Connect(true, error);
    if (!db) {
        ReportError(error.message);
        return false;
    }
    // All or nothing: a table that cannot be emptied leaves every chosen table as it was.
    bool ok = db->BeginTransaction();
    for (const ClearRule* rule : rules) {
        if (!ok) break;
        ok = db->ExecuteSql(Format(rule->sql, static_cast<unsigned>(serverId)));
        db->CloseCursor();
    }
    if (ok) ok = db->Commit();
    if (!ok) {
        std::string why = db->LastDiagnostic().message;
        db->Rollback();
        ReportError(why);
        return false;
    }
    db.reset();
    for (const ClearRule* rule : rules) m_ui.TableCleared(rule->message);
    return true;
}

// ---------------------------------------------------------------- elevation

bool CElevator::WriteSettings(const std::string& text, std::string& why) {
    why.clear();
    // One line of tab-separated values: anything else is not a configuration.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
    std::string notice;   // the helper has no one to tell: the server's next start logs it
    SettingsSave save;
    return ParseSettingsSave(text, save, why) && WriteSettingsSave(save, why, notice) == SettingsWrite::Written;
}

bool CElevator::SaveRegConfig(const std::string& text, std::string& why) {
    why.clear();
    if (geteuid() == 0) return WriteSettings(text, why);
    const char* pkexec = "/usr/bin/pkexec";
    if (access(pkexec, X_OK) != 0) {
        LogPrint("[RavlManager] %s", "pkexec не найден: настройки сервера не записаны");
        return false;
    }
    ChildResult r = RunChild({{pkexec, ExecutableDir() + "/ravlmanager", "/saveregconfig"}, std::nullopt, text});
    if (r.spawnError == 0 && r.exitCode == 0) return true;
    // The helper's refusal: the value it names, one short line (pkexec's own go to its errors).
    why = r.out.substr(0, 1024);
    return false;
}
