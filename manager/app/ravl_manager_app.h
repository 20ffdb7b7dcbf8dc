#pragma once
// The manager's application object: one per process. It owns the configuration (with the
// database connection), the server link, the users list and the current user, and is the
// shell's side of the data layer (message boxes, server picker, SQL login) and of the server
// link (error box). Every part of the manager reaches them through CRavlManagerApp::Instance().
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

#include "link/ravl_socket.h"
#include "manager/data/manager_ui.h"
#include "manager/data/ravl_acl.h"
#include "manager/data/ravl_config.h"

class CMainFrame;
class QProgressBar;
class QWidget;

class CRavlManagerApp : public IManagerUi, public IRavlErrorBox, public IRavlWaiter {
public:
    CRavlManagerApp();
    ~CRavlManagerApp() override;
    CRavlManagerApp(const CRavlManagerApp&) = delete;
    CRavlManagerApp& operator=(const CRavlManagerApp&) = delete;

    // The one application object (null before it is built and after it is gone).
    static CRavlManagerApp* Instance();

    // The window start-up: configuration, users, main frame. False when the program should end
    // (the configuration load failed and has shown its own messages).
    bool InitInstance(const QStringList& arguments);

    // A progress bar over the first pane of the main frame's status bar (the pane's text is
    // cleared; position 0, step 1). The caller owns it.
    std::unique_ptr<QProgressBar> CreateStatusProgress(bool marquee);
    // The ODBC driver of every connection string (the one the last configuration load chose).
    std::string PickSqlDriver() const;

    CRavlConfig& Config() { return m_config; }
    CRavlSocket& Link() { return m_link; }
    ISqlDbLib* Database() { return m_config.Database(); }
    CRavlAcl& Acl() { return *m_acl; }
    CRavlUser& CurrentUser() { return m_user; }
    bool HasRight(int key) const { return m_user.HasRight(key); }
    CMainFrame* MainFrame() const { return m_frame.get(); }
    // The window that owns message boxes: the modal dialog in front, else the main frame.
    QWidget* BoxOwner() const;

    // Reads the users list from the database (an empty list when there is none) and logs in
    // with an empty password. False when it could not be read (failed or given up, its box told).
    bool LoadUsers();

    // IManagerUi
    void ShowMessage(const std::string& text, const std::string& caption, Icon icon) override;
    bool AskYesNo(const std::string& text, const std::string& caption, Icon icon, bool defaultNo) override;
    void ShowDbError(const std::string& text) override;
    bool PickServer(CRavlConfig& config) override;
    int AskLogin(LoginDetails& details) override;
    void TableCleared(int message) override;
    WriteOverAnswer AskWriteOver(const std::string& message, const std::vector<ChangedValue>& values) override;
    // IRavlErrorBox
    void ShowError(const std::string& textUtf8) override;
    // IManagerUi: a request of the interface thread runs while its windows keep painting.
    bool Wait(const std::function<bool()>& request) override;
    // IRavlWaiter: the same, with the window that names the server and gives the wait up.
    bool WaitForServer(const std::string& noteUtf8, const std::function<bool()>& request,
                       const std::function<void()>& giveUp) override;
    // A wait with a window that says what is waited for and lets the user give it up.
    bool WaitOrCancel(const std::string& note, std::function<void()> work) override;
    void ReadAside(ISqlDbLib& like, ReadFor why, const std::function<void(ISqlDbLib& own)>& read) override;
    void WriteAside(ISqlDbLib& like, const std::function<void(ISqlDbLib& own)>& write) override;
    void WriteAside(const SqlSettings& settings, bool utf8, const std::function<void(ISqlDbLib& own)>& write) override;

private:
    // A write the user gave up is told in a box, and thrown on.
    void TellGivenUp(const std::function<void()>& write);
    CElevator m_elevator;
    CRavlSocket m_link;
    CRavlConfig m_config;
    std::unique_ptr<CRavlAcl> m_acl;
    CRavlUser m_user;
    std::unique_ptr<CMainFrame> m_frame;
};

// The window program: builds the application and runs its message loop; the exit code.
int RunManagerGui(int argc, char** argv);
