#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <unistd.h>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "server/transport/serial.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/line_client.h"

namespace {
class ServerRun : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override {
        install = std::make_unique<ServerInstall>(GetParam());
        if (!install->Ready()) GTEST_SKIP() << install->Why();
        ASSERT_NE(install->Port(), 0);
    }
    std::unique_ptr<ServerInstall> install;
};

std::string DaysAgo(SqlTestDb& db, int days) {
    std::time_t now = std::time(nullptr) - std::time_t(days) * 86400;
    std::tm tm{};
    localtime_r(&now, &tm);
    return db.Db().Dialect().TimestampLiteral(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 12, 0, 0);
}

void AddAgedRows(SqlTestDb& db, int days) {
    const std::string date = DaysAgo(db, days);
    ASSERT_TRUE(db.Exec("INSERT INTO history (eqId, hDate, sectionId, plu) VALUES (1, " + date + ", '', 'h" +
                        Format("%d", days) + "')"));
    ASSERT_TRUE(db.Exec("INSERT INTO events (eventType, eventDate, eqId, factoryNumber) VALUES (1, " + date +
                        ", 1, 'e" + Format("%d", days) + "')"));
    ASSERT_TRUE(db.Exec("INSERT INTO markers (plu, dtSold) VALUES ('m" + Format("%d", days) + "', " + date + ")"));
}

// The values of a settings text (GET_V32CONFIG) and the text of values.
std::vector<std::string> SettingsValues(const std::string& text) {
    std::vector<std::string> values;
    for (size_t pos = 0;;) {
        const size_t tab = text.find('\t', pos);
        values.push_back(text.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) return values;
        pos = tab + 1;
    }
}

std::string SettingsText(const std::vector<std::string>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "\t" : "") + values[i];
    return text;
}

long Rows(SqlTestDb& db) {
    return db.Count("SELECT COUNT(*) FROM history") + db.Count("SELECT COUNT(*) FROM events") +
           db.Count("SELECT COUNT(*) FROM markers");
}
}  // namespace

TEST_P(ServerRun, StartsAnswersOnItsPortAndStopsOnSignal) {
    auto server = install->StartAndWait();
    ASSERT_TRUE(server) << install->LogFile();
    LineClient client(install->Port());
    ASSERT_TRUE(client.Connected());
    std::string reply = client.Command("GET_V32CONFIG");
    EXPECT_EQ(reply.rfind("OK:1\t", 0), 0u) << reply;
    reply = client.Command("SEND_PLU:7");
    EXPECT_EQ(reply.rfind("ERROR:", 0), 0u);
    EXPECT_NE(reply.find("неизвестно"), std::string::npos) << reply;
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(std::chrono::seconds(20)), 0);
    auto lines = install->LogTexts();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "[Ravlen] Загрузка сервера...");
    EXPECT_EQ(lines.back(), "[Ravlen] Cервер остановлен.");
}

TEST_P(ServerRun, MissingConfigRowStopsTheStartInsteadOfPurging) {
    AddAgedRows(install->Db(), 400);
    ASSERT_TRUE(install->Db().Exec("DELETE FROM config"));
    auto server = install->Start();
    EXPECT_EQ(server->Wait(std::chrono::seconds(30)), 102);
    EXPECT_TRUE(install->LogHas("[Ravlen] Ошибка инициализации сервера = 102"));
    EXPECT_EQ(Rows(install->Db()), 3);
}

TEST_P(ServerRun, ReloadsAfterSetV32ConfigAndKeepsTheControlServer) {
    auto server = install->StartAndWait();
    ASSERT_TRUE(server);
    LineClient client(install->Port());
    std::string text = client.Command("GET_V32CONFIG").substr(3);
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + text), "OK:");
    ASSERT_TRUE(WaitFor([&] { return install->LogHas("[Ravlen] Cервер перезагружен."); }, std::chrono::seconds(10)));
    EXPECT_TRUE(install->LogHas("[Ravlen] Перезагрузка сервера."));
    // The same connection still works after the reload.
    EXPECT_EQ(client.Command("GET_V32CONFIG").rfind("OK:", 0), 0u);
}

