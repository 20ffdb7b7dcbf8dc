#pragma once
// A device's client list (offlineclient joined with client): the cards the device gets at the
// next send. Offered only for devices that keep client cards.
#include <memory>

#include "manager/pages/dlg_offline_list.h"

class CDlgOfflineClientFilter;
class CTableOfflineClient;

class CDlgOfflineClient : public CDlgOfflineList {
    Q_OBJECT
public:
    enum Column { kColNpp, kColCode, kColName, kColDiscount, kColCredit };

    explicit CDlgOfflineClient(QWidget* parent = nullptr);
    ~CDlgOfflineClient() override;

    bool AddClient(const QString& code);
    bool ReplaceWithAllClients();

    CDlgOfflineClientFilter& Filter() const { return *m_filter; }
    const CSqlCondition& ListCondition() const override;
    SqlFragment PickCondition() const;

    std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device) override;

protected:
    std::unique_ptr<COfflineRowset> MakeRowset() override;
    void AddPageColumns() override;
    bool AddRecord() override;
    bool EditRecord(int row) override;
    bool FilterRecords() override;
    bool FindRecord() override;

private:
    CTableOfflineClient* Clients() const;
    std::unique_ptr<CDlgOfflineClientFilter> m_filter;
};
