#pragma once
// CGridRowset: the base of every table recordset of the manager. A list of any length is shown
// through a window of at most RowsetSize() rows fetched in "ORDER BY <sort>, <key>"; the row
// count comes from a separate COUNT, run by Open and Requery only. Rows are written back and
// deleted by their key; no driver cursor is used.
//
// Scrolling seeks from a boundary row of the window (its sort values and key, kept as fetched),
// so a window costs the same anywhere in the table: the next, the previous and the overlapping
// windows the grid asks for, and the last window (read backwards). A jump to a position no
// window row borders (the scroll bar dragged) seeks from the nearest known row of the position
// map (CRowPositions: every 256th row of the list, built in the background after opening and
// after every requery or write through the recordset) and skips the rows from there.
// LIMIT/OFFSET (OFFSET/FETCH on SQL Server) serves only jumps while that map is not ready, a
// requery (which places the window by position) and orders whose terms cannot be compared (an
// expression of unknown type).
//
// The recordset works on the manager's one open connection (given to the constructor, not
// owned) and holds the fetched window as typed slots: slot i is the row m_nFirstRow + i. Text
// is 8-bit code page 1251, cut to the column's slot width minus the terminator.
//
// Filters are SqlConditions (SQL with '?' and bound values): the page's condition or the find
// dialog's search, then the table's base filter. Database failures raise CDBException.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "manager/data/row_positions.h"
#include "manager/data/sql_condition.h"
#include "manager/data/sql_fragment.h"
#include "sql/sql_db_lib.h"

class CDBException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a write run by WriteAside waits for now, and whether its user gave it up (Отмена), shared
// by the write's thread and the window that tells of the wait. Stop cuts the write's own
// connection (CSqlCut), at its login or at any statement, so that its wait ends at once whatever
// the database does; what was not committed is rolled back by the database. Until the write asks
// to commit (Commit), a Stop keeps every commit from the database; past that the commit has gone
// out, and whether the database took it is known only from its answer.
class CWriteWait {
public:
    enum class Stage {
        Login,    // its connection's login
        Answer,   // the database's answer to a statement
        Lock,     // a lock another connection holds (a try was refused)
        Commit,   // the database's answer to the commit, sent
    };
    void Stop();
    bool Stopped() const { return m_stop; }
    Stage Now() const { return m_stage; }
    void Enter(Stage stage) { m_stage = stage; }
    // The last look before the commit goes out: false when the write was given up; else the
    // stage is Commit from now on, and a Stop can no longer be sure to keep the commit back.
    bool Commit();
    // What the write's connection is made with, for Stop to cut it.
    const std::shared_ptr<CSqlCut>& Cut() const { return m_cut; }

private:
    std::mutex m_gate;   // a Stop and the commit's going out, one after the other
    std::atomic<bool> m_stop{false};
    std::atomic<Stage> m_stage{Stage::Login};
    const std::shared_ptr<CSqlCut> m_cut = std::make_shared<CSqlCut>();
};

// A write was given up by the user while it waited (WriteAside): nothing was written. what() says
// what it waited for (code page 1251).
class CWriteGivenUp : public CDBException {
public:
    explicit CWriteGivenUp(CWriteWait::Stage stage = CWriteWait::Stage::Lock);
};

// What a read a window waited for was for, when its user gave it up (Отмена).
enum class ReadFor {
    List,   // a list's rows (a refresh, the window again after a write, a page opened)
    Look,   // a look-up before a step (the row an edit opens on, whether it is still there)
    Save,   // a check that a save makes before it writes (a code in use)
};

// A read was given up by the user while it waited (ReadAside): what it read is unknown, and a save
// it belonged to wrote nothing. what() says so (code page 1251); a save's check as a write given up
// at that stage says it.
class CReadGivenUp : public CDBException {
public:
    CReadGivenUp(ReadFor reason, CWriteWait::Stage stage);
    ReadFor reason;
    // Given up with another read of the same step, whose box told the user: no box of its own.
    bool told = false;
};

