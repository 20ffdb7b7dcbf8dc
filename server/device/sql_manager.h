#pragma once
// CSqlManager: the server's way into the database (a pooled connection, taken per statement or
// transaction) with every statement of the server (sales history, stock, marking codes, the
// config row, goods and client look-ups, equipment rows, receipts, labels, events) and the data
// roads that feed a device from the database.
//
// Text values are 8-bit (code page 1251) and always reach a statement quoted (SqlQuote), so no
// value can change what a statement does. A const char* argument may be null where the
// operation says so.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/sql_db_lib.h"
#include "server/sql/sql_records.h"
#include "server/sql/sys_time.h"

namespace SqlText {
struct ReceiptRows;
}

class ICashReg;
class CRavlLib;

// Whose receipt a receipt statement of CSqlManager acts on (SqlText::ReceiptRows): a register, by
// its number as the family's rows carry it (empty: the register without a number, one register like
// any other, whose rows carry none); or, chosen by name, WholeRow(): the row's, for a family whose row
// serves one register alone and which keeps no receipts by register.
struct ReceiptOwner {
    ReceiptOwner(std::string number_) : number(std::move(number_)) {}
    ReceiptOwner(const char* number_) : number(number_ ? number_ : "") {}
    static ReceiptOwner WholeRow() {
        ReceiptOwner owner{std::string()};
        owner.wholeRow = true;
        return owner;
    }
    std::string number;
    bool wholeRow = false;
};

class CSqlManager : public ISqlDbLib {
public:
    // Connects with the process's SQL settings (ISqlDbLib); `status` tells whether it worked.
    CSqlManager();
    explicit CSqlManager(const SqlSettings& settings);
    // pooled false: a connection of its own, made now (not a session the pool kept).
    CSqlManager(const SqlSettings& settings, bool pooled);
    ~CSqlManager() override;

    bool IsConnected() const { return Connected(); }

    // 0: no equipment cursor; 1: opened, no row handed over yet; 2: rows handed over.
    uint8_t equipmentCursorOpen = 0;
    SysTime lastPurgeDate;

    // Configuration.
    // False without the row too; `missing` tells that case apart from a failed read.
    bool GetConfig(ConfigRecord* out, bool* missing = nullptr);

    // History, write.
    bool InsertHistory(ICashReg* device, int notifyCode, HistoryRecord* record);
    // `owner`: the receipt of that register alone (ReceiptOwner), never what another register left
    // open on the row.
    bool UpdateHistory(ICashReg* device, int notifyCode, HistoryRecord* record, bool clear, bool openOnly,
                       int documentType, const ReceiptOwner& owner);
    bool CloseTicketRows(int eqId, int documentType, const ReceiptOwner& owner);
    bool SetOpenRowsClient(int eqId, const std::string& factoryNumber, const std::string& clientCode);
    bool ReopenLastTicketRow(int eqId);
    bool MarkZReport(int eqId);
    bool InsertTicketAnnulment(ICashReg* device, HistoryRecord* record, const char* annulledNumber);

