#pragma once
// The filters of the dated lists (sales history, events, marking codes): a period of dates and times, a daily
// window of time and conditions on the list's columns, turned into the page's condition and into
// the description printed above the report. A new filter holds the current day.
#include <QDate>
#include <QList>
#include <QTime>
#include <vector>

#include "manager/data/sql_condition.h"
#include "manager/shell/dlg_edit.h"

class ISqlDialect;
class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QTimeEdit;

class CDlgPeriodFilter : public CDlgEdit {
    Q_OBJECT
public:
    // One condition field: control id, label, the column it tests, numeric, its description label.
    struct FieldInfo {
        const char* id;
        const char* label;
        const char* column;
        bool numeric;
        const char* words;
        int order = -1;   // place in the condition when it differs from the layout's (from 0)
    };
    struct Layout {
        int fieldRows;                          // fields per column of the layout
        bool dayWindow = true;                  // the daily window of time is offered
        const char* errorCaption = "Ошибка";    // null: the application's name
        const char* table = nullptr;            // of the columns not written "table.column"
    };
    // dialect: how columns and timestamps are written; dateColumn: the column of the period and
    // the window; firstColumn: the same as today's condition names it; today: the day the
    // filter starts with.
    CDlgPeriodFilter(const ISqlDialect& dialect, const char* dateColumn, const char* firstColumn,
                     std::vector<FieldInfo> fields, Layout layout, QDate today, QWidget* parent);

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
    const char* m_dateColumn;
    std::vector<FieldInfo> m_info;
    const char* m_errorCaption;
    const char* m_table;
    QCheckBox* m_periodOn;
    QDateEdit *m_startDate, *m_endDate;
    QTimeEdit *m_startTime, *m_endTime;
    QCheckBox* m_timeOn;
    QTimeEdit *m_dayStart, *m_dayEnd;
    QList<QLineEdit*> m_fields;
    QList<QLabel*> m_dayLabels;
    CSqlCondition m_condition;
};

// The sales history's filter: eighteen history columns.
class CDlgHistoryFilter : public CDlgPeriodFilter {
    Q_OBJECT
public:
    explicit CDlgHistoryFilter(const ISqlDialect& dialect, QDate today = QDate::currentDate(), QWidget* parent = nullptr);
};

// The events' filter: factory number, device and kind of event.
class CDlgEventsFilter : public CDlgPeriodFilter {
    Q_OBJECT
public:
    explicit CDlgEventsFilter(const ISqlDialect& dialect, QDate today = QDate::currentDate(), QWidget* parent = nullptr);
};

// The marking codes' filter: the period of the sale, code, marks, price and discount.
class CDlgMarkersFilter : public CDlgPeriodFilter {
    Q_OBJECT
public:
    explicit CDlgMarkersFilter(const ISqlDialect& dialect, QDate today = QDate::currentDate(), QWidget* parent = nullptr);
};
