#include "manager/shell/grid.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "common/money.h"
#include "common/text.h"
#include "manager/shell/busy_wait.h"
#include "manager/shell/row_changed_box.h"
#include "manager/shell/write_wait.h"

const QColor CGrid::kSelectedColor(150, 200, 255);
const QColor CGrid::kBackColor(255, 255, 255);

// ---------------------------------------------------------------- number text

namespace {

// A number written out with its decimals ("-1234.50"), as FormatNumber shapes it.
QString ShapeNumber(QString text, int decimals, QChar separator, bool trimZeros)
{
    if (trimZeros && decimals > 0) {
        for (int i = 0; i < decimals && text.endsWith(QLatin1Char('0')); ++i)
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    if (!separator.isNull() && text.size() <= 255) {
        const int point = text.indexOf(QLatin1Char('.'));
        for (int k = (point < 0 ? text.size() : point) - 3; k > 0; k -= 3) {
            if (text.at(k - 1) == QLatin1Char('-'))
                break;
            text.insert(k, separator);
        }
    }
    return text;
}

} // namespace

QString FormatNumber(double value, int decimals, QChar separator, bool trimZeros, bool blankZero)
{
    if (blankZero && value == 0)
        return {};
    return ShapeNumber(QString::asprintf("%.*f", decimals, value), decimals, separator, trimZeros);
}

QString FormatUnits(__int128 units, int scale, int decimals, QChar separator, bool trimZeros, bool blankZero)
{
    decimals = std::clamp(decimals, 0, scale);
    // Rounded to the decimals shown, halves away from zero, as money is.
    __int128 step = 1;
    for (int i = decimals; i < scale; ++i)
        step *= 10;
    using Magnitude = unsigned __int128;
    const bool negative = units < 0;
    Magnitude magnitude = negative ? -static_cast<Magnitude>(units) : static_cast<Magnitude>(units);
    magnitude = (magnitude + static_cast<Magnitude>(step) / 2) / static_cast<Magnitude>(step);
    if (blankZero && magnitude == 0)
        return {};
    QString digits;
    for (Magnitude m = magnitude; m > 0 || digits.size() <= decimals; m /= 10)
        digits.prepend(QLatin1Char(static_cast<char>('0' + static_cast<int>(m % 10))));
    if (decimals > 0)
        digits.insert(digits.size() - decimals, QLatin1Char('.'));
    if (negative && magnitude != 0)
        digits.prepend(QLatin1Char('-'));
    return ShapeNumber(digits, decimals, separator, trimZeros);
}

// ---------------------------------------------------------------- cell texts

namespace {

constexpr int kTextMargin = 6;
// The header's own frame around its padded text.
constexpr int kHeaderFrame = 4;
// The lists were laid out for a dialog font whose average character is 6 pixels wide.
constexpr double kDesignCharWidth = 6.0;
// The first column laid out at least this wide is the name: it takes the spare width.
constexpr int kNameColumnWidth = 200;
// A value longer than this many average characters does not widen its column any further.
constexpr int kMeasuredChars = 40;
// The longest text field whose values are codes (digits as wide as the field).
constexpr int kCodeChars = 20;

// What the user dragged, per grid (by its headers) and column, while the program runs: the
// views build their pages anew each time they are shown.
QHash<QString, QHash<int, int>>& UserWidths()
{
    static QHash<QString, QHash<int, int>> widths;
    return widths;
}

// Painted advances are fractional and elision compares them: a few pixels to spare.
int TextWidth(const QFontMetrics& fm, const QString& text)
{
    return text.isEmpty() ? 0 : fm.horizontalAdvance(text) + 2 * kTextMargin + 4;
}

double AverageCharWidth(const QFontMetrics& fm)
{
    static const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return fm.horizontalAdvance(letters) / static_cast<double>(letters.size());
}

int ScaledWidth(int designWidth, const QFontMetrics& fm)
{
    return static_cast<int>(std::lround(designWidth * std::max(1.0, AverageCharWidth(fm) / kDesignCharWidth)));
}

// The column's elide mode, as the model gives it to the delegate.
constexpr int kElideRole = Qt::UserRole + 1;

// Rows are painted flat: the selection colour or white, the trimmed text inside a margin, cut
// where its column says; a cut cell's tooltip is its whole text.
class CGridDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const bool selected = option.state & QStyle::State_Selected;
        p->fillRect(option.rect, selected ? CGrid::kSelectedColor : CGrid::kBackColor);
        const QString text = index.data(Qt::DisplayRole).toString().trimmed();
        if (text.isEmpty())
            return;
        const QRect r = TextRect(option.rect);
        const auto align = static_cast<Qt::Alignment>(index.data(Qt::TextAlignmentRole).toInt());
        const auto elide = static_cast<Qt::TextElideMode>(index.data(kElideRole).toInt());
        p->save();
        p->setFont(option.font);
        p->setPen(option.palette.color(QPalette::Active, QPalette::Text));
        p->drawText(r, static_cast<int>(align | Qt::TextSingleLine), option.fontMetrics.elidedText(text, elide, r.width()));
        p->restore();
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        if (event->type() != QEvent::ToolTip)
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const QString text = index.data(Qt::DisplayRole).toString().trimmed();
        if (option.fontMetrics.horizontalAdvance(text) > TextRect(option.rect).width())
            QToolTip::showText(event->globalPos(), text, view->viewport(), option.rect);
        else
            QToolTip::hideText();
        return true;
    }

private:
    static QRect TextRect(const QRect& cell) { return cell.adjusted(kTextMargin, 0, -kTextMargin, 0); }
};

double Numeric(const FieldValue& v, FieldKind kind)
{
    return kind == FieldKind::Double ? v.d : static_cast<double>(v.i);
}

