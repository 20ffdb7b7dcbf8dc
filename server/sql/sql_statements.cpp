/*
 * Builds the text of the server's SQL statements; nothing is executed here. Most builders join a
 * fixed head with filter pieces that begin with AND and so must follow a WHERE. In history, sFlag
 * carries a receipt's state: '+' rows are open, '*' rows were closed by CloseTicketRows but still
 * belong to the receipt at hand, and NULL takes a row out of both groups. Builders that take a
 * record by reference or pointer may change it, at least by normalising its date.
 */
#include "server/sql/sql_statements.h"

#include "common/format.h"
#include "common/money.h"

namespace SqlText {

namespace {

std::string Q(std::string_view v) { return SqlQuote(v); }
std::string Q(const char* v) { return SqlQuote(SqlValue(v)); }
bool Has(const std::string& v) { return !SqlValue(v).empty(); }
bool Has(const char* v) { return v && *v; }

std::string DocumentFilter(int documentType) {
    return documentType != 0 ? Format(" AND documentType = %d", documentType) : std::string();
}

std::string SectionFilter(const char* column, const char* sectionId, bool bySection) {
    if (!bySection) return {};
    return Format(" AND %s = ", column) + Q(sectionId ? sectionId : "");
}

// hDate from start to end, or from start on. (SqlTimestamp normalises what it is given: copies.)
std::string PeriodFilter(const ISqlDialect& d, SysTime start, const SysTime* end) {
    // A date the calendar does not have becomes NULL, and a comparison with NULL matches no row,
    // so a delete with such a date removes nothing.
    if (!end) return " AND hDate >= " + SqlTimestamp(d, start);
    SysTime last = *end;
    return " AND hDate BETWEEN " + SqlTimestamp(d, start) + " AND " + SqlTimestamp(d, last);
}

// One ticket number's rows on the whole days from first's to last's.
std::string TicketDaysFilter(const ISqlDialect& d, const std::string& quotedTicket, SysTime first, SysTime last) {
    // Only the time of day is widened: a moment of 5 March 14:30 given for both ends covers 5
    // March from 00:00:00 to 23:59:59.
    first.hour = first.minute = first.second = 0;
    last.hour = 23;
    last.minute = last.second = 59;
    return " AND ticketNumber = " + quotedTicket + " AND hDate BETWEEN " + SqlTimestamp(d, first) + " AND " +
           SqlTimestamp(d, last);
}

// The rows that carry no number (stored NULL, or empty by a family or an older server).
constexpr const char* kNoNumber = "factoryNumber IS NULL OR factoryNumber = ''";

// The rows that carry a register's number as its rows carry it; for none, those that carry none.
std::string NumberRows(std::string_view number) {
    // A plain comparison with '' would miss the NULL rows. The parentheses hold the OR together
    // when other conditions are joined to it with AND.
    if (SqlValue(number).empty()) return std::string("(") + kNoNumber + ")";
    return "factoryNumber = " + Q(number);
}

// A receipt's rows (ReceiptRows): the register's own number's (past a receipt it left), the
// register without a number's being those without one; or the left receipt's rows.
std::string RegisterFilter(const ReceiptRows& rows) {
    if (rows.wholeRow) return {};
    const std::string own = " AND " + NumberRows(rows.number);
    if (rows.leftUpTo == 0) return own;
    // leftUpTo divides one register's rows in two: with 120, the left receipt has the rows up to
    // 120 and the current one those from 121 on, so a statement for one cannot touch the other.
    return own + Format(rows.left ? " AND historyId <= %d" : " AND historyId > %d", rows.leftUpTo);
}

const char* kHistoryColumns =
    "SELECT hDate, plu, price, q, summa, operationType, department, paymentType, documentType, operator, "
    "ticketNumber, factoryNumber, clientCode, sFlag, mark1, mark2 FROM history";

// The filter pieces FindHistoryRow and FindTicketRows share.
std::string RecordFilter(const HistoryRecord& r) {
    // A zero or empty field means "not asked about", so price 0 cannot be searched for. hDate and
    // sFlag are not looked at here: FindTicketRows adds both, FindHistoryRow only the date.
    std::string s;
    if (Has(r.plu)) s += " AND plu = " + Q(r.plu);
    if (Has(r.mark1)) s += " AND mark1 = " + Q(r.mark1);
    if (Has(r.mark2)) s += " AND mark2 = " + Q(r.mark2);
    if (r.price != 0) s += " AND price = " + MoneyText(r.price, 2);
    if (r.q != 0) s += Format(" AND q = %.3f", r.q);
    if (r.summa != 0) s += " AND summa = " + MoneyText(r.summa, 2);
    if (r.operationType != 0) s += Format(" AND operationType = %d", r.operationType);
    if (r.department != 0) s += Format(" AND department = %d", r.department);
    if (r.paymentType != 0) s += Format(" AND paymentType = %d", r.paymentType);
    if (r.documentType != 0) s += Format(" AND documentType = %d", r.documentType);
    if (r.operatorId != 0) s += Format(" AND operator = %d", r.operatorId);
    if (Has(r.ticketNumber)) s += " AND ticketNumber = " + Q(r.ticketNumber);
    if (Has(r.factoryNumber)) s += " AND factoryNumber = " + Q(r.factoryNumber);
    if (Has(r.clientCode)) s += " AND clientCode = " + Q(r.clientCode);
    return s;
}

// The same time of day on 1 January 2000, against which the time ranges of discounts are kept.
SysTime TimeOfDay(const SysTime& now) {
    SysTime t = now;
    t.year = 2000;
    t.month = 1;
    t.day = 1;
    return t;
}

std::string DateRanges(const ISqlDialect& d, SysTime now) {
    // A range is open only when both its ends are NULL: a row with dateFrom set and dateTo NULL
    // satisfies neither side of the OR and does not apply. The text opens the WHERE, so callers go
    // on with AND.
    SysTime time = TimeOfDay(now);
    return " WHERE ((" + SqlTimestamp(d, now) + " BETWEEN dateFrom AND dateTo) OR (dateFrom IS NULL AND dateTo IS NULL))" +
           " AND ((" + SqlTimestamp(d, time) +
           " BETWEEN timeFrom AND timeTo) OR (timeFrom IS NULL AND timeTo IS NULL))";
}

// Splits keys into "... IN (k1, k2, ...)" statements that stay far below the statement buffer.
std::vector<std::string> InLists(const std::string& head, const std::vector<int>& keys) {
    constexpr size_t kPerStatement = 200;
    std::vector<std::string> out;
    // 450 keys give three statements, of 200, 200 and 50. No keys give an empty vector, so an IN
    // list with nothing inside is not built.
    for (size_t i = 0; i < keys.size(); i += kPerStatement) {
        std::string s = head + " IN (";
        for (size_t k = i; k < keys.size() && k < i + kPerStatement; ++k) {
            if (k != i) s += ", ";
            s += std::to_string(keys[k]);
        }
        out.push_back(s + ")");
    }
    return out;
}

}  // namespace

std::string Money(bool penny, double amount) { return PennyMoneyText(amount, penny); }

std::string SelectConfig() {
    return "SELECT enableSection, enableQuantity, enableCredit, historyDays, penny FROM config";
}

std::string InsertHistory(const ISqlDialect& d, int eqId, const std::string& sectionId, bool penny,
                          HistoryRecord& r) {
    auto text = [](const std::string& v, const char* tail) {
        return Has(v) ? " " + Q(v) + tail : std::string(" NULL") + tail;
    };
    std::string s =
        "INSERT INTO history (eqId, sectionId, q, operationType, department, paymentType, documentType, operator, "
        "price, summa, plu, hDate, ticketNumber, factoryNumber, clientCode, sFlag, mark1, mark2) VALUES (";
    s += Format("%d, ", eqId) + Q(sectionId) +
         Format(", %.3f, %d, %d, %d, %d, %d,", r.q, r.operationType, r.department, r.paymentType, r.documentType,
                r.operatorId);
    // A zero price is stored as NULL, while summa is written even when it is zero.
    s += r.price == 0 ? std::string(" NULL,") : " " + Money(penny, r.price) + ",";
    s += " " + Money(penny, r.summa) + ",";
    s += text(r.plu, ",");
    // Normalises the caller's r.hDate as well; an invalid date is stored as NULL.
    s += SqlTimestamp(d, r.hDate) + ",";
    s += text(r.ticketNumber, ",");
    s += text(r.factoryNumber, ",");
    s += text(r.clientCode, ",");
    s += text(r.sFlag, ",");
    s += text(r.mark1, ",");
    s += text(r.mark2, "");
    return s + ")";
}

std::string UpdateHistory(const ISqlDialect& d, int eqId, bool penny, HistoryRecord* r, bool clear, bool openOnly,
                          int documentType, const ReceiptRows& factoryNumber) {
    // Only fields of r that carry something are written; the others keep their stored value, and a
    // null r touches sFlag alone. documentType and factoryNumber select by the stored values, not
    // by those being written.
    std::string s = "UPDATE history SET";
    if (r) {
        std::string ts = SqlTimestamp(d, r->hDate);
        // Left out when invalid, so a bad date does not wipe the stored one.
        if (ts != "NULL") s += " hDate = " + ts + ",";
        if (Has(r->plu)) s += " plu = " + Q(r->plu) + ",";
        if (Has(r->mark1)) s += " mark1 = " + Q(r->mark1) + ",";
        if (Has(r->mark2)) s += " mark2 = " + Q(r->mark2) + ",";
        if (r->price != 0) s += " price = " + Money(penny, r->price) + ",";
        if (r->q != 0) s += Format(" q = %.3f,", r->q);
        if (r->summa != 0) s += " summa = " + Money(penny, r->summa) + ",";
        if (r->operationType != 0) s += Format(" operationType = %d,", r->operationType);
        if (r->department != 0) s += Format(" department = %d,", r->department);
        if (r->paymentType != 0) s += Format(" paymentType = %d,", r->paymentType);
        if (r->documentType != 0) {
            // 0 already means "leave alone", so 255 is how a caller asks for type 0. The caller's
            // record is changed to 0 too, so a second call with it would leave the type untouched.
            if (r->documentType == 255) r->documentType = 0;
            s += Format(" documentType = %d,", r->documentType);
        }
        if (r->operatorId != 0) s += Format(" operator = %d,", r->operatorId);
        if (Has(r->ticketNumber)) s += " ticketNumber = " + Q(r->ticketNumber) + ",";
        if (Has(r->factoryNumber)) s += " factoryNumber = " + Q(r->factoryNumber) + ",";
        if (Has(r->clientCode)) s += " clientCode = " + Q(r->clientCode) + ",";
    }
    // Each branch ends the SET list without a comma; the idle sFlag = sFlag keeps the statement
    // valid when nothing follows the last field. With openOnly on, `clear` has no effect.
    if (clear && !openOnly) s += " sFlag = NULL";
    else if (r && Has(r->sFlag)) s += " sFlag = " + Q(r->sFlag);
    else s += " sFlag = sFlag";
    s += openOnly ? Format(" WHERE eqId = %d AND sFlag = '+'", eqId)
                  : Format(" WHERE eqId = %d AND sFlag IN ('*', '+')", eqId);
    return s + DocumentFilter(documentType) + RegisterFilter(factoryNumber);
}

// The rows then escape the statements for '+' alone, such as DeleteOpenTicketRows, but are still
// found by those that take both flags, such as TicketTotal.
std::string CloseTicketRows(int eqId, int documentType, const ReceiptRows& factoryNumber) {
    return "UPDATE history SET sFlag = '*'" + Format(" WHERE eqId = %d AND sFlag = '+'", eqId) +
           DocumentFilter(documentType) + RegisterFilter(factoryNumber);
}

std::string SetOpenRowsClient(int eqId, std::string_view factoryNumber, std::string_view clientCode) {
    return "UPDATE history SET clientCode = " + (clientCode.empty() ? std::string("NULL") : Q(clientCode)) +
           Format(" WHERE eqId = %d AND sFlag IN ('*', '+') AND ", eqId) + NumberRows(factoryNumber);
}

// Reopens one row, not the whole receipt: the newest with either flag. When there is none, MAX
// gives NULL, IN matches nothing and no row changes.
std::string ReopenLastTicketRow(int eqId) {
    return "UPDATE history SET sFlag = '+'" +
           Format(" WHERE historyId IN (SELECT MAX(historyId) FROM history WHERE eqId = %d AND sFlag IN ('+', '*'))",
                  eqId);
}

// Number 0012 becomes Z0012. The test on the first character lets the statement run again without
// making ZZ0012; rows whose number is NULL fail the test and stay as they are.
std::string MarkZReport(const ISqlDialect& d, int eqId) {
    return "UPDATE history SET ticketNumber = " + d.Concat({"'Z'", "ticketNumber"}) +
           Format(" WHERE eqId = %d AND ", eqId) + d.Left("ticketNumber", 1) + " != 'Z'";
}

// Copies the annulled receipt's rows with the sign turned: q 2 and summa 50.00 get a counterpart
// of -2 and -50.00, so the two add up to zero. Only date, operator and ticket number come from r.
std::string InsertTicketAnnulment(const ISqlDialect& d, int eqId, HistoryRecord& r, const std::string& annulled) {
    return "INSERT INTO history (eqId, sectionId, q, operationType, department, paymentType, documentType, operator, "
           "price, summa, plu, hDate, ticketNumber, factoryNumber, clientCode) "
           "SELECT eqId, sectionId, -q AS q, operationType, department, paymentType, 3 AS documentType, " +
           Format("%u AS operator, price, -summa AS summa, plu, ", unsigned(r.operatorId)) + SqlTimestamp(d, r.hDate) +
           " AS hDate, " + Q(r.ticketNumber) + " AS ticketNumber, factoryNumber, clientCode " +
           Format("FROM history WHERE eqId = %d AND ticketNumber = ", eqId) + Q(annulled);
}

std::string ReturnAnnulledStock(const ISqlDialect& d, int eqId, const std::string& annulled, bool bySection) {
    // Quantities are summed per goods first, because an update from a joined source does not add
    // up several matches: lines of 2 and 3 must arrive as one row of 5. Rows without a plu join
    // nothing.
    std::string source = std::string("(SELECT plu, SUM(q) AS q") + (bySection ? ", sectionId" : "") +
                         Format(" FROM history WHERE eqId = %d AND ticketNumber = ", eqId) + Q(annulled) +
                         " GROUP BY plu" + (bySection ? ", sectionId" : "") + ")";
    std::string on = std::string("plu.plu = h.plu") + (bySection ? " AND plu.sectionId = h.sectionId" : "");
    return SqlUpdateFrom(d, "plu", "plu.q = plu.q + h.q", source, "h", on);
}

std::string DeleteHistory(const ISqlDialect& d, int eqId, SysTime start, const char* ticketNumber,
                          const SysTime* end) {
    const std::string rows = Format("DELETE FROM history WHERE eqId = %d", eqId);
    // With a ticket number the times of day are ignored and a missing end means the start's own
    // day. Without one the times count and a missing end means no end: from 5 March 14:30 on,
    // every later row of the device goes.
    if (Has(ticketNumber)) return rows + TicketDaysFilter(d, Q(ticketNumber), start, end ? *end : start);
    return rows + PeriodFilter(d, start, end);
}

// Uses the filter DeleteHistory applies to a ticket number without an end, so it counts what that
// call would delete.
std::string CountDayTicketRows(const ISqlDialect& d, int eqId, SysTime day, const std::string& ticketNumber) {
    return Format("SELECT COUNT(*) FROM history WHERE eqId = %d", eqId) + TicketDaysFilter(d, Q(ticketNumber), day, day);
}

std::string DeleteOpenTicketRows(int eqId, int documentType, const ReceiptRows& factoryNumber) {
    return "DELETE FROM history" + Format(" WHERE eqId = %d AND sFlag = '+'", eqId) + DocumentFilter(documentType) +
           RegisterFilter(factoryNumber);
}

std::string DeleteHistoryById(int historyId) { return "DELETE FROM history" + Format(" WHERE historyId = %d", historyId); }

// Reads the operationType 1 rows among those DeleteTicketRows removes for the same arguments, so
// it has to run before that delete.
std::string SelectTicketItems(int eqId, int documentType, const ReceiptRows& factoryNumber) {
    return "SELECT plu, q FROM history" +
           Format(" WHERE eqId = %d AND sFlag IN ('+', '*') AND operationType = 1", eqId) +
           DocumentFilter(documentType) + RegisterFilter(factoryNumber);
}

std::string SelectOpenItems(int eqId, int documentType, const ReceiptRows& factoryNumber) {
    return "SELECT plu, q FROM history" + Format(" WHERE eqId = %d AND sFlag = '+' AND operationType = 1", eqId) +
           DocumentFilter(documentType) + RegisterFilter(factoryNumber);
}

std::string SelectPeriodItems(const ISqlDialect& d, int eqId, SysTime start, const SysTime* end) {
    return "SELECT plu, q FROM history" + Format(" WHERE eqId = %d AND operationType = 1 AND plu IS NOT NULL", eqId) +
           PeriodFilter(d, start, end);
}

// The database adds to the stored value, so a change made meanwhile by another connection is kept.
// A NULL q stays NULL.
std::string ReturnStock(double q, const std::string& plu, const char* sectionId, bool bySection) {
    return Format("UPDATE plu SET q = q + %f WHERE plu = ", q) + Q(plu) + SectionFilter("sectionId", sectionId, bySection);
}

// Twice q takes a decrease back and adds it once more: stock 10 less 3 is 7, and 7 plus 6 gives
// 13.
std::string ReturnStockTwice(double q, const std::string& plu, const char* sectionId, bool bySection) {
    return Format("UPDATE plu SET q = q + 2*%f WHERE plu = ", q) + Q(plu) +
           SectionFilter("sectionId", sectionId, bySection);
}

std::string DeleteTicketLine(int ticketId) { return Format("DELETE FROM ticket WHERE ticketId = %d", ticketId); }

std::string DeleteTicketRows(int eqId, int documentType, const ReceiptRows& factoryNumber) {
    return "DELETE FROM history" + Format(" WHERE eqId = %d", eqId) + " AND sFlag IN ('*', '+')" +
           DocumentFilter(documentType) + RegisterFilter(factoryNumber);
}

// GROUP BY lists each number once. Flagged rows without a number are left out and have to be asked
// for with an empty factoryNumber.
std::string SelectOpenRegisters(int eqId) {
    return "SELECT factoryNumber FROM history" +
           Format(" WHERE eqId = %d AND sFlag IN ('*', '+') AND factoryNumber IS NOT NULL AND "
                  "factoryNumber <> '' GROUP BY factoryNumber",
                  eqId);
}

namespace {
std::string RegisterOpenRows(int eqId, std::string_view factoryNumber, int upTo) {
    // upTo 0 sets no upper limit. With a limit taken from NewestRegisterOpenRow, counting, reading
    // and deleting keep to the same range of ids even when new rows are added in between.
    return Format(" WHERE eqId = %d AND sFlag IN ('*', '+') AND ", eqId) + NumberRows(factoryNumber) +
           (upTo != 0 ? Format(" AND historyId <= %d", upTo) : std::string());
}
}  // namespace

std::string NewestRegisterOpenRow(int eqId, std::string_view factoryNumber) {
    return "SELECT MAX(historyId) FROM history" + RegisterOpenRows(eqId, factoryNumber, 0);
}

std::string NumberUnnumberedOpenRows(int eqId, std::string_view factoryNumber, int after) {
    // Without the parentheses the OR would stand apart from the AND conditions, and rows with an
    // empty number would be renumbered for every device. The limit is exclusive: with `after` 120,
    // row 120 is left alone.
    return "UPDATE history SET factoryNumber = " + Q(factoryNumber) +
           Format(" WHERE eqId = %d AND sFlag IN ('*', '+') AND historyId > %d AND (", eqId, after) + kNoNumber + ")";
}

// operationType 4 is also what TicketPaymentTotal sums.
std::string CountOpenPayments(int eqId, std::string_view factoryNumber, int upTo) {
    return "SELECT COUNT(*) FROM history" + RegisterOpenRows(eqId, factoryNumber, upTo) +
           Format(" AND operationType = %d", 4);
}

std::string SelectRegisterOpenItems(int eqId, std::string_view factoryNumber, int upTo) {
    return "SELECT plu, q FROM history" + RegisterOpenRows(eqId, factoryNumber, upTo) + " AND operationType = 1";
}

std::string DeleteRegisterOpenRows(int eqId, std::string_view factoryNumber, int upTo) {
    return "DELETE FROM history" + RegisterOpenRows(eqId, factoryNumber, upTo);
}

// Once sFlag is NULL, the builders that use RegisterOpenRows no longer find these rows, so
// counting payments and reading items must come first.
std::string CloseRegisterOpenRows(int eqId, std::string_view factoryNumber, int upTo) {
    return "UPDATE history SET operator = 1, sFlag = NULL" + RegisterOpenRows(eqId, factoryNumber, upTo);
}

// Turns the sign on rows of every document type. A second run over the same rows turns it back.
std::string NegateTicket(int eqId, const ReceiptRows& factoryNumber) {
    return "UPDATE history SET q = -q, summa = -summa " + Format("WHERE eqId = %d AND sFlag IN ('*', '+')", eqId) +
           RegisterFilter(factoryNumber);
}

std::string DecreasePluStock(double q, const char* code, const char* sectionId, bool bySection) {
    // The space after the minus matters: a negative q gives "q - -2.000000", whereas two minus
    // signs side by side would start an SQL comment.
    return Format("UPDATE plu SET q = q - %f", q) + " WHERE plu = " + Q(code ? code : "") +
           SectionFilter("sectionId", sectionId, bySection);
}

// Newest means the highest historyId, not the latest hDate. A device without rows gives an empty
// result.
std::string SelectLastHistoryRow(int eqId) {
    return kHistoryColumns + Format(" WHERE historyId IN (SELECT MAX(historyId) FROM history WHERE eqId = %d)", eqId);
}

std::string SelectLastHistoryRow(int eqId, std::string_view factoryNumber) {
    // A look at how far the register's journal was read, not a receipt statement: a row without a
    // number (a position stored before numbers were kept) counts as a numbered register's here.
    const std::string rows = SqlValue(factoryNumber).empty()
                                 ? std::string(" AND (") + kNoNumber + ")"
                                 : " AND (" + NumberRows(factoryNumber) + " OR " + kNoNumber + ")";
    // The register condition belongs inside the subquery. Outside, the device's newest row would
    // be picked first and then dropped when it is another register's, giving no row although older
    // ones exist.
    return kHistoryColumns + Format(" WHERE historyId IN (SELECT MAX(historyId) FROM history WHERE eqId = %d", eqId) +
           rows + ")";
}

std::string SelectNewestOpenRow(int eqId) {
    return kHistoryColumns + Format(" WHERE historyId IN (SELECT MAX(historyId) FROM history WHERE eqId = %d"
                                    " AND sFlag IN ('*', '+'))", eqId);
}

std::string FindHistoryRow(const ISqlDialect& d, int eqId, HistoryRecord& r) {
    // The time in r.hDate does not narrow the search, which covers the whole day; r comes back
    // with 23:59:59 in it.
    SysTime start = r.hDate;
    start.hour = start.minute = start.second = 0;
    r.hDate.hour = 23;
    r.hDate.minute = r.hDate.second = 59;
    std::string from = SqlTimestamp(d, start), to = SqlTimestamp(d, r.hDate);
    std::string s = kHistoryColumns + Format(" WHERE eqId = %d", eqId);
    // An invalid date drops the condition, so the search runs over all dates.
    if (from != "NULL" && to != "NULL") s += " AND hDate BETWEEN " + from + " AND " + to;
    return s + RecordFilter(r);
}

std::string FindTicketRows(const ISqlDialect& d, int eqId, HistoryRecord* filter, const ReceiptRows& rows) {
    std::string s = "SELECT plu, q, summa, ticketNumber, historyId, price, department, clientCode FROM history" +
                    Format(" WHERE eqId = %d AND sFlag IN ('*', '+')", eqId);
    if (!rows.wholeRow) s += " AND " + NumberRows(rows.number);
    // A null filter returns all the rows selected so far. Unlike FindHistoryRow, the filter's
    // hDate is matched to the second, and its sFlag can narrow the result to '+' or '*' rows.
    if (filter) {
        std::string ts = SqlTimestamp(d, filter->hDate);
        if (ts != "NULL") s += " AND hDate = " + ts;
        s += RecordFilter(*filter);
        if (Has(filter->sFlag)) s += " AND sFlag = " + Q(filter->sFlag);
    }
    return s;
}

std::string GetOpenTicketItems(int eqId, int documentType, const ReceiptRows& factoryNumber) {
    return "SELECT plu, q, summa, ticketNumber, historyId, price, department, clientCode FROM history" +
           Format(" WHERE eqId = %d AND sFlag = '+' AND operationType = 1", eqId) + DocumentFilter(documentType) +
           RegisterFilter(factoryNumber);
}

// Types below 4 make the total, so type 2, summed by TicketDiscountTotal, is already inside it.
// With no matching row SUM gives NULL, not 0, here and in the three sums below.
std::string TicketTotal(int eqId, int documentType, const ReceiptRows& factoryNumber) {
    return "SELECT SUM(summa) FROM history" +
           Format(" WHERE eqId = %d AND sFlag IN ('*', '+') AND operationType < 4", eqId) +
           DocumentFilter(documentType) + RegisterFilter(factoryNumber);
}

std::string TicketCashTotal(int eqId, int documentType, const ReceiptRows& factoryNumber) {
    return "SELECT SUM(summa) FROM history" +
           Format(" WHERE eqId = %d AND sFlag IN ('*', '+') AND operationType = 5", eqId) +
           DocumentFilter(documentType) + RegisterFilter(factoryNumber);
}

std::string TicketDiscountTotal(int eqId, const ReceiptRows& factoryNumber) {
    return "SELECT SUM(summa) FROM history" +
           Format(" WHERE eqId = %d AND sFlag IN ('*', '+') AND operationType = 2", eqId) + RegisterFilter(factoryNumber);
}

std::string TicketPaymentTotal(int eqId, const ReceiptRows& factoryNumber) {
    return "SELECT SUM(summa) FROM history" +
           Format(" WHERE eqId = %d AND sFlag IN ('*', '+') AND operationType = 4", eqId) + RegisterFilter(factoryNumber);
}

std::string GetMarker(const char* mark1, const char* mark2) {
    // WHERE 1=1 lets each condition start with AND, whichever mark is given.
    std::string s = "SELECT plu, mark1, mark2, dtSold, priceSold, percDiscountSold FROM markers" + std::string(" WHERE 1=1 ");
    if (Has(mark1)) s += " AND mark1 = " + Q(mark1);
    if (Has(mark2)) s += " AND mark2 = " + Q(mark2);
    return s;
}

std::string InsertMarker(const ISqlDialect& d, MarkerRecord& r) {
    std::string s = "INSERT INTO markers (plu/*, sectionId*/, mark1, mark2, dtSold, priceSold, percDiscountSold)";
    s += "VALUES (" + Q(r.plu) + ",";
    // Empty marks are stored as NULL, as are a zero price and a zero discount.
    s += Has(r.mark1) ? Q(r.mark1) + "," : std::string(" NULL,");
    s += Has(r.mark2) ? Q(r.mark2) + "," : std::string(" NULL,");
    s += SqlTimestamp(d, r.dtSold) + ",";
    s += r.priceSold != 0 ? MoneyText(r.priceSold, 2) + "," : std::string("NULL,");
    s += r.percDiscountSold != 0 ? Format("%.2f)", r.percDiscountSold) : std::string(" NULL)");
    return s;
}

std::string UpdateMarker(const ISqlDialect& d, MarkerRecord& r) {
    // Overwrites all three sale fields: a zero or an invalid date clears the stored value, where
    // UpdateHistory would leave it. At least one mark must be set, since the WHERE by itself
    // matches every marker.
    std::string s = "UPDATE markers SET dtSold = " + SqlTimestamp(d, r.dtSold);
    s += r.priceSold != 0 ? " , priceSold = " + MoneyText(r.priceSold, 2) : std::string(" , priceSold = NULL");
    s += r.percDiscountSold != 0 ? Format(" , percDiscountSold = %.2f", r.percDiscountSold)
                                 : std::string(" , percDiscountSold = NULL");
    s += " WHERE 1=1 ";
    if (Has(r.mark1)) s += " AND mark1 = " + Q(r.mark1);
    if (Has(r.mark2)) s += " AND mark2 = " + Q(r.mark2);
    return s;
}

// Returns locked goods too, with lockPlu among the columns for the caller to judge.
std::string GetPlu(const std::string& code, const char* sectionId, bool bySection) {
    return "SELECT pluName, price, department, discount, q, sq, dq, lockPlu, taxGroup, pluGroup FROM plu" +
           std::string(" WHERE plu = ") + Q(code) + SectionFilter("sectionId", sectionId, bySection);
}

std::string GetPluDiscount(const ISqlDialect& d, SysTime now, const PluRecord& r, const char* sectionId,
                           bool bySection, double quantity) {
    std::string s = "SELECT discount FROM discounts" + DateRanges(d, now);
    // A NULL column in a discounts row sets no condition on that point; a row applies when all its
    // filled columns fit. Several rows can match, in no set order.
    s += " AND (plu = " + Q(r.plu) + " OR plu IS NULL)";
    if (bySection) s += " AND (sectionId = " + Q(sectionId ? sectionId : "") + " OR sectionId IS NULL)";
    s += Format(" AND (department = %d OR department IS NULL)", r.department);
    s += Format(" AND (pluGroup = %u OR pluGroup IS NULL)", unsigned(r.pluGroup));
    // The limits are strict: for 3 pieces at 100.00, a row with q 3 does not apply but one with q
    // 2 does, and summa is tested against 300.
    s += Format(" AND (q < %.3f OR q IS NULL)", quantity);
    s += " AND (price < " + MoneyText(r.price, 2) + " OR price IS NULL)";
    s += " AND (summa < " + MoneyText(quantity * r.price, 2) + " OR summa IS NULL)";
    return s;
}

std::string FindPluByPrice(bool rowNumbers, unsigned n, const char* sectionId, bool bySection,
                           unsigned department, double price) {
    // Finds the n-th goods of this price in pluId order, counted from 1; past the last one the
    // result is empty. Department 0 means any.
    std::string filter;
    if (department != 0) filter += Format(" AND department = %u", department);
    filter += SectionFilter("sectionId", sectionId, bySection);
    // A number made by ROW_NUMBER cannot be tested in the WHERE of its own SELECT, hence the outer
    // one.
    if (rowNumbers)
        return "SELECT plu, pluName, price, department, discount, q, sq, dq, npp FROM "
               "(SELECT plu, pluName, price, department, discount, q, sq, dq, "
               "ROW_NUMBER() OVER(ORDER BY pluId) AS npp FROM plu"
               " WHERE (lockPlu IS NULL OR lockPlu = 0) AND price = " + MoneyText(price, 2) + filter +
               Format(") DERIVEDTABLE WHERE npp = %u", n);
    std::string part = "(SELECT * FROM plu WHERE price = " + MoneyText(price, 2) + filter;
    // Ranks by joining the goods to themselves: each row is counted with those whose pluId is not
    // higher. Ids 4, 9 and 15 get counts 1, 2 and 3, so n = 2 picks 9. Both sides need the same
    // filter, or other goods would count.
    return "SELECT s1.plu, s1.pluName, s1.price, s1.department, s1.discount, s1.q, s1.sq, s1.dq, s1.pluId, "
           "COUNT(*) AS npp FROM " +
           part + ") s1, " + part + ") s2 " +
           "WHERE s1.pluId >= s2.pluId "
           "GROUP BY s1.pluid, s1.plu, s1.pluName, s1.price, s1.department, s1.discount, s1.q, s1.sq, s1.dq " +
           Format("HAVING COUNT(*) = %u ", n) + "ORDER BY npp";
}

std::string GetClient(const std::string& code, const char* track2) {
    std::string s = "SELECT clientName, discount, credit, accumSumma, code, track2 FROM client";
    // track2 is used only when there is no code; a null track2 is compared as ''.
    return Has(code) ? s + " WHERE code = " + Q(code) : s + " WHERE track2 = " + Q(track2 ? track2 : "");
}

std::string GetClientDiscount(const ISqlDialect& d, SysTime now, const ClientRecord& r) {
    // The accumulated sum must exceed the limit: 1000.00 does not earn a row with summa 1000. A
    // row with code NULL holds for every client.
    return "SELECT discount FROM clientDiscount" + DateRanges(d, now) + " AND (code = " + Q(r.code) +
           " OR code IS NULL) AND (summa < " + MoneyText(r.accumSumma, 2) + " OR summa IS NULL)";
}

// Works on the stored credit, not on a ClientRecord read earlier, so two sales close together both
// count.
std::string DecreaseClientCredit(double sum, const std::string& code) {
    return "UPDATE client SET credit = credit - " + MoneyText(sum, 2) + " WHERE code = " + Q(code);
}

std::string AddClientAccumSumma(double sum, const std::string& code) {
    return "UPDATE client SET accumSumma = accumSumma + " + MoneyText(sum, 2) + " WHERE code = " + Q(code);
}

std::string SelectEquipment(int eqId, int serverId) {
    return "SELECT eqId, eqType, portNumber, baudRate, parity, dataBit, stopBit, flowControl, netNumber, sectionId, "
           "mode, compsw, factoryNumber, interface, version, paymTermId, videoTermId, lockNal, eqInfo, eqData FROM "
           "equipment" +
           (eqId == -1 ? Format(" WHERE serverId = %d", serverId) : Format(" WHERE eqId = %d", eqId));
}

std::string CountOfflinePlu(const ISqlDialect& d, int eqId, bool markedOnly) {
    // Counts offlineplu alone, so entries whose goods row is missing are included; the outer join
    // of SelectOfflinePlu keeps them as well.
    return "SELECT " + SqlAlias(d, "cnt", "COUNT(offlineplu.npp)") + " FROM offlineplu" +
           Format(markedOnly ? " WHERE offlineplu.eqId = %d AND offlineplu.flag = 1" : " WHERE offlineplu.eqId = %d", eqId);
}

std::string SelectOfflinePlu(const ISqlDialect& d, int eqId, const std::string& sectionId, bool bySection,
                             bool markedOnly) {
    std::string s = "SELECT offlineplu.npp, plu.plu, plu.pluName, plu.price, plu.department, plu.sq, plu.dq,"
                    " plu.discount, plu.lockPlu, offlineplu.q, " +
                    SqlAlias(d, "day", SqlDay(d, "offlineplu.bDate")) + ", " +
                    SqlAlias(d, "month", SqlMonth(d, "offlineplu.bDate")) + ", " +
                    SqlAlias(d, "year", SqlYear(d, "offlineplu.bDate")) +
                    ", plu.info, offlineplu.bDays, plu.barCode, plu.bHours, plu.taxGroup, plu.pluGroup, " +
                    SqlAlias(d, "pluDay", SqlDay(d, "plu.bDate")) + ", " +
                    SqlAlias(d, "pluMonth", SqlMonth(d, "plu.bDate")) + ", " +
                    SqlAlias(d, "pluYear", SqlYear(d, "plu.bDate")) +
                    ", plu.isMarkers, plu.typeMarker, offlineplu.pluId"
                    " FROM offlineplu LEFT OUTER JOIN plu ON offlineplu.plu = plu.plu";
    // Still part of the ON condition, since WHERE comes next. In the WHERE it would drop the
    // entries whose goods are missing, and fewer rows than counted could arrive.
    if (bySection) s += " AND plu.sectionId = " + Q(sectionId);
    s += Format(" WHERE offlineplu.eqId = %d", eqId);
    if (markedOnly) s += " AND offlineplu.flag = 1";
    return s + " ORDER BY offlineplu.npp";
}

std::string CountOfflineClients(const ISqlDialect& d, int eqId, bool markedOnly) {
    return "SELECT " + SqlAlias(d, "cnt", "COUNT(offlineclient.npp)") + " FROM offlineclient" +
           Format(markedOnly ? " WHERE offlineclient.eqId = %d AND offlineclient.flag = 1"
                             : " WHERE offlineclient.eqId = %d",
                  eqId);
}

std::string SelectOfflineClients(int eqId, bool markedOnly) {
    // The outer join keeps an entry whose client row is missing, with NULL in the client columns.
    std::string s = "SELECT offlineclient.npp, client.code, client.clientName, client.discount, client.credit, "
                    "client.track2, offlineclient.clientId"
                    " FROM offlineclient LEFT OUTER JOIN client ON offlineclient.code = client.code" +
                    Format(" WHERE offlineclient.eqId = %d", eqId);
    if (markedOnly) s += " AND offlineclient.flag = 1";
    return s + " ORDER BY offlineclient.npp";
}

std::vector<std::string> ClearOfflineMarks(const char* table, const char* key, int eqId,
                                           const std::vector<int>& keys) {
    // Only the mark goes; the rows stay and are still selected when markedOnly is off. Table and
    // key enter the text unquoted, so they must be names fixed in the code.
    return InLists(Format("UPDATE %s SET flag = NULL WHERE %s.eqId = %d AND %s.%s", table, table, eqId, table, key),
                   keys);
}

std::string SelectTicketLines(int eqId) {
    return "SELECT npp, operationType, plu, pluName, department, price, q, summa, ticketId, taxGroup" +
           Format(" FROM ticket WHERE ticket.eqId = %d", eqId) + " ORDER BY npp";
}

std::string CountLabels(const ISqlDialect& d, int eqId) {
    return "SELECT " + SqlAlias(d, "cnt", "COUNT(npp)") + " FROM label" + Format(" WHERE eqId = %d", eqId);
}

std::string SelectLabels(const ISqlDialect& d, int eqId) {
    return "SELECT npp, plu, pluInfo, price, q, " + SqlAlias(d, "day", SqlDay(d, "bDate")) + ", " +
           SqlAlias(d, "month", SqlMonth(d, "bDate")) + ", " + SqlAlias(d, "year", SqlYear(d, "bDate")) +
           ", labelId FROM label" + Format(" WHERE eqId = %d", eqId) + " ORDER BY npp";
}

std::vector<std::string> DeleteLabels(int eqId, const std::vector<int>& labelIds) {
    // Deletes the ids given rather than all of the device's labels, so labels added after
    // SelectLabels stay for the next round.
    return InLists(Format("DELETE FROM label WHERE eqId = %d AND labelId", eqId), labelIds);
}

std::string DeleteTicket(int eqId) { return Format("DELETE FROM ticket WHERE eqId = %d", eqId); }

std::string InsertTicketRow(int eqId, int npp, const char* plu, const char* pluName, int department, double price,
                            double q, double summa) {
    // operationType is fixed at 1. Texts are cut to 18 and 60 bytes, and null or empty ones are
    // stored as NULL.
    return "INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department)" +
           Format(" VALUES (%d, %d, %d, ", eqId, npp, 1) + SqlQuoteOrNull(SqlValue(plu), 18) + ", " +
           SqlQuoteOrNull(SqlValue(pluName), 60) + ", " + MoneyText(price, 2) + Format(", %.3f, ", q) +
           MoneyText(summa, 2) + Format(", %d)", department);
}

std::string InsertEvent(const ISqlDialect& d, SysTime& date, int eventType, int eqId, const char* factoryNumber,
                        const char* ticketNumber) {
    // A missing factory number is stored as '' but a missing ticket number as NULL. Both are cut
    // to 10 bytes.
    return "INSERT INTO events (eventType, eventDate, eqId, factoryNumber, ticketNumber)" +
           Format(" VALUES (%d, ", eventType) + SqlTimestamp(d, date) + Format(", %d, ", eqId) +
           SqlQuote(SqlValue(factoryNumber), 10) + ", " + SqlQuoteOrNull(SqlValue(ticketNumber), 10) + ")";
}

}  // namespace SqlText
