/*
 * Sets up an installation of the server in a temporary root, with a test database, and starts the
 * server on it. The constructor installs, stores the database settings and a control port in the
 * registry; Start and StartAndWait then launch the binary with the environment from Env, which
 * names the same root. The log helpers read back what the server wrote, and StartAndWait itself
 * relies on them to tell when the server is up.
 */
#include "tests/support/server/server_fixture.h"

#include <cstdlib>
#include <cstdio>
#include <unistd.h>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "common/registry.h"
#include "server/transport/serial.h"

ServerInstall::ServerInstall(SqlBackend backend) {
    m_db = std::make_unique<SqlTestDb>(backend);
    // The database keeps its own folder; the server's installation lives in ours.
    ::setenv("RAVLEN_ROOT", m_root.Path().c_str(), 1);
    // Both early returns leave the control port unset and the database settings unwritten, so a
    // test has to make sure the installation succeeded before it starts the server.
    if (!m_db->Ready()) return;
    ProcessResult r = RunProcess({BinPath("ravlen"), "/install"}, Env());
    if (r.exitCode != 0) return;
    const SqlSettings sql = m_db->PortableSettings();
    WriteSqlSettings(sql);
    // The server would refuse it at its start and every AddEquipment would fail without a word.
    for (const auto& [value, text] : {std::pair{CRegConfig::SQLServerName, sql.serverName},
                                      std::pair{CRegConfig::SQLDatabaseName, sql.databaseName},
                                      std::pair{CRegConfig::SQLServerUser, sql.user}})
        if (std::string problem = CRegConfig::Problem(value, text); !problem.empty() && m_settingProblem.empty())
            m_settingProblem = "the installation cannot store its database setting: " + Cp1251ToUtf8(problem) + " (" +
                               CRegConfig::NameOf(value) + " = " + text + ")";
    m_port = FreeTcpPort();
    RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TCPPort", Format("%d", m_port));
}

bool ServerInstall::MapSerialPort(const std::string& name, const std::string& path) {
    return RegSetString(RegHive::LocalMachine, kSerialPortsKey, name, path) == RegStatus::Ok;
}

// The configuration is loaded anew on each call, so the row gets the server number stored at that
// moment; a failed load gives false and adds nothing.
bool ServerInstall::AddEquipment(const EquipmentRow& row) {
    CRegConfig config;
    return m_db && config.Load() && m_db->AddEquipment(row, int(config.ServerNumber()));
}

void WriteSqlSettings(const SqlSettings& s) {
    const std::pair<const char*, std::string> values[] = {
        {"SQLServerName", s.serverName},     {"SQLServerUser", s.user}, {"SQLServerPassword", s.password},
        {"SQLDatabaseName", s.databaseName}, {"SQLDriver", s.driver},
    };
    for (const auto& [name, value] : values) RegSetString(RegHive::LocalMachine, CRegConfig::kKey, name, value);
}

// The database is dropped here, before the members are destroyed, so it goes while the temporary
// root still exists, whatever order the members are declared in.
ServerInstall::~ServerInstall() { m_db.reset(); }

std::vector<std::string> LogLineTexts(const std::string& path) {
    std::vector<std::string> out;
    std::string text = ReadFile(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // The first 18 bytes of a longer line are cut off: 25 bytes leave the last 7, while a line
        // of 18 or fewer stays whole.
        out.push_back(line.size() > 18 ? line.substr(18) : line);
        // Steps over the CRLF. After a final one pos equals the size, so no empty entry is added
        // at the end; without one pos passes the size and the loop ends as well.
        pos = end + 2;
    }
    return out;
}

std::vector<std::string> ServerInstall::LogTexts() const {
    std::vector<std::string> out;
    for (const auto& line : LogLineTexts(LogFile())) out.push_back(Utf8ToCp1251(line));
    return out;
}

// Counts lines equal to the text as a whole, not lines that contain it. LogTexts has converted
// them to CP1251, so text8 must be in that encoding.
size_t ServerInstall::LogCount(const std::string& text8) const {
    size_t n = 0;
    for (const auto& line : LogTexts())
        if (line == text8) ++n;
    return n;
}

bool ServerInstall::LogHas(const std::string& text8) const { return LogCount(text8) > 0; }

std::vector<std::string> ServerInstall::Env(const std::vector<std::string>& extra) const {
    // m_timeouts is joined straight onto the last entry, so a value that is not empty must begin
    // with its own comma.
    std::vector<std::string> env{"RAVLEN_ROOT=" + m_root.Path(), "RAVLEN_SYSTEMD_DIR=" + (m_root / "no-systemd"),
                                 "RAVLEN_TIMEOUTS=watchdog.step=100,sql.connect=3000,sql.retry_pause=200,"
                                 "sql.use=3000,sql.login=5" + m_timeouts};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::unique_ptr<BackgroundProcess> ServerInstall::Start(const std::vector<std::string>& extra) {
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{BinPath("ravlen")}, Env(extra));
}

std::unique_ptr<BackgroundProcess> ServerInstall::StartAndWait(const std::vector<std::string>& extra) {
    // The control port was free when the installation was made, but it lies in the ephemeral range:
    // a connection of a suite running beside this one may have taken it since. A start that could
    // not open it (104) is made again on another port, its log line gone with it.
    constexpr int kControlPortTaken = 104;
    for (int attempt = 0;; ++attempt) {
        auto p = Start(extra);
        // The wait also ends when the process exits, so a failed start does not use up the 30
        // seconds; Running is then asked again to tell the two outcomes apart.
        if (WaitFor([&] { return LogHas("[Ravlen] Cервер загружен.") || !p->Running(); }, std::chrono::seconds(30)) &&
            p->Running())
            return p;
        // Attempts 0 to 2 make three starts at most. Any exit code but 104 gives up at once with
        // nullptr.
        if (attempt == 2 || p->Wait(std::chrono::seconds(10)) != kControlPortTaken) return nullptr;
        ::unlink(LogFile().c_str());
        // The new port goes into both the member and the registry, so that the tests and the next
        // start agree on it.
        m_port = FreeTcpPort();
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TCPPort", Format("%d", m_port));
    }
}

bool RepointDeviceLink(const std::string& link, const std::string& target) {
    const std::string fresh = link + ".new";
    ::unlink(fresh.c_str());
    // The rename replaces the old link in one step, so a process opening it finds either the old
    // target or the new one, never a missing name. A leftover ".new" would make symlink fail,
    // hence the unlink before it.
    return ::symlink(target.c_str(), fresh.c_str()) == 0 && ::rename(fresh.c_str(), link.c_str()) == 0;
}
