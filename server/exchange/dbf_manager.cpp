/*
 * Gives row-by-row access to the DBF tables of one folder through a single cursor: Select or
 * SelectRecord opens it, Fetch steps it, and the GetData family reads the current row by column
 * number or name. Insert, Update and Delete go to the folder without that cursor. Failures of the
 * folder, the cursor and the value readers end in CheckError, which keeps the message, logs it
 * unless quiet and returns false, so a call can be joined to it with ||. Two free functions create
 * an empty table and set a file's language byte without a manager.
 */
#include "server/exchange/dbf_manager.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "platform/unique_fd.h"
#include "server/device/server_config.h"

namespace {

// Compared with the whole name in code page 1251, folders and ".dbf" included, so it counts
// characters and not the UTF-8 bytes that reach the system.
constexpr size_t kMaxFileName = 254;
constexpr off_t kLanguageByteOffset = 29;

// Both a missing configuration and the 0 of an unknown setting end up as 1251, so the folder is
// given one of two pages and never 0.
int FolderCodePage() { return ConfiguredDbfCodePage().value_or(1251) == 866 ? 866 : 1251; }

// Numbers take the field's own decimals: 2.5 in a field with two gives "2.50". An empty value
// matches none of the cases and gives an empty text.
std::string ValueText(const DbfField& field, const DbfValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* d = std::get_if<double>(&v)) return Format("%.*f", int(field.decimals), *d);
    if (auto* b = std::get_if<bool>(&v)) return *b ? "1" : "0";
    if (auto* dt = std::get_if<DbfDate>(&v)) return Format("%04d-%02d-%02d", dt->year, dt->month, dt->day);
    return {};
}

// The result points into the caller's bytes and lives no longer than they do. Only blanks go; tabs
// and zero bytes stay.
std::string_view TrimmedView(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

std::string Trimmed(std::string_view s) { return std::string(TrimmedView(s)); }

bool IsNumberField(const DbfField& field) { return field.type == 'N' || field.type == 'F'; }

// The name CreateDbfFile writes: the extension after the last folder separator becomes ".dbf".
std::string DbfFileName(const std::string& fileName) {
    const size_t slash = fileName.rfind('/');
    const size_t dot = fileName.rfind('.');
    // A dot inside a folder name is no extension: "/a.b/goods" becomes "/a.b/goods.dbf", and
    // "/a.b/goods.txt" gives the same name.
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExtension ? fileName.substr(0, dot) : fileName) + ".dbf";
}

}  // namespace

std::optional<int> ConfiguredDbfCodePage() {
    const CRegConfig* config = ServerConfig();
    if (!config) return std::nullopt;
    // The configuration takes "866" or "1251" and nothing else (CRegConfig::Problem).
    const std::string page = config->GetDBFCodePage();
    // Any other text gives 0, which is kept apart from nullopt: CreateDbfFile refuses to work
    // without a configuration but goes on with 0.
    return page == "866" ? 866 : page == "1251" ? 1251 : 0;
}

void ReplaceQuotes(std::string& text) {
    for (char& c : text)
        if (c == '\'') c = '"';
}

// The code page is asked for once, here, so a configuration loaded later does not change the page
// handed to this folder. On a missing folder m_connected stays false, and the table operations
// then return false at once with this message still in LastError.
CDBFManager::CDBFManager(const std::string& folder) : m_folder(Cp1251ToUtf8(folder), FolderCodePage()) {
    if (!m_folder.Exists()) {
        // No driver took part: the folder itself is the cause, and the line names it alone.
        m_lastError = std::string(CutTo(Format("Папка '%s' не найдена", folder.c_str()), kLastErrorSize - 1));
        m_lastLine = "[DBFManager] " + m_lastError;
        if (!m_quiet) WriteLog(m_lastLine);
        return;
    }
    m_connected = true;
}

// The log line is kept whole and also while quiet, so a caller that silenced the manager can log
// it itself; only LastError is shortened.
bool CDBFManager::CheckError(const DbfError& error) {
    m_lastLine = Format("[DBFManager] (ODBC %s: %s): %s", "error", error.state.c_str(), error.message.c_str());
    if (!m_quiet) WriteLog(m_lastLine);
    m_lastError = std::string(CutTo(error.message, kLastErrorSize - 1));
    return false;
}