// A real truncated toward zero, kept within int.
int TruncatedInt(double value)
{
    if (std::isnan(value))
        return 0;
    const double t = std::trunc(value);
    if (t >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (t <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(t);
}

QString RowText(const std::string& cp1251)
{
    return QString::fromStdString(Cp1251ToUtf8(cp1251));
}

QString DateText(const SqlTimestamp& ts, tagColumn::DateStyle style)
{
    switch (style) {
    case tagColumn::DateStyle::DateAndTime:
        return QString::asprintf("%02u.%02u.%04d %02u:%02u:%02u", unsigned(ts.day), unsigned(ts.month), int(ts.year),
                                 unsigned(ts.hour), unsigned(ts.minute), unsigned(ts.second));
    case tagColumn::DateStyle::DateOnly:
        return QString::asprintf("%02u.%02u.%04d", unsigned(ts.day), unsigned(ts.month), int(ts.year));
    case tagColumn::DateStyle::TimeOnly:
        return QString::asprintf("%02u:%02u", unsigned(ts.hour), unsigned(ts.minute));
    default:
        return {};
    }
}

GridValue FormatArgument(const tagColumn& c, const FieldValue& v, FieldKind kind)
{
    GridValue arg;
    switch (c.type) {
    case tagColumn::Type::Integer:
    case tagColumn::Type::Boolean: arg.number = TruncatedInt(Numeric(v, kind)); break;
    case tagColumn::Type::Byte: arg.number = static_cast<int>(v.i & 0xFF); break;
    case tagColumn::Type::Real: arg.number = TruncatedInt(Numeric(v, kind)); break;
    case tagColumn::Type::Text: arg.text = v.null ? QString() : RowText(v.s); break;
    case tagColumn::Type::DateTime: arg.date = &v.ts; break;
    default: break;
    }
    return arg;
}

QString ValueText(const tagColumn& c, const FieldValue& v, FieldKind kind)
{
    const bool trim = c.trimZeros, blank = c.blankZero;
    switch (c.type) {
    case tagColumn::Type::Integer:
        return FormatNumber(v.null ? 0 : TruncatedInt(Numeric(v, kind)), 0, c.separator, trim, blank);
    case tagColumn::Type::Text:
        return v.null ? QString() : RowText(v.s);
    case tagColumn::Type::Byte: {
        const unsigned byte = v.null ? 0 : static_cast<unsigned>(v.i & 0xFF);
        return blank && byte == 0 ? QString() : QString::number(byte);
    }
    case tagColumn::Type::Boolean:
        return !v.null && Numeric(v, kind) != 0 ? QStringLiteral("X") : QString();
    case tagColumn::Type::Real: {
        // A value with more decimals than the column shows (another program stored it) is shown
        // with all of them, as its dialog shows it: rounded, it would read as another number.
        const double value = v.null ? 0 : Numeric(v, kind);
        return FormatNumber(value, std::max(c.decimals, DecimalPlaces(value)), c.separator, trim, blank);
    }
    case tagColumn::Type::DateTime:
        return v.null ? QString() : DateText(v.ts, c.dateStyle);
    default:
        return {};
    }
}

} // namespace


Qt::Alignment ToQt(Align align)
{
    switch (align) {
    case Align::Centre: return Qt::AlignHCenter;
    case Align::Right: return Qt::AlignRight;
    case Align::Left: break;
    }
    return Qt::AlignLeft;
}

// ---------------------------------------------------------------- the model

CGridModel::~CGridModel()
{
    if (m_rowset && m_rowset->IsOpen())
        m_rowset->Close();
}

int CGridModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant CGridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() >= columnCount())
        return {};
    if (role == Qt::DisplayRole)
        return CellText(index.row(), index.column());
    if (role == Qt::TextAlignmentRole)
        return static_cast<int>(ToQt(m_columns[index.column()].column.alignment) | Qt::AlignVCenter);
    if (role == kElideRole)
        return static_cast<int>(m_columns[index.column()].column.elide);
    return {};
}

QVariant CGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return {};
    if (role == Qt::DisplayRole)
        return m_columns[section].header;
    if (role == Qt::TextAlignmentRole)
        return static_cast<int>(ToQt(m_columns[section].headerAlign) | Qt::AlignVCenter);
    return {};
}

tagColumn& CGridModel::InsertColumn(int index, const QString& header, Align headerAlign)
{
    index = std::clamp(index, 0, columnCount());
    beginInsertColumns({}, index, index);
    m_columns.insert(m_columns.begin() + index, Entry{header, headerAlign, {}});
    endInsertColumns();
    return m_columns[index].column;
}

void CGridModel::RemoveColumn(int index)
{
    if (index < 0 || index >= columnCount())
        return;
    beginRemoveColumns({}, index, index);
    m_columns.erase(m_columns.begin() + index);
    endRemoveColumns();
}

void CGridModel::SetRowset(std::unique_ptr<CGridRowset> rowset)
{
    SetCount(0);
    if (m_rowset && m_rowset->IsOpen())
        m_rowset->Close();
    m_rowset = std::move(rowset);
}

void CGridModel::SyncCount()
{
    SetCount(m_rowset && m_rowset->IsOpen() ? static_cast<int>(m_rowset->m_nRowCount) : 0);
}

void CGridModel::SetCount(int count)
{
    count = std::max(count, 0);
    if (count > m_count) {
        beginInsertRows({}, m_count, count - 1);
        m_count = count;
        endInsertRows();
    } else if (count < m_count) {
        beginRemoveRows({}, count, m_count - 1);
        m_count = count;
        endRemoveRows();
    }
}

