/*
 * Carries out the numbered commands that move rows between a DBF data file and the SQL database.
 * Run picks a method by number; a load works inside InTransaction, opens the file with OpenData,
 * steps it with Next and reads fields with Text, Sum, Whole and Date. A value it cannot use sets
 * m_badValue: Sql and Run then refuse to execute, Next ends the file as failed, and the
 * transaction is rolled back. Exports fill a working file through ExportQuery, and PlaceExport
 * moves it to the data file's path only once it is complete. The reason of a failure is left in
 * m_info.
 */
#include "server/exchange/dbf_table_command.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "common/exchange_fields.h"
#include "common/fault_point.h"
#include "common/format.h"
#include "common/shutdown.h"
#include "common/strict_number.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/exchange/dbf_manager.h"
#include "server/exchange/working_file.h"
#include "server/sql/server_sql_flags.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_render.h"
#include "common/money.h"
#include "sql/schema.h"
#include "sql/sql_prepared.h"

namespace {

constexpr size_t kInfoTextSize = 1024;
constexpr size_t kWholeText = 255;   // more than any field holds
// Passed to LogPrint as the format with the code as its one argument, so each text must keep
// exactly one %s.
const char* const kGoodsTwice = "[DBFManager] Ошибка. Обнаружено более 1 записи на код товара \"%s\".";
const char* const kClientTwice = "[DBFManager] Ошибка. Обнаружено более 1 записи на код клиента \"%s\".";

// One row of a database query, column by column (from 1). Each column is read once (a driver
// hands a column's data only once per row) and kept for further looks.
class SqlRow {
public:
    // The cache knows nothing of Fetch, so an object serves one row only; ExportQuery makes a new
    // one after each fetch.
    explicit SqlRow(ISqlDbLib& db) : m_db(db) {}
    std::string Text(int column) { return Raw(column).value_or(std::string()); }
    bool IsNull(int column) { return !Raw(column); }
    // NULL and text that is no number both read as 0. Where NULL matters, ask IsNull as well, as
    // ExportGoods does for the discount.
    double Number(int column) {
        const std::optional<std::string>& s = Raw(column);
        return s ? std::strtod(s->c_str(), nullptr) : 0;
    }
    // A date and time column; false for NULL or what is no date.
    bool Time(int column, SysTime& out) {
        out = {};
        const std::optional<std::string>& s = Raw(column);
        unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
        // Three numbers are enough, so "2024-03-05" without a time is accepted and its time parts
        // are 0.
        if (!s || std::sscanf(s->c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &sec) < 3) return false;
        out.year = uint16_t(y), out.month = uint16_t(mo), out.day = uint16_t(d);
        out.hour = uint16_t(h), out.minute = uint16_t(mi), out.second = uint16_t(sec);
        // Checks the numbers as read, not the 16-bit copies, in which a year too large could have
        // wrapped into a plausible one.
        return IsCalendarDate(y, mo, d);
    }
    DbfValue Date(int column) {
        SysTime t;
        if (!Time(column, t)) return std::monostate{};
        return DbfDate{t.year, t.month, t.day};
    }
    std::string TimeOfDay(int column) {
        SysTime t;
        // The result is ignored on purpose of the return type: there is no empty answer here, so a
        // NULL column prints the time of an empty SysTime.
        Time(column, t);
        return Format("%02u:%02u:%02u", unsigned(t.hour), unsigned(t.minute), unsigned(t.second));
    }

private:
    // A column that GetText does not deliver is remembered as nullopt, which is what IsNull
    // reports. References into a std::map survive later inserts, so the one returned stays good
    // while further columns are read.
    const std::optional<std::string>& Raw(int column) {
        auto found = m_columns.find(column);
        if (found != m_columns.end()) return found->second;
        std::string s;
        std::optional<std::string> value;
        if (m_db.GetText(column, s)) value = std::move(s);
        return m_columns.emplace(column, std::move(value)).first->second;
    }

    ISqlDbLib& m_db;
    std::map<int, std::optional<std::string>> m_columns;
};

DbfAssign Put(const char* field, DbfValue value) { return {field, std::move(value)}; }

using Kind = CSqlPrepared::Kind;

// A number as the statement texts gave it: with this many decimals ("%.*f").
double Rounded(double value, int decimals) {
    // A whole number prints and reads back as itself.
    if (value == std::trunc(value) && std::fabs(value) < 1e15) return value;
    // The largest double has 309 digits before the point, so 400 characters hold it together with
    // the few decimals used here. If the text did not fit, the value would be returned unrounded.
    char text[400];
    // Rounds by way of decimal text, and to_chars does not depend on the locale:
    // 0.30000000000000004 with 2 decimals is written "0.30" and read back as 0.3.
    auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (written.ec != std::errc()) return value;
    double back = value;
    std::from_chars(text, written.ptr, back);
    return back;
}

// The values of a load's statements, NULL where the texts wrote NULL.
void PutText(CSqlPrepared& s, const std::string& text) { s.Text(SqlValue(text)); }
// Tested after SqlValue, so a text that it leaves empty is bound as NULL too.
void PutTextOrNull(CSqlPrepared& s, const std::string& text) {
    if (SqlValue(text).empty()) s.Null(Kind::Text);
    else s.Text(SqlValue(text));
}
// The test for 0 comes before the rounding: 0.001 with 2 decimals is bound as 0 and not as NULL.
void PutNumberOrNull(CSqlPrepared& s, double value, int decimals) {
    if (value == 0) s.Null(Kind::Double);
    else s.Double(Rounded(value, decimals));
}
void PutWholeOrNull(CSqlPrepared& s, long value) {
    if (value == 0) s.Null(Kind::Int);
    else s.Int(value);
}
void PutTimeOrNull(CSqlPrepared& s, std::optional<SysTime> t) {
    // A time that is absent and one that NormaliseSqlDate refuses are both bound as NULL; neither
    // fails the row.
    if (!t || !NormaliseSqlDate(*t, true)) {
        s.Null(Kind::Timestamp);
        return;
    }
    // "YYYY-MM-DD hh:mm:ss" without a format call: the loads write one for each row.
    char text[] = "0000-00-00 00:00:00";
    // Fills the digits from the right: put(5, 3, 2) writes '3' at 6 and '0' at 5. Digits beyond
    // the width are dropped, so the separators are never overwritten.
    auto put = [&text](size_t at, unsigned value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + size_t(i)] = char('0' + value % 10);
    };
    put(0, t->year, 4), put(5, t->month, 2), put(8, t->day, 2), put(11, t->hour, 2), put(14, t->minute, 2);
    put(17, t->second, 2);
    s.Timestamp(std::string_view(text, 19));
}

std::string Unquoted(std::string text) {
    ReplaceQuotes(text);
    return text;
}

// The statements of the history export that choose rows by the flag column. SQL Server takes the
// joined table in FROM; the others name only the source (and the target's columns unqualified).
std::string UpdateHistoryFlag(const ISqlDialect& d, const char* flag) {
    // The text ends without WHERE. Callers must add the join of history to equipment and the
    // server's number, or the rows of the other servers would be flagged as well.
    if (d.Backend() == SqlBackend::SqlServer)
        return Format("UPDATE history SET history.flag = '%s' FROM history, equipment", flag);
    return Format("UPDATE history SET flag = '%s' FROM equipment", flag);
}

// A format with one %d for the server. The IS NULL halves are needed because comparing NULL with a
// value is not true in SQL, so rows never flagged would be left out. A row still carrying '+' or
// '-' in flag is chosen again; only '*' there rules it out.
const char* const kChosenConditions =
    " WHERE (history.sFlag NOT IN ('*','+') OR history.sFlag IS NULL)"
    " AND (history.flag != '*' OR history.flag IS NULL)"
    " AND history.eqId = equipment.eqId AND equipment.serverId = %d";

}  // namespace

// Whether goods are told apart by plu alone or by plu and sectionId is read once here, so that one
// command cannot mix the two.
CDBFTableCommand::CDBFTableCommand(CDBFManager& data, const DbfDataFile& file, CSqlManager& sql, long eqId,
                                   int serverId)
    : m_data(data), m_file(file), m_sql(sql), m_eqId(eqId), m_serverId(serverId),
      m_sections(GetServerSqlFlags().enableSection) {}

// A path still set means that the working file was not put in place: PlaceExport clears it on
// success. So an export that breaks off anywhere leaves no file behind.
CDBFTableCommand::~CDBFTableCommand() {
    if (m_exportPath.empty()) return;
    m_export.Close();
    ::unlink(m_exportPath.c_str());
}

