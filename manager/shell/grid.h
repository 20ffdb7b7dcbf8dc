#pragma once
// The table view of every data page: a virtual list over one CGridRowset. The grid's model owns
// the rowset and the column descriptors; the view holds no rows, only a count, and each visible
// cell is read by the model from the rowset's fetched window and formatted when it is painted.
// The window is moved ahead of the rows about to be shown. The grid tracks the current row and
// forwards the row operations that change the table; every operation reports its own database
// errors (in the manager's one error box) and returns false.
#include <QAbstractTableModel>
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
#include "manager/data/manager_ui.h"
#include "manager/shell/error_box.h"

// One order for header and cell alignments.
enum class Align { Left, Centre, Right };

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
    enum class Type { None, Integer, Text, Byte, Boolean, Real, DateTime };
    enum class DateStyle { DateAndTime, DateOnly, TimeOnly };

    GridFormat format;         // optional: makes the cell text
    Align alignment = Align::Left;
    Type type = Type::None;    // None: the column shows nothing
    int decimals = 0;          // Real
    DateStyle dateStyle = DateStyle::DateAndTime;   // DateTime
    int field = -1;            // the rowset column shown; -1: the column shows nothing
    bool trimZeros = false;    // trailing zeros of the decimals are cut
    bool blankZero = false;    // 0 shows as an empty cell (numbers and bytes)
    QChar separator;           // between groups of three digits; null: none
    std::optional<QString> nullText;   // shown instead of anything else for a NULL value
    // Where a text too long for the column loses its characters. Codes lose their middle: the
    // codes of one product share a long start, and their ends tell them apart. A cut cell shows
    // its whole text as a tooltip.
    Qt::TextElideMode elide = Qt::ElideRight;
};

// The text of a number: fixed `decimals`, trailing zeros cut on request, groups of three digits of
// the integer part separated, and 0 as an empty text on request. Also used by the pages' totals.
QString FormatNumber(double value, int decimals, QChar separator, bool trimZeros, bool blankZero);
// The same text for an exact number: `units` of 10^-scale, shown with `decimals` (at most
// `scale`; rounded half away from zero). Every digit stays, however large the number.
QString FormatUnits(__int128 units, int scale, int decimals, QChar separator, bool trimZeros, bool blankZero);

Qt::Alignment ToQt(Align align);

// The rows of the grid: the rowset (owned), the columns with their headers and the row count the
// view sees. Cells are read from the rowset's fetched window only: a row it does not hold shows
// kRowComing. Moving the window is the grid's business, done off the interface thread (CGrid).
class CGridModel : public QAbstractTableModel {
public:
    // Gets the database errors met while reading cells (the view is painting then: the callee
    // must not open a box at once).
    using ReadFailed = std::function<void(const CDBException&)>;

    explicit CGridModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    ~CGridModel() override;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : m_count; }
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    tagColumn& InsertColumn(int index, const QString& header, Align headerAlign);
    void RemoveColumn(int index);
    tagColumn& Column(int index) { return m_columns.at(index).column; }
    QString Header(int index) const { return m_columns.at(index).header; }
    // The width the page asked for, in pixels of the small dialog font the lists were laid out
    // for, and the width fitted to the grid's font (0: not fitted yet).
    int& DesignWidth(int index) { return m_columns.at(index).designWidth; }
    int& Fitted(int index) { return m_columns.at(index).fitted; }
    // The text of a column for one slot of the fetched window.
    QString SlotText(int column, int slot) const;
    // The text a column descriptor (shown or not) gives one slot of the fetched window.
    QString FieldText(const tagColumn& column, int slot) const;

    // Takes the rowset (the previous one is closed and deleted) without opening it; the count
    // goes to 0.
    void SetRowset(std::unique_ptr<CGridRowset> rowset);
    CGridRowset* Rowset() const { return m_rowset.get(); }
    // The count follows the rowset's row count (0 without an open rowset).
    void SyncCount();
    void SetCount(int count);

    // What a row shows while it is being read.
    static const QString kRowComing;
    // The row the window is to be read around for the view to show the rows [from, to], or -1
    // when it holds them (with a margin, so that a scroll rarely waits).
    long WindowFor(int from, int to) const;
    // The text of one cell as painted: from the fetched window only (kRowComing for a row it does
    // not hold), or with fetch, its window read first when needed (throws CDBException).
    QString CellText(int row, int column, bool fetch = false) const;

    // While a worker uses the rowset, the model neither reads nor moves it: the given rows show
    // the texts they had, other rows `others` (empty, or kRowComing while they are being read).
    void Freeze(QHash<int, QStringList> shown, QString others = {});
    void Thaw();
    bool Frozen() const { return m_frozen; }

    void SetReadFailed(ReadFailed onFailure) { m_readFailed = std::move(onFailure); }

