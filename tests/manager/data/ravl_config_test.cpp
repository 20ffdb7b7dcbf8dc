#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "link/ravl_socket.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "manager/data/ravl_config.h"
#include "sql/settings_write.h"
#include "manager/data/schema_engine.h"
#include "common/registry.h"
#include "platform/paths.h"
#include "tests/support/manager/db_fixture.h"
#include "tests/support/manager/fake_ui.h"
#include "tests/sim/control/control_peer.h"

namespace {

class RavlConfigTest : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override {
        REQUIRE_BACKEND(GetParam());
        database = std::make_unique<ManagerTestDb>(GetParam());
        database->WriteServerSettings();
    }
    std::string Registry(const char* name) {
        std::string v;
        RegGetString(RegHive::LocalMachine, CRegConfig::kKey, name, v);
        return v;
    }
    TempRoot root;
    std::unique_ptr<ManagerTestDb> database;
    FakeUi ui;
};

}  // namespace

TEST_P(RavlConfigTest, LocalLoadCreatesAMissingDatabaseAfterAskingAndReadsTheSeededRow) {
    database->Drop();
    sim::ControlPeer peer;
    CRavlSocket link;
    link.Open();
    CRavlConfig config(ui, &link);
    ASSERT_TRUE(config.LoadConfig()) << (ui.dbErrors.empty() ? "" : ui.dbErrors[0]);
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0], "База данных \"" + database->Settings().databaseName + "\" не найдена.  \nСоздать базу данных?");
    EXPECT_EQ(config.penny, 1);
    EXPECT_EQ(config.historyDays, 45);
    EXPECT_EQ(config.tcpPort, 6666);
    EXPECT_EQ(config.sqlDatabase, database->Settings().databaseName);
    ASSERT_NE(config.Database(), nullptr);
    std::vector<SchemaDiff> diffs;
    EXPECT_TRUE(CSchemaEngine(config).Compare(*config.Database(), diffs));
    EXPECT_TRUE(diffs.empty());
    EXPECT_EQ(peer.Accepted(), 0);   // the local configuration needs no exchange
}

TEST_P(RavlConfigTest, CreationRefusedEndsInTheLoginDialogAndCancel) {
    database->Drop();
    ui.answerYes = false;
    CRavlConfig config(ui);
    EXPECT_FALSE(config.LoadConfig());
    EXPECT_EQ(ui.questions.size(), 1u);
    ASSERT_EQ(ui.logins.size(), 1u);
    EXPECT_EQ(ui.logins[0].database, database->Settings().databaseName);
    EXPECT_FALSE(ui.logins[0].error.empty());
}

TEST_P(RavlConfigTest, OlderConfigTableIsRepairedOnRequest) {
    {
        // A config table from before historyDays.
        auto db = database->Connect();
        ASSERT_TRUE(CRavlSchema().CreateSchema(*db));
        ASSERT_TRUE(Exec(*db, "ALTER TABLE " + db->Dialect().Table("config") + " DROP COLUMN " + db->Dialect().Ident("historyDays")));
    }
    CRavlConfig config(ui);
    ASSERT_TRUE(config.LoadConfig());
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0], "Ошибка чтения данных.\nВосстановить таблицы?");
    EXPECT_TRUE(ui.messages.empty());   // the repair shows no success box
    EXPECT_EQ(config.penny, 1);
    EXPECT_EQ(config.historyDays, 0);
}

TEST_P(RavlConfigTest, SaveWithoutServerWritesRowAndLocalSettings) {
    database->Drop();   // the first load creates it
    CRavlSocket link;
    link.Open();
    link.SetServer("127.0.0.1", FreeTcpPort());   // nobody listens
    CRavlConfig config(ui, &link);
    ASSERT_TRUE(config.LoadConfig());
    link.SetServer("127.0.0.1", FreeTcpPort());
    config.penny = 0;
    config.historyDays = 30;
    config.commandFilePath = "/var/spool/ravlen";
    ASSERT_TRUE(config.SaveConfig());
    EXPECT_EQ(Registry("CommandFilePath"), "/var/spool/ravlen/");
    CRavlConfig again(ui);
    ASSERT_TRUE(again.LoadConfig());
    EXPECT_EQ(again.penny, 0);
    EXPECT_EQ(again.historyDays, 30);
}

