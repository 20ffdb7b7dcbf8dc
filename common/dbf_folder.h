#pragma once
// A folder of DBF files worked on as tables: the file "<table>.dbf" of the folder is the table
// <table> (found without regard to case, as the files' first home did). Select, insert, update,
// delete and drop are typed operations: conditions are predicates over a row and values are
// typed, so nothing read from a file can change what an operation does.
// The folder's path is in its on-disk form (UTF-8); table and field names and texts in rows are
// 8-bit code page 1251.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/dbf_table.h"

// One record of a table, with access by field name (without regard to case).
class CDbfRow {
public:
    CDbfRow() = default;
    CDbfRow(std::shared_ptr<const std::vector<DbfField>> fields, std::vector<DbfValue> values,
            std::vector<std::string> texts = {}, uint32_t record = 0)
        : m_fields(std::move(fields)), m_values(std::move(values)), m_texts(std::move(texts)), m_record(record) {}

    // Index of the field, or -1.
    int Find(std::string_view name) const;
    // The value of a field; empty (NULL) when the table has no such field.
    const DbfValue& Get(std::string_view name) const;
    const DbfValue& At(size_t index) const;
    bool IsNull(std::string_view name) const;
    // A number field (or a text holding a number) as a number; 0 for NULL and anything else.
    double Number(std::string_view name) const;
    // A text field as it is stored (trailing blanks removed); empty for NULL and non-texts.
    std::string Text(std::string_view name) const;

    // A field as a text field would read it, whatever its type (a number field with its trailing
    // blanks; empty when the row was not read from a file): names a value that its type could
    // not take.
    const std::string& RawText(size_t index) const;
    // The number of the record in its file (from 0).
    uint32_t Record() const { return m_record; }

    // Takes the values and texts of record of the table of fields, handing back the row's
    // old ones (their buffers serve the next record of a scan).
    void Exchange(std::shared_ptr<const std::vector<DbfField>> fields, std::vector<DbfValue>& values,
                  std::vector<std::string>& texts, uint32_t record) {
        m_fields = std::move(fields);
        m_values.swap(values);
        m_texts.swap(texts);
        m_record = record;
    }

    const std::vector<DbfValue>& Values() const { return m_values; }
    std::vector<DbfValue>& Values() { return m_values; }
    const std::vector<DbfField>& Fields() const { return *m_fields; }

private:
    std::shared_ptr<const std::vector<DbfField>> m_fields;
    std::vector<DbfValue> m_values;
    std::vector<std::string> m_texts;
    uint32_t m_record = 0;
};

// Which rows an operation concerns; an empty filter takes every row.
using DbfFilter = std::function<bool(const CDbfRow&)>;

// A filter comparing one field with a value: numbers by value, texts exactly, dates and
// logicals by value; a NULL field equals only an empty value.
DbfFilter DbfFieldEquals(std::string field, DbfValue value);

// The order of a sorted select: NULL first, then by value.
bool DbfValueLess(const DbfValue& a, const DbfValue& b);

// A field set by an insert or update.
struct DbfAssign {
    std::string field;
    DbfValue value;
};

// The rows of one select, fetched one at a time. The table stays open while the cursor is.
class CDbfCursor {
public:
    bool IsOpen() const { return m_table.IsOpen(); }
    const std::vector<DbfField>& Fields() const { return m_table.Fields(); }
    // The table's file as it was when the select opened it.
    const DbfFileStamp& Stamp() const { return m_table.Stamp(); }
    // The next row; false at the end (error.state empty) or on a failure.
    bool Fetch(DbfError& error);
    const CDbfRow& Row() const { return m_row; }
    void Close();

private:
    friend class CDbfFolder;
    bool FetchScan(DbfError& error);

    CDbfTable m_table;
    DbfFilter m_where;
    uint32_t m_next = 0, m_count = 0;
    // A scan reads its records a block at a time: one read and one lock instead of one per record.
    std::string m_block;
    uint32_t m_blockFirst = 0, m_blockCount = 0;
    bool m_sorted = false;                     // rows were read and sorted at the select
    std::vector<CDbfRow> m_rows;
    CDbfRow m_row;
    // A scan's record being decoded (the row before's buffers).
    std::vector<DbfValue> m_values;
    std::vector<std::string> m_texts;
};

class CDbfFolder {
public:
    // defaultCodePage (866 or 1251) serves files whose language byte names neither.
    CDbfFolder(std::string folder, int defaultCodePage);

    const std::string& Folder() const { return m_folder; }
    bool Exists() const;
    // Its tables are appended to by other programs while they are read (CDbfTable::SetGrowing).
    void SetGrowing(bool growing) { m_growing = growing; }
    // The file of a table: an existing one whose name matches without regard to case, or the
    // path it gets. Empty for a name that is not a plain file name.
    std::string TablePath(std::string_view table) const;

    // An empty table with these fields, replacing an existing one. codePage 0 takes the folder's.
    bool CreateTable(std::string_view table, std::span<const DbfField> fields, int codePage, DbfError& error);
    // With unchanged given, only while the file is still the one of that stamp (CDbfTable::Remove).
    bool DropTable(std::string_view table, DbfError& error, const DbfFileStamp* unchanged = nullptr,
                   bool* changed = nullptr);
    // With overflowed given, numbers too wide for their fields are written as overflows and
    // listed there (CDbfTable::Append).
    bool Insert(std::string_view table, const std::vector<DbfAssign>& values, DbfError& error,
                std::vector<DbfOverflow>* overflowed = nullptr);
    // changed: the number of rows changed (rows the filter took).
    bool Update(std::string_view table, const DbfFilter& where, const std::vector<DbfAssign>& set, long& changed,
                DbfError& error);
    // Update of one record (CDbfRow::Record) under its lock alone: other programs may hold the
    // other records meanwhile. changed: 1 when the filter still took the record, else 0.
    bool UpdateRecord(std::string_view table, uint32_t record, const DbfFilter& where,
                      const std::vector<DbfAssign>& set, long& changed, DbfError& error);
    bool Delete(std::string_view table, const DbfFilter& where, long& deleted, DbfError& error);
    // SELECT COUNT(*): the number of rows not marked deleted that the filter takes.
    bool Count(std::string_view table, const DbfFilter& where, long& count, DbfError& error);
    // Rows not marked deleted that the filter takes, in file order, or ascending by orderBy
    // (NULLs first, equal keys in file order).
    bool Select(std::string_view table, const DbfFilter& where, std::string_view orderBy, CDbfCursor& cursor,
                DbfError& error);
    // The same for one record (CDbfRow::Record): the cursor gives it when the filter takes it.
    bool SelectRecord(std::string_view table, uint32_t record, const DbfFilter& where, CDbfCursor& cursor,
                      DbfError& error);

    // Opens the file of a table (TablePath).
    bool OpenTable(std::string_view table, bool writable, CDbfTable& out, DbfError& error) const;
    // Field indexes in t of the assignments; fails naming the first field t lacks.
    static bool MapFields(const CDbfTable& t, const std::vector<DbfAssign>& set, std::vector<int>& index,
                          DbfError& error);
    // A record of t's fields holding the assigned values (index: their MapFields), the rest empty.
    static std::vector<DbfValue> AssignedRecord(const CDbfTable& t, const std::vector<DbfAssign>& values,
                                                const std::vector<int>& index);

private:

    std::string m_folder;
    int m_codePage;
    bool m_growing = false;
};