const QString CGridModel::kRowComing = QStringLiteral("…");

long CGridModel::WindowFor(int from, int to) const
{
    if (!m_rowset || m_frozen || !m_rowset->IsOpen() || m_rowset->m_nRowCount == 0 || from < 0)
        return -1;
    long row = -1;
    // Read ahead a little before the edge of the window, so that a steady scroll finds its rows.
    if (m_rowset->HeldIndex(m_rowset->m_nFirstRow) < 0 || from < m_rowset->m_nFirstRow + 10)
        row = from;
    else if (to > m_rowset->m_nLastRow - 10)
        row = to;
    return row >= 0 && m_rowset->NeedsFetch(row) ? row : -1;
}

QString CGridModel::CellText(int row, int column, bool fetch) const
{
    if (!m_rowset || column < 0 || column >= columnCount())
        return {};
    if (m_frozen) {
        const auto it = m_frozenRows.constFind(row);
        if (it != m_frozenRows.cend())
            return column < it->size() ? it->at(column) : QString();
        return row >= 0 && row < m_count ? m_frozenOthers : QString();
    }
    if (!m_rowset->IsOpen())
        return {};
    const tagColumn& c = m_columns[column].column;
    if (c.type == tagColumn::Type::None || c.field < 0 || c.field >= static_cast<int>(m_rowset->Columns().size()))
        return {};
    int slot = -1;
    if (!fetch) {
        slot = m_rowset->HeldIndex(row);
        if (slot < 0)
            return row >= 0 && row < m_count ? kRowComing : QString();
    } else {
        try {
            slot = m_rowset->GetRowIndex(row);
        } catch (const CDBException& e) {
            if (m_readFailed)
                m_readFailed(e);
            return {};
        }
    }
    if (slot < 0 || slot >= m_rowset->SlotsFilled())
        return {};
    return FormatCell(c, slot);
}

QString CGridModel::SlotText(int column, int slot) const
{
    if (!m_rowset || m_frozen || !m_rowset->IsOpen() || column < 0 || column >= columnCount() || slot < 0 ||
        slot >= m_rowset->SlotsFilled())
        return {};
    const tagColumn& c = m_columns[column].column;
    if (c.type == tagColumn::Type::None || c.field < 0 || c.field >= static_cast<int>(m_rowset->Columns().size()))
        return {};
    return FormatCell(c, slot);
}

QString CGridModel::FieldText(const tagColumn& c, int slot) const
{
    if (!m_rowset || m_frozen || !m_rowset->IsOpen() || slot < 0 || slot >= m_rowset->SlotsFilled() || c.field < 0 ||
        c.field >= static_cast<int>(m_rowset->Columns().size()))
        return {};
    return FormatCell(c, slot);
}

QString CGridModel::FormatCell(const tagColumn& c, int slot) const
{
    const RowValues& values = m_rowset->Slot(slot);
    if (c.field >= static_cast<int>(values.size()))
        return {};
    const FieldValue& v = values[c.field];
    const FieldKind kind = m_rowset->Columns()[c.field].kind;
    if (c.format)
        return c.type == tagColumn::Type::None ? QString() : c.format(FormatArgument(c, v, kind), *m_rowset, slot);
    if (v.null && c.nullText)
        return *c.nullText;
    return ValueText(c, v, kind);
}

void CGridModel::Freeze(QHash<int, QStringList> shown, QString others)
{
    m_frozenRows = std::move(shown);
    m_frozenOthers = std::move(others);
    m_frozen = true;
}

void CGridModel::Thaw()
{
    m_frozen = false;
    m_frozenRows.clear();
    m_frozenOthers.clear();
}

// ---------------------------------------------------------------- the grid

