/*
 * Builds the printable report for each list page's rowset and puts the page's filter text under
 * its title. The CreateListReport overloads pick the report class from the rowset type, and all
 * but one hand over to a template that builds the report and then calls AddFilterCaption. The
 * equipment overload does both steps itself, because its report also takes a name function. The
 * device is used here only to measure the caption.
 */
#include "manager/reports/list_report.h"

namespace {
// Measuring and drawing both take the face and size from here; if they differed, the computed
// height would not fit the drawn text.
const QString kCaptionFace = QStringLiteral("Times New Roman");
constexpr double kCaptionSize = 5.0;

template <class Report, class Rowset>
std::shared_ptr<CReportTemplate> WithCaption(Rowset& rowset, const QPaintDevice* device, const QString& filter,
                                             double right) {
    auto report = std::make_shared<Report>(rowset);
    AddFilterCaption(*report, device, filter, 6.0, right);
    return report;
}

// With a device line the filter starts at 13 mm, 1 mm below the line's 6 to 12 mm; a filter text 5
// mm high then fills 13 to 18 mm. Without one it starts at 6 mm, as in WithCaption.
template <class Report, class Rowset>
std::shared_ptr<CReportTemplate> DeviceList(Rowset& rowset, const QPaintDevice* device, const QString& filter,
                                            const QString& deviceLine) {
    auto report = std::make_shared<Report>(rowset);
    double top = 6.0;
    if (!deviceLine.isEmpty()) {
        report->m_title.AddLabel(0, 6, 190, 12, deviceLine, DT_CENTER, kCaptionFace, kCaptionSize, true, true);
        top = 13.0;
    }
    AddFilterCaption(*report, device, filter, top, 190);
    return report;
}
}  // namespace

// The caption's left edge is 0, so right serves both as its right edge and as the width the text
// is measured in.
void AddFilterCaption(CReportTemplate& report, const QPaintDevice* device, const QString& filter, double top,
                      double right) {
    if (!filter.isEmpty()) {
        const QString caption = '(' + filter + ')';
        // Measured at the width it is drawn in, so a wide page's line is not made taller than it is.
        double h = CReportLabel::MeasureText(device, caption, kCaptionFace, kCaptionSize, true, true, right);
        report.m_title.AddLabel(0, top, right, top + h, caption, DT_CENTER | DT_WORDBREAK, kCaptionFace, kCaptionSize,
                                true, true);
    }
    report.m_title.height += 2.0;
}

// The filter line's right edge is the page's own: 270 mm on the goods discounts and history
// pages, 190 mm on the others (the landscape client list included).
std::shared_ptr<CReportTemplate> CreateListReport(CTableClient& rs, const QPaintDevice* d, const QString& f) {
    return WithCaption<CReportClient>(rs, d, f, 190);
}
std::shared_ptr<CReportTemplate> CreateListReport(CTableClientDiscount& rs, const QPaintDevice* d, const QString& f) {
    return WithCaption<CReportClientDiscount>(rs, d, f, 190);
}
std::shared_ptr<CReportTemplate> CreateListReport(CTableDiscounts& rs, const QPaintDevice* d, const QString& f) {
    return WithCaption<CReportDiscount>(rs, d, f, 270);
}
std::shared_ptr<CReportTemplate> CreateListReport(CTablePlu& rs, const QPaintDevice* d, const QString& f) {
    return WithCaption<CReportPlu>(rs, d, f, 190);
}
std::shared_ptr<CReportTemplate> CreateListReport(CTableEvents& rs, const QPaintDevice* d, const QString& f) {
    return WithCaption<CReportEvents>(rs, d, f, 190);
}
std::shared_ptr<CReportTemplate> CreateListReport(CTableHistory& rs, const QPaintDevice* d, const QString& f) {
    return WithCaption<CReportHistory>(rs, d, f, 270);
}
std::shared_ptr<CReportTemplate> CreateListReport(CTableOfflinePlu& rs, const QPaintDevice* d, const QString& f,
                                                  const QString& deviceLine) {
    return DeviceList<CReportOfflinePlu>(rs, d, f, deviceLine);
}
std::shared_ptr<CReportTemplate> CreateListReport(CTableOfflineClient& rs, const QPaintDevice* d, const QString& f,
                                                  const QString& deviceLine) {
    return DeviceList<CReportOfflineClient>(rs, d, f, deviceLine);
}
std::shared_ptr<CReportTemplate> CreateListReport(CTableEquipment& rs, const QPaintDevice* d, ModelNameFn modelName) {
    auto report = std::make_shared<CReportEquipment>(rs, std::move(modelName));
    // The empty filter leaves out the caption but still adds the 2 mm to the title height.
    AddFilterCaption(*report, d, QString(), 6.0, 190);
    return report;
}
