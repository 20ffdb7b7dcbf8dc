#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/reg_config.h"
#include "common/text.h"
#include "platform/paths.h"
#include "common/registry.h"
#include "tests/support/line_client.h"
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
        return {"RAVLEN_SYSTEMD_DIR=" + SystemdDir()};
    }
    // Installed over a fresh SQLite database, the control server on a free port.
    void InstallOverDatabase() {
        ASSERT_EQ(Run("/install").exitCode, 0);
        db = std::make_unique<SqlTestDb>(SqlBackend::Sqlite);
        ::setenv("RAVLEN_ROOT", root.Path().c_str(), 1);
        ASSERT_TRUE(db->Ready()) << db->Why();
        WriteSqlSettings(db->PortableSettings());
        port = FreeTcpPort();
        ASSERT_EQ(RegSetString(LM, kKey, "TCPPort", std::to_string(port)), RegStatus::Ok);
    }
    ProcessResult Run(const std::string& arg) {
        std::vector<std::string> argv{BinPath("ravlen")};
        if (!arg.empty()) argv.push_back(arg);
        return RunProcess(argv, Env());
    }

    TempRoot root;
    std::unique_ptr<SqlTestDb> db;
    int port = 0;
};

std::string U(const char* text8) { return Cp1251ToUtf8(text8); }

std::vector<std::string> LogTexts(const std::string& path) { return LogLineTexts(path); }
}  // namespace

TEST_F(Service, InstallWritesUnitAndDefaults) {
    ProcessResult r = Run("/install");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, U("Сервер установлен успешно.\n"));
    const std::string unit = ReadFile(UnitFile());
    // After the network is up, the start's limit left to the service's own reports, and started
    // again after an end that another start may mend.
    EXPECT_NE(unit.find("[Unit]\nDescription=Ravlen\nWants=network-online.target\nAfter=network-online.target\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("Type=notify\nTimeoutStopSec=330\nRestart=on-failure\nRestartSec=30\n"
                        "RestartPreventExitStatus=1 7 11 102 103 104 105 106 200\n"),
              std::string::npos)
        << unit;
    EXPECT_EQ(unit.find("TimeoutStartSec"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"" + std::filesystem::canonical(BinPath("ravlen")).string() + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos) << unit;

    CRegConfig cfg;
    ASSERT_TRUE(cfg.Load());
    EXPECT_EQ(cfg.FormatText(), "1\t6666\t\tsa\t\tRavlen\t" + LogFile() + "\t1251\t0\t");
    EXPECT_EQ(cfg.GetSQLDriver(), "SQLite3");
}

// Run again on a configured machine, /install rewrites the unit and keeps the settings the
// server, the manager and the scripts were set up with, saying so; only a value that is missing
// gets its default, and is named.
TEST_F(Service, ARepeatedInstallRewritesTheUnitKeepsTheSettingsAndSaysSo) {
    ASSERT_EQ(Run("/install").exitCode, 0);
    const std::pair<const char*, const char*> configured[] = {
        {"TCPPort", "7777"}, {"SQLServerName", "dbhost:5432"}, {"SQLServerUser", "ravlen"},
        {"SQLServerPassword", "secret"}, {"SQLDriver", "PostgreSQL Unicode"},
    };
    for (const auto& [name, value] : configured) ASSERT_EQ(RegSetString(LM, kKey, name, value), RegStatus::Ok);
    ASSERT_EQ(RegDeleteValue(LM, kKey, "DBFCodePage"), RegStatus::Ok);
    const std::string manager = "SOFTWARE\\Kormin\\RavlManager";
    ASSERT_EQ(RegSetString(LM, manager, "SQLDriver", "PostgreSQL Unicode"), RegStatus::Ok);
    ASSERT_EQ(::unlink(UnitFile().c_str()), 0);

    const std::string kept = U("Сервер установлен успешно. Настройки сервера оставлены прежними (файл ") + RegHiveFile(LM) + ")";
    ProcessResult r = Run("x /install y");  // the switch is found anywhere in the line
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kept + U("; недостававшие значения записаны по умолчанию: DBFCodePage.\n"));
    EXPECT_TRUE(FileExists(UnitFile()));
    for (const auto& [name, value] : configured) {
        std::string stored;
        EXPECT_EQ(RegGetString(LM, kKey, name, stored, 256), RegStatus::Ok) << name;
        EXPECT_EQ(stored, value) << name;
    }
    CRegConfig cfg;
    ASSERT_TRUE(cfg.Load());
    EXPECT_EQ(cfg.GetDBFCodePage(), "1251");
    std::string driver;
    ASSERT_EQ(RegGetString(LM, manager, "SQLDriver", driver, 256), RegStatus::Ok);
    EXPECT_EQ(driver, "PostgreSQL Unicode");

    r = Run("/install");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kept + ".\n");
}