CGrid::CGrid(QWidget* parent) : QTableView(parent), m_model(std::make_unique<CGridModel>())
{
    m_model->SetReadFailed([this](const CDBException& e) { PaintFailed(e); });
    setModel(m_model.get());
    setItemDelegate(new CGridDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTabKeyNavigation(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setShowGrid(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(1);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setStretchLastSection(false);
    // Header texts line up with the cell texts under them.
    horizontalHeader()->setStyleSheet(QStringLiteral("QHeaderView::section { padding: 0px %1px; }").arg(kTextMargin - 1));
    SetRowHeight(fontMetrics().height() + kTextMargin);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, kBackColor);
    pal.setColor(QPalette::Window, kBackColor);
    pal.setColor(QPalette::Text, QColor(0, 0, 0));
    setPalette(pal);
    connect(horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int column, int, int width) { OnSectionResized(column, width); });
    // The current row is the selected one: the view's own current index may stand on a row
    // without selecting it (on focus), which is no choice of the user.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected) { OnRowSelected(selected); });
}

CGrid::~CGrid()
{
    SettleFetch();
    setModel(nullptr);
}

tagColumn& CGrid::AddColumn(int index, const QString& header, Align headerAlign, int width, Align cellAlign)
{
    index = std::clamp(index, 0, ColumnCount());
    // Sections the header makes or moves for a new column are not the user's widths.
    const bool sizing = m_sizing;
    m_sizing = true;
    tagColumn& c = m_model->InsertColumn(index, header, headerAlign);
    m_sizing = sizing;
    m_model->DesignWidth(index) = width;
    SetSectionWidth(index, FittedWidth(index));
    c.alignment = cellAlign;
    // A page may bind its rowset before its columns: they are fitted once the page is built
    // (or at the first paint, whichever comes first).
    if (!m_fitPending)
        QMetaObject::invokeMethod(this, [this] { if (m_fitPending) FitColumns(); }, Qt::QueuedConnection);
    m_fitPending = true;
    return c;
}

// ---------------------------------------------------------------- column widths

QString CGrid::TypicalText(const tagColumn& column, int fieldWidth)
{
    if (column.format)
        return {};   // the page's own text: the values tell
    switch (column.type) {
    case tagColumn::Type::Integer: return FormatNumber(88888, 0, column.separator, false, false);
    // Six whole digits: stock of a weighed article in grams, a day's takings.
    case tagColumn::Type::Real: return FormatNumber(888888.8888888, column.decimals, column.separator, false, false);
    case tagColumn::Type::Byte: return QStringLiteral("888");
    case tagColumn::Type::Boolean: return QStringLiteral("X");
    case tagColumn::Type::DateTime: {
        SqlTimestamp ts{};
        ts.year = 2088;
        ts.month = 12;
        ts.day = 28;
        ts.hour = 23;
        ts.minute = 58;
        ts.second = 58;
        return DateText(ts, column.dateStyle);
    }
    case tagColumn::Type::Text:
        // A short field holds a code: as many digits as it takes.
        return fieldWidth > 1 && fieldWidth - 1 <= kCodeChars ? QString(fieldWidth - 1, QLatin1Char('8')) : QString();
    default: return {};
    }
}

int CGrid::NameColumn() const
{
    for (int c = 0; c < ColumnCount(); ++c)
        if (m_model->DesignWidth(c) >= kNameColumnWidth)
            return c;
    return -1;
}

int CGrid::StretchColumn() const
{
    if (m_stretch >= 0 && m_stretch < ColumnCount())
        return m_stretch;
    const int name = NameColumn();
    return name >= 0 ? name : ColumnCount() - 1;
}

void CGrid::SetStretchColumn(int column)
{
    m_stretch = column;
    FitColumns();
}

int CGrid::FittedWidth(int column) const
{
    if (column < 0 || column >= ColumnCount())
        return 0;
    const int fitted = m_model->Fitted(column);
    return fitted > 0 ? fitted : ScaledWidth(m_model->DesignWidth(column), fontMetrics());
}

QString CGrid::WidthKey() const
{
    QStringList headers;
    for (int c = 0; c < ColumnCount(); ++c)
        headers << m_model->Header(c);
    return headers.join(QLatin1Char('\t'));
}

void CGrid::SetSectionWidth(int column, int width)
{
    if (horizontalHeader()->sectionSize(column) == width)
        return;
    const bool sizing = m_sizing;
    m_sizing = true;
    horizontalHeader()->resizeSection(column, width);
    m_sizing = sizing;
}

void CGrid::FitColumns()
{
    m_fitPending = false;
    const QFontMetrics cells = fontMetrics();
    const QFontMetrics heads = horizontalHeader()->fontMetrics();
    const int stretch = StretchColumn();
    const int name = NameColumn();
    const CGridRowset* rs = m_model->Rowset();
    const bool rows = rs && rs->IsOpen() && !m_model->Frozen();
    m_grownFrom = m_grownTo = -1;
    for (int c = 0; c < ColumnCount(); ++c) {
        const tagColumn& column = m_model->Column(c);
        int width = std::max(ScaledWidth(m_model->DesignWidth(c), cells),
                             TextWidth(heads, m_model->Header(c)) + kHeaderFrame);
        int fieldWidth = 0;
        if (rs && column.field >= 0 && column.field < static_cast<int>(rs->Columns().size()) &&
            rs->Columns()[column.field].kind == FieldKind::Text)
            fieldWidth = rs->Columns()[column.field].width;
        width = std::max(width, TextWidth(cells, TypicalText(column, fieldWidth)));
        if (rows && c != name) {
            for (int slot = 0; slot < rs->SlotsFilled(); ++slot) {
                QString text;
                try {
                    text = m_model->SlotText(c, slot).trimmed();
                } catch (...) {
                    break;   // a page's format that cannot read this row: the other widths still count
                }
                width = std::max(width, ValueWidth(text));
            }
        }
        m_model->Fitted(c) = std::max(m_model->Fitted(c), width);
    }
    const QHash<int, int> user = UserWidths().value(WidthKey());
    for (int c = 0; c < ColumnCount(); ++c)
        if (c != stretch || user.contains(c))
            SetSectionWidth(c, user.value(c, m_model->Fitted(c)));
    Stretch();
}

int CGrid::ValueWidth(const QString& text) const
{
    const QFontMetrics cells = fontMetrics();
    return std::min(static_cast<int>(kMeasuredChars * AverageCharWidth(cells)), TextWidth(cells, text));
}

void CGrid::GrowToRows(int from, int to)
{
    const CGridRowset* rs = m_model->Rowset();
    if (!rs || !rs->IsOpen() || m_model->Frozen() || from < 0 || to < from)
        return;
    // Only rows the window holds: the others show no value yet, and are measured once read.
    if (rs->HeldIndex(rs->m_nFirstRow) < 0)
        return;
    from = std::max<long>(from, rs->m_nFirstRow);
    to = std::min<long>(to, rs->m_nLastRow);
    if (to < from)
        return;
    if (from >= m_grownFrom && to <= m_grownTo)
        return;
    const int name = NameColumn();
    const QHash<int, int> user = UserWidths().value(WidthKey());
    bool grown = false;
    for (int c = 0; c < ColumnCount(); ++c) {
        if (c == name)
            continue;
        int width = m_model->Fitted(c);
        try {
            for (int row = from; row <= to; ++row)
                width = std::max(width, ValueWidth(m_model->CellText(row, c).trimmed()));
        } catch (...) {
            // a page's format that cannot read a row: the rows before it still count
        }
        if (width <= m_model->Fitted(c))
            continue;
        m_model->Fitted(c) = width;
        if (!user.contains(c))
            SetSectionWidth(c, std::max(width, horizontalHeader()->sectionSize(c)));
        grown = true;
    }
    // Rows measured once are not measured again until the next fitting: a paint costs no more
    // than the rows it brings into view.
    if (m_grownFrom < 0 || to < m_grownFrom - 1 || from > m_grownTo + 1) {
        m_grownFrom = from;
        m_grownTo = to;
    } else {
        m_grownFrom = std::min(m_grownFrom, from);
        m_grownTo = std::max(m_grownTo, to);
    }
    if (grown)
        Stretch();
}

void CGrid::SetColumnWidth(int column, int width)
{
    if (column < 0 || column >= ColumnCount() || UserWidths().value(WidthKey()).contains(column))
        return;
    SetSectionWidth(column, std::max(width, FittedWidth(column)));
}

void CGrid::Stretch()
{
    const int stretch = StretchColumn();
    if (stretch < 0 || UserWidths().value(WidthKey()).contains(stretch))
        return;
    int others = 0;
    for (int c = 0; c < ColumnCount(); ++c)
        if (c != stretch)
            others += horizontalHeader()->sectionSize(c);
    SetSectionWidth(stretch, std::max(FittedWidth(stretch), viewport()->width() - others));
}

void CGrid::OnSectionResized(int column, int width)
{
    if (m_sizing || column < 0 || column >= ColumnCount())
        return;
    UserWidths()[WidthKey()][column] = width;
    if (column != StretchColumn())
        Stretch();
}

bool CGrid::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Resize)
        Stretch();
    return QTableView::viewportEvent(event);
}