private:
    struct Entry {
        QString header;
        Align headerAlign = Align::Left;
        tagColumn column;
        int designWidth = 0;
        int fitted = 0;
    };
    QString FormatCell(const tagColumn& column, int slot) const;

    std::vector<Entry> m_columns;
    std::unique_ptr<CGridRowset> m_rowset;
    int m_count = 0;
    bool m_frozen = false;
    QHash<int, QStringList> m_frozenRows;
    QString m_frozenOthers;
    ReadFailed m_readFailed;
};

class CGrid : public QTableView {
    Q_OBJECT
public:
    // Colours of the rows: the selected row and everything else.
    static const QColor kSelectedColor;
    static const QColor kBackColor;
    static constexpr int kRowsetSize = 100;

    explicit CGrid(QWidget* parent = nullptr);
    ~CGrid() override;

    // Inserts a column at index: header text, header alignment, width in pixels of the small
    // dialog font the lists were laid out for, and cell alignment. Returns the new descriptor for
    // the page to fill. The width shown is fitted to the grid's own font (FitColumns).
    tagColumn& AddColumn(int index, const QString& header, Align headerAlign, int width, Align cellAlign);
    void DeleteColumn(int index);

    // Every column as wide as its header, the typical value of its type (codes as long as the
    // field, numbers with their decimals, dates) and the values of the rows fetched, but never
    // narrower than the laid-out width grown in proportion to the font; columns only grow. The
    // name (else the last column) takes the width the others leave. A
    // width the user dragged is kept for every grid with the same headers while the program
    // runs. SetRowset, Refresh and SetFilter call it; the rows painted later (scrolled to,
    // added, changed) widen their columns too (GrowToRows).
    void FitColumns();
    // A page's own layout of a column: never narrower than fitted, and never over a width the
    // user dragged.
    void SetColumnWidth(int column, int width);
    // The least width of a column: what FitColumns gives it before the name takes the spare.
    int FittedWidth(int column) const;
    // The name: the first column laid out 200 pixels or wider (-1: none). Its values may be cut.
    int NameColumn() const;
    // The column that takes the spare width: the one the page named, else the name, else the
    // last column (-1: no columns).
    int StretchColumn() const;
    // The page names the column that takes the spare width (-1: the default above). The others
    // keep their fitted widths, so that none is pushed out of view while the grid has room.
    void SetStretchColumn(int column);
    // The widest value a column of this type shows in the usual run of data.
    static QString TypicalText(const tagColumn& column, int fieldWidth);
    tagColumn& Column(int index) { return m_model->Column(index); }
    int ColumnCount() const { return m_model->columnCount(); }
    // Names a rowset column as the page's dialog (or pane) names it, for the question about a
    // row changed at another workplace: a named field goes by this name there, also when a list
    // column shows it under a short header. `format` says how its value reads when no list column
    // shows it (its type None: as the column's kind reads). A field named again takes the new name.
    void NameField(const QString& name, const tagColumn& format);

