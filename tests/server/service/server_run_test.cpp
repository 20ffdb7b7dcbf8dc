#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/transport/serial.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/pricechecker/pricechecker_sim.h"
#include "tests/support/control/control_port.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/line_client.h"
#include "tests/support/db/test_database.h"
#include "platform/paths.h"
#include "sql/sql_db_lib.h"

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

// Without its config row the server does not start (its zeros would purge everything): it says
// which row and what makes it, and ravlmanager /update makes it with the values of a new
// database, and says so; the next start runs.
TEST_P(ServerRun, MissingConfigRowStopsTheStartUntilUpdateMakesIt) {
    AddAgedRows(install->Db(), 400);
    ASSERT_TRUE(install->Db().Exec("DELETE FROM config"));
    auto server = install->Start();
    EXPECT_EQ(server->Wait(std::chrono::seconds(30)), 102);
    EXPECT_TRUE(install->LogHas("[Ravlen] Ошибка инициализации сервера = 102"));
    const std::string missing = "[Ravlen] В таблице config базы данных (" + DatabasePlace(install->Db().PortableSettings()) +
                                ") нет строки с настройками сервера: ravlmanager /update добавит ее";
    EXPECT_TRUE(install->LogHas(missing));
    EXPECT_NE(server->Output().find(Cp1251ToUtf8(missing)), std::string::npos) << server->Output();
    EXPECT_EQ(Rows(install->Db()), 3);

    const ProcessResult update = RunProcess({BinPath("ravlmanager"), "/update"}, install->Env(), std::chrono::seconds(120));
    EXPECT_EQ(update.exitCode, 0) << update.out << update.err;
    EXPECT_NE(update.out.find(Cp1251ToUtf8("В таблицу config добавлена строка настроек новой базы данных (ее не было)")),
              std::string::npos)
        << update.out;
    EXPECT_EQ(install->Db().Scalar("SELECT COUNT(*) FROM config"), "1");
    EXPECT_EQ(install->Db().Scalar("SELECT historyDays FROM config"), "45");
    EXPECT_EQ(install->Db().Scalar("SELECT penny FROM config"), "1");
    server = install->StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install->LogFile());
    EXPECT_EQ(server->Stop(), 0);
    // A second check finds the row and adds none.
    const ProcessResult again = RunProcess({BinPath("ravlmanager"), "/update"}, install->Env(), std::chrono::seconds(120));
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find(Cp1251ToUtf8("В таблицу config добавлена")), std::string::npos) << again.out;
    EXPECT_EQ(install->Db().Scalar("SELECT COUNT(*) FROM config"), "1");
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

// The equipment read breaks off after its first row (a fetch that fails): a reload then is a
// failed reload, the running devices answering as before and the failure told, and the next pass
// that reads all rows replaces them; a start whose read breaks off ends as a start whose database
// does not answer, never with the devices of the rows read before the failure.
TEST_P(ServerRun, AnEquipmentReadThatBreaksOffIsNoTableOfTheRowsBeforeIt) {
    TempDir faults;
    const std::string breaking = faults / "equipment.read";
    sim::PtyPair first, second;
    ASSERT_TRUE(install->MapSerialPort("COM4", first.SlavePath()));
    ASSERT_TRUE(install->MapSerialPort("COM5", second.SlavePath()));
    for (int eqId : {21, 22}) {
        EquipmentRow row;
        row.eqId = eqId;
        row.eqType = 11;
        row.mode = 0;
        row.portNumber = eqId == 21 ? "COM4" : "COM5";
        ASSERT_TRUE(install->AddEquipment(row));
    }
    const std::vector<std::string> env = {"RAVLEN_FAULT=equipment.read=fail:" + breaking};
    auto server = install->StartAndWait(env);
    ASSERT_TRUE(server) << ReadFile(install->LogFile());
    LineClient client(install->Port());
    const std::string info21 = client.Command("GET_INFO:21"), info22 = client.Command("GET_INFO:22");
    ASSERT_EQ(info21.rfind("OK:", 0), 0u) << info21;
    ASSERT_EQ(info22.rfind("OK:", 0), 0u) << info22;

    const std::string readFailed = "[Ravlen] Ошибка чтения таблицы equipment базы данных (" +
                                   DatabasePlace(install->Db().PortableSettings()) + ")";
    const std::string reloadFailed = "[Ravlen] Ошибка при перезагрузке сервера.";
    const std::string reloaded = "[Ravlen] Cервер перезагружен.";
    WriteFile(breaking, "");
    const std::string text = client.Command("GET_V32CONFIG").substr(3);
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + text), "OK:");
    ASSERT_TRUE(WaitFor([&] { return install->LogHas(reloadFailed) || install->LogHas(reloaded); },
                        std::chrono::seconds(20)))
        << ReadFile(install->LogFile());
    EXPECT_FALSE(install->LogHas(reloaded)) << ReadFile(install->LogFile());
    EXPECT_TRUE(install->LogHas(readFailed)) << ReadFile(install->LogFile());
    EXPECT_EQ(client.Command("GET_INFO:21"), info21);
    EXPECT_EQ(client.Command("GET_INFO:22"), info22);

    // The read mended, the next pass replaces the devices with all the rows.
    ASSERT_EQ(::unlink(breaking.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return install->LogHas(reloaded); }, std::chrono::seconds(20)))
        << ReadFile(install->LogFile());
    EXPECT_EQ(client.Command("GET_INFO:21"), info21);
    EXPECT_EQ(client.Command("GET_INFO:22"), info22);
    client.Close();
    EXPECT_EQ(server->Stop(), 0);

    // A start whose read breaks off.
    WriteFile(breaking, "");
    server = install->Start(env);
    EXPECT_EQ(server->Wait(std::chrono::seconds(30)), 8) << ReadFile(install->LogFile());
    EXPECT_EQ(install->LogCount(readFailed), 2u) << ReadFile(install->LogFile());
    EXPECT_TRUE(install->LogHas("[Ravlen] Ошибка инициализации сервера = 8"));
    EXPECT_EQ(install->LogCount("[Ravlen] Cервер загружен."), 1u);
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

