#pragma once
// The sales history filter: a period of dates and times, a daily window of time and conditions on
// eighteen history columns, turned into the page's condition and into the description printed
// above the report. A new filter holds the current day.
#include <QDate>
#include <QList>
#include <QTime>

#include "manager/data/sql_condition.h"
#include "manager/shell/dlg_edit.h"

class ISqlDialect;
class QCheckBox;
class QDateEdit;
class QLineEdit;
class QTimeEdit;

class CDlgHistoryFilter : public CDlgEdit {
    Q_OBJECT
public:
    // dialect: how columns and timestamps are written; today: the day the filter starts with.
    explicit CDlgHistoryFilter(const ISqlDialect& dialect, QDate today = QDate::currentDate(), QWidget* parent = nullptr);

    const CSqlCondition& Condition() const { return m_condition; }
    QString GetDescription() const;

    int exec() override;
    void OnApply();
    void OnReset();

    QCheckBox* PeriodBox() const { return m_periodOn; }
    QCheckBox* TimeBox() const { return m_timeOn; }
    QDateEdit* PeriodDate(bool end) const { return end ? m_endDate : m_startDate; }
    QTimeEdit* PeriodTime(bool end) const { return end ? m_endTime : m_startTime; }
    QTimeEdit* DayTime(bool end) const { return end ? m_dayEnd : m_dayStart; }
    // The field that tests this column ("history.price" ...).
    QLineEdit* Field(const char* column) const;

private:
    void UpdateEnabled();
    std::string Period(const char* column) const;

    const ISqlDialect& m_dialect;
    QCheckBox* m_periodOn;
    QDateEdit *m_startDate, *m_endDate;
    QTimeEdit *m_startTime, *m_endTime;
    QCheckBox* m_timeOn;
    QTimeEdit *m_dayStart, *m_dayEnd;
    QList<QLineEdit*> m_fields;
    CSqlCondition m_condition;
};