    // Takes the rowset (the previous one is closed and deleted), opens it with windows of 100 rows
    // and shows its rows. A database error is shown; false with no rows shown. why: what the read
    // is for, as the box of a read given up says.
    bool SetRowset(std::unique_ptr<CGridRowset> rowset, ReadFor why = ReadFor::List);
    // The rowset, for the caller's use on the interface thread: a read of rows for the view still
    // under way is cut first (its rows are read again when next shown).
    CGridRowset* Rowset();
    // The rowset for a look at what a read of rows for the view leaves alone (whether it is open,
    // its count, its columns): a read under way goes on.
    const CGridRowset* Peek() const { return m_model->Rowset(); }
    CGridModel* Model() const { return m_model.get(); }

    // Row operations; true when no rowset is bound. Database errors are shown in the error box
    // and give false with the list unchanged.
    bool AddRow();             // inserts slot 0 of the rowset as a new row, then requeries
    // Writes the current row's slot back, then reads the window again. When another workplace
    // changed fields the user changed too, the user is asked (Да, Нет, Вернуться): Back means
    // nothing was written and the user's values are to be edited again.
    enum class Save { Written, Failed, Back };
    Save SaveRow();
    bool UpdateRow() { return SaveRow() == Save::Written; }
    bool DeleteCurrentRow();   // true when the row was deleted
    // Requery and recount, the current row kept within the rows.
    bool Refresh();
    // The page's filter (condition and having part, as the filter dialog builds them: UTF-8
    // values, always bound), then Refresh and row 0 selected.
    bool SetFilter(const CSqlCondition& condition, const CSqlCondition& having = {});

    // The row last selected (-1: none).
    int CurrentRow() const { return m_nCurrentRow; }
    int ItemCount() const;
    // Selects and focuses a row and scrolls it into view (the current row follows, with
    // CurrentRowChanged when it differs).
    void SelectRow(int row);
    void SetRowHeight(int pixels);

    // A read through the rowset (its rows again, a look-up) off the interface thread on a connection
    // of its own (ReadWaiting), the list frozen meanwhile as for a write. What read throws is
    // thrown here: CReadGivenUp(why) when the user gave the wait up.
    void Read(ReadFor why, const std::function<void(CGridRowset&)>& read);
    // Runs work with the list frozen (left frozen when it was): the rows on screen stay as they
    // were, and nothing but work uses the rowset meanwhile.
    void Frozen(const std::function<void()>& work);
    // A search: change makes the rowset select other rows (the find's pattern, its column), which
    // are read as Refresh reads them. Given up (Отмена), undo puts the rowset's choice back and the
    // list, its window and its current row stay as they were, with the look-up's box; false then,
    // and when the read failed (the list then shows nothing, as Refresh leaves it).
    bool Search(const std::function<void(CGridRowset&)>& change, const std::function<void(CGridRowset&)>& undo);
    // The slot of an absolute row for a page's look at it (its pane, its view): when the window
    // does not hold the row, its window is read first as a look-up (Read, ReadFor::Look), so a
    // host gone silent holds nothing. -1 when the rowset does not have the row; CReadGivenUp
    // when the user gave the read up.
    int LookSlot(long row);

    // While an export or import worker uses the rowset, the grid neither reads nor moves it: the
    // rows on screen stay as they were, other rows paint empty.
    void SetRowsetBusy(bool busy);
    bool RowsetBusy() const { return m_model->Frozen() && !m_fetch; }

