#pragma once
// The marking codes page: table markers with add and change through the markers edit dialog
// (required code and a mark, no second row with the same code and marks) and the markers filter
// (dlg_period_filter.h), which starts on the codes sold today.
#include <QDateTime>
#include <memory>

#include "manager/app/dlg_list.h"
#include "manager/data/sql_condition.h"
#include "manager/shell/dlg_edit.h"

class CDlgMarkersFilter;
class CTableMarkers;
class ISqlDialect;
class QCheckBox;
class QDateEdit;
class QLineEdit;
class QTimeEdit;

class CDlgMarkersEdit : public CDlgEdit {
    Q_OBJECT
public:
    struct Values {
        QString code, mark1, mark2;
        bool sold = false;
        QDateTime when = QDateTime::currentDateTime();
        double price = 0, discount = 0;
        long long key = 0;   // markersId of the row being changed
    };
    CDlgMarkersEdit(ISqlDbLib& db, bool addMode, QWidget* parent = nullptr);

    Values m_values;
    int exec() override;
    void OnSave();

    QLineEdit* Field(const char* id) const;
    QCheckBox* SoldBox() const { return m_sold; }

private:
    void UpdateEnabled();
    bool Refuse(const char* text, const char* caption, QWidget* focus);

    ISqlDbLib& m_db;
    bool m_bAddMode;
    QLineEdit *m_code, *m_mark1, *m_mark2, *m_price, *m_discount;
    QCheckBox* m_sold;
    QDateEdit* m_date;
    QTimeEdit* m_time;
};

class CDlgMarkers : public CDlgList {
    Q_OBJECT
public:
    explicit CDlgMarkers(QWidget* parent = nullptr);
    ~CDlgMarkers() override;

    // The first row, in the list's order and filter, whose mark СИ or mark УКЗ equals the text
    // (trimmed, any letter case); -1 when none.
    int FindMark(const QString& mark);
    CDlgMarkersFilter& Filter() const { return *m_filter; }

protected:
    void InitPage() override;
    bool AddRecord() override;
    bool EditRecord(int row) override;
    bool FilterRecords() override;
    void UpdatePageButtons(bool rows) override;

private:
    CTableMarkers* Table() const;
    void StoreValues(const CDlgMarkersEdit::Values& v, RowValues& slot) const;
    void ShowTitle();
    void ShowStored(const CDlgMarkersEdit::Values& v);

    std::unique_ptr<CDlgMarkersFilter> m_filter;
};
