#include "manager/reports/rowset_report.h"

#include "common/text.h"

namespace {
const QString kTitleFace = QStringLiteral("Times New Roman");
QString Two(int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); }
}  // namespace

QString ReportString(const std::string& cp1251) { return QString::fromStdString(Cp1251ToUtf8(cp1251)); }

CRowsetReport::CRowsetReport(CGridRowset& rowset, std::vector<ReportField> fields, std::int16_t orientation)
    : m_rowset(rowset), m_fields(std::move(fields)) {
    m_orientation = orientation;
    m_rowCount = static_cast<int>(rowset.m_nRowCount);
}

const FieldValue* CRowsetReport::Value(int row, int column) {
    long i = row - 1;
    if (i < 0 || i >= m_rowCount) return nullptr;
    int slot = m_rowset.GetRowIndex(i);
    if (slot < 0) {
        // The window placement assumes the grid's window of 100 rows; a narrower window is
        // moved to the row itself rather than printing the row empty.
        m_rowset.Move(i + 1, CGridRowset::FetchType::Absolute);
        slot = m_rowset.GetRowIndex(i);
    }
    if (slot < 0) return nullptr;  // the table lost rows since the count
    const RowValues& values = m_rowset.Slot(slot);
    if (column < 0 || column >= static_cast<int>(values.size())) return nullptr;
    return &values[column];
}

const ReportField* CRowsetReport::Find(const QString& fieldName) const {
    for (const ReportField& f : m_fields)
        if (fieldName.compare(QLatin1String(f.name), Qt::CaseInsensitive) == 0) return &f;
    return nullptr;
}

double CRowsetReport::Numeric(const FieldValue& value, int column) const {
    FieldKind kind = m_rowset.Columns().at(column).kind;
    return kind == FieldKind::Double ? value.d : static_cast<double>(value.i);
}

QString CRowsetReport::Format(const FieldValue& v, const ReportField& def) const {
    switch (def.kind) {
    case ReportText::Text: return ReportString(v.s);
    case ReportText::Number: return FormatReportNumber(Numeric(v, def.column), def.decimals);
    case ReportText::Integer: return QString::number(static_cast<int>(v.i));
    case ReportText::Byte: return QString::number(static_cast<unsigned>(v.i & 0xFF));
    case ReportText::Date: return Two(v.ts.day) + '.' + Two(v.ts.month) + '.' + QString::number(v.ts.year).rightJustified(4, '0');
    case ReportText::Time: return Two(v.ts.hour) + ':' + Two(v.ts.minute) + ':' + Two(v.ts.second);
    case ReportText::HourMinute: return Two(v.ts.hour) + ':' + Two(v.ts.minute);
    }
    return {};
}

QString CRowsetReport::GetFieldText(const QString& fieldName, int row) {
    const ReportField* def = Find(fieldName);
    if (!def) return {};
    const FieldValue* v = Value(row, def->column);
    if (!v || v->null) return {};
    return Format(*v, *def);
}

void CRowsetReport::AddTitle(const QString& text, double top, double width) {
    m_title.AddLabel(0, top, width, top + 6, text, DT_CENTER, kTitleFace, 6, true, true);
}

void CRowsetReport::AddHeadings(const std::vector<ReportColumn>& columns, double height, double width) {
    m_pageHeader.AddLine(0, 0, width, 0);
    m_pageHeader.AddLine(0, height, width, height);
    double left = 0;
    for (const ReportColumn& c : columns) {
        if (c.right < width) m_pageHeader.AddLine(c.right, 0, c.right, height);
        if (c.heading)
            m_pageHeader.AddLabel(left, 0, c.right, height, QString::fromUtf8(c.heading), DT_CENTER, {}, 4, true, false);
        left = c.right;
    }
}

void CRowsetReport::AddDetail(const std::vector<ReportColumn>& columns, double height, double width, bool ruleOnTop) {
    if (ruleOnTop) m_detail.AddLine(0, 0, width, 0);
    m_detail.AddLine(0, height, width, height);
    double left = 0;
    for (const ReportColumn& c : columns) {
        if (c.right < width) m_detail.AddLine(c.right, 0, c.right, height);
        if (c.field) m_detail.AddField(left, 0, c.right, height, QString::fromUtf8(c.field), c.align, {}, 4, false, false);
        left = c.right;
    }
}