// A value longer than its setting holds is refused by name before anything is made or written:
// a 21-character database name was created as typed and sent to the server cut to 20, whose
// reload then found no database; a 24-character user was stored as its first 20. The
// database is never created under a name the settings cannot hold. The box says the values before
// the save are in force.
TEST_P(RavlConfigTest, ASettingTooLongIsRefusedByNameBeforeTheDatabaseIsMade) {
    database->Drop();   // the first load creates it
    CRavlSocket link;
    link.Open();
    link.SetServer("127.0.0.1", FreeTcpPort());   // nobody listens: the save would write here
    CRavlConfig config(ui, &link);
    ASSERT_TRUE(config.LoadConfig());
    const std::string database = Registry("SQLDatabaseName"), user = Registry("SQLServerUser");
    struct Case {
        std::string CRavlConfig::*member;
        std::string text;
        std::string told;
    };
    const Case cases[] = {
        {&CRavlConfig::sqlDatabase, "Ravlen_Shop_Central1_", "Значение SQLDatabaseName («База данных») длиннее 20 символов"},
        {&CRavlConfig::sqlUser, "cashier_hall2_evening_xx", "Значение SQLServerUser («Пользователь») длиннее 20 символов"},
    };
    for (const Case& c : cases) {
        CRavlConfig edited(ui, &link);
        ASSERT_TRUE(edited.LoadConfig());
        edited.*c.member = c.text;
        ui.messages.clear();
        ui.questions.clear();
        EXPECT_FALSE(edited.SaveConfig()) << c.text;
        ASSERT_EQ(ui.messages.size(), 1u) << c.text;
        EXPECT_EQ(ui.messages[0].text, "Ошибка записи конфигурации\n" + c.told +
                                           "\nНастройки не сохранены: действуют прежние значения, изменения остались "
                                           "на странице.");
        EXPECT_TRUE(ui.questions.empty()) << c.text;   // no database offered under that name
        EXPECT_EQ(Registry("SQLDatabaseName"), database);
        EXPECT_EQ(Registry("SQLServerUser"), user);
    }
    // Asked for directly, the creation says why it does not make it, and asks nothing.
    config.sqlDatabase = "Ravlen_Shop_Central1_";
    ui.messages.clear();
    ui.questions.clear();
    EXPECT_FALSE(config.CreateDatabase());
    EXPECT_TRUE(ui.questions.empty());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "База данных не создана: Значение SQLDatabaseName («База данных») длиннее 20 символов");
}

// Two workplaces on one database, both with the settings loaded before either saved: each save
// writes what its workplace changed and keeps the other's, in the config row and the server's
// settings alike; the save leaves the workplace's values as stored.
TEST_P(RavlConfigTest, EachWorkplaceWritesOnlyTheValuesItChanged) {
    database->Drop();   // the first load creates it
    CRavlSocket link;
    link.Open();
    CRavlConfig a(ui, &link);
    ASSERT_TRUE(a.LoadConfig());
    FakeUi uiB;
    CRavlConfig b(uiB, &link);
    ASSERT_TRUE(b.LoadConfig());
    link.SetServer("127.0.0.1", FreeTcpPort());   // nobody listens: the settings are written here

    b.historyDays = 30;
    b.enableCredit = 1;
    b.commandFilePath = "/srv/b";
    ASSERT_TRUE(b.SaveConfig());
    // A has had the page open since before, and changes other values.
    a.dbfCodePage = "866";
    a.penny = 0;
    ASSERT_TRUE(a.SaveConfig());
    EXPECT_TRUE(ui.writeOvers.empty());
    EXPECT_TRUE(ui.messages.empty());

    FakeUi uiC;
    CRavlConfig c(uiC);
    ASSERT_TRUE(c.LoadConfig());
    EXPECT_EQ(c.historyDays, 30);
    EXPECT_EQ(c.enableCredit, 1);
    EXPECT_EQ(c.penny, 0);
    EXPECT_EQ(c.dbfCodePage, "866");
    EXPECT_EQ(Registry("CommandFilePath"), "/srv/b/");
    EXPECT_EQ(Registry("DBFCodePage"), "866");
    // A's values are the stored ones now, the folder in the form the store keeps it.
    EXPECT_EQ(a.historyDays, 30);
    EXPECT_EQ(a.commandFilePath, "/srv/b/");

    // Saved again with nothing changed elsewhere: B's later change to A's folder is no question.
    b.commandFilePath = "/srv/c";
    ASSERT_TRUE(b.SaveConfig());
    a.historyDays = 31;
    ASSERT_TRUE(a.SaveConfig());
    EXPECT_TRUE(ui.writeOvers.empty());
    EXPECT_EQ(Registry("CommandFilePath"), "/srv/c/");
}

