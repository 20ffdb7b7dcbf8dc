/*
 * Lays out the sales history report as rows of two lines and closes it with exact totals. The
 * constructor maps report field names to rowset columns, reads the totals once, and then places
 * headings, fields and rules from one column table, so the page header and the rows stay aligned.
 * When a field's text is asked for, GetFieldText answers the two sums from the stored totals and
 * leaves other names to CRowsetReport.
 */
#include "manager/reports/report_history.h"

#include "manager/shell/grid.h"
#include "manager/shell/write_wait.h"

namespace {
using T = ReportText;
using H = CTableHistory;
constexpr double kWidth = 270;

// Off the interface thread, as the rows are (CRowsetReport::Value).
CTableHistory::Totals ReadTotals(CTableHistory& rs) {
    CTableHistory::Totals totals{};
    ReadWaiting(nullptr, rs.Database(), ReadFor::Look,
                [&](ISqlDbLib& own) { rs.ReadOn(own, [&](CGridRowset&) { totals = rs.ReadTotals(); }); });
    return totals;
}
}  // namespace

// Date and time are two fields over the same column, kHDate, formatted differently. The layout
// table below refers to the names listed here, so a renamed field has to change in both places.
// The totals are read before the body runs, so a failed read throws before this layout is started.
CReportHistory::CReportHistory(CTableHistory& rs)
    : CRowsetReport(rs,
                    {{"hDate", H::kHDate, T::Date},
                     {"hTime", H::kHDate, T::HourMinute},
                     {"ticket", H::kTicketNumber, T::Text},
                     {"plu", H::kPlu, T::Text},
                     {"pluName", H::kPluName, T::Text},
                     {"price", H::kPrice, T::Number, 2},
                     {"q", H::kQ, T::Number, 3},
                     {"summa", H::kSumma, T::Number, 2},
                     {"department", H::kDepartment, T::Byte},
                     {"operType", H::kOperationType, T::Byte},
                     {"cashier", H::kOperator, T::Byte},
                     {"section", H::kSectionId, T::Text},
                     {"fNumber", H::kFactoryNumber, T::Text},
                     {"paymType", H::kPaymentType, T::Byte},
                     {"docType", H::kDocumentType, T::Byte},
                     {"client", H::kClientCode, T::Text},
                     {"eqId", H::kEqId, T::Integer}},
                    2),
      m_totals(ReadTotals(rs)) {
    AddTitle(QStringLiteral("Список истории продаж"), 0, kWidth);

    // The left columns span both lines; on the right the name fills the upper line above a
    // dotted rule and the other values share the lower one.
    struct Column {
        const char* heading;
        const char* field;
        double left, right;
        bool upper, lower;  // spans the upper / the lower line
        unsigned align;
    };
    // Each lower column starts where the one before it ends, from 135 to 270, so moving an edge
    // between two of them means changing both entries.
    const Column columns[] = {
        {"Дата", "hDate", 0, 20, true, true, DT_CENTER},
        {"Время", "hTime", 20, 32, true, true, DT_CENTER},
        {"Чек", "ticket", 32, 45, true, true, DT_RIGHT},
        {"Код товара", "plu", 45, 72, true, true, DT_RIGHT},
        {"Цена", "price", 72, 92, true, true, DT_RIGHT},
        {"Кол-во", "q", 92, 112, true, true, DT_RIGHT},
        {"Сумма", "summa", 112, 135, true, true, DT_RIGHT},
        {"Название товара", "pluName", 135, 270, true, false, DT_LEFT},
        {"Отд", "department", 135, 143, false, true, DT_RIGHT},
        {"Опер", "operType", 143, 153, false, true, DT_RIGHT},
        {"Кассир", "cashier", 153, 167, false, true, DT_RIGHT},
        {"Секция", "section", 167, 181, false, true, DT_RIGHT},
        {"Зав. номер", "fNumber", 181, 202, false, true, DT_RIGHT},
        {"Оплата", "paymType", 202, 216, false, true, DT_RIGHT},
        {"Докум", "docType", 216, 228, false, true, DT_RIGHT},
        {"Клиент", "client", 228, 255, false, true, DT_RIGHT},
        {"ИД", "eqId", 255, 270, false, true, DT_RIGHT},
    };
    m_pageHeader.AddLine(0, 0, kWidth, 0);
    m_pageHeader.AddLine(0, 10, kWidth, 10);
    // A row draws only its bottom rule, so neighbouring rows share one line instead of doubling
    // it.
    m_detail.AddLine(0, 10, kWidth, 10);
    for (const Column& c : columns) {
        // The price column spans 0 to 10, the name 0 to 5 and the cashier 5 to 10.
        const double top = c.upper ? 0 : 5, bottom = c.lower ? 10 : 5;
        if (!c.lower) {
            m_pageHeader.AddLine(c.left, 5, c.right, 5, 0, PS_DOT);
            m_detail.AddLine(c.left, 5, c.right, 5, 0, PS_DOT);
        } else if (c.right < kWidth) {
            // A column that ends at 270, such as eqId, gets no rule at its right edge.
            m_pageHeader.AddLine(c.right, top, c.right, bottom);
            m_detail.AddLine(c.right, top, c.right, bottom);
        }
        m_pageHeader.AddLabel(c.left, top, c.right, bottom, QString::fromUtf8(c.heading), DT_CENTER, {}, 4, true,
                              false);
        m_detail.AddField(c.left, top, c.right, bottom, QString::fromUtf8(c.field), c.align, {}, 4, false, false);
    }

    m_summary.AddLine(0, 6, kWidth, 6);
    m_summary.AddLabel(0, 0, 100, 6, QStringLiteral("ИТОГО"), DT_LEFT, {}, 4, true, false);
    // The verticals at 92, 112 and 135 repeat the edges of the q and summa columns, so each total
    // stands under its column; they must be moved together with the table above.
    m_summary.AddLine(92, 0, 92, 6);
    m_summary.AddLine(112, 0, 112, 6);
    m_summary.AddField(92, 0, 112, 6, QStringLiteral("sumQ"), DT_RIGHT, {}, 4, true, false);
    m_summary.AddLine(135, 0, 135, 6);
    m_summary.AddField(112, 0, 135, 6, QStringLiteral("sumSumma"), DT_RIGHT, {}, 4, true, false);
}

QString CReportHistory::GetFieldText(const QString& fieldName, int row) {
    // Every digit of the exact sums, in the report's number text (FormatReportNumber's).
    const QChar blank(QLatin1Char(' '));
    // The sums are not in the constructor's field list, so they are answered here; the names match
    // in any letter case and row plays no part.
    if (fieldName.compare(QLatin1String("sumQ"), Qt::CaseInsensitive) == 0)
        return FormatUnits(m_totals.q, H::Totals::kQScale, 3, blank, true, false);
    if (fieldName.compare(QLatin1String("sumSumma"), Qt::CaseInsensitive) == 0)
        return FormatUnits(m_totals.summa, H::Totals::kSummaScale, 2, blank, true, false);
    return CRowsetReport::GetFieldText(fieldName, row);
}
