#pragma once
// The server picker: the servers of "RavlManager.ini" in a sorted list, each name shown whole,
// and under it how servers get into that list. Enter, a double click or Открыть applies the
// selected entry to the configuration (CRavlConfig::SetServer) and closes with OK; Отмена, Esc
// or the close box cancels. With no server listed, Открыть is off.
#include <QDialog>

#include "manager/app/server_list.h"

class CButtonCtrl;
class CRavlConfig;
class QLabel;
class QListWidget;

class CDlgServers : public QDialog {
    Q_OBJECT
public:
    CDlgServers(CRavlConfig& config, QWidget* parent = nullptr);
    // path: the list file (default ServerListPath()).
    CDlgServers(CRavlConfig& config, const std::string& path, QWidget* parent = nullptr);

    QListWidget* List() const { return m_list; }
    QLabel* Hint() const { return m_hint; }
    CButtonCtrl* OpenButton() const { return m_open; }
    CButtonCtrl* CancelButton() const { return m_cancel; }
    const CServerList& Servers() const { return m_servers; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void LoadList(const std::string& path);
    // The list as wide as its longest name, within the screen.
    void FitList();
    void Apply();

    CRavlConfig& m_config;
    CServerList m_servers;
    QListWidget* m_list = nullptr;
    QLabel* m_hint = nullptr;
    CButtonCtrl* m_open = nullptr;
    CButtonCtrl* m_cancel = nullptr;
};
