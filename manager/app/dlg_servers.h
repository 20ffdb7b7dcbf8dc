#pragma once
// The server picker: the servers of "RavlManager.ini" in a sorted list. Enter or a double click
// applies the selected entry to the configuration (CRavlConfig::SetServer) and closes with OK;
// Esc or the close box cancels.
#include <QDialog>

#include "manager/app/server_list.h"

class CRavlConfig;
class QListWidget;

class CDlgServers : public QDialog {
    Q_OBJECT
public:
    CDlgServers(CRavlConfig& config, QWidget* parent = nullptr);
    // path: the list file (default ServerListPath()).
    CDlgServers(CRavlConfig& config, const std::string& path, QWidget* parent = nullptr);

    QListWidget* List() const { return m_list; }
    const CServerList& Servers() const { return m_servers; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void LoadList(const std::string& path);
    void Apply();

    CRavlConfig& m_config;
    CServerList m_servers;
    QListWidget* m_list = nullptr;
};
