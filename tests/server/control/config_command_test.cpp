// GET_V32CONFIG and SET_V32CONFIG: over the real control port: what a client may store, and what
// a refused or failed save leaves behind.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/registry.h"
#include "platform/paths.h"
#include "server/sql/reload_request.h"
#include "sql/settings_write.h"
#include "sql/sql_db_lib.h"
#include "tests/support/control/control_fixture.h"

using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

class ConfigCommandTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        // The embedded database: settings of a database that does not exist yet are taken (its
        // file is only looked for), so that these cases stay with the rules they check.
        m_config->Set(CRegConfig::SQLDriver, kDefaultSqlDriver);
        StartServer();
        client = Connect();
        ASSERT_TRUE(client->Connected());
    }
    void TearDown() override {
        client.reset();
        ControlTest::TearDown();
    }

    // The ten values with the given server name, database name and port.
    std::string Text(const std::string& server, const std::string& database, const std::string& port = "6666") {
        return "1\t" + port + "\t" + server + "\tsa\t\t" + database + "\t" + m_config->Get(CRegConfig::LogFile) +
               "\t1251\t0\t";
    }

    // Settings of the test's own database, so that a save with the config row writes its row.
    void UseOwnDatabase() {
        const SqlSettings here = m_db->PortableSettings();
        ASSERT_TRUE(m_config->Set(CRegConfig::SQLServerName, here.serverName));
        ASSERT_TRUE(m_config->Set(CRegConfig::SQLDatabaseName, here.databaseName));
        ASSERT_TRUE(m_config->Save());
    }
    ConfigRow Row() {
        ConfigRow r;
        r.cfgId = std::stoi(m_db->Scalar("SELECT cfgId FROM config"));
        r.historyDays = std::stoi(m_db->Scalar("SELECT historyDays FROM config"));
        r.enableCredit = std::stoi(m_db->Scalar("SELECT enableCredit FROM config"));
        r.penny = std::stoi(m_db->Scalar("SELECT penny FROM config"));
        r.enableSection = std::stoi(m_db->Scalar("SELECT enableSection FROM config"));
        r.enableQuantity = std::stoi(m_db->Scalar("SELECT enableQuantity FROM config"));
        return r;
    }
    // The settings as GET_V32CONFIG gives them.
    std::string Read() { return client->Command("GET_V32CONFIG").substr(3); }
    static std::string WithServer(const std::string& text, const std::string& serverId) {
        return serverId + text.substr(text.find('\t'));
    }
    // The save of a page that read `settings` and `was`, and wants server `serverId` and `days`.
    static std::string PageSave(const std::string& settings, const ConfigRow& was, const std::string& serverId,
                                int days = 17) {
        SettingsSave s;
        s.text = WithServer(settings, serverId);
        s.readDigest = SettingsDigest(settings);
        s.withRow = true;
        s.rowRead = s.rowWanted = was;
        s.rowWanted.historyDays = days;
        return "SET_V32CONFIG:" + FormatSettingsSave(s);
    }

    std::unique_ptr<LineClient> client;
};

}  // namespace

