#pragma once
// The list reports of the manager's tables, one class per table, each over the page's open
// rowset in its filter and order at the time of printing.
#include <functional>

#include "manager/data/table_client.h"
#include "manager/data/table_discounts.h"
#include "manager/data/table_offline.h"
#include "manager/data/table_plu.h"
#include "manager/reports/rowset_report.h"

class CReportClient : public CRowsetReport {
public:
    explicit CReportClient(CTableClient& rowset);
};

class CReportClientDiscount : public CRowsetReport {
public:
    explicit CReportClientDiscount(CTableClientDiscount& rowset);
};

class CReportDiscount : public CRowsetReport {
public:
    explicit CReportDiscount(CTableDiscounts& rowset);
};

class CReportPlu : public CRowsetReport {
public:
    explicit CReportPlu(CTablePlu& rowset);
    QString GetFieldText(const QString& fieldName, int row) override;
};

class CReportOfflinePlu : public CRowsetReport {
public:
    explicit CReportOfflinePlu(CTableOfflinePlu& rowset);
};

class CReportOfflineClient : public CRowsetReport {
public:
    explicit CReportOfflineClient(CTableOfflineClient& rowset);
};

// The display name of an equipment type, as the model catalogue gives it.
using ModelNameFn = std::function<QString(int eqType)>;

class CReportEquipment : public CRowsetReport {
public:
    // computerName: the computer the manager runs on (the title's second line).
    CReportEquipment(CTableEquipment& rowset, ModelNameFn modelName, const QString& computerName = ComputerName());
    QString GetFieldText(const QString& fieldName, int row) override;
    // This computer's name as the program shows it everywhere (the main window's title too): in
    // capitals, whatever case the host name has.
    static QString ComputerName();

private:
    ModelNameFn m_modelName;
};

class CReportEvents : public CRowsetReport {
public:
    explicit CReportEvents(CTableEvents& rowset);
    QString GetFieldText(const QString& fieldName, int row) override;
    // The description of an event of a type (ticket: the event's receipt number).
    static QString Description(int eventType, const QString& ticket);
};
