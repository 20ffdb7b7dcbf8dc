/*
 * Shows a database rowset as a read-only table and runs add, update, delete and reread on it. The
 * view draws through the model, which keeps a raw pointer to the grid's rowset and a row count of
 * its own; after an operation that can change the number of rows the grid passes the new count on
 * with Recount. That resets the model and loses the current row, so Refresh and DeleteCurrentRow
 * note the row number first and select again afterwards.
 */
#include "manager/app/list_grid.h"

#include <QHeaderView>
#include <QMessageBox>

#include "common/text.h"

namespace {
// Null and binary values give an empty text. A double of 3.14159 shows as 3.14, and a timestamp as
// 05.03.2024 07:08:09 with leading zeros.
QString Display(const FieldValue& v, FieldKind kind) {
    if (v.null) return {};
    switch (kind) {
    case FieldKind::Int:
    case FieldKind::Byte: return QString::number(v.i);
    case FieldKind::Double: return QString::number(v.d, 'f', 2);
    case FieldKind::Text: return QString::fromStdString(Cp1251ToUtf8(TrimBlanks(v.s)));
    case FieldKind::Timestamp:
        return QString::asprintf("%02u.%02u.%04d %02u:%02u:%02u", v.ts.day, v.ts.month, v.ts.year, v.ts.hour,
                                 v.ts.minute, v.ts.second);
    case FieldKind::Binary: break;
    }
    return {};
}
}  // namespace

int CRowsetModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() || m_busy ? 0 : static_cast<int>(m_rows);
}

int CRowsetModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant CRowsetModel::data(const QModelIndex& index, int role) const {
    if (m_busy || !m_rowset || !index.isValid()) return {};
    const Column& c = m_columns[index.column()];
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(c.align | Qt::AlignVCenter);
    if (role != Qt::DisplayRole) return {};
    try {
        // m_rows is a count taken earlier, so the view may still ask for a row beyond the rowset's
        // present count.
        if (index.row() >= m_rowset->m_nRowCount) return {};
        const FieldValue& v = m_rowset->At(index.row(), c.field);
        return Display(v, m_rowset->Columns()[c.field].kind);
    } catch (const std::exception&) {
        return {};   // a row that went away since the count: drawn empty until the next refresh
    }
}

QVariant CRowsetModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section >= static_cast<int>(m_columns.size()))
        return {};
    return m_columns[section].caption;
}

void CRowsetModel::SetBusy(bool busy) {
    // The view asks for the row count again after a reset, so the rows vanish while busy, and the
    // count kept in m_rows brings them back.
    beginResetModel();
    m_busy = busy;
    endResetModel();
}

void CRowsetModel::Reset(long rows) {
    beginResetModel();
    m_rows = rows;
    endResetModel();
}

CListGrid::CListGrid(QWidget* parent) : QTableView(parent) {
    setModel(&m_model);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setShowGrid(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(20);
    horizontalHeader()->setHighlightSections(false);
    // Connected after setModel(), which gives the view the selection model used here. A missing
    // current row is reported as -1.
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { emit CurrentRowChanged(current.isValid() ? current.row() : -1); });
}

CListGrid::~CListGrid() {
    // The view lets go of the model first: the members it draws from are destroyed before the
    // QTableView base.
    setModel(nullptr);
    if (m_rowset) m_rowset->Close();
}

void CListGrid::AddColumn(const QString& caption, int field, int width, Qt::Alignment align) {
    m_model.AddColumn({caption, field, width, align});
    m_model.Reset(m_rowset ? m_rowset->m_nRowCount : 0);
    for (size_t i = 0; i < m_model.Columns().size(); ++i)
        setColumnWidth(static_cast<int>(i), m_model.Columns()[i].width);
}

void CListGrid::ShowDbError(const char* what) {
    QMessageBox::critical(this, QString::fromUtf8("Ошибка"), QString::fromStdString(Cp1251ToUtf8(what)));
}

void CListGrid::Recount() { m_model.Reset(m_rowset ? m_rowset->m_nRowCount : 0); }

bool CListGrid::SetRowset(std::unique_ptr<CGridRowset> rowset) {
    if (m_rowset) m_rowset->Close();
    m_rowset = std::move(rowset);
    // The assignment destroyed the previous rowset, so the model's raw pointer must change before
    // anything is drawn.
    m_model.SetRowset(m_rowset.get());
    if (!m_rowset) {
        Recount();
        return true;
    }
    m_rowset->SetRowsetSize(CGridRowset::kDefaultRowsetSize);
    m_rowset->Close();
    bool ok = false;
    try {
        ok = m_rowset->Open();
    } catch (const CDBException& e) {
        ShowDbError(e.what());
    }
    Recount();
    return ok;
}

int CListGrid::GetCurrentRow() const {
    QModelIndex i = currentIndex();
    return i.isValid() ? i.row() : -1;
}

void CListGrid::SetCurrentRow(int row) {
    if (row < 0 || row >= m_model.rowCount()) {
        selectionModel()->clearSelection();
        setCurrentIndex({});
        return;
    }
    QModelIndex i = m_model.index(row, 0);
    setCurrentIndex(i);
    selectionModel()->select(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(i);
}

bool CListGrid::Requery() {
    if (!m_rowset) return true;
    try {
        if (!m_rowset->AddRow()) return false;
        m_rowset->Requery();
    } catch (const CDBException& e) {
        ShowDbError(e.what());
        return false;
    }
    Recount();
    return true;
}

bool CListGrid::RefreshRow() {
    if (!m_rowset) return true;
    int row = GetCurrentRow();
    try {
        if (row < 0 || !m_rowset->UpdateRow(row)) return false;
    } catch (const CDBException& e) {
        ShowDbError(e.what());
        return false;
    }
    // The number of rows is unchanged, so a repaint is enough and the current row stays.
    viewport()->update();
    return true;
}

// With 10 rows, deleting row 3 selects the new row 3 and deleting row 9 selects row 8. Deleting a
// sole row gives min(0, -1) = -1, which clears the selection.
bool CListGrid::DeleteCurrentRow() {
    if (!m_rowset) return true;
    int row = GetCurrentRow();
    try {
        if (row < 0 || !m_rowset->DeleteRow(row)) return false;
        m_rowset->Requery();
    } catch (const CDBException& e) {
        ShowDbError(e.what());
        return false;
    }
    Recount();
    // The following row takes the deleted one's place; past the end, the last row.
    SetCurrentRow(std::min<long>(row, m_rowset->m_nRowCount - 1));
    return true;
}

// A failed requery is shown, yet the rows are recounted and the result is true. Row 7 of a list
// that shrank to 5 rows becomes row 4; without a current row, min(-1, 4) keeps -1.
bool CListGrid::Refresh() {
    if (!m_rowset) return true;
    int row = GetCurrentRow();
    try {
        m_rowset->Requery();
    } catch (const CDBException& e) {
        ShowDbError(e.what());
    }
    Recount();
    long count = m_rowset->m_nRowCount;
    // The model reset dropped the current row: keep it, or the last row when it lies beyond.
    SetCurrentRow(count == 0 ? -1 : static_cast<int>(std::min<long>(row, count - 1)));
    return true;
}