// Lists the same numbers as the cases of Run. A new command belongs in both, because Run answers
// true for a number it does not know and does nothing.
bool CDBFTableCommand::IsTableCommand(long c) {
    switch (c) {
    case 10: case 11: case 12: case 14: case 15: case 20: case 21: case 22: case 30: case 31: case 34: case 35:
    case 40: case 44: case 45: case 50: case 60: case 61: case 70: case 75: case 85: case 89:
        return true;
    default:
        return false;
    }
}

// Commands 21 and 22 read a data file but are not here, since ExportHistory drops it itself before
// it builds the export. The list also names numbers that Run does not handle, such as 80 to 82.
bool CDBFTableCommand::DeletesDataFile(long c) {
    switch (c) {
    case 10: case 11: case 12: case 14: case 15: case 30: case 50: case 60: case 80: case 81: case 82: case 86:
    case 87: case 88: case 100: case 105: case 200:
        return true;
    default:
        return false;
    }
}

// Even the one-statement deletes go through InTransaction, so that m_recordHook is committed
// together with them. Exports 40 to 89 change no table and run outside it, so they never call the
// hook.
bool CDBFTableCommand::Run(long c) {
    switch (c) {
    case 10: return InTransaction([&] { return LoadGoods(true); });
    case 11: return InTransaction([&] { return LoadGoods(false); });
    case 12: return InTransaction([&] { return LoadInfoTexts(); });
    case 14: return InTransaction([&] { return LoadDiscounts(); });
    case 15: return InTransaction([&] { return LoadClientDiscounts(); });
    case 20: case 21: case 22: return ExportHistory(c);
    case 30: return InTransaction([&] { return DeleteGoods(); });
    case 31: return InTransaction([&] { return Sql("DELETE FROM plu"); });
    case 34: return InTransaction([&] { return Sql("DELETE FROM discounts"); });
    case 35: return InTransaction([&] { return Sql("DELETE FROM clientDiscount"); });
    case 40: return ExportGoods();
    case 44: return ExportDiscounts();
    case 45: return ExportClientDiscounts();
    case 50: return InTransaction([&] { return LoadClients(); });
    case 60: return InTransaction([&] { return DeleteClients(); });
    case 61: return InTransaction([&] { return Sql("DELETE FROM client"); });
    case 70: return ExportClients();
    case 75: return ExportEvents();
    case 85: return ExportGoodsList();
    case 89: return ExportClientList();
    default: return true;
    }
}

// ---- values -----------------------------------------------------------------------------------

std::string CDBFTableCommand::TextOrNull(const std::string& text) {
    return text.empty() ? "NULL" : SqlQuote(text);
}

std::string CDBFTableCommand::NumberOrNull(double value, int decimals) {
    return value == 0 ? "NULL" : Format("%.*f", decimals, value);
}

std::string CDBFTableCommand::WholeOrNull(long value) { return value == 0 ? "NULL" : Format("%ld", value); }

// A blank date field reads as 0-0-0 and so counts as no date, like any year before 1901. With
// endOfDay the last day is covered whole: 2024-03-05 becomes 2024-03-05 23:59:59.
std::optional<SysTime> CDBFTableCommand::DateValue(const DbfDate& date, bool endOfDay) {
    if (date.year < 1901) return std::nullopt;
    SysTime t;
    t.year = uint16_t(date.year), t.month = uint16_t(date.month), t.day = uint16_t(date.day);
    if (endOfDay) t.hour = 23, t.minute = 59, t.second = 59;
    return t;
}

// Times of day are stored as timestamps on one fixed day, so only the time differs between them:
// "08:30" becomes 2000-01-01 08:30:00.
std::optional<SysTime> CDBFTableCommand::TimeValue(const std::string& text) {
    int hour = 0, minute = 0, second = 0;
    if (!ReadTimeOfDay(text, hour, minute, second)) return std::nullopt;
    SysTime t;
    t.year = 2000, t.month = 1, t.day = 1;
    t.hour = uint16_t(hour), t.minute = uint16_t(minute), t.second = uint16_t(second);
    return t;
}

// The word NULL suits a VALUES list, as in StoreLabelRows. In a comparison it would match no row,
// which is why ExportHistory looks at the year before it adds a date condition.
std::string CDBFTableCommand::DateLiteral(const ISqlDialect& d, const DbfDate& date, bool endOfDay) {
    std::optional<SysTime> t = DateValue(date, endOfDay);
    return t ? SqlTimestamp(d, *t) : "NULL";
}

std::string CDBFTableCommand::TimeLiteral(const ISqlDialect& d, const std::string& text) {
    std::optional<SysTime> t = TimeValue(text);
    return t ? SqlTimestamp(d, *t) : std::string();
}

// ---- data file and statements -----------------------------------------------------------------

bool CDBFTableCommand::Dbf(bool ok) {
    // m_info is what the command reports, so the manager's message has to be copied at once,
    // before another failure replaces it.
    if (!ok) m_info = m_data.LastError();
    return ok;
}

// Runs body between begin and commit, and body must set m_info itself when it returns false. With
// last true, m_recordHook runs in the same transaction, so its record and the command's rows are
// stored together or not at all. Steps that are followed by more work pass false, and the hook is
// left for later.
template <typename Body>
bool CDBFTableCommand::InTransaction(Body body, bool last) {
    // Rolled back also when body throws: the connection outlives this command.
    struct Open {
        CSqlManager& sql;
        bool open;
        ~Open() {
            if (open) sql.Rollback();
        }
    } txn{m_sql, m_sql.BeginTransaction()};
    if (!txn.open) {
        m_info = LastSqlError();
        return false;
    }
    if (!body()) return false;
    const bool record = last && m_recordHook;
    if (record && !m_recordHook()) {
        m_info = LastSqlError();
        return false;
    }
    // Cleared before Commit because a failed commit is rolled back by hand below, after its error
    // text has been taken; the destructor must not do it a second time.
    txn.open = false;
    if (m_sql.Commit()) {
        // Set only after the commit has succeeded, so it never claims a record that was rolled
        // back.
        m_recorded = record;
        if (last) FaultPoint("cmdfile.commit");
        return true;
    }
    m_info = LastSqlError();
    m_sql.Rollback();
    return false;
}

// Puts back the former setting instead of simply switching logging on, so a caller that was
// already quiet stays quiet.
template <typename Read>
bool CDBFTableCommand::Quietly(Read read) {
    const bool quiet = m_data.Quiet();
    m_data.SetQuiet(true);
    const bool ok = read();
    m_data.SetQuiet(quiet);
    return ok;
}

// Must directly follow the failed read, whose message it takes from the manager. Only the first
// bad value is reported; later ones leave m_info as it is.
void CDBFTableCommand::BadValue(const char* name) {
    if (m_badValue || m_data.FindColumn(name) == 0) return;   // a missing column reads as empty
    m_badValue = true;
    m_info = Format("Запись %ld: %s", m_record, m_data.LastError().c_str());
}

bool CDBFTableCommand::OpenData() {
    // Row number and column positions belong to one opening of the file; the next table may have
    // its fields in another order.
    m_record = 0;
    m_columns.clear();
    // A data file that is not there or does not read as a table is refused as a bad value is.
    // (Quietly: the refusal is logged once, with the command's row.)
    if (!Dbf(Quietly([&] { return m_data.Select(m_file.table); }))) {
        m_unreadable = true;
        return false;
    }
    // From here on the load reads this file whatever another program puts in its place.
    FaultPoint("cmdfile.opened");
    return true;
}

// Searches by address first and then by text, for equal names kept at different addresses. The
// first pass compares the text too, since an address alone may have been reused for another name.
// A name that is not in the file is added with column 0, so it is looked up just once.
CDBFTableCommand::KnownColumn& CDBFTableCommand::Known(const char* name) {
    // The names are mostly the same literals row after row: their address finds them first.
    for (KnownColumn& k : m_columns)
        if (k.at == name && k.name == name) return k;
    for (KnownColumn& k : m_columns)
        if (k.name == name) return k;
    m_columns.push_back({name, name, m_data.FindColumn(name)});
    return m_columns.back();
}

int CDBFTableCommand::Column(const char* name) { return Known(name).column; }