// Both workplaces changed the same value to different ones: the second save asks, showing the
// value by the page's name with the stored value and its own. Back writes nothing at all; Stored
// keeps the other's value and writes its own other changes; Yours writes its value.
TEST_P(RavlConfigTest, AValueChangedOnBothSidesIsAskedAbout) {
    database->Drop();
    CRavlSocket link;
    link.Open();
    {
        FakeUi first;
        ASSERT_TRUE(CRavlConfig(first).LoadConfig());   // creates the database
    }
    link.SetServer("127.0.0.1", FreeTcpPort());
    struct Case {
        WriteOverAnswer answer;
        bool saved;
        int historyDays;
        const char* codePage;
    };
    const Case cases[] = {{WriteOverAnswer::Back, false, 30, "1251"},
                          {WriteOverAnswer::Stored, true, 30, "866"},
                          {WriteOverAnswer::Yours, true, 60, "866"}};
    for (const Case& c : cases) {
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "DBFCodePage", "1251");
        ASSERT_TRUE(Exec(*database->Connect(), "UPDATE config SET historyDays = 45"));
        FakeUi uiA, uiB;
        CRavlConfig a(uiA, &link), b(uiB, &link);
        ASSERT_TRUE(a.LoadConfig());
        ASSERT_TRUE(b.LoadConfig());
        link.SetServer("127.0.0.1", FreeTcpPort());
        b.historyDays = 30;
        ASSERT_TRUE(b.SaveConfig());
        a.historyDays = 60;
        a.dbfCodePage = "866";
        uiA.writeOverAnswers = {c.answer};
        EXPECT_EQ(a.SaveConfig(), c.saved);
        ASSERT_EQ(uiA.writeOvers.size(), 1u);
        ASSERT_EQ(uiA.writeOvers[0].size(), 1u);
        EXPECT_EQ(uiA.writeOvers[0][0].name, "Хранить историю продаж (дней)");
        EXPECT_EQ(uiA.writeOvers[0][0].stored, "30");
        EXPECT_EQ(uiA.writeOvers[0][0].yours, "60");
        FakeUi uiC;
        CRavlConfig after(uiC);
        ASSERT_TRUE(after.LoadConfig());
        EXPECT_EQ(after.historyDays, c.historyDays);
        EXPECT_EQ(Registry("DBFCodePage"), c.codePage);
        // Back: the edit goes on with this workplace's values.
        if (!c.saved) {
            EXPECT_EQ(a.historyDays, 60);
        }
    }
}

TEST_P(RavlConfigTest, ClearDataKeepsOtherServersRows) {
    database->Drop();   // the first load creates it
    CRavlConfig config(ui);
    ASSERT_TRUE(config.LoadConfig());
    config.serverId = 2;
    ISqlDbLib& db = *config.Database();
    const ISqlDialect& d = db.Dialect();
    ASSERT_TRUE(InsertRow(db, "equipment", {{"serverId", "1"}}));
    ASSERT_TRUE(InsertRow(db, "equipment", {{"serverId", "2"}}));
    std::string eq1 = QueryText(db, "SELECT eqId FROM " + d.Table("equipment") + " WHERE serverId = 1");
    std::string eq2 = QueryText(db, "SELECT eqId FROM " + d.Table("equipment") + " WHERE serverId = 2");
    for (const std::string& eq : {eq1, eq2, std::string("999")}) ASSERT_TRUE(InsertRow(db, "history", {{"eqId", eq}}));
    ASSERT_TRUE(InsertRow(db, "plu", {{"plu", "'1'"}}));

    EXPECT_TRUE(config.ClearDataSql("history"));
    EXPECT_EQ(QueryCount(db, "history"), 1);
    EXPECT_EQ(QueryText(db, "SELECT eqId FROM " + d.Table("history")), eq1);
    EXPECT_FALSE(config.ClearDataSql("markers"));
    EXPECT_TRUE(config.ClearDataSql("PLU"));
    EXPECT_EQ(QueryCount(db, "plu"), 0);
    EXPECT_EQ(ui.cleared, (std::vector<int>{2035, 2034}));
}

TEST_P(RavlConfigTest, DeleteAnsweredNoChangesNothing) {
    database->Drop();   // the first load creates it
    {
        CRavlConfig config(ui);
        ASSERT_TRUE(config.LoadConfig());
    }
    ui.answerYes = false;
    CRavlConfig config(ui);
    EXPECT_FALSE(config.DeleteDatabase());
    EXPECT_EQ(ui.questions.back(), "Удалить базу данных \"" + database->Settings().databaseName + "\"?  ");
    ui.answerYes = true;
    CRavlConfig again(ui);
    size_t asked = ui.questions.size();
    EXPECT_TRUE(again.LoadConfig());
    EXPECT_EQ(ui.questions.size(), asked);   // still there: no creation question
}

