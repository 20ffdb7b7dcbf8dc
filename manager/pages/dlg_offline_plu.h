#pragma once
// A device's goods list (offlineplu joined with plu): what the device gets at the next send.
// Goods come from the goods table, one by one or all at once; a row keeps its number, quantity
// and shelf life. "Передать" sends the list (only the filtered rows while a filter is set),
// "Принять историю" reads the device's sales.
#include <memory>

#include "manager/pages/dlg_offline_list.h"

class CDlgOfflinePluFilter;
class CTableOfflinePlu;
struct SqlTimestamp;

class CDlgOfflinePlu : public CDlgOfflineList {
    Q_OBJECT
public:
    enum Column { kColNpp, kColSection, kColCode, kColName, kColPrice, kColDepartment, kColQ, kColSq, kColDays, kColDate };

    explicit CDlgOfflinePlu(QWidget* parent = nullptr);
    ~CDlgOfflinePlu() override;

    // The picker's calls. AddPlu: true when the code is in the list afterwards.
    bool AddPlu(const QString& code, const SqlTimestamp& expiry, int days);
    bool ReplaceWithAllGoods();

    CDlgOfflinePluFilter& Filter() const { return *m_filter; }
    const CSqlCondition& ListCondition() const override;
    // The goods a picker offers: not in the list, passing the goods filter, of the device's section.
    SqlFragment PickCondition() const;
    // The chosen device's section (empty: none, or sections off).
    const QString& Section() const { return m_section; }

    std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device) override;

protected:
    std::unique_ptr<COfflineRowset> MakeRowset() override;
    void AddPageColumns() override;
    void DeviceChosen(int eqId) override;
    bool AddRecord() override;
    bool EditRecord(int row) override;
    bool FilterRecords() override;
    bool FindRecord() override;

private:
    CTableOfflinePlu* Goods() const;
    bool Sections() const;
    // "sectionId = <the chosen device's section>", the section bound.
    SqlFragment SectionCondition() const;

    std::unique_ptr<CDlgOfflinePluFilter> m_filter;
    QString m_section;
};
