#pragma once
// The texts of the server's statements, one builder per statement, rendered for a dialect. The
// SQL Server rendering is the designed text; values reach the text only through SqlQuote (texts)
// or number formats, so no value can change what a statement does.
#include <string>
#include <string_view>
#include <vector>

#include "server/sql/sql_records.h"
#include "server/sql/sql_render.h"

namespace SqlText {

// An amount with two decimals under the device's penny flag, else in whole units; halves away from zero.
std::string Money(bool penny, double amount);

std::string SelectConfig();

std::string InsertHistory(const ISqlDialect& d, int eqId, const std::string& sectionId, bool penny,
                          HistoryRecord& r);
// Whose unfinished rows a receipt statement acts on: a register's, by its number as its rows carry
// it, alone; or, for the number empty, the register without a number, whose rows alone carry none
// (NULL or empty, as a family stores them), never another register's. `leftUpTo`, when not 0, leaves
// out the register's own rows up to that historyId too: a receipt it left, whose settle the database
// has not taken yet (CRowSettle), is never taken into the one it goes on with. `left`: those left
// rows alone instead (a register that started again drops its own receipt, never the rows of the
// register without a number beside it). WholeRow(): a family whose row
// serves one register alone, which keeps no receipts by register: the row's rows, whatever number
// they carry (chosen by name, never by an empty number).
struct ReceiptRows {
    ReceiptRows(std::string_view number_, int leftUpTo_ = 0, bool left_ = false)
        : number(number_), leftUpTo(leftUpTo_), left(left_) {}
    ReceiptRows(const std::string& number_) : number(number_) {}
    ReceiptRows(const char* number_) : number(number_ ? number_ : "") {}
    static ReceiptRows WholeRow() {
        ReceiptRows rows{std::string_view()};
        rows.wholeRow = true;
        return rows;
    }
    std::string_view number;
    int leftUpTo = 0;
    bool left = false;
    bool wholeRow = false;
};
std::string UpdateHistory(const ISqlDialect& d, int eqId, bool penny, HistoryRecord* r, bool clear, bool openOnly,
                          int documentType, const ReceiptRows& factoryNumber);
std::string CloseTicketRows(int eqId, int documentType, const ReceiptRows& factoryNumber);
// The client (none when empty) of the rows still open under a register's number.
std::string SetOpenRowsClient(int eqId, std::string_view factoryNumber, std::string_view clientCode);
std::string ReopenLastTicketRow(int eqId);
std::string MarkZReport(const ISqlDialect& d, int eqId);
std::string InsertTicketAnnulment(const ISqlDialect& d, int eqId, HistoryRecord& r, const std::string& annulled);
std::string ReturnAnnulledStock(const ISqlDialect& d, int eqId, const std::string& annulled, bool bySection);
std::string DeleteHistory(const ISqlDialect& d, int eqId, SysTime start, const char* ticketNumber,
                          const SysTime* end);
// The device's rows of a ticket number dated on the day of `day` (what DeleteHistory with that
// number and day would delete).
std::string CountDayTicketRows(const ISqlDialect& d, int eqId, SysTime day, const std::string& ticketNumber);
std::string DeleteOpenTicketRows(int eqId, int documentType, const ReceiptRows& factoryNumber);
std::string DeleteHistoryById(int historyId);
std::string SelectTicketItems(int eqId, int documentType, const ReceiptRows& factoryNumber);
std::string SelectOpenItems(int eqId, int documentType, const ReceiptRows& factoryNumber);
// The sale rows DeleteHistory(start, no ticket, end) removes.
std::string SelectPeriodItems(const ISqlDialect& d, int eqId, SysTime start, const SysTime* end);
std::string ReturnStock(double q, const std::string& plu, const char* sectionId, bool bySection);
std::string ReturnStockTwice(double q, const std::string& plu, const char* sectionId, bool bySection);
std::string DeleteTicketRows(int eqId, int documentType, const ReceiptRows& factoryNumber);
// The numbers under which the device's rows hold unfinished receipts (rows without one left out);
std::string SelectOpenRegisters(int eqId);
// A register's unfinished rows on the device (`upTo`, when not 0: those up to that historyId): its
// payments counted, its sales (plu, q), removed, closed as they stand (operator 1).
std::string CountOpenPayments(int eqId, std::string_view factoryNumber, int upTo = 0);
std::string SelectRegisterOpenItems(int eqId, std::string_view factoryNumber, int upTo = 0);
std::string DeleteRegisterOpenRows(int eqId, std::string_view factoryNumber, int upTo = 0);
std::string CloseRegisterOpenRows(int eqId, std::string_view factoryNumber, int upTo = 0);
// The newest of them (its historyId; NULL for none).
std::string NewestRegisterOpenRow(int eqId, std::string_view factoryNumber);
// The unfinished rows without a number newer than historyId `after` given the number
// `factoryNumber` (as the register's rows carry it; never empty).
std::string NumberUnnumberedOpenRows(int eqId, std::string_view factoryNumber, int after);
std::string NegateTicket(int eqId, const ReceiptRows& factoryNumber);
std::string DecreasePluStock(double q, const char* code, const char* sectionId, bool bySection);
std::string SelectLastHistoryRow(int eqId);
// The newest row of the device that carries the register's factory number, or none (a row stored
// without one is taken for the register's); for no number, the newest that carries none.
std::string SelectLastHistoryRow(int eqId, std::string_view factoryNumber);
// The newest of the device's open rows.
std::string SelectNewestOpenRow(int eqId);
std::string FindHistoryRow(const ISqlDialect& d, int eqId, HistoryRecord& r);
// The device's open rows that match `filter`, among the rows of the register `rows` names (its
// number's alone, exactly; for none, those without one; WholeRow(): the row's).
std::string FindTicketRows(const ISqlDialect& d, int eqId, HistoryRecord* filter, const ReceiptRows& rows);
std::string GetOpenTicketItems(int eqId, int documentType, const ReceiptRows& factoryNumber);
std::string TicketTotal(int eqId, int documentType, const ReceiptRows& factoryNumber);
// Cash in and out (operation type 5) of the device's unfinished rows.
std::string TicketCashTotal(int eqId, int documentType, const ReceiptRows& factoryNumber);
std::string TicketDiscountTotal(int eqId, const ReceiptRows& factoryNumber);
std::string TicketPaymentTotal(int eqId, const ReceiptRows& factoryNumber);

std::string GetMarker(const char* mark1, const char* mark2);
std::string InsertMarker(const ISqlDialect& d, MarkerRecord& r);
std::string UpdateMarker(const ISqlDialect& d, MarkerRecord& r);

std::string GetPlu(const std::string& code, const char* sectionId, bool bySection);
std::string GetPluDiscount(const ISqlDialect& d, SysTime now, const PluRecord& r, const char* sectionId,
                           bool bySection, double quantity);
std::string FindPluByPrice(bool rowNumbers, unsigned n, const char* sectionId, bool bySection,
                           unsigned department, double price);
std::string GetClient(const std::string& code, const char* track2);
std::string GetClientDiscount(const ISqlDialect& d, SysTime now, const ClientRecord& r);
std::string DecreaseClientCredit(double sum, const std::string& code);
std::string AddClientAccumSumma(double sum, const std::string& code);
std::string SelectEquipment(int eqId, int serverId);

std::string CountOfflinePlu(const ISqlDialect& d, int eqId, bool markedOnly);
std::string SelectOfflinePlu(const ISqlDialect& d, int eqId, const std::string& sectionId, bool bySection,
                             bool markedOnly);
std::string CountOfflineClients(const ISqlDialect& d, int eqId, bool markedOnly);
std::string SelectOfflineClients(int eqId, bool markedOnly);
// Clears the marks of the delivered rows (keys of offlineplu or offlineclient), in statements
// that each fit the statement buffer.
std::vector<std::string> ClearOfflineMarks(const char* table, const char* key, int eqId,
                                           const std::vector<int>& keys);
std::string SelectTicketLines(int eqId);
std::string CountLabels(const ISqlDialect& d, int eqId);
std::string SelectLabels(const ISqlDialect& d, int eqId);
std::vector<std::string> DeleteLabels(int eqId, const std::vector<int>& labelIds);
std::string DeleteTicket(int eqId);
std::string DeleteTicketLine(int ticketId);
std::string InsertTicketRow(int eqId, int npp, const char* plu, const char* pluName, int department, double price,
                            double q, double summa);
std::string InsertEvent(const ISqlDialect& d, SysTime& date, int eventType, int eqId, const char* factoryNumber,
                        const char* ticketNumber);

}  // namespace SqlText