TEST_F(ConfigCommandTest, UnusableValuesAreRefusedByNameAndNothingIsStored) {
    const std::string before = client->Command("GET_V32CONFIG");
    const std::string hive = ReadFile(RegHiveFile(RegHive::LocalMachine));
    struct Case {
        std::string text;
        const char* reply;
        const char* driver = kDefaultSqlDriver;   // SQLDriver, which the text form does not carry
    };
    // What the driver's connection string cannot carry would fail every reload.
    const char* const fileName = "Значение SQLDatabaseName должно быть именем файла базы данных: непустое, без "
                                 "\"/\", \";\", \"{\" и \"}\"";
    const char* const unquoted = " не может содержать \";\" или начинаться с \"{\": строка подключения к базе данных "
                                 "их не допускает";
    const std::string pgDatabase = "Значение SQLDatabaseName"s + unquoted, pgServer = "Значение SQLServerName"s + unquoted;
    const Case cases[] = {
        {Text("", "Shop\0tail"s), "Значение SQLDatabaseName содержит управляющий символ"},
        {Text("ho\0st"s, "Ravlen"), "Значение SQLServerName содержит управляющий символ"},
        {Text("host\x1b", "Ravlen"), "Значение SQLServerName содержит управляющий символ"},
        {Text("", "Ravlen", "72237"), "Значение TCPPort: \"72237\" (ожидается номер порта от 1 до 65535)"},
        {Text("", "Ravlen", "-1"), "Значение TCPPort: \"-1\" (ожидается номер порта от 1 до 65535)"},
        {Text("", "Ravlen", "abc"), "Значение TCPPort: \"abc\" (ожидается номер порта от 1 до 65535)"},
        {Text("", "x;PORT=1"), fileName},
        {Text("", "{x"), fileName},
        {Text("", "a/b"), fileName},
        {Text("", "x;PORT=1"), pgDatabase.c_str(), "PostgreSQL Unicode"},
        {Text("", "{x"), pgDatabase.c_str(), "PostgreSQL Unicode"},
        {Text("db;PORT=1", "Ravlen"), pgServer.c_str(), "PostgreSQL Unicode"},
        {Text("[::1", "Ravlen"), "Значение SQLServerName: \"[::1\" (ожидается сервер, сервер:порт или [адрес IPv6]:порт)",
         "PostgreSQL Unicode"},
    };
    for (const Case& c : cases) {
        m_config->Set(CRegConfig::SQLDriver, c.driver);
        EXPECT_EQ(client->Command("SET_V32CONFIG:" + c.text), "ERROR:Ошибка сохранения конфигурации. "s + c.reply);
        EXPECT_FALSE(ReloadRequested());
        EXPECT_EQ(client->Command("GET_V32CONFIG"), before);
    }
    EXPECT_EQ(ReadFile(RegHiveFile(RegHive::LocalMachine)), hive);
    EXPECT_NE(LogText().find("[ServerSocket] Ошибка сохранения конфигурации. Значение SQLDatabaseName содержит"
                             " управляющий символ\r\n"),
              std::string::npos);

    m_config->Set(CRegConfig::SQLDriver, kDefaultSqlDriver);
    EXPECT_EQ(client->Command("SET_V32CONFIG:" + Text("", "Shop", "65535")), "OK:");
    EXPECT_TRUE(ReloadRequested());
    EXPECT_EQ(client->Command("GET_V32CONFIG"), "OK:" + Text("", "Shop", "65535"));
}