void CGrid::DeleteColumn(int index)
{
    const bool sizing = m_sizing;
    m_sizing = true;
    m_model->RemoveColumn(index);
    m_sizing = sizing;
}

int CGrid::ItemCount() const
{
    return m_model->rowCount();
}

void CGrid::SetRowHeight(int pixels)
{
    verticalHeader()->setDefaultSectionSize(pixels);
}

// ---------------------------------------------------------------- binding and row operations

bool CGrid::SetRowset(std::unique_ptr<CGridRowset> rowset, ReadFor why)
{
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setShowGrid(true);
    SettleFetch();
    m_fetchedFor = -1;
    m_adjusting = true;
    m_model->SetRowset(std::move(rowset));
    m_adjusting = false;
    m_nCurrentRow = -1;
    m_paintErrorShown = false;
    CGridRowset* rs = m_model->Rowset();
    if (!rs)
        return true;
    rs->SetRowsetSize(kRowsetSize);
    try {
        if (rs->IsOpen())
            rs->Close();
        Read(why, [](CGridRowset& r) { r.Open(); });
    } catch (const CDBException& e) {
        ReportDbError(window()->isVisible() ? this : QApplication::activeWindow(), e);
        return false;
    }
    SyncItemCount();
    FitColumns();
    return true;
}

void CGrid::RestoreWindow(CGridRowset& rowset)
{
    try {
        Frozen([&] {
            ReadWaiting(this, rowset.Database(), ReadFor::List, [&](ISqlDbLib& own) {
                rowset.ReadOn(own, [](CGridRowset& r) {
                    if (r.IsOpen() && r.m_nRowCount > 0)
                        r.Move(r.m_nFirstRow + 1, CGridRowset::FetchType::Absolute);
                });
            });
        });
    } catch (const CReadGivenUp& e) {
        ListUnread(e);
    } catch (const CDBException&) {
    }
}

void CGrid::ListUnread(const CDBException& e)
{
    ReportDbError(this, e);
    SetItemCount(0);
    ClampCurrentRow();
    viewport()->update();
}

void CGrid::Frozen(const std::function<void()>& work)
{
    // Frozen already, the list stays so (a job's worker keeps it). Frozen here, it shows the rows
    // as stored: the user's values in the slots reach the list only once written.
    const bool frozen = RowsetBusy();
    if (CGridRowset* rs = Rowset())
        rs->ShowingStored([this] { SetRowsetBusy(true); });
    else
        SetRowsetBusy(true);
    struct Thaw {
        CGrid* grid;
        bool frozen;
        ~Thaw()
        {
            if (!frozen)
                grid->SetRowsetBusy(false);
        }
    } thaw{this, frozen};
    work();
}

void CGrid::Read(ReadFor why, const std::function<void(CGridRowset&)>& read)
{
    CGridRowset* rs = Rowset();
    if (!rs)
        return;
    // A grid not shown yet (a dialog reading before it opens) waits over the active window.
    QWidget* over = window()->isVisible() ? this : nullptr;
    Frozen([&] { ReadWaiting(over, rs->Database(), why, [&](ISqlDbLib& own) { rs->ReadOn(own, read); }); });
}

int CGrid::LookSlot(long row)
{
    CGridRowset* rs = Rowset();
    if (!rs || row < 0)
        return -1;
    if (rs->HeldIndex(row) < 0)
        Read(ReadFor::Look, [row](CGridRowset& r) { r.GetRowIndex(row); });
    return rs->HeldIndex(row);
}

bool CGrid::WriteAside(CGridRowset& rowset, const std::function<bool(CGridRowset&)>& write)
{
    bool result = false;
    Frozen([&] {
        WaitForWrite(this, rowset.Database(), [&](CWriteWait& wait) { result = rowset.WriteAside(write, wait); });
    });
    return result;
}

void CGrid::ShowStored(CGridRowset& rowset)
{
    rowset.DropUnstored();
    viewport()->update();
}

