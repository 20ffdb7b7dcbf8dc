#pragma once
// The real ravlen binary on a private installation (RAVLEN_ROOT, its own control port) over a
// fresh database of the chosen backend.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/device/equipment_row.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/test_support.h"

// The lines of a log file without their time stamps (UTF-8, as on disk).
std::vector<std::string> LogLineTexts(const std::string& path);

// Points the installed configuration (HKLM store of the current RAVLEN_ROOT) at a database.
void WriteSqlSettings(const SqlSettings& s);

class ServerInstall {
public:
    // Installs the default configuration and points it at a fresh database. Ready() is false
    // (with Why()) when the backend is missing.
    explicit ServerInstall(SqlBackend backend);
    ~ServerInstall();

    // Not ready either when a setting of the installation cannot be stored (Why() names it).
    bool Ready() const { return m_db && m_db->Ready() && m_settingProblem.empty(); }
    std::string Why() const { return !m_settingProblem.empty() ? m_settingProblem : m_db ? m_db->Why() : "no database"; }
    SqlTestDb& Db() { return *m_db; }
    const TempRoot& Root() const { return m_root; }
    int Port() const { return m_port; }
    std::string LogFile() const { return m_root / "log/Ravlen.log"; }
    // Log lines without their time stamps.
    std::vector<std::string> LogTexts() const;
    bool LogHas(const std::string& text8) const;
    size_t LogCount(const std::string& text8) const;

    // Points a serial port name (COMn) of the installation at a device node (a pty's slave side or
    // a link to one).
    bool MapSerialPort(const std::string& name, const std::string& path);
    // The row as equipment of the installed server (its number from the installed configuration).
    bool AddEquipment(const EquipmentRow& row);

    // More time-outs shortened for the server ("name=ms,name=ms"), e.g. a device family's.
    void AddTimeouts(const std::string& list) { m_timeouts += "," + list; }
    // Environment for the server: shortened designed time-outs and any extra "NAME=value".
    std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;
    std::unique_ptr<BackgroundProcess> Start(const std::vector<std::string>& extra = {});
    // Starts the server and waits for "[Ravlen] Cервер загружен."; none when it did not come.
    std::unique_ptr<BackgroundProcess> StartAndWait(const std::vector<std::string>& extra = {});

private:
    TempRoot m_root;
    std::unique_ptr<SqlTestDb> m_db;
    int m_port = 0;
    std::string m_timeouts;
    std::string m_settingProblem;   // UTF-8
};

// Points a port's name (a symbolic link) at another device node in one step, as a device that
// comes back on another node does; false when the link cannot be made.
bool RepointDeviceLink(const std::string& link, const std::string& target);