bool CDBFManager::Select(const std::string& table, const DbfFilter& where, const std::string& orderBy) {
    if (!m_connected) return false;
    DbfError error;
    // Cached column numbers belong to the old cursor and go before the new select, even if that
    // select then fails.
    m_byName.clear();
    if (!m_folder.Select(table, where, orderBy, m_cursor, error)) return CheckError(error);
    // Only the first select of a table records its stamp. If another program replaces the file and
    // it is selected again, the old stamp stays, so DropTable given this stamp leaves the newer
    // file in place.
    if (!ReadStamp(table)) m_read.emplace_back(table, m_cursor.Stamp());
    return true;
}

bool CDBFManager::SelectRecord(const std::string& table, uint32_t record, const DbfFilter& where) {
    if (!m_connected) return false;
    DbfError error;
    m_byName.clear();
    return m_folder.SelectRecord(table, record, where, m_cursor, error) || CheckError(error);
}

bool CDBFManager::Refresh(CDbfWatch& watch, const std::string& table) {
    if (!m_connected) return false;
    DbfError error;
    return watch.Refresh(m_folder, table, error) || CheckError(error);
}

// Table names are compared byte by byte, so the same spelling must be used as in Select.
std::optional<DbfFileStamp> CDBFManager::ReadStamp(const std::string& table) const {
    for (const auto& [name, stamp] : m_read)
        if (name == table) return stamp;
    return std::nullopt;
}

bool CDBFManager::Fetch() {
    DbfError error;
    m_fetchFailed = false;
    if (m_cursor.Fetch(error)) return true;
    // The cursor returns false both at the end of the rows and on an error; a filled state is what
    // marks the error.
    m_fetchFailed = !error.state.empty();
    if (m_fetchFailed) CheckError(error);
    return false;
}

// With no open cursor the reference is to a shared empty list, so FindColumn answers 0 and callers
// can test empty() without asking about the cursor first.
const std::vector<DbfField>& CDBFManager::Columns() const {
    static const std::vector<DbfField> none;
    return m_cursor.IsOpen() ? m_cursor.Fields() : none;
}

int CDBFManager::FindColumn(const std::string& name) const {
    const std::string wanted = Upper1251(name);
    const auto& columns = Columns();
    for (size_t i = 0; i < columns.size(); ++i)
        if (Upper1251(columns[i].name) == wanted) return int(i) + 1;
    return 0;
}

// The gate of the GetData reads: it wants an open cursor, a column from 1 to the field count and a
// fetched row. The pointer it hands out leads into the current row and must be used before the
// next Fetch.
bool CDBFManager::ColumnValue(int column, const DbfValue*& value) {
    if (!m_cursor.IsOpen() || column < 1 || size_t(column) > m_cursor.Fields().size() ||
        m_cursor.Row().Values().empty())
        return CheckError({"07009", Format("Неверный номер столбца %d", column)});
    value = &m_cursor.Row().At(size_t(column - 1));
    return true;
}

// Needs a fetched row and a column no higher than the field count. Column 0, which FindColumn
// gives for an unknown name, answers false.
bool CDBFManager::IsNull(int column) const {
    return column >= 1 && std::holds_alternative<std::monostate>(m_cursor.Row().At(size_t(column - 1)));
}

bool CDBFManager::GetData(int column, std::string& out, size_t size) {
    out.clear();
    const DbfValue* v = nullptr;
    if (!ColumnValue(column, v)) return false;
    if (auto* s = std::get_if<std::string>(v)) {
        // The cut comes before the trim, so leading blanks use up room: "  abcdef" with size 5 is
        // cut to "  ab" and comes out as "ab".
        out.assign(TrimmedView(CutTo(*s, size ? size - 1 : 0)));
    } else {
        const std::string text = ValueText(m_cursor.Fields()[size_t(column - 1)], *v);
        out.assign(TrimmedView(CutTo(text, size ? size - 1 : 0)));
    }
    // Callers may put what they read between single quotes.
    ReplaceQuotes(out);
    return true;
}

std::string CDBFManager::ColumnText(int column) const {
    const std::string& raw = m_cursor.Row().RawText(size_t(column - 1));
    if (!raw.empty()) return Trimmed(raw);
    return ValueText(m_cursor.Fields()[size_t(column - 1)], m_cursor.Row().At(size_t(column - 1)));
}

