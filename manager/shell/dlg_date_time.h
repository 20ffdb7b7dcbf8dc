#pragma once
// Asks for a date and a time. The caller sets both members (the service dialogs set them to the
// current time), runs the dialog and after OK takes the day from m_date and the time of day from
// m_time, both local time.
#include <QDateTime>

#include "manager/shell/dlg_edit.h"

class QDateEdit;
class QTimeEdit;
class CButtonCtrl;

class CDlgDateTime : public CDlgEdit {
    Q_OBJECT
public:
    explicit CDlgDateTime(QWidget* parent = nullptr);

    QDateTime m_date = QDateTime::fromSecsSinceEpoch(0);
    QDateTime m_time = QDateTime::fromSecsSinceEpoch(0);

    QDateEdit* DatePicker() const { return m_datePicker; }
    QTimeEdit* TimePicker() const { return m_timePicker; }
    CButtonCtrl* SetButton() const { return m_btnSet; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void OnSet();

    QDateEdit* m_datePicker = nullptr;
    QTimeEdit* m_timePicker = nullptr;
    CButtonCtrl* m_btnSet = nullptr;
};
