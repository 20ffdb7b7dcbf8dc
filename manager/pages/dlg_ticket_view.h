#pragma once
// One receipt of the sales history: the lines one device stored under one receipt number at one
// date and time, read only.
#include <QDateTime>
#include <QDialog>

class CGrid;
class QGroupBox;

class CDlgTicketView : public QDialog {
    Q_OBJECT
public:
    // ticket is trimmed; the lines are those whose hDate equals `when` to the second. They are
    // read here, off the interface thread as a look-up (its wait window over parent, Отмена).
    CDlgTicketView(int eqId, const QString& ticket, const QDateTime& when, QWidget* parent = nullptr);

    // Whether the lines were read: a read given up or failed (its box told) leaves nothing to view.
    bool Opened() const { return m_opened; }

    CGrid* Grid() const { return m_grid; }
    QGroupBox* Box() const { return m_box; }

protected:
    // Widens the view to its columns once they are measured, within the screen.
    void showEvent(QShowEvent* event) override;

private:
    bool Open();

    int m_eqId;
    QString m_ticket;
    QDateTime m_when;
    bool m_opened = false;
    QGroupBox* m_box = nullptr;
    CGrid* m_grid = nullptr;
};
