#pragma once
// The goods list (table plu).
#include "manager/data/grid_rowset.h"

class CTablePlu : public CGridRowset {
public:
    enum Col {
        kPluId,
        kSectionId,
        kPlu,
        kBarCode,
        kPluName,
        kPrice,
        kDepartment,
        kDiscount,
        kQ,
        kSq,
        kDq,
        kInfo,
        kBHours,
        kBDate,
        kTaxGroup,
        kPluGroup,
        kLockPlu,
        kAtr,
        kIsMarkers,
        kTypeMarker
    };
    static constexpr int kSectionWidth = 5, kPluWidth = 19, kBarCodeWidth = 19, kNameWidth = 61, kInfoWidth = 1025,
                         kAtrWidth = 14;

    explicit CTablePlu(ISqlDbLib& db);
    void ExportTable(IExportSink& target, IRowProgress* progress) override;
    // Upsert keyed by plu (and sectionId with sections on); quantityMode 1 adds the file's
    // quantity to the stored one.
    bool ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int quantityMode,
                     std::string& error) override;

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;

private:
    bool SectionsOn();
};
