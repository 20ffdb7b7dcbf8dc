#pragma once
// The goods filter (conditions on goods columns, turned into the page's bound WHERE condition
// and into words for the printed list) and the goods find dialog (incremental search over the
// goods, inside the caller's filter).
#include <QList>

#include "manager/data/sql_condition.h"
#include "manager/data/sql_fragment.h"
#include "manager/shell/dlg_edit.h"
#include "manager/shell/dlg_find.h"

class CButtonCtrl;
class QCheckBox;
class QLineEdit;

class CDlgPluFilter : public CDlgEdit {
    Q_OBJECT
public:
    // dialect: how the column names are written into the condition.
    explicit CDlgPluFilter(const ISqlDialect& dialect, QWidget* parent = nullptr);

    // The condition of the last "Установить" (empty after "Отменить").
    const CSqlCondition& Condition() const { return m_where; }
    // The conditions in words, as typed.
    QString GetFilterText() const;

    void OnApply();
    void OnReset();

    QLineEdit* Field(int index) const { return m_fields.at(index).edit; }
    QLineEdit* Field(const char* column) const;
    QCheckBox* BlockedBox() const { return m_blocked; }

private:
    struct FieldInfo {
        const char* label;
        const char* column;
        const char* words;   // the part's label in GetFilterText; null: not described
        bool numeric;
        QLineEdit* edit;
    };
    const ISqlDialect& m_dialect;
    QList<FieldInfo> m_fields;
    QCheckBox* m_blocked = nullptr;
    CSqlCondition m_where;
};

class CDlgPluFind : public CDlgFind {
    Q_OBJECT
public:
    // showButton: "Выбрать все" (the pickers of the device lists, not built here).
    explicit CDlgPluFind(bool showButton = false, QWidget* parent = nullptr);

    // What OK chose.
    QString m_strCode, m_strSection, m_strName, m_strInfo;
    double m_dPrice = 0;
    long long m_nPluId = 0;   // the row's key, by which the goods page shows it

    // OK takes the current row; with no row nothing happens.
    void accept() override;

protected:
    void InitList() override;
    void OnSearchColumnChanged(int oldChoice, int newChoice) override;
};