// Values that parse but stand for nothing the server can run with: a server number beyond one
// byte (or no number, which was server 0: every device of the shop gone), a code page the DBF
// files do not know, an exchange folder that is not there while the exchange is on. Each is
// refused by name with what it takes, and nothing is stored; the same values are taken where
// they can be used.
TEST_F(ConfigCommandTest, ServerNumberCodePageAndCommandFolderAreRefusedByName) {
    TempDir exchange;
    const std::string log = m_config->Get(CRegConfig::LogFile);
    const std::string missing = exchange / "gone";
    auto text = [&](const std::string& serverId, const std::string& codePage, const std::string& commands,
                    const std::string& folder) {
        return serverId + "	6666		sa		Ravlen	" + log + "	" + codePage + "	" + commands + "	" + folder;
    };
    const std::string before = client->Command("GET_V32CONFIG");
    const std::string hive = ReadFile(RegHiveFile(RegHive::LocalMachine));
    const std::string serverId = "Значение ServerId: \"%s\" (ожидается номер сервера от 0 до 255)";
    const std::string codePage = "Значение DBFCodePage: \"%s\" (ожидается кодовая страница 866 или 1251)";
    struct Case {
        std::string line;
        std::string reply;
    };
    const Case cases[] = {
        {"abc", Format(serverId.c_str(), "abc")},   // a text too short for the rest is judged too
        {text("abc", "1251", "0", ""), Format(serverId.c_str(), "abc")},
        {text("256", "1251", "0", ""), Format(serverId.c_str(), "256")},
        {text("1000", "1251", "0", ""), Format(serverId.c_str(), "1000")},   // not cut into 100
        {text("-1", "1251", "0", ""), Format(serverId.c_str(), "-1")},
        {text(" 7", "1251", "0", ""), Format(serverId.c_str(), " 7")},
        {text("", "1251", "0", ""), Format(serverId.c_str(), "")},
        {text("1", "9999", "0", ""), Format(codePage.c_str(), "9999")},
        {text("1", "437", "0", ""), Format(codePage.c_str(), "437")},
        {text("1", "", "0", ""), Format(codePage.c_str(), "")},
        {text("1", "866", "1", missing),
         "Значение CommandFilePath: папка \"" + missing + "\" не найдена (при DBFCommands = 1 ожидается папка "
         "обмена командными файлами)"},
        {text("1", "866", "x", missing + "/"),
         "Значение CommandFilePath: папка \"" + missing + "/\" не найдена (при DBFCommands = x ожидается папка "
         "обмена командными файлами)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client->Command("SET_V32CONFIG:" + c.line), "ERROR:Ошибка сохранения конфигурации. " + c.reply);
        EXPECT_FALSE(ReloadRequested()) << c.line;
        EXPECT_EQ(client->Command("GET_V32CONFIG"), before) << c.line;
    }
    EXPECT_EQ(ReadFile(RegHiveFile(RegHive::LocalMachine)), hive);
    EXPECT_EQ(m_config->ServerNumber(), 1);
    EXPECT_NE(LogText().find("[ServerSocket] Ошибка сохранения конфигурации. " + Format(serverId.c_str(), "256")),
              std::string::npos);

    // What they can be: the numbers 0 to 255 (leading zeros too), both code pages, and the folder
    // when it is there or while the exchange is off.
    const std::string taken[] = {
        text("0", "866", "0", missing),
        text("255", "1251", "1", exchange.Path()),
        text("007", "866", "1", exchange.Path() + "/"),
    };
    for (const std::string& line : taken) {
        EXPECT_EQ(client->Command("SET_V32CONFIG:" + line), "OK:") << line;
        ClearReloadRequest();
    }
    EXPECT_EQ(m_config->ServerNumber(), 7);
    EXPECT_EQ(m_config->Get(CRegConfig::CommandFilePath), exchange.Path() + "/");
}

TEST_F(ConfigCommandTest, ASaveThatFailsLeavesTheRunningConfigurationAsItWas) {
    const std::string before = client->Command("GET_V32CONFIG");
    const std::string hive = RegHiveFile(RegHive::LocalMachine);
    std::filesystem::remove(hive);
    std::filesystem::create_directory(hive);  // the store can no longer be written
    EXPECT_EQ(client->Command("SET_V32CONFIG:" + Text("elsewhere", "Other")), "ERROR:Ошибка сохранения конфигурации");
    EXPECT_FALSE(ReloadRequested());
    EXPECT_EQ(client->Command("GET_V32CONFIG"), before);
    EXPECT_EQ(m_config->Get(CRegConfig::SQLDatabaseName), "Ravlen");
}

// The settings page's save: the settings are stored and the config row written in one step, and
// only while both are still as the page read them; whatever else happens leaves both as they were.
// Another save of the settings or the row since the read refuses it by the text the page reads
// again on; settings that cannot be stored after the row was written put the row back.
TEST_F(ConfigCommandTest, APageSaveStoresTheSettingsAndTheRowOnlyAsTheyWereRead) {
    UseOwnDatabase();
    const std::string changed = "ERROR:Ошибка сохранения конфигурации. "s + kSettingsChangedSinceRead;

    // Another workplace stored its settings since the read: nothing of this save is stored.
    std::string settings = Read();
    ConfigRow was = Row();
    ASSERT_NE(was.historyDays, 17);
    EXPECT_EQ(client->Command("SET_V32CONFIG:" + WithServer(settings, "5")), "OK:");
    ClearReloadRequest();
    EXPECT_EQ(client->Command(PageSave(settings, was, "7")), changed);
    EXPECT_FALSE(ReloadRequested());
    EXPECT_EQ(Row(), was);
    EXPECT_EQ(m_config->ServerNumber(), 5);

    // Another workplace wrote the row since the read: nor is anything then.
    settings = Read();
    ASSERT_TRUE(m_db->Exec("UPDATE config SET enableCredit = 1 - enableCredit"));
    const ConfigRow other = Row();
    EXPECT_EQ(client->Command(PageSave(settings, was, "7")), changed);
    EXPECT_FALSE(ReloadRequested());
    EXPECT_EQ(Row(), other);
    EXPECT_EQ(m_config->ServerNumber(), 5);

    // Settings that cannot be stored after the row was written put the row back.
    const std::string hive = RegHiveFile(RegHive::LocalMachine);
    const std::string stored = ReadFile(hive);
    std::filesystem::remove(hive);
    std::filesystem::create_directory(hive);
    EXPECT_EQ(client->Command(PageSave(settings, other, "7")), "ERROR:Ошибка сохранения конфигурации");
    EXPECT_FALSE(ReloadRequested());
    EXPECT_EQ(Row(), other);
    EXPECT_EQ(m_config->ServerNumber(), 5);
    std::filesystem::remove(hive);
    WriteFile(hive, stored);

    // As read: both are stored, and the reload that follows reads them.
    EXPECT_EQ(client->Command(PageSave(settings, other, "7")), "OK:");
    EXPECT_TRUE(ReloadRequested());
    EXPECT_EQ(Row().historyDays, 17);
    EXPECT_EQ(Row().enableCredit, other.enableCredit);
    EXPECT_EQ(m_config->ServerNumber(), 7);
    EXPECT_EQ(client->Command("GET_V32CONFIG"), "OK:" + WithServer(settings, "7"));

    // A line whose check does not read is refused whole.
    const std::string digest = SettingsDigest(client->Command("GET_V32CONFIG").substr(3));
    for (const std::string& check : {"read:"s, "read:" + digest + "\tconfig:1:0,0,0,1", "read:" + digest + "\tconfig:1:0,0,0,1,x:0,0,0,1,2"})
        EXPECT_EQ(client->Command("SET_V32CONFIG:" + WithServer(settings, "9") + "\t" + check),
                  "ERROR:Ошибка сохранения конфигурации. Строка сохранения настроек не читается: после \"read:\" "
                  "ожидаются отметка прочитанных настроек и, возможно, строка config")
            << check;
    EXPECT_EQ(m_config->ServerNumber(), 7);
}

// A save its client gave up while it was judged (the manager's Отмена resets the connection) is
// never stored, whenever the judging ends: a GET meanwhile and afterwards tells what stays in force.
// A client that only finished sending (nc -N) still gets its save stored and the answer. A save
// already decided when its client gave up is stored, and a GET asked meanwhile answers only once
// it is, so what it tells stays in force. The saves are held at fault points.
TEST_F(ConfigCommandTest, ASaveItsClientGaveUpIsNeverStoredAfterwards) {
    UseOwnDatabase();
    TempDir points;
    const std::string judged = points / "judged", decided = points / "decided";
    struct Disarm {
        ~Disarm() { ArmFaultPoint(""); }
    } disarm;
    const std::string hive = RegHiveFile(RegHive::LocalMachine);

    // Given up while judged: neither the row nor the settings change, and nothing reloads.
    std::string settings = Read();
    ConfigRow was = Row();
    ASSERT_NE(was.historyDays, 17);
    const std::string stored = ReadFile(hive);
    ArmFaultPoint("config.check=hold:" + judged);
    auto saver = Connect();
    saver->SendRaw(PageSave(settings, was, "7") + "\r");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(judged); }));
    saver->Reset();
    EXPECT_EQ(client->Command("GET_V32CONFIG"), "OK:" + settings);   // the held check holds no reader
    std::filesystem::remove(judged);
    ASSERT_TRUE(WaitFor([&] { return m_server->RunningCommands() == 0; }));
    EXPECT_NE(LogText().find("Ошибка сохранения конфигурации. "s + kRequesterGone), std::string::npos);
    EXPECT_FALSE(ReloadRequested());
    EXPECT_EQ(Row(), was);
    EXPECT_EQ(ReadFile(hive), stored);
    EXPECT_EQ(Read(), settings);

    // Only finished sending, the client still waits: stored, and told so.
    saver = Connect();
    saver->SendRaw(PageSave(settings, was, "7") + "\r");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(judged); }));
    saver->ShutdownSend();
    std::filesystem::remove(judged);
    EXPECT_EQ(saver->Final(), "OK:");
    EXPECT_TRUE(ReloadRequested());
    ClearReloadRequest();
    EXPECT_EQ(Row().historyDays, 17);
    EXPECT_EQ(m_config->ServerNumber(), 7);

    // Given up once decided: stored, and a reader waits for it rather than tell the values before.
    settings = Read();
    was = Row();
    ArmFaultPoint("config.store=hold:" + decided);
    saver = Connect();
    saver->SendRaw(PageSave(settings, was, "9", 30) + "\r");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(decided); }));
    saver->Reset();
    auto reader = Connect();
    reader->SendRaw("GET_V32CONFIG\r");
    EXPECT_TRUE(reader->Silent(200ms));
    std::filesystem::remove(decided);
    EXPECT_EQ(reader->Final(), "OK:" + WithServer(settings, "9"));
    EXPECT_EQ(Row().historyDays, 30);
    EXPECT_EQ(m_config->ServerNumber(), 9);
    // The reader is answered once the settings are stored; the saver's command asks for the
    // reload after that, in its own thread, with no client left to tell.
    EXPECT_TRUE(WaitFor([] { return ReloadRequested(); }));
    ClearReloadRequest();
}

