// The first start's wait for its database through the real ravlen: each try short and bounded by
// what is left of the wait, settings mended in hklm.reg taken while it waits, and a PostgreSQL database
// not made yet told with the way to make it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "platform/atomic_file.h"
#include "sql/sql_db_lib.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/support/db/test_database.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

namespace {

using namespace std::chrono_literals;

SqlSettings PostgresAt(int port) {
    return SqlSettings{"127.0.0.1:" + Format("%d", port), "ravlen", "secret", "Ravlen", "PostgreSQL Unicode"};
}

// How many times standard error holds the 8-bit text.
size_t Told(const BackgroundProcess& server, const std::string& text8) {
    const std::string out = server.Output(), text = Cp1251ToUtf8(text8);
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
}

}  // namespace

// A host that takes the connection and never answers holds a try only for sql.connect_try, whatever
// the driver's own login time-out (ten minutes here, longer than the whole wait): the wait is told
// again and again while it lasts, each time with what is left of it, and the start still ends with
// the connection's status once sql.connect has run out.
TEST(ServerStartWait, AHostThatNeverAnswersIsToldWhileTheStartWaitsAndEndsItWhenTheWaitRunsOut) {
    sim::TcpListenerPeer silent;
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    WriteSqlSettings(PostgresAt(silent.Port()));
    install.AddTimeouts("sql.connect=12000,sql.login=600000,sql.connect_try=1000,log.repeat=1000");
    auto server = install.Start();
    EXPECT_EQ(server->Wait(60s), int(kSqlUnreachable)) << server->Output();
    EXPECT_GE(Told(*server, "[Ravlen] Ожидание базы данных ("), 2u) << server->Output();
    // The seconds each line gives: fewer from line to line, never the whole wait after a try.
    const std::string out = server->Output(), mark = Cp1251ToUtf8("попытки продолжаются не дольше ");
    std::vector<long> left;
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
        left.push_back(std::atol(out.c_str() + at + mark.size()));
    ASSERT_GE(left.size(), 2u) << out;
    EXPECT_LT(left.front(), 12) << out;
    for (size_t i = 1; i < left.size(); ++i) EXPECT_LT(left[i], left[i - 1]) << out;
    EXPECT_TRUE(install.LogHas(Format("[Ravlen] Ошибка инициализации сервера = %d", int(kSqlUnreachable))));
}

class ServerStartWaitOn : public ::testing::TestWithParam<SqlBackend> {};