// Runs write, for a caller off the interface thread, on a connection of its own with like's
// settings, in one transaction held around it (ISqlDbLib::HoldTransaction) whose commit comes only
// after a last look (CWriteWait::Commit): a write given up before it commits nothing. Given up,
// its connection is cut (CWriteWait::Stop), so a statement or a commit that waits for a database
// gone silent ends at once. The login runs on a thread of its own that owns its connection: given
// up meanwhile, the write ends at once (CWriteGivenUp) and the login, cut too, closes its
// connection unused. Waits for
// a lock another connection holds are short tries (sql.lock_try): the write is run again until the
// lock comes, it is given up or, on SQLite, sql.sqlite_busy passes as for any statement (the lock's
// failure is thrown then; other databases wait as long as the lock is held). A write throws
// CDBException when a statement fails: a try the lock refused wrote nothing. Its other failures
// are thrown as they are; a CRowChanged never counts as the lock's.
void WriteAside(const ISqlDbLib& like, const std::function<void(ISqlDbLib&)>& write, CWriteWait& wait);
// The same to the database `settings` name, with text in UTF-8 when utf8 (no connection of the
// caller's to it needed: a settings save that moves to another database).
void WriteAside(SqlSettings settings, bool utf8, const std::function<void(ISqlDbLib&)>& write, CWriteWait& wait);

// Runs read, for a caller off the interface thread, on a connection of its own with like's settings
// (the page's connection stays the interface thread's meanwhile), closed when read ends. Its login
// runs as a write's does (WriteAside), and wait.Stop cuts it, or the statement it waits on, so that
// a host gone silent as a whole holds nothing: read ends at once and CWriteGivenUp is thrown. What
// read throws is thrown as it is; a login that fails throws CDBException.
void ReadAside(const ISqlDbLib& like, const std::function<void(ISqlDbLib&)>& read, CWriteWait& wait);
// The same with like's settings and text form taken beforehand (like may be in use meanwhile).
void ReadAside(SqlSettings settings, bool utf8, const std::function<void(ISqlDbLib&)>& read, CWriteWait& wait);

// The ODBC timestamp record the pages edit.
struct SqlTimestamp {
    int16_t year = 0;
    uint16_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint32_t fraction = 0;
    bool AllZero() const { return !year && !month && !day && !hour && !minute && !second && !fraction; }
    friend bool operator==(const SqlTimestamp&, const SqlTimestamp&) = default;
};

enum class FieldKind { Int, Byte, Double, Text, Timestamp, Binary };

// What the pages' save makes of a column's value beyond the fix-up: a save that tidies a value
// changes nothing the user meant, so two values alike after the rule are one.
enum class SaveRule {
    AsStored,   // written as it is
    Trimmed,    // text: white space at both ends goes (the pages trim what they write)
    DayStart,   // date: the day at 00:00:00
    DayEnd,     // date: the day at 23:59:59 (the last day of a period)
    TimeOfDay,  // time: on 2000-01-01
    Cleared,    // text: every save writes it empty
    EditMark,   // a mark an edit sets as its page says (a device list's load mark): written as it is
};

struct RowsetColumn {
    std::string name;  // "plu" or "table.column" (rendered per dialect)
    FieldKind kind = FieldKind::Int;
    int width = 0;         // Text: slot width including the terminator; Binary: the most bytes
    bool writable = true;  // false: a joined column, never written through this recordset
    bool nullable = true;  // NULL may be read (joined columns always)
    int scale = -1;        // Double: the decimals the column keeps (-1: as read)
    SaveRule save = SaveRule::AsStored;
};

// One column's value in one slot. null is the length-or-indicator: what the fetch found, and
// what the fix-up decides before a write.
struct FieldValue {
    bool null = true;
    long long i = 0;  // Int, Byte (0..255)
    double d = 0;
    std::string s;  // Text
    SqlTimestamp ts;
    std::vector<uint8_t> bin;
    friend bool operator==(const FieldValue&, const FieldValue&) = default;
};
using RowValues = std::vector<FieldValue>;

// A write by key found columns that another workplace changed since the edit began and this edit
// changed to another value: nothing was written. stored is the row as the table holds it now
// (every column, read as the window reads it); columns are those changed on both sides. what()
// is the manager's message (code page 1251).
class CRowChanged : public CDBException {
public:
    CRowChanged(RowValues stored, std::vector<int> columns);
    RowValues stored;
    std::vector<int> columns;
};

