#pragma once
// The goods page: the list of table plu with add and edit through the goods edit dialog, the
// goods filter and find, totals, and the import with its quantity mode. Delete, refresh, export
// and the keys are the list base's.
#include <memory>

#include "manager/app/dlg_list.h"

class CDlgPluFilter;
class CDlgPluEdit;
class CTablePlu;

class CDlgPlu : public CDlgList {
    Q_OBJECT
public:
    enum Column {
        kColSection, kColCode, kColName, kColPrice, kColDepartment, kColDiscount, kColQuantity, kColStep,
        kColTolerance, kColTax, kColGroup, kColLock, kColBarCode, kColMarkingType, kColMarkingFlag,
    };

    explicit CDlgPlu(QWidget* parent = nullptr);
    ~CDlgPlu() override;

    // The first row, in the list's order and filter, with this code and section (trimmed, any
    // letter case); -1 when none.
    int FindRow(const QString& code, const QString& section);
    void OnTotals();

    CDlgPluFilter& Filter() const { return *m_filter; }
    CButtonCtrl* TotalsButton() const { return m_totals; }
    std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device) override;

protected:
    void InitPage() override;
    bool AddRecord() override;
    bool EditRecord(int row) override;
    bool FilterRecords() override;
    bool FindRecord() override;
    void UpdatePageButtons(bool rows) override;
    std::optional<int> ChooseImportMode(int mode) override;
    void LayoutPage(int width, int height) override;

private:
    CTablePlu* Table() const;
    // The dialog's values into a slot of the rowset, as add and edit store them.
    // adding: a new row, whose every field is written.
    void StoreValues(const CDlgPluEdit& dlg, RowValues& slot, bool adding) const;
    void ShowTitle();

    std::unique_ptr<CDlgPluFilter> m_filter;
    CButtonCtrl* m_totals = nullptr;
};
