#pragma once
// The sales history page: the history rows of this server's devices with the goods names, opened
// on the current day, filtered through the history filter, totalled, and with the fiscal mark set
// or cleared on exactly the rows the filter shows. It adds, edits and deletes nothing.
#include <memory>

#include "manager/app/dlg_list.h"

class CDlgHistoryFilter;
class CTableHistory;

class CDlgHistory : public CDlgList {
    Q_OBJECT
public:
    explicit CDlgHistory(QWidget* parent = nullptr);
    ~CDlgHistory() override;

    void OnTotals();
    // Asks, then sets (clear false) or clears the mark on every row of the filter.
    void OnSetFlag();
    void OnClearFlag();
    void SetFiscalFlag(bool clear);

    CDlgHistoryFilter& Filter() const { return *m_filter; }
    CButtonCtrl* TotalsButton() const { return m_totals; }
    CButtonCtrl* SetFlagButton() const { return m_setFlag; }
    CButtonCtrl* ClearFlagButton() const { return m_clearFlag; }
    std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device) override;

protected:
    void InitPage() override;
    bool FilterRecords() override;
    void UpdatePageButtons(bool rows) override;
    void LayoutPage(int width, int height) override;

private:
    CTableHistory* Table() const;
    void ShowTitle();
    bool Ask(const char* question);

    std::unique_ptr<CDlgHistoryFilter> m_filter;
    CButtonCtrl* m_totals = nullptr;
    CButtonCtrl* m_setFlag = nullptr;
    CButtonCtrl* m_clearFlag = nullptr;
};
