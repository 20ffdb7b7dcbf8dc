#pragma once
// One device's client list (offlineclient) and goods list (offlineplu), joined with the client
// and goods tables, in npp order.
#include <functional>

#include "manager/data/grid_rowset.h"

class CImportRow;

// What the two lists share: the device, the flag-only switch and the replacing import.
class COfflineRowset : public CGridRowset {
public:
    int m_nEqId = 0;      // the device shown; 0: none chosen
    int m_bFlagOnly = 0;  // 1: a written-back row changes its flag only

protected:
    COfflineRowset(ISqlDbLib& db, std::string table) : CGridRowset(db), m_table(std::move(table)) {}
    SqlFragment BaseFilter() const override;
    // The flag is written as its byte when set, as NULL when 0; in the flag-only walk nothing else.
    FixUp ListFixUp(int column, int flagColumn, const RowValues& slot) const;
    // Replaces the device's list, in one transaction; refused while no device is chosen.
    bool ImportList(CDbfFolder& source, const std::string& table, IRowProgress* progress,
                    const std::function<bool(int eqId, CImportRow&, std::string&)>& perRow, std::string& error);

private:
    std::string m_table;
};

class CTableOfflineClient : public COfflineRowset {
public:
    enum Col { kClientId, kEqId, kNpp, kCode, kClientName, kDiscount, kCredit, kTrack2, kFlag };
    explicit CTableOfflineClient(ISqlDbLib& db);
    void ExportTable(IExportSink& target, IRowProgress* progress) override;
    // Replaces the device's list, in one transaction; refused while no device is chosen.
    bool ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int quantityMode,
                     std::string& error) override;

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;
};

class CTableOfflinePlu : public COfflineRowset {
public:
    enum Col { kPluId, kEqId, kNpp, kSectionId, kPlu, kPluName, kPrice, kDepartment, kQ, kBDate, kBDays, kSq, kFlag };
    // enableSection: the join takes the goods row of m_strSectionId's section.
    CTableOfflinePlu(ISqlDbLib& db, bool enableSection);
    std::string m_strSectionId;  // the chosen device's section (sections on)
    void ExportTable(IExportSink& target, IRowProgress* progress) override;
    bool ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int quantityMode,
                     std::string& error) override;

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;
    std::vector<SqlValue> SourceParams() const override;

private:
    bool m_bSections;
};

// The text that an import refuses with while no device is chosen.
inline constexpr const char* kChooseDevice = "Необходимо выбрать устройство";
