#pragma once
// One row of a device's goods or client list: its number in the list and, for goods, the
// quantity to load and the shelf life (an expiry date or a number of days, never both). The
// goods or client itself can be swapped for one that is not in the device's list yet.
#include <QDateTime>

#include "manager/data/sql_fragment.h"
#include "manager/shell/dlg_edit.h"

class QCheckBox;
class QDateEdit;
class QLineEdit;

class CDlgOfflinePluEdit : public CDlgEdit {
    Q_OBJECT
public:
    CDlgOfflinePluEdit(int eqId, QString section, QWidget* parent = nullptr);

    int m_nEqId;
    QString m_strSection;
    // What "..." offers: the goods not in the device's list, narrowed as the page narrows them.
    SqlFragment m_pickCondition;

    int m_nNpp = 0;
    QString m_strCode, m_strName;
    double m_dQuantity = 0, m_dPrice = 0;
    bool m_bExpiry = false;
    QDateTime m_expiry = QDateTime::currentDateTime();
    int m_nDays = 0;

    void OnExpiryCheck();
    void OnPickGoods();
    void accept() override;
    // Days win over a date: a row that has both opens with the days (the page asks before the
    // dialog runs, so the date stays if left alone).
    void OneShelfLife();

    QLineEdit* NppEdit() const { return m_npp; }
    QLineEdit* QuantityEdit() const { return m_q; }
    QLineEdit* DaysEdit() const { return m_days; }
    QLineEdit* CodeEdit() const { return m_code; }
    QCheckBox* ExpiryCheck() const { return m_check; }
    QDateEdit* ExpiryDate() const { return m_date; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ShowMembers();

    QLineEdit *m_npp, *m_code, *m_name, *m_q, *m_price, *m_days;
    QCheckBox* m_check;
    QDateEdit* m_date;
};

class CDlgOfflineClientEdit : public CDlgEdit {
    Q_OBJECT
public:
    explicit CDlgOfflineClientEdit(int eqId, QWidget* parent = nullptr);

    int m_nEqId;
    SqlFragment m_pickCondition;
    int m_nNpp = 0;
    QString m_strCode, m_strName;
    double m_dDiscount = 0, m_dCredit = 0;

    void OnPickClient();
    void accept() override;
    QLineEdit* NppEdit() const { return m_npp; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ShowMembers();
    QLineEdit *m_npp, *m_code, *m_name, *m_discount, *m_credit;
};