// What the fix-up makes of one column before a write.
enum class FixUp { Present, Null, Ignore };

// The progress control of an export or import job (driven from the worker thread).
class IRowProgress {
public:
    virtual ~IRowProgress() = default;
    virtual void SetRange(int lower, int upper) = 0;
    virtual int GetPos() = 0;
    virtual void StepIt() = 0;
};

class CDbfFolder;
class IExportSink;

class CGridRowset {
public:
    enum class FetchType { Next, First, Last, Prior, Absolute, Relative };
    static constexpr int kDefaultRowsetSize = 100;

    explicit CGridRowset(ISqlDbLib& db);
    virtual ~CGridRowset();
    CGridRowset(const CGridRowset&) = delete;
    CGridRowset& operator=(const CGridRowset&) = delete;

    // --- what the grid and the pages use
    void SetRowsetSize(int rows) { m_nRowsetSize = rows > 0 ? rows : 1; }
    int RowsetSize() const { return m_nRowsetSize; }
    bool IsOpen() const { return m_bOpen; }
    // Counts the rows and fetches the first window. Throws CDBException.
    virtual bool Open();
    void Close();
    // Counts again and refetches the window where it stood (opens when closed).
    virtual bool Requery();
    void Move(long rows, FetchType type);
    bool IsEOF() const { return m_bEOF; }
    long CountRows();
    void FetchWindow(long row);
    // The slot of an absolute row, fetching its window first when needed; -1 when the row lies
    // beyond the rows the table has now.
    int GetRowIndex(long row);
    // The slot of an absolute row as the window holds it now, without reading; -1 when it does not.
    int HeldIndex(long row) const;
    // Whether FetchWindow(row) would read (the window does not hold the rows around row).
    bool NeedsFetch(long row) const;
    // Forgets the fetched window (a read of it failed or was cut midway): the next look reads it.
    void DropWindow();
    // The list as read: its count and window, to be put back as they were after a read that moved
    // them for another use (a report), or that would have replaced them and was given up (a
    // search: its jump map, dropped, is built again with mapAgain).
    struct Window {
        long count = 0, first = 0, last = 0;
        bool eof = true;
        std::vector<RowValues> rows, read;
        std::vector<std::vector<SqlValue>> boundValues;
        std::vector<long long> boundKeys;
    };
    Window HeldWindow() const;
    void PutBack(Window window, bool mapAgain = false);
    // The value of a column for an absolute row (fetching its window): throws when no such row.
    FieldValue& At(long row, int column);
    // The slot arrays: Slot(0) is what AddRow writes.
    RowValues& Slot(int slot);
    int SlotsFilled() const { return static_cast<int>(m_rows.size()); }
    // Writes slot 0 as a new row (the database gives the key); does not requery.
    bool AddRow();
    // Writes the slot of an absolute row back to its row, by key; false when the table no longer
    // holds the row. The row of the edit begun last (BeginEdit) is merged column by column with
    // the row as stored now, each value taken in the form the save gives it (SavedForm): a column
    // the edit left as it began is not written, so it keeps what is stored as it is stored (another
    // workplace's change, a form the save would tidy); a column changed here is written; a column
    // every save clears (SaveRule::Cleared) is written while it holds something. A column changed on both
    // sides to different values throws CRowChanged, and nothing is written. The compare and the
    // write are one transaction that locks the row first, and the edit goes on from the row as
    // written.
    bool UpdateRow(long row);
    // An edit of an absolute row begins (its dialog opens): the row is read again by key into its
    // slot, and those values are what the edit began with. false when the table no longer holds
    // the row.
    bool BeginEdit(long row);
    // The edit ends (its dialog closed): later writes of the row are plain ones.
    void EndEdit() { m_edit.reset(); }
    // A page's save of the edit: `store` writes its dialog's values over the row as the edit
    // began, into the slot of the absolute row. `opened` is what `store` wrote over it before
    // the dialog ran (OpenedRow): a column that `store` writes just as it wrote it then, the user
    // left alone, and it keeps the value it began with, whatever form the dialog would give it
    // (a half filled period, a NULL beside 0, a date beside hours); UpdateRow then leaves it
    // as stored. A timestamp `store` writes otherwise is written by UpdateRow even when it differs
    // from the stored one only in what its SaveRule tidies (a window's day, a period day's time:
    // the server compares whole timestamps, so a half filled pair made whole is written whole).
    // A mark the edit clears (Cleared, EditMark) is written as the page says.
    // Without an edit begun, `store` writes into the slot as it is.
    RowValues OpenedRow(const std::function<void(RowValues&)>& store) const;
    void StoreEdit(long row, const std::function<void(RowValues&)>& store, const RowValues& opened);
    // The user saw the stored row of a CRowChanged and chose to write over it: the edit goes on
    // from the stored values of the columns changed on both sides.
    void RebaseEdit(const RowValues& stored, const std::vector<int>& columns);
    // The value a column of the row holds once this save has written it: the fix-up's NULL, the
    // cut and SaveRule (a text NULL is an empty text); a number in the form a number field shows
    // it, every decimal it has (DecimalPlaces), never rounded to its column's.
    FieldValue SavedForm(const RowValues& row, int column) const;
    // Deletes the row by its key (the grid's delete); the caller requeries.
    bool DeleteRow(long row);
    // Runs write (this recordset's AddRow, UpdateRow or DeleteRow), for a caller off the interface
    // thread while nothing else uses the recordset, with the page's connection swapped for one of
    // its own as the free WriteAside gives it. A failed or given up write wrote nothing (its
    // transaction is rolled back) and changed nothing here: the edit goes on from where it began.
    bool WriteAside(const std::function<bool(CGridRowset&)>& write, CWriteWait& wait);
    // Runs read (this recordset's reads: Open, Requery, Move, BeginEdit, a look-up), for a caller off
    // the interface thread while nothing else uses the recordset, with its statements on `own` in
    // place of the connection they go to now (ReadAside gives it).
    void ReadOn(ISqlDbLib& own, const std::function<void(CGridRowset&)>& read);
    // A page puts the user's values into a slot for its write (Slot(0) for a new row, StoreEdit
    // for an edit), yet the list is to show them only once the write has committed: each slot's
    // row as read is kept beside it. ShowingStored runs `show` (the grid taking the texts it shows
    // while the write runs) with every slot holding its row as read, then puts the user's values
    // back; DropUnstored puts every slot back to its row as read (a write that did not commit);
    // SetStored gives a slot the row as stored now (another workplace's change, shown to the user).
    // An update that commits makes its row as written the slot's row as read.
    void ShowingStored(const std::function<void()>& show);
    void DropUnstored();
    void SetStored(int slot, RowValues row);
    // The key of an absolute row as the window holds it, while that row is still in the table:
    // another workplace may have deleted it since the window was read. None when it is gone, or
    // when the position lies beyond the rows the table has now.
    std::optional<long long> StoredKey(long row);
    // Whether the table still holds the row with this key.
    bool HasKey(long long key);