bool CGrid::WriteRow(const std::function<bool(CGridRowset&)>& write, bool* givenUp)
{
    CGridRowset* rs = Rowset();
    if (!rs)
        return true;
    // The rows on screen may show other values now: they are measured again when painted.
    m_grownFrom = m_grownTo = -1;
    try {
        if (write(*rs)) {
            viewport()->update();
            return true;
        }
    } catch (const CWriteGivenUp& e) {
        ShowStored(*rs);
        ReportDbError(this, e);
        if (givenUp)
            *givenUp = true;
    } catch (const CReadGivenUp& e) {
        // Not read again: the same wait would come back. A look at the row given up (the write
        // asked about a row another workplace changed) leaves the list as it is, the row as stored,
        // and the edit to go on; a read of the list given up leaves it empty.
        if (e.reason == ReadFor::Look) {
            ShowStored(*rs);
            ReportDbError(this, e);
            if (givenUp)
                *givenUp = true;
            return false;
        }
        ListUnread(e);
        return false;
    } catch (const CDBException& e) {
        ShowStored(*rs);
        ReportDbError(this, e);
    }
    RestoreWindow(*rs);
    viewport()->update();
    return false;
}

bool CGrid::AddRow()
{
    return WriteRow([this](CGridRowset& rowset) {
        if (!WriteAside(rowset, [](CGridRowset& r) { return r.AddRow(); }))
            return false;
        // Written: a list left unread after it is told, and the add stands.
        try {
            Read(ReadFor::List, [](CGridRowset& r) { r.Requery(); });
        } catch (const CReadGivenUp& e) {
            ListUnread(e);
            return true;
        }
        SyncItemCount();
        ClampCurrentRow();
        return true;
    });
}

CGrid::Save CGrid::SaveRow()
{
    bool back = false;
    const bool written = WriteRow([this, &back](CGridRowset& rowset) {
        for (;;) {
            try {
                const long row = m_nCurrentRow;
                if (!WriteAside(rowset, [row](CGridRowset& r) { return r.UpdateRow(row); }))
                    return false;
                // The row as stored: the write's fix-ups (NULL for a zero date ...) are not in the slot.
                RestoreWindow(rowset);
                return true;
            } catch (const CRowChanged& changed) {
                if (AskWriteOver(rowset, changed) == WriteOverAnswer::Back) {
                    back = true;
                    return false;
                }
            }
        }
    }, &back);
    // Given up, nothing was written: the user's values are there to be saved again.
    return written ? Save::Written : back ? Save::Back : Save::Failed;
}

void CGrid::NameField(const QString& name, const tagColumn& format)
{
    for (auto& [known, f] : m_namedFields)
        if (f.field == format.field) {
            known = name;
            f = format;
            return;
        }
    m_namedFields.emplace_back(name, format);
}

namespace {

// How a column nobody named reads: after its type.
tagColumn PlainFormat(const RowsetColumn& column, int field)
{
    tagColumn c;
    c.field = field;
    switch (column.kind) {
    case FieldKind::Int: c.type = tagColumn::Type::Integer; break;
    case FieldKind::Byte: c.type = tagColumn::Type::Byte; break;
    case FieldKind::Double:
        c.type = tagColumn::Type::Real;
        c.decimals = std::max(column.scale, 0);
        break;
    case FieldKind::Text: c.type = tagColumn::Type::Text; break;
    case FieldKind::Timestamp: c.type = tagColumn::Type::DateTime; break;
    case FieldKind::Binary:
        c.type = tagColumn::Type::Text;
        c.format = [field](const GridValue&, CGridRowset& rowset, int slot) {
            const FieldValue& v = rowset.Slot(slot).at(field);
            return v.null ? QString() : QStringLiteral("%1 байт").arg(v.bin.size());
        };
        break;
    }
    return c;
}

}  // namespace

WriteOverAnswer CGrid::AskWriteOver(CGridRowset& rowset, const CRowChanged& changed)
{
    const int slot = rowset.GetRowIndex(m_nCurrentRow);
    if (slot < 0)
        return WriteOverAnswer::Back;
    // Each field changed on both sides, named as the dialog names it, else as the list does; its
    // value reads in the format the page named it with, else as the list shows it, else as its
    // column's kind reads.
    struct Shown {
        QString name;
        tagColumn format;
    };
    // In the list's order, then the page's order of the fields it named, then the rest.
    std::vector<int> order;
    auto take = [&](int field) {
        if (std::find(changed.columns.begin(), changed.columns.end(), field) != changed.columns.end() &&
            std::find(order.begin(), order.end(), field) == order.end())
            order.push_back(field);
    };
    for (int c = 0; c < ColumnCount(); ++c)
        if (Column(c).type != tagColumn::Type::None)
            take(Column(c).field);
    for (const auto& [name, format] : m_namedFields)
        take(format.field);
    for (int field : changed.columns)
        take(field);
    std::vector<Shown> shown;
    for (int field : order) {
        Shown s{QString::fromStdString(rowset.Columns().at(field).name),
                PlainFormat(rowset.Columns().at(field), field)};
        bool named = false, formatted = false;
        for (const auto& [name, format] : m_namedFields)
            if (format.field == field) {
                s.name = name.trimmed();
                named = true;
                if (format.type != tagColumn::Type::None) {
                    s.format = format;
                    formatted = true;
                }
            }
        for (int c = 0; c < ColumnCount() && !formatted; ++c)
            if (Column(c).type != tagColumn::Type::None && Column(c).field == field) {
                if (!named)
                    s.name = m_model->Header(c).trimmed();
                s.format = Column(c);
                break;
            }
        shown.push_back(std::move(s));
    }

    const RowValues mine = rowset.Slot(slot);
    std::vector<ChangedField> fields;
    for (const Shown& s : shown)
        fields.push_back({s.name, {}, m_model->FieldText(s.format, slot).trimmed()});
    // While the user decides, the list shows the row as stored.
    rowset.SetStored(slot, changed.stored);
    for (size_t i = 0; i < shown.size(); ++i)
        fields[i].stored = m_model->FieldText(shown[i].format, slot).trimmed();
    viewport()->update();
    const WriteOverAnswer answer =
        AskWriteOverChanges(this, QString::fromStdString(Cp1251ToUtf8(changed.what())), fields);
    if (answer == WriteOverAnswer::Back)
        return answer;
    // The slot may have moved while the box was up (a repaint fetched another window): read again
    // off the interface thread (given up: CReadGivenUp, nothing written).
    const int now = LookSlot(m_nCurrentRow);
    if (now < 0)
        return WriteOverAnswer::Back;
    RowValues& target = rowset.Slot(now);
    target = mine;
    if (answer == WriteOverAnswer::Stored)
        for (int field : changed.columns)
            target.at(field) = changed.stored.at(field);
    rowset.RebaseEdit(changed.stored, changed.columns);
    return answer;
}

