#pragma once
// The server's day on which each register last wrote to the receipt it keeps open on a device row,
// by database and row: what the day bound of a receipt left open (CRowSettle::BeforeRows) is
// measured by. A row's date cannot be: some families write none until the close, others the
// register's own clock. Kept in a file in the data folder, so that a day a server stopped or
// killed began is still counted from the receipt's last write when it starts again.
#include <string>
#include <vector>

#include "server/sql/sys_time.h"

namespace devkit {

// Register `number` (as its rows carry it) stores rows on row `eqId` of `database` (as
// CSqlManager::LeftDatabase names it) on the day of `now`.
void NoteReceiptWritten(const std::string& database, int eqId, const std::string& number, const SysTime& now);
// Of `open`, the numbers with rows open on the row, those other than `own` (the register on the
// line, which NoteReceiptWritten notes next) last written on a day before `now`'s. A number the
// server has no day for is taken as written now: nothing tells it is older. The days of other
// numbers no longer open on the row are forgotten.
std::vector<std::string> WrittenBeforeToday(const std::string& database, int eqId, const std::string& own,
                                            const std::vector<std::string>& open, const SysTime& now);
// The file made to hold the days, when it does not hold them as they are now. False: it could not
// be written (logged once until it can); the days are kept all the same.
bool SaveReceiptDays();
// At the server's start, before any rows are stored: the days the file holds. A line that cannot
// be read is logged and left out (its receipt counted from the server's next look at it).
void LoadReceiptDays();

}  // namespace devkit