    // The text of one cell, its row read first when the window does not hold it (empty for a row
    // the rowset does not have).
    QString CellText(int row, int column);
    // The text of one cell as the view shows it now (CGridModel::kRowComing for a row being read).
    QString ShownText(int row, int column) const { return m_model->CellText(row, column); }
    // A read of rows for the view is under way.
    bool Fetching() const { return m_fetch != nullptr; }

signals:
    // The current row changed (sent to the page at once).
    void CurrentRowChanged(int row);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;

private:
    // The rows a scroll brings into view are read off the interface thread, on a connection of
    // their own, while the view shows the rows it had and kRowComing for the others: a host gone
    // silent never holds a scroll. Any other use of the rowset cuts the read first (SettleFetch).
    struct RowFetch;
    // Starts reading the window for the rows [from, to] the view is about to show, when they are
    // not held and nothing else may hold the rowset.
    void OnCacheHint(int from, int to);
    void StartFetch(long row);
    // A read ended: its window is shown (or dropped, when it failed).
    void LandFetch();
    // The list just read again (Refresh, Search): its count, current row and columns follow it.
    void ShowRead();
    // Ends a read under way at once (its connection cut) and waits for its thread.
    void SettleFetch();
    void EndFetch(bool keep);
    void SetItemCount(int count);
    void SyncItemCount();
    // The current row after the count changed: kept, or clamped to the last row (-1 when empty).
    void ClampCurrentRow();
    void OnRowSelected(const QItemSelection& selected);
    void ApplyCurrentSelection();
    // One write through the rowset: a database error is shown, and after any failure the window
    // is read again, as the slot may hold values the table does not have. A wait the user gave up
    // (CWriteGivenUp, or CReadGivenUp of a look at the row) is told as such and sets givenUp.
    bool WriteRow(const std::function<bool(CGridRowset&)>& write, bool* givenUp = nullptr);
    // A write that did not commit: the list shows the rows as stored at once, before any box.
    void ShowStored(CGridRowset& rowset);
    // The rowset's own statements (write) run off the interface thread on a connection of their
    // own (CGridRowset::WriteAside), the list frozen meanwhile: a wait (the connection's login,
    // the database's answer, a lock another connection holds) keeps the windows drawing under the
    // busy cursor, and past a moment a window says what is waited for, with Отмена; given up,
    // nothing is written. What write throws is thrown here.
    bool WriteAside(CGridRowset& rowset, const std::function<bool(CGridRowset&)>& write);
    // Reads the window again off the interface thread; a failure leaves it as it is, a read given
    // up leaves the list empty (ListUnread).
    void RestoreWindow(CGridRowset& rowset);
    // A read of the rows was given up: the user is told, and the list shows nothing rather than
    // rows it may no longer hold, until it is read again.
    void ListUnread(const CDBException& e);
    // A save found the current row changed at another workplace: the list shows the row as
    // stored, and the user is told what differs and asked whether to write over it. Yours: the
    // slot holds the user's values again; Stored: the user's values but the stored ones of the
    // fields asked about; either way the edit goes on from the stored row. Back: the slot holds
    // the stored row. The row is looked at again as LookSlot does: CReadGivenUp when given up.
    WriteOverAnswer AskWriteOver(CGridRowset& rowset, const CRowChanged& changed);
    // A database failure while painting: reported once, outside the paint.
    void PaintFailed(const CDBException& e);

    // The name column gets what the others leave of the viewport.
    void Stretch();
    // The width a column needs for one text (values past the measured length may be cut).
    int ValueWidth(const QString& text) const;
    // Widens the columns (the name's aside) whose values in the rows [from, to] need more room
    // than they have; the rows measured since the last fitting are not measured again.
    void GrowToRows(int from, int to);
    void SetSectionWidth(int column, int width);
    void OnSectionResized(int column, int newWidth);
    QString WidthKey() const;

    int m_nCurrentRow = -1;
    int m_stretch = -1;   // the column the page named to take the spare width
    std::unique_ptr<CGridModel> m_model;
    bool m_sizing = false;                   // the grid sizes a column itself
    bool m_fitPending = false;               // columns were added since the last fitting
    int m_grownFrom = -1, m_grownTo = -1;    // the rows GrowToRows measured since the last fitting
    bool m_adjusting = false;                // the grid moves the selection itself
    bool m_paintErrorShown = false;
    std::unique_ptr<RowFetch> m_fetch;
    long m_fetchedFor = -1;     // the row the last read landed for: not read again for the same rows
    bool m_fetchDeferred = false;   // a read waits for the windows above this one to close
    std::vector<std::pair<QString, tagColumn>> m_namedFields;   // NameField
};