bool CGrid::DeleteCurrentRow()
{
    CGridRowset* rs = Rowset();
    if (!rs)
        return true;
    try {
        const long row = m_nCurrentRow;
        if (!WriteAside(*rs, [row](CGridRowset& r) { return r.DeleteRow(row); }))
            return false;
        m_grownFrom = m_grownTo = -1;
        try {
            Read(ReadFor::List, [](CGridRowset& r) { r.Requery(); });
        } catch (const CReadGivenUp& e) {
            // Deleted all the same.
            ListUnread(e);
            return true;
        }
    } catch (const CDBException& e) {
        ReportDbError(this, e);
        return false;
    }
    SyncItemCount();
    ClampCurrentRow();
    viewport()->update();
    return true;
}

bool CGrid::Refresh()
{
    CGridRowset* rs = Rowset();
    if (!rs)
        return true;
    try {
        Read(ReadFor::List, [](CGridRowset& r) { r.Requery(); });
    } catch (const CDBException& e) {
        // What the rowset now holds is unknown: the list shows nothing rather than stale rows.
        ListUnread(e);
        return false;
    }
    ShowRead();
    return true;
}

void CGrid::ShowRead()
{
    m_paintErrorShown = false;
    SyncItemCount();
    ClampCurrentRow();
    FitColumns();
    viewport()->update();
}

bool CGrid::Search(const std::function<void(CGridRowset&)>& change, const std::function<void(CGridRowset&)>& undo)
{
    CGridRowset* rs = Rowset();
    if (!rs)
        return true;
    CGridRowset::Window held = rs->HeldWindow();
    change(*rs);
    try {
        Read(ReadFor::Look, [](CGridRowset& r) { r.Requery(); });
    } catch (const CReadGivenUp& e) {
        undo(*rs);
        rs->PutBack(std::move(held), true);
        viewport()->update();
        ReportDbError(this, e);
        return false;
    } catch (const CDBException& e) {
        ListUnread(e);
        return false;
    }
    ShowRead();
    return true;
}

bool CGrid::SetFilter(const CSqlCondition& condition, const CSqlCondition& having)
{
    CGridRowset* rs = Rowset();
    if (!rs)
        return true;
    rs->SetFilter(condition, having);
    if (!Refresh())
        return false;
    if (ItemCount() > 0) {
        SelectRow(0);
        scrollToTop();
    }
    return true;
}

// ---------------------------------------------------------------- current row

void CGrid::SetItemCount(int count)
{
    // The view moves its own selection while rows go; the current row is the grid's to decide.
    m_adjusting = true;
    m_model->SetCount(count);
    m_adjusting = false;
}

void CGrid::SyncItemCount()
{
    const CGridRowset* rs = m_model->Rowset();
    SetItemCount(rs && rs->IsOpen() ? static_cast<int>(rs->m_nRowCount) : 0);
}

void CGrid::ClampCurrentRow()
{
    const int count = ItemCount();
    if (count == 0)
        m_nCurrentRow = -1;
    else if (m_nCurrentRow >= count)
        m_nCurrentRow = count - 1;
    ApplyCurrentSelection();
}

void CGrid::ApplyCurrentSelection()
{
    m_adjusting = true;
    if (m_nCurrentRow < 0)
        selectionModel()->clear();
    else
        selectionModel()->setCurrentIndex(m_model->index(m_nCurrentRow, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_adjusting = false;
}

void CGrid::SelectRow(int row)
{
    if (row < 0 || row >= ItemCount())
        return;
    const QModelIndex index = m_model->index(row, 0);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
}

void CGrid::OnRowSelected(const QItemSelection& selected)
{
    if (m_adjusting || selected.isEmpty())
        return;
    const int row = selected.first().top();
    if (row == m_nCurrentRow)
        return;
    m_nCurrentRow = row;
    emit CurrentRowChanged(m_nCurrentRow);
}

QModelIndex CGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    // A list, not a sheet: Home and End go to the first and the last row.
    const int count = ItemCount();
    if (count > 0 && (action == MoveHome || action == MoveEnd)) {
        const int column = std::max(currentIndex().column(), 0);
        return m_model->index(action == MoveHome ? 0 : count - 1, column);
    }
    return QTableView::moveCursor(action, modifiers);
}

void CGrid::mouseDoubleClickEvent(QMouseEvent* event)
{
    QTableView::mouseDoubleClickEvent(event);
    // The page treats a double click as its Enter key.
    if (QWidget* parent = parentWidget())
        QCoreApplication::postEvent(parent,
                                    std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier).release());
}

// ---------------------------------------------------------------- painting

