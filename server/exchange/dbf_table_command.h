#pragma once
// The table commands of the command-file exchange: loads of a DBF data file into the database
// (goods, info texts, discounts, clients, a device's goods and client lists, labels, receipt
// rows), deletes, and exports of database tables into a DBF data file.
//
// Every value read from a data file reaches a statement quoted (texts) or formatted as a number
// or a date, so nothing in a file can change what a statement does; the tables of the
// statements are fixed here.
//
// A data file is applied in one database transaction: a row that fails (a statement, a record
// that cannot be read, a value where a number is due that is no number or does not fit) leaves
// the database as it was, so the outside program can send the file again as it is. Export
// values too wide for their fields are written as overflows and named in the info text; an
// export is written under a name of its own and put in the data file's place whole at the end,
// so that nothing is ever written through another name of the file found there.
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/dbf_folder.h"
#include "common/dbf_table.h"
#include "server/exchange/dbf_command.h"

#include "server/sql/sys_time.h"

class CDBFManager;
class CSqlManager;
class CSqlPrepared;
class ISqlDialect;

class CDBFTableCommand {
public:
    CDBFTableCommand(CDBFManager& data, const DbfDataFile& file, CSqlManager& sql, long eqId, int serverId);
    ~CDBFTableCommand();   // an export left unfinished is removed
    CDBFTableCommand(const CDBFTableCommand&) = delete;
    CDBFTableCommand& operator=(const CDBFTableCommand&) = delete;

    // Run by a table command inside its last transaction, before the commit (false rolls the
    // command back): what makes the command's record part of its work.
    void SetRecord(std::function<bool()> record) { m_recordHook = std::move(record); }
    // The record went in with a committed transaction.
    bool Recorded() const { return m_recorded; }

    // The commands carried out here alone (no device operation follows).
    static bool IsTableCommand(long commandId);
    // Data files deleted after the command succeeded.
    static bool DeletesDataFile(long commandId);

    // A table command; false on failure with Info() telling why.
    bool Run(long commandId);
    // The device's goods list (80, 81, 82) or client list (86, 87, 88) into offlineplu or
    // offlineclient; the device load that follows is the caller's.
    bool StoreDeviceList(long commandId);
    // The label rows of the data file into table label (200).
    bool StoreLabels();
    // The receipt rows of the data file into table ticket (100, 105), with the receipt's total
    // and its payment sums (cash, cheque, credit, card).
    bool StoreReceipt(double& total, double payments[4]);

    const std::string& Info() const { return m_info; }
    // The command failed on its data file: a value of it (Info: "Запись N: " and the field and
    // value), or the file missing, empty, cut short or no table at all. The file was refused, told
    // by the caller once with its row whatever DBFCommandLog says.
    bool Refused() const { return m_badValue || m_unreadable; }

    // Value texts of the statements.
    static std::string TextOrNull(const std::string& text);
    static std::string NumberOrNull(double value, int decimals);
    static std::string WholeOrNull(long value);
    // A date at 00:00:00 (or 23:59:59 with endOfDay); NULL before 1901.
    static std::string DateLiteral(const ISqlDialect& d, const DbfDate& date, bool endOfDay = false);
    // 1 January 2000 at the time of "HH:MM" or "HH:MM:SS" (ReadTimeOfDay); empty for another text.
    static std::string TimeLiteral(const ISqlDialect& d, const std::string& text);
    // The number of a new row of a device's list (offlineplu, offlineclient): the wanted one when
    // free, else the first free number after one of the device's own numbers.
    static std::string NextNumberQuery(const ISqlDialect& d, const char* table, long npp, long eqId);
    // Marks the history rows of this server's devices that an export may take ('+' or '-').
    static std::string ChooseHistoryRows(const ISqlDialect& d, const char* flag, int serverId);
    // pluName1, pluName2 and info1..info12 of the current data row joined by carriage returns
    // (at most 1024 characters).
    std::string JoinedInfo();

private:
    // The validity of a discount; none where the statement stores NULL.
    struct Period {
        std::optional<SysTime> dateFrom, dateTo, timeFrom, timeTo;
    };
    static std::optional<SysTime> DateValue(const DbfDate& date, bool endOfDay);
    static std::optional<SysTime> TimeValue(const std::string& text);

    bool StoreDeviceListRows(long commandId);
    bool StoreLabelRows();
    bool StoreReceiptRows(double& total, double payments[4]);
    struct GoodsRow;
    class GoodsLoad;
    bool LoadGoods(bool addQuantity);
    GoodsRow ReadGoodsRow();
    bool LoadInfoTexts();
    bool LoadDiscounts();
    bool LoadClientDiscounts();
    bool DeleteGoods();
    bool DeleteClients();
    bool LoadClients();
    bool ExportGoods();
    bool ExportDiscounts();
    bool ExportClientDiscounts();
    bool ExportClients();
    bool ExportEvents();
    bool ExportGoodsList();
    bool ExportClientList();
    bool ExportHistory(long commandId);