INSTANTIATE_TEST_SUITE_P(Backends, RavlConfigTest, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const auto& info) { return BackendLabel(info.param); });

TEST(RavlConfigPostgres, WrongPasswordShowsTheLoginDialogAndTheCorrectionIsSaved) {
    REQUIRE_BACKEND(SqlBackend::PostgreSql);
    TempRoot root;
    ManagerTestDb database(SqlBackend::PostgreSql);
    database.WriteServerSettings();
    ASSERT_TRUE(CRavlSchema().CreateSchema(*database.Connect()));
    RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLServerPassword", "wrong");
    // The server's own driver, as an installed server has it: the corrected login is tried with it
    // before it is stored.
    RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLDriver", database.ConfigSettings().driver);
    FakeUi ui;
    const std::string password = database.ConfigSettings().password;
    ui.login = [&](IManagerUi::LoginDetails& d) {
        d.password = password;
        return int(ui.logins.size() < 3 ? IManagerUi::LoginOk : IManagerUi::LoginCancel);
    };
    CRavlConfig config(ui);
    ASSERT_TRUE(config.LoadConfig());
    ASSERT_EQ(ui.logins.size(), 1u);
    EXPECT_NE(ui.logins[0].error.find("password authentication failed"), std::string::npos) << ui.logins[0].error;
    std::string saved;
    RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLServerPassword", saved);
    EXPECT_EQ(saved, password);
}

namespace {
// The open sockets of this process: descriptor and inode.
std::map<int, std::string> OpenSockets() {
    std::map<int, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:", 0) == 0) out[std::atoi(entry.path().filename().c_str())] = target;
    }
    return out;
}

// The TCP user time-outs (ms) of this process's sockets connected to `port` that were not open
// `before`.
std::vector<unsigned> UserTimeoutsTo(int port, const std::set<std::string>& before) {
    std::vector<unsigned> out;
    for (const auto& [fd, inode] : OpenSockets()) {
        if (before.count(inode)) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        int peerPort = 0;
        if (peer.ss_family == AF_INET) peerPort = ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port);
        if (peer.ss_family == AF_INET6) peerPort = ntohs(reinterpret_cast<sockaddr_in6&>(peer).sin6_port);
        if (peerPort != port) continue;
        unsigned value = 0;
        socklen_t size = sizeof value;
        out.push_back(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &size) == 0 ? value : 0);
    }
    return out;
}
}  // namespace

// The connection the pages work on (the interface thread's) is bounded on a database host gone
// silent as a whole, as the manager's connections that may be cut are: its socket carries a TCP
// user time-out of at least sql.silent_peer.
TEST(RavlConfigPostgres, ThePagesConnectionCarriesTheBoundOnASilentHost) {
    REQUIRE_BACKEND(SqlBackend::PostgreSql);
    TempRoot root;
    ManagerTestDb database(SqlBackend::PostgreSql);
    database.WriteServerSettings();
    ASSERT_TRUE(CRavlSchema().CreateSchema(*database.Connect()));
    std::string host, port;
    ASSERT_TRUE(SplitHostPort(database.Settings().serverName, host, port) && !port.empty())
        << database.Settings().serverName;
    std::set<std::string> before;
    for (const auto& [fd, inode] : OpenSockets()) before.insert(inode);
    FakeUi ui;
    CRavlConfig config(ui);
    ASSERT_TRUE(config.LoadConfig()) << (ui.dbErrors.empty() ? "" : ui.dbErrors[0]);
    ASSERT_NE(config.Database(), nullptr);
    const std::vector<unsigned> bounds = UserTimeoutsTo(std::atoi(port.c_str()), before);
    ASSERT_FALSE(bounds.empty());
    const auto least = static_cast<unsigned>(Timeout("sql.silent_peer", std::chrono::milliseconds(120000)).count());
    for (unsigned bound : bounds) EXPECT_GE(bound, least);
}

// ---------------------------------------------------------------- a remote server