    // History, delete and roll back. Stock given back and rows removed or changed by one call
    // form one transaction.
    bool DeleteHistory(ICashReg* device, const SysTime* start, const char* ticketNumber, const SysTime* end);
    // How many rows of the device carry the ticket number on the day of `day`.
    bool CountDayTicketRows(ICashReg* device, const SysTime& day, const std::string& ticketNumber, long* count);
    // A period the device sends again: its rows from start (up to end when given) go, and the
    // stock their sales took comes back, so the rows read again take it once.
    bool DeleteHistoryPeriod(ICashReg* device, const SysTime& start, const SysTime* end);
    // `owner` as UpdateHistory's.
    bool DeleteOpenTicketRows(int eqId, const char* sectionId, int documentType, const ReceiptOwner& owner);
    // The open rows that match `filter` among the register's rows (`owner`: its number's alone,
    // exactly; for none, those without one), removed with the stock their sales took.
    bool DeleteHistoryRow(int eqId, const char* sectionId, HistoryRecord* filter, const ReceiptOwner& owner);
    bool RollbackTicket(int eqId, const char* sectionId, bool restoreStock, int documentType,
                        const ReceiptOwner& owner);
    bool NegateTicket(int eqId, const char* sectionId, const ReceiptOwner& owner);
    // What registers other than `keep` (a number as the rows carry it) left unfinished on the
    // device's row, in one transaction, whole or not at all: a register's receipt with a payment row
    // is closed as it stands (operator 1), one without is removed, the stock its sales took given
    // back and event 2 written under its number. `settled` gets each register's number and whether
    // its receipt was paid; empty when there was nothing to settle.
    struct SettledReceipt {
        std::string factoryNumber;
        bool paid = false;
    };
    // `only`, when given: that register's alone (one known to be unable to finish it; empty: the
    // register without a number, whose rows alone carry none), and `upTo`, when not 0, its rows up
    // to that historyId alone. `among`, when given: those of its numbers alone (as OpenRegisters
    // read them; the empty number among them: the register without a number's, settled only while
    // `keep` is a numbered register).
    bool SettleOpenRows(int eqId, const char* sectionId, const std::string& keep,
                        std::vector<SettledReceipt>& settled, const std::string* only = nullptr,
                        const std::vector<std::string>* among = nullptr, int upTo = 0);
    // The numbers under which the device's rows hold unfinished receipts (an empty one: the
    // register without a number's).
    bool OpenRegisters(int eqId, std::vector<std::string>& numbers);
    // The historyId of the newest unfinished row under a register's number (as the rows carry it;
    // empty: the rows without a number); 0 when it has none.
    bool GetNewestOpenRowId(int eqId, const std::string& factoryNumber, int* historyId);
    // The device's unfinished rows without a number newer than historyId `after` given the number
    // `factoryNumber` (as the register's rows carry it), in one statement: rows its register
    // stored before it told that number. An empty number changes nothing.
    bool NumberUnnumberedOpenRows(int eqId, const std::string& factoryNumber, int after);
    // Receipts registers left whose settle is owed (a register's start) or the database refused,
    // by row (eqId), kept across the devices made on the row and across a stop or kill of the
    // server (CRowSettle keeps them, and has them saved before rows are stored: SaveLeftReceipts):
    // the register's number as the rows carry it (empty: the register without a number, whose
    // rows carry none) and as it gave it, and the historyId of the receipt's newest row (0 until
    // read). `restarted`: the register started again, so the receipt is voided whole (its
    // payments too); its own rows alone, those without a number only for the register without
    // one (they are that register's receipt, never a numbered one's). The statements that keep
    // to that number on that row leave its rows up to there out, so that the receipt the
    // register goes on with never takes them.
    struct LeftReceipt {
        std::string factoryNumber;
        std::string given;
        int upTo = 0;
        bool restarted = false;
        // The database its rows and bound are of (LeftDatabase): it is settled there alone.
        std::string database;
        // The register as the log names it ("без номера" for none).
        std::string Named() const { return factoryNumber.empty() ? "без номера" : factoryNumber; }
    };
    // The database a connection works on, as its settings name it (driver, server, database): the
    // same across a restart, another for another database. The schema holds no identity of its own.
    static std::string LeftDatabase(const SqlSettings& settings);
    // The receipt of a register that started again (`left.restarted`: its number's open rows up to
    // the bound; the rows without a number alone when it has none), in one transaction: its rows
    // removed, the stock of its sales given back and event 2 under its number, whole or not at
    // all; left as it is when its sales and discounts sum to nothing. `voided`: whether it was.
    bool VoidLeftReceipt(int eqId, const char* sectionId, const LeftReceipt& left, bool& voided);
    // Kept, in the place of one of the same number on the row, after every other kept.
    static void KeepLeftReceipt(int eqId, const LeftReceipt& left);
    // The bound of one kept without it yet (its number's, `upTo` 0) set where it is kept: owed
    // settles are done in the order they were kept, whichever bound was read first. False: it is
    // no longer kept so.
    static bool BindLeftReceipt(int eqId, const std::string& factoryNumber, int upTo);
    // Dropped when it is still kept as `upTo` says (settled, or found gone).
    static void DropLeftReceipt(int eqId, const std::string& factoryNumber, int upTo);
    static std::vector<LeftReceipt> LeftReceipts(int eqId);
    // The row's kept receipts of that database.
    static std::vector<LeftReceipt> LeftReceipts(int eqId, const std::string& database);
    // The file in the data folder made to hold every kept receipt, when it does not hold the
    // row's as they are kept now. False: it could not be written (logged once until it can).
    static bool SaveLeftReceipts(int eqId);
    // At the server's start: the receipts the file holds (a server stopped or killed before the
    // database took their settle) kept again. A line the server did not write, or one without its
    // database (written before the file held it), is logged and skipped, and the file as it was is
    // kept aside beside it for a person (logged with its name) before it is written anew.
    static void LoadLeftReceipts();
    // A file the server keeps in its data folder read whole: false when it is not there, or could
    // not be read (logged). Anything but a regular file under its name (a symbolic link, a folder,
    // a FIFO) is never followed or waited on: it is logged and moved aside (AsideName), so that
    // the server writes its own file there again.
    static bool ReadKeptFile(const std::string& file, std::string& text);
    // A free name beside `file` for keeping what was found there for a person: "<file>.damaged-<date>-<time>".
    static std::string AsideName(const std::string& file);
    // Once the server runs on `database` (its start, a reload): the receipts kept on another are
    // dropped, each logged, and the file written without them.
    static void KeepLeftReceiptsOf(const std::string& database);

