#pragma once
// The server view's second tab: the server's log, read from the file on this computer or fetched
// in chunks over the control protocol from a remote server, the newest line at the end.
#include <QGroupBox>
#include <QListWidget>
#include <QWidget>

#include "manager/shell/button_ctrl.h"

class CPicture;

class CDlgLogFile : public QWidget {
    Q_OBJECT
public:
    explicit CDlgLogFile(QWidget* parent = nullptr);
    void OnInitDialog();
    // Refills the list (the "Обновить" button).
    void FillList();
    QListWidget* List() const { return m_list; }
    CButtonCtrl* RefreshButton() const { return m_refresh; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QGroupBox* m_group = nullptr;
    QListWidget* m_list = nullptr;
    CButtonCtrl* m_refresh = nullptr;
    CButtonCtrl* m_help = nullptr;
    CPicture* m_picture = nullptr;
};