namespace {
std::string TextForm(const std::string& sqlServer, const std::string& database, const std::string& user = "",
                     const std::string& password = "") {
    // ServerId TCPPort SQLServerName SQLServerUser SQLServerPassword SQLDatabaseName LogFile DBFCodePage DBFCommands CommandFilePath
    return "7\t6001\t" + sqlServer + "\t" + user + "\t" + password + "\t" + database +
           "\t/var/log/ravlen/Ravlen.log\t866\t1\t/srv/cmd/";
}

// This computer's server's control port in its settings.
void SetLocalControlPort(int port) {
    CRegConfig local;
    ASSERT_TRUE(local.Load());
    local.Set(CRegConfig::TCPPort, std::to_string(port));
    ASSERT_TRUE(local.Save());
}

// The peer listens on a loopback port: the configuration is told that address is another computer.
void PutServerElsewhere(CRavlConfig& config, int port) {
    config.thisComputer.otherComputers = {"127.0.0.1"};
    config.SetServer("127.0.0.1", port);
}

}  // namespace

TEST(RavlConfigRemote, LoadsOverTheLinkAndSavesWithSetConfig) {
    REQUIRE_BACKEND(SqlBackend::PostgreSql);
    TempRoot root;   // no local settings at all
    ManagerTestDb database(SqlBackend::PostgreSql);
    ManagerTestDb gone(SqlBackend::PostgreSql);
    gone.Drop();
    ASSERT_TRUE(CRavlSchema().CreateSchema(*database.Connect()));
    const SqlSettings db = database.ConfigSettings();
    std::string text = TextForm(db.serverName, gone.Settings().databaseName, db.user, db.password);
    std::vector<std::string> setLines;
    sim::ControlPeer peer([&](const std::string& line) -> sim::Script {
        if (line == "GET_V32CONFIG") return {sim::SendBytes("OK:" + text + "\r")};
        setLines.push_back(line);
        return {sim::SendBytes("OK:\r")};
    });
    CRavlSocket link;
    link.Open();
    FakeUi ui;
    CRavlConfig config(ui, &link);
    config.ownSqlDriver = "PostgreSQL Unicode";
    PutServerElsewhere(config, peer.Port());
    EXPECT_TRUE(config.remote);
    // Its database is missing: never offered for creation from here; the login dialog tells.
    EXPECT_FALSE(config.LoadConfig());
    EXPECT_TRUE(ui.questions.empty());
    ASSERT_EQ(ui.logins.size(), 1u);
    EXPECT_FALSE(ISqlDbLib(gone.Settings()).Connected());

    text = TextForm(db.serverName, db.databaseName, db.user, db.password);
    ASSERT_TRUE(config.LoadConfig()) << (ui.dbErrors.empty() ? "" : ui.dbErrors[0]);
    EXPECT_EQ(config.serverId, 7);
    EXPECT_EQ(config.tcpPort, 6001);
    EXPECT_EQ(config.dbfCodePage, "866");
    EXPECT_EQ(config.dbfCommands, 1);
    EXPECT_EQ(config.commandFilePath, "/srv/cmd/");

    setLines.clear();
    config.enableCredit = 1;
    ASSERT_TRUE(config.SaveConfig()) << (ui.messages.empty() ? "" : ui.messages.back().text);
    // One line: the settings, the settings as read, and the row as read and as wanted, for the
    // server to store in one step.
    ASSERT_EQ(setLines.size(), 1u);
    SettingsSave save;
    std::string why;
    ASSERT_TRUE(ParseSettingsSave(setLines[0].substr(14), save, why)) << why;
    EXPECT_EQ(save.text, text);
    EXPECT_EQ(save.readDigest, SettingsDigest(text));
    ASSERT_TRUE(save.withRow);
    EXPECT_EQ(save.rowRead.enableCredit, 0);
    ConfigRow wanted = save.rowRead;
    wanted.enableCredit = 1;
    EXPECT_EQ(save.rowWanted, wanted);
    EXPECT_FALSE(RegKeyExists(RegHive::LocalMachine, CRegConfig::kKey));   // the server writes its own
}

