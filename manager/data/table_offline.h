#pragma once
// One device's client list (offlineclient) and goods list (offlineplu), joined with the client
// and goods tables, in npp order.
#include "manager/data/grid_rowset.h"

class CTableOfflineClient : public CGridRowset {
public:
    enum Col { kClientId, kEqId, kNpp, kCode, kClientName, kDiscount, kCredit, kTrack2, kFlag };
    explicit CTableOfflineClient(ISqlDbLib& db);
    int m_nEqId = 0;        // the device shown; 0: none chosen
    int m_bFlagOnly = 0;    // 1: a written-back row changes its flag only
    void ExportTable(IExportSink& target, IRowProgress* progress) override;
    // Replaces the device's list, in one transaction; refused while no device is chosen.
    bool ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int quantityMode,
                     std::string& error) override;

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;
    SqlCondition BaseFilter() const override;
};

class CTableOfflinePlu : public CGridRowset {
public:
    enum Col { kPluId, kEqId, kNpp, kSectionId, kPlu, kPluName, kPrice, kDepartment, kQ, kBDate, kBDays, kSq, kFlag };
    // enableSection: the join takes the goods row of m_strSectionId's section.
    CTableOfflinePlu(ISqlDbLib& db, bool enableSection);
    int m_nEqId = 0;
    int m_bFlagOnly = 0;
    std::string m_strSectionId;   // the chosen device's section (sections on)
    void ExportTable(IExportSink& target, IRowProgress* progress) override;
    bool ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int quantityMode,
                     std::string& error) override;

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;
    SqlCondition BaseFilter() const override;
    std::vector<SqlValue> SourceParams() const override;

private:
    bool m_bSections;
};

// The text that an import refuses with while no device is chosen.
inline constexpr const char* kChooseDevice = "Необходимо выбрать устройство";