// A save held at the config row's commit (a database host that stops answering then) holds no
// reader: GET_V32CONFIG answers at once with the settings in force, and only once the save is
// stored with its values. A client that gives the save up while its commit waits has neither the
// settings nor the row stored, so what it is told then stays true.
TEST_F(ConfigCommandTest, ASaveHeldAtItsCommitHoldsNoReader) {
    UseOwnDatabase();
    TempDir points;
    const std::string committing = points / "committing";
    struct Disarm {
        ~Disarm() { ArmFaultPoint(""); }
    } disarm;
    const std::string settings = Read();
    const ConfigRow was = Row();
    ASSERT_NE(was.historyDays, 34);
    ArmFaultPoint("config.commit=hold:" + committing);

    for (const bool givenUp : {true, false}) {
        SCOPED_TRACE(givenUp ? "given up" : "waited for");
        auto saver = Connect();
        saver->SendRaw(PageSave(settings, was, "9", 34) + "\r");
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(committing); }));
        if (givenUp) saver->Reset();
        // Every poll is answered, and with what is in force.
        auto reader = Connect();
        for (int poll = 0; poll < 3; ++poll) {
            // The save stays held meanwhile: a reader that waited for it would never answer.
            std::string line;
            reader->SendRaw("GET_V32CONFIG\r");
            EXPECT_TRUE(reader->ReadLine(line, 10s));
            EXPECT_EQ(line, "OK:" + settings);
        }
        EXPECT_EQ(m_config->ServerNumber(), 1);
        std::filesystem::remove(committing);
        if (givenUp) {
            ASSERT_TRUE(WaitFor([&] { return m_server->RunningCommands() == 0; }));
            EXPECT_EQ(Read(), settings);
            EXPECT_EQ(Row(), was);
            EXPECT_FALSE(ReloadRequested());
        } else {
            EXPECT_EQ(saver->Final(), "OK:");
            EXPECT_EQ(Read(), WithServer(settings, "9"));
            EXPECT_EQ(Row().historyDays, 34);
            EXPECT_TRUE(ReloadRequested());
        }
    }
}