// What a client may store is what works: a value longer than its field is refused by name, as the
// start refuses it in hklm.reg (never cut into a password nobody set or a database nobody named),
// and a database login the database refuses is refused by name with the driver's reason. Nothing
// is stored, the settings read back as they were, and no reload follows.
TEST_P(ServerRun, SetV32ConfigStoresNoValueLongerThanItsFieldNorALoginTheDatabaseRefuses) {
    auto server = install->StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install->LogFile());
    LineClient client(install->Port());
    const std::string before = client.Command("GET_V32CONFIG");
    ASSERT_EQ(before.rfind("OK:", 0), 0u) << before;
    const std::string hive = ReadFile(RegHiveFile(RegHive::LocalMachine));
    const std::vector<std::string> values = SettingsValues(before.substr(3));
    ASSERT_EQ(values.size(), 10u);
    const SqlSettings s = install->Db().PortableSettings();
    // The stored login with one value replaced (the password typed: a changed login needs it).
    auto login = [&](size_t at, const std::string& value) {
        std::vector<std::string> v = values;
        v[4] = s.password;
        v[at] = value;
        return SettingsText(v);
    };
    const std::string refused = "ERROR:Ошибка сохранения конфигурации. ";
    const std::string notTaken = ": база данных не принимает подключение (";
    struct Case {
        std::string text, reply, reason;
    };
    std::vector<Case> cases = {
        {login(4, std::string(24, 'p')), refused + "Значение SQLServerPassword длиннее 20 символов", ""},
        {login(5, std::string(24, 'd')), refused + "Значение SQLDatabaseName длиннее 20 символов", ""},
    };
    if (GetParam() == SqlBackend::PostgreSql) {
        cases.push_back({login(4, "wrong"), refused + "Значение SQLServerPassword" + notTaken, "password authentication failed"});
        cases.push_back({login(3, "nobody"), refused + "Значение SQLServerUser" + notTaken, "\"nobody\""});
        cases.push_back({login(2, "127.0.0.1:" + Format("%d", sim::RefusingTcpPort())), refused + "Значение SQLServerName" + notTaken,
                         "Connection refused"});
    } else {
        // A folder where the database file would be: no database, and none can be made there.
        ASSERT_TRUE(MakeDirs(s.serverName + "/Shop.db"));
        cases.push_back({login(5, "Shop"), refused + "Значение SQLDatabaseName" + notTaken, "Shop.db не файл базы данных"});
    }
    for (const Case& c : cases) {
        const std::string reply = client.Command("SET_V32CONFIG:" + c.text);
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
        EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
        EXPECT_EQ(client.Command("GET_V32CONFIG"), before);
    }
    EXPECT_EQ(ReadFile(RegHiveFile(RegHive::LocalMachine)), hive);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // passes that would reload
    EXPECT_FALSE(install->LogHas("[Ravlen] Перезагрузка сервера.")) << ReadFile(install->LogFile());
    client.Close();
    EXPECT_EQ(server->Stop(), 0);
}

// A database that does not exist yet may be stored (ravlmanager /update makes it from the stored
// settings): the log says it is to be made, each failed reload names the database and why, once a
// minute while it stays so, and the reload that finds it made brings the server back.
TEST_P(ServerRun, ADatabaseNotYetMadeIsStoredAndTheReloadSaysWhyUntilUpdateMakesIt) {
    TestDatabase later(GetParam() == SqlBackend::Sqlite ? TestBackend::Sqlite : TestBackend::Postgres,
                       TestDbPlace::OwnFolder);
    ASSERT_TRUE(later.Ready()) << later.Problem();
    later.Drop();   // its name is free: a database still to be made
    auto server = install->StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install->LogFile());
    LineClient client(install->Port());
    std::vector<std::string> values = SettingsValues(client.Command("GET_V32CONFIG").substr(3));
    ASSERT_EQ(values.size(), 10u);
    SqlSettings to = later.Settings();
    values[2] = to.serverName;
    values[3] = to.user;
    values[4] = to.password;
    values[5] = to.databaseName;
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + SettingsText(values)), "OK:");
    const std::string place = DatabasePlace(to);
    EXPECT_TRUE(install->LogHas("[ServerSocket] Базы данных еще нет (" + place + "): создайте ее командой ravlmanager /update"))
        << ReadFile(install->LogFile());
    const std::string reloadFailed = "[Ravlen] Ошибка при перезагрузке сервера.";
    const std::string why = "[Ravlen] Нет подключения к базе данных (" + place + "): ";
    auto told = [&] {
        size_t n = 0;
        for (const std::string& line : install->LogTexts()) n += line.rfind(why, 0) == 0;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return install->LogHas(reloadFailed) && told() > 0; }, std::chrono::seconds(20)))
        << ReadFile(install->LogFile());
    std::this_thread::sleep_for(std::chrono::seconds(1));   // passes at every 200 ms, told once a minute
    EXPECT_EQ(told(), 1u) << ReadFile(install->LogFile());
    EXPECT_EQ(install->LogCount(reloadFailed), 1u);

    const ProcessResult update = RunProcess({BinPath("ravlmanager"), "/update"}, install->Env(), std::chrono::seconds(120));
    EXPECT_EQ(update.exitCode, 0) << update.out << update.err;
    EXPECT_TRUE(WaitFor([&] { return install->LogHas("[Ravlen] Cервер перезагружен."); }, std::chrono::seconds(20)))
        << ReadFile(install->LogFile());
    client.Close();
    EXPECT_EQ(server->Stop(), 0);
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

// A Ports value left empty names no device: the row is refused by name, once at the start and
// once at a reload, and its port is never opened, neither the default device file nor any other.
// Before, the port opened the machine's first serial port without a word.
TEST(ServerStart, AnEmptyPortsValueIsRefusedByNameAtTheStartAndAtAReload) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    CRegConfig config;
    ASSERT_TRUE(config.Load());
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM9", ""), RegStatus::Ok);
    ASSERT_TRUE(install.Db().Exec(Format(
        "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
        " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
        " lockNal, prim) VALUES (21, %d, '', 11, 1, 1, 0, 9, '', '', 'COM9', 9600, 3, 8, 0, 0, '', 0, 0, 0, '')",
        int(config.ServerNumber()))));
    const std::string refused =
        "Ошибка COM9: значение COM9 раздела HKLM\\SOFTWARE\\Kormin\\Ravlen\\Ports пусто, порт не открывается";
    auto linesWith = [&](const std::string& text) {
        size_t n = 0;
        for (const auto& line : install.LogTexts())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    };
    // The device's own lines, after its name.
    auto told = [&] { return linesWith(refused); };
    auto portLines = [&] { return linesWith("COM9"); };
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    ASSERT_TRUE(WaitFor([&] { return told() > 0; }, std::chrono::seconds(10)))
        << ReadFile(install.LogFile());
    std::this_thread::sleep_for(std::chrono::seconds(1));  // ten watchdog passes at 100 ms
    EXPECT_EQ(told(), 1u);
    EXPECT_EQ(portLines(), 2u) << ReadFile(install.LogFile());  // the refusal and "port cannot be opened"

    LineClient client(install.Port());
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + client.Command("GET_V32CONFIG").substr(3)), "OK:");
    ASSERT_TRUE(WaitFor([&] { return told() > 1; }, std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(told(), 2u);
    EXPECT_EQ(portLines(), 4u) << ReadFile(install.LogFile());
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(std::chrono::seconds(20)), 0);
}