    // Stock.
    bool DecreasePluStock(double quantity, const char* code, const char* sectionId);

    // History, read.
    bool GetLastHistoryRow(int eqId, HistoryRecord* out);
    // The same among the rows that carry the register's factory number or none (for no number: the
    // rows without one alone); false without one too, `missing` telling that case apart from a
    // failed read.
    bool GetLastHistoryRow(int eqId, const std::string& factoryNumber, HistoryRecord* out, bool* missing);
    // The newest of the device's open rows ('+' or '*'); false without one too.
    bool GetNewestOpenRow(int eqId, HistoryRecord* out);
    bool FindHistoryRow(int eqId, HistoryRecord* record);
    // `owner` as DeleteHistoryRow's.
    bool FindTicketRows(int eqId, HistoryRecord* filter, TicketRowRecord* out, const ReceiptOwner& owner);
    // `owner` as UpdateHistory's.
    bool GetOpenTicketItems(int eqId, TicketRowRecord* out, int documentType, const ReceiptOwner& owner);
    bool GetTicketTotal(int eqId, double* sum, int documentType, const ReceiptOwner& owner);
    bool GetTicketCashTotal(int eqId, double* sum, int documentType, const ReceiptOwner& owner);
    bool GetTicketDiscountTotal(int eqId, double* sum, const ReceiptOwner& owner);
    bool GetTicketPaymentTotal(int eqId, double* sum, const ReceiptOwner& owner);

    // Marking codes.
    bool GetMarker(const char* mark1, const char* mark2, const char* sectionId, MarkerRecord* out);
    bool InsertMarker(ICashReg* device, MarkerRecord* record);
    bool UpdateMarker(ICashReg* device, MarkerRecord* record);

    // Goods.
    bool GetPlu(const char* code, const char* sectionId, const double* quantity, PluRecord* out);
    bool GetPluDiscount(const char* sectionId, const double* quantity, PluRecord* record);
    bool FindPluByPrice(unsigned n, const char* sectionId, unsigned department, PluRecord* out, double price);

    // Clients.
    bool GetClient(const char* code, ClientRecord* out, const char* track2);
    bool GetClientDiscount(ClientRecord* record);
    bool DecreaseClientCredit(double sum, const char* code);
    bool AddClientAccumSumma(double sum, const char* code);

    // Equipment: one row per call (eqId -1: every row of server `serverId`, by default this
    // server's), until End. Failed: the read broke off (the statement refused, a fetch that
    // failed, a connection lost); the cursor is closed and what was read is not all there is.
    enum class RowRead { Row, End, Failed };
    RowRead GetEquipment(EquipmentRecord* out, int eqId, std::optional<int> serverId = std::nullopt);

    // Data roads; failures are reported through the device's lastError.
    // clearMarks false: a walk that reads from the device (a scale's counters) and loads nothing
    // leaves the goods marks for the next load.
    // delivered: when given, gets the keys of the rows the device took (a device that uploads
    // its goods after the walk clears their marks once the upload succeeded).
    bool SendOfflinePlu(ICashReg* device, int capacity, bool markedOnly, bool clearMarks = true,
                        std::vector<int>* delivered = nullptr);
    // Every goods row to the device's SendPlu as SEND_PLU does, but without PROGRESS lines and
    // marks: a device that checks its whole list before one transfer of its own reports that
    // transfer alone, so the client sees one series.
    bool CheckOfflinePlu(ICashReg* device, int capacity, std::vector<int>* delivered);
    bool ClearOfflinePluMarks(ICashReg* device, const std::vector<int>& keys);
    bool SendOfflineClients(ICashReg* device, int capacity, bool markedOnly, bool clearMarks = true,
                            std::vector<int>* delivered = nullptr);
    bool ClearOfflineClientMarks(ICashReg* device, const std::vector<int>& keys);
    // The device's ticket rows in npp order, each completed from its goods (looked up through
    // `lookups`, which the lines carry as their connection), all read before the first is printed.
    // A row whose type, department or tax group fits no byte fails with kErrData.
    bool ReadTicketLines(const char* password, uint8_t ticketType, ICashReg* device, CSqlManager& lookups,
                         std::vector<TicketLineRecord>& lines);
    // ReadTicketLines, then each line to the device's PrintTicketLine until one fails.
    bool PrintTicketRows(const char* password, uint8_t ticketType, ICashReg* device);
    // PRINT_LABEL: the device's labels in npp order, all read and checked (ICashReg::CheckLabel)
    // before the first is printed. A read that breaks off, or one label that does not pass,
    // refuses the run with nothing printed and the queue as it was. Then each is printed and at
    // once taken off the queue, so that a run stopped by the printer leaves exactly the labels
    // not printed.
    bool PrintLabelRows(ICashReg* device);
    struct QueuedLabel {
        int id = 0;   // labelId
        LabelRecord label;
    };