// The hidden password stands for the stored one only while it would go to the same host and port,
// database, user and driver: given with any of them changed, the whole setting is refused.
TEST_F(ConfigCommandTest, AHiddenPasswordIsKeptOnlyForTheLoginItWasStoredFor) {
    m_config->Set(CRegConfig::SQLServerName, "db.shop:5432");
    m_config->Set(CRegConfig::SQLServerPassword, "s3cret");
    ASSERT_TRUE(m_config->Save());
    const std::string hidden = CRegConfig::kHiddenPassword;
    auto text = [&](const std::string& server, const std::string& user, const std::string& password,
                    const std::string& database) {
        return "1\t6666\t" + server + "\t" + user + "\t" + password + "\t" + database + "\t" +
               m_config->Get(CRegConfig::LogFile) + "\t1251\t0\t";
    };
    const std::string before = client->Command("GET_V32CONFIG");
    const std::string hive = ReadFile(RegHiveFile(RegHive::LocalMachine));
    struct Case {
        const char* what;
        std::string line;
    };
    const Case refused[] = {
        {"host", text("listener.example:5432", "sa", hidden, "Ravlen")},
        {"port", text("db.shop:5433", "sa", hidden, "Ravlen")},
        {"user", text("db.shop:5432", "other", hidden, "Ravlen")},
        {"database", text("db.shop:5432", "sa", hidden, "Other")},
    };
    for (const Case& c : refused) {
        const std::string reply = client->Command("SET_V32CONFIG:" + c.line);
        EXPECT_EQ(reply.rfind("ERROR:Ошибка сохранения конфигурации. ", 0), 0u) << c.what << reply;
        EXPECT_NE(reply.find("SQLServerPassword"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("s3cret"), std::string::npos);
        EXPECT_FALSE(ReloadRequested()) << c.what;
        EXPECT_EQ(client->Command("GET_V32CONFIG"), before) << c.what;
    }
    EXPECT_EQ(ReadFile(RegHiveFile(RegHive::LocalMachine)), hive);
    // Unchanged login: kept. A new login with its password typed: taken.
    EXPECT_EQ(client->Command("SET_V32CONFIG:" + text("db.shop:5432", "sa", hidden, "Ravlen")), "OK:");
    EXPECT_EQ(m_config->Get(CRegConfig::SQLServerPassword), "s3cret");
    EXPECT_EQ(client->Command("SET_V32CONFIG:" + text("db2.shop", "sa", "n3w", "Ravlen")), "OK:");
    std::string stored;
    ASSERT_EQ(RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLServerPassword", stored), RegStatus::Ok);
    EXPECT_EQ(stored, "n3w");
    ClearReloadRequest();
}

// A text too short to reach the password keeps the stored one: the same rule as for the hidden
// password, so a client cannot send it to another host by leaving the field out.
TEST_F(ConfigCommandTest, AShortTextKeepsTheStoredPasswordOnlyForItsOwnLogin) {
    m_config->Set(CRegConfig::SQLServerName, "db.shop:5432");
    m_config->Set(CRegConfig::SQLServerPassword, "s3cret");
    ASSERT_TRUE(m_config->Save());
    const std::string before = client->Command("GET_V32CONFIG");
    const std::string hive = ReadFile(RegHiveFile(RegHive::LocalMachine));
    for (const std::string line : {"1\t6666\tlistener.example:5432", "1\t6666\tdb.shop:5433\tsa",
                                   "1\t6666\tdb.shop:5432\tother", "2\t6666\tlistener.example"}) {
        const std::string reply = client->Command("SET_V32CONFIG:" + line);
        EXPECT_EQ(reply.rfind("ERROR:Ошибка сохранения конфигурации. Значение SQLServerPassword", 0), 0u) << line << reply;
        EXPECT_EQ(reply.find("s3cret"), std::string::npos);
        EXPECT_FALSE(ReloadRequested()) << line;
        EXPECT_EQ(client->Command("GET_V32CONFIG"), before) << line;
    }
    EXPECT_EQ(ReadFile(RegHiveFile(RegHive::LocalMachine)), hive);
    // The same login: the short text is taken and the password stays.
    EXPECT_EQ(client->Command("SET_V32CONFIG:3\t6666\tdb.shop:5432\tsa"), "OK:");
    EXPECT_EQ(m_config->Get(CRegConfig::ServerId), "3");
    EXPECT_EQ(m_config->Get(CRegConfig::SQLServerPassword), "s3cret");
    // A new host with a password typed (empty too) is the client's own choice.
    EXPECT_EQ(client->Command("SET_V32CONFIG:3\t6666\tdb2.shop\tsa\t"), "OK:");
    EXPECT_EQ(m_config->Get(CRegConfig::SQLServerPassword), "");
    // No password stored: none can go anywhere, so a short text may name any login.
    EXPECT_EQ(client->Command("SET_V32CONFIG:3\t6666\tdb3.shop\tother"), "OK:");
    EXPECT_EQ(m_config->Get(CRegConfig::SQLServerName), "db3.shop");
    ClearReloadRequest();
}

// The embedded database takes no password: with none stored the hidden password is that empty one
// for any login, and a client that shows it back with another database is not asked to type one.
TEST_F(ConfigCommandTest, AHiddenPasswordWithNoneStoredIsTheEmptyOneForAnyLogin) {
    ASSERT_EQ(m_config->Get(CRegConfig::SQLServerPassword), "");
    const std::string text = "1\t6666\t\tsa\t"s + CRegConfig::kHiddenPassword + "\tOther\t" +
                             m_config->Get(CRegConfig::LogFile) + "\t1251\t0\t";
    EXPECT_EQ(client->Command("SET_V32CONFIG:" + text), "OK:");
    EXPECT_EQ(m_config->Get(CRegConfig::SQLDatabaseName), "Other");
    std::string stored = "unread";
    ASSERT_EQ(RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLServerPassword", stored), RegStatus::Ok);
    EXPECT_EQ(stored, "");
    ClearReloadRequest();
}

// No text at all asks for a reload and changes no setting: a manager that wrote the config row
// after its settings were taken asks so, without sending back settings that another workplace may
// have replaced meanwhile. A text of one empty value is still that value, refused by name.
TEST_F(ConfigCommandTest, NoTextAsksForAReloadAndChangesNothing) {
    const std::string before = client->Command("GET_V32CONFIG");
    const std::string hive = ReadFile(RegHiveFile(RegHive::LocalMachine));
    ClearReloadRequest();
    EXPECT_EQ(client->Command("SET_V32CONFIG:"), "OK:");
    EXPECT_TRUE(ReloadRequested());
    ClearReloadRequest();
    EXPECT_EQ(client->Command("GET_V32CONFIG"), before);
    EXPECT_EQ(ReadFile(RegHiveFile(RegHive::LocalMachine)), hive);
    EXPECT_EQ(client->Command("SET_V32CONFIG:\t"),
              "ERROR:Ошибка сохранения конфигурации. Значение ServerId: \"\" (ожидается номер сервера от 0 до 255)");
    EXPECT_FALSE(ReloadRequested());
    EXPECT_EQ(client->Command("GET_V32CONFIG"), before);
}

// A GET while SETs replace the whole configuration answers one configuration or the other,
// never a mix; the SQL login the server connects with is read the same way.
TEST_F(ConfigCommandTest, ReadersSeeOneConfigurationWhileAnotherIsSaved) {
    const std::string log = m_config->Get(CRegConfig::LogFile);
    const std::string first = "1\t6666\thost-a\tuser-a\tpass-a\tBaseA\t" + log + "\t1251\t0\t";
    const std::string second = "2\t6667\thost-b\tuser-b\tpass-b\tBaseB\t" + log + "\t866\t0\t";
    auto hidden = [](std::string text) { return text.replace(text.find("pass-"), 6, CRegConfig::kHiddenPassword); };
    ASSERT_EQ(client->Command("SET_V32CONFIG:" + first), "OK:");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        auto other = Connect();
        for (int i = 0; i < 300; ++i) EXPECT_EQ(other->Command("SET_V32CONFIG:" + (i % 2 ? first : second)), "OK:");
        done = true;
    });
    std::set<std::string> mixed;
    std::set<std::string> logins;
    int reads = 0;
    while (!done || reads < 512) {
        const std::string reply = client->Command("GET_V32CONFIG");
        if (reply != "OK:" + hidden(first) && reply != "OK:" + hidden(second)) mixed.insert(reply);
        const SqlSettings s = SqlSettingsFrom(*m_config);
        const std::string login = s.serverName + " " + s.user + " " + s.password + " " + s.databaseName;
        if (login != "host-a user-a pass-a BaseA" && login != "host-b user-b pass-b BaseB") logins.insert(login);
        ++reads;
    }
    writer.join();
    EXPECT_TRUE(mixed.empty()) << mixed.size() << " mixed, e.g. " << *mixed.begin();
    EXPECT_TRUE(logins.empty()) << logins.size() << " mixed, e.g. " << *logins.begin();
    ClearReloadRequest();
}

// LogFile names a log in the log folder: another folder, or a file there that is not a log of this
// server, is refused and nothing is stored; another name in the folder is taken.
TEST_F(ConfigCommandTest, LogFileIsRefusedOutsideTheLogFolderOrOnAFileThatIsNoLog) {
    TempDir elsewhere;
    WriteFile(elsewhere / "secret", "password=s3cret\n");
    const std::string folder = RavlenLogDir();
    WriteFile(folder + "/notes.txt", "password=s3cret\n");
    auto text = [&](const std::string& log) { return "1\t6666\t\tsa\t\tRavlen\t" + log + "\t1251\t0\t"; };
    const std::string before = client->Command("GET_V32CONFIG");
    const std::string hive = ReadFile(RegHiveFile(RegHive::LocalMachine));
    for (const std::string& log : {elsewhere / "secret", elsewhere / "server.log", folder + "/../secret",
                                   folder + "/notes.txt", folder + "/Ravlen.old"}) {
        const std::string reply = client->Command("SET_V32CONFIG:" + text(log));
        EXPECT_EQ(reply.rfind("ERROR:Ошибка сохранения конфигурации. Значение LogFile", 0), 0u) << log << reply;
        EXPECT_FALSE(ReloadRequested());
        EXPECT_EQ(client->Command("GET_V32CONFIG"), before);
    }
    EXPECT_EQ(ReadFile(RegHiveFile(RegHive::LocalMachine)), hive);
    EXPECT_EQ(ReadFile(elsewhere / "secret"), "password=s3cret\n");

    EXPECT_EQ(client->Command("SET_V32CONFIG:" + text(folder + "/shop.log")), "OK:");
    EXPECT_EQ(m_config->Get(CRegConfig::LogFile), folder + "/shop.log");
    ClearReloadRequest();
}