// Two workplaces on a server elsewhere: the second save sends the server's settings as the
// server holds them now, with only its own changes in.
TEST(RavlConfigRemote, ASaveToTheServerKeepsAnotherWorkplacesSettings) {
    REQUIRE_BACKEND(SqlBackend::PostgreSql);
    TempRoot root;
    ManagerTestDb database(SqlBackend::PostgreSql);
    ASSERT_TRUE(CRavlSchema().CreateSchema(*database.Connect()));
    const SqlSettings db = database.ConfigSettings();
    std::mutex lock;
    std::string settings = TextForm(db.serverName, db.databaseName, db.user, db.password);
    sim::ControlPeer peer([&](const std::string& line) -> sim::Script {
        std::lock_guard<std::mutex> hold(lock);
        if (line == "GET_V32CONFIG") return {sim::SendBytes("OK:" + settings + "\r")};
        // As the server: no text changes no setting (a reload request); a page's save is stored
        // only as read.
        SettingsSave save;
        std::string why;
        if (line.rfind("SET_V32CONFIG:", 0) == 0 && line.size() > 14 && ParseSettingsSave(line.substr(14), save, why)) {
            if (!save.readDigest.empty() && save.readDigest != SettingsDigest(settings))
                return {sim::SendBytes(std::string("ERROR:") + kSettingsChangedSinceRead + "\r")};
            settings = save.text;
        }
        return {sim::SendBytes("OK:\r")};
    });
    CRavlSocket link;
    link.Open();
    FakeUi uiA, uiB;
    CRavlConfig a(uiA, &link), b(uiB, &link);
    for (CRavlConfig* c : {&a, &b}) {
        c->ownSqlDriver = "PostgreSQL Unicode";
        PutServerElsewhere(*c, peer.Port());
        ASSERT_TRUE(c->LoadConfig());
    }
    b.dbfCodePage = "1251";
    ASSERT_TRUE(b.SaveConfig()) << (uiB.messages.empty() ? "" : uiB.messages.back().text);
    a.commandFilePath = "/srv/a/";
    ASSERT_TRUE(a.SaveConfig());
    EXPECT_TRUE(uiA.writeOvers.empty());
    std::string expected = TextForm(db.serverName, db.databaseName, db.user, db.password);
    expected.replace(expected.find("\t866\t"), 5, "\t1251\t");
    expected.replace(expected.find("/srv/cmd/"), 9, "/srv/a/");
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(settings, expected);
}

TEST(RavlConfigRemote, EmptySqlServerNameMeansTheServersHostAndFailuresAreReported) {
    TempRoot root;
    sim::ControlPeer peer([&](const std::string& line) -> sim::Script {
        if (line == "GET_V32CONFIG") return {sim::SendBytes("OK:" + TextForm("", "nodb") + "\r")};
        return {sim::SendBytes("ERROR:refused\r")};
    });
    CRavlSocket link;
    link.Open();
    FakeUi ui;
    ui.answerYes = false;
    CRavlConfig config(ui, &link);
    config.ownSqlDriver = "PostgreSQL Unicode";
    PutServerElsewhere(config, peer.Port());
    EXPECT_FALSE(config.LoadConfig());   // no such database, creation refused, login cancelled
    ASSERT_EQ(ui.logins.size(), 1u);
    EXPECT_EQ(ui.logins[0].server, "127.0.0.1");

    EXPECT_FALSE(config.SaveConfig());   // the database cannot be opened and is not created
    peer.SetResponder([](const std::string&) { return sim::Script{sim::SendBytes("ERROR:boom\r")}; });
    FakeUi ui2;
    CRavlConfig other(ui2, &link);
    PutServerElsewhere(other, peer.Port());
    EXPECT_FALSE(other.LoadConfig());
    ASSERT_EQ(ui2.messages.size(), 1u);   // one box, with the server's reason
    EXPECT_EQ(ui2.messages[0].text, "Ошибка чтения конфигурации\nboom");
    EXPECT_EQ(ui2.messages[0].caption, "Ошибка чтения конфигурации");
}

TEST(RavlConfigRemote, ServerElsewhereWithTheEmbeddedDatabaseIsRefusedAndNothingIsCreated) {
    TempRoot root;
    TempCwd cwd;
    int asked = 0;
    sim::ControlPeer peer([&](const std::string& line) -> sim::Script {
        ++asked;
        if (line == "GET_V32CONFIG") return {sim::SendBytes("OK:" + TextForm("", "Ravlen") + "\r")};
        return {sim::SendBytes("ERROR:refused\r")};
    });
    CRavlSocket link;
    link.Open();
    FakeUi ui;   // would answer Yes to "create the database?"
    CRavlConfig config(ui, &link);
    ASSERT_TRUE(config.ownSqlDriver.empty());   // no driver of its own: the embedded one
    PutServerElsewhere(config, peer.Port());
    EXPECT_FALSE(config.LoadConfig());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "Ошибка");
    EXPECT_EQ(ui.messages[0].text, "Сервер \"127.0.0.1\" работает на другом компьютере со встроенной базой данных SQLite.\n"
                                   "Его базу данных можно редактировать только на том компьютере.");
    EXPECT_TRUE(ui.questions.empty());
    EXPECT_TRUE(ui.logins.empty());
    EXPECT_EQ(config.Database(), nullptr);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(cwd.Empty());
    EXPECT_FALSE(std::filesystem::exists(RavlenLibDir()));
}

