#pragma once
// What the two discount rule editors share: the percentage (not 0, -100 to 100), a period of
// validity in days and a daily window, each on only when its box is ticked, and "Сохранить".
// The derived dialog adds the fields of its rule between the window and the button.
#include <QDateTime>

#include <array>

#include "manager/data/grid_rowset.h"
#include "manager/shell/dlg_edit.h"

class CButtonCtrl;
class QCheckBox;
class QDateEdit;
class QGridLayout;
class QLabel;
class QLineEdit;
class QTimeEdit;

class CDlgRuleEdit : public CDlgEdit {
    Q_OBJECT
public:
    struct Rule {
        double percent = 0;
        bool periodOn = false, timeOn = false;
        // A period or window stored in a form the server never applies: one end only (the page's
        // own DBF import stores such), an end before the start, a window off the day the server
        // compares times on (kRuleTimeYear-01-01) or with its ends on two days. The box shows it
        // half ticked with a line that says why, the end there is shown and the end not there is
        // blank (an invalid date or time), and it is stored as it was while the box is left so.
        // A click makes it a pair the server applies (or says why it is not one yet).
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

    // A rule's period and window from a row's four timestamps (a pair of two NULLs: off; one the
    // server applies: on; any other: half).
    void LoadTimes(const FieldValue& dateFrom, const FieldValue& dateTo, const FieldValue& timeFrom,
                   const FieldValue& timeTo);
    // The row's four timestamps: the period from 00:00:00 to 23:59:59, the window on 2000-01-01;
    // a pair that is off is all zero, which the rowset stores as NULL; a half pair is the row's
    // as it was loaded.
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
    // The four timestamps StoreTimes gives for `r`.
    std::array<FieldValue, 4> Stamps(const Rule& r) const;
    // The rule's period and window from the fields as they are now (a half pair as loaded).
    Rule ReadPairs(const Rule& from) const;
    // The four timestamps a save of `r` leaves in the row: a value the save writes as it wrote it
    // when the dialog opened is the row's own (the page keeps it), any other the save's.
    std::array<FieldValue, 4> Saved(const Rule& r) const;
    // Why the checked pairs the save would store are not ones the server applies, naming the
    // fields; empty when they are. focus: the field to mend.
    QString PairsRefusal(const Rule& r, QWidget*& focus) const;
    // The notes under the boxes, from the fields as they are now.
    void UpdateNotes();

    const char* m_table;
    QLineEdit* m_percent;
    QCheckBox *m_periodOn, *m_timeOn;
    QDateEdit *m_dateFrom, *m_dateTo;
    QTimeEdit *m_timeFrom, *m_timeTo;
    // The line under each pair's box: why the pair shown is not one the server applies (hidden
    // when it is, or when the box is off).
    QLabel *m_periodNote, *m_timeNote;
    QGridLayout* m_fieldGrid;
    CButtonCtrl* m_save = nullptr;
    // The row's four timestamps as loaded, and as StoreTimes gave them when the dialog opened.
    std::array<FieldValue, 4> m_loaded{}, m_opened{};
};
