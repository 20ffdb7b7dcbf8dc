// CSqlManager: construction, the column readers, the config row, the sales history, stock and
// marking codes.
#include "server/device/sql_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/fault_point.h"
#include "common/logger.h"
#include "common/strict_number.h"
#include "server/device/cash_reg.h"
#include "server/device/device_util.h"
#include "server/sql/server_sql_flags.h"
#include "server/sql/sql_statements.h"

// One explicit transaction on the connection, rolled back unless committed.
class CSqlManager::Transaction {
public:
    // A failed begin leaves m_open false, so the destructor has nothing to roll back and Commit()
    // returns false. Users therefore test Open() before the first statement and may then return at
    // any point: whatever was not committed is undone as the object goes out of scope.
    explicit Transaction(CSqlManager& sql) : m_sql(sql), m_open(sql.BeginTransaction()) {}
    ~Transaction() {
        if (m_open) m_sql.Rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool Open() const { return m_open; }
    bool Commit() {
        if (!m_open) return false;
        // Cleared before the commit runs, so the destructor does not send a Rollback after it,
        // whatever the commit's result. A failed commit is seen in the return value alone.
        m_open = false;
        return m_sql.Commit();
    }

private:
    CSqlManager& m_sql;
    bool m_open;
};

// Every device holds one of these and most commands make more: all share the pool, so a site's
// sessions stay within its bound whatever the number of devices.
CSqlManager::CSqlManager() : CSqlManager(CurrentSqlSettings()) {}
CSqlManager::CSqlManager(const SqlSettings& settings) : ISqlDbLib(settings, true) {}
CSqlManager::CSqlManager(const SqlSettings& settings, bool pooled) : ISqlDbLib(settings, pooled) {}
CSqlManager::~CSqlManager() = default;

bool CSqlManager::Run(const std::string& text) { return ExecuteSql(text); }

// Stops at the first failing text. The ones before it have already run, so a caller that needs all
// or nothing must hold a transaction around the call. An empty list succeeds.
bool CSqlManager::RunAll(const std::vector<std::string>& texts) {
    for (const std::string& text : texts)
        if (!Run(text)) return false;
    return true;
}

// False means the column could not be read, and out is then empty. A longer value is cut to width
// characters without any sign to the caller, so a value that must be compared whole needs a larger
// width, as ReadOpenRegisters() passes.
bool CSqlManager::Text(int column, std::string& out, size_t width) {
    out.clear();
    if (!GetText(column, out)) {
        out.clear();
        return false;
    }
    if (out.size() > width) out.resize(width);
    return true;
}

// An unreadable or empty column gives 0 and false, so the result tells a missing value from a
// stored zero. Strtod takes the leading number and ignores what follows it: "12.5 kg" reads as
// 12.5.
bool CSqlManager::Double(int column, double& out) {
    std::string s;
    out = 0;
    if (!GetText(column, s) || s.empty()) return false;
    out = std::strtod(s.c_str(), nullptr);
    return true;
}

// Goes through Double(), so a fraction is cut toward zero: "12.7" gives 12 and "-12.7" gives -12.
bool CSqlManager::Long(int column, long& out) {
    double d = 0;
    out = 0;
    if (!Double(column, d)) return false;
    out = long(d);
    return true;
}

// Unlike the readers above, an absent or empty column counts as success with value 0. False means
// there was a text that ReadWholeIn() refused for the range lo to hi; the text stays in the
// caller's string, so it can be reported.
bool CSqlManager::WholeIn(int column, long long lo, long long hi, long long& value, std::string& text) {
    value = 0;
    if (!GetText(column, text) || text.empty()) return true;
    if (ReadWholeIn(text, lo, hi, value)) return true;
    value = 0;
    return false;
}

// Drops the result of Long(), so an empty column and a stored 0 look the same. Use Long() or
// WholeIn() where the difference matters.
long CSqlManager::Int(int column) {
    long v = 0;
    Long(column, v);
    return v;
}

// Reads a date with an optional time. "2024-03-05 14:07:09.5" is taken in three steps: the date,
// with used = 10; then the time from that position; then the fraction "5", padded to "500", which
// gives 500 ms. The day of the week is not worked out.
bool CSqlManager::Time(int column, SysTime& out) {
    std::string s;
    out = SysTime{};
    if (!GetText(column, s) || s.empty()) return false;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    int used = 0;
    // %n stores the position reached but is not counted in sscanf's result, so 3 means a full
    // date.
    if (std::sscanf(s.c_str(), "%u-%u-%u%n", &y, &mo, &d, &used) < 3) return false;
    // The result is not needed: with a date alone the three fields keep their zeros, which is
    // midnight. The skipped set accepts both a space and the "T" between date and time.
    std::sscanf(s.c_str() + used, "%*[ T]%u:%u:%u", &h, &mi, &sec);
    size_t dot = s.find('.', size_t(used));
    unsigned ms = 0;
    if (dot != std::string::npos) {
        // The fraction of a second as milliseconds, whatever its number of digits.
        std::string frac = s.substr(dot + 1, 3);
        while (frac.size() < 3) frac += '0';
        ms = unsigned(std::strtoul(frac.c_str(), nullptr, 10));
    }
    out.year = uint16_t(y);
    out.month = uint16_t(mo);
    out.day = uint16_t(d);
    out.hour = uint16_t(h);
    out.minute = uint16_t(mi);
    out.second = uint16_t(sec);
    out.milliseconds = uint16_t(ms);
    return true;
}

// ---- configuration -------------------------------------------------------------------------

bool CSqlManager::GetConfig(ConfigRecord* out, bool* missing) {
    if (missing) *missing = false;
    if (!out) return false;
    *out = ConfigRecord{};
    if (!Run(SqlText::SelectConfig())) return false;
    // A missing row is a failure: its zeros would otherwise read as "purge everything".
    const bool found = Fetch();
    // Set when the query ran and ended normally without a row. A failed query or a broken fetch
    // leaves it false, so the caller can tell an absent configuration from a database it could not
    // read; both return false.
    if (missing) *missing = !found && !FetchFailed();
    if (found) {
        // The flags pass through one byte and so keep 0 to 255, while historyDays below keeps 32
        // bits.
        out->enableSection = int(uint8_t(Int(1)));
        out->enableQuantity = int(uint8_t(Int(2)));
        out->enableCredit = int(uint8_t(Int(3)));
        out->historyDays = int32_t(Int(4));
        out->penny = int(uint8_t(Int(5)));
    }
    CloseCursor();
    return found;
}

// ---- history, write ------------------------------------------------------------------------

bool CSqlManager::InsertHistory(ICashReg* device, int notifyCode, HistoryRecord* record) {
    if (!device || !record) return false;
    // Comes before the statement text is built, so the row is written from the record as it stands
    // after this call.
    if (notifyCode != 0) device->NotifyLinked(notifyCode, record);
    // The default is written into the caller's record too, not just into the row.
    if (record->operationType == 0) record->operationType = 1;
    FaultPoint("sql.history");
    return Run(SqlText::InsertHistory(Dialect(), device->eqId, device->sectionId, device->penny != 0, *record));
}

bool CSqlManager::UpdateHistory(ICashReg* device, int notifyCode, HistoryRecord* record, bool clear, bool openOnly,
                                int documentType, const ReceiptOwner& owner) {
    // Only the device is required here: a null record is handed on as it is, to the notification
    // and to the statement builder.
    if (!device) return false;
    if (notifyCode != 0) device->NotifyLinked(notifyCode, record);
    return Run(SqlText::UpdateHistory(Dialect(), device->eqId, device->penny != 0, record, clear, openOnly,
                                      documentType, OwnRows(device->eqId, owner)));
}

bool CSqlManager::CloseTicketRows(int eqId, int documentType, const ReceiptOwner& owner) {
    return Run(SqlText::CloseTicketRows(eqId, documentType, OwnRows(eqId, owner)));
}

bool CSqlManager::SetOpenRowsClient(int eqId, const std::string& factoryNumber, const std::string& clientCode) {
    return Run(SqlText::SetOpenRowsClient(eqId, factoryNumber, clientCode));
}

bool CSqlManager::ReopenLastTicketRow(int eqId) { return Run(SqlText::ReopenLastTicketRow(eqId)); }

bool CSqlManager::MarkZReport(int eqId) { return Run(SqlText::MarkZReport(Dialect(), eqId)); }

bool CSqlManager::InsertTicketAnnulment(ICashReg* device, HistoryRecord* record, const char* annulledNumber) {
    if (!device || !record) return false;
    std::string annulled(SqlValue(annulledNumber));
    // The stock correction and the negative rows belong together: each return before Commit() lets
    // tx undo both.
    Transaction tx(*this);
    if (!tx.Open()) return false;
    // The stock goes back from the annulled rows before their negative copies exist, so the sums
    // hold whatever number the annulment itself carries.
    if (GetServerSqlFlags().enableQuantity &&
        !Run(SqlText::ReturnAnnulledStock(Dialect(), device->eqId, annulled, GetServerSqlFlags().enableSection))) {
        WriteLog("Ошибка корректировки остатков для аннулированого чека");
        return false;
    }
    if (!Run(SqlText::InsertTicketAnnulment(Dialect(), device->eqId, *record, annulled))) return false;
    return tx.Commit();
}

// ---- history, delete and roll back ----------------------------------------------------------

bool CSqlManager::DeleteHistory(ICashReg* device, const SysTime* start, const char* ticketNumber, const SysTime* end) {
    if (!device) return false;
    // Without a start the current local time is used, and an end is then ignored: it is passed on
    // just when both are given.
    SysTime from = start ? *start : LocalNow();
    return Run(SqlText::DeleteHistory(Dialect(), device->eqId, from, ticketNumber, start && end ? end : nullptr));
}

bool CSqlManager::CountDayTicketRows(ICashReg* device, const SysTime& day, const std::string& ticketNumber,
                                     long* count) {
    if (!device || !count) return false;
    double n = 0;
    // ReadSum() gives 0 when nothing is found, so a true result with count 0 means no such rows,
    // while false means the question was not answered.
    if (!ReadSum(SqlText::CountDayTicketRows(Dialect(), device->eqId, day, ticketNumber), &n)) return false;
    *count = long(n);
    return true;
}

bool CSqlManager::DeleteHistoryPeriod(ICashReg* device, const SysTime& start, const SysTime* end) {
    if (!device) return false;
    const ServerSqlFlags flags = GetServerSqlFlags();
    Transaction tx(*this);
    if (!tx.Open()) return false;
    // The sold items are read before the delete below, because afterwards there are no rows left
    // to learn the quantities from. Stock and history change in one transaction, so a failure in
    // either leaves both as they were.
    if (flags.enableQuantity) {
        std::vector<StockEntry> entries;
        if (!ReadStockEntries(SqlText::SelectPeriodItems(Dialect(), device->eqId, start, end), entries)) return false;
        for (const StockEntry& e : entries)
            if (!Run(SqlText::ReturnStock(e.q, e.plu, device->sectionId.c_str(), flags.enableSection))) return false;
    }
    if (!Run(SqlText::DeleteHistory(Dialect(), device->eqId, start, nullptr, end))) return false;
    return tx.Commit();
}

// Collects the whole result and closes the cursor before returning, so callers can run their stock
// updates on this same connection while they walk the list. Column 1 must be the goods code and
// column 2 the quantity; rows without a code have no stock to correct and are left out.
bool CSqlManager::ReadStockEntries(const std::string& text, std::vector<StockEntry>& entries) {
    entries.clear();
    if (!Run(text)) return false;
    while (Fetch()) {
        StockEntry e;
        Text(1, e.plu);
        Double(2, e.q);
        if (!e.plu.empty()) entries.push_back(std::move(e));
    }
    CloseCursor();
    return true;
}

bool CSqlManager::DeleteOpenTicketRows(int eqId, const char* sectionId, int documentType,
                                       const ReceiptOwner& owner) {
    const SqlText::ReceiptRows rows = OwnRows(eqId, owner);
    Transaction tx(*this);
    if (!tx.Open()) return false;
    if (GetServerSqlFlags().enableQuantity) {
        std::vector<StockEntry> entries;
        if (!ReadStockEntries(SqlText::SelectOpenItems(eqId, documentType, rows), entries)) return false;
        // The quantity is negated to put the goods back: a row with q = 3 calls for a decrease of
        // -3, which is 3 more in stock.
        for (const StockEntry& e : entries)
            if (!DecreasePluStock(-e.q, e.plu.c_str(), sectionId)) return false;
    }
    if (!Run(SqlText::DeleteOpenTicketRows(eqId, documentType, rows))) return false;
    return tx.Commit();
}

bool CSqlManager::DeleteHistoryRow(int eqId, const char* sectionId, HistoryRecord* filter, const ReceiptOwner& owner) {
    Transaction tx(*this);
    if (!tx.Open()) return false;
    // Each pass finds the first matching row, deletes it by its id and searches again. With three
    // matches the first two passes see more = 1 and the third sees more = 0 and stops without
    // another query. The loop ends because a deleted row no longer matches. When nothing matches,
    // an empty transaction is committed and the result is true.
    for (;;) {
        TicketRowRecord row;
        if (!FindTicketRows(eqId, filter, &row, owner)) return false;
        if (!row.found) break;
        if (!Run(SqlText::DeleteHistoryById(row.historyId))) return false;
        // No check of enableQuantity is needed here, since DecreasePluStock() makes it and returns
        // true when stock is not kept.
        if (!row.plu.empty() && !DecreasePluStock(-row.q, row.plu.c_str(), sectionId)) return false;
        if (!row.more) break;
    }
    return tx.Commit();
}

bool CSqlManager::RollbackTicket(int eqId, const char* sectionId, bool restoreStock, int documentType,
                                 const ReceiptOwner& owner) {
    ServerSqlFlags flags = GetServerSqlFlags();
    const SqlText::ReceiptRows rows = OwnRows(eqId, owner);
    Transaction tx(*this);
    if (!tx.Open()) return false;
    if (restoreStock && flags.enableQuantity) {
        std::vector<StockEntry> entries;
        if (!ReadStockEntries(SqlText::SelectTicketItems(eqId, documentType, rows), entries)) return false;
        FaultPoint("history.rollback");   // a test writes from another connection between the read and the writes
        for (const StockEntry& e : entries)
            if (!Run(SqlText::ReturnStock(e.q, e.plu, sectionId, flags.enableSection))) return false;
    }
    if (!Run(SqlText::DeleteTicketRows(eqId, documentType, rows))) return false;
    // Taken straight after the delete, while the count still belongs to that statement.
    long removed = GetRowCount();
    if (!tx.Commit()) return false;
    // Logged after the commit, so the log does not speak of a removal that was rolled back.
    if (!restoreStock && removed > 0) WriteLog("Ошибка. Удален неверно принятый чек. Возможна потеря данных.");
    return true;
}

bool CSqlManager::ReadOpenRegisters(int eqId, const std::string& keep, const std::string* only,
                                    const std::vector<std::string>* among, std::vector<std::string>& others) {
    others.clear();
    // An empty number in only asks for the unnumbered register alone, so the numbered ones are not
    // queried. In the result an empty string stands for that register.
    if (only && SqlValue(*only).empty()) {
        // The register without a number: its rows are those that carry none.
        int newest = 0;
        if (!GetNewestOpenRowId(eqId, {}, &newest)) return false;
        if (newest != 0) others.emplace_back();
        return true;
    }
    if (!Run(SqlText::SelectOpenRegisters(eqId))) return false;
    // The column holds 10 characters of a number; the value is read whole, as the statements
    // below compare it.
    const std::string kept(SqlValue(keep).substr(0, 10)), alone(only ? SqlValue(*only).substr(0, 10) : std::string());
    while (Fetch()) {
        std::string number;
        Text(1, number, 255);
        const std::string cut = number.substr(0, 10);
        // keep and only are compared by their first 10 characters, but among by the number as
        // stored. With keep "123456789012" a row numbered "1234567890" is the kept register and is
        // skipped. Rows without a number are passed over here and handled after the loop.
        if (!number.empty() && cut != kept && (!only || cut == alone) &&
            (!among || std::find(among->begin(), among->end(), number) != among->end()))
            others.push_back(std::move(number));
    }
    // Asked before the cursor is closed. A fetch that broke off must not pass as a shorter list,
    // or registers would be silently left out; others may be partly filled then and counts only
    // with a true result.
    const bool read = !FetchFailed();
    CloseCursor();
    if (!read) return false;
    // The register without a number is one register too, whose receipt is the rows without one:
    // listed for the day's silence, and settled by it while a numbered register is on the line.
    if (!only && (!among || (!kept.empty() && std::find(among->begin(), among->end(), std::string()) != among->end()))) {
        int newest = 0;
        if (!GetNewestOpenRowId(eqId, {}, &newest)) return false;
        if (newest != 0) others.emplace_back();
    }
    return true;
}

// With no register kept and no restriction given, this lists all numbered registers that have open
// rows, followed by an empty string if there are open rows without a number.
bool CSqlManager::OpenRegisters(int eqId, std::vector<std::string>& numbers) {
    return ReadOpenRegisters(eqId, {}, nullptr, nullptr, numbers);
}

// Settles the open receipt of each register that ReadOpenRegisters() selects: one with payments is
// closed, one without is voided with its goods returned to stock. All of them share one
// transaction, so settled is to be used only when the result is true.
bool CSqlManager::SettleOpenRows(int eqId, const char* sectionId, const std::string& keep,
                                 std::vector<SettledReceipt>& settled, const std::string* only,
                                 const std::vector<std::string>* among, int upTo) {
    settled.clear();
    std::vector<std::string> others;
    // Read first outside a transaction: mostly there is nothing to settle.
    if (!ReadOpenRegisters(eqId, keep, only, among, others)) return false;
    if (others.empty()) return true;
    FaultPoint("settle.begin");   // a test sees the settle go to wait for a database it holds
    Transaction tx(*this);
    // The list is read anew inside the transaction, since another connection may have closed or
    // removed rows after the first look.
    if (!tx.Open() || !ReadOpenRegisters(eqId, keep, only, among, others)) return false;
    FaultPoint("settle.read");
    for (const std::string& number : others) {
        double payments = 0;
        if (!ReadSum(SqlText::CountOpenPayments(eqId, number, upTo), &payments)) return false;
        SettledReceipt receipt{number, payments > 0};
        if (receipt.paid) {
            if (!Run(SqlText::CloseRegisterOpenRows(eqId, number, upTo))) return false;
            // No row was changed, so the receipt was dealt with elsewhere and is not reported as
            // settled by this call.
            if (GetRowCount() == 0) continue;
        } else {
            bool voided = false;
            if (!VoidRows(eqId, sectionId, SqlText::SelectRegisterOpenItems(eqId, number, upTo),
                          SqlText::DeleteRegisterOpenRows(eqId, number, upTo), number, voided))
                return false;
            if (!voided) continue;
        }
        settled.push_back(std::move(receipt));
    }
    if (tx.Commit()) return true;
    // The work was not committed, so the receipts listed so far must not be reported.
    settled.clear();
    return false;
}

// An id of 0 means that the register has no open row. The id passes through a double, which holds
// any 32-bit integer exactly.
bool CSqlManager::GetNewestOpenRowId(int eqId, const std::string& factoryNumber, int* historyId) {
    double newest = 0;
    if (!historyId || !ReadSum(SqlText::NewestRegisterOpenRow(eqId, factoryNumber), &newest))
        return false;
    *historyId = int(newest);
    return true;
}

bool CSqlManager::NumberUnnumberedOpenRows(int eqId, const std::string& factoryNumber, int after) {
    // Without a number there is nothing to write into the rows, which counts as success.
    if (SqlValue(factoryNumber).empty()) return true;
    return Run(SqlText::NumberUnnumberedOpenRows(eqId, factoryNumber, after));
}

// A true result with voided false means that there was nothing to void. Callers must look at
// voided, not at the result, to learn whether a receipt was removed.
bool CSqlManager::VoidLeftReceipt(int eqId, const char* sectionId, const LeftReceipt& left, bool& voided) {
    voided = false;
    const SqlText::ReceiptRows rows(left.factoryNumber, left.upTo, true);
    FaultPoint("settle.begin");
    Transaction tx(*this);
    if (!tx.Open()) return false;
    // Rows of a sale and its cancel sum to nothing: a receipt with no money in it is left to go on.
    double total = 0;
    if (!ReadSum(SqlText::TicketTotal(eqId, 0, rows), &total)) return false;
    // Nothing has been written yet, so leaving without a commit changes nothing. A receipt with no
    // rows also sums to 0 and ends here.
    if (total == 0) return true;
    bool removed = false;
    if (!VoidRows(eqId, sectionId, SqlText::SelectTicketItems(eqId, 0, rows), SqlText::DeleteTicketRows(eqId, 0, rows),
                  left.factoryNumber, removed))
        return false;
    if (!removed) return true;
    if (!tx.Commit()) return false;
    // Set after the commit, so it does not announce a removal that failed to reach the database.
    voided = true;
    return true;
}

// Opens no transaction of its own: the caller must hold one and commit it, as SettleOpenRows() and
// VoidLeftReceipt() do. The items are read, the rows deleted, the stock returned and the event
// written as one unit, and a failure at any step must end in the caller's rollback.
bool CSqlManager::VoidRows(int eqId, const char* sectionId, const std::string& items, const std::string& remove,
                           const std::string& factoryNumber, bool& voided) {
    voided = false;
    const ServerSqlFlags flags = GetServerSqlFlags();
    std::vector<StockEntry> entries;
    if (flags.enableQuantity && !ReadStockEntries(items, entries)) return false;
    // Removed first: a settle of the same rows on another connection (a work's end beside the
    // register's answer) waits here for the other's commit and then removes nothing, so the stock
    // and the event are given once.
    if (!Run(remove)) return false;
    // The entries read above are dropped here: whoever removed the rows also returned their stock.
    if (GetRowCount() == 0) return true;
    FaultPoint("settle.removed");
    for (const StockEntry& e : entries)
        if (!Run(SqlText::ReturnStock(e.q, e.plu, sectionId, flags.enableSection))) return false;
    SysTime now = LocalNow();
    if (!InsertEvent(now, kEventVoid, eqId, factoryNumber.c_str(), nullptr)) return false;
    voided = true;
    return true;
}

bool CSqlManager::NegateTicket(int eqId, const char* sectionId, const ReceiptOwner& owner) {
    ServerSqlFlags flags = GetServerSqlFlags();
    const SqlText::ReceiptRows rows = OwnRows(eqId, owner);
    Transaction tx(*this);
    if (!tx.Open()) return false;
    // Turning a sale into a return moves the stock by twice the quantity: a sale of 3 took 3 out,
    // the return puts 3 in, so the correction is 3 + 3 = 6. The items are read before the rows are
    // negated, while the quantities still have their first sign.
    if (flags.enableQuantity) {
        std::vector<StockEntry> entries;
        if (!ReadStockEntries(SqlText::SelectTicketItems(eqId, 0, rows), entries)) return false;
        for (const StockEntry& e : entries)
            if (!Run(SqlText::ReturnStockTwice(e.q, e.plu, sectionId, flags.enableSection))) return false;
    }
    if (!Run(SqlText::NegateTicket(eqId, rows))) return false;
    return tx.Commit();
}

// ---- stock ---------------------------------------------------------------------------------

bool CSqlManager::DecreasePluStock(double quantity, const char* code, const char* sectionId) {
    ServerSqlFlags flags = GetServerSqlFlags();
    // Where stock is not kept this is a success, so callers need no check of their own. A negative
    // quantity returns goods to stock.
    if (!flags.enableQuantity) return true;
    return Run(SqlText::DecreasePluStock(quantity, code, sectionId, flags.enableSection));
}

// ---- history, read -------------------------------------------------------------------------

void CSqlManager::ReadHistoryRow(HistoryRecord& r) {
    // Reads columns by position, and four methods below share it, so their statements must all
    // select the same 16 columns in this order. A change to one list means changing the others and
    // this method together.
    Time(1, r.hDate);
    r.hDate.dayOfWeek = 0;
    Text(2, r.plu, 18);
    Double(3, r.price);
    Double(4, r.q);
    Double(5, r.summa);
    r.operationType = uint8_t(Int(6));
    r.department = uint8_t(Int(7));
    r.paymentType = uint8_t(Int(8));
    r.documentType = uint8_t(Int(9));
    r.operatorId = uint8_t(Int(10));
    Text(11, r.ticketNumber, 10);
    Text(12, r.factoryNumber, 10);
    Text(13, r.clientCode, 13);
    Text(14, r.sFlag, 1);
    Text(15, r.mark1, 255);
    Text(16, r.mark2, 255);
}

// Sets found but not more: whether a second row exists is known only to a caller that fetches
// again, as FindTicketRows() does.
void CSqlManager::ReadTicketRow(TicketRowRecord& r) {
    Text(1, r.plu, 18);
    Double(2, r.q);
    Double(3, r.summa);
    Text(4, r.ticketNumber, 10);
    r.historyId = int32_t(Int(5));
    Double(6, r.price);
    r.department = uint8_t(Int(7));
    Text(8, r.clientCode, 13);
    r.found = 1;
}

bool CSqlManager::GetLastHistoryRow(int eqId, HistoryRecord* out) {
    if (!out) return false;
    *out = HistoryRecord{};
    bool found = false;
    if (Run(SqlText::SelectLastHistoryRow(eqId))) {
        if (Fetch()) {
            ReadHistoryRow(*out);
            found = true;
        }
        CloseCursor();
    }
    // With no row, or after a failed query, the caller still gets a ticket number, "0". The
    // overload below leaves the number empty instead and tells the two cases apart through
    // missing.
    if (!found) out->ticketNumber.assign(1, '0');   // not = "0": g++ 12 warns falsely (-Wrestrict)
    return found;
}

bool CSqlManager::GetLastHistoryRow(int eqId, const std::string& factoryNumber, HistoryRecord* out, bool* missing) {
    if (missing) *missing = false;
    if (!out) return false;
    *out = HistoryRecord{};
    if (!Run(SqlText::SelectLastHistoryRow(eqId, factoryNumber))) return false;
    const bool found = Fetch();
    if (missing) *missing = !found && !FetchFailed();
    if (found) ReadHistoryRow(*out);
    CloseCursor();
    return found;
}

bool CSqlManager::GetNewestOpenRow(int eqId, HistoryRecord* out) {
    if (!out) return false;
    *out = HistoryRecord{};
    if (!Run(SqlText::SelectNewestOpenRow(eqId))) return false;
    const bool found = Fetch();
    if (found) ReadHistoryRow(*out);
    CloseCursor();
    return found;
}

// The record is both filter and result. Success needs exactly one match: with two or more the
// record is emptied and the result is false, so an ambiguous filter does not yield an arbitrary
// row.
bool CSqlManager::FindHistoryRow(int eqId, HistoryRecord* record) {
    if (!record) return false;
    // Built before the record is cleared, because the search values are in it.
    std::string text = SqlText::FindHistoryRow(Dialect(), eqId, *record);
    *record = HistoryRecord{};
    if (!Run(text)) return false;
    bool one = false;
    if (Fetch()) {
        ReadHistoryRow(*record);
        one = true;
        if (Fetch()) {
            *record = HistoryRecord{};
            one = false;
        }
    }
    CloseCursor();
    return one;
}

// Finding nothing is still a true result, with found left 0. Of several matches the first is
// returned and more is set to 1; FindHistoryRow() would refuse them.
bool CSqlManager::FindTicketRows(int eqId, HistoryRecord* filter, TicketRowRecord* out, const ReceiptOwner& owner) {
    if (!out) return false;
    *out = TicketRowRecord{};
    const SqlText::ReceiptRows rows =
        owner.wholeRow ? SqlText::ReceiptRows::WholeRow() : SqlText::ReceiptRows(owner.number);
    if (!Run(SqlText::FindTicketRows(Dialect(), eqId, filter, rows))) return false;
    if (Fetch()) {
        ReadTicketRow(*out);
        if (Fetch()) out->more = 1;
    }
    CloseCursor();
    return true;
}

bool CSqlManager::GetOpenTicketItems(int eqId, TicketRowRecord* out, int documentType,
                                     const ReceiptOwner& owner) {
    if (!out) return false;
    *out = TicketRowRecord{};
    if (!Run(SqlText::GetOpenTicketItems(eqId, documentType, OwnRows(eqId, owner)))) return false;
    // Takes the first row of the result alone. When there is none, found stays 0 and the call
    // still succeeds.
    if (Fetch()) ReadTicketRow(*out);
    CloseCursor();
    return true;
}

// Reads the first column of the first row. An SQL sum over no rows is NULL, which Double() leaves
// at 0, so an empty receipt totals 0 with a true result.
bool CSqlManager::ReadSum(const std::string& text, double* sum) {
    if (!sum) return false;
    *sum = 0;
    if (!Run(text)) return false;
    if (Fetch()) Double(1, *sum);
    CloseCursor();
    return true;
}

bool CSqlManager::GetTicketTotal(int eqId, double* sum, int documentType, const ReceiptOwner& owner) {
    return ReadSum(SqlText::TicketTotal(eqId, documentType, OwnRows(eqId, owner)), sum);
}

bool CSqlManager::GetTicketCashTotal(int eqId, double* sum, int documentType, const ReceiptOwner& owner) {
    return ReadSum(SqlText::TicketCashTotal(eqId, documentType, OwnRows(eqId, owner)), sum);
}

bool CSqlManager::GetTicketDiscountTotal(int eqId, double* sum, const ReceiptOwner& owner) {
    return ReadSum(SqlText::TicketDiscountTotal(eqId, OwnRows(eqId, owner)), sum);
}

bool CSqlManager::GetTicketPaymentTotal(int eqId, double* sum, const ReceiptOwner& owner) {
    return ReadSum(SqlText::TicketPaymentTotal(eqId, OwnRows(eqId, owner)), sum);
}

// ---- marking codes -------------------------------------------------------------------------

bool CSqlManager::GetMarker(const char* mark1, const char* mark2, const char* sectionId, MarkerRecord* out) {
    if (!mark1 || !out) return false;
    // The section is required when sections are in use, but the query itself goes by the two marks
    // alone.
    if (GetServerSqlFlags().enableSection && !sectionId) return false;
    *out = MarkerRecord{};
    // No mark to look for: true with an empty record and no query. A mark that is given but not
    // found returns false, so true alone does not prove that a row was read.
    if (SqlValue(mark1).empty() && SqlValue(mark2).empty()) return true;
    if (!Run(SqlText::GetMarker(mark1, mark2))) return false;
    bool found = false;
    if (Fetch()) {
        Text(1, out->plu, 18);
        Text(2, out->mark1, 255);
        Text(3, out->mark2, 255);
        Time(4, out->dtSold);
        out->dtSold.dayOfWeek = 0;
        Double(5, out->priceSold);
        Double(6, out->percDiscountSold);
        found = true;
    }
    CloseCursor();
    return found;
}

bool CSqlManager::InsertMarker(ICashReg* device, MarkerRecord* record) {
    // One of the two marks is enough, but a record with neither is refused, where GetMarker()
    // accepts it. The device is checked for null and not used further.
    if (!device || !record || (SqlValue(record->mark1).empty() && SqlValue(record->mark2).empty())) return false;
    return Run(SqlText::InsertMarker(Dialect(), *record));
}

bool CSqlManager::UpdateMarker(ICashReg* device, MarkerRecord* record) {
    // The same conditions as for InsertMarker(): a row without any mark could not be told from
    // others.
    if (!device || !record || (SqlValue(record->mark1).empty() && SqlValue(record->mark2).empty())) return false;
    return Run(SqlText::UpdateMarker(Dialect(), *record));
}