// Paths go into the unit as systemd reads them back: "%" doubled (a specifier otherwise), "$" and
// blanks kept inside the quotes. A program path systemd would not run (a backslash or a quote in
// it) and a RAVLEN_ROOT the unit cannot carry (a control character) are refused by name, and
// nothing is written.
TEST_F(Service, PathsWithPercentDollarOrBlanksGoIntoTheUnitAsSystemdReadsThem) {
    auto placeProgram = [&](const std::string& folder) {
        const std::string program = folder + "/ravlen";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        std::filesystem::create_hard_link(BinPath("ravlen"), program, ec);
        if (ec) std::filesystem::copy_file(BinPath("ravlen"), program);
        return program;
    };
    const std::string program = placeProgram(root / "bin 50%h$HOME"), data = root / "data 5%d${y}";
    ProcessResult r = RunProcess({program, "/install"}, {"RAVLEN_SYSTEMD_DIR=" + SystemdDir(), "RAVLEN_ROOT=" + data});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string unit = ReadFile(UnitFile());
    EXPECT_NE(unit.find("\nExecStart=\"" + root / "bin 50%%h$HOME/ravlen\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironment=\"RAVLEN_ROOT=" + root / "data 5%%d${y}\"\n"), std::string::npos) << unit;
    const std::string tools = "/usr/bin/systemd-analyze";
    if (FileExists(tools)) {
        r = RunProcess({tools, "verify", UnitFile()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }

    ASSERT_EQ(::unlink(UnitFile().c_str()), 0);
    const std::string quoted = placeProgram(root / "bin\\q");
    const std::string lead = U("Сервис не зарегистрирован.\n");
    struct Case {
        std::string program, ravlenRoot, err;
    } cases[] = {
        {quoted, root / "fresh",
         lead + U("Путь программы (ExecStart) \"") + quoted +
             U("\" нельзя записать в файл сервиса: systemd не запускает программу, в пути которой есть \\, \" или '.\n")},
        {program, root / "data\n",
         lead + U("Папка RAVLEN_ROOT (Environment) \"") + root / "data\n" +
             U("\" нельзя записать в файл сервиса: в пути есть управляющий символ.\n")},
    };
    for (const Case& c : cases) {
        r = RunProcess({c.program, "/install"}, {"RAVLEN_SYSTEMD_DIR=" + SystemdDir(), "RAVLEN_ROOT=" + c.ravlenRoot});
        EXPECT_EQ(r.exitCode, 1) << c.program;
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(FileExists(UnitFile())) << c.program;
        EXPECT_FALSE(FileExists(c.ravlenRoot + "/etc")) << c.ravlenRoot;
    }
}

// The folders of the settings, the data and the log hold the database password, the shop's data
// and its log: made for the owner and group only, whatever the umask of whoever installs.
TEST_F(Service, InstallMakesItsFoldersForOwnerAndGroupOnly) {
    const mode_t saved = ::umask(0);
    const ProcessResult r = Run("/install");
    ::umask(saved);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* folder : {"etc", "lib", "log"}) {
        struct stat st {};
        ASSERT_EQ(::stat((root / folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
    }
}

// The service manager itself takes the unit: it verifies, and an administrator can enable it.
TEST_F(Service, TheUnitVerifiesAndCanBeEnabled) {
    const std::string tools = "/usr/bin/systemd-analyze";
    if (!FileExists(tools) || !FileExists("/usr/bin/systemctl")) GTEST_SKIP() << "no systemd tools";
    const std::string machine = root / "machine";
    const std::string units = machine + "/etc/systemd/system";
    ASSERT_TRUE(MakeDirs(units));
    ProcessResult r = RunProcess({BinPath("ravlen"), "/install"}, {"RAVLEN_SYSTEMD_DIR=" + units});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = RunProcess({tools, "verify", units + "/ravlen.service"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = RunProcess({"/usr/bin/systemctl", "--root=" + machine, "enable", "ravlen.service"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(units + "/multi-user.target.wants/ravlen.service")) << r.err;
}

// A relocated installation never writes the machine's own unit.
TEST_F(Service, WithRavlenRootAndNoSystemdFolderSetNoUnitIsWritten) {
    const std::string machineUnit = "/etc/systemd/system/ravlen.service";
    const bool existed = FileExists(machineUnit);
    const std::string before = existed ? ReadFile(machineUnit) : std::string();
    ProcessResult r = RunProcess({BinPath("ravlen"), "/install"});  // RAVLEN_ROOT inherited
    const bool changed = FileExists(machineUnit) != existed || (existed && ReadFile(machineUnit) != before);
    if (changed && !existed) ::unlink(machineUnit.c_str());
    if (changed && existed) WriteFile(machineUnit, before);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(changed);
    EXPECT_TRUE(RegKeyExists(LM, kKey));
    if (existed) return;  // the uninstall half must not be tried against a unit that is not ours
    r = RunProcess({BinPath("ravlen"), "/uninstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(FileExists(machineUnit));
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

// Run again, /uninstall finishes what the run before left (here the settings its trace switches
// kept, once they are gone), or says that nothing is left; the server is not installed either way.
TEST_F(Service, UninstallRemovesUnitAndKeysAndARunAgainFinishesWhatIsLeft) {
    ASSERT_EQ(Run("/install").exitCode, 0);
    ProcessResult r = Run("/uninstall");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, U("Сервер удален успешно.\n"));
    EXPECT_FALSE(FileExists(UnitFile()));
    EXPECT_FALSE(RegKeyExists(LM, "SOFTWARE\\Kormin"));

    r = Run("/uninstall");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, U("Сервер уже удален: нет ни сервиса, ни его настроек.\n"));
    EXPECT_EQ(r.err, "");

    ASSERT_EQ(Run("/install").exitCode, 0);
    ASSERT_EQ(RegSetDword(LM, kKey + "\\Tracer", "1", 1), RegStatus::Ok);
    EXPECT_EQ(Run("/uninstall").exitCode, 1);
    ASSERT_EQ(RegDeleteKey(LM, kKey + "\\Tracer"), RegStatus::Ok);
    r = Run("/uninstall");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, U("Сервер удален успешно.\n"));
    EXPECT_FALSE(RegKeyExists(LM, "SOFTWARE\\Kormin"));
}

// Without the right to write the service manager's folder, /install names the folder and writes
// nothing.
TEST_F(Service, InstallWithoutTheRightToWriteTheSystemdFolderNamesIt) {
    ASSERT_EQ(::chmod(SystemdDir().c_str(), 0555), 0);
    std::vector<std::string> argv{BinPath("ravlen"), "/install"};
    // The superuser writes anywhere: the install runs as nobody, who may pass the folders.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    const ProcessResult r = RunProcess(argv, Env());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, U("Сервис не зарегистрирован.\nОшибка доступа к ServiceManager: нет права записи в папку ") +
                         SystemdDir() + ".\n");
    EXPECT_FALSE(FileExists(UnitFile()));
    EXPECT_FALSE(RegKeyExists(LM, kKey));
}

// scripts/run.sh tells the control port from hklm.reg as the server reads the file: CR LF line
// ends, a key path or a name in another case, the first line of a name, escapes; and nothing (it
// prints "?") where the server finds no text (a dword) or refuses the whole file.
TEST_F(Service, TheRunScriptReadsTheControlPortAsTheServerDoes) {
    struct Case {
        const char* what;
        std::string hive;
        const char* port;
    };
    const Case cases[] = {
        {"CR LF", "; hive\r\n\r\n[SOFTWARE\\Kormin\\Ravlen]\r\n\"ServerId\"=\"1\"\r\n\"TCPPort\"=\"7001\"\r\n", "7001"},
        {"case, empty path parts", "[software\\\\kormin\\ravlen\\]\n\"tcpport\"=\"7002\"\n", "7002"},
        {"first line, other keys", "[SOFTWARE\\Kormin\\Ravlen\\Ports]\n\"TCPPort\"=\"1\"\n[SOFTWARE\\Kormin\\Ravlen]\n"
                                   "\"TCPPort\"=\"7003\"\n\"TCPPort\"=\"7004\"\n", "7003"},
        {"escapes", "[SOFTWARE\\Kormin\\Ravlen]\n\"TCP\\\"Port\"=\"1\"\n\"TCPPort\"=\"70\\\\05\"\n", "70\\05"},
        {"an escape of no meaning", "[SOFTWARE\\Kormin\\Ravlen]\n\"TCPPort\"=\"7005\"\n\"Path\"=\"C:\\data\"\n", ""},
        {"a byte order mark", "\xEF\xBB\xBF[SOFTWARE\\Kormin\\Ravlen]\r\n\"TCPPort\"=\"7008\"\r\n", "7008"},
        {"a dword", "[SOFTWARE\\Kormin\\Ravlen]\n\"TCPPort\"=dword:00001b59\n", ""},
        {"a line that does not read", "[SOFTWARE\\Kormin\\Ravlen]\n\"TCPPort\"=\"7006\"\n\"ServerId\"=\"1\n", ""},
        {"another key only", "[SOFTWARE\\Kormin\\RavlManager]\n\"TCPPort\"=\"7007\"\n", ""},
    };
    ASSERT_TRUE(MakeDirs(root / "etc"));
    for (const Case& c : cases) {
        WriteFile(RegHiveFile(LM), c.hive);
        std::string server;
        if (RegGetString(LM, kKey, "TCPPort", server) != RegStatus::Ok) server.clear();
        EXPECT_EQ(server, c.port) << c.what;
        const ProcessResult r = RunProcess({"/usr/bin/awk", "-v", "key=SOFTWARE\\\\Kormin\\\\Ravlen", "-v",
                                            "name=TCPPort", "-f", SourcePath("scripts/hklm_value.awk"),
                                            RegHiveFile(LM)});
        EXPECT_EQ(r.exitCode, 0) << c.what << r.err;
        EXPECT_EQ(r.out, c.port) << c.what;
    }
}

// Keys of their own keep the settings. Trace switches left behind are the failure they always
// were; a port map is kept for the next installation and no error. Either way the user reads what
// happened and which key kept the settings.
TEST_F(Service, UninstallWithTraceSwitchesOrAPortMapRemovesTheServiceAndSaysWhyTheSettingsStay) {
    const std::string kept = U("Сервис удален. Настройки сервера оставлены в файле ") + RegHiveFile(LM) +
                             U(": в них есть раздел SOFTWARE\\Kormin\\Ravlen\\");
    ASSERT_EQ(Run("/install").exitCode, 0);
    ASSERT_EQ(RegSetDword(LM, kKey + "\\Tracer", "Trace", 1), RegStatus::Ok);
    ProcessResult r = Run("/uninstall");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, U("Ошибка удаления конфигурации из реестра\n") + kept + "Tracer.\n");
    EXPECT_FALSE(FileExists(UnitFile()));
    EXPECT_TRUE(RegKeyExists(LM, kKey));

    ASSERT_EQ(Run("/install").exitCode, 0);
    ASSERT_EQ(RegDeleteKey(LM, kKey + "\\Tracer"), RegStatus::Ok);
    ASSERT_EQ(RegSetString(LM, kKey + "\\Ports", "COM3", "/dev/ttyUSB0"), RegStatus::Ok);
    r = Run("/uninstall");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kept + "Ports.\n");
    EXPECT_FALSE(FileExists(UnitFile()));
    EXPECT_TRUE(RegKeyExists(LM, kKey + "\\Ports"));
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
    EXPECT_EQ(r.err, U("Ошибка создания конфигурации в реестре: строка 1 файла ") + RegHiveFile(LM) +
                         U(" не читается. Исправьте ее (или удалите файл и запустите ravlen /install: настройки станут "
                           "настройками по умолчанию)\n"));
    EXPECT_EQ(ReadFile(RegHiveFile(LM)), "not a hive\n");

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

// A first start before the install, a settings file without the server's key, or one broken by
// hand: the error names the file (and the line that does not read) and the way out.
TEST_F(Service, AMissingOrBrokenSettingsFileIsNamedWithTheWayOut) {
    const std::string file = RegHiveFile(LM);
    const std::string lead = U("[Ravlen] Ошибка загрузки конфигурации. Нет доступа к конфигурации HKLM\\") + kKey + ": ";
    ProcessResult r = Run("");
    EXPECT_EQ(r.exitCode, 200);
    EXPECT_EQ(r.err, lead + U("файл ") + file + U(" не найден. Запустите ravlen /install\n"));

    ASSERT_EQ(RegSetString(LM, "SOFTWARE\\Kormin\\RavlManager", "SQLDriver", "SQLite3"), RegStatus::Ok);
    r = Run("");
    EXPECT_EQ(r.exitCode, 200);
    EXPECT_EQ(r.err, lead + U("в файле ") + file + U(" нет раздела [") + kKey + U("]. Запустите ravlen /install\n"));

    ASSERT_EQ(Run("/install").exitCode, 0);
    // A quote left open in a value, as a hand edit leaves it.
    std::string text = ReadFile(file);
    const size_t at = text.find("\"DBFCodePage\"=\"1251\"");
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at + std::string("\"DBFCodePage\"=\"1251").size(), 1);
    const size_t line = size_t(std::count(text.begin(), text.begin() + at, '\n')) + 1;
    WriteFile(file, text);
    const std::string why = U("строка ") + std::to_string(line) + U(" файла ") + file +
                            U(" не читается. Исправьте ее (или удалите файл и запустите ravlen /install: настройки "
                              "станут настройками по умолчанию)\n");
    r = Run("");
    EXPECT_EQ(r.exitCode, 200);
    EXPECT_EQ(r.err, lead + why);
    EXPECT_FALSE(FileExists(LogFile()));
    // A repeated install names it alike, and leaves the file for the hand that mends it.
    r = Run("/install");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, U("Ошибка создания конфигурации в реестре: ") + why);
    EXPECT_EQ(ReadFile(file), text);
}

// The default log folder is made at start; a stop signal of any kind ends the service with its
// stop line and exit code 0.
TEST_F(Service, RunsUntilAStopSignalAndLogsStartAndStop) {
    ASSERT_NO_FATAL_FAILURE(InstallOverDatabase());
    const std::vector<std::string> expected{U("[Ravlen] Загрузка сервера..."), U("[Ravlen] Cервер загружен."),
                                            U("[Ravlen] Cервер остановлен.")};
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        std::filesystem::remove_all(root / "log");
        BackgroundProcess p({BinPath("ravlen")}, Env());
        ASSERT_TRUE(WaitFor([&] { return LogTexts(LogFile()).size() == 2; }, std::chrono::seconds(20))) << p.Output();
        EXPECT_TRUE(p.Running());
        p.Signal(sig);
        EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 0) << sig;
        EXPECT_EQ(LogTexts(LogFile()), expected) << sig;
    }
}

// A name in RAVLEN_TIMEOUTS that no wait has (misspelt), a value that is no number of milliseconds
// or one beyond the bound that keeps a deadline's arithmetic exact, and an item without a value are
// told at the start, on standard error and in the log; each leaves its wait as designed, and the
// server runs on.
TEST_F(Service, AMisspeltTimeoutNameIsToldAtTheStart) {
    ASSERT_NO_FATAL_FAILURE(InstallOverDatabase());
    std::vector<std::string> env = Env();
    env.push_back("RAVLEN_TIMEOUTS=oplati.conect=10000,oplati.answer=30s,service.stop_grace,sql.login=5,"
                  "eqenum.finish=10000000000000");
    BackgroundProcess p({BinPath("ravlen")}, env);
    ASSERT_TRUE(WaitFor([&] { return LogTexts(LogFile()).size() == 6; }, std::chrono::seconds(20))) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 0);
    const std::vector<std::string> told{
        U("[Ravlen] RAVLEN_TIMEOUTS: имя \"oplati.conect\" неизвестно, значение не действует"),
        U("[Ravlen] RAVLEN_TIMEOUTS: \"oplati.answer=30s\": значение не число миллисекунд, \"oplati.answer\" "
          "остается прежним"),
        U("[Ravlen] RAVLEN_TIMEOUTS: \"service.stop_grace\" без значения (имя=миллисекунды)"),
        U("[Ravlen] RAVLEN_TIMEOUTS: \"eqenum.finish=10000000000000\": значение вне пределов от 0 до 2147483647, "
          "\"eqenum.finish\" остается прежним"),
    };
    const std::vector<std::string> lines = LogTexts(LogFile());
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5), told);
    EXPECT_EQ(lines[5], U("[Ravlen] Cервер загружен."));
    for (const std::string& line : told) EXPECT_NE(p.Output().find(line + "\n"), std::string::npos) << p.Output();
}