TEST_P(ServerRun, PurgesRowsOlderThanHistoryDaysOncePerDay) {
    SqlTestDb& db = install->Db();
    ASSERT_TRUE(db.Exec("UPDATE config SET historyDays = 30"));
    for (int days : {60, 35, 25, 0}) AddAgedRows(db, days);
    auto server = install->StartAndWait();
    ASSERT_TRUE(server);
    EXPECT_TRUE(WaitFor([&] { return Rows(db) == 6; }, std::chrono::seconds(10))) << Rows(db);
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM history WHERE plu = 'h25'"), 1);
    server->Stop();

    // Ten days later the 25-day-old rows are past the limit too; today's stay.
    auto later = install->StartAndWait({"RAVLEN_CLOCK_OFFSET=" + Format("%d", 10 * 86400)});
    ASSERT_TRUE(later);
    EXPECT_TRUE(WaitFor([&] { return Rows(db) == 3; }, std::chrono::seconds(10))) << Rows(db);
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM history WHERE plu = 'h0'"), 1);
}

TEST_P(ServerRun, HistoryDaysZeroNeverPurges) {
    SqlTestDb& db = install->Db();
    ASSERT_TRUE(db.Exec("UPDATE config SET historyDays = 0"));
    AddAgedRows(db, 400);
    auto server = install->StartAndWait();
    ASSERT_TRUE(server);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // several watchdog passes at 100 ms
    EXPECT_EQ(Rows(db), 3);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerRun, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

TEST(ServerStart, UnreachableDatabaseEndsWithTheConnectStatus) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    // A PostgreSQL server on a port where nothing listens: retried until the (shortened) limit.
    WriteSqlSettings(SqlSettings{"127.0.0.1:" + Format("%d", FreeTcpPort()), "ravlen", "secret", "Ravlen",
                                 "PostgreSQL Unicode"});
    auto server = install.Start();
    EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 8);
    EXPECT_TRUE(install.LogHas("[Ravlen] Ошибка инициализации сервера = 8"));
    EXPECT_TRUE(install.LogHas("[Ravlen] Cервер остановлен."));
}

TEST(ServerStop, AStopWhileAReloadKeepsFailingEndsTheWatchdogAndTheService) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    auto server = install.StartAndWait();
    ASSERT_TRUE(server);
    LineClient client(install.Port());
    std::string text = client.Command("GET_V32CONFIG").substr(3);
    // The sixth value is SQLDatabaseName: a database the embedded driver has no file of.
    std::vector<std::string> values = SettingsValues(text);
    ASSERT_EQ(values.size(), 10u);
    values[5] = "Missing";
    const std::string changed = SettingsText(values);
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + changed), "OK:");
    ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Ошибка при перезагрузке сервера."); },
                        std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // more failed passes, told once
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(install.LogTexts().back(), "[Ravlen] Cервер остановлен.");
}

// The start waits up to five minutes for a database (retries, or one attempt the driver holds
// until its login time-out); a stop signal in that time ends the service at once.
TEST(ServerStart, AStopWhileTheStartWaitsForTheDatabaseEndsTheWait) {
    sim::TcpListenerPeer silent;  // takes connections into its queue and never answers
    const int ports[] = {FreeTcpPort(), silent.Port()};
    for (int port : ports) {
        ServerInstall install(SqlBackend::Sqlite);
        ASSERT_TRUE(install.Ready()) << install.Why();
        WriteSqlSettings(
            SqlSettings{"127.0.0.1:" + Format("%d", port), "ravlen", "secret", "Ravlen", "PostgreSQL Unicode"});
        install.AddTimeouts("sql.connect=600000,sql.login=600");  // as designed: minutes
        auto server = install.Start();
        ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Загрузка сервера..."); }, std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // inside the wait
        ASSERT_TRUE(server->Running());
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(std::chrono::seconds(20)), 0) << port;
        const auto lines = install.LogTexts();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "[Ravlen] Cервер остановлен.") << port;
        EXPECT_FALSE(install.LogHas("[Ravlen] Cервер загружен."));
    }
}

