#pragma once
// Goods discounts, this server's equipment, events and sales history, and one device's label
// queue.
#include "manager/data/grid_rowset.h"
#include "manager/data/sql_statements.h"

class CTableDiscounts : public CGridRowset {
public:
    enum Col {
        kDiscountId,
        kDiscount,
        kSectionId,
        kPlu,
        kPrice,
        kDepartment,
        kQ,
        kSumma,
        kPluGroup,
        kDateFrom,
        kDateTo,
        kTimeFrom,
        kTimeTo
    };
    explicit CTableDiscounts(ISqlDbLib& db);
    void ExportTable(IExportSink& target, IRowProgress* progress) override;
    // Replaces the whole table, in one transaction.
    bool ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int quantityMode,
                     std::string& error) override;

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;
};

class CTableEquipment : public CGridRowset {
public:
    enum Col {
        kEqId,
        kServerId,
        kSectionId,
        kEqType,
        kVersion,
        kMode,
        kInterface,
        kFactoryNumber,
        kNetNumber,
        kCompsw,
        kPortNumber,
        kBaudRate,
        kParity,
        kDataBit,
        kStopBit,
        kFlowControl,
        kEqInfo,
        kPaymTermId,
        kVideoTermId,
        kLockNal,
        kPrim,
        kEqData
    };
    static constexpr int kEqDataMax = 131072;
    // serverId: this server (the configuration's serverId).
    CTableEquipment(ISqlDbLib& db, int serverId);

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;
};

class CTableEvents : public CGridRowset {
public:
    enum Col { kEventId, kEventType, kEventDate, kEqId, kFactoryNumber, kTicketNumber };
    CTableEvents(ISqlDbLib& db, int serverId);
    void ExportTable(IExportSink& target, IRowProgress* progress) override;
    static std::string EventDescription(int eventType);
};

class CTableHistory : public CGridRowset {
public:
    enum Col {
        kHistoryId,
        kEqId,
        kHDate,
        kSectionId,
        kPlu,
        kPluName,
        kPrice,
        kQ,
        kSumma,
        kOperationType,
        kDepartment,
        kPaymentType,
        kDocumentType,
        kOperator,
        kTicketNumber,
        kFactoryNumber,
        kClientCode,
        kFlag,
        kSFlag,
        kAtr,
        kMark1,
        kMark2
    };
    // enableSection: the goods name comes from the goods row of the history row's section.
    CTableHistory(ISqlDbLib& db, int serverId, bool enableSection);
    void ExportTable(IExportSink& target, IRowProgress* progress) override;

    // The totals of every row the current filter selects, exact to the kopeck at any size.
    struct Totals {
        static constexpr int kSummaScale = 2, kQScale = 3;
        ExactUnits summa = 0;  // kopecks
        ExactUnits q = 0;      // thousandths
    };
    // One statement over the rowset's source and whole filter; throws CDBException.
    Totals ReadTotals();

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;
};

class CTableLabel : public CGridRowset {
public:
    enum Col { kLabelId, kEqId, kNpp, kPlu, kPluInfo, kPrice, kQ, kBDate };
    explicit CTableLabel(ISqlDbLib& db);
    // The device whose queue is listed (0: none chosen); the page requeries after changing it.
    int m_nEqId = 0;
    // The device's rows, whatever the filter.
    SqlFragment GetCountSQL() const override;

protected:
    FixUp FixUpColumn(int column, const RowValues& slot) const override;
    SqlFragment BaseFilter() const override;
};
