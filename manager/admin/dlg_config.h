#pragma once
// The server view's first tab: the server's settings in a property list, applied or discarded
// through the application's configuration, and the start/stop of the server's service on a
// worker thread with one privileged retry. While the page is shown it follows the service's
// state, so a server started or stopped elsewhere (a terminal, systemd) turns Старт into Стоп
// and back; the look runs on a thread of its own, since systemctl may wait on the system bus.
#include <QGroupBox>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <memory>
#include <thread>

#include "manager/data/ravl_config.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/pending_edits.h"
#include "manager/shell/prop_list_box.h"

class CPicture;
class QProgressBar;

// One service start or stop: made by the page, run by the worker, finished by the page.
struct tagServiceJob {
    int action = 0;          // 1 start, 0 stop
    QString statusText;      // the status bar's text before the job
    std::unique_ptr<QProgressBar> progress;
};

class CDlgConfig : public QWidget, public IPendingEdits {
    Q_OBJECT
public:
    static constexpr int WM_SERVICE_JOB_DONE = 11125;
    // A look at the service's state is back: wParam 1 running, lParam the job count it began at.
    static constexpr int WM_SERVICE_STATE = 11127;

    explicit CDlgConfig(QWidget* parent = nullptr);
    ~CDlgConfig() override;

    void OnInitDialog();
    void OnApply();
    void OnDiscard();

    bool HasPendingEdits() const override { return m_apply->isEnabledTo(this); }
    bool ApplyPendingEdits() override;
    void DiscardPendingEdits() override { OnDiscard(); }
    void OnStartStop();
    // The button's text and icon from the service's state.
    void UpdateServiceButton();
    bool ServiceRunning() const { return m_bRunning != 0; }
    bool JobRunning() const { return m_worker.joinable(); }

    CPropListBox* List() const { return m_list; }
    CButtonCtrl* ApplyButton() const { return m_apply; }
    CButtonCtrl* DiscardButton() const { return m_discard; }
    CButtonCtrl* StartStopButton() const { return m_startStop; }

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void AddItems();
    void OnValueChanged();
    void AfterSaveOrLoad();
    bool Reload();
    void OnJobDone(tagServiceJob* job, int result);
    void ShowServiceState(bool running);
    // Starts a look at the service's state unless one or a job is under way.
    void FollowServiceState();
    // The bound values and the configuration object, each way.
    void FetchValues();
    void StoreValues();
    // The number rows of the server's settings, with what they edit.
    struct NumberRow {
        CPropListItem* item;
        ConfigValue value;
        unsigned* bound;
    };
    std::array<NumberRow, 2> NumberRows();
    // A stored number that does not read is shown as stored on its row until one is typed.
    void ShowUnreadNumbers();

    QGroupBox* m_group = nullptr;
    CPropListBox* m_list = nullptr;
    CButtonCtrl* m_apply = nullptr;
    CButtonCtrl* m_discard = nullptr;
    CButtonCtrl* m_help = nullptr;
    CButtonCtrl* m_startStop = nullptr;
    CPicture* m_picture = nullptr;
    int m_bRunning = 0;
    std::thread m_worker;
    QTimer m_follow;
    bool m_shown = false;   // shown once: a later show reads the values in force again
    std::thread m_probe;
    // Counts the jobs begun and ended: a look that began before one tells a state that is gone.
    unsigned m_jobEdges = 0;

    // What the rows edit (Unicode copies of the configuration's 8-bit values).
    unsigned m_serverId = 0, m_historyDays = 0, m_tcpPort = 0;
    CPropListItem* m_serverIdItem = nullptr;
    CPropListItem* m_tcpPortItem = nullptr;
    int m_penny = 0, m_enableQuantity = 0, m_enableSection = 0, m_enableCredit = 0, m_dbfCommands = 0;
    QString m_logFile, m_dbfCodePage, m_sqlServer, m_sqlDatabase, m_sqlUser, m_sqlPassword, m_commandFilePath;
};

class QKeyEvent;
// The server pages' hot keys (Ctrl+1..9, Ctrl+Left/Right); true when the key was one of them.
bool ServerPageHotKey(QWidget* page, QKeyEvent* event);

// The service job's result as the page shows it; empty for 0.
QString ServiceResultText(int result);