// The watchdog tries a missing port every pass; the log tells the failure once and the return once.
TEST(ServerWatchdog, AMissingPortIsLoggedOnceAndItsReturnOnce) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    CRegConfig config;
    ASSERT_TRUE(config.Load());
    const std::string link = install.Root() / "com4";
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM4", link), RegStatus::Ok);
    ASSERT_TRUE(install.Db().Exec(Format(
        "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
        " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
        " lockNal, prim) VALUES (21, %d, '', 11, 1, 1, 0, 9, '', '', 'COM4', 9600, 3, 8, 0, 0, '', 0, 0, 0, '')",
        int(config.ServerNumber()))));
    auto portLines = [&] {
        size_t n = 0;
        for (const auto& line : install.LogTexts())
            if (line.find("COM4") != std::string::npos && line.find("Ошибка") != std::string::npos) ++n;
        return n;
    };
    const std::string reopened = "[Serial] Порт COM4 снова открыт.";
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    ASSERT_TRUE(WaitFor([&] { return portLines() > 0; }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // ten watchdog passes at 100 ms
    EXPECT_EQ(portLines(), 2u);  // the system's text and "port cannot be opened", once

    sim::PtyPair pty;
    ASSERT_EQ(::symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return install.LogHas(reopened); }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(install.LogCount(reopened), 1u);
    EXPECT_EQ(portLines(), 2u);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(std::chrono::seconds(20)), 0);
}

TEST(ServerStart, AMissingSqliteFileIsNeitherCreatedAtStartNorAtAReload) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    SqlSettings missing = install.Db().PortableSettings();
    missing.databaseName = "Missing";
    const std::string file = ISqlDbLib::SqliteFilePath(missing);
    const std::string notFound = "[SQLManager] Файл базы данных не найден: " + Utf8ToCp1251(file);

    // A reload onto a database name whose file is missing fails and leaves no file behind.
    auto server = install.StartAndWait();
    ASSERT_TRUE(server);
    LineClient client(install.Port());
    std::string text = client.Command("GET_V32CONFIG").substr(3);
    std::vector<std::string> values = SettingsValues(text);
    ASSERT_EQ(values.size(), 10u);
    values[5] = missing.databaseName;   // SQLDatabaseName
    const std::string changed = SettingsText(values);
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + changed), "OK:");
    ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Ошибка при перезагрузке сервера."); }, std::chrono::seconds(20)));
    EXPECT_TRUE(install.LogHas(notFound));
    EXPECT_FALSE(FileExists(file));
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(std::chrono::seconds(20)), 0);

    // A start on it ends with the status of its own and its log line, and creates nothing.
    auto again = install.Start();
    EXPECT_EQ(again->Wait(std::chrono::seconds(30)), kSqlNoDatabaseFile);
    EXPECT_TRUE(install.LogHas(notFound));
    EXPECT_TRUE(install.LogHas(Format("[Ravlen] Ошибка инициализации сервера = %d", int(kSqlNoDatabaseFile))));
    EXPECT_FALSE(FileExists(file));
}

TEST(ServerStart, AWrongDatabasePasswordIsLoggedAtOnceWhileTheStartStillWaits) {
    ServerInstall install(SqlBackend::PostgreSql);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlSettings s = install.Db().PortableSettings();
    s.password = "wrong";
    WriteSqlSettings(s);
    // Long enough to see the line before the wait ends; the wait itself is the designed one.
    install.AddTimeouts("sql.connect=4000");
    auto server = install.Start();
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& line : install.LogTexts())
            if (line.rfind("[SQLManager] (ODBC error: 08001)", 0) == 0 && line.find("password") != std::string::npos)
                return true;
        return false;
    }, std::chrono::seconds(3))) << ReadFile(install.LogFile());
    EXPECT_TRUE(server->Running());
    EXPECT_EQ(server->Wait(std::chrono::seconds(60)), kSqlUnreachable);
    EXPECT_TRUE(install.LogHas(Format("[Ravlen] Ошибка инициализации сервера = %d", int(kSqlUnreachable))));
}

