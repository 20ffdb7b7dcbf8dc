#pragma once
// The client discounts page: the discount and surcharge rules for clients (table
// clientDiscount), added and changed with the rule editor, filtered by period, window and
// columns. The page has no find.
#include <memory>

#include "manager/pages/dlg_rule_edit.h"
#include "manager/pages/dlg_rule_page.h"

class CTableClientDiscount;

// "Параметры скидки" of a client rule: the client's code (typed or picked with "...") and the
// sum threshold.
class CDlgClientDiscountEdit : public CDlgRuleEdit {
    Q_OBJECT
public:
    explicit CDlgClientDiscountEdit(bool addMode, QWidget* parent = nullptr);

    QString m_strCode;
    double m_dSum = 0;

    // "...": the find-client dialog over every client; OK puts the chosen code in the field.
    void OnFindClient();
    CButtonCtrl* FindButton() const { return m_find; }

protected:
    void ShowFields() override;
    bool ReadFields() override;

private:
    QLineEdit *m_code, *m_sum;
    CButtonCtrl* m_find;
};

class CDlgClientDiscount : public CDlgRulePage {
    Q_OBJECT
public:
    enum Column { kColDiscount, kColCode, kColSum, kColDateFrom, kColDateTo, kColTimeFrom, kColTimeTo };

    explicit CDlgClientDiscount(QWidget* parent = nullptr);
    ~CDlgClientDiscount() override;

    std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device) override;

protected:
    void InitPage() override;
    void LayoutPage(int width, int height) override;
    std::unique_ptr<CDlgRuleEdit> NewEditor(bool addMode) override;
    void LoadRow(CDlgRuleEdit& dlg, const RowValues& row) const override;
    void StoreRow(const CDlgRuleEdit& dlg, RowValues& row) const override;

private:
    CTableClientDiscount* Table() const;
};
