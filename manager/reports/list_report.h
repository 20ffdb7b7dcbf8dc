#pragma once
// What a list page calls from CDlgList::CreateReport: the report of its rowset with the page's
// filter line under the title, ready for the print host.
//
// The filter line is "(" + filter + ")", centred, word-wrapped, as high as its text needs; every
// list page's title then gets 2 mm more, with or without a line.
#include <memory>

#include "manager/reports/report_history.h"
#include "manager/reports/table_reports.h"

class QPaintDevice;

// Adds the filter line from top down to the right edge (nothing for an empty filter), then the
// 2 mm. The line is measured on the device the report is made for, in the width it is drawn.
void AddFilterCaption(CReportTemplate& report, const QPaintDevice* device, const QString& filter, double top,
                      double right);

std::shared_ptr<CReportTemplate> CreateListReport(CTableClient& rowset, const QPaintDevice* device,
                                                  const QString& filter);
std::shared_ptr<CReportTemplate> CreateListReport(CTableClientDiscount& rowset, const QPaintDevice* device,
                                                  const QString& filter);
std::shared_ptr<CReportTemplate> CreateListReport(CTableDiscounts& rowset, const QPaintDevice* device,
                                                  const QString& filter);
std::shared_ptr<CReportTemplate> CreateListReport(CTablePlu& rowset, const QPaintDevice* device,
                                                  const QString& filter);
std::shared_ptr<CReportTemplate> CreateListReport(CTableEvents& rowset, const QPaintDevice* device,
                                                  const QString& filter);
// Throws CDBException when the totals cannot be read.
std::shared_ptr<CReportTemplate> CreateListReport(CTableHistory& rowset, const QPaintDevice* device,
                                                  const QString& filter);
// The device lists: the page's line naming the device goes under the title (6 to 12 mm), the
// filter line under it.
std::shared_ptr<CReportTemplate> CreateListReport(CTableOfflinePlu& rowset, const QPaintDevice* device,
                                                  const QString& filter, const QString& deviceLine);
std::shared_ptr<CReportTemplate> CreateListReport(CTableOfflineClient& rowset, const QPaintDevice* device,
                                                  const QString& filter, const QString& deviceLine);
// The equipment page has no filter line; modelName: the catalogue's display names.
std::shared_ptr<CReportTemplate> CreateListReport(CTableEquipment& rowset, const QPaintDevice* device,
                                                  ModelNameFn modelName);