// A reload that cannot connect (a host that closes every connection at once) is tried again at
// each pass with the settings of that time: a correct setting brings the server back at once,
// the old host is not contacted again, and the failure is logged once while it stays the same.
TEST(ServerReload, AFailingReloadTakesTheNewestSettingsAtItsNextPass) {
    ServerInstall install(SqlBackend::PostgreSql);
    if (!install.Ready()) GTEST_SKIP() << install.Why() << " (the embedded database answers at once)";
    install.AddTimeouts("sql.connect=600000");   // as designed: a connect waits minutes for its database
    sim::TcpListenerPeer wrong;
    std::atomic<int> contacts{0};
    std::atomic<bool> closing{false};
    std::thread host([&] {
        while (!closing) {
            sim::ByteLink link = wrong.Accept(std::chrono::milliseconds(100));
            if (!link.Valid()) continue;
            ++contacts;
            // Closed only once the driver's first packet is read: with bytes left unread the close
            // would be a reset, whose error text differs from an orderly close's, and a different
            // cause is logged again at once.
            link.ReadSome(std::chrono::milliseconds(1000));
        }
    });
    struct Join {
        std::atomic<bool>& closing;
        std::thread& host;
        ~Join() {
            closing = true;
            host.join();
        }
    } join{closing, host};

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install.LogFile());
    LineClient client(install.Port());
    const std::string text = client.Command("GET_V32CONFIG").substr(3);
    std::vector<std::string> values = SettingsValues(text);
    ASSERT_EQ(values.size(), 10u);
    auto with = [&](const std::string& serverName, const std::string& password) {
        values[2] = serverName;
        values[4] = password;
        return SettingsText(values);
    };
    const SqlSettings right = install.Db().PortableSettings();
    const std::string failed = "[Ravlen] Ошибка при перезагрузке сервера.";
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + with("127.0.0.1:" + Format("%d", wrong.Port()), "x")), "OK:");
    ASSERT_TRUE(WaitFor([&] { return contacts >= 3 && install.LogHas(failed); }, std::chrono::seconds(20)))
        << contacts << " contacts\n" << ReadFile(install.LogFile());
    EXPECT_EQ(install.LogCount(failed), 1u) << ReadFile(install.LogFile());

    EXPECT_EQ(client.Command("SET_V32CONFIG:" + with(right.serverName, right.password)), "OK:");
    ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Cервер перезагружен."); }, std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    const int seen = contacts;
    std::this_thread::sleep_for(std::chrono::seconds(1));   // ten passes
    EXPECT_EQ(contacts, seen);
    EXPECT_EQ(install.LogCount(failed), 1u);
    client.Close();
    EXPECT_EQ(server->Stop(), 0);
}

// Moved to another database, the server keeps no session on the one it left (the pool's idle
// connections included), so that database can be dropped or renamed while the server runs.
TEST(ServerReload, ASwitchToAnotherDatabaseLeavesNoSessionOnTheOldOne) {
    ServerInstall install(SqlBackend::PostgreSql);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb next(SqlBackend::PostgreSql);
    ASSERT_TRUE(next.Ready()) << next.Why();
    // Sessions of other clients than the asking one; the test's own connection is the asking one.
    const std::string others = "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                               "pg_backend_pid()";
    const long before = install.Db().Count(others);
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install.LogFile());
    ASSERT_GT(install.Db().Count(others), before);

    LineClient client(install.Port());
    std::vector<std::string> values = SettingsValues(client.Command("GET_V32CONFIG").substr(3));
    ASSERT_EQ(values.size(), 10u);
    const SqlSettings to = next.PortableSettings();
    values[2] = to.serverName;
    values[3] = to.user;
    values[4] = to.password;
    values[5] = to.databaseName;
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + SettingsText(values)), "OK:");
    ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Cервер перезагружен."); }, std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    EXPECT_GT(next.Count(others), 0);
    // A backend ends a moment after its client has closed the session.
    EXPECT_TRUE(WaitFor([&] { return install.Db().Count(others) == before; }, std::chrono::seconds(20)))
        << install.Db().Count(others) << " sessions left on the old database";
    client.Close();
    EXPECT_EQ(server->Stop(), 0);
}
