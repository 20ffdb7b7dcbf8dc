#pragma once
// What the two discount rule editors share: the percentage (not 0, -100 to 100), a period of
// validity in days and a daily window, each on only when its box is ticked, and "Сохранить".
// The derived dialog adds the fields of its rule between the window and the button.
#include <QDateTime>

#include "manager/data/grid_rowset.h"
#include "manager/shell/dlg_edit.h"

class CButtonCtrl;
class QCheckBox;
class QDateEdit;
class QGridLayout;
class QLineEdit;
class QTimeEdit;

class CDlgRuleEdit : public CDlgEdit {
    Q_OBJECT
public:
    struct Rule {
        double percent = 0;
        bool periodOn = false, timeOn = false;
        // A period or window stored with one end only (the page's own DBF import stores such):
        // the box shows it half ticked, the end there is shown and the end not there is blank
        // (an invalid date or time), and it is stored as it is while the box is left so.
        bool periodHalf = false, timeHalf = false;
        QDate dateFrom = QDate::currentDate(), dateTo = QDate::currentDate();
        QTime timeFrom{0, 0, 0}, timeTo{23, 59, 59};
    };
    // addMode: "Параметры скидки"; otherwise " Изменение скидки ". table: the rules' table, whose
    // column `discount` keeps the percentage.
    CDlgRuleEdit(bool addMode, const char* table, QWidget* parent = nullptr);

    Rule m_rule;

    int exec() override;
    // "Сохранить": every field read and checked; OK when the percentage is not 0.
    void OnSave();

    // A rule's period and window from a row's four timestamps (a pair of two NULLs: off; with
    // one NULL: half).
    void LoadTimes(const FieldValue& dateFrom, const FieldValue& dateTo, const FieldValue& timeFrom,
                   const FieldValue& timeTo);
    // The row's four timestamps: the period from 00:00:00 to 23:59:59, the window on 2000-01-01;
    // a pair that is off, or the missing end of a half pair, is all zero, which the rowset stores
    // as NULL.
    void StoreTimes(FieldValue& dateFrom, FieldValue& dateTo, FieldValue& timeFrom, FieldValue& timeTo) const;

    QLineEdit* Field(const char* name) const;
    QCheckBox* PeriodBox() const { return m_periodOn; }
    QCheckBox* TimeBox() const { return m_timeOn; }
    QDateEdit* Date(bool end) const { return end ? m_dateTo : m_dateFrom; }
    QTimeEdit* Time(bool end) const { return end ? m_timeTo : m_timeFrom; }
    CButtonCtrl* SaveButton() const { return m_save; }

protected:
    // The derived dialog's fields, shown and read; Read shows its refusal and gives false.
    virtual void ShowFields() {}
    virtual bool ReadFields() { return true; }
    // The layout rows for the derived fields, after the window.
    QGridLayout* FieldGrid() const { return m_fieldGrid; }
    // Called once the derived fields exist: puts the button after them.
    void FinishLayout();

private:
    void UpdateEnabled();
    // A box and its two ends as the rule holds them, and the box left by the user's click.
    void ShowPair(QCheckBox* box, bool on, bool half);
    void LeaveHalf(QCheckBox* box);

    const char* m_table;
    QLineEdit* m_percent;
    QCheckBox *m_periodOn, *m_timeOn;
    QDateEdit *m_dateFrom, *m_dateTo;
    QTimeEdit *m_timeFrom, *m_timeTo;
    QGridLayout* m_fieldGrid;
    CButtonCtrl* m_save = nullptr;
};
