#pragma once
// The client list (table client) and the client discounts (table clientDiscount).
#include "manager/data/grid_rowset.h"

class CTableClient : public CGridRowset {
public:
    enum Col { kClientId, kCode, kClientName, kDiscount, kCredit, kAccumSumma, kTrack2, kPrim };
    static constexpr int kCodeWidth = 14, kNameWidth = 41, kTrackWidth = 41, kPrimWidth = 101;

    explicit CTableClient(ISqlDbLib& db);
    void ExportTable(IExportSink& target, IRowProgress* progress) override;
    // Upsert keyed by code (the quantity mode is ignored).
    bool ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int quantityMode,
                     std::string& error) override;

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;
};

class CTableClientDiscount : public CGridRowset {
public:
    enum Col { kDiscountId, kDiscount, kCode, kSumma, kDateFrom, kDateTo, kTimeFrom, kTimeTo };
    static constexpr int kCodeWidth = 14;

    explicit CTableClientDiscount(ISqlDbLib& db);
    void ExportTable(IExportSink& target, IRowProgress* progress) override;
    // Replaces the whole table, in one transaction.
    bool ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int quantityMode,
                     std::string& error) override;

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;
};
