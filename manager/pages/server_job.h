#pragma once
// What the device pages share around the server: the device combo of this server's equipment,
// and one control command run on a worker thread while the main window is disabled and a
// progress bar over the status bar shows how far the server is.
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class CButtonCtrl;
class QComboBox;
class QProgressBar;
class QWidget;

// Fills the combo with "[ID = 0] Не выбрано" (item data 0) and one item per device of this server
// whose model category `listed` accepts, in eqId order: "[ID = n, Порт: p]  model (prim)", the
// eqId as item data and the section as item data Qt::UserRole + 1. Item 0 ends up current.
// Throws CDBException when the equipment cannot be read (the combo then holds item 0 only).
void FillDeviceCombo(QComboBox& combo, bool (*listed)(int category));

// A device page's own command button (icon on the left), named by its control id.
CButtonCtrl* PageButton(QWidget* parent, const char* text, const char* id, int icon);

class CServerJob {
public:
    // owner: the page that gets the end (and owns this job).
    explicit CServerJob(QWidget* owner);
    ~CServerJob();   // waits for the worker
    CServerJob(const CServerJob&) = delete;
    CServerJob& operator=(const CServerJob&) = delete;

    bool Running() const { return m_running; }
    // Sends a command line (UTF-8, ending in "\r"). follow: the following form, which waits as
    // long as progress lines come; otherwise the waiting form. An error reply, a lost connection
    // or the time-out is shown by the server link. done(failed) runs on the GUI thread once the
    // status bar and the main window are back. False while a job runs. The job runs no statement:
    // what must be written before the line goes is written by the page first (WriteWaiting).
    bool Start(const std::string& line, bool follow, std::function<void(bool failed)> done);

private:
    void Finish(bool failed, const QString& error);

    QWidget* m_owner;
    bool m_running = false;
    QString m_statusText;   // the status bar's text at the start
    std::unique_ptr<QProgressBar> m_progress;
    std::function<void(bool)> m_done;
    std::thread m_worker;
};