// Returns true with the next row ready. When it returns false the cursor has been closed, and
// failed tells a break-off from the normal end. On true, failed is not touched, so callers start
// it as false.
bool CDBFTableCommand::Next(bool& failed) {
    // The row before held a value it could not use: the file goes no further.
    if (m_badValue) {
        failed = true;
        m_data.CloseCursor();
        return false;
    }
    // Kept for the comparison below: Fetch returns false both at the end and on an error, and only
    // an error changes the message.
    const std::string before = m_data.LastError();
    ++m_record;
    if (!ShuttingDown() && Quietly([&] { return m_data.Fetch(); })) return true;
    // The server stops: the command ends as interrupted, its transaction rolled back.
    if (ShuttingDown()) {
        failed = true;
        m_info = kInterruptedText;
        m_data.CloseCursor();
        return false;
    }
    // The end of the rows leaves no new message; a failed read does.
    failed = !m_data.Columns().empty() && m_data.LastError() != before;
    if (failed) {
        m_info = m_data.LastError();
        m_unreadable = true;
    }
    m_data.CloseCursor();
    return false;
}

// The manager cuts to size - 1, hence the + 1: Text("plu", 18) yields at most 18 bytes. A column
// missing from the file gives an empty text and is no failure.
std::string CDBFTableCommand::Text(const char* name, size_t width) {
    std::string s;
    if (const int column = Column(name)) m_data.GetData(column, s, width + 1);
    return s;
}

// Rounds and limits the value to the SQL column it is meant for. The limits are looked up once and
// kept under the DBF name, so within one opening of the file a name must be read for the same SQL
// column throughout. A value that fails returns 0, but m_badValue then keeps that 0 out of the
// database.
double CDBFTableCommand::Sum(const char* name, const char* table, const char* column) {
    KnownColumn& known = Known(name);
    if (known.column == 0) return 0;
    if (!known.ranged) {
        const ColumnLimits limits = NumberColumnLimits(table, column ? column : name);
        known.scale = limits.scale, known.most = limits.highest, known.ranged = true;
    }
    double d = 0;
    if (!Quietly([&] { return m_data.GetSum(known.column, known.scale, known.most, d); })) BadValue(name);
    return d;
}

// The third argument names the SQL column where it differs from the field: "lock" is checked
// against plu.lockPlu. Without a table no range is looked up, as for lockDisc.
long CDBFTableCommand::Whole(const char* name, const char* table, const char* column) {
    KnownColumn& known = Known(name);
    if (known.column == 0) return 0;
    if (table && !known.ranged) {
        long long lowest = 0, highest = 0;
        // A wrong table or column name here is a mistake in the program and not in the data, so it
        // throws; InTransaction rolls back on the way out.
        if (!IntegerColumnRange(table, column ? column : name, lowest, highest))
            throw std::logic_error(Format("no integer column %s.%s", table, column ? column : name));
        known.lowest = long(lowest), known.highest = long(highest), known.ranged = true;
    }
    long n = 0;
    if (!Quietly([&] { return m_data.GetData(known.column, n, known.lowest, known.highest); })) BadValue(name);
    return n;
}

// Returns 0-0-0 for a missing column, a blank field and a bad value alike; only the last also sets
// m_badValue.
DbfDate CDBFTableCommand::Date(const char* name) {
    DbfDate d;
    if (const int column = Column(name); column && !Quietly([&] { return m_data.GetData(column, d); }))
        BadValue(name);
    return d;
}

// The row count is asked for before the cursor is closed, because it belongs to the statement just
// run.
bool CDBFTableCommand::Exec(const std::string& text, long* changed) {
    const bool ok = m_sql.ExecuteSql(text);
    if (ok && changed) *changed = m_sql.GetRowCount();
    m_sql.CloseCursor();
    return ok;
}

// When a bad value stops it, m_info keeps the message that BadValue wrote with the record number.
bool CDBFTableCommand::Sql(const std::string& text, long* changed) {
    // Nothing of a row with a value it cannot use reaches the database.
    if (m_badValue) return false;
    if (Exec(text, changed)) return true;
    m_info = LastSqlError();
    return false;
}

// A constructor cannot return a failure, so each statement is asked here before its first use, and
// the database's reason goes into m_info.
bool CDBFTableCommand::Prepared(const CSqlPrepared& statement) {
    if (statement.Ready()) return true;
    m_info = LastSqlError();
    return false;
}

bool CDBFTableCommand::Run(CSqlPrepared& statement, long* changed) {
    // Nothing of a row with a value it cannot use reaches the database.
    return !m_badValue && Apply(statement, changed);
}

// Runs the statement even when m_badValue is set. GoodsLoad needs this: the good rows of a block
// are still written after a later row of the same block turned out bad. Other loads go through
// Run.
bool CDBFTableCommand::Apply(CSqlPrepared& statement, long* changed) {
    if (!statement.Execute()) {
        m_info = LastSqlError();
        return false;
    }
    if (changed) *changed = statement.RowCount();
    return true;
}

// The caller binds the update beforehand, whereas the insert is bound only once the update has
// changed no row. More than one changed row means that the code is stored twice: this is logged
// and the load goes on.
template <typename BindInsert>
bool CDBFTableCommand::UpdateOrInsert(CSqlPrepared& update, CSqlPrepared& insert, BindInsert bindInsert,
                                      const char* twice, const std::string& code) {
    long changed = 0;
    if (!Run(update, &changed)) return false;
    if (changed > 1) LogPrint(twice, code.c_str());
    if (changed != 0) return true;
    bindInsert();
    return Run(insert);
}

// The validity of a discount: both dates (from 1901 on) or none, both times or none.
CDBFTableCommand::Period CDBFTableCommand::ReadPeriod() {
    // One bound alone is dropped: dateFrom 2024-03-01 with a blank dateTo stores no dates at all.
    // The end date gets the time 23:59:59.
    const DbfDate from = Date("dateFrom"), to = Date("dateTo");
    const std::optional<SysTime> timeFrom = Time("timeFrom"), timeTo = Time("timeTo");
    Period p;
    if (from.year >= 1901 && to.year >= 1901) p.dateFrom = DateValue(from, false), p.dateTo = DateValue(to, true);
    if (timeFrom && timeTo) p.timeFrom = timeFrom, p.timeTo = timeTo;
    return p;
}

std::optional<SysTime> CDBFTableCommand::Time(const char* name) {
    const int column = Column(name);
    std::string text;
    // Read whole: a time cut to its field's 8 characters would hide what follows it.
    if (column == 0 || !m_data.GetData(column, text, kWholeText) || text.empty()) return std::nullopt;
    if (std::optional<SysTime> t = TimeValue(text)) return t;
    // Another hour than the shop wrote would give the discount at other times: the row fails.
    Quietly([&] {
        // Fail is used only to put the text into LastError, from where BadValue takes it and adds
        // the record number.
        return m_data.Fail({"22007", Format("Значение \"%s\" поля %s не является временем ЧЧ:ММ или ЧЧ:ММ:СС",
                                            text.c_str(), m_data.Columns()[size_t(column - 1)].name.c_str())});
    });
    BadValue(name);
    return std::nullopt;
}

// Blank parts keep their separator, so each line holds its place in the text. A row with all parts
// blank thus gives thirteen '\r', which LoadInfoTexts recognises as no text.
std::string CDBFTableCommand::JoinedInfo() {
    static const char* const kNames[] = {"pluName1", "pluName2", "info1", "info2", "info3",  "info4", "info5",
                                         "info6",    "info7",    "info8", "info9", "info10", "info11", "info12"};
    std::string joined;
    for (const char* name : kNames) {
        if (name != kNames[0]) joined += '\r';
        joined += Text(name, 60);
    }
    // Fourteen parts of at most 60 bytes and thirteen separators make 853 bytes, so this limit
    // acts only if the list or the width grows.
    if (joined.size() > kInfoTextSize) joined.resize(kInfoTextSize);
    return joined;
}

// ---- loads ------------------------------------------------------------------------------------

struct CDBFTableCommand::GoodsRow {
    std::string sectionId, plu, barCode, pluName;
    double price = 0, discount = 0, q = 0, sq = 0, dq = 0;
    long department = 0, bHours = 0, taxGroup = 0, pluGroup = 0, lock = 0, lockDisc = 0;
    std::optional<SysTime> bDate;
};

// Reads the fields to the end even after a bad one, so the caller must look at m_badValue before
// it uses the row.
CDBFTableCommand::GoodsRow CDBFTableCommand::ReadGoodsRow() {
    GoodsRow r;
    r.sectionId = Text("sectionId", 4), r.plu = Text("plu", 18), r.barCode = Text("barCode", 18);
    r.pluName = Text("pluName", 60);
    r.price = Sum("price", "plu"), r.discount = Sum("discount", "plu"), r.q = Sum("q", "plu");
    r.sq = Sum("sq", "plu"), r.dq = Sum("dq", "plu");
    r.department = Whole("department", "plu"), r.bHours = Whole("bHours", "plu");
    r.taxGroup = Whole("taxGroup", "plu"), r.pluGroup = Whole("pluGroup", "plu");
    // lockDisc has no column in plu. Values stores it as a NULL discount, and ExportGoods turns a
    // NULL discount back into lockDisc.
    r.lock = Whole("lock", "plu", "lockPlu"), r.lockDisc = Whole("lockDisc");
    r.bDate = DateValue(Date("bDate"), false);
    return r;
}

