#pragma once
// The filters of a device's goods and client lists. Each builds two conditions: the list's own
// (what the page shows, and what a send marks when it is set) and the one on the goods or client
// table alone, which narrows the pick and find dialogs. Every typed value is bound.
#include <QDateTime>
#include <QList>

#include "manager/data/sql_condition.h"
#include "manager/shell/dlg_edit.h"

class QCheckBox;
class QDateEdit;
class QLineEdit;
class ISqlDialect;

class COfflineFilterBase : public CDlgEdit {
    Q_OBJECT
public:
    CSqlCondition m_ListCondition;
    // Goods filter: GoodsCondition; client filter: ClientCondition.
    CSqlCondition m_TableCondition;

    QString GetFilterText() const;
    void OnApply();
    void OnReset();

    QLineEdit* Field(const char* objectName) const;

protected:
    // Where a field's condition goes.
    enum Target { kTableAndList, kListOnly };
    struct FilterField {
        const char* id;
        const char* label;
        const char* column;      // in the table condition (and so the list's), or the list's only
        const char* listColumn;  // a second condition on the list's own column, or null
        const char* words;
        bool numeric;
        Target target;
        QLineEdit* edit = nullptr;
    };
    COfflineFilterBase(const ISqlDialect& dialect, QWidget* parent);
    // Lays out the fields (in the order of their words) and the buttons; extra goes beside them.
    void Build(std::initializer_list<FilterField> fields, QWidget* extra);
    // The goods filter's date range (empty: none); appended after the table conditions.
    virtual std::string DateRange() const { return {}; }
    virtual QString DateWords() const { return {}; }
    virtual void ResetExtra() {}

    const ISqlDialect& m_dialect;
    QList<FilterField> m_fields;
};

class CDlgOfflinePluFilter : public COfflineFilterBase {
    Q_OBJECT
public:
    explicit CDlgOfflinePluFilter(const ISqlDialect& dialect, QWidget* parent = nullptr);
    const CSqlCondition& GoodsCondition() const { return m_TableCondition; }

    QCheckBox* ExpiryCheck() const { return m_expiry; }
    QDateEdit* ExpiryFrom() const { return m_from; }
    QDateEdit* ExpiryTo() const { return m_to; }
    void OnExpiryCheck();

protected:
    std::string DateRange() const override;
    QString DateWords() const override;
    void ResetExtra() override;

private:
    QCheckBox* m_expiry = nullptr;
    QDateEdit* m_from = nullptr;
    QDateEdit* m_to = nullptr;
};

class CDlgOfflineClientFilter : public COfflineFilterBase {
    Q_OBJECT
public:
    explicit CDlgOfflineClientFilter(const ISqlDialect& dialect, QWidget* parent = nullptr);
    const CSqlCondition& ClientCondition() const { return m_TableCondition; }
};
