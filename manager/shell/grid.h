#pragma once
// The table view of every data page: a virtual list over one CGridRowset. The view holds no rows,
// only a count; each visible cell is read from the rowset's fetched window and formatted when it
// is painted, and the window is moved ahead of the rows about to be shown. The grid owns its
// rowset, tracks the current row and forwards the row operations that change the table.
#include <QChar>
#include <QHash>
#include <QItemSelection>
#include <QString>
#include <QStringList>
#include <QTableView>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "manager/data/grid_rowset.h"

class CGridModel;

// What a column's format function gets for one row: the value in the form of the column's type
// (integer, byte and boolean as the number, real truncated toward zero, text converted for
// display, date as the row's timestamp record).
struct GridValue {
    int number = 0;
    QString text;
    const SqlTimestamp* date = nullptr;
};

// Makes the cell text from the value, the rowset and the row's slot in the fetched window.
using GridFormat = std::function<QString(const GridValue& value, CGridRowset& rowset, int slot)>;

// One grid column: what it shows and how. AddColumn creates it with the alignment set; the page
// fills in the rest right after.
struct tagColumn {
    enum Type { None = 0, Integer = 1, Text = 2, Byte = 3, Boolean = 4, Real = 5, DateTime = 6 };
    enum Align { Left = 0, Centre = 1, Right = 2 };
    enum DateStyle { DateAndTime = 0, DateOnly = 1, TimeOnly = 2 };

    GridFormat format;         // optional: makes the cell text
    int alignment = Left;
    int type = None;           // None: the column shows nothing
    int param = 0;             // Real: decimals; DateTime: the date style
    int field = -1;            // the rowset column shown; -1: the column shows nothing
    bool trimZeros = false;    // trailing zeros of the decimals are cut
    bool blankZero = false;    // 0 shows as an empty cell (numbers and bytes)
    QChar separator;           // between groups of three digits; null: none
    std::optional<QString> nullText;   // shown instead of anything else for a NULL value
};

// The text of a number: fixed `decimals`, trailing zeros cut on request, groups of three digits of
// the integer part separated, and 0 as an empty text on request. Also used by the pages' totals.
QString FormatNumber(double value, int decimals, QChar separator, bool trimZeros, bool blankZero);

class CGrid : public QTableView {
    Q_OBJECT
public:
    // Colours of the rows: the selected row and everything else.
    static const QColor kSelectedColor;
    static const QColor kBackColor;
    static constexpr int kRowsetSize = 100;

    explicit CGrid(QWidget* parent = nullptr);
    ~CGrid() override;

    // Inserts a column at index: header text, header alignment (0 left, 1 right, 2 centre),
    // width in pixels and cell alignment. Returns the new descriptor for the page to fill.
    tagColumn& AddColumn(int index, const QString& header, int headerFormat, int width, int alignment);
    void DeleteColumn(int index);
    tagColumn& Column(int index) { return m_columns.at(index); }
    int ColumnCount() const { return static_cast<int>(m_columns.size()); }

    // Takes the rowset (the previous one is closed and deleted), opens it with windows of 100 rows
    // and shows its rows. Database errors of the opening are not caught: CDBException.
    void SetRowset(std::unique_ptr<CGridRowset> rowset);
    CGridRowset* Rowset() const { return m_rowset.get(); }

    // Row operations; true when no rowset is bound. Database errors are shown in a message box
    // and give false with the list unchanged.
    bool AddRow();             // inserts slot 0 of the rowset as a new row, then requeries
    bool UpdateRow();          // writes the current row's slot back
    bool DeleteCurrentRow();   // true when the row was deleted
    // Requery and recount, the current row kept within the rows. Throws CDBException.
    bool Refresh();
    // The page's filter (condition and having part, as the filter dialog builds them: UTF-8
    // values, always bound), then Refresh and row 0 selected. Throws CDBException.
    bool SetFilter(const CSqlCondition& condition, const CSqlCondition& having = {});

    // The row last selected (-1: none).
    int CurrentRow() const { return m_nCurrentRow; }
    int ItemCount() const;
    // Selects and focuses a row (the current row follows, with CurrentRowChanged when it differs).
    void SelectRow(int row);
    void SetRowHeight(int pixels);

    // While an export or import worker uses the rowset, the grid neither reads nor moves it: the
    // rows on screen stay as they were, other rows paint empty.
    void SetRowsetBusy(bool busy);
    bool RowsetBusy() const { return m_busy; }

    // The text of one cell as painted (empty for a row the rowset does not have).
    QString CellText(int row, int column);

signals:
    // The current row changed (sent to the page at once).
    void CurrentRowChanged(int row);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;

private:
    friend class CGridModel;
    // Moves the fetched window ahead of the rows [from, to] the view is about to show.
    void OnCacheHint(int from, int to);
    void SetItemCount(int count);
    // The current row after the count changed: kept, or clamped to the last row (-1 when empty).
    void ClampCurrentRow();
    void OnRowSelected(const QItemSelection& selected);
    void ApplyCurrentSelection();
    QString FormatCell(const tagColumn& column, int slot);
    // One write through the rowset: a database error is shown, and after any failure the window
    // is read again, as the slot may hold values the table does not have.
    bool WriteRow(const std::function<bool(CGridRowset&)>& write);
    // A database failure while painting: reported once, outside the paint.
    void PaintFailed(const CDBException& e);

    std::vector<tagColumn> m_columns;
    int m_nCurrentRow = -1;
    std::unique_ptr<CGridRowset> m_rowset;
    std::unique_ptr<CGridModel> m_model;
    bool m_adjusting = false;                // the grid moves the selection itself
    bool m_busy = false;
    QHash<int, QStringList> m_busyRows;      // what the visible rows showed when the worker began
    bool m_paintErrorShown = false;
};

// Shows a database exception's message box (the manager's standard error box).
void ReportDbError(QWidget* parent, const CDBException& e);
