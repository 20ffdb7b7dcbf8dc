#pragma once
// The goods discounts page: the discount and surcharge rules for goods (table discounts),
// added and changed with the rule editor, filtered by period, window and columns. The page has
// no find.
#include <memory>

#include "manager/pages/dlg_rule_edit.h"
#include "manager/pages/dlg_rule_page.h"

class CTableDiscounts;

// "Параметры скидки" of a goods rule: the goods (typed or picked with "..."), its section,
// department and group, and the price, sum and quantity thresholds.
class CDlgDiscountEdit : public CDlgRuleEdit {
    Q_OBJECT
public:
    explicit CDlgDiscountEdit(bool addMode, QWidget* parent = nullptr);

    struct Goods {
        QString code, section;
        int department = 0, group = 0;
        double price = 0, sum = 0, quantity = 0;
    };
    Goods m_goods;

    // "...": the goods find dialog; OK puts the goods' code and section in the fields and the
    // cursor in the department.
    void OnFindGoods();
    CButtonCtrl* FindButton() const { return m_find; }

protected:
    void ShowFields() override;
    bool ReadFields() override;

private:
    QLineEdit *m_code, *m_section, *m_department, *m_group, *m_price, *m_sum, *m_quantity;
    CButtonCtrl* m_find;
};

class CDlgDiscount : public CDlgRulePage {
    Q_OBJECT
public:
    enum Column {
        kColDiscount, kColSection, kColCode, kColPrice, kColDepartment, kColGroup, kColQuantity, kColSum,
        kColDateFrom, kColDateTo, kColTimeFrom, kColTimeTo,
    };

    explicit CDlgDiscount(QWidget* parent = nullptr);
    ~CDlgDiscount() override;

    std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device) override;

protected:
    void InitPage() override;
    void LayoutPage(int width, int height) override;
    std::unique_ptr<CDlgRuleEdit> NewEditor(bool addMode) override;
    void LoadRow(CDlgRuleEdit& dlg, const RowValues& row) const override;
    void StoreRow(const CDlgRuleEdit& dlg, RowValues& row) const override;

private:
    CTableDiscounts* Table() const;
};