// A LogFile in another folder, or on a file of the log folder that is no log of the server, is
// named on standard error and neither read nor written: the server runs without a log.
TEST_F(Service, ALogFileThatIsNoLogOfTheServerIsNamedAndLeftAlone) {
    ASSERT_NO_FATAL_FAILURE(InstallOverDatabase());
    const std::string secret = root / "elsewhere/secret";
    ASSERT_TRUE(MakeDirs(root / "elsewhere") && MakeDirs(root / "log"));
    WriteFile(secret, std::string(45000, 's'));   // large enough to be rotated by a log
    WriteFile(root / "log/notes.txt", "password=s3cret\n");
    for (const std::string& log : {secret, root / "elsewhere/deeper/server.log", root / "log/notes.txt"}) {
        ASSERT_EQ(RegSetString(LM, kKey, "LogFile", log), RegStatus::Ok);
        BackgroundProcess p({BinPath("ravlen")}, Env());
        std::string reply;
        ASSERT_TRUE(WaitFor([&] {
            LineClient client(port);
            reply = client.Connected() ? client.Command("GET_LOGFILE:0") : "";
            return !reply.empty() || !p.Running();
        }, std::chrono::seconds(20))) << p.Output();
        EXPECT_EQ(reply, "ERROR:Ошибка открытия лог-файла") << log;
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 0);
        EXPECT_NE(p.Output().find("LogFile"), std::string::npos) << p.Output();
        EXPECT_NE(p.Output().find(log), std::string::npos) << p.Output();
    }
    EXPECT_EQ(ReadFile(secret), std::string(45000, 's'));
    EXPECT_FALSE(FileExists(root / "elsewhere/secret.old"));
    EXPECT_FALSE(std::filesystem::exists(root / "elsewhere/deeper"));
    EXPECT_EQ(ReadFile(root / "log/notes.txt"), "password=s3cret\n");
    EXPECT_FALSE(FileExists(root / "log/Ravlen.log"));
}