    // Receipts and events.
    bool DeleteTicket(ICashReg* device);
    // One printed row of the ticket table (a kitchen printer's order).
    bool DeleteTicketLine(int ticketId);
    bool InsertTicketRow(int eqId, int npp, const char* plu, const char* pluName, int department, double price,
                         double q, double summa);
    bool InsertEvent(SysTime& date, int eventType, int eqId, const char* factoryNumber, const char* ticketNumber);

private:
    class Transaction;
    struct StockEntry {
        std::string plu;
        double q = 0;
    };

    // SEND_PLU and SEND_CLIENT: counts, rows handed to the device one at a time with progress,
    // the marks of the delivered rows cleared.
    struct OfflineRoad {
        std::string countAll, countMarked, select;
        int tooMany = 0;
        const char* message = "";
        const char* table = "";
        const char* key = "";
        bool clearMarks = true;
        bool progress = true;
        std::vector<int>* delivered = nullptr;
    };
    bool WalkOfflinePlu(ICashReg* device, int capacity, bool markedOnly, bool clearMarks, bool progress,
                        std::vector<int>* delivered);
    // read: fills a record from the reading connection's current row (key: the row's key in its
    // table); it runs on the reading thread. deliver: hands a record to the device (false: the
    // device refused it).
    template <class Record>
    bool RunOfflineRoad(ICashReg* device, int capacity, bool markedOnly, const OfflineRoad& road,
                        const std::function<bool(CSqlManager& reader, Record& record, int& key)>& read,
                        const std::function<bool(const Record& record)>& deliver);
    bool ClearOfflineMarks(ICashReg* device, const char* table, const char* key, const std::vector<int>& keys);

    bool Run(const std::string& text);
    // Column readers of the current row (columns from 1); false for NULL.
    bool Text(int column, std::string& out, size_t width = std::string::npos);
    bool Double(int column, double& out);
    bool Long(int column, long& out);
    long Int(int column);   // 0 for NULL
    // A whole number column within [lo, hi], read by the strict reader; NULL is 0. False, value 0,
    // for anything else (text keeps what the column held).
    bool WholeIn(int column, long long lo, long long hi, long long& value, std::string& text);
    bool Time(int column, SysTime& out);
    void ReadHistoryRow(HistoryRecord& r);
    void ReadTicketRow(TicketRowRecord& r);
    bool ReadSum(const std::string& text, double* sum);
    bool ReadStockEntries(const std::string& text, std::vector<StockEntry>& entries);
    // The numbers other than `keep` under which the device's rows hold unfinished receipts.
    bool ReadOpenRegisters(int eqId, const std::string& keep, const std::string* only,
                           const std::vector<std::string>* among, std::vector<std::string>& others);
    bool RunAll(const std::vector<std::string>& texts);
    void ApplyPluRow(const char* code, const double* quantity, const char* sectionId, PluRecord& r,
                     bool hasDiscount, bool enableQuantity);
    bool ReadOfflinePlu(OfflinePluRecord& r, int& key);
    // The label's text (info) into its lines, split at each carriage return (the text after one,
    // a line feed that follows it included, begins the next line): at most LabelRecord::kLines
    // lines, each cut to kLineWidth characters; what follows the last line's carriage return is
    // no line of the label (it stays in info). The printers lay the lines out in fields of their
    // own, narrower still.
    static void SplitLabelText(LabelRecord& label);
    bool ReadLabels(ICashReg* device, std::vector<QueuedLabel>& labels);
    // Labels printed whose removal from the queue failed: removed before the next run prints.
    std::vector<int> m_labelsPrinted;
    // In the caller's transaction: the rows `remove` deletes removed, the stock of their sales
    // (`items` reads them) given back, event 2 under the number. `voided`: whether any row was.
    bool VoidRows(int eqId, const char* sectionId, const std::string& items, const std::string& remove,
                  const std::string& factoryNumber, bool& voided);
    // A receipt's rows under the number on the row, past a left receipt kept for it.
    static SqlText::ReceiptRows OwnRows(int eqId, const ReceiptOwner& owner);
    bool RoadCount(const std::string& text, int capacity, ICashReg* device, int tooMany, const char* message,
                   int& count);
};