    // Rows of the data file: opens the cursor, then one Next() per row.
    bool OpenData();
    // The data file's column of a field (from 1; 0 when it has none), found once a file: the
    // loads read each field of every row.
    int Column(const char* name);
    bool Next(bool& failed);
    std::string Text(const char* name, size_t width);
    // A sum for `table`.`column` (the field's name unless column is given), rounded to the decimals
    // the column keeps, halves away from zero, as every backend then stores it; one beyond the
    // column fails the row.
    double Sum(const char* name, const char* table, const char* column = nullptr);
    // A whole number; with table, one that the column (of the field's name unless column is
    // given) cannot hold fails the row: stored, a department of 258 would come back as 2.
    long Whole(const char* name, const char* table = nullptr, const char* column = nullptr);
    // A date (DbfReadDate); 0-0-0 for an empty field, and one that is no calendar date fails the row.
    DbfDate Date(const char* name);
    // A time of day (ReadTimeOfDay); none for an empty field, and one that is no time fails the row.
    std::optional<SysTime> Time(const char* name);

    // A statement (the cursor closed after it); changed gets the rows changed.
    bool Exec(const std::string& text, long* changed = nullptr);
    bool Sql(const std::string& text, long* changed = nullptr);   // Exec; on failure the SQL error as info
    bool Dbf(bool ok);                                            // on failure the DBF error as info
    // Runs body in one transaction: committed when it succeeds, else rolled back. The last
    // transaction of a command also takes the command's record (SetRecord).
    template <typename Body>
    bool InTransaction(Body body, bool last = true);
    // A value of the current data row that its use cannot take: the row fails with the text.
    void BadValue(const char* name);
    // A read of a value of the current data row, its refusal left unlogged: BadValue tells it.
    template <typename Read>
    bool Quietly(Read read);
    void NoteOverflow(const std::vector<DbfOverflow>& overflowed);
    // A load's statement, prepared once for all its rows inside the load's transaction; false
    // with the SQL error as info when it could not be.
    bool Prepared(const CSqlPrepared& statement);
    // Runs a prepared statement with the values given; on failure the SQL error as info.
    bool Run(CSqlPrepared& statement, long* changed = nullptr);
    // The same for rows read before one with a value it cannot use.
    bool Apply(CSqlPrepared& statement, long* changed = nullptr);
    // number: the number of a new row of the device's list (the query of NextNumberQuery).
    bool NextNumber(CSqlPrepared& query, long npp, long& number);
    // Runs the row's update, and its insert (values given by bindInsert) when it changed no row;
    // a code found more than once is logged (twice: the log line's format) and nothing is inserted.
    template <typename BindInsert>
    bool UpdateOrInsert(CSqlPrepared& update, CSqlPrepared& insert, BindInsert bindInsert, const char* twice,
                        const std::string& code);
    Period ReadPeriod();
    // An empty export under a working name of its own in the data file's folder (working_file.h),
    // after the working files that killed servers of this host left there are swept; PlaceExport
    // puts it in the data file's place once every row is in.
    bool CreateExport(const std::vector<DbfField>& fields);
    bool PlaceExport();
    bool ExportFailed(const DbfError& error);
    bool AddExportRow(const std::vector<DbfAssign>& values);
    // Runs a query and hands each row to add; false on the first failure.
    template <typename Add>
    bool ExportQuery(const std::string& query, Add add);

    CDBFManager& m_data;
    DbfDataFile m_file;
    CSqlManager& m_sql;
    long m_eqId;
    int m_serverId;
    bool m_sections;
    std::string m_info;
    struct KnownColumn {
        const char* at;   // the name as last asked for
        std::string name;
        int column;
        bool ranged = false;   // the range of a whole number (Whole) or a sum (Sum) was looked up
        long lowest = LONG_MIN, highest = LONG_MAX;
        int scale = 0;          // a sum's column's decimals
        double most = 0;        // ... and its largest value either way
    };
    KnownColumn& Known(const char* name);
    std::vector<KnownColumn> m_columns;   // of the open data file
    long m_record = 0;         // data rows fetched, the current one's number (from 1)
    bool m_badValue = false;   // the current data row holds a value it cannot use
    bool m_unreadable = false;   // the data file is missing or does not read to its end
    std::function<bool()> m_recordHook;
    bool m_recorded = false;
    std::string m_exportPath;    // the working file being written (on-disk form), until it is in place
    CDbfTable m_export;
    std::vector<int> m_exportFields;   // of the values AddExportRow is given, in their order
    long m_exportRows = 0;
    long m_overflowCount = 0;
    std::string m_overflowRows;   // "запись 3: SQ; ..."
};