// The goods load, a block of data rows at a time. Each row has the effect of its UPDATE by code
// followed, when that changed no row, by its INSERT; the rows whose code the table does not hold
// yet (one query per block tells) skip the UPDATE and are inserted together, several rows a
// statement. The statements keep the rows' order: inserts waiting are written before any update.
class CDBFTableCommand::GoodsLoad {
public:
    GoodsLoad(CDBFTableCommand& c, bool addQuantity)
        : m_c(c), m_update(c.m_sql, UpdateText(addQuantity, c.m_sections)), m_block(BlockRows(c.m_sql.Dialect())) {}

    // Data rows read before they are applied together.
    size_t Block() const { return m_block; }

    // To be called once, before the first Apply: ReadEmpty has to see the table as it was before
    // this load inserted anything.
    bool Ready() { return m_c.Prepared(m_update) && ReadEmpty(); }

    // Sorts the rows into inserts and updates. With an empty table and the codes A, B, A, the
    // first two wait; the second A is found in m_waiting, so Flush inserts A and B, and then the
    // update changes A. The last row for a code thus wins, as if the rows had been written one by
    // one.
    bool Apply(const std::vector<GoodsRow>& rows) {
        if (rows.empty()) return true;
        if (!ReadKnown(rows)) return false;
        for (const GoodsRow& r : rows) {
            const std::string key = Key(r.plu, r.sectionId);
            // m_waiting is not cleared by Flush: it remembers the codes of the whole load, which
            // is all there is to go by when m_empty skips the queries.
            if (!m_known.count(key) && !m_waiting.count(key)) {
                m_rows.push_back(&r);
                m_waiting.insert(key);
                continue;
            }
            long changed = 0;
            if (!Flush() || !Update(r, changed)) return false;
            if (changed > 1) LogPrint(kGoodsTwice, r.plu.c_str());
            // The key matched but the backend found no such row, so the row is inserted after all,
            // with the next Flush.
            if (changed == 0) m_rows.push_back(&r);
        }
        // m_rows holds pointers into the caller's list, so nothing may stay waiting when this
        // returns; LoadGoods clears that list before the next block.
        return Flush();
    }

private:
    static std::string UpdateText(bool addQuantity, bool sections) {
        // The order of the marks is fixed by Update: sectionId, then the thirteen of Values, then
        // plu, and sectionId again with sections on. With addQuantity the file's q is added to the
        // stored one, otherwise it replaces it.
        std::string text = "UPDATE plu SET sectionId = ?, barCode = ?, pluName = ?, price = ?, department = ?, "
                           "discount = ?, q = " + std::string(addQuantity ? "q + " : "") +
                           "?, sq = ?, dq = ?, bHours = ?, bDate = ?, taxGroup = ?, pluGroup = ?, lockPlu = ?"
                           " WHERE plu = ?";
        return sections ? text + " AND sectionId = ?" : text;
    }
    // On SQLite larger statements cost less a row, both to parse (its driver parses again at each
    // run) and to run, up to a few hundred rows. SQL Server takes at most 2100 values a statement,
    // and PostgreSQL's driver fails on a statement of several thousand.
    static size_t BlockRows(const ISqlDialect& d) { return d.Backend() == SqlBackend::Sqlite ? 512 : 128; }
    static std::string KnownText(size_t codes) {
        std::string marks;
        for (size_t i = 0; i < codes; ++i) marks += i ? ", ?" : "?";
        return "SELECT plu, sectionId FROM plu WHERE plu IN (" + marks + ")";
    }
    // Both row texts carry 15 marks, matching sectionId, plu and the thirteen of Values that Flush
    // binds. The two constants complete the 17 columns.
    static std::string InsertText(size_t rows, bool sqlite) {
        // isMarkers and typeMarker take no NULL and have no default: a new goods row starts unmarked.
        std::string text = "INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, discount, q, sq, dq, "
                           "bHours, bDate, taxGroup, pluGroup, lockPlu, isMarkers, typeMarker) ";
        // SQLite parses the rows' values faster without the two constants (and blanks) in each.
        const char* row = sqlite ? "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0)";
        text += sqlite ? "SELECT *, 0, 0 FROM (VALUES " : "VALUES ";
        for (size_t i = 0; i < rows; ++i) text.append(i ? (sqlite ? "," : ", ") : "").append(row);
        return sqlite ? text + ")" : text;
    }
    // A code as loosely as any backend compares it (case, trailing blanks): a code taken for
    // one the table holds only costs its UPDATE, which inserts it when it changed no row.
    std::string Key(const std::string& plu, const std::string& sectionId) const {
        std::string key = Upper1251(SqlValue(plu));
        while (!key.empty() && key.back() == ' ') key.pop_back();
        // The line break keeps the parts apart: without it plu "1" with section "23" would give
        // the same key as "12" with "3". Blanks at the end of plu must go before this step, as the
        // later trim reaches only the section.
        if (m_c.m_sections) key += '\n' + Upper1251(SqlValue(sectionId));
        while (m_c.m_sections && !key.empty() && key.back() == ' ') key.pop_back();
        return key;
    }

    // A table without goods when the load began holds no codes but those the load inserts: its
    // blocks need no query. Only on SQLite, whose transaction reads one snapshot and fails on
    // writing after another connection wrote; elsewhere another program's new goods may appear.
    bool ReadEmpty() {
        m_empty = false;
        if (m_c.m_sql.Dialect().Backend() != SqlBackend::Sqlite) return true;
        ISqlDbLib& db = m_c.m_sql;
        std::string any;
        // The query yields one row whether plu is empty or not, so a Fetch without a row is an
        // error here and not an answer.
        if (!db.ExecuteSql("SELECT CASE WHEN EXISTS (SELECT 1 FROM plu) THEN 1 ELSE 0 END") || !db.Fetch() ||
            !db.GetText(1, any)) {
            m_c.m_info = LastSqlError();
            db.CloseCursor();
            return false;
        }
        db.CloseCursor();
        m_empty = any == "0";
        return true;
    }

    // Run unprepared: a plan kept from when the table was small would scan it whole later.
    bool ReadKnown(const std::vector<GoodsRow>& rows) {
        m_known.clear();
        if (m_empty) return true;
        ISqlDbLib& db = m_c.m_sql;
        db.ClearSql();
        // Asks by plu alone and so may return a code in several sections; Key then joins each with
        // its section. The number of marks and of bound codes must agree, hence one mark per row
        // even for repeated codes.
        db.AppendSql(KnownText(rows.size()));
        for (const GoodsRow& r : rows) db.BindText(SqlValue(r.plu));
        if (!db.Execute()) {
            m_c.m_info = LastSqlError();
            db.CloseCursor();
            return false;
        }
        std::string plu, section;
        while (db.Fetch()) {
            db.GetText(1, plu);
            db.GetText(2, section);
            m_known.insert(Key(plu, section));
        }
        db.CloseCursor();
        return true;
    }

    // The values after the code, in both statements' order.
    void Values(CSqlPrepared& s, const GoodsRow& r) {
        // Shared by the UPDATE and the INSERT so that their values cannot drift apart. A new
        // column has to be added here and in both statement texts at the same position.
        PutTextOrNull(s, r.barCode);
        PutText(s, r.pluName);
        s.Double(Rounded(r.price, 6)).Int(r.department);
        if (r.lockDisc != 0) s.Null(Kind::Double);
        else s.Double(Rounded(r.discount, 2));
        s.Double(Rounded(r.q, 6)).Double(Rounded(r.sq, 6)).Double(Rounded(r.dq, 6));
        PutWholeOrNull(s, r.bHours);
        PutTimeOrNull(s, r.bDate);
        if (r.taxGroup == 0) s.Null(Kind::Int);
        else s.Int(r.taxGroup);
        PutWholeOrNull(s, r.pluGroup);
        s.Int(r.lock);
    }

    bool Update(const GoodsRow& r, long& changed) {
        PutText(m_update, r.sectionId);
        Values(m_update, r);
        PutText(m_update, r.plu);
        if (m_c.m_sections) PutText(m_update, r.sectionId);
        return m_c.Apply(m_update, &changed);
    }

