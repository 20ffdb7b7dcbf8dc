#pragma once
// When each register last wrote to the receipt it keeps open on a device row, on the server's
// clock, by database and row: what tells a receipt its register has gone silent on
// (CRowSettle::BeforeRows). A row's date cannot: some families write none until the close, others
// the register's own clock; and a calendar day cannot either, since a receipt open at midnight is
// still being rung up.
//
// The times are kept in memory and listed in a file of the data folder for a person to read. What
// the file holds may lag behind (a write that failed, a kill), so a server started again counts
// every receipt it lists, as one it has never seen, from its start: a settle after a stop is late
// at worst, never early.
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace devkit {

// How long a register may leave its receipt untouched before it is taken as gone: a day, on the
// server's clock ("receipt.silence").
std::chrono::seconds SilenceSpan();

// Register `number` (as its rows carry it) stores rows on row `eqId` of `database` (as
// CSqlManager::LeftDatabase names it) at `now` (ServerSeconds). A time kept never moves back.
void NoteReceiptWritten(const std::string& database, int eqId, const std::string& number, std::time_t now);
// Of `open`, the numbers with rows open on the row, those other than `own` (the register on the
// line, which NoteReceiptWritten notes next) last written `span` or more before `now`. A number
// the server has no time for is taken as written now: nothing tells it is older. The times of
// numbers no longer open on the row are forgotten.
std::vector<std::string> SilentFor(const std::string& database, int eqId, const std::string& own,
                                   const std::vector<std::string>& open, std::time_t now, std::chrono::seconds span);
// The file made to list the registers kept, when its list changed. False: it could not be written
// (logged once until it can); the times are kept all the same.
bool SaveReceiptDays();
// At the server's start, before any rows are stored: the registers the file lists, each counted
// from `now` (a line of a server of before, which kept days, too). A line that cannot be read is
// logged and left out (its receipt counted from the server's next look at it, all the same).
void LoadReceiptDays(std::time_t now);

}  // namespace devkit