    // Filters: the page's condition (from the filter dialog, UTF-8 values) and having part;
    // always true; no requery. The table's base filter is kept after the condition.
    bool SetFilter(const CSqlCondition& condition, const CSqlCondition& having = {});
    // The same with typed values (8-bit text).
    bool SetCondition(const SqlFragment& condition, const SqlFragment& having = {});
    void AddSort(std::string caption, std::string searchColumn, std::string orderBy);
    // Makes choice index current (search column LIKE m_strPattern, its order); returns its
    // caption. Throws std::out_of_range for an index outside the choices.
    std::string SelectSort(int index);

    // The filter the statements run with now: condition, base filter, having.
    SqlFragment CurrentFilter() const;
    // "SELECT <what> FROM <source> WHERE <the current filter>": the source's values (a join's
    // condition) bound before the filter's.
    SqlFragment SelectOverFilter(const std::string& what) const;
    // "SELECT COUNT(*) FROM <source> WHERE ..." with its parameters.
    virtual SqlFragment GetCountSQL() const;
    std::string GetDefaultSQL() const { return m_strSource; }
    ISqlDbLib& Database() { return *m_db; }
    const ISqlDialect& Dialect() const { return m_db->Dialect(); }

    // Export of the rows the recordset selects now, in its order (base: nothing). Failures of
    // the target throw CDBException; rows written before stay.
    virtual void ExportTable(IExportSink& target, IRowProgress* progress);
    // Import from a DBF table of the folder (base: nothing). false with error: the import
    // stopped there (rows written before stay, except where the table's import is atomic).
    virtual bool ImportTable(CDbfFolder& source, const std::string& table, IRowProgress* progress, int quantityMode,
                             std::string& error);