// The start reads hklm.reg again before each try: an edit it cannot use is told once and leaves the
// settings it tries as they were; mended settings are taken at the next try (also another driver),
// and the server starts on them.
TEST_P(ServerStartWaitOn, SettingsMendedInTheFileWhileTheStartWaitsAreTaken) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    const SqlSettings right = install.Db().PortableSettings();
    WriteSqlSettings(PostgresAt(FreeTcpPort()));   // nothing listens there
    install.AddTimeouts("sql.connect=600000");
    auto server = install.Start();
    ASSERT_TRUE(WaitFor([&] { return Told(*server, "[Ravlen] Ожидание базы данных (") > 0; }, 20s)) << server->Output();

    // A line that does not read is named as a start names it, and the file is read again once whole.
    const std::string file = RegHiveFile(RegHive::LocalMachine), whole = ReadFile(file);
    const size_t badLine = std::count(whole.begin(), whole.end(), '\n') + 1;
    ASSERT_TRUE(WriteFileAtomically(file, whole + "not a line\n", 0600));
    const std::string broken = "[Ravlen] Настройки из " + Utf8ToCp1251(file) + " не приняты: строка " +
                               Format("%zu", badLine) + " файла " + Utf8ToCp1251(file) + " не читается.";
    ASSERT_TRUE(WaitFor([&] { return Told(*server, broken) > 0; }, 20s)) << server->Output();
    ASSERT_TRUE(WriteFileAtomically(file, whole, 0600));

    const std::string port = Format("%d", install.Port());
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TCPPort", "abc"), RegStatus::Ok);
    WriteSqlSettings(right);
    const std::string unusable = "[Ravlen] Настройки из " + Utf8ToCp1251(RegHiveFile(RegHive::LocalMachine)) +
                                 " не приняты: Значение TCPPort: \"abc\" (ожидается номер порта от 1 до 65535). "
                                 "Попытки продолжаются с прежними настройками";
    ASSERT_TRUE(WaitFor([&] { return Told(*server, unusable) > 0; }, 20s)) << server->Output();
    EXPECT_TRUE(server->Running());
    EXPECT_FALSE(install.LogHas("[Ravlen] Cервер загружен."));

    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TCPPort", port), RegStatus::Ok);
    ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Cервер загружен."); }, 20s)) << server->Output();
    EXPECT_EQ(Told(*server, unusable), 1u) << server->Output();
    EXPECT_EQ(Told(*server, broken), 1u) << server->Output();
    EXPECT_EQ(Told(*server, "[Ravlen] Настройки базы данных изменены в " +
                                Utf8ToCp1251(RegHiveFile(RegHive::LocalMachine)) + ": попытки продолжаются с ними (" +
                                DatabasePlace(right) + ")"),
              1u)
        << server->Output();
    LineClient client(install.Port());
    const std::string config = client.Command("GET_V32CONFIG");
    EXPECT_NE(config.find("\t" + right.databaseName + "\t"), std::string::npos) << config;
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

// The same silent host is told at once, and settings mended in hklm.reg meanwhile are taken at the
// next try: the start goes on with them instead of waiting out the driver's login time-out.
TEST_P(ServerStartWaitOn, AHostThatNeverAnswersIsToldAtOnceAndMendedSettingsAreTakenAtTheNextTry) {
    sim::TcpListenerPeer silent;
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    const SqlSettings right = install.Db().PortableSettings();
    WriteSqlSettings(PostgresAt(silent.Port()));
    install.AddTimeouts("sql.connect=600000,sql.login=600000,sql.connect_try=1000");
    auto server = install.Start();
    ASSERT_TRUE(WaitFor([&] { return Told(*server, "[Ravlen] Ожидание базы данных (") > 0; }, 20s)) << server->Output();
    EXPECT_FALSE(install.LogHas("[Ravlen] Cервер загружен."));

    WriteSqlSettings(right);
    ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Cервер загружен."); }, 20s)) << server->Output();
    EXPECT_EQ(Told(*server, "[Ravlen] Настройки базы данных изменены в " +
                                Utf8ToCp1251(RegHiveFile(RegHive::LocalMachine)) + ": попытки продолжаются с ними (" +
                                DatabasePlace(right) + ")"),
              1u)
        << server->Output();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

SQL_BACKENDS(ServerStartWaitOn);

// A PostgreSQL server that takes the login but has no such database answers as if it were down: the
// waiting start names the way to make it, as the embedded database's missing file does, on standard
// error and in the log, and goes on waiting.
TEST(ServerStartWait, APostgresDatabaseNotMadeYetIsToldWithTheWayToMakeIt) {
    ServerInstall install(SqlBackend::PostgreSql);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    TestDatabase later(TestBackend::Postgres, TestDbPlace::OwnFolder);
    ASSERT_TRUE(later.Ready()) << later.Problem();
    later.Drop();
    WriteSqlSettings(later.Settings());
    install.AddTimeouts("sql.connect=600000");
    auto server = install.Start();
    const std::string hint = "[Ravlen] Базы данных еще нет (" + DatabasePlace(later.Settings()) +
                             "): создайте ее командой ravlmanager /update";
    ASSERT_TRUE(WaitFor([&] { return Told(*server, hint) > 0; }, 20s)) << server->Output();
    EXPECT_TRUE(install.LogHas(hint));
    EXPECT_TRUE(server->Running());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}
