#pragma once
// The filters of the discount rules (client and goods discounts): the rules whose period of
// validity covers a chosen period, whose daily window covers a chosen window, and conditions on
// the rule's columns. The result is one condition for the page, the fields' values bound, and
// the description printed above the report.
#include <QDate>
#include <QList>
#include <QTime>

#include <span>

#include "manager/data/sql_condition.h"
#include "manager/shell/dlg_edit.h"

class ISqlDialect;
class QCheckBox;
class QDateEdit;
class QLineEdit;
class QTimeEdit;

class CDlgRuleFilter : public CDlgEdit {
    Q_OBJECT
public:
    struct Field {
        const char* id;       // object name of the edit
        const char* label;
        const char* column;
        bool numeric;
        const char* words;    // the part's label in the description
        int describedAt;      // place in the description (from 0); the list's order makes the condition
        int layoutRow = -1;   // row on screen when it differs from the place in the list
    };
    // table: the one the columns belong to.
    CDlgRuleFilter(const ISqlDialect& dialect, const char* table, std::span<const Field> fields,
                   QWidget* parent = nullptr);

    const CSqlCondition& Condition() const { return m_where; }
    QString GetDescription() const;

    void OnSet();
    void OnReset();

    QCheckBox* PeriodBox() const { return m_periodOn; }
    QCheckBox* TimeBox() const { return m_timeOn; }
    QDateEdit* Date(bool end) const { return end ? m_dateTo : m_dateFrom; }
    QTimeEdit* Time(bool end) const { return end ? m_timeTo : m_timeFrom; }
    QLineEdit* Edit(const char* column) const;

private:
    void UpdateEnabled();
    std::string Stamp(const QDate& date, const QTime& time) const;

    struct Entry {
        Field field;
        QLineEdit* edit;
    };
    const ISqlDialect& m_dialect;
    const char* m_table;
    QCheckBox *m_periodOn, *m_timeOn;
    QDateEdit *m_dateFrom, *m_dateTo;
    QTimeEdit *m_timeFrom, *m_timeTo;
    QList<Entry> m_fields;
    CSqlCondition m_where;
};

// Both rule editors' period and window: a date at 00:00:00 to a date at 23:59:59, and two times
// of day on 2000-01-01.
constexpr int kRuleTimeYear = 2000;