// A parallel port whose Ports value is empty is refused by name as a serial port is: once each
// time its label printer is made (the start, EQ_UPDATE, a reload), and PRINT_LABEL answers that
// reason. Before, nothing was logged and the printer only "did not answer".
TEST(ServerStart, AnEmptyParallelPortValueIsRefusedByNameAndPrintLabelSaysWhy) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    CRegConfig config;
    ASSERT_TRUE(config.Load());
    for (const char* port : {"LPT1", "LPT2"})
        ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, port, ""), RegStatus::Ok);
    // A Zebra on LPT1 and a Toshiba on LPT2, each with a label queued.
    for (const auto& [eqId, eqType, port] : {std::tuple{26, 26, "LPT1"}, std::tuple{27, 27, "LPT2"}}) {
        ASSERT_TRUE(install.AddEquipment({.eqId = eqId, .eqType = eqType, .mode = 3, .interface = 2,
                                          .portNumber = port, .eqInfo = "30\t\t\t"}));
        ASSERT_TRUE(install.Db().Exec(Format("INSERT INTO label (eqId, npp, plu, pluInfo, price, q, bDate)"
                                             " VALUES (%d, 1, '4601', 'Milk', 12.5, 1, NULL)", eqId)));
    }
    const auto refusal = [](const char* port) {
        return Format("Ошибка %s: значение %s раздела HKLM\\SOFTWARE\\Kormin\\Ravlen\\Ports пусто, порт не открывается",
                      port, port);
    };
    const std::string zebra = "[Zebra] " + refusal("LPT1"), toshiba = "[Toshiba] " + refusal("LPT2");
    auto told = [&](const std::string& line) { return install.LogCount(line); };
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    EXPECT_EQ(told(zebra), 1u) << ReadFile(install.LogFile());
    EXPECT_EQ(told(toshiba), 1u);

    LineClient client(install.Port());
    EXPECT_EQ(client.Command("PRINT_LABEL:26"), "ERROR:" + refusal("LPT1"));
    EXPECT_EQ(client.Command("PRINT_LABEL:27"), "ERROR:" + refusal("LPT2"));
    EXPECT_EQ(install.Db().Count("SELECT COUNT(*) FROM label"), 2);
    // Asked again, not logged again.
    EXPECT_EQ(client.Command("PRINT_LABEL:26"), "ERROR:" + refusal("LPT1"));
    EXPECT_EQ(told(zebra), 1u);

    EXPECT_EQ(client.Command("EQ_UPDATE:26"), "OK:");
    EXPECT_EQ(told(zebra), 2u);
    EXPECT_EQ(told(toshiba), 1u);

    EXPECT_EQ(client.Command("SET_V32CONFIG:" + client.Command("GET_V32CONFIG").substr(3)), "OK:");
    ASSERT_TRUE(WaitFor([&] { return told(zebra) > 2 && told(toshiba) > 1; }, std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    EXPECT_EQ(told(zebra), 3u);
    EXPECT_EQ(told(toshiba), 2u);
    client.Close();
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

// A login the database refuses reads as an unreachable server (08001) and is waited for like one
// (sql.connect, minutes as designed): whoever started the server reads why on standard error at
// once, while the start still waits, and again at each "log.repeat"; the log gets the same lines.
TEST(ServerStart, AWrongDatabasePasswordIsToldOnStandardErrorAtOnceWhileTheStartStillWaits) {
    ServerInstall install(SqlBackend::PostgreSql);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlSettings s = install.Db().PortableSettings();
    s.password = "wrong";
    WriteSqlSettings(s);
    install.AddTimeouts("sql.connect=5000,log.repeat=1000");
    auto server = install.Start();
    const std::string reason = "password authentication failed";
    auto told = [&] {
        const std::string out = server->Output();
        size_t n = 0;
        for (size_t at = out.find(reason); at != std::string::npos; at = out.find(reason, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return told() > 0; }, std::chrono::seconds(10))) << server->Output();
    EXPECT_TRUE(server->Running());
    // The wait left is counted from the start: a slow first try leaves less than the whole.
    const std::string waiting = Cp1251ToUtf8("[Ravlen] Ожидание базы данных (" + DatabasePlace(s) + "): попытки "
                                             "продолжаются не дольше ");
    const std::string waitingEnd = Cp1251ToUtf8(" с (sql.connect), затем код выхода 8");
    const std::string out = server->Output();
    const size_t at = out.find(waiting);
    ASSERT_NE(at, std::string::npos) << out;
    const size_t end = out.find(waitingEnd, at);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string left = out.substr(at + waiting.size(), end - at - waiting.size());
    EXPECT_TRUE(left.size() == 1 && left[0] >= '0' && left[0] <= '5') << left;
    EXPECT_EQ(server->Wait(std::chrono::seconds(60)), kSqlUnreachable);
    EXPECT_GE(told(), 3u) << server->Output();   // at once, then each second of the wait
    EXPECT_NE(server->Output().find(Cp1251ToUtf8(Format("[Ravlen] Ошибка инициализации сервера = %d", int(kSqlUnreachable)))),
              std::string::npos);
    size_t logged = 0;
    for (const std::string& line : install.LogTexts())
        if (line.rfind("[SQLManager] (ODBC error: 08001)", 0) == 0 && line.find(reason) != std::string::npos) ++logged;
    EXPECT_GE(logged, 3u) << ReadFile(install.LogFile());
}

namespace {
// Passes every connection through to the database server and counts them: a host that stands
// for the database server, so that a test sees when the server contacts it. Told to, it passes
// only so many more connections and takes the ones after them without a word (a host that
// stalls), or passes them too until their client sends a given text and then forwards nothing
// more either way (a host that took the login and stalls at that statement), and can close every
// other one of those at once; the connections it passes go on; one of those that stall can be
// held first, forwarding nothing until let go (a slow login).
class CountingForwarder {
public:
    explicit CountingForwarder(int target) : m_target(target), m_accepting([this] { Accept(); }) {}
    // Listening on `address`:`port` (another host on the database server's port).
    CountingForwarder(int target, const char* address, int port)
        : m_listener(port, address), m_target(target), m_accepting([this] { Accept(); }) {}
    // Listening on the Unix socket `socketFile` instead (a database server's socket folder).
    CountingForwarder(int target, const std::string& socketFile)
        : m_target(target), m_unix(UnixListener(socketFile)), m_accepting([this] { Accept(); }) {}
    ~CountingForwarder() {
        m_closing = true;
        m_accepting.join();
        for (std::thread& pump : m_pumps) pump.join();
    }
    int Port() const { return m_listener.Port(); }
    int Contacts() const { return m_contacts; }
    // Connections that met their text and stall.
    int Stalls() const { return m_stalls; }
    void PassOnly(int connections, const std::string& stallAt = {}, bool closeEveryOther = false) {
        {
            std::lock_guard lock(m_lock);
            m_stallAt = stallAt;
            m_closeEveryOther = closeEveryOther;
            m_beyond = 0;
        }
        m_passing = connections;
    }
    // The next connection of those that stall forwards nothing until Release.
    void HoldNext() {
        m_holding = true;
        m_holdNext = true;
    }
    void Release() { m_holding = false; }

private:
    static sim::ByteLink UnixListener(const std::string& file) {
        sim::ByteLink listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (file.size() >= sizeof address.sun_path) return {};
        std::memcpy(address.sun_path, file.c_str(), file.size() + 1);
        if (!listener.Valid() || ::bind(listener.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.Fd(), 16) != 0)
            return {};
        return listener;
    }
    sim::ByteLink Next() {
        if (!m_unix.Valid()) return m_listener.Accept(std::chrono::milliseconds(100));
        pollfd ready{m_unix.Fd(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) return {};
        return sim::ByteLink(::accept4(m_unix.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    void Accept() {
        std::vector<sim::ByteLink> silent;
        while (!m_closing) {
            sim::ByteLink in = Next();
            if (!in.Valid()) continue;
            ++m_contacts;
            std::string stallAt;
            bool held = false;
            if (m_passing-- <= 0) {
                std::lock_guard lock(m_lock);
                stallAt = m_stallAt;
                if (m_closeEveryOther && m_beyond++ % 2 == 0) continue;   // closed as it goes
                if (stallAt.empty()) {
                    silent.push_back(std::move(in));
                    continue;
                }
                held = m_holdNext.exchange(false);
            }
            m_pumps.emplace_back([this, stallAt, held, in = std::move(in), out = sim::TcpConnect(m_target)]() mutable {
                Pump(in, out, stallAt, held);
            });
        }
    }
    void Pump(sim::ByteLink& a, sim::ByteLink& b, const std::string& stallAt, bool held) {
        pollfd fds[2] = {{a.Fd(), POLLIN, 0}, {b.Fd(), POLLIN, 0}};
        char buf[8192];
        bool stalled = false;
        while (!m_closing) {
            if (held && m_holding) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (::poll(fds, stalled ? 0 : 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                const std::string bytes(buf, n > 0 ? size_t(n) : 0);
                // Taken from the client and kept: the database never sees it.
                if (i == 0 && !stallAt.empty() && bytes.find(stallAt) != std::string::npos) {
                    stalled = true;
                    ++m_stalls;
                    break;
                }
                if (n <= 0 || !(i == 0 ? b : a).Write(bytes)) return;
            }
        }
    }

    sim::TcpListenerPeer m_listener;
    const int m_target;
    sim::ByteLink m_unix;   // the Unix listener, when it is one
    std::atomic<bool> m_closing{false};
    std::atomic<int> m_contacts{0}, m_stalls{0};
    std::atomic<int> m_passing{INT_MAX};
    std::atomic<bool> m_holding{false}, m_holdNext{false};
    std::mutex m_lock;
    std::string m_stallAt;   // under m_lock
    bool m_closeEveryOther = false;   // under m_lock
    int m_beyond = 0;                 // connections past those passed, under m_lock
    std::vector<std::thread> m_pumps;   // the accepting thread's until it has ended
    std::thread m_accepting;
};
}  // namespace

// A reload that cannot connect (its database is not made yet) is tried again at each pass with
// the settings of that time: a correct setting brings the server back at once, the old host is
// not contacted again, and the failure is logged once while it stays the same.
TEST(ServerReload, AFailingReloadTakesTheNewestSettingsAtItsNextPass) {
    ServerInstall install(SqlBackend::PostgreSql);
    if (!install.Ready()) GTEST_SKIP() << install.Why() << " (the embedded database answers at once)";
    const SqlSettings right = install.Db().PortableSettings();
    std::string host, port;
    ASSERT_TRUE(SplitHostPort(right.serverName, host, port) && !port.empty()) << right.serverName;
    CountingForwarder wrong(std::atoi(port.c_str()));

    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install.LogFile());
    LineClient client(install.Port());
    const std::string text = client.Command("GET_V32CONFIG").substr(3);
    std::vector<std::string> values = SettingsValues(text);
    ASSERT_EQ(values.size(), 10u);
    auto with = [&](const std::string& serverName, const std::string& database) {
        values[2] = serverName;
        values[4] = right.password;
        values[5] = database;
        return SettingsText(values);
    };
    const std::string failed = "[Ravlen] Ошибка при перезагрузке сервера.";
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + with("127.0.0.1:" + Format("%d", wrong.Port()), Format("ravlen_m%d", ::getpid() % 100000))),
              "OK:");
    ASSERT_TRUE(WaitFor([&] { return wrong.Contacts() >= 5 && install.LogHas(failed); }, std::chrono::seconds(20)))
        << wrong.Contacts() << " contacts\n" << ReadFile(install.LogFile());
    EXPECT_EQ(install.LogCount(failed), 1u) << ReadFile(install.LogFile());

    EXPECT_EQ(client.Command("SET_V32CONFIG:" + with(right.serverName, right.databaseName)), "OK:");
    ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Cервер перезагружен."); }, std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    const int seen = wrong.Contacts();
    std::this_thread::sleep_for(std::chrono::seconds(1));   // ten passes
    EXPECT_EQ(wrong.Contacts(), seen);
    EXPECT_EQ(install.LogCount(failed), 1u);
    client.Close();
    EXPECT_EQ(server->Stop(), 0);
}

namespace {
// The stage of a reload sent to a database host that stalls: the server running one register on a
// line nobody answers (its GET_INFO answers from the device object itself), the tries of a reload
// and the stop shortened (the driver's login time-out ten minutes), and a forwarder to the
// database standing for the host the reload is sent to.
struct StallingHostStage {
    explicit StallingHostStage(SqlBackend on = SqlBackend::PostgreSql) : backend(on), install(on) {}
    SqlBackend backend;
    ServerInstall install;
    TempDir socketFolder;   // the forwarder's, when it stands for a host reached by a Unix socket
    sim::PtyPair pty;
    SqlSettings right, stalled;   // the database's own settings, those that lead through the forwarder
    std::unique_ptr<CountingForwarder> host;
    std::unique_ptr<BackgroundProcess> server;
    std::unique_ptr<LineClient> client;
    std::string info;                  // the register's GET_INFO answer
    std::vector<std::string> values;   // GET_V32CONFIG's
    const std::string failed = "[Ravlen] Ошибка при перезагрузке сервера.";

    // overUnix: the forwarder is reached through a Unix socket in its folder (the driver's default
    // port's socket file there), not over TCP.
    void Start(bool overUnix = false) {
        right = install.Db().PortableSettings();
        // A database server's host is stood for by the forwarder; the embedded database has none.
        if (backend == SqlBackend::PostgreSql) {
            std::string name, port;
            ASSERT_TRUE(SplitHostPort(right.serverName, name, port) && !port.empty()) << right.serverName;
            stalled = right;
            if (overUnix) {
                host = std::make_unique<CountingForwarder>(std::atoi(port.c_str()), socketFolder / ".s.PGSQL.5432");
                stalled.serverName = socketFolder.Path();
            } else {
                host = std::make_unique<CountingForwarder>(std::atoi(port.c_str()));
                stalled.serverName = "127.0.0.1:" + Format("%d", host->Port());
            }
        }
        ASSERT_TRUE(install.MapSerialPort("COM4", pty.SlavePath()));
        EquipmentRow row;
        row.eqId = 21;
        row.eqType = 11;
        row.mode = 0;
        row.portNumber = "COM4";
        ASSERT_TRUE(install.AddEquipment(row));
        // The stop's deadline well past a try's bound: the watchdog, whose thread runs the tries at
        // the lowest priority, notices the stop late on a loaded machine; a try that the bound did
        // not end would still hold the stop past it.
        install.AddTimeouts("sql.login=600000,sql.connect_try=1000,service.stop=10000,service.stop_grace=10000");
        server = install.StartAndWait();
        ASSERT_TRUE(server) << ReadFile(install.LogFile());
        client = std::make_unique<LineClient>(install.Port());
        info = client->Command("GET_INFO:21");
        ASSERT_EQ(info.rfind("OK:", 0), 0u) << info;
        values = SettingsValues(client->Command("GET_V32CONFIG").substr(3));
        ASSERT_EQ(values.size(), 10u);
    }
    std::string SetTo(const SqlSettings& s) {
        values[2] = s.serverName;
        values[4] = s.password;
        return client->Command("SET_V32CONFIG:" + SettingsText(values));
    }
    // The service is stopped while the reload keeps trying: it ends within its deadline.
    void StopWithinDeadline() {
        client->Close();
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(std::chrono::seconds(60)), 0) << ReadFile(install.LogFile());
        EXPECT_FALSE(install.LogHas("[Ravlen] Остановка не завершилась в срок, процесс завершен."));
    }
};
}  // namespace

// A reload whose database host takes the connection and never answers keeps the running devices:
// GET_INFO answers from them while the reload tries, each try lasts sql.connect_try (not the
// driver's login time-out), the log says why after the first one, a newer setting is taken at the
// next try, and a stop while the tries go on ends within its deadline.
TEST(ServerReload, AHostThatNeverAnswersKeepsTheRunningDevicesUntilTheNewDatabaseAnswers) {
    StallingHostStage stage;
    if (!stage.install.Ready()) GTEST_SKIP() << stage.install.Why() << " (the embedded database answers at once)";
    ASSERT_NO_FATAL_FAILURE(stage.Start());
    ServerInstall& install = stage.install;
    CountingForwarder& stalling = *stage.host;
    const std::string why = "[Ravlen] Нет подключения к базе данных (" + DatabasePlace(stage.stalled) + "): ";
    auto toldWhy = [&] {
        size_t n = 0;
        for (const std::string& line : install.LogTexts()) n += line.rfind(why, 0) == 0;
        return n;
    };

    // The trial of the settings goes through; the reload's own connection meets the silence.
    stalling.PassOnly(1);
    EXPECT_EQ(stage.SetTo(stage.stalled), "OK:");
    ASSERT_TRUE(WaitFor([&] { return install.LogHas(stage.failed); }, std::chrono::seconds(20))) << ReadFile(install.LogFile());
    EXPECT_EQ(toldWhy(), 1u) << ReadFile(install.LogFile());
    EXPECT_GE(stalling.Contacts(), 2);
    EXPECT_EQ(stage.client->Command("GET_INFO:21"), stage.info);
    EXPECT_NE(stage.client->Command("GET_V32CONFIG").find("\t" + stage.stalled.serverName + "\t"), std::string::npos);

    EXPECT_EQ(stage.SetTo(stage.right), "OK:");
    ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Cервер перезагружен."); }, std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    EXPECT_EQ(stage.client->Command("GET_INFO:21"), stage.info);

    // Once more, and the service is stopped while the reload keeps trying.
    const int contacts = stalling.Contacts();
    // The first stalled spell may have been tried more than once before the switch.
    const auto failedBefore = install.LogCount(stage.failed);
    stalling.PassOnly(1);
    EXPECT_EQ(stage.SetTo(stage.stalled), "OK:");
    ASSERT_TRUE(WaitFor([&] { return install.LogCount(stage.failed) > failedBefore && stalling.Contacts() >= contacts + 3; },
                        std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    EXPECT_EQ(stage.client->Command("GET_INFO:21"), stage.info);
    stage.StopWithinDeadline();
}

namespace {
// A reload whose database host takes the login and then never answers the config row's query: the
// driver bounds only the login, so the try's own bound (sql.connect_try) ends that wait. The running
// devices answer GET_INFO meanwhile, the log says why, and a stop while the tries go on ends
// within its deadline. Over TCP, and through a Unix socket (a socket folder as the host), which
// keeps no times of what went out and came in: there the try's call into the driver is bounded
// (before, that wait was not watched at all).
void TakesTheLoginAndThenStalls(bool overUnix) {
    StallingHostStage stage;
    if (!stage.install.Ready()) GTEST_SKIP() << stage.install.Why() << " (the embedded database answers at once)";
    // Every try's failure told: on a loaded machine a login slower than the try's bound ends a try
    // before the config row, told in the driver's words, and the same failure is told once per
    // log.repeat, which would keep the stalled try's own line out of the log.
    stage.install.AddTimeouts("log.repeat=1");
    ASSERT_NO_FATAL_FAILURE(stage.Start(overUnix));
    ServerInstall& install = stage.install;

    // The trial of the settings goes through; the reload's own connection logs in and meets the
    // silence at the config row (a try whose login ran out of time first is tried again).
    stage.host->PassOnly(1, "FROM config");
    EXPECT_EQ(stage.SetTo(stage.stalled), "OK:");
    ASSERT_TRUE(WaitFor([&] { return stage.host->Stalls() >= 1; }, std::chrono::seconds(60)))
        << ReadFile(install.LogFile());
    // The reload goes on past it: its next try is a contact made after the stalled one ended.
    const int stalledAt = stage.host->Contacts();
    ASSERT_TRUE(WaitFor([&] { return stage.host->Contacts() > stalledAt; }, std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    EXPECT_TRUE(install.LogHas(stage.failed)) << ReadFile(install.LogFile());
    EXPECT_TRUE(install.LogHas("[Ravlen] Нет подключения к базе данных (" + DatabasePlace(stage.stalled) +
                               "): сервер базы данных не ответил за 1000 мс (sql.connect_try)"))
        << ReadFile(install.LogFile());
    EXPECT_EQ(stage.client->Command("GET_INFO:21"), stage.info);

    // The next tries meet it too; the service is stopped while they go on.
    const int contacts = stage.host->Contacts();
    ASSERT_TRUE(WaitFor([&] { return stage.host->Contacts() >= contacts + 2; }, std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    EXPECT_EQ(stage.client->Command("GET_INFO:21"), stage.info);
    stage.StopWithinDeadline();
}
}  // namespace

TEST(ServerReload, AHostThatTakesTheLoginAndThenStallsKeepsTheRunningDevices) {
    for (bool overUnix : {false, true}) {
        SCOPED_TRACE(overUnix ? "Unix socket" : "TCP");
        TakesTheLoginAndThenStalls(overUnix);
    }
}

// A reload whose database answers the login and the config row and then stops answering at the
// equipment rows (as a database server whose logins time out under load): the try's own bound
// ends the wait, the reload fails with the running devices still answering, the next tries fail
// the same way, and the database answering again brings the reload through.
TEST(ServerReload, ADatabaseThatStallsAtTheEquipmentRowsKeepsTheRunningDevices) {
    StallingHostStage stage;
    if (!stage.install.Ready()) GTEST_SKIP() << stage.install.Why() << " (the embedded database answers at once)";
    // Every try's failure told, as in TakesTheLoginAndThenStalls: a try whose login ran out of
    // time before it is the same failure, which would keep the stalled try's lines out of the log.
    stage.install.AddTimeouts("log.repeat=1");
    ASSERT_NO_FATAL_FAILURE(stage.Start());
    ServerInstall& install = stage.install;
    const std::string reloaded = "[Ravlen] Cервер перезагружен.";

    stage.host->PassOnly(1, "FROM equipment");
    EXPECT_EQ(stage.SetTo(stage.stalled), "OK:");
    // A try has reached the equipment rows and met the silence; its failure is told after it.
    ASSERT_TRUE(WaitFor([&] { return stage.host->Stalls() >= 1; }, std::chrono::seconds(60)))
        << ReadFile(install.LogFile());
    const size_t failedBefore = install.LogCount(stage.failed);
    ASSERT_TRUE(WaitFor([&] { return install.LogCount(stage.failed) > failedBefore || install.LogHas(reloaded); },
                        std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    EXPECT_FALSE(install.LogHas(reloaded)) << ReadFile(install.LogFile());
    EXPECT_TRUE(install.LogHas("[Ravlen] Нет подключения к базе данных (" + DatabasePlace(stage.stalled) +
                               "): сервер базы данных не ответил за 1000 мс (sql.connect_try)"))
        << ReadFile(install.LogFile());
    EXPECT_EQ(stage.client->Command("GET_INFO:21"), stage.info);
    const int stalls = stage.host->Stalls();
    ASSERT_TRUE(WaitFor([&] { return stage.host->Stalls() >= stalls + 1; }, std::chrono::seconds(60)))
        << ReadFile(install.LogFile());
    EXPECT_FALSE(install.LogHas(reloaded));
    EXPECT_EQ(stage.client->Command("GET_INFO:21"), stage.info);

    stage.host->PassOnly(INT_MAX);
    ASSERT_TRUE(WaitFor([&] { return install.LogHas(reloaded); }, std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    EXPECT_EQ(stage.client->Command("GET_INFO:21"), stage.info);
    stage.StopWithinDeadline();
}

// A host that fails each try of a reload the same way in other words each time (it closes the
// connection at once at one try; at the next it takes the login and stalls at the config row, and
// the try's own bound cuts it): the failure is told once per log.repeat, not at each try whose
// words differ from the last one's.
TEST(ServerReload, ALastingFailureIsToldOncePerRepeatWhateverWordsTheDriverGivesIt) {
    StallingHostStage stage;
    if (!stage.install.Ready()) GTEST_SKIP() << stage.install.Why() << " (the embedded database answers at once)";
    stage.install.AddTimeouts("log.repeat=60000");
    ASSERT_NO_FATAL_FAILURE(stage.Start());
    ServerInstall& install = stage.install;
    const std::string why = "[Ravlen] Нет подключения к базе данных (" + DatabasePlace(stage.stalled) + "): ";
    auto told = [&] {
        size_t n = 0;
        for (const std::string& line : install.LogTexts()) n += line.rfind(why, 0) == 0;
        return n;
    };

    // The trial of the settings goes through; then two tries of each kind.
    stage.host->PassOnly(1, "FROM config", true);
    EXPECT_EQ(stage.SetTo(stage.stalled), "OK:");
    ASSERT_TRUE(WaitFor([&] { return stage.host->Contacts() >= 6; }, std::chrono::seconds(30)))
        << ReadFile(install.LogFile());
    EXPECT_EQ(told(), 1u) << ReadFile(install.LogFile());
    EXPECT_EQ(install.LogCount(stage.failed), 1u);
    EXPECT_EQ(stage.client->Command("GET_INFO:21"), stage.info);
    stage.StopWithinDeadline();
}

namespace {
// A forwarder standing for the database server of `right`, over TCP or through a Unix socket in
// `folder`, and the settings that lead through it (`through`); none when `right` names no port.
std::unique_ptr<CountingForwarder> ForwarderTo(const SqlSettings& right, bool overUnix, const TempDir& folder,
                                               SqlSettings& through) {
    std::string name, port;
    if (!SplitHostPort(right.serverName, name, port) || port.empty()) return nullptr;
    auto host = overUnix ? std::make_unique<CountingForwarder>(std::atoi(port.c_str()), folder / ".s.PGSQL.5432")
                         : std::make_unique<CountingForwarder>(std::atoi(port.c_str()));
    through = right;
    through.serverName = overUnix ? folder.Path() : "127.0.0.1:" + Format("%d", host->Port());
    return host;
}
}  // namespace

// Two connections of one process to the same place, one of them a try (SqlSettings::oneTry) whose
// login is slow and which then stalls: the try's bound cuts the try alone. The other, made while
// the try's login went on, meanwhile waits longer than that bound for a lock (in a transaction,
// so that nothing would renew it) and takes it once the lock is let go. Over TCP (one host and
// port) and through a Unix socket (one socket file, where nothing marks the try's socket).
TEST(StallCut, ATryThatStallsCutsOnlyItselfBesideAnotherConnectionToTheSamePlace) {
    SqlTestDb db(SqlBackend::PostgreSql);
    if (!db.Ready()) GTEST_SKIP() << db.Why();
    const SqlSettings right = db.PortableSettings();
    SetTimeout("sql.connect_try", 2000);
    const std::string lockWaits =
        "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
    for (bool overUnix : {false, true}) {
        SCOPED_TRACE(overUnix ? "Unix socket" : "TCP");
        TempDir folder;
        SqlSettings shared;
        std::unique_ptr<CountingForwarder> host = ForwarderTo(right, overUnix, folder, shared);
        ASSERT_TRUE(host);
        ISqlDbLib holder(right);
        ASSERT_TRUE(holder.Connected() && holder.BeginTransaction());
        ASSERT_TRUE(holder.ExecuteSql("LOCK TABLE plu IN ACCESS EXCLUSIVE MODE"));

        // The try's login is held; the other connection is made meanwhile and waits for the lock.
        host->HoldNext();
        host->PassOnly(0, "FROM config");
        bool answered = true, unanswered = false;
        std::atomic<bool> ended{false};
        std::thread attempt([&] {
            SqlSettings once = shared;
            once.oneTry = true;
            ISqlDbLib aTry(once);
            answered = aTry.Connected() && aTry.ExecuteSql("SELECT historyDays FROM config");
            unanswered = aTry.Unanswered();
            ended = true;
        });
        EXPECT_TRUE(WaitFor([&] { return host->Contacts() == 1; }, std::chrono::seconds(10)));
        ISqlDbLib other(shared);
        EXPECT_TRUE(other.Connected() && other.BeginTransaction());
        bool locked = false;
        std::thread waiting([&] { locked = other.ExecuteSql("LOCK TABLE plu IN SHARE MODE"); });
        EXPECT_TRUE(WaitFor([&] { return db.Count(lockWaits) > 0; }, std::chrono::seconds(10)));
        host->Release();
        // A try never cut is ended by the host going away.
        EXPECT_TRUE(WaitFor([&] { return ended.load(); }, std::chrono::seconds(20))) << "the try was not cut";
        if (!ended) host.reset();
        attempt.join();
        EXPECT_FALSE(answered);
        EXPECT_TRUE(unanswered);

        EXPECT_TRUE(holder.Rollback());
        waiting.join();
        EXPECT_TRUE(locked) << LastSqlError();
        EXPECT_TRUE(other.Rollback());
    }
    ClearTimeouts();
}

// A connection its owner cuts (CSqlCut, the manager's Отмена) while its statement waits for a host
// that took it and went silent ends that wait at once, and is never renewed after; another
// connection of the process to the same place, in a transaction (which a renewal could not hide),
// goes on. Over TCP (one host and port) and through a Unix socket (one socket file).
TEST(StallCut, ACutConnectionEndsItsOwnWaitAloneBesideAnotherToTheSamePlace) {
    SqlTestDb db(SqlBackend::PostgreSql);
    if (!db.Ready()) GTEST_SKIP() << db.Why();
    const SqlSettings right = db.PortableSettings();
    for (bool overUnix : {false, true}) {
        SCOPED_TRACE(overUnix ? "Unix socket" : "TCP");
        TempDir folder;
        SqlSettings shared;
        std::unique_ptr<CountingForwarder> host = ForwarderTo(right, overUnix, folder, shared);
        ASSERT_TRUE(host);
        ISqlDbLib other(shared);
        ASSERT_TRUE(other.Connected() && other.BeginTransaction());
        ASSERT_TRUE(other.ExecuteSql("SELECT historyDays FROM config"));
        other.CloseCursor();

        host->PassOnly(0, "FROM config");
        const auto cut = std::make_shared<CSqlCut>();
        bool answered = true, renewed = true;
        std::atomic<bool> ended{false};
        std::thread write([&] {
            ISqlDbLib own(shared, cut);
            answered = own.Connected() && own.ExecuteSql("SELECT historyDays FROM config");
            renewed = own.ExecuteSql("SELECT 1");
            ended = true;
        });
        ASSERT_TRUE(WaitFor([&] { return host->Stalls() == 1; }, std::chrono::seconds(10)));
        EXPECT_FALSE(ended);
        cut->Cut();
        EXPECT_TRUE(WaitFor([&] { return ended.load(); }, std::chrono::seconds(2))) << "the connection was not cut";
        if (!ended) host.reset();
        write.join();
        EXPECT_FALSE(answered);
        EXPECT_FALSE(renewed);

        EXPECT_TRUE(other.ExecuteSql("SELECT historyDays FROM config")) << LastSqlError();
        EXPECT_TRUE(other.Commit());
    }
}

// Two databases on one port: the server works on the database at 127.0.0.1:P while a reload is
// sent to 127.96.0.2:P, a host whose login is slow and which then stalls at the config row. The
// reload's bound cuts the try's own connection only: a connection the server opened to its
// working database while the try's login went on, whose statement waits meanwhile for a lock
// longer than that bound, is never cut, and the price checker's request on it is answered once
// the lock is let go.
TEST(ServerReload, TheReloadsStallCutCutsOnlyItsOwnConnectionWhateverPortAnotherShares) {
    ServerInstall install(SqlBackend::PostgreSql);
    if (!install.Ready()) GTEST_SKIP() << install.Why() << " (the embedded database has no connection to cut)";
    SqlTestDb& db = install.Db();
    const SqlSettings right = db.PortableSettings();
    std::string name, port;
    ASSERT_TRUE(SplitHostPort(right.serverName, name, port) && !port.empty()) << right.serverName;
    if (name != "127.0.0.1") GTEST_SKIP() << "the database server listens on " << name << ", not on one loopback address";
    CountingForwarder other(std::atoi(port.c_str()), "127.96.0.2", std::atoi(port.c_str()));
    ASSERT_EQ(other.Port(), std::atoi(port.c_str())) << "127.96.0.2 takes no listener on the database's port";
    SqlSettings stalled = right;
    stalled.serverName = "127.96.0.2:" + port;

    ASSERT_TRUE(db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                        " VALUES ('', '1234', 'Кефир', 7, 3, 10, 0, 0, 0, 0)"));
    const int checkerPort = ListenablePort();
    ASSERT_TRUE(install.AddEquipment(ListenerRow(50, 50, true, checkerPort)));
    install.AddTimeouts("sql.login=600000,sql.connect_try=3000,service.stop=3000,service.stop_grace=3000");
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install.LogFile());
    auto checker = sim::PriceCheckerSim::OverUdp(checkerPort);
    const std::string goods = "Кефир" + std::string(25, ' ');
    ASSERT_TRUE(checker->Scan("1234\r") && checker->Show());
    ASSERT_EQ(checker->Line1(), goods);
    LineClient client(install.Port());
    std::vector<std::string> values = SettingsValues(client.Command("GET_V32CONFIG").substr(3));
    ASSERT_EQ(values.size(), 10u);
    values[2] = stalled.serverName;
    values[4] = right.password;
    // The test's connection that will hold the goods' table, made before the server's new ones.
    ISqlDbLib holder(right);
    ASSERT_TRUE(holder.Connected());
    std::string holderPid;
    ASSERT_TRUE(holder.ExecuteSql("SELECT pg_backend_pid()") && holder.Fetch());
    holder.GetText(1, holderPid);
    holder.CloseCursor();
    const std::string others = "datname = current_database() AND pid NOT IN (pg_backend_pid(), " + holderPid + ")";

    // The trial of the settings goes through; the try's login is held.
    other.HoldNext();
    other.PassOnly(1, "FROM config");
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + SettingsText(values)), "OK:");
    ASSERT_TRUE(WaitFor([&] { return other.Contacts() == 2; }, std::chrono::seconds(10)));
    // Meanwhile the server's sessions on its database end, and the next request opens a new one.
    const std::string since = db.Scalar("SELECT clock_timestamp()");
    ASSERT_TRUE(db.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE " + others));
    ASSERT_TRUE(checker->Scan("1234\r") && checker->Show());
    EXPECT_EQ(checker->Line1(), goods);
    // A request whose statement waits for the goods' table.
    ASSERT_TRUE(holder.BeginTransaction());
    ASSERT_TRUE(holder.ExecuteSql("LOCK TABLE plu IN ACCESS EXCLUSIVE MODE"));
    ASSERT_TRUE(checker->Scan("1234\r"));
    ASSERT_TRUE(WaitFor([&] {
        return db.Count("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'") > 0;
    }, std::chrono::seconds(10)));
    // The server's sessions opened while the try's login waits.
    const std::string pids =
        db.Scalar("SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE " + others + " AND backend_start > '" + since + "'");
    ASSERT_FALSE(pids.empty());
    const std::string left = "SELECT COUNT(*) FROM pg_stat_activity WHERE pid IN (" + pids + ")";
    const long made = db.Count(left);

    // The try logs in and stalls; its bound cuts it, and only it.
    other.Release();
    ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Ошибка при перезагрузке сервера."); }, std::chrono::seconds(20)))
        << ReadFile(install.LogFile());
    EXPECT_TRUE(install.LogHas("[Ravlen] Нет подключения к базе данных (" + DatabasePlace(stalled) +
                               "): сервер базы данных не ответил за 3000 мс (sql.connect_try)"))
        << ReadFile(install.LogFile());
    ASSERT_TRUE(holder.Rollback());
    EXPECT_TRUE(checker->Show(std::chrono::seconds(10)));
    EXPECT_EQ(checker->Line1(), goods);
    EXPECT_EQ(db.Count(left), made) << ReadFile(install.LogFile());
    EXPECT_TRUE(checker->Scan("1234\r") && checker->Show());
    EXPECT_EQ(checker->Line1(), goods);
    client.Close();
    EXPECT_EQ(server->Stop(), 0) << ReadFile(install.LogFile());
}

// A reload while another connection holds the embedded database's write lock (a manager's save, a
// command file's load), held past every bound but sql.sqlite_busy: the reload's reads do not wait
// for a writer, so it ends at once with the devices answering GET_INFO, and the reloads asked
// after it are not held up either. Before, the purge that follows a reload waited for the lock
// for sql.sqlite_busy on the watchdog's thread, and the next reload with it.
TEST(ServerReload, AReloadWhileAnotherConnectionHoldsTheWriteLockKeepsTheRunningDevices) {
    StallingHostStage stage(SqlBackend::Sqlite);
    if (!stage.install.Ready()) GTEST_SKIP() << stage.install.Why();
    stage.install.AddTimeouts("sql.sqlite_busy=60000");
    ASSERT_NO_FATAL_FAILURE(stage.Start());
    ServerInstall& install = stage.install;
    ISqlDbLib holder(stage.right);
    ASSERT_TRUE(holder.Connected());
    ASSERT_TRUE(holder.BeginTransaction());
    ASSERT_TRUE(holder.ExecuteSql("UPDATE config SET historyDays = historyDays"));
    const std::string reloaded = "[Ravlen] Cервер перезагружен.";
    for (size_t reload = 1; reload <= 3; ++reload) {
        EXPECT_EQ(stage.client->Command("SET_V32CONFIG:"), "OK:");
        ASSERT_TRUE(WaitFor([&] { return install.LogCount(reloaded) == reload; }, std::chrono::seconds(15)))
            << reload << "\n" << ReadFile(install.LogFile());
        EXPECT_EQ(stage.client->Command("GET_INFO:21"), stage.info);
    }
    EXPECT_FALSE(install.LogHas("[Ravlen] Ошибка при перезагрузке сервера.")) << ReadFile(install.LogFile());
    EXPECT_EQ(stage.client->Command("GET_INFO:21"), stage.info);
    ASSERT_TRUE(holder.Rollback());
    stage.StopWithinDeadline();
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
    // A statement of the server's own (the reload reads on a connection of its own, closed after
    // it): its session is on the new database.
    client.Command("EQ_UPDATE:1");
    EXPECT_GT(next.Count(others), 0);
    // A backend ends a moment after its client has closed the session.
    EXPECT_TRUE(WaitFor([&] { return install.Db().Count(others) == before; }, std::chrono::seconds(20)))
        << install.Db().Count(others) << " sessions left on the old database";
    client.Close();
    EXPECT_EQ(server->Stop(), 0);
}

// A client that asks again and again about a device the server does not run, or one whose line
// does not work, gets its answer each time, but the log tells each such refusal once a minute:
// three hundred requests no longer turn the log over (40000 bytes) and push out what it held.
TEST(ServerLog, RequestsRepeatedByAClientAreLoggedOnceAMinute) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    CRegConfig config;
    ASSERT_TRUE(config.Load());
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM4", install.Root() / "no-such-port"), RegStatus::Ok);
    ASSERT_TRUE(install.Db().Exec(Format(
        "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
        " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
        " lockNal, prim) VALUES (21, %d, '', 11, 1, 1, 0, 9, '', '', 'COM4', 9600, 0, 8, 0, 0, '', 0, 0, 0, '')",
        int(config.ServerNumber()))));
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install.LogFile());
    const std::vector<std::string> first = install.LogTexts();
    LineClient client(install.Port());
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(client.Command("GET_INFO:77"), "ERROR:Ошибка получения информации об устройстве 77.") << i;
        if (i % 10 == 0) {
            ASSERT_EQ(client.Command("PRINT_TICKET:21\t1\t0\t1.00"), "ERROR:Оборудование 21 не работает.");
        }
    }
    const std::vector<std::string> lines = install.LogTexts();
    ASSERT_GE(lines.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), lines.begin())) << ReadFile(install.LogFile());
    EXPECT_FALSE(FileExists(CLogger::OldPath(install.LogFile())));
    EXPECT_EQ(install.LogCount("[EqEnum] Оборудование 77 неизвестно."), 1u);
    EXPECT_EQ(install.LogCount("[Ravlen] Ошибка получения информации об устройстве 77."), 1u);
    EXPECT_EQ(install.LogCount("[EqEnum] Оборудование 21 не работает."), 1u);
    client.Close();
    EXPECT_EQ(server->Stop(), 0);
}

// The connection that tries changed settings waits for a host that never answers (its packets
// dropped) only "sql.try", not the minutes of a start's login: the client gets its refusal, and
// nothing is stored.
TEST(ServerSettings, AHostThatNeverAnswersIsRefusedAfterTheTrialsTimeOut) {
    ServerInstall install(SqlBackend::PostgreSql);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    install.AddTimeouts("sql.login=600,sql.try=1000");
    sim::SilentTcpPeer silent;
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << ReadFile(install.LogFile());
    LineClient client(install.Port());
    const std::string before = client.Command("GET_V32CONFIG");
    std::vector<std::string> values = SettingsValues(before.substr(3));
    ASSERT_EQ(values.size(), 10u);
    values[2] = "127.0.0.1:" + Format("%d", silent.Port());
    values[4] = install.Db().PortableSettings().password;
    const std::string reply = client.Command("SET_V32CONFIG:" + SettingsText(values));
    EXPECT_EQ(reply.rfind("ERROR:Ошибка сохранения конфигурации. Значение SQLServerName: база данных не принимает "
                          "подключение (",
                          0),
              0u)
        << reply;
    EXPECT_EQ(client.Command("GET_V32CONFIG"), before);
    client.Close();
    EXPECT_EQ(server->Stop(), 0);
}