// The column is not checked again, so ColumnValue must have passed first. A number field goes by
// its raw bytes even when it decoded as empty: letters in it reach the strict reader and fail
// there, instead of passing as 0.
std::string CDBFManager::NumberText(int column) const {
    const DbfField& field = m_cursor.Fields()[size_t(column - 1)];
    const DbfValue& value = m_cursor.Row().At(size_t(column - 1));
    if (auto* s = std::get_if<std::string>(&value)) return *s;
    if (IsNumberField(field)) {
        const std::string& raw = m_cursor.Row().RawText(size_t(column - 1));
        return raw.empty() ? ValueText(field, value) : std::string(DbfNumberText(raw));
    }
    // A date is no number; the other types' empty values (the logical '?') are none.
    return std::holds_alternative<DbfDate>(value) ? ColumnText(column) : std::string();
}

// The reader gets no output argument: its lambda has captured the caller's own out, the same
// variable this method sets to 0. It is called only for a non-empty text, so a blank field
// succeeds with 0.
template <typename Read>
bool CDBFManager::ReadNumber(int column, double& out, Read read) {
    out = 0;
    const DbfValue* v = nullptr;
    if (!ColumnValue(column, v)) return false;
    if (auto* b = std::get_if<bool>(v)) {
        out = *b ? 1 : 0;
        return true;
    }
    // Read from the text even where the field decoded: the decimals it was written with count.
    const std::string text = NumberText(column);
    if (text.empty()) return true;
    DbfError e;
    return read(m_cursor.Fields()[size_t(column - 1)], text, e) || CheckError(e);
}

bool CDBFManager::GetData(int column, double& out) {
    return ReadNumber(column, out, [&out](const DbfField& f, const std::string& text, DbfError& e) {
        return DbfReadSum(f, text, out, e);
    });
}

bool CDBFManager::GetSum(int column, int scale, double highest, double& out) {
    return ReadNumber(column, out, [&](const DbfField& f, const std::string& text, DbfError& e) {
        return DbfReadColumnSum(f, text, scale, highest, out, e);
    });
}

// The value is gathered in n and copied to out last, so a failed read leaves 0. A logical skips
// the range check, being 1 or 0.
bool CDBFManager::GetData(int column, long& out, long lowest, long highest) {
    out = 0;
    const DbfValue* v = nullptr;
    if (!ColumnValue(column, v)) return false;
    long long n = 0;
    if (auto* b = std::get_if<bool>(v)) {
        n = *b ? 1 : 0;
    } else {
        const std::string text = NumberText(column);
        if (text.empty()) return true;
        DbfError e;
        if (!DbfReadWhole(m_cursor.Fields()[size_t(column - 1)], text, lowest, highest, n, e)) return CheckError(e);
    }
    out = long(n);
    return true;
}

bool CDBFManager::GetData(int column, DbfDate& out) {
    out = {};
    const DbfValue* v = nullptr;
    if (!ColumnValue(column, v)) return false;
    if (auto* d = std::get_if<DbfDate>(v)) {
        out = *d;
        return true;
    }
    // What the field holds as written: a D field whose bytes are no date decodes as empty, and
    // taken so it would store no date at all (a period discount given every day).
    const DbfField& field = m_cursor.Fields()[size_t(column - 1)];
    // A text field gives its decoded text, any other type its raw bytes. A blank field leaves date
    // unset, so out stays 0-0-0 and the read succeeds.
    const std::string* text = std::get_if<std::string>(v);
    std::optional<DbfDate> date;
    DbfError e;
    if (!DbfReadDate(field, text ? *text : m_cursor.Row().RawText(size_t(column - 1)), date, e)) return CheckError(e);
    if (date) out = *date;
    return true;
}

// A name that was not found is cached too, as 0, so a file lacking a column is not searched again
// on each row.
bool CDBFManager::ByName(const std::string& name, int& column) {
    for (const auto& [known, at] : m_byName)
        if (known == name) {
            column = at;
            return column != 0;
        }
    column = FindColumn(name);
    m_byName.emplace_back(name, column);
    return column != 0;
}

// A missing column returns false without setting LastError, unlike a value that could not be read.
bool CDBFManager::GetDataByName(const std::string& name, std::string& out, size_t size) {
    int column = 0;
    if (!ByName(name, column)) {
        out.clear();
        return false;
    }
    return GetData(column, out, size);
}

bool CDBFManager::GetDataByName(const std::string& name, long& out, long lowest, long highest) {
    int column = 0;
    out = 0;
    return ByName(name, column) && GetData(column, out, lowest, highest);
}