    bool Flush() {
        if (m_rows.empty()) return true;
        // One prepared statement is kept for each number of rows. Full blocks of new goods reuse
        // the same one; a short last block or a flush forced by an update prepares another size
        // once.
        auto& insert = m_inserts[m_rows.size()];
        if (!insert) {
            insert = std::make_unique<CSqlPrepared>(
                m_c.m_sql, InsertText(m_rows.size(), m_c.m_sql.Dialect().Backend() == SqlBackend::Sqlite));
            if (!m_c.Prepared(*insert)) return false;
        }
        for (const GoodsRow* r : m_rows) {
            PutText(*insert, r->sectionId);
            PutText(*insert, r->plu);
            Values(*insert, *r);
        }
        m_rows.clear();
        return m_c.Apply(*insert);
    }

    CDBFTableCommand& m_c;
    CSqlPrepared m_update;
    std::unordered_set<std::string> m_known;     // codes of the block the table holds
    std::unordered_set<std::string> m_waiting;   // codes inserted by this load (or about to be)
    std::vector<const GoodsRow*> m_rows;   // waiting to be inserted
    std::map<size_t, std::unique_ptr<CSqlPrepared>> m_inserts;   // by the number of rows
    size_t m_block;
    bool m_empty = false;   // the table held no goods when the load began
};

bool CDBFTableCommand::LoadGoods(bool addQuantity) {
    GoodsLoad load(*this, addQuantity);
    // The statement is prepared and the table looked at before the data file is opened, so a
    // failure of the database is told before one of the file.
    if (!load.Ready() || !OpenData()) return false;
    bool failed = false, more = true;
    std::vector<GoodsRow> rows;
    while (more) {
        rows.clear();
        // The size is tested before Next. The other way round, the row fetched when the block is
        // full would be dropped, because the next round starts with a fresh Next.
        while (rows.size() < load.Block() && (more = Next(failed))) {
            GoodsRow r = ReadGoodsRow();
            // A row with a value it cannot use ends the file; the rows before it are written
            // first, as they would have been, so that a failure among them is the one told.
            if (m_badValue) {
                more = false;
                failed = true;
                break;
            }
            rows.push_back(std::move(r));
        }
        // Must come before rows is cleared, and is harmless for an empty block. Rows written here
        // still go away with the rollback when failed is true.
        if (!load.Apply(rows)) return false;
    }
    return !failed;
}

// Updates only: a code that plu does not hold changes no row and is passed over without an error.
bool CDBFTableCommand::LoadInfoTexts() {
    CSqlPrepared update(m_sql, m_sections ? "UPDATE plu SET info = ? WHERE plu = ? AND sectionId = ?"
                                          : "UPDATE plu SET info = ? WHERE plu = ?");
    if (!Prepared(update) || !OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const std::string sectionId = Text("sectionId", 4), plu = Text("plu", 18);
        const std::string info = JoinedInfo();
        // Blanks and '\r' alone are no text, so they clear info to NULL.
        if (info.find_first_not_of(" \r") != std::string::npos) PutText(update, info);
        else update.Null(Kind::Text);
        PutText(update, plu);
        if (m_sections) PutText(update, sectionId);
        long changed = 0;
        if (!Run(update, &changed)) return false;
        if (changed > 1) LogPrint(kGoodsTwice, plu.c_str());
    }
    return !failed;
}

bool CDBFTableCommand::LoadDiscounts() {
    // The file replaces the whole table. The delete shares the transaction with the inserts, so a
    // file that fails at any row leaves the former discounts in force.
    if (!Sql("DELETE FROM discounts")) return false;
    CSqlPrepared insert(m_sql,
                        "INSERT INTO discounts (discount, sectionId, plu, department, pluGroup, price, q, summa, "
                        "dateFrom, dateTo, timeFrom, timeTo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!Prepared(insert) || !OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const double discount = Sum("discount", "discounts");
        const std::string sectionId = Text("sectionId", 4), plu = Text("plu", 18);
        const long department = Whole("department", "discounts"), pluGroup = Whole("pluGroup", "discounts");
        const double price = Sum("price", "discounts"), q = Sum("q", "discounts");
        const double summa = Sum("summa", "discounts");
        const Period p = ReadPeriod();
        // The discount itself is bound even when it is 0, while a 0 in department, pluGroup,
        // price, q or summa is stored as NULL.
        insert.Double(Rounded(discount, 6));
        PutTextOrNull(insert, sectionId);
        PutTextOrNull(insert, plu);
        PutWholeOrNull(insert, department);
        PutWholeOrNull(insert, pluGroup);
        PutNumberOrNull(insert, price, 2);
        PutNumberOrNull(insert, q, 3);
        PutNumberOrNull(insert, summa, 2);
        // The order of this list must follow the last four columns of the INSERT.
        for (const auto* t : {&p.dateFrom, &p.dateTo, &p.timeFrom, &p.timeTo}) PutTimeOrNull(insert, *t);
        if (!Run(insert)) return false;
    }
    return !failed;
}

bool CDBFTableCommand::LoadClientDiscounts() {
    // As with the goods discounts, the old rows go first and come back by rollback if the file
    // cannot be read to its end.
    if (!Sql("DELETE FROM clientDiscount")) return false;
    CSqlPrepared insert(m_sql, "INSERT INTO clientDiscount (discount, code, summa, dateFrom, dateTo, timeFrom, timeTo) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!Prepared(insert) || !OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const double discount = Sum("discount", "clientDiscount"), summa = Sum("summa", "clientDiscount");
        const std::string code = Text("code", 13);
        const Period p = ReadPeriod();
        insert.Double(Rounded(discount, 6));
        PutTextOrNull(insert, code);
        PutNumberOrNull(insert, summa, 2);
        for (const auto* t : {&p.dateFrom, &p.dateTo, &p.timeFrom, &p.timeTo}) PutTimeOrNull(insert, *t);
        if (!Run(insert)) return false;
    }
    return !failed;
}

// Joins the fields that the row fills with AND: plu "100" and a blank barCode give WHERE plu =
// '100'. A code that is not in the table deletes nothing and is no failure.
bool CDBFTableCommand::DeleteGoods() {
    if (!OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const std::string sectionId = Text("sectionId", 4), plu = Text("plu", 18), barCode = Text("barCode", 18);
        std::string where;
        auto add = [&](const char* column, const std::string& value) {
            if (value.empty()) return;
            where += where.empty() ? " " : " AND ";
            where += std::string(column) + " = " + SqlQuote(value);
        };
        add("plu", plu);
        add("barCode", barCode);
        // Used only with sections on. A row that gives nothing but sectionId then deletes all
        // goods of that section.
        if (m_sections) add("sectionId", sectionId);
        // A row that names no goods must not take every goods row with it.
        if (where.empty()) {
            m_data.CloseCursor();
            m_info = "Не задано условие удаления товара";
            return false;
        }
        if (!Sql("DELETE FROM plu WHERE" + where)) return false;
    }
    return !failed;
}

bool CDBFTableCommand::DeleteClients() {
    CSqlPrepared remove(m_sql, "DELETE FROM client WHERE code = ?");
    if (!Prepared(remove) || !OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        PutText(remove, Text("code", 13));
        if (!Run(remove)) return false;
    }
    return !failed;
}

bool CDBFTableCommand::LoadClients() {
    CSqlPrepared update(m_sql, "UPDATE client SET clientName = ?, discount = ?, credit = ?, track2 = ?, prim = ?"
                               " WHERE code = ?");
    // accumSumma starts at 0 for a new client and is not in the UPDATE, so reloading a known
    // client keeps the sum stored for them.
    CSqlPrepared insert(m_sql, "INSERT INTO client (code, clientName, discount, credit, accumSumma, track2, prim) "
                               "VALUES (?, ?, ?, ?, 0, ?, ?)");
    if (!Prepared(update) || !Prepared(insert) || !OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const std::string code = Text("code", 13), name = Text("clientName", 40), track2 = Text("track2", 40),
                          prim = Text("prim", 100);
        const double discount = Sum("discount", "client"), credit = Sum("credit", "client");
        // Binds the part that both statements have in the same order. The code comes last in the
        // UPDATE but first in the INSERT, so it is bound outside.
        auto values = [&](CSqlPrepared& s) {
            PutText(s, name);
            s.Double(Rounded(discount, 6)).Double(Rounded(credit, 6));
            PutText(s, track2);
            PutText(s, prim);
        };
        values(update);
        PutText(update, code);
        auto bindInsert = [&] {
            PutText(insert, code);
            values(insert);
        };
        if (!UpdateOrInsert(update, insert, bindInsert, kClientTwice, code)) return false;
    }
    return !failed;
}