void CGrid::paintEvent(QPaintEvent* event)
{
    if (m_fitPending)
        FitColumns();
    const CGridRowset* rs = m_model->Rowset();
    if (rs && !rs->IsOpen() && ItemCount() > 0) {
        // Closed behind the grid's back: nothing to show (not inside the view's painting).
        QMetaObject::invokeMethod(this, [this] { SyncItemCount(); ClampCurrentRow(); }, Qt::QueuedConnection);
    }
    const int count = ItemCount();
    if (count > 0) {
        const int from = rowAt(0);
        int to = rowAt(viewport()->height() - 1);
        if (to < 0)
            to = count - 1;
        if (from >= 0) {
            OnCacheHint(from, to);
            GrowToRows(from, to);
        }
    }
    QTableView::paintEvent(event);
}

// ---------------------------------------------------------------- rows read for the view

struct CGrid::RowFetch {
    long row = -1;
    quint64 id = 0;
    std::shared_ptr<CWriteWait> wait = std::make_shared<CWriteWait>();
    std::exception_ptr failure;
    std::thread thread;
};

namespace {
quint64 NextFetchId()
{
    static quint64 id = 0;
    return ++id;
}
}  // namespace

CGridRowset* CGrid::Rowset()
{
    SettleFetch();
    return m_model->Rowset();
}

QString CGrid::CellText(int row, int column)
{
    SettleFetch();
    return m_model->CellText(row, column, true);
}

void CGrid::OnCacheHint(int from, int to)
{
    if (m_fetch)
        return;
    const long row = m_model->WindowFor(from, to);
    // Read just now for these rows: what came stands (rows gone meanwhile show nothing more).
    if (row < 0 || row == m_fetchedFor)
        return;
    // Code of a window over this one (a dialog, a box, a wait) may hold the rowset while that
    // window is up: the read starts once it is gone.
    QWidget* modal = QApplication::activeModalWidget();
    if ((modal && modal != window()) || QApplication::activePopupWidget() || QApplication::overrideCursor()) {
        if (!m_fetchDeferred) {
            m_fetchDeferred = true;
            QTimer::singleShot(100, this, [this] {
                m_fetchDeferred = false;
                viewport()->update();
            });
        }
        return;
    }
    StartFetch(row);
}

void CGrid::StartFetch(long row)
{
    CGridRowset* rs = m_model->Rowset();
    // The view keeps showing the rows the window holds; the others show kRowComing until read.
    QHash<int, QStringList> shown;
    for (long r = rs->m_nFirstRow; rs->HeldIndex(r) >= 0; ++r) {
        QStringList texts;
        for (int c = 0; c < ColumnCount(); ++c)
            texts << m_model->CellText(static_cast<int>(r), c);
        shown.insert(static_cast<int>(r), texts);
    }
    m_model->Freeze(std::move(shown), CGridModel::kRowComing);
    m_fetch = std::make_unique<RowFetch>();
    RowFetch* f = m_fetch.get();
    f->row = row;
    f->id = NextFetchId();
    // Taken here: the page's connection is the interface thread's.
    const SqlSettings settings = rs->Database().Settings();
    const bool utf8 = rs->Database().Utf8Text();
    f->thread = std::thread([this, f, rs, settings, utf8] {
        try {
            ReadAside(settings, utf8, [&](ISqlDbLib& own) {
                rs->ReadOn(own, [&](CGridRowset& r) { r.FetchWindow(f->row); });
            }, *f->wait);
        } catch (...) {
            f->failure = std::current_exception();
        }
        const quint64 id = f->id;
        QMetaObject::invokeMethod(this, [this, id] {
            if (m_fetch && m_fetch->id == id)
                EndFetch(true);
        }, Qt::QueuedConnection);
    });
    viewport()->update();
}

void CGrid::SettleFetch()
{
    if (m_fetch)
        EndFetch(false);
}

void CGrid::EndFetch(bool landed)
{
    std::unique_ptr<RowFetch> f = std::move(m_fetch);
    // Cut, the read ends at once whatever the host does (on SQLite it ends on its own, soon).
    if (!landed)
        f->wait->Stop();
    f->thread.join();
    m_model->Thaw();
    m_fetchedFor = landed ? f->row : -1;
    if (f->failure) {
        // Cut or failed midway, the window may be half moved: it is read again when next shown.
        if (CGridRowset* rs = m_model->Rowset())
            rs->DropWindow();
        try {
            std::rethrow_exception(f->failure);
        } catch (const CWriteGivenUp&) {
        } catch (const CDBException& e) {
            if (landed)
                PaintFailed(e);
        } catch (...) {
        }
    }
    viewport()->update();
}

void CGrid::PaintFailed(const CDBException& e)
{
    // Reported once until the next successful refresh, so that repainting cannot loop on boxes.
    if (m_paintErrorShown)
        return;
    m_paintErrorShown = true;
    const CDBException copy = e;
    QMetaObject::invokeMethod(this, [this, copy] { ReportDbError(this, copy); }, Qt::QueuedConnection);
}

void CGrid::SetRowsetBusy(bool busy)
{
    SettleFetch();
    if (busy == RowsetBusy())
        return;
    if (busy) {
        QHash<int, QStringList> shown;
        const int count = ItemCount();
        int first = rowAt(0), last = rowAt(viewport()->height() - 1);
        if (last < 0)
            last = count - 1;
        for (int r = std::max(first, 0); first >= 0 && r <= last; ++r) {
            QStringList texts;
            for (int c = 0; c < ColumnCount(); ++c)
                texts << m_model->CellText(r, c);
            shown.insert(r, texts);
        }
        m_model->Freeze(std::move(shown));
    } else {
        m_model->Thaw();
    }
    viewport()->update();
}