// A value the server cannot use ends the start with 200 and says which one on standard error
// (and in the log once there is one), never showing the value of a password.
TEST_F(Service, AnUnusableValueEndsWith200AndNamesIt) {
    struct Case {
        const char* name;
        std::string value;
        bool logged;   // the log exists by then
    };
    const Case cases[] = {
        {"SQLServerPassword", std::string(21, 'p'), false},
        {"TCPPort", "abc", true},
        {"TCPPort", "72237", true},
        {"TCPPort", "-1", true},
        {"ServerId", "abc", true},   // read as server 0, it would run no device of the shop
        {"ServerId", "256", true},
        {"DBFCodePage", "9999", true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root / "log");
        ::unlink(RegHiveFile(LM).c_str());   // a repeated install keeps the value of the case before
        ASSERT_EQ(Run("/install").exitCode, 0);
        ASSERT_EQ(RegSetString(LM, kKey, c.name, c.value), RegStatus::Ok);
        ProcessResult r = Run("");
        EXPECT_EQ(r.exitCode, 200) << c.name << c.value;
        EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ppp"), std::string::npos) << r.err;
        EXPECT_EQ(FileExists(LogFile()), c.logged) << c.name;
        if (!c.logged) continue;
        const auto lines = LogTexts(LogFile());
        ASSERT_EQ(lines.size(), 3u) << c.value;
        EXPECT_NE(lines[1].find(c.name), std::string::npos) << lines[1];
        EXPECT_EQ(lines[2], U("[Ravlen] Cервер остановлен."));
    }
}

// A start whose database is missing (the embedded database's file, before ravlmanager /update)
// says why on standard error, not only in its log, and ends with the connection's status.
TEST_F(Service, AStartWithoutItsDatabaseSaysWhyOnStandardError) {
    ASSERT_EQ(Run("/install").exitCode, 0);
    const std::string file = root / "lib/Ravlen.db";
    ProcessResult r = Run("");
    EXPECT_EQ(r.exitCode, 11);
    const std::string why = U("[SQLManager] Файл базы данных не найден: ") + file;
    const std::string where = U("[Ravlen] Нет подключения к базе данных (SQLite, файл ") + file +
                              U("): файла нет, его создает ravlmanager /update");
    const std::string failed = U("[Ravlen] Ошибка инициализации сервера = 11");
    EXPECT_EQ(r.err, why + "\n" + where + "\n" + failed + "\n");
    const auto lines = LogTexts(LogFile());
    EXPECT_NE(std::find(lines.begin(), lines.end(), why), lines.end()) << r.err;
    EXPECT_NE(std::find(lines.begin(), lines.end(), failed), lines.end());
    EXPECT_FALSE(FileExists(file));
}