namespace {

// The next-number query with npp and eqId given as texts: numbers, or marks to bind (npp, then
// eqId three times, then npp again).
std::string NumberQueryText(const ISqlDialect& d, const char* table, const char* npp, const char* eqId) {
    // Gives the wanted number if the device does not use it yet, otherwise the lowest free number
    // that follows a used one. With 1, 2 and 4 in use, 7 stays 7, while 2 and also 4 give 3.
    if (d.Backend() == SqlBackend::SqlServer)
        return Format("IF %s IN (SELECT npp FROM %s WHERE eqId = %s) SELECT TOP 1 npp + 1 AS npp FROM %s"
                      " WHERE eqId = %s AND npp + 1 NOT IN (SELECT npp FROM %s WHERE eqId = %s) ORDER BY npp"
                      " ELSE SELECT %s AS npp",
                      npp, table, eqId, table, eqId, table, eqId, npp);
    return Format("SELECT CASE WHEN %s IN (SELECT npp FROM %s WHERE eqId = %s) THEN (SELECT npp + 1 FROM %s"
                  " WHERE eqId = %s AND npp + 1 NOT IN (SELECT npp FROM %s WHERE eqId = %s) ORDER BY npp%s)"
                  " ELSE %s END AS npp",
                  npp, table, eqId, table, eqId, table, eqId, d.Limit(1).c_str(), npp);
}

}  // namespace

std::string CDBFTableCommand::NextNumberQuery(const ISqlDialect& d, const char* table, long npp, long eqId) {
    const std::string n = Format("%ld", npp), e = Format("%ld", eqId);
    return NumberQueryText(d, table, n.c_str(), e.c_str());
}

// The flag tells the two exports apart: ExportHistory passes "+" for command 20 and "-" for 22,
// and later looks for the same sign.
std::string CDBFTableCommand::ChooseHistoryRows(const ISqlDialect& d, const char* flag, int serverId) {
    return UpdateHistoryFlag(d, flag) + Format(kChosenConditions, serverId);
}

bool CDBFTableCommand::NextNumber(CSqlPrepared& query, long npp, long& number) {
    number = 1;
    // Five values in the order of the marks in NumberQueryText: npp, eqId three times, npp.
    // Changing that text means changing this line.
    query.Int(npp).Int(m_eqId).Int(m_eqId).Int(m_eqId).Int(npp);
    if (!Run(query)) return false;
    std::string text;
    if (query.Fetch() && query.GetText(1, text) && !text.empty()) number = std::strtol(text.c_str(), nullptr, 10);
    // The same statement runs again for the next data row, so its result is read to the end.
    while (query.Fetch()) {
    }
    return true;
}

// The device's work follows these: the command is not done with their commit.
bool CDBFTableCommand::StoreDeviceList(long c) {
    return InTransaction([&] { return StoreDeviceListRows(c); }, false);
}

bool CDBFTableCommand::StoreLabels() {
    return InTransaction([&] { return StoreLabelRows(); }, false);
}

bool CDBFTableCommand::StoreReceipt(double& total, double payments[4]) {
    return InTransaction([&] { return StoreReceiptRows(total, payments); }, false);
}

// Commands 80 to 82 store goods and the others clients. 80 and 86 empty the device's list and then
// only insert; 81 and 87 look for the row by npp; the remaining ones look by code. Where the
// lookup changes nothing, the row is inserted.
bool CDBFTableCommand::StoreDeviceListRows(long c) {
    const bool goods = c >= 80 && c <= 82;
    const char* table = goods ? "offlineplu" : "offlineclient";
    const bool replace = c == 80 || c == 86;
    const bool byNumber = c == 81 || c == 87;
    if (replace && !Sql(Format("DELETE FROM %s WHERE eqId = %ld", table, m_eqId))) return false;
    const char* set = goods ? "plu = ?, q = ?, bDays = ?, bDate = ?" : "code = ?";
    const char* key = byNumber ? "npp = ?" : goods ? "plu = ?" : "code = ?";
    CSqlPrepared update(m_sql, Format("UPDATE %s SET %s, flag = 1 WHERE eqId = ? AND %s", table, set, key));
    CSqlPrepared number(m_sql, NumberQueryText(m_sql.Dialect(), table, "?", "?"));
    CSqlPrepared insert(m_sql, goods ? "INSERT INTO offlineplu (npp, plu, q, bDays, bDate, eqId, flag) "
                                       "VALUES (?, ?, ?, ?, ?, ?, 1)"
                                     : "INSERT INTO offlineclient (npp, code, eqId, flag) VALUES (?, ?, ?, 1)");
    // update is not used when the list is replaced, so its state is asked only in the other cases.
    if ((!replace && !Prepared(update)) || !Prepared(number) || !Prepared(insert) || !OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const long npp = Whole("npp", table);
        std::string code;
        double q = 0;
        long bDays = 0;
        std::optional<SysTime> bDate;
        if (goods) {
            code = Text("plu", 18);
            q = Sum("q", "offlineplu");
            bDays = Whole("bDays", "offlineplu");
            // The date is read only without a number of days, so a row stores one of the two, and
            // a bad bDate beside a filled bDays goes unnoticed.
            if (bDays == 0) bDate = DateValue(Date("bDate"), false);
        } else {
            code = Text("code", 13);
        }
        auto values = [&](CSqlPrepared& s) {
            PutText(s, code);
            if (!goods) return;
            s.Double(Rounded(q, 6));
            PutWholeOrNull(s, bDays);
            PutTimeOrNull(s, bDate);
        };
        if (!replace) {
            // Binding follows the text of the UPDATE: the SET values, then eqId, then the key.
            values(update);
            update.Int(m_eqId);
            if (byNumber) update.Int(npp);
            else PutText(update, code);
            long changed = 0;
            if (!Run(update, &changed)) {
                m_data.CloseCursor();
                return false;
            }
            if (changed > 0) continue;
        }
        long free = 1;
        // A missing or zero npp asks for 1. The query sees the rows this transaction has inserted,
        // so two such rows in an empty list get 1 and 2. A number given twice in the file is
        // likewise moved to a free one.
        if (!NextNumber(number, npp == 0 ? 1 : npp, free)) {
            m_data.CloseCursor();
            return false;
        }
        insert.Int(free);
        values(insert);
        insert.Int(m_eqId);
        if (!Run(insert)) {
            m_data.CloseCursor();
            return false;
        }
    }
    return !failed;
}

bool CDBFTableCommand::StoreLabelRows() {
    if (!Sql(Format("DELETE FROM label WHERE eqId = %ld", m_eqId)) || !OpenData()) return false;
    const ISqlDialect& d = m_sql.Dialect();
    bool failed = false;
    while (Next(failed)) {
        const long npp = Whole("npp", "label");
        const std::string plu = Text("plu", 18);
        const std::string info = JoinedInfo();
        const double price = Sum("price", "label"), q = Sum("q", "label");
        // The date is read while the arguments are built. If it is bad, m_badValue is set by the
        // time Sql runs, and Sql then does not execute the text.
        const std::string insert =
            Format("INSERT INTO label (eqId, npp, plu, pluInfo, price, q, bDate) VALUES (%ld, %ld, %s, %s, %s, "
                   "%.2f, %s)",
                   m_eqId, npp, SqlQuote(plu).c_str(), SqlQuote(info).c_str(), MoneyText(price, 2).c_str(), q,
                   DateLiteral(d, Date("bDate")).c_str());
        if (!Sql(insert)) {
            m_data.CloseCursor();
            return false;
        }
    }
    return !failed;
}

// total and payments are sums over the file, started at 0 here. After a failure they hold part of
// it and must not be used.
bool CDBFTableCommand::StoreReceiptRows(double& total, double payments[4]) {
    total = 0;
    for (int i = 0; i < 4; ++i) payments[i] = 0;
    if (!Sql(Format("DELETE FROM ticket WHERE eqId = %ld", m_eqId))) return false;
    CSqlPrepared insert(m_sql, "INSERT INTO ticket (npp, operationType, plu, pluName, price, q, summa, department, "
                               "taxGroup, eqId) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!Prepared(insert) || !OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const long npp = Whole("npp", "ticket"), operType = Whole("operType", "ticket", "operationType"),
                   department = Whole("department", "ticket"), taxGroup = Whole("taxGroup", "ticket");
        const std::string plu = Text("plu", 18), pluName = Text("pluName", 60);
        const double price = Sum("price", "ticket"), q = Sum("q", "ticket"), summa = Sum("summa", "ticket");
        if (operType == 1 || operType == 2) total += summa;
        // Such a row is a payment and is not stored in ticket: its department is the index into
        // payments. A row of type 1 with summa 100 and one of type 4 with department 1 and summa
        // 100 give total 100, payments[1] 100 and one ticket row. Indexes outside 0 to 3 are
        // passed over.
        if (operType == 4) {
            if (department >= 0 && department < 4) payments[department] += summa;
            continue;
        }
        insert.Int(npp).Int(operType);
        PutText(insert, plu);
        PutText(insert, pluName);
        insert.Double(Rounded(price, 6)).Double(Rounded(q, 6)).Double(Rounded(summa, 6));
        insert.Int(department).Int(taxGroup).Int(m_eqId);
        if (!Run(insert)) {
            m_data.CloseCursor();
            return false;
        }
    }
    return !failed;
}

