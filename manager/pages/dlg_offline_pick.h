#pragma once
// The pickers of the device lists. In pick mode (with the page as owner) every OK adds the
// chosen row to the page's list and the dialog stays open with that row gone from its offer;
// "Выбрать все" replaces the list with the whole table and closes. Without an owner they are
// plain find dialogs.
#include "manager/pages/dlg_plu_filter.h"
#include "manager/shell/dlg_find.h"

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
