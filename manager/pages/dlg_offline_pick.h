#pragma once
// The pickers of the device lists and of the label queue. In pick mode (with the page as owner) every OK adds the
// chosen row to the page's list and the dialog stays open with that row gone from its offer;
// "Выбрать все" replaces the list with the whole table and closes. Without an owner they are
// plain find dialogs.
#include <QDateTime>

#include "manager/data/grid_rowset.h"
#include "manager/pages/dlg_plu_filter.h"
#include "manager/shell/dlg_find.h"

class CDlgLabel;
class CDlgOfflinePlu;
class CDlgOfflineClient;

class CDlgOfflinePluPick : public CDlgPluFind {
    Q_OBJECT
public:
    explicit CDlgOfflinePluPick(CDlgOfflinePlu* owner);
    void accept() override;

protected:
    void OnSelectAll() override;

private:
    CDlgOfflinePlu* m_owner;
};

class CDlgOfflineClientPick : public CDlgFind {
    Q_OBJECT
public:
    // owner null: plain find.
    CDlgOfflineClientPick(CDlgOfflineClient* owner, QWidget* parent);

    QString m_strCode, m_strName;
    double m_dDiscount = 0, m_dCredit = 0;
    void accept() override;

protected:
    void InitList() override;
    void OnSelectAll() override;

private:
    CDlgOfflineClient* m_owner;
};

// The goods find dialog of the label queue: every OK queues the chosen goods with its label
// text, best-before date and price, and the dialog stays open with that goods gone from its offer.
class CDlgLabelPick : public CDlgPluFind {
    Q_OBJECT
public:
    explicit CDlgLabelPick(CDlgLabel* owner);
    void accept() override;

    // What a goods row's label gets: its info, or else its name with a break after 30
    // characters; the time now plus its hours, or else its date, or else no date.
    static QString LabelText(const QString& info, const QString& name);
    static QDateTime BestBefore(const FieldValue& hours, const FieldValue& date, const QDateTime& now);

private:
    CDlgLabel* m_owner;
};
