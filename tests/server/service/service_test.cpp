#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include "common/reg_config.h"
#include "common/text.h"
#include "platform/paths.h"
#include "common/registry.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

namespace {
const RegHive LM = RegHive::LocalMachine;
const std::string kKey = CRegConfig::kKey;

// A private installation: RAVLEN_ROOT (inherited by the children) and a systemd folder.
class Service : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkdir(SystemdDir().c_str(), 0755), 0); }

    std::string SystemdDir() const { return root / "systemd"; }
    std::string UnitFile() const { return SystemdDir() + "/ravlen.service"; }
    std::string LogFile() const { return root / "log/Ravlen.log"; }
    std::vector<std::string> Env() const {
        return {"RAVLEN_SYSTEMD_DIR=" + SystemdDir(), "RAVLEN_TIMEOUTS=service.stop_linger=0"};
    }
    ProcessResult Run(const std::string& arg) {
        std::vector<std::string> argv{BinPath("ravlen")};
        if (!arg.empty()) argv.push_back(arg);
        return RunProcess(argv, Env());
    }

    TempRoot root;
};

std::string U(const char* text8) { return Cp1251ToUtf8(text8); }

std::vector<std::string> LogTexts(const std::string& path) { return LogLineTexts(path); }
}  // namespace

TEST_F(Service, InstallWritesUnitAndDefaultsAndARepeatResetsThem) {
    ProcessResult r = Run("/install");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, U("Сервер установлен успешно.\n"));
    const std::string unit = ReadFile(UnitFile());
    EXPECT_NE(unit.find("Type=simple\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=\"" + std::filesystem::canonical(BinPath("ravlen")).string() + "\"\n"), std::string::npos) << unit;

    CRegConfig cfg;
    ASSERT_TRUE(cfg.Load());
    EXPECT_EQ(cfg.FormatText(), "1\t6666\t\tsa\t\tRavlen\t" + LogFile() + "\t1251\t0\t");
    EXPECT_EQ(cfg.GetSQLDriver(), "SQLite3");

    ASSERT_EQ(RegSetString(LM, kKey, "TCPPort", "7777"), RegStatus::Ok);
    r = Run("x /install y");  // the switch is found anywhere in the line
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_TRUE(cfg.Load());
    EXPECT_EQ(cfg.GetTCPPort(), "6666");
}

TEST_F(Service, WithoutSystemdFolderOnlyTheConfigurationIsInstalledAndRemoved) {
    ASSERT_EQ(::rmdir(SystemdDir().c_str()), 0);
    EXPECT_EQ(Run("/install").exitCode, 0);
    EXPECT_FALSE(FileExists(UnitFile()));
    EXPECT_TRUE(RegKeyExists(LM, kKey));
    ProcessResult r = Run("/uninstall");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, U("Сервер удален успешно.\n"));
    EXPECT_FALSE(RegKeyExists(LM, kKey));
}

TEST_F(Service, UninstallRemovesUnitAndKeysAndFailsWhenNoServiceExists) {
    ASSERT_EQ(Run("/install").exitCode, 0);
    ProcessResult r = Run("/uninstall");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, U("Сервер удален успешно.\n"));
    EXPECT_FALSE(FileExists(UnitFile()));
    EXPECT_FALSE(RegKeyExists(LM, "SOFTWARE\\Kormin"));

    ASSERT_EQ(RegSetString(LM, kKey, "ServerId", "1"), RegStatus::Ok);
    r = Run("/uninstall");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, U("Сервис не удален.\nОшибка доступа к сервису.\n"));
    EXPECT_TRUE(RegKeyExists(LM, kKey));  // left in place
}

TEST_F(Service, UninstallWithTraceSwitchesRemovesTheServiceButNotTheConfiguration) {
    ASSERT_EQ(Run("/install").exitCode, 0);
    ASSERT_EQ(RegSetDword(LM, kKey + "\\Tracer", "Trace", 1), RegStatus::Ok);
    ProcessResult r = Run("/uninstall");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, U("Ошибка удаления конфигурации из реестра\n"));
    EXPECT_FALSE(FileExists(UnitFile()));
    EXPECT_TRUE(RegKeyExists(LM, kKey));
}

TEST_F(Service, FailuresOfEachStepHaveTheirMessage) {
    // A folder in the way of a file makes the service manager's step fail even for root.
    ASSERT_EQ(::mkdir((UnitFile() + ".tmp").c_str(), 0755), 0);
    ProcessResult r = Run("/install");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, U("Сервис не зарегистрирован.\nОшибка создания сервиса.\n"));
    EXPECT_FALSE(RegKeyExists(LM, kKey));

    ASSERT_EQ(::rmdir((UnitFile() + ".tmp").c_str()), 0);
    ASSERT_TRUE(MakeDirs(root / "etc"));
    WriteFile(RegHiveFile(LM), "not a hive\n");
    r = Run("/install");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, U("Ошибка создания конфигурации в реестре\n"));

    ASSERT_EQ(::unlink(UnitFile().c_str()), 0);
    ASSERT_EQ(::mkdir(UnitFile().c_str(), 0755), 0);
    ::unlink(RegHiveFile(LM).c_str());
    r = Run("/uninstall");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, U("Ошибка удаления сервиса.\n"));
}

TEST_F(Service, ALineWithoutSwitchEndsAtOnce) {
    ProcessResult r = Run("/start");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(FileExists(RegHiveFile(LM)));
    EXPECT_FALSE(FileExists(LogFile()));
}

TEST_F(Service, MissingOrTooLongValueEndsWith200AndNoLog) {
    ProcessResult r = Run("");
    EXPECT_EQ(r.exitCode, 200);  // nothing installed
    ASSERT_EQ(Run("/install").exitCode, 0);
    ASSERT_EQ(RegDeleteValue(LM, kKey, "SQLServerUser"), RegStatus::Ok);
    EXPECT_EQ(Run("").exitCode, 200);
    ASSERT_EQ(RegSetString(LM, kKey, "SQLServerUser", std::string(21, 'u')), RegStatus::Ok);
    EXPECT_EQ(Run("").exitCode, 200);
    EXPECT_FALSE(FileExists(LogFile()));
}

TEST_F(Service, RunsUntilSigtermOrSigintAndLogsStartAndStop) {
    ASSERT_EQ(Run("/install").exitCode, 0);
    SqlTestDb db(SqlBackend::Sqlite);
    ::setenv("RAVLEN_ROOT", root.Path().c_str(), 1);
    ASSERT_TRUE(db.Ready()) << db.Why();
    WriteSqlSettings(db.PortableSettings());
    ASSERT_EQ(RegSetString(LM, kKey, "TCPPort", std::to_string(FreeTcpPort())), RegStatus::Ok);
    // The log goes where LogFile says, its folder created when missing.
    const std::string log = root / "elsewhere/deeper/server.log";
    ASSERT_EQ(RegSetString(LM, kKey, "LogFile", log), RegStatus::Ok);
    const std::vector<std::string> expected{U("[Ravlen] Загрузка сервера..."), U("[Ravlen] Cервер загружен."),
                                            U("[Ravlen] Cервер остановлен.")};
    for (int sig : {SIGTERM, SIGINT}) {
        ::unlink(log.c_str());
        BackgroundProcess p({BinPath("ravlen")}, Env());
        ASSERT_TRUE(WaitFor([&] { return LogTexts(log).size() == 2; }, std::chrono::seconds(20))) << p.Output();
        EXPECT_TRUE(p.Running());
        p.Signal(sig);
        EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 0) << sig;
        EXPECT_EQ(LogTexts(log), expected) << sig;
    }
}
