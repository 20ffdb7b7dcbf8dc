#pragma once
// The sales history report: two lines a history row, landscape, and a summary line with the
// total quantity and amount of every row the page's filter selects.
#include "manager/data/table_discounts.h"
#include "manager/reports/rowset_report.h"

class CReportHistory : public CRowsetReport {
public:
    // Reads the totals under the rowset's current filter, off the interface thread with the wait
    // window: a database error throws CDBException (CReadGivenUp for Отмена) and no report is made.
    explicit CReportHistory(CTableHistory& rowset);
    QString GetFieldText(const QString& fieldName, int row) override;

    // The total quantity and amount, exact at any size.
    CTableHistory::Totals m_totals;
};
