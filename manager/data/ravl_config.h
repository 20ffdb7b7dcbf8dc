#pragma once
// The manager's configuration object: the chosen server, a copy of that server's settings, the
// config row's flags, the application's database connection, and the operations on the database
// as a whole (create, check and upgrade, delete, clear a table). It is also the schema source of
// the schema engine.
//
// Texts are 8-bit (code page 1251) like the server's settings; the shell converts at its edge.
// Dialogs and message boxes go through IManagerUi; the server exchange through CRavlSocket.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/reg_config.h"
#include "sql/database.h"
#include "manager/data/manager_ui.h"
#include "manager/data/server_place.h"
#include "sql/sql_db_lib.h"

class CRavlSocket;
enum class ReadFor;

// The values the settings page edits, in its order: the server's settings and the config row's.
enum class ConfigValue {
    ServerId, LogFile, HistoryDays, TcpPort, Penny, DbfCodePage, EnableQuantity, EnableSection, EnableCredit,
    SqlServer, SqlDatabase, SqlUser, SqlPassword, DbfCommands, CommandFilePath, kCount
};
// The name the settings page and its questions show a value by (8-bit).
const char* ConfigValueName(ConfigValue value);

// The manager's own store value SQLDriver (HKLM "SOFTWARE\Kormin\RavlManager"), empty when unset.
std::string ManagerSqlDriver();
// The manager's ODBC driver before a server is chosen: its own value when set, else the embedded
// database's driver.
std::string PickSqlDriver();
inline constexpr const char* kManagerKey = "SOFTWARE\\Kormin\\RavlManager";

class CRavlConfig : public CRavlSchema {
public:
    // link: the manager's server link (none: every server exchange fails); elevator: the writer
    // of last resort for the local settings (none: that step fails).
    CRavlConfig(IManagerUi& ui, CRavlSocket* link = nullptr, IElevator* elevator = nullptr);
    ~CRavlConfig() override;

    // A name of this computer with a port other than its own server's control port names another
    // server: it is asked over that port like a server elsewhere.
    void SetServer(const std::string& host, int port);
    // Loads the server's settings and the config row; leaves the application connection open.
    // The same as LoadSettings, then LoadFromSettings.
    bool LoadConfig();
    // The chosen server's settings only (this computer's store, else GET_V32CONFIG; the server
    // picker when this computer has none): the values the pages show and the database connection
    // are not touched, nor are the settings held when it fails.
    bool LoadSettings();
    // The rest of the load: the values from the settings, the database connection (asking for a
    // login where it fails) and the config row.
    bool LoadFromSettings();
    // Writes the server's settings (to the server, else locally) and the config row as one save:
    // only the values changed since the load (or the last save) go in; every other value stays as
    // it is stored now, another workplace's or the server's change included. A value changed here
    // and meanwhile elsewhere to another value is asked about (IManagerUi::AskWriteOver) before
    // anything is written; Back writes nothing and gives false. Whoever stores the settings (the
    // server, else this computer's store) writes the row in the same step, both only while they are
    // still as this save read them (SettingsSave): no lock is held while the server, the network or
    // the user is waited for, and a save that finds them changed reads and merges again. A login the
    // database refuses names the values changed (LoginRefusal). After a save the members hold the
    // values as stored; after a failure (told) the values in force with this workplace's changes
    // still to be saved.
    bool SaveConfig();
    // The values in force read again for a page shown anew (another workplace may have saved
    // since): the server's settings where a save reads them and the config row on the open
    // connection; the members and what the edit began with follow them. Nothing else is touched
    // (no connection made, no login or box); false, the members as they were, when either cannot
    // be read.
    bool ReadInForce();

    bool CreateDatabase();
    // Creates the database when it does not exist, then checks and upgrades every table.
    // fromRegistry: the database of this computer's server settings, with a closing message
    // that names it.
    bool CheckDatabase(bool fromRegistry);
    bool DeleteDatabase();
    bool ClearDataSql(std::string_view table);
    // Empties the tables in the order given, in one transaction on a connection of its own;
    // false (nothing emptied) when a name is unknown or a deletion fails.
    bool ClearTables(const std::vector<std::string>& tables);

    // The application connection (null while closed).
    ISqlDbLib* Database() { return m_db.get(); }
    void CloseDatabase() { m_db.reset(); }

    // Connection settings of the members; withDatabase false: the server without a database.
    SqlSettings Settings(bool withDatabase) const;

    // A number of the server's settings (ServerId, TCPPort) stored as a text that is no whole
    // number from 0 up ("abc", " 7", "-1"): that text, empty when the value reads. Its member then
    // holds -1, which no row or port has, rather than a number read leniently out of the text; a
    // save sends the text as stored, so that the server's checks refuse it by name, until the
    // member is given a value with SetNumber. The load tells such values (and numbers outside
    // what the setting takes) in a box.
    const std::string& Unread(ConfigValue value) const { return m_unread[static_cast<size_t>(value)]; }
    void SetNumber(ConfigValue value, int number);

    void ReportError(const std::string& text) override;

