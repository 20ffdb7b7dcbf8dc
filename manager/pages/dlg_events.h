#pragma once
// The events page: what this server's registers reported (cancellations, annulments, receipts
// whose total did not match), opened on the current day. It changes nothing; for a receipt's
// event "Просмотр" opens the receipt view on that receipt.
#include <memory>

#include "manager/app/dlg_list.h"

class CDlgEventsFilter;
class CTableEvents;

class CDlgEvents : public CDlgList {
    Q_OBJECT
public:
    explicit CDlgEvents(QWidget* parent = nullptr);
    ~CDlgEvents() override;

    CDlgEventsFilter& Filter() const { return *m_filter; }
    CButtonCtrl* ViewButton() const { return Button(kEdit); }
    std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device) override;

protected:
    void InitPage() override;
    // "Просмотр": the receipt of an event of kind 3; other events: nothing.
    bool EditRecord(int row) override;
    bool FilterRecords() override;
    void SelectionChanged(int row) override;
    void LayoutPage(int width, int height) override;

private:
    CTableEvents* Table() const;
    void ShowTitle();

    std::unique_ptr<CDlgEventsFilter> m_filter;
};