    // --- members the pages read and write
    SqlFragment m_strBaseFilter;    // kept by every filter of this table
    std::string m_strPattern = "%";  // the find dialog's LIKE pattern
    std::string m_strSource;         // table source (rendered), GetDefaultSQL
    std::string m_strSort;           // ORDER BY list (rendered); the key is appended
    int m_nSearchColumn = -1;
    long m_nRowCount = 0;
    long m_nFirstRow = 0;
    long m_nLastRow = 0;
    std::vector<std::string> m_arrCaption, m_arrSearchColumn, m_arrOrderBy;

    const std::vector<RowsetColumn>& Columns() const { return m_columns; }

    // Rows between two known positions of the jump map (default 256); 0: no map. A list of no
    // more than 8 strides gets no map: counting that many rows costs about a window.
    void SetPositionStride(int rows) { m_nPositionStride = rows > 0 ? rows : 0; }
    // Waits for the map being built; true when the map of the list as it stands is ready.
    bool WaitForPositions();
    // Milliseconds the last finished map build took, 0 before any.
    double PositionBuildMs() const { return m_positions ? m_positions->LastBuildMs() : 0; }

protected:
    // Derived constructors describe their columns; column 0 is the key.
    void SetColumns(std::vector<RowsetColumn> columns) { m_columns = std::move(columns); }
    void SetSaveRule(int column, SaveRule rule) { m_columns.at(column).save = rule; }
    // The table that writes go to (the source may be a join).
    void SetWriteTable(std::string table) { m_writeTable = std::move(table); }
    // The fix-up of one column of a slot before it is written.
    virtual FixUp FixUpColumn(int column, const RowValues& slot) const;
    // Parameters of '?' marks inside m_strSource (a join's condition), before the filter's.
    virtual std::vector<SqlValue> SourceParams() const { return {}; }
    // The base filter with its values as they are now (derived: a device chosen later).
    virtual SqlFragment BaseFilter() const { return m_strBaseFilter; }
    // Walks every row the recordset selects, block by block, from the first.
    template <class F>
    void ForEachRow(F&& f) {
        if (m_nRowCount <= 0) return;
        for (Move(0, FetchType::First); !m_bEOF; Move(1, FetchType::Next))
            for (const RowValues& row : m_rows) f(row);
    }

private:
    // One term of the ORDER BY list; kind says how its boundary value is compared.
    struct SortTerm {
        std::string expr;
        bool desc = false;
        bool known = false;  // the kind is known: the term can be seeked on
        bool nullable = true;
        bool length = false;  // the length of a column: few distinct values
        FieldKind kind = FieldKind::Text;
    };
    // A boundary row: its sort values (text as UTF-8, exact) and its key.
    struct Boundary {
        std::vector<SqlValue> values;
        long long key = 0;
    };
    struct Seek {
        const Boundary* from = nullptr;  // none: no seek condition
        bool inclusive = false;          // the boundary row itself is part of the result
    };

