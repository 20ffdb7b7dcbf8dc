/*
 * Queries and changes the .dbf tables of one folder, addressed by table name and field name. Each
 * operation turns the name into a path, opens the table for itself and, where fields are assigned,
 * maps their names to positions before touching a record. Changes pass a callback to the table,
 * which hands it a record's values and deletion flag and learns from the result whether the record
 * was taken. Reads go through a cursor that Select or SelectRecord prepares: an unsorted one
 * decodes records while it is fetched, a sorted one holds its rows in memory. A false result from
 * a fetch means the end or a failure, and only the error state tells which.
 */
#include "common/dbf_folder.h"

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <tuple>

#include "common/format.h"
#include "common/strict_number.h"
#include "common/text.h"

namespace {

// Handed out by reference for missing fields and positions, so it has to live as long as the
// program and not inside a function's return value.
const DbfValue kNull;

// The name must be longer than the extension: ".dbf" alone counts as having none and becomes
// ".dbf.dbf" in TablePath.
bool EndsWithDbf(std::string_view name) {
    return name.size() > 4 && EqualsNoCase1251(name.substr(name.size() - 4), ".dbf");
}

// A table name names a file of the folder and nothing else.
bool PlainName(std::string_view name) {
    // A slash would lead out of the folder, and a zero byte would cut the path short once it is
    // passed on as a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Text counts as a number once its outer spaces are dropped, so " 12 " gives 12. Null, dates and
// text that ReadSum refuses give nothing, which callers can tell from a real 0.
std::optional<double> AsNumber(const DbfValue& v) {
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    if (auto* s = std::get_if<std::string>(&v)) {
        std::string_view t = *s;
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        double x = 0;
        if (ReadSum(t, x)) return x;
    }
    return std::nullopt;
}

// Null and zero-length text are the same to the filters; text made of spaces is not empty here.
bool IsEmpty(const DbfValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return true;
    auto* s = std::get_if<std::string>(&v);
    return s && s->empty();
}

}  // namespace

// Values of different types are ordered by their position in the variant, never converted, which
// keeps the order consistent for sorting. Text compares by its bytes, so letter case matters. Two
// nulls reach the final return and count as equal.
bool DbfValueLess(const DbfValue& a, const DbfValue& b) {
    if (a.index() != b.index()) return a.index() < b.index();
    if (auto* x = std::get_if<double>(&a)) return *x < std::get<double>(b);
    if (auto* x = std::get_if<std::string>(&a)) return *x < std::get<std::string>(b);
    if (auto* x = std::get_if<bool>(&a)) return *x < std::get<bool>(b);
    if (auto* x = std::get_if<DbfDate>(&a)) {
        const auto& y = std::get<DbfDate>(b);
        return std::tie(x->year, x->month, x->day) < std::tie(y.year, y.month, y.day);
    }
    return false;
}

// An exact spelling wins over an earlier field that differs only in letter case, because the
// second pass starts after the first has failed for all fields.
int CDbfRow::Find(std::string_view name) const {
    if (!m_fields) return -1;
    // Names as the caller spells them first: a scan asks for the same few fields of every row.
    for (size_t i = 0; i < m_fields->size(); ++i)
        if ((*m_fields)[i].name == name) return int(i);
    for (size_t i = 0; i < m_fields->size(); ++i)
        if (EqualsNoCase1251((*m_fields)[i].name, name)) return int(i);
    return -1;
}

const std::string& CDbfRow::RawText(size_t index) const {
    static const std::string none;
    return index < m_texts.size() ? m_texts[index] : none;
}

const DbfValue& CDbfRow::At(size_t index) const { return index < m_values.size() ? m_values[index] : kNull; }

// An unknown field name reads as null, not as an error, so IsNull is true and Number gives 0 for a
// misspelled name too.
const DbfValue& CDbfRow::Get(std::string_view name) const {
    int i = Find(name);
    return i < 0 ? kNull : At(size_t(i));
}

bool CDbfRow::IsNull(std::string_view name) const { return std::holds_alternative<std::monostate>(Get(name)); }

double CDbfRow::Number(std::string_view name) const { return AsNumber(Get(name)).value_or(0.0); }

// Only text values are returned; a number, date or logical value gives an empty string and is not
// formatted.
std::string CDbfRow::Text(std::string_view name) const {
    auto* s = std::get_if<std::string>(&Get(name));
    return s ? *s : std::string();
}

// The field name and value are kept inside the filter, so it may outlive the caller's arguments.
// Empty matches only empty. If either side is a number both are compared as numbers: text "12"
// equals 12.0, while text "abc" equals no number. Otherwise the types must match as well, so text
// "1" does not equal a logical true.
DbfFilter DbfFieldEquals(std::string field, DbfValue value) {
    return [field = std::move(field), value = std::move(value)](const CDbfRow& row) {
        const DbfValue& v = row.Get(field);
        if (IsEmpty(v) || IsEmpty(value)) return IsEmpty(v) && IsEmpty(value);
        if (std::holds_alternative<double>(v) || std::holds_alternative<double>(value)) {
            auto a = AsNumber(v), b = AsNumber(value);
            return a && b && *a == *b;
        }
        return v == value;
    };
}

void CDbfCursor::Close() {
    m_table.Close();
    m_where = nullptr;
    m_rows.clear();
    m_next = m_count = 0;
    m_block.clear();
    // A block count of 0 forces a fresh read; otherwise a reused cursor would decode the previous
    // table's bytes for the same record numbers.
    m_blockFirst = m_blockCount = 0;
    m_sorted = false;
    m_row = CDbfRow();
    m_values.clear();
    m_texts.clear();
}

bool CDbfCursor::Fetch(DbfError& error) {
    error = {};
    if (!IsOpen()) return false;
    if (!m_sorted) return FetchScan(error);
    if (m_next >= m_rows.size()) return false;
    // The row is moved out of the list, so a sorted cursor can be walked only once.
    m_row = std::move(m_rows[m_next++]);
    return true;
}

// Walks the records up to the count taken when the cursor was opened; records appended later are
// not visited. It leaves `error` alone on a normal end, so callers clear it beforehand.
bool CDbfCursor::FetchScan(DbfError& error) {
    constexpr size_t kBlockBytes = 64 * 1024;
    while (m_next < m_count) {
        bool deleted = false;
        // Advanced before the read, so a fetch repeated after a failure goes on with the following
        // record.
        const uint32_t record = m_next++;
        const size_t length = m_table.RecordLength();
        // The first test keeps the unsigned subtraction from wrapping. With records of 100 bytes a
        // block holds 65536 / 100 = 655 of them: record 0 loads 0 to 654, and record 655 loads the
        // next block. A record longer than the block size is still read, one at a time.
        if (record < m_blockFirst || record - m_blockFirst >= m_blockCount) {
            m_blockFirst = record;
            m_blockCount = std::min<uint32_t>(m_count - record, uint32_t(std::max<size_t>(1, kBlockBytes / length)));
            if (!m_table.ReadBlock(record, m_blockCount, m_block, error)) {
                // With the count at 0 this record is read singly below, and the next one tries a
                // block again. Only a failure that set an error state ends the scan.
                m_blockCount = 0;
                if (!error.state.empty()) return false;
            }
        }
        if (m_blockCount > 0) {
            const std::string_view raw(m_block.data() + size_t(record - m_blockFirst) * length, length);
            m_table.DecodeRecord(raw, m_values, deleted, &m_texts);
        } else if (!m_table.Read(record, m_values, deleted, error, &m_texts)) {   // a peer holds part of the block
            return false;
        }
        if (deleted) continue;
        if (m_where) {
            CDbfRow row(m_table.SharedFields(), std::move(m_values), std::move(m_texts), record);
            const bool taken = m_where(row);
            // The filter's row had taken over the buffers; they must come back before m_row
            // receives them below, and for a refused record they are reused by the next one.
            row.Exchange(nullptr, m_values, m_texts, 0);
            if (!taken) continue;
        }
        m_row.Exchange(m_table.SharedFields(), m_values, m_texts, record);
        return true;
    }
    return false;
}

// Any code page other than 866 becomes 1251. Trailing slashes are dropped, but a lone "/" stays,
// as it names the root folder.
CDbfFolder::CDbfFolder(std::string folder, int defaultCodePage)
    : m_folder(std::move(folder)), m_codePage(defaultCodePage == 866 ? 866 : 1251) {
    while (m_folder.size() > 1 && m_folder.back() == '/') m_folder.pop_back();
}

bool CDbfFolder::Exists() const {
    struct stat st {};
    return !m_folder.empty() && ::stat(m_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives an empty path for a refused name, which callers report as an error. When no file matches
// in any letter case the exact path is returned, so CreateTable can use it for a new file.
std::string CDbfFolder::TablePath(std::string_view table) const {
    if (!PlainName(table)) return {};
    std::string file(table);
    if (!EndsWithDbf(file)) file += ".dbf";
    const std::string exact = m_folder + "/" + Cp1251ToUtf8(file);
    struct stat st {};
    if (::stat(exact.c_str(), &st) == 0) return exact;
    // Outside programs may name the file in other letters ("COMMAND.DBF").
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(m_folder.c_str()), ::closedir);
    if (!dir) return exact;
    while (dirent* e = ::readdir(dir.get()))
        if (EqualsNoCase1251(Utf8ToCp1251(e->d_name), file)) return m_folder + "/" + e->d_name;
    return exact;
}

bool CDbfFolder::OpenTable(std::string_view table, bool writable, CDbfTable& out, DbfError& error) const {
    std::string path = TablePath(table);
    if (path.empty()) {
        error = {"42000", Format("Неверное имя таблицы '%.*s'", int(table.size()), table.data())};
        return false;
    }
    out.SetGrowing(m_growing);
    return out.Open(path, writable, m_codePage, error);
}

// Fills `index` so that index[i] is the position of set[i]. One unknown field fails the whole
// call, before any record is changed.
bool CDbfFolder::MapFields(const CDbfTable& t, const std::vector<DbfAssign>& set, std::vector<int>& index,
                           DbfError& error) {
    index.clear();
    for (const auto& a : set) {
        int i = t.FindField(a.field);
        if (i < 0) {
            error = {"42S22", Format("Поле '%s' не найдено", a.field.c_str())};
            return false;
        }
        index.push_back(i);
    }
    return true;
}

// Fields that are not assigned keep a default value; if a field is assigned twice, the later value
// wins.
std::vector<DbfValue> CDbfFolder::AssignedRecord(const CDbfTable& t, const std::vector<DbfAssign>& values,
                                                 const std::vector<int>& index) {
    std::vector<DbfValue> record(t.Fields().size());
    for (size_t i = 0; i < values.size(); ++i) record[size_t(index[i])] = values[i].value;
    return record;
}

bool CDbfFolder::CreateTable(std::string_view table, std::span<const DbfField> fields, int codePage,
                             DbfError& error) {
    std::string path = TablePath(table);
    if (path.empty()) {
        error = {"42000", Format("Неверное имя таблицы '%.*s'", int(table.size()), table.data())};
        return false;
    }
    return CDbfTable::Create(path, fields, DbfLanguageByte(codePage ? codePage : m_codePage), error);
}

bool CDbfFolder::DropTable(std::string_view table, DbfError& error, const DbfFileStamp* unchanged, bool* changed) {
    std::string path = TablePath(table);
    if (path.empty()) {
        error = {"42000", Format("Неверное имя таблицы '%.*s'", int(table.size()), table.data())};
        return false;
    }
    return CDbfTable::Remove(path, error, unchanged, changed);
}

bool CDbfFolder::Insert(std::string_view table, const std::vector<DbfAssign>& values, DbfError& error,
                        std::vector<DbfOverflow>* overflowed) {
    CDbfTable t;
    std::vector<int> index;
    if (!OpenTable(table, true, t, error) || !MapFields(t, values, index, error)) return false;
    return t.Append(AssignedRecord(t, values, index), error, overflowed);
}

namespace {

// The change of an update: the condition is checked on each record as it is under its lock, as
// another program may have changed it since anyone last read it.
CDbfTable::Change UpdateChange(const CDbfTable& t, const DbfFilter& where, const std::vector<DbfAssign>& set,
                               const std::vector<int>& index) {
    // Everything is captured by reference, so the result may be used only while the table and the
    // caller's arguments exist; the callers pass it straight into the modifying call.
    return [&t, &where, &set, &index](std::vector<DbfValue>& values, bool& deleted) {
        CDbfRow row(t.SharedFields(), std::move(values));
        const bool take = !deleted && (!where || where(row));
        // The values were moved into the row for the condition and go back even when the record is
        // not taken. Assignment comes after this, so the condition sees the old values.
        values = std::move(row.Values());
        if (take)
            for (size_t i = 0; i < set.size(); ++i) values[size_t(index[i])] = set[i].value;
        return take;
    };
}

}  // namespace

bool CDbfFolder::Update(std::string_view table, const DbfFilter& where, const std::vector<DbfAssign>& set,
                        long& changed, DbfError& error) {
    changed = 0;
    CDbfTable t;
    std::vector<int> index;
    if (!OpenTable(table, true, t, error) || !MapFields(t, set, index, error)) return false;
    return t.Modify(UpdateChange(t, where, set, index), changed, error);
}

// Success with `changed` at 0 means that the record was deleted or no longer meets the condition.
bool CDbfFolder::UpdateRecord(std::string_view table, uint32_t record, const DbfFilter& where,
                              const std::vector<DbfAssign>& set, long& changed, DbfError& error) {
    changed = 0;
    CDbfTable t;
    std::vector<int> index;
    if (!OpenTable(table, true, t, error) || !MapFields(t, set, index, error)) return false;
    bool took = false;
    if (!t.ModifyRecord(record, UpdateChange(t, where, set, index), took, error)) return false;
    changed = took ? 1 : 0;
    return true;
}

// Only the deletion flag is set and the field values stay as they are. Records already deleted are
// neither taken nor counted again.
bool CDbfFolder::Delete(std::string_view table, const DbfFilter& where, long& deleted, DbfError& error) {
    deleted = 0;
    CDbfTable t;
    if (!OpenTable(table, true, t, error)) return false;
    auto change = [&](std::vector<DbfValue>& values, bool& isDeleted) {
        CDbfRow row(t.SharedFields(), std::move(values));
        const bool take = !isDeleted && (!where || where(row));
        values = std::move(row.Values());
        if (take) isDeleted = true;
        return take;
    };
    return t.Modify(change, deleted, error);
}

bool CDbfFolder::Count(std::string_view table, const DbfFilter& where, long& count, DbfError& error) {
    count = 0;
    CDbfCursor cursor;
    if (!Select(table, where, {}, cursor, error)) return false;
    while (cursor.Fetch(error)) ++count;
    return error.state.empty();
}

// An unsorted cursor runs the filter during later fetches, so whatever the filter refers to must
// live until then. A sorted one has finished with it on return, at the cost of holding all
// matching rows in memory.
bool CDbfFolder::Select(std::string_view table, const DbfFilter& where, std::string_view orderBy,
                        CDbfCursor& cursor, DbfError& error) {
    cursor.Close();
    if (!OpenTable(table, false, cursor.m_table, error) || !cursor.m_table.RecordCount(cursor.m_count, error)) {
        cursor.Close();
        return false;
    }
    cursor.m_where = where;
    if (orderBy.empty()) return true;
    const int key = cursor.m_table.FindField(orderBy);
    if (key < 0) {
        error = {"42S22", Format("Поле '%.*s' не найдено", int(orderBy.size()), orderBy.data())};
        cursor.Close();
        return false;
    }
    // Sorted selects read their rows at once.
    std::vector<CDbfRow> rows;
    // FetchScan does not clear the error itself, so a state left by the caller would look like a
    // failed scan below.
    error = {};
    while (cursor.FetchScan(error)) rows.push_back(std::move(cursor.m_row));
    if (!error.state.empty()) {
        cursor.Close();
        return false;
    }
    // The stable sort keeps rows with equal keys in record order.
    std::stable_sort(rows.begin(), rows.end(), [key](const CDbfRow& a, const CDbfRow& b) {
        return DbfValueLess(a.At(size_t(key)), b.At(size_t(key)));
    });
    cursor.m_rows = std::move(rows);
    cursor.m_sorted = true;
    cursor.m_next = 0;
    return true;
}

bool CDbfFolder::SelectRecord(std::string_view table, uint32_t record, const DbfFilter& where, CDbfCursor& cursor,
                              DbfError& error) {
    cursor.Close();
    if (!OpenTable(table, false, cursor.m_table, error) || !cursor.m_table.RecordCount(cursor.m_count, error)) {
        cursor.Close();
        return false;
    }
    cursor.m_where = where;
    // Narrows the scan to one record: record 5 of 10 gives the range from 5 up to 6. Record 12 of
    // 10 gives 10 up to 10, so nothing is fetched; the largest record number wraps to a count of 0
    // and is empty too.
    cursor.m_next = std::min(record, cursor.m_count);
    cursor.m_count = std::min(cursor.m_count, record + 1);
    return true;
}