    int serverId = 0;
    std::string sqlServer;
    std::string sqlUser;
    std::string sqlPassword;
    std::string sqlDatabase;
    std::string logFile;
    std::string commandFilePath;
    int dbfCommands = 0;
    int tcpPort = 0;
    std::string dbfCodePage;
    int historyDays = 0;
    int enableSection = 0;
    int enableQuantity = 0;
    int enableCredit = 0;
    int penny = 1;
    bool remote = false;
    int otherPortHere = 0;   // the port of another server on this computer (remote is then set)
    std::string serverHost = "localhost";
    std::unique_ptr<CRegConfig> regConfig;
    std::string sqlDriver;      // the driver of every connection, chosen at each load
    std::string ownSqlDriver;   // the manager's own SQLDriver (ManagerSqlDriver), empty when unset
    ThisComputer thisComputer = ThisComputer::Probe();

private:
    // Every edited value as text, in ConfigValue order.
    using Values = std::array<std::string, static_cast<size_t>(ConfigValue::kCount)>;
    Values Current() const;
    void Put(size_t value, const std::string& text);
    // The config row's values, and the server's settings' in the members' forms (a number that
    // does not read as the setting's as it is stored: see Unread).
    static void TakeRow(const struct ConfigRow& row, Values& into);
    static void TakeSettings(const CRegConfig& settings, Values& into);
    // The server's settings as stored now, read where LoadSettings reads them (no picker);
    // false when they cannot be read.
    bool ReadStoredSettings(CRegConfig& into);
    // Opens the config row for a save (creating a missing database of this computer); false
    // after the failure was shown.
    bool OpenForSave(struct ConfigRow& row, bool& found);
    // The edit began with this: what the load read, or the last save stored.
    Values m_began{};
    // See Unread.
    Values m_unread{};
    // Tells the server's numbers that the page cannot show as the setting takes them.
    void TellUnreadNumbers();
    enum class OpenResult { Opened, Failed, Error };
    std::unique_ptr<ISqlDbLib> Connect(bool withDatabase, SqlDiagnostic& error);
    bool DatabaseExists(SqlDiagnostic& error);
    bool CreateDatabaseNow();
    void TakeSqlValues();
    void TakeValues();
    // The members into the settings; the first value they cannot hold, named as the page names
    // it (nothing cut), empty when all went in.
    std::string PutValues();
    // The first of the members' settings longer than the setting holds, named; empty when none is.
    std::string SettingTooLong() const;
    // The database name checked before a database is made under it; false after telling it.
    bool DatabaseNameFits();
    // The config row on a connection of its own like the open one, off the interface thread;
    // false when it could not be read or the user gave the wait up (told).
    bool ReadRow(struct ConfigRow& row, bool& found);
    // connected (optional): set when the connection stood and the read failed. A read the user
    // gave up (told) keeps the connection and sets error.state to kReadGivenUpState.
    bool OpenConfigRow(struct ConfigRow& row, bool& found, SqlDiagnostic& error, ReadFor why, bool* connected = nullptr);
    // How a save's settings and row ended: stored, refused (why told), found changed since read, or
    // sent and its answer given up by the user (whether the server took it is to be asked).
    // Left: given up before anything was written, its box told.
    enum class SettingsStore { Stored, Refused, Changed, GivenUp, Left };
    // What the server holds after a save whose answer was given up: the save's values, those it
    // read, others (another workplace's save), or it cannot be told.
    enum class SaveFound { Taken, NotTaken, Other, Unknown };
    // Asks the server (and, for a save of the config row alone, the row) which values are in force.
    SaveFound FindGivenUpSave(const struct SettingsSave& save);
    // Passes of a save that finds what it read changed before it gives up.
    static constexpr int kSavePasses = 5;
    // The settings as the server holds them (its GET_V32CONFIG), 8-bit; empty when it cannot tell.
    std::string ServerSettingsRead();
    // Gives the save to the server over the link (sent once more when the link lost the reply), or,
    // when its server cannot be reached, stores it on this computer (storedRead: the settings as read
    // there). Refused with the reason in `why` (8-bit; empty: no way to store them). The save's
    // readDigest is set to what it was sent with.
    SettingsStore StoreServerSettings(struct SettingsSave& save, const std::string& storedRead, std::string& why,
                                      std::string& notice);
    // A connection the database refused, as a save tells it: the login values changed since the
    // load named by the page, why in Russian, and the driver's text beside it (8-bit).
    std::string LoginRefusal(std::string driverText) const;
    // why (8-bit), when given, gets what the settings file lacks or the line of it that does not read.
    bool ReadRegistry(std::string* why = nullptr);
    // Reads this computer's server settings and takes the driver that goes with them.
    bool ReadLocalSettings(std::string* why = nullptr);
    // ReadLocalSettings, or the box that names the file and the line it could not read.
    bool ReadLocalSettingsOrSay();
    bool ReadServerSettings(bool here);
    // The control port of this computer's server from its settings; 0 when they cannot be read.
    static int LocalControlPort();
    SqlBackend Backend() const;

    IManagerUi& m_ui;
    CRavlSocket* m_link;
    IElevator* m_elevator;
    std::unique_ptr<ISqlDbLib> m_db;
};

// The privileged writer: directly when this process is root, else through pkexec running
// "ravlmanager /saveregconfig" with the text on its standard input.
class CElevator : public IElevator {
public:
    bool SaveRegConfig(const std::string& text, std::string& why) override;
    // What "/saveregconfig" runs in the privileged process.
    static bool WriteSettings(const std::string& text, std::string& why);
};