// ---- exports ----------------------------------------------------------------------------------

bool CDBFTableCommand::CreateExport(const std::vector<DbfField>& fields) {
    // What cannot take the export's place (a link, a FIFO, a folder) fails before any work.
    struct stat st {};
    const std::string target = Cp1251ToUtf8(m_file.path);
    // lstat looks at the name itself, so a link is seen as a link and not as the file it leads to.
    // A name that does not exist yet is fine.
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return ExportFailed(S_ISLNK(st.st_mode) ? DbfError{"HY000", "", ELOOP}
                                                : DbfError{"HY000", NotRegularFileText(target)});
    SweepWorkingFiles(m_file.folder);
    // Keeps the names of exports in one process apart; the process id does that between processes.
    static std::atomic<unsigned> serial{0};
    m_exportPath = Cp1251ToUtf8(m_file.folder + ExportWorkingName(m_file.table, ::getpid(), serial++));
    // The name can be foreseen: whatever another program (or a killed server whose process id
    // this one has now) left there goes, and the export is a file of its own, never one found there.
    ::unlink(m_exportPath.c_str());
    DbfError error;
    const int codePage = ConfiguredDbfCodePage().value_or(0);
    if (CDbfTable::Create(m_exportPath, fields, DbfLanguageByte(codePage), error, true) &&
        m_export.Open(m_exportPath, true, codePage, error))
        return true;
    ::unlink(m_exportPath.c_str());
    // Cleared so that the destructor does not remove this name again.
    m_exportPath.clear();
    return ExportFailed(error);
}

bool CDBFTableCommand::PlaceExport() {
    DbfError error;
    // Closed before the replacement, so that the file is finished when it gets its final name. If
    // Replace fails, m_exportPath stays set and the destructor removes the working file.
    m_export.Close();
    if (!CDbfTable::Replace(m_exportPath, Cp1251ToUtf8(m_file.path), error)) return ExportFailed(error);
    m_exportPath.clear();
    return true;
}

// Always returns false, so callers can return it directly. The log gets the system's reason where
// there is one; m_info names only the file.
bool CDBFTableCommand::ExportFailed(const DbfError& error) {
    LogPrint("[DBFManager] Ошибка создание файла \"%s\".", m_file.path.c_str());
    if (error.systemError) WriteLogSystemError(error.systemError);
    else WriteLog(error.message);
    m_info = Format("Ошибка создание файла \"%s\".", m_file.path.c_str());
    return false;
}

bool CDBFTableCommand::AddExportRow(const std::vector<DbfAssign>& values) {
    // Every row of an export names the same fields in the same order: they are looked up once.
    if (m_exportFields.size() != values.size()) {
        DbfError error;
        if (!CDbfFolder::MapFields(m_export, values, m_exportFields, error)) return Dbf(m_data.Fail(error));
    }
    std::vector<DbfOverflow> overflowed;
    DbfError error;
    if (!m_export.Append(CDbfFolder::AssignedRecord(m_export, values, m_exportFields), error, &overflowed))
        return Dbf(m_data.Fail(error));
    // Counted after the append, so the number that NoteOverflow prints is the row's place in the
    // file, from 1.
    ++m_exportRows;
    if (!overflowed.empty()) NoteOverflow(overflowed);
    return true;
}

// The file's layout is what the outside programs read, so a value wider than its field is not
// refused: it is written as dBASE marks an overflow, logged, and named in the info text.
void CDBFTableCommand::NoteOverflow(const std::vector<DbfOverflow>& overflowed) {
    std::string fields, values;
    for (const DbfOverflow& o : overflowed) {
        fields += (fields.empty() ? "" : ", ") + o.field;
        values += (values.empty() ? "" : ", ") + o.field + " = " + o.value;
    }
    LogPrint("[DBFCommand] Таблица '%s', запись %ld: значения не помещаются в поля и записаны звёздочками: %s",
             m_file.table.c_str(), m_exportRows, values.c_str());
    m_overflowCount += long(overflowed.size());
    // The info text holds 250 characters; the count before the list tells the rest.
    if (m_overflowRows.size() < 300)
        m_overflowRows += Format("%sзапись %ld: %s", m_overflowRows.empty() ? "" : "; ", m_exportRows, fields.c_str());
    // Rewritten at each overflow with the running totals. The export still succeeds, so m_info may
    // hold text although the command did not fail.
    m_info = Format("Не поместились в поля и записаны звёздочками значения (%ld): %s", m_overflowCount,
                    m_overflowRows.c_str());
}

// add turns the current row into the list of fields to write. The first row that cannot be written
// ends the loop, and since callers join PlaceExport with &&, an incomplete file never takes the
// data file's place.
template <typename Add>
bool CDBFTableCommand::ExportQuery(const std::string& query, Add add) {
    if (!m_sql.ExecuteSql(query)) {
        m_info = LastSqlError();
        m_sql.CloseCursor();
        return false;
    }
    bool ok = true;
    while (ok && m_sql.Fetch()) {
        SqlRow row(m_sql);
        ok = AddExportRow(add(row));
    }
    m_sql.CloseCursor();
    return ok;
}

bool CDBFTableCommand::ExportGoods() {
    if (!CreateExport(*ExportFields("plu"))) return false;
    return ExportQuery(
        "SELECT sectionId, plu, barCode, pluName, price, department, discount, q, sq, dq, bHours, bDate, taxGroup, "
        "pluGroup, lockPlu FROM plu",
        [](SqlRow& r) {
            // Column numbers follow the SELECT list and names the file's layout; a change in one
            // needs the other. Column 7 is used twice, as discount and, when NULL, as lockDisc.
            return std::vector<DbfAssign>{
                Put("sectionId", r.Text(1)), Put("plu", r.Text(2)),         Put("barCode", r.Text(3)),
                Put("pluName", Unquoted(r.Text(4))), Put("price", r.Number(5)),     Put("department", r.Number(6)),
                Put("discount", r.Number(7)), Put("q", r.Number(8)),        Put("sq", r.Number(9)),
                Put("dq", r.Number(10)),     Put("bHours", r.Number(11)),   Put("bDate", r.Date(12)),
                Put("taxGroup", r.Number(13)), Put("pluGroup", r.Number(14)), Put("lock", r.Number(15) != 0),
                Put("lockDisc", r.IsNull(7))};
        }) && PlaceExport();
}

bool CDBFTableCommand::ExportDiscounts() {
    if (!CreateExport(*ExportFields("discounts"))) return false;
    return ExportQuery(
        "SELECT discount, sectionId, plu, department, pluGroup, price, q, summa, dateFrom, dateTo, timeFrom, timeTo "
        "FROM discounts",
        [](SqlRow& r) {
            // TimeOfDay drops the fixed day that TimeValue added on loading: 2000-01-01 08:30:00
            // is written as "08:30:00".
            return std::vector<DbfAssign>{
                Put("discount", r.Number(1)), Put("sectionId", r.Text(2)),   Put("plu", r.Text(3)),
                Put("department", r.Number(4)), Put("pluGroup", r.Number(5)), Put("price", r.Number(6)),
                Put("q", r.Number(7)),        Put("summa", r.Number(8)),      Put("dateFrom", r.Date(9)),
                Put("dateTo", r.Date(10)),    Put("timeFrom", r.TimeOfDay(11)), Put("timeTo", r.TimeOfDay(12))};
        }) && PlaceExport();
}

bool CDBFTableCommand::ExportClientDiscounts() {
    if (!CreateExport(*ExportFields("clientDiscount"))) return false;
    return ExportQuery("SELECT discount, code, summa, dateFrom, dateTo, timeFrom, timeTo FROM clientDiscount",
                       [](SqlRow& r) {
                           return std::vector<DbfAssign>{
                               Put("discount", r.Number(1)), Put("code", r.Text(2)),     Put("summa", r.Number(3)),
                               Put("dateFrom", r.Date(4)),   Put("dateTo", r.Date(5)),   Put("timeFrom", r.TimeOfDay(6)),
                               Put("timeTo", r.TimeOfDay(7))};
                       }) && PlaceExport();
}