bool CDBFManager::GetDataByName(const std::string& name, double& out) {
    int column = 0;
    out = 0;
    return ByName(name, column) && GetData(column, out);
}

bool CDBFManager::GetDataByName(const std::string& name, DbfDate& out) {
    int column = 0;
    out = {};
    return ByName(name, column) && GetData(column, out);
}

void CDBFManager::CloseCursor() {
    m_cursor.Close();
    m_byName.clear();
}

bool CDBFManager::Insert(const std::string& table, const std::vector<DbfAssign>& values,
                         std::vector<DbfOverflow>* overflowed) {
    if (!m_connected) return false;
    DbfError error;
    return m_folder.Insert(table, values, error, overflowed) || CheckError(error);
}

// The changed count is written after a failure as well, but not when the folder is unconnected:
// then the caller's variable keeps its old value.
bool CDBFManager::Update(const std::string& table, const DbfFilter& where, const std::vector<DbfAssign>& set,
                         long* changed) {
    if (!m_connected) return false;
    DbfError error;
    long n = 0;
    const bool ok = m_folder.Update(table, where, set, n, error) || CheckError(error);
    if (changed) *changed = n;
    return ok;
}

bool CDBFManager::UpdateRecord(const std::string& table, uint32_t record, const DbfFilter& where,
                               const std::vector<DbfAssign>& set, long* changed) {
    if (!m_connected) return false;
    DbfError error;
    long n = 0;
    const bool ok = m_folder.UpdateRecord(table, record, where, set, n, error) || CheckError(error);
    if (changed) *changed = n;
    return ok;
}

bool CDBFManager::Delete(const std::string& table, const DbfFilter& where, long* deleted) {
    if (!m_connected) return false;
    DbfError error;
    long n = 0;
    const bool ok = m_folder.Delete(table, where, n, error) || CheckError(error);
    if (deleted) *deleted = n;
    return ok;
}

bool CDBFManager::DropTable(const std::string& table, const DbfFileStamp* unchanged, bool* changed) {
    if (!m_connected) return false;
    DbfError error;
    return m_folder.DropTable(table, error, unchanged, changed) || CheckError(error);
}

bool CreateDbfFile(const std::string& fileName, std::span<DbfField> fields, int codePage, bool onlyNew) {
    const std::optional<int> configured = ConfiguredDbfCodePage();
    if (!configured || fileName.empty() || fields.empty()) return false;
    // Done in the caller's list before anything can fail, so the names there are upper-cased even
    // when no file is made.
    for (auto& f : fields) f.name = Upper1251(f.name);
    const std::string name = DbfFileName(fileName);
    DbfError error;
    if (name.size() > kMaxFileName) {
        // Set by hand so that a name too long is logged below like an error of the system.
        error.systemError = ENAMETOOLONG;
    } else if (CDbfTable::Create(Cp1251ToUtf8(name), fields, DbfLanguageByte(codePage ? codePage : *configured),
                                 error, onlyNew)) {
        return true;
    }
    // The name taken is the caller's to judge (another program made the file first).
    if (onlyNew && error.systemError == EEXIST) return false;
    LogPrint("[DBFManager] Ошибка создание файла \"%s\".", fileName.c_str());
    if (error.systemError)
        WriteLogSystemError(error.systemError);
    else
        WriteLog(error.message);
    return false;
}

void SetDbfCodePage(const std::string& fileName, int codePage) {
    bool notRegular = false;
    UniqueFd fd = OpenDbfFile(Cp1251ToUtf8(fileName), O_RDWR, notRegular);
    if (!fd.Valid()) return;
    // Opened without sharing: a file that another program works on is left alone.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    unsigned char byte = 0;
    if (::fcntl(fd.Get(), F_OFD_SETLK, &whole) != 0 || ::pread(fd.Get(), &byte, 1, kLanguageByteOffset) != 1)
        return;
    // A byte already set stays unless -1 asks to clear it: with 866, a 0 is replaced and anything
    // else is kept.
    if (byte != 0 && codePage != -1) return;
    byte = codePage == -1 ? 0 : DbfLanguageByte(codePage);
    // pread does not move the file position, so it must be set before write.
    if (::lseek(fd.Get(), kLanguageByteOffset, SEEK_SET) != kLanguageByteOffset) {
        LogPrint("Ошибка установки указателя в файле '%s'", fileName.c_str());
        return;
    }
    if (::write(fd.Get(), &byte, 1) != 1) return;   // SetDbfCodePage reports nothing
}