TEST(RavlConfigLocal, LoopbackNamesOpenThisComputersDatabaseOnlyOnItsControlPort) {
    TempRoot root;
    TempCwd cwd;
    ManagerTestDb database(SqlBackend::Sqlite);
    database.WriteServerSettings();
    ASSERT_TRUE(CRavlSchema().CreateSchema(*database.Connect()));
    ASSERT_TRUE(InsertRow(*database.Connect(), "client", {{"code", "'77'"}}));
    // A server on this computer's control port that would hand over another database if it
    // were asked.
    sim::ControlPeer peer([&](const std::string&) -> sim::Script {
        return {sim::SendBytes("OK:" + TextForm("", "Other") + "\r")};
    });
    SetLocalControlPort(peer.Port());
    CRavlSocket link;
    link.Open();
    // This machine's own name and addresses as well (compared, never looked up).
    const ThisComputer here = ThisComputer::Probe();
    std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1", "LOCALHOST", here.name};
    hosts.insert(hosts.end(), here.addresses.begin(), here.addresses.end());
    for (const std::string& host : hosts) {
        FakeUi ui;
        CRavlConfig config(ui, &link);
        config.SetServer(host, peer.Port());
        EXPECT_FALSE(config.remote) << host;
        EXPECT_EQ(config.serverHost, "localhost");
        ASSERT_TRUE(config.LoadConfig()) << host;
        EXPECT_EQ(QueryText(*config.Database(), "SELECT code FROM client"), "77") << host;
        EXPECT_TRUE(ui.questions.empty()) << host;
    }
    EXPECT_EQ(peer.Accepted(), 0);

    // Another port on a name of this computer is another server: it is asked over that port,
    // and its embedded database is refused, never taken for this computer's.
    sim::ControlPeer other([&](const std::string&) -> sim::Script {
        return {sim::SendBytes("OK:" + TextForm("", "Other") + "\r")};
    });
    const int own = peer.Port();
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        FakeUi ui;
        CRavlConfig config(ui, &link);
        config.SetServer(host, other.Port());
        EXPECT_TRUE(config.remote) << host;
        EXPECT_EQ(config.serverHost, host);
        EXPECT_FALSE(config.LoadConfig()) << host;
        EXPECT_EQ(config.Database(), nullptr) << host;
        ASSERT_EQ(ui.messages.size(), 1u) << host;
        EXPECT_EQ(ui.messages[0].text, OtherServerHereRefusal(other.Port(), own)) << host;
        // This computer's own port is this computer's server, as before.
        config.SetServer(host, own);
        EXPECT_FALSE(config.remote) << host;
        EXPECT_EQ(config.serverHost, "localhost");
    }
    EXPECT_EQ(other.Lines(), std::vector<std::string>(2, "GET_V32CONFIG"));
    // Any loopback address: nobody listens on 127.0.0.2, so only the choice is looked at.
    FakeUi ui;
    CRavlConfig config(ui, &link);
    config.SetServer("127.0.0.2", other.Port());
    EXPECT_TRUE(config.remote);
    EXPECT_EQ(config.otherPortHere, other.Port());
    EXPECT_TRUE(cwd.Empty());
}

TEST(RavlConfigLocal, WithoutReadableSettingsAServerHereTellsThemAndItsDatabaseIsTheDataFolders) {
    TempRoot root;   // no settings on this computer
    TempCwd cwd;
    const std::string file = RavlenLibDir() + "/Shop.db";
    {
        MakeDirs(RavlenLibDir());
        SqlSettings s{"", "", "", "Shop", "SQLite3"};
        s.create = true;
        ISqlDbLib db(s);
        ASSERT_TRUE(CRavlSchema().CreateSchema(db));
        ASSERT_TRUE(InsertRow(db, "client", {{"code", "'5'"}}));
    }
    sim::ControlPeer peer([&](const std::string& line) -> sim::Script {
        if (line == "GET_V32CONFIG") return {sim::SendBytes("OK:" + TextForm("", "Shop") + "\r")};
        return {sim::SendBytes("ERROR:no\r")};
    });
    CRavlSocket link;
    link.Open();
    FakeUi ui;
    ui.pick = [&](CRavlConfig& c) {
        c.SetServer("127.0.0.1", peer.Port());
        return true;
    };
    CRavlConfig config(ui, &link);
    ASSERT_TRUE(config.LoadConfig()) << (ui.dbErrors.empty() ? "" : ui.dbErrors[0]);
    EXPECT_FALSE(config.remote);
    EXPECT_EQ(config.sqlServer, "");   // not the server's host name: the data folder
    EXPECT_EQ(QueryText(*config.Database(), "SELECT code FROM client"), "5");
    EXPECT_EQ(peer.Accepted(), 1);
    EXPECT_TRUE(ui.questions.empty());
    EXPECT_TRUE(cwd.Empty());
}

