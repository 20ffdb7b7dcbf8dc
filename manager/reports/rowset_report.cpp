/*
 * Copies the rows of a rowset into a temporary file while the report is being constructed, then
 * answers requests for field texts from that file. Spool records one file offset a row;
 * GetFieldText finds the field's entry by name, has Value bring the row in and Format turn the
 * value into text. The rowset must outlive the report, since number formatting still asks it for
 * the column kinds. The layout helpers only put lines, labels and fields on the bands, and derived
 * constructors call them once the rows are in the file.
 */
#include "manager/reports/rowset_report.h"

#include <QDataStream>
#include <algorithm>

#include "common/text.h"
#include "manager/shell/write_wait.h"

namespace {
const QString kTitleFace = QStringLiteral("Times New Roman");
// Pads to two digits but does not cut: 7 gives "07", 123 stays "123".
QString Two(int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); }
}  // namespace

QString ReportString(const std::string& cp1251) { return QString::fromStdString(Cp1251ToUtf8(cp1251)); }

CRowsetReport::CRowsetReport(CGridRowset& rowset, std::vector<ReportField> fields, std::int16_t orientation)
    : m_rowset(rowset), m_fields(std::move(fields)) {
    m_orientation = orientation;
    // Set before Spool, which takes it as the upper limit and then lowers it to the number of rows
    // really kept.
    m_rowCount = static_cast<int>(rowset.m_nRowCount);
    Spool();
}

namespace {
// Rows a read of the spool brings at once: few logins for a long list, little held at a time.
constexpr int kSpoolWindow = 500;

// The order and types written here must match Take exactly, as the stream holds no field names.
void Put(QDataStream& out, const FieldValue& v) {
    out << v.null << static_cast<qint64>(v.i) << v.d << QByteArray::fromStdString(v.s) << v.ts.year << v.ts.month
        << v.ts.day << v.ts.hour << v.ts.minute << v.ts.second << v.ts.fraction
        << QByteArray(reinterpret_cast<const char*>(v.bin.data()), static_cast<qsizetype>(v.bin.size()));
}

void Take(QDataStream& in, FieldValue& v) {
    qint64 i = 0;
    QByteArray s, bin;
    in >> v.null >> i >> v.d >> s >> v.ts.year >> v.ts.month >> v.ts.day >> v.ts.hour >> v.ts.minute >> v.ts.second >>
        v.ts.fraction >> bin;
    v.i = i;
    v.s = s.toStdString();
    v.bin.assign(bin.begin(), bin.end());
}
}  // namespace

void CRowsetReport::Spool() {
    // No file is opened for an empty list; m_offsets stays empty and Value returns nullptr for any
    // row.
    if (m_rowCount <= 0) return;
    if (!m_spool.open()) throw CDBException("report: no temporary file for the rows");
    // The page's list keeps the window it shows, whatever becomes of the report.
    struct PutBack {
        CGridRowset& rs;
        CGridRowset::Window held;
        // Runs on an exception as well, so a cancelled or failed read also gives the page its
        // window back.
        ~PutBack() { rs.PutBack(std::move(held)); }
    } putBack{m_rowset, m_rowset.HeldWindow()};
    QDataStream out(&m_spool);
    long first = 0;
    // first counts from 0 and is the next row to keep. With 1200 rows and full windows the passes
    // start at 0, 500 and 1000.
    while (first < m_rowCount) {
        ReadWaiting(nullptr, m_rowset.Database(), ReadFor::Look, [&](ISqlDbLib& own) {
            m_rowset.ReadOn(own, [first](CGridRowset& rs) {
                const int size = rs.RowsetSize();
                rs.SetRowsetSize(kSpoolWindow);
                try {
                    rs.Move(first + 1, CGridRowset::FetchType::Absolute);
                } catch (...) {
                    rs.SetRowsetSize(size);
                    throw;
                }
                rs.SetRowsetSize(size);
            });
        });
        // Without this exit a pass that kept nothing would leave first where it was, and the loop
        // would not end.
        if (m_rowset.HeldIndex(first) < 0) break;  // the table lost rows since the count
        long row = first;
        for (int slot; row < m_rowCount && (slot = m_rowset.HeldIndex(row)) >= 0; ++row) {
            // Taken before the count is written, so seeking here finds the count first, as Value
            // expects.
            m_offsets.push_back(m_spool.pos());
            const RowValues& values = m_rowset.Slot(slot);
            out << static_cast<qint32>(values.size());
            for (const FieldValue& v : values) Put(out, v);
        }
        first = row;
    }
    // One check is enough at the end, because the stream holds on to its first error.
    if (out.status() != QDataStream::Ok || !m_spool.flush()) throw CDBException("report: the rows could not be kept");
    // Rows gone since the count end the report at the last row there is.
    m_rowCount = static_cast<int>(m_offsets.size());
}

// The pointer leads into m_row and is good only until a different row is loaded.
const FieldValue* CRowsetReport::Value(int row, int column) {
    const long i = row - 1;
    if (i < 0 || i >= m_rowCount || static_cast<size_t>(i) >= m_offsets.size()) return nullptr;
    if (m_loaded != i) {
        // Cleared before m_row is overwritten, so a row that fails halfway is not taken for a
        // loaded one next time.
        m_loaded = -1;
        if (!m_spool.seek(m_offsets[static_cast<size_t>(i)])) return nullptr;
        QDataStream in(&m_spool);
        qint32 count = 0;
        in >> count;
        m_row.assign(static_cast<size_t>(std::max(0, count)), FieldValue{});
        for (FieldValue& v : m_row) Take(in, v);
        if (in.status() != QDataStream::Ok) return nullptr;
        m_loaded = i;
    }
    if (column < 0 || column >= static_cast<int>(m_row.size())) return nullptr;
    return &m_row[static_cast<size_t>(column)];
}

const ReportField* CRowsetReport::Find(const QString& fieldName) const {
    for (const ReportField& f : m_fields)
        if (fieldName.compare(QLatin1String(f.name), Qt::CaseInsensitive) == 0) return &f;
    return nullptr;
}

double CRowsetReport::Numeric(const FieldValue& value, int column) const {
    // The rowset's column kind decides which member holds the value, not the ReportText kind of
    // the field.
    FieldKind kind = m_rowset.Columns().at(column).kind;
    return kind == FieldKind::Double ? value.d : static_cast<double>(value.i);
}

QString CRowsetReport::Format(const FieldValue& v, const ReportField& def) const {
    switch (def.kind) {
    case ReportText::Text: return ReportString(v.s);
    case ReportText::Number: return FormatReportNumber(Numeric(v, def.column), def.decimals);
    case ReportText::Integer: return QString::number(static_cast<int>(v.i));
    // Only the low eight bits are printed, unsigned: a stored -1 gives 255.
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
        // Each column starts where the one before ended, so the list must run from left to right.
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
