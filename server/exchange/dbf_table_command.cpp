#include "server/exchange/dbf_table_command.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "common/format.h"
#include "common/shutdown.h"
#include "common/logger.h"
#include "server/exchange/dbf_manager.h"
#include "server/sql/server_sql_flags.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_render.h"
#include "common/money.h"

namespace {

constexpr size_t kInfoTextSize = 1024;
const char* const kGoodsTwice = "[DBFManager] Ошибка. Обнаружено более 1 записи на код товара \"%s\".";
const char* const kClientTwice = "[DBFManager] Ошибка. Обнаружено более 1 записи на код клиента \"%s\".";

// One row of a database query, column by column (from 1). Each column is read once (a driver
// hands a column's data only once per row) and kept for further looks.
class SqlRow {
public:
    explicit SqlRow(ISqlDbLib& db) : m_db(db) {}
    std::string Text(int column) { return Raw(column).value_or(std::string()); }
    bool IsNull(int column) { return !Raw(column); }
    double Number(int column) {
        const std::optional<std::string>& s = Raw(column);
        return s ? std::strtod(s->c_str(), nullptr) : 0;
    }
    // A date and time column; false for NULL or what is no date.
    bool Time(int column, SysTime& out) {
        out = {};
        const std::optional<std::string>& s = Raw(column);
        unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
        if (!s || std::sscanf(s->c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &sec) < 3) return false;
        out.year = uint16_t(y), out.month = uint16_t(mo), out.day = uint16_t(d);
        out.hour = uint16_t(h), out.minute = uint16_t(mi), out.second = uint16_t(sec);
        return IsCalendarDate(y, mo, d);
    }
    DbfValue Date(int column) {
        SysTime t;
        if (!Time(column, t)) return std::monostate{};
        return DbfDate{t.year, t.month, t.day};
    }
    std::string TimeOfDay(int column) {
        SysTime t;
        Time(column, t);
        return Format("%02u:%02u:%02u", unsigned(t.hour), unsigned(t.minute), unsigned(t.second));
    }

private:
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

std::string Unquoted(std::string text) {
    ReplaceQuotes(text);
    return text;
}

// The statements of the history export that choose rows by the flag column. SQL Server takes the
// joined table in FROM; the others name only the source (and the target's columns unqualified).
std::string UpdateHistoryFlag(const ISqlDialect& d, const char* flag) {
    if (d.Backend() == SqlBackend::SqlServer)
        return Format("UPDATE history SET history.flag = '%s' FROM history, equipment", flag);
    return Format("UPDATE history SET flag = '%s' FROM equipment", flag);
}

const char* const kChosenConditions =
    " WHERE (history.sFlag NOT IN ('*','+') OR history.sFlag IS NULL)"
    " AND (history.flag != '*' OR history.flag IS NULL)"
    " AND history.eqId = equipment.eqId AND equipment.serverId = %d";

}  // namespace

CDBFTableCommand::CDBFTableCommand(CDBFManager& data, const DbfDataFile& file, CSqlManager& sql, long eqId,
                                   int serverId)
    : m_data(data), m_file(file), m_sql(sql), m_eqId(eqId), m_serverId(serverId),
      m_sections(GetServerSqlFlags().enableSection) {}

bool CDBFTableCommand::IsTableCommand(long c) {
    switch (c) {
    case 10: case 11: case 12: case 14: case 15: case 20: case 21: case 22: case 30: case 31: case 34: case 35:
    case 40: case 44: case 45: case 50: case 60: case 61: case 70: case 75: case 85: case 89:
        return true;
    default:
        return false;
    }
}

bool CDBFTableCommand::DeletesDataFile(long c) {
    switch (c) {
    case 10: case 11: case 12: case 14: case 15: case 30: case 50: case 60: case 80: case 81: case 82: case 86:
    case 87: case 88: case 100: case 105: case 200:
        return true;
    default:
        return false;
    }
}

bool CDBFTableCommand::Run(long c) {
    switch (c) {
    case 10: return InTransaction([&] { return LoadGoods(true); });
    case 11: return InTransaction([&] { return LoadGoods(false); });
    case 12: return InTransaction([&] { return LoadInfoTexts(); });
    case 14: return InTransaction([&] { return LoadDiscounts(); });
    case 15: return InTransaction([&] { return LoadClientDiscounts(); });
    case 20: case 21: case 22: return ExportHistory(c);
    case 30: return InTransaction([&] { return DeleteGoods(); });
    case 31: return Sql("DELETE FROM plu");
    case 34: return Sql("DELETE FROM discounts");
    case 35: return Sql("DELETE FROM clientDiscount");
    case 40: return ExportGoods();
    case 44: return ExportDiscounts();
    case 45: return ExportClientDiscounts();
    case 50: return InTransaction([&] { return LoadClients(); });
    case 60: return InTransaction([&] { return DeleteClients(); });
    case 61: return Sql("DELETE FROM client");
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

std::string CDBFTableCommand::DateLiteral(const ISqlDialect& d, const DbfDate& date, bool endOfDay) {
    if (date.year < 1901) return "NULL";
    SysTime t;
    t.year = uint16_t(date.year), t.month = uint16_t(date.month), t.day = uint16_t(date.day);
    if (endOfDay) t.hour = 23, t.minute = 59, t.second = 59;
    return SqlTimestamp(d, t);
}

std::string CDBFTableCommand::TimeLiteral(const ISqlDialect& d, const std::string& text) {
    SysTime t;
    t.year = 2000, t.month = 1, t.day = 1;
    unsigned parts[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3 && start <= text.size(); ++i) {
        const size_t colon = text.find(':', start);
        parts[i] = unsigned(std::strtoul(text.substr(start, colon - start).c_str(), nullptr, 10));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    t.hour = uint16_t(parts[0]), t.minute = uint16_t(parts[1]), t.second = uint16_t(parts[2]);
    return SqlTimestamp(d, t);
}

// ---- data file and statements -----------------------------------------------------------------

bool CDBFTableCommand::Dbf(bool ok) {
    if (!ok) m_info = m_data.LastError();
    return ok;
}

template <typename Body>
bool CDBFTableCommand::InTransaction(Body body) {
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
    txn.open = false;
    if (m_sql.Commit()) return true;
    m_info = LastSqlError();
    m_sql.Rollback();
    return false;
}

void CDBFTableCommand::BadValue(const char* name) {
    if (m_badValue || m_data.FindColumn(name) == 0) return;   // a missing column reads as empty
    m_badValue = true;
    m_info = Format("Запись %ld: %s", m_record, m_data.LastError().c_str());
}

bool CDBFTableCommand::OpenData() {
    m_record = 0;
    return Dbf(m_data.Select(m_file.table));
}

bool CDBFTableCommand::Next(bool& failed) {
    // The row before held a value it could not use: the file goes no further.
    if (m_badValue) {
        failed = true;
        m_data.CloseCursor();
        return false;
    }
    const std::string before = m_data.LastError();
    ++m_record;
    if (!ShuttingDown() && m_data.Fetch()) return true;
    // The server stops: the command ends as interrupted, its transaction rolled back.
    if (ShuttingDown()) {
        failed = true;
        m_info = kInterruptedText;
        m_data.CloseCursor();
        return false;
    }
    // The end of the rows leaves no new message; a failed read does.
    failed = !m_data.Columns().empty() && m_data.LastError() != before;
    if (failed) m_info = m_data.LastError();
    m_data.CloseCursor();
    return false;
}

std::string CDBFTableCommand::Text(const char* name, size_t width) {
    std::string s;
    m_data.GetDataByName(name, s, width + 1);
    return s;
}

double CDBFTableCommand::Number(const char* name) {
    double d = 0;
    if (!m_data.GetDataByName(name, d)) BadValue(name);
    return d;
}

long CDBFTableCommand::Whole(const char* name) {
    long n = 0;
    if (!m_data.GetDataByName(name, n)) BadValue(name);
    return n;
}

DbfDate CDBFTableCommand::Date(const char* name) {
    DbfDate d;
    m_data.GetDataByName(name, d);
    return d;
}

bool CDBFTableCommand::Exec(const std::string& text, long* changed) {
    const bool ok = m_sql.ExecuteSql(text);
    if (ok && changed) *changed = m_sql.GetRowCount();
    m_sql.CloseCursor();
    return ok;
}

bool CDBFTableCommand::Sql(const std::string& text, long* changed) {
    // Nothing of a row with a value it cannot use reaches the database.
    if (m_badValue) return false;
    if (Exec(text, changed)) return true;
    m_info = LastSqlError();
    return false;
}

bool CDBFTableCommand::UpdateOrInsert(const std::string& update, const std::string& insert, const char* twice,
                                      const std::string& code) {
    long changed = 0;
    if (!Sql(update, &changed)) return false;
    if (changed > 1) LogPrint(twice, code.c_str());
    return changed != 0 || Sql(insert);
}

// The validity of a discount: both dates (from 1901 on) or none, both times or none.
CDBFTableCommand::Period CDBFTableCommand::ReadPeriod() {
    const ISqlDialect& d = m_sql.Dialect();
    const DbfDate from = Date("dateFrom"), to = Date("dateTo");
    const std::string timeFrom = Text("timeFrom", 8), timeTo = Text("timeTo", 8);
    Period p{"NULL", "NULL", "NULL", "NULL"};
    if (from.year >= 1901 && to.year >= 1901) p.dateFrom = DateLiteral(d, from), p.dateTo = DateLiteral(d, to, true);
    if (!timeFrom.empty() && !timeTo.empty()) p.timeFrom = TimeLiteral(d, timeFrom), p.timeTo = TimeLiteral(d, timeTo);
    return p;
}

std::string CDBFTableCommand::JoinedInfo() {
    static const char* const kNames[] = {"pluName1", "pluName2", "info1", "info2", "info3",  "info4", "info5",
                                         "info6",    "info7",    "info8", "info9", "info10", "info11", "info12"};
    std::string joined;
    for (const char* name : kNames) {
        if (name != kNames[0]) joined += '\r';
        joined += Text(name, 60);
    }
    if (joined.size() > kInfoTextSize) joined.resize(kInfoTextSize);
    return joined;
}

// ---- loads ------------------------------------------------------------------------------------

bool CDBFTableCommand::LoadGoods(bool addQuantity) {
    if (!OpenData()) return false;
    const ISqlDialect& d = m_sql.Dialect();
    bool failed = false;
    while (Next(failed)) {
        const std::string sectionId = Text("sectionId", 4), plu = Text("plu", 18), barCode = Text("barCode", 18);
        const std::string pluName = Text("pluName", 60);
        const double price = Number("price"), discount = Number("discount"), q = Number("q"), sq = Number("sq"),
                     dq = Number("dq");
        const long department = Whole("department"), bHours = Whole("bHours"), taxGroup = Whole("taxGroup"),
                   pluGroup = Whole("pluGroup"), lock = Whole("lock"), lockDisc = Whole("lockDisc");
        const std::string bDate = DateLiteral(d, Date("bDate"));
        const std::string discountText = lockDisc != 0 ? "NULL" : Format("%.2f", discount);
        const std::string taxText = taxGroup == 0 ? "NULL" : Format("%u", unsigned(taxGroup) & 0xFFu);
        std::string update =
            Format("UPDATE plu SET sectionId = %s, barCode = %s, pluName = %s, price = %f, department = %ld, "
                   "discount = %s, q = %s%f, sq = %f, dq = %f, bHours = %s, bDate = %s, taxGroup = %s, "
                   "pluGroup = %s, lockPlu = %ld",
                   SqlQuote(sectionId).c_str(), TextOrNull(barCode).c_str(), SqlQuote(pluName).c_str(), price,
                   department, discountText.c_str(), addQuantity ? "q + " : "", q, sq, dq,
                   WholeOrNull(bHours).c_str(), bDate.c_str(), taxText.c_str(), WholeOrNull(pluGroup).c_str(),
                   lock);
        update += " WHERE plu = " + SqlQuote(plu);
        if (m_sections) update += " AND sectionId = " + SqlQuote(sectionId);
        // isMarkers and typeMarker take no NULL and have no default: a new goods row starts unmarked.
        const std::string insert =
            Format("INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, discount, q, sq, dq, "
                   "bHours, bDate, taxGroup, pluGroup, lockPlu, isMarkers, typeMarker) VALUES (%s, %s, %s, %s, %f, "
                   "%ld, %s, %f, %f, %f, %s, %s, %s, %s, %ld, 0, 0)",
                   SqlQuote(sectionId).c_str(), SqlQuote(plu).c_str(), TextOrNull(barCode).c_str(),
                   SqlQuote(pluName).c_str(), price, department, discountText.c_str(), q, sq, dq,
                   WholeOrNull(bHours).c_str(), bDate.c_str(), taxText.c_str(), WholeOrNull(pluGroup).c_str(), lock);
        if (!UpdateOrInsert(update, insert, kGoodsTwice, plu)) return false;
    }
    return !failed;
}

bool CDBFTableCommand::LoadInfoTexts() {
    if (!OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const std::string sectionId = Text("sectionId", 4), plu = Text("plu", 18);
        const std::string info = JoinedInfo();
        const bool hasText = info.find_first_not_of(" \r") != std::string::npos;
        std::string update = "UPDATE plu SET info = " + (hasText ? SqlQuote(info) : std::string("NULL"));
        update += " WHERE plu = " + SqlQuote(plu);
        if (m_sections) update += " AND sectionId = " + SqlQuote(sectionId);
        long changed = 0;
        if (!Sql(update, &changed)) return false;
        if (changed > 1) LogPrint(kGoodsTwice, plu.c_str());
    }
    return !failed;
}

bool CDBFTableCommand::LoadDiscounts() {
    if (!Sql("DELETE FROM discounts") || !OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const double discount = Number("discount");
        const std::string sectionId = Text("sectionId", 4), plu = Text("plu", 18);
        const long department = Whole("department"), pluGroup = Whole("pluGroup");
        const double price = Number("price"), q = Number("q"), summa = Number("summa");
        const Period p = ReadPeriod();
        const std::string insert = Format(
            "INSERT INTO discounts (discount, sectionId, plu, department, pluGroup, price, q, summa, dateFrom, "
            "dateTo, timeFrom, timeTo) VALUES (%f, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s)",
            discount, TextOrNull(sectionId).c_str(), TextOrNull(plu).c_str(), WholeOrNull(department).c_str(),
            WholeOrNull(pluGroup).c_str(), NumberOrNull(price, 2).c_str(), NumberOrNull(q, 3).c_str(),
            NumberOrNull(summa, 2).c_str(), p.dateFrom.c_str(), p.dateTo.c_str(), p.timeFrom.c_str(),
            p.timeTo.c_str());
        if (!Sql(insert)) return false;
    }
    return !failed;
}

bool CDBFTableCommand::LoadClientDiscounts() {
    if (!Sql("DELETE FROM clientDiscount") || !OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const double discount = Number("discount"), summa = Number("summa");
        const std::string code = Text("code", 13);
        const Period p = ReadPeriod();
        const std::string insert =
            Format("INSERT INTO clientDiscount (discount, code, summa, dateFrom, dateTo, timeFrom, timeTo) "
                   "VALUES (%f, %s, %s, %s, %s, %s, %s)",
                   discount, TextOrNull(code).c_str(), NumberOrNull(summa, 2).c_str(), p.dateFrom.c_str(),
                   p.dateTo.c_str(), p.timeFrom.c_str(), p.timeTo.c_str());
        if (!Sql(insert)) return false;
    }
    return !failed;
}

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
    if (!OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        if (!Sql("DELETE FROM client WHERE code = " + SqlQuote(Text("code", 13)))) return false;
    }
    return !failed;
}

bool CDBFTableCommand::LoadClients() {
    if (!OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const std::string code = Text("code", 13), name = Text("clientName", 40), track2 = Text("track2", 40),
                          prim = Text("prim", 100);
        const double discount = Number("discount"), credit = Number("credit");
        std::string update = Format("UPDATE client SET clientName = %s, discount = %f, credit = %f, track2 = %s, "
                                    "prim = %s",
                                    SqlQuote(name).c_str(), discount, credit, SqlQuote(track2).c_str(),
                                    SqlQuote(prim).c_str());
        update += " WHERE code = " + SqlQuote(code);
        const std::string insert =
            Format("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2, prim) VALUES "
                   "(%s, %s, %f, %f, 0, %s, %s)",
                   SqlQuote(code).c_str(), SqlQuote(name).c_str(), discount, credit, SqlQuote(track2).c_str(),
                   SqlQuote(prim).c_str());
        if (!UpdateOrInsert(update, insert, kClientTwice, code)) return false;
    }
    return !failed;
}

std::string CDBFTableCommand::NextNumberQuery(const ISqlDialect& d, const char* table, long npp, long eqId) {
    if (d.Backend() == SqlBackend::SqlServer)
        return Format("IF %ld IN (SELECT npp FROM %s WHERE eqId = %ld) SELECT TOP 1 npp + 1 AS npp FROM %s"
                      " WHERE eqId = %ld AND npp + 1 NOT IN (SELECT npp FROM %s WHERE eqId = %ld) ORDER BY npp"
                      " ELSE SELECT %ld AS npp",
                      npp, table, eqId, table, eqId, table, eqId, npp);
    return Format("SELECT CASE WHEN %ld IN (SELECT npp FROM %s WHERE eqId = %ld) THEN (SELECT npp + 1 FROM %s"
                  " WHERE eqId = %ld AND npp + 1 NOT IN (SELECT npp FROM %s WHERE eqId = %ld) ORDER BY npp%s)"
                  " ELSE %ld END AS npp",
                  npp, table, eqId, table, eqId, table, eqId, d.Limit(1).c_str(), npp);
}

std::string CDBFTableCommand::ChooseHistoryRows(const ISqlDialect& d, const char* flag, int serverId) {
    return UpdateHistoryFlag(d, flag) + Format(kChosenConditions, serverId);
}

long CDBFTableCommand::NextNumber(const char* table, long npp) {
    long number = 1;
    std::string text;
    if (m_sql.ExecuteSql(NextNumberQuery(m_sql.Dialect(), table, npp, m_eqId)) && m_sql.Fetch() &&
        m_sql.GetText(1, text) && !text.empty())
        number = std::strtol(text.c_str(), nullptr, 10);
    m_sql.CloseCursor();
    return number;
}

bool CDBFTableCommand::StoreDeviceList(long c) {
    return InTransaction([&] { return StoreDeviceListRows(c); });
}

bool CDBFTableCommand::StoreLabels() {
    return InTransaction([&] { return StoreLabelRows(); });
}

bool CDBFTableCommand::StoreReceipt(double& total, double payments[4]) {
    return InTransaction([&] { return StoreReceiptRows(total, payments); });
}

bool CDBFTableCommand::StoreDeviceListRows(long c) {
    const bool goods = c >= 80 && c <= 82;
    const char* table = goods ? "offlineplu" : "offlineclient";
    const bool replace = c == 80 || c == 86;
    const bool byNumber = c == 81 || c == 87;
    const ISqlDialect& d = m_sql.Dialect();
    if (replace && !Sql(Format("DELETE FROM %s WHERE eqId = %ld", table, m_eqId))) return false;
    if (!OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const long npp = Whole("npp");
        std::string set, key, values;
        if (goods) {
            const std::string plu = Text("plu", 18);
            const double q = Number("q");
            const long bDays = Whole("bDays");
            const std::string bDate = bDays != 0 ? "NULL" : DateLiteral(d, Date("bDate"));
            set = Format("plu = %s, q = %f, bDays = %s, bDate = %s", SqlQuote(plu).c_str(), q,
                         WholeOrNull(bDays).c_str(), bDate.c_str());
            key = "plu = " + SqlQuote(plu);
            values = Format("%s, %f, %s, %s", SqlQuote(plu).c_str(), q, WholeOrNull(bDays).c_str(), bDate.c_str());
        } else {
            const std::string code = Text("code", 13);
            set = "code = " + SqlQuote(code);
            key = set;
            values = SqlQuote(code);
        }
        if (!replace) {
            long changed = 0;
            const std::string where =
                byNumber ? Format(" WHERE eqId = %ld AND npp = %ld", m_eqId, npp) : Format(" WHERE eqId = %ld AND ", m_eqId) + key;
            if (!Sql(Format("UPDATE %s SET %s, flag = 1", table, set.c_str()) + where, &changed)) {
                m_data.CloseCursor();
                return false;
            }
            if (changed > 0) continue;
        }
        const long number = NextNumber(table, npp == 0 ? 1 : npp);
        const std::string insert =
            goods ? Format("INSERT INTO offlineplu (npp, plu, q, bDays, bDate, eqId, flag) VALUES (%ld, %s, %ld, 1)",
                           number, values.c_str(), m_eqId)
                  : Format("INSERT INTO offlineclient (npp, code, eqId, flag) VALUES (%ld, %s, %ld, 1)", number,
                           values.c_str(), m_eqId);
        if (!Sql(insert)) {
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
        const long npp = Whole("npp");
        const std::string plu = Text("plu", 18);
        const std::string info = JoinedInfo();
        const double price = Number("price"), q = Number("q");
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

bool CDBFTableCommand::StoreReceiptRows(double& total, double payments[4]) {
    total = 0;
    for (int i = 0; i < 4; ++i) payments[i] = 0;
    if (!Sql(Format("DELETE FROM ticket WHERE eqId = %ld", m_eqId)) || !OpenData()) return false;
    bool failed = false;
    while (Next(failed)) {
        const long npp = Whole("npp"), operType = Whole("operType"), department = Whole("department"),
                   taxGroup = Whole("taxGroup");
        const std::string plu = Text("plu", 18), pluName = Text("pluName", 60);
        const double price = Number("price"), q = Number("q"), summa = Number("summa");
        if (operType == 1 || operType == 2) total += summa;
        if (operType == 4) {
            if (department >= 0 && department < 4) payments[department] += summa;
            continue;
        }
        const std::string insert =
            Format("INSERT INTO ticket (npp, operationType, plu, pluName, price, q, summa, department, taxGroup, "
                   "eqId) VALUES (%ld, %ld, %s, %s, %f, %f, %f, %u, %u, %ld)",
                   npp, operType, SqlQuote(plu).c_str(), SqlQuote(pluName).c_str(), price, q, summa,
                   unsigned(department), unsigned(taxGroup), m_eqId);
        if (!Sql(insert)) {
            m_data.CloseCursor();
            return false;
        }
    }
    return !failed;
}

// ---- exports ----------------------------------------------------------------------------------

bool CDBFTableCommand::CreateExport(std::vector<DbfField> fields) {
    if (CreateDbfFile(m_file.path, fields, 0)) return true;
    m_info = Format("Ошибка создание файла \"%s\".", m_file.path.c_str());
    return false;
}

bool CDBFTableCommand::AddExportRow(const std::vector<DbfAssign>& values) {
    std::vector<DbfOverflow> overflowed;
    if (!Dbf(m_data.Insert(m_file.table, values, &overflowed))) return false;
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
    m_info = Format("Не поместились в поля и записаны звёздочками значения (%ld): %s", m_overflowCount,
                    m_overflowRows.c_str());
}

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
    if (!CreateExport({{"sectionId", 'C', 4, 0}, {"plu", 'C', 18, 0},     {"barCode", 'C', 18, 0},
                       {"pluName", 'C', 60, 0},  {"price", 'N', 13, 2},   {"department", 'N', 3, 0},
                       {"discount", 'N', 6, 2},  {"q", 'N', 13, 3},       {"sq", 'N', 5, 3},
                       {"dq", 'N', 6, 3},        {"bHours", 'N', 10, 0},  {"bDate", 'D', 8, 0},
                       {"taxGroup", 'N', 3, 0},  {"pluGroup", 'N', 10, 0}, {"lock", 'L', 1, 0},
                       {"lockDisc", 'L', 1, 0}}))
        return false;
    return ExportQuery(
        "SELECT sectionId, plu, barCode, pluName, price, department, discount, q, sq, dq, bHours, bDate, taxGroup, "
        "pluGroup, lockPlu FROM plu",
        [](SqlRow& r) {
            return std::vector<DbfAssign>{
                Put("sectionId", r.Text(1)), Put("plu", r.Text(2)),         Put("barCode", r.Text(3)),
                Put("pluName", Unquoted(r.Text(4))), Put("price", r.Number(5)),     Put("department", r.Number(6)),
                Put("discount", r.Number(7)), Put("q", r.Number(8)),        Put("sq", r.Number(9)),
                Put("dq", r.Number(10)),     Put("bHours", r.Number(11)),   Put("bDate", r.Date(12)),
                Put("taxGroup", r.Number(13)), Put("pluGroup", r.Number(14)), Put("lock", r.Number(15) != 0),
                Put("lockDisc", r.IsNull(7))};
        });
}

bool CDBFTableCommand::ExportDiscounts() {
    if (!CreateExport({{"discount", 'N', 6, 2}, {"sectionId", 'C', 4, 0}, {"plu", 'C', 18, 0},
                       {"department", 'N', 3, 0}, {"pluGroup", 'N', 10, 0}, {"price", 'N', 13, 2},
                       {"q", 'N', 13, 3}, {"summa", 'N', 15, 2}, {"dateFrom", 'D', 8, 0}, {"dateTo", 'D', 8, 0},
                       {"timeFrom", 'C', 8, 0}, {"timeTo", 'C', 8, 0}}))
        return false;
    return ExportQuery(
        "SELECT discount, sectionId, plu, department, pluGroup, price, q, summa, dateFrom, dateTo, timeFrom, timeTo "
        "FROM discounts",
        [](SqlRow& r) {
            return std::vector<DbfAssign>{
                Put("discount", r.Number(1)), Put("sectionId", r.Text(2)),   Put("plu", r.Text(3)),
                Put("department", r.Number(4)), Put("pluGroup", r.Number(5)), Put("price", r.Number(6)),
                Put("q", r.Number(7)),        Put("summa", r.Number(8)),      Put("dateFrom", r.Date(9)),
                Put("dateTo", r.Date(10)),    Put("timeFrom", r.TimeOfDay(11)), Put("timeTo", r.TimeOfDay(12))};
        });
}

bool CDBFTableCommand::ExportClientDiscounts() {
    if (!CreateExport({{"discount", 'N', 6, 2}, {"code", 'C', 13, 0}, {"summa", 'N', 15, 2}, {"dateFrom", 'D', 8, 0},
                       {"dateTo", 'D', 8, 0}, {"timeFrom", 'C', 8, 0}, {"timeTo", 'C', 8, 0}}))
        return false;
    return ExportQuery("SELECT discount, code, summa, dateFrom, dateTo, timeFrom, timeTo FROM clientDiscount",
                       [](SqlRow& r) {
                           return std::vector<DbfAssign>{
                               Put("discount", r.Number(1)), Put("code", r.Text(2)),     Put("summa", r.Number(3)),
                               Put("dateFrom", r.Date(4)),   Put("dateTo", r.Date(5)),   Put("timeFrom", r.TimeOfDay(6)),
                               Put("timeTo", r.TimeOfDay(7))};
                       });
}

bool CDBFTableCommand::ExportClients() {
    if (!CreateExport({{"code", 'C', 13, 0}, {"clientName", 'C', 40, 0}, {"discount", 'N', 6, 2},
                       {"credit", 'N', 15, 2}, {"track2", 'C', 40, 0}, {"prim", 'C', 100, 0}}))
        return false;
    return ExportQuery("SELECT code, clientName, discount, credit, track2, prim FROM client", [](SqlRow& r) {
        return std::vector<DbfAssign>{Put("code", r.Text(1)),     Put("clientName", r.Text(2)),
                                      Put("discount", r.Number(3)), Put("credit", r.Number(4)),
                                      Put("track2", r.Text(5)),   Put("prim", r.Text(6))};
    });
}

bool CDBFTableCommand::ExportEvents() {
    if (!CreateExport({{"eventType", 'N', 3, 0}, {"eventDate", 'D', 8, 0}, {"eventTime", 'C', 8, 0},
                       {"eqId", 'N', 10, 0}, {"factNum", 'C', 10, 0}, {"ticketNum", 'C', 10, 0}}))
        return false;
    return ExportQuery("SELECT eventType, eventDate, eqId, factoryNumber, ticketNumber FROM events ORDER BY eventId",
                       [](SqlRow& r) {
                           return std::vector<DbfAssign>{
                               Put("eventType", r.Number(1)), Put("eventDate", r.Date(2)),
                               Put("eventTime", r.TimeOfDay(2)), Put("eqId", r.Number(3)),
                               Put("factNum", r.Text(4)),     Put("ticketNum", r.Text(5))};
                       });
}

bool CDBFTableCommand::ExportGoodsList() {
    if (!CreateExport({{"npp", 'N', 10, 0}, {"plu", 'C', 18, 0}, {"q", 'N', 13, 3}, {"bDays", 'N', 3, 0},
                       {"bDate", 'D', 8, 0}}))
        return false;
    return ExportQuery(Format("SELECT npp, plu, q, bDays, bDate FROM offlineplu WHERE eqId = %ld", m_eqId),
                       [](SqlRow& r) {
                           return std::vector<DbfAssign>{Put("npp", r.Number(1)), Put("plu", r.Text(2)),
                                                         Put("q", r.Number(3)), Put("bDays", r.Number(4)),
                                                         Put("bDate", r.Date(5))};
                       });
}

bool CDBFTableCommand::ExportClientList() {
    if (!CreateExport({{"npp", 'N', 10, 0}, {"code", 'C', 13, 0}})) return false;
    return ExportQuery(Format("SELECT npp, code FROM offlineclient WHERE eqId = %ld", m_eqId), [](SqlRow& r) {
        return std::vector<DbfAssign>{Put("npp", r.Number(1)), Put("code", r.Text(2))};
    });
}

bool CDBFTableCommand::ExportHistory(long c) {
    const ISqlDialect& d = m_sql.Dialect();
    std::string filter;
    if (c == 20) {
        if (!Sql(ChooseHistoryRows(d, "+", m_serverId))) return false;
        filter = " AND history.flag = '+'";
    } else {
        if (!OpenData()) return false;
        bool failed = false;
        if (c == 21) {
            if (Next(failed)) {
                const std::string sectionId = Text("sectionId", 4), plu = Text("plu", 18);
                const DbfDate from = Date("fromDate"), to = Date("toDate");
                if (!sectionId.empty()) filter += " AND history.sectionId = " + SqlQuote(sectionId);
                if (!plu.empty()) filter += " AND history.plu = " + SqlQuote(plu);
                if (m_eqId != 0) filter += Format(" AND history.eqId = %ld", m_eqId);
                if (from.year > 1900) filter += " AND history.hDate >= " + DateLiteral(d, from);
                if (to.year > 1900) filter += " AND history.hDate <= " + DateLiteral(d, to, true);
            }
            m_data.CloseCursor();
        } else {
            // The devices of the file are marked all or none.
            const bool marked = InTransaction([&] {
                while (Next(failed)) {
                    if (!Sql(ChooseHistoryRows(d, "-", m_serverId) +
                             Format(" AND history.eqId = %ld", Whole("eqId")))) {
                        m_data.CloseCursor();
                        return false;
                    }
                }
                return !failed;
            });
            if (!marked) return false;
            filter = " AND history.flag = '-'";
        }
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
    std::string query =
        "SELECT history.historyId, history.hDate, history.sectionId, history.plu, history.price, history.q, "
        "history.summa, history.operationType, history.department, history.paymentType, history.documentType, "
        "history.operator, history.ticketNumber, history.factoryNumber, history.clientCode, plu.pluName, "
        "plu.barCode, history.eqId FROM equipment, history LEFT OUTER JOIN plu ON history.plu = plu.plu";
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
    });
    if (!ok || c == 21) return ok;
    return Sql(UpdateHistoryFlag(d, "*") +
               Format(" WHERE history.eqId = equipment.eqId AND equipment.serverId = %d AND history.flag = '%s'",
                      m_serverId, c == 20 ? "+" : "-"));
}