TEST(RavlConfigLocal, CheckTakesTheServersDriverWhenTheManagerHasNone) {
    REQUIRE_BACKEND(SqlBackend::PostgreSql);
    TempRoot root;
    TempCwd cwd;
    ManagerTestDb database(SqlBackend::PostgreSql);
    database.WriteServerSettings();
    database.Drop();
    RegDeleteValue(RegHive::LocalMachine, kManagerKey, "SQLDriver");
    RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLDriver", "PostgreSQL Unicode");
    FakeUi ui;
    CRavlConfig config(ui);
    ASSERT_TRUE(config.CheckDatabase(true)) << (ui.dbErrors.empty() ? "" : ui.dbErrors[0]);
    EXPECT_EQ(config.sqlDriver, "PostgreSQL Unicode");
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "Проверка БД завершена успешно\nСоздана база данных: " +
                                       DescribeDatabase(database.Settings(), SqlBackend::PostgreSql));
    std::vector<SchemaDiff> diffs;
    auto db = database.Connect();
    ASSERT_TRUE(db->Connected());
    EXPECT_TRUE(CSchemaEngine(config).Compare(*db, diffs));
    EXPECT_TRUE(diffs.empty());
    EXPECT_TRUE(cwd.Empty());
    EXPECT_FALSE(std::filesystem::exists(RavlenLibDir()));
}

TEST(RavlElevator, WritesAParsedConfigurationAndRefusesMoreThanOneLine) {
    if (geteuid() != 0) GTEST_SKIP() << "the direct write is the root path (pkexec otherwise)";
    TempRoot root;
    CRegConfig defaults;
    ASSERT_TRUE(defaults.WriteDefaults());
    CElevator elevator;
    std::string why;
    EXPECT_FALSE(elevator.SaveRegConfig(TextForm("db\nServerId", "x"), why));
    std::string value;
    RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLDatabaseName", value);
    EXPECT_EQ(value, "Ravlen");
    // The server's rules hold, and the refusal names the value: its log lives in its log folder,
    // and a hidden password stands for the stored one only with the same login.
    const std::string text = TextForm("db1", "Shop");
    EXPECT_FALSE(elevator.SaveRegConfig(text, why));
    EXPECT_NE(why.find("LogFile"), std::string::npos) << why;
    const std::string ownLog = "/var/log/ravlen/Ravlen.log";
    std::string inLogFolder = text;
    inLogFolder.replace(text.find(ownLog), ownLog.size(), RavlenLogDir() + "/Ravlen.log");
    std::string hidden = TextForm("db1", "Shop", "clerk", CRegConfig::kHiddenPassword);
    hidden.replace(hidden.find(ownLog), ownLog.size(), RavlenLogDir() + "/Ravlen.log");
    EXPECT_FALSE(elevator.SaveRegConfig(hidden, why));
    EXPECT_NE(why.find("SQLServerPassword"), std::string::npos) << why;
    // The exchange on over a folder that is not there; the text names one that is, from here on.
    EXPECT_FALSE(elevator.SaveRegConfig(inLogFolder, why));
    EXPECT_NE(why.find("CommandFilePath"), std::string::npos) << why;
    ASSERT_TRUE(MakeDirs(root / "cmd"));
    inLogFolder.replace(inLogFolder.find("/srv/cmd/"), 9, root / "cmd/");
    // Nor a database name the server's driver cannot be given: every reload would fail on it.
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLDriver", kDefaultSqlDriver), RegStatus::Ok);
    std::string unusable = inLogFolder;
    unusable.replace(unusable.find("\tShop\t"), 6, "\tx;PORT=1\t");
    EXPECT_FALSE(elevator.SaveRegConfig(unusable, why));
    EXPECT_NE(why.find("SQLDatabaseName"), std::string::npos) << why;
    EXPECT_TRUE(elevator.SaveRegConfig(inLogFolder, why)) << why;
    RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "SQLDatabaseName", value);
    EXPECT_EQ(value, "Shop");
    RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "DBFCodePage", value);
    EXPECT_EQ(value, "866");
}