    // Parses m_strSort (again when it changed); false when it cannot be reversed.
    bool ParseOrder();
    // The order can be seeked on: parsed and every term's kind known.
    bool CanSeek();
    bool HasBoundaries() const { return !m_rows.empty() && m_bounds.size() == m_rows.size(); }
    // The ORDER BY list from the term at first on, the key last.
    std::string OrderBy(bool backward, size_t first = 0) const;
    std::string HiddenColumn(const SortTerm& t) const;
    std::string ValueMark(const SortTerm& t) const;
    SqlValue BoundaryValue(const SortTerm& t, const std::string& text) const;
    void AppendSeek(SqlFragment& out, const Boundary& b, bool inclusive, bool backward) const;
    // The terms and the key may be compared as one row value with the boundary's.
    bool RowValueSeek(const Boundary& b) const;
    // The seek is read in two steps, the rows sharing the boundary's first term, then those past it.
    bool SplitSeek(const Boundary& b) const;
    // Fetches up to limit rows in the order (backward: the reverse order, stored forwards),
    // skipping offset rows first.
    int FetchRows(Seek seek, bool backward, long offset, long limit);
    // " FROM <source> [WHERE <filter> [AND <seek>]]" with its parameters: the seek's, from
    // exactBegin to exactEnd, are bound as UTF-8.
    struct Statement {
        std::string sql;
        std::vector<SqlValue> params;
        size_t exactBegin = 0, exactEnd = 0;
    };
    Statement FromWhere(const SqlFragment& seekPart) const;
    // Runs it with its values bound; the cursor is left open.
    void Execute(const Statement& st);
    // The rows past a seek, counted up to cap.
    long CountSeek(const SqlFragment& seekPart, long cap);
    // The statement of the position map for the list as it stands; false when the list gets none.
    bool PositionQuery(CRowPositions::Query& query);
    // Starts the map of the list as it stands (or drops the old one when it gets none).
    void BuildPositions();
    // One window statement; appends its rows (in the order read) and their boundaries.
    void ReadRows(const SqlFragment& seekPart, const std::string& orderBy, bool seekable, long offset, long limit,
                  std::vector<RowValues>& rows, std::vector<Boundary>& bounds);
    // Places the window at an absolute start: seeking from a bordering row when allowed and one
    // exists, else by position (a window reaching the end read backwards); returns the rows
    // delivered.
    int FetchAt(long start, bool allowSeek);
    // The page's condition or the search, then the base filter (no having part).
    SqlFragment WhereFilter() const;
    std::string SelectList() const;
    std::string KeyRef() const;
    void ReadRow(RowValues& row);
    // The row with this key as the window would read it; none when the table does not hold it.
    std::optional<RowValues> ReadByKey(long long key);
    void PrepareWrite(const RowValues& slot, std::vector<int>& cols, std::vector<FixUp>& how) const;
    void AppendValue(std::string& sql, std::vector<SqlValue>& params, const FieldValue& v, const RowsetColumn& c,
                     FixUp how) const;
    void Run(const std::string& sql, const std::vector<SqlValue>& params);
    // The first column of the one row a COUNT statement gives.
    long long Count(const std::string& sql, const std::vector<SqlValue>& params);
    [[noreturn]] void Fail(const char* what) const;

    ISqlDbLib& m_pageDb;   // the manager's connection
    ISqlDbLib* m_db;       // where statements go: the page's, or WriteAside's own for its time
    std::vector<RowsetColumn> m_columns;
    std::string m_writeTable;
    SqlFragment m_condition;  // page condition or search (search: rebuilt with the pattern)
    SqlFragment m_having;
    std::vector<RowValues> m_rows;
    std::vector<RowValues> m_read;   // per fetched row, as read (or as written by a committed update)
    int m_wrote = -1;                // the slot the last update wrote, until its write commits
    std::vector<Boundary> m_bounds;  // per fetched row, while the order can be seeked on
    std::string m_parsedSort;
    bool m_parsed = false, m_orderOk = false;
    std::vector<SortTerm> m_terms;
    int m_nRowsetSize = kDefaultRowsetSize;
    int m_nPositionStride = 256;
    std::unique_ptr<CRowPositions> m_positions;
    // A timestamp the page's save changed (StoreEdit): compared as it is, not as SaveRule tidies it.
    bool PageStamp(int column) const;
    // The edit begun last: its row's key and the values it began with.
    struct Edit {
        long long key = 0;
        RowValues values;
        // The timestamps the page's save gave another value than when its dialog opened.
        std::vector<bool> stampsChanged;
    };
    std::optional<Edit> m_edit;
    bool m_bOpen = false;
    bool m_bEOF = true;
};

// Text helpers of the recordsets.
// "YYYY-MM-DD[ HH:MM:SS[.fff]]" as the drivers deliver a timestamp.
bool ParseSqlTimestamp(std::string_view text, SqlTimestamp& ts);