bool CDBFTableCommand::ExportClients() {
    if (!CreateExport(*ExportFields("client"))) return false;
    // accumSumma is not among the columns, just as the clients load does not read it from a file.
    return ExportQuery("SELECT code, clientName, discount, credit, track2, prim FROM client", [](SqlRow& r) {
        return std::vector<DbfAssign>{Put("code", r.Text(1)),     Put("clientName", r.Text(2)),
                                      Put("discount", r.Number(3)), Put("credit", r.Number(4)),
                                      Put("track2", r.Text(5)),   Put("prim", r.Text(6))};
    }) && PlaceExport();
}

bool CDBFTableCommand::ExportEvents() {
    if (!CreateExport({{"eventType", 'N', 3, 0}, {"eventDate", 'D', 8, 0}, {"eventTime", 'C', 8, 0},
                       {"eqId", 'N', 10, 0}, {"factNum", 'C', 10, 0}, {"ticketNum", 'C', 10, 0}}))
        return false;
    return ExportQuery("SELECT eventType, eventDate, eqId, factoryNumber, ticketNumber FROM events ORDER BY eventId",
                       [](SqlRow& r) {
                           // The one timestamp in column 2 fills both eventDate and eventTime;
                           // SqlRow keeps its text, so the driver is asked once.
                           return std::vector<DbfAssign>{
                               Put("eventType", r.Number(1)), Put("eventDate", r.Date(2)),
                               Put("eventTime", r.TimeOfDay(2)), Put("eqId", r.Number(3)),
                               Put("factNum", r.Text(4)),     Put("ticketNum", r.Text(5))};
                       }) && PlaceExport();
}

bool CDBFTableCommand::ExportGoodsList() {
    if (!CreateExport(*ExportFields("offlineplu"))) return false;
    // Limited to the command's device, since the lists of all devices share the table.
    return ExportQuery(Format("SELECT npp, plu, q, bDays, bDate FROM offlineplu WHERE eqId = %ld", m_eqId),
                       [](SqlRow& r) {
                           return std::vector<DbfAssign>{Put("npp", r.Number(1)), Put("plu", r.Text(2)),
                                                         Put("q", r.Number(3)), Put("bDays", r.Number(4)),
                                                         Put("bDate", r.Date(5))};
                       }) && PlaceExport();
}

bool CDBFTableCommand::ExportClientList() {
    if (!CreateExport(*ExportFields("offlineclient"))) return false;
    return ExportQuery(Format("SELECT npp, code FROM offlineclient WHERE eqId = %ld", m_eqId), [](SqlRow& r) {
        return std::vector<DbfAssign>{Put("npp", r.Number(1)), Put("code", r.Text(2))};
    }) && PlaceExport();
}

// Three ways to choose rows: 20 flags the server's rows not yet exported with '+', 21 builds a
// filter from the first data row, and 22 flags the rows of the devices in the file with '-'. For
// 20 and 22 the export goes by that flag, and so does the final step that sets '*'. Rows arriving
// in between carry no flag, so they are neither exported nor marked as done.
bool CDBFTableCommand::ExportHistory(long c) {
    const ISqlDialect& d = m_sql.Dialect();
    std::string filter;
    if (c == 20) {
        // Runs outside the final transaction. If the export then fails, the rows keep '+', and the
        // next command 20 chooses them again.
        if (!Sql(ChooseHistoryRows(d, "+", m_serverId))) return false;
        filter = " AND history.flag = '+'";
    } else {
        if (!OpenData()) return false;
        bool failed = false;
        if (c == 21) {
            // Only the first row counts, and its blank fields add no condition. A file without
            // rows leaves the filter empty.
            if (Next(failed)) {
                const std::string sectionId = Text("sectionId", 4), plu = Text("plu", 18);
                const DbfDate from = Date("fromDate"), to = Date("toDate");
                if (!sectionId.empty()) filter += " AND history.sectionId = " + SqlQuote(sectionId);
                if (!plu.empty()) filter += " AND history.plu = " + SqlQuote(plu);
                if (m_eqId != 0) filter += Format(" AND history.eqId = %ld", m_eqId);
                if (from.year > 1900) filter += " AND history.hDate >= " + DateLiteral(d, from);
                // The day is taken to its end: a toDate of 2024-03-05 includes rows up to
                // 23:59:59.
                if (to.year > 1900) filter += " AND history.hDate <= " + DateLiteral(d, to, true);
            }
            // Next leaves the cursor open after a row, and the table is dropped further down.
            m_data.CloseCursor();
            // A filter whose date does not read would export every day's rows.
            if (m_badValue) return false;
        } else {
            // The devices of the file are marked all or none; the export follows.
            const bool marked = InTransaction([&] {
                while (Next(failed)) {
                    // Whole is evaluated before Sql is entered, so a bad eqId already blocks this
                    // statement, and returning false rolls back the devices flagged before it.
                    if (!Sql(ChooseHistoryRows(d, "-", m_serverId) +
                             Format(" AND history.eqId = %ld", Whole("eqId", "history")))) {
                        m_data.CloseCursor();
                        return false;
                    }
                }
                return !failed;
            }, false);
            if (!marked) return false;
            filter = " AND history.flag = '-'";
        }
        // By now the filter or the flags hold all that is needed from the data file, so it can go
        // before the export is made.
        if (failed || !Dbf(m_data.DropTable(m_file.table))) return false;
    }
    if (!CreateExport({{"historyId", 'N', 10, 0}, {"hDate", 'D', 8, 0},     {"hTime", 'C', 8, 0},
                       {"sectionId", 'C', 4, 0},  {"plu", 'C', 18, 0},      {"barCode", 'C', 18, 0},
                       {"pluName", 'C', 60, 0},   {"price", 'N', 13, 2},    {"q", 'N', 13, 3},
                       {"summa", 'N', 15, 2},     {"hType", 'N', 1, 0},     {"department", 'N', 3, 0},
                       {"paymType", 'N', 1, 0},   {"docType", 'N', 1, 0},   {"operator", 'N', 2, 0},
                       {"ticketNum", 'C', 10, 0}, {"factNum", 'C', 10, 0},  {"client", 'C', 13, 0},
                       {"eqId", 'N', 10, 0}}))
        return false;
    // The outer join keeps history rows whose goods are no longer in plu; their pluName and
    // barCode come out empty. The numbers in the lambda below follow this list, where pluName is
    // 16, barCode 17 and eqId 18.
    std::string query =
        "SELECT history.historyId, history.hDate, history.sectionId, history.plu, history.price, history.q, "
        "history.summa, history.operationType, history.department, history.paymentType, history.documentType, "
        "history.operator, history.ticketNumber, history.factoryNumber, history.clientCode, plu.pluName, "
        "plu.barCode, history.eqId FROM equipment, history LEFT OUTER JOIN plu ON history.plu = plu.plu";
    // Extends the ON clause, so it must be appended before WHERE. As a WHERE condition it would
    // drop the rows without goods.
    if (m_sections) query += " AND history.sectionId = plu.sectionId";
    query += Format(" WHERE history.eqId = equipment.eqId AND equipment.serverId = %d", m_serverId);
    query += filter + " ORDER BY history.historyId";
    const bool ok = ExportQuery(query, [](SqlRow& r) {
        return std::vector<DbfAssign>{
            Put("historyId", r.Number(1)), Put("hDate", r.Date(2)),        Put("hTime", r.TimeOfDay(2)),
            Put("sectionId", r.Text(3)),   Put("plu", r.Text(4)),          Put("barCode", r.Text(17)),
            Put("price", r.Number(5)),     Put("q", r.Number(6)),          Put("summa", r.Number(7)),
            Put("hType", r.Number(8)),     Put("department", r.Number(9)), Put("paymType", r.Number(10)),
            Put("docType", r.Number(11)),  Put("operator", r.Number(12)),  Put("ticketNum", r.Text(13)),
            Put("factNum", r.Text(14)),    Put("client", r.Text(15)),      Put("pluName", r.Text(16)),
            Put("eqId", r.Number(18))};
    }) && PlaceExport();
    // Command 21 changes no flags, so the rows it exported are still there for 20 and 22.
    if (!ok || c == 21) return ok;
    // Marks the rows only after the file is in place. If this fails, they keep '+' or '-' and are
    // exported again next time, so a row may be sent twice but is not lost.
    return InTransaction([&] {
        return Sql(UpdateHistoryFlag(d, "*") +
                   Format(" WHERE history.eqId = equipment.eqId AND equipment.serverId = %d AND history.flag = '%s'",
                          m_serverId, c == 20 ? "+" : "-"));
    });
}
