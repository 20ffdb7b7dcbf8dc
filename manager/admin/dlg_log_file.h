#pragma once
// The server view's second tab: the server's log, read from the file on this computer or fetched
// in chunks over the control protocol from a remote server, the newest line at the end.
#include <QGroupBox>
#include <QListWidget>
#include <QWidget>

#include "manager/shell/button_ctrl.h"

class CPicture;
class QFile;

// The text of the file-error box for a log file that could not be opened or read: missing, not
// readable, or failing while read.
QString LogFileErrorText(const QFile& file);

class CDlgLogFile : public QWidget {
    Q_OBJECT
public:
    explicit CDlgLogFile(QWidget* parent = nullptr);
    // The list is filled when the page is first shown: a log that cannot be read is told over
    // the page that shows it, not over another tab of the view.
    void OnInitDialog();
    // Refills the list (the "Обновить" button).
    void FillList();
    QListWidget* List() const { return m_list; }
    CButtonCtrl* RefreshButton() const { return m_refresh; }

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The file-error box (warning icon, the program's name as caption).
    void ShowFileError(const QFile& file);

    QGroupBox* m_group = nullptr;
    QListWidget* m_list = nullptr;
    CButtonCtrl* m_refresh = nullptr;
    CButtonCtrl* m_help = nullptr;
    CPicture* m_picture = nullptr;
    bool m_stale = true;   // the list waits for the page to be shown
};
