#pragma once
// Sold items with marking codes (table markers).
#include "manager/data/grid_rowset.h"

class CTableMarkers : public CGridRowset {
public:
    enum Col { kMarkersId, kPlu, kMark1, kMark2, kDtSold, kPriceSold, kPercDiscountSold };
    static constexpr int kPluWidth = 19, kMarkWidth = 256;

    explicit CTableMarkers(ISqlDbLib& db);
    void ExportTable(IExportSink& target, IRowProgress* progress) override;
    // Upsert keyed by the first marking code, or the second when the first is empty.
    bool ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int quantityMode,
                     std::string& error) override;

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;
};
