#pragma once
// The client discounts page: the discount and surcharge rules for clients (table
// clientDiscount), added and changed with the rule editor, filtered by period, window and
// columns. The page has no find.
#include <memory>

#include "manager/app/dlg_list.h"
#include "manager/pages/dlg_rule_edit.h"

class CDlgRuleFilter;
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

class CDlgClientDiscount : public CDlgList {
    Q_OBJECT
public:
    enum Column { kColDiscount, kColCode, kColSum, kColDateFrom, kColDateTo, kColTimeFrom, kColTimeTo };

    explicit CDlgClientDiscount(QWidget* parent = nullptr);
    ~CDlgClientDiscount() override;

    CDlgRuleFilter& Filter() const { return *m_filter; }
    std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device) override;

protected:
    void InitPage() override;
    bool AddRecord() override;
    bool EditRecord(int row) override;
    bool FilterRecords() override;
    void UpdatePageButtons(bool rows) override;
    void LayoutPage(int width, int height) override;

private:
    CTableClientDiscount* Table() const;
    void StoreValues(const CDlgClientDiscountEdit& dlg, RowValues& slot) const;
    void ShowTitle();

    std::unique_ptr<CDlgRuleFilter> m_filter;
};
