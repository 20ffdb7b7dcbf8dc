#pragma once
// The few statements the pages run beside their recordsets: counts for the duplicate checks,
// sums for the totals, and the fiscal mark of the history rows. Every value from outside is
// bound; the statements run on the page's connection, whose recordset holds no open cursor
// between its windows. Failures throw CDBException with the database's text.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manager/data/grid_rowset.h"
#include "manager/data/sql_statements.h"

// Runs `work` in one transaction: committed when it returns, rolled back when it throws (the
// exception goes on); a BEGIN or COMMIT that fails throws as FailSql.
void InTransaction(ISqlDbLib& db, const std::function<void()>& work);

// The first row's first `columns` values as numbers (NULL and a missing row count as 0). Read off
// the interface thread (ReadWaiting): given up, CReadGivenUp(why).
std::vector<double> QueryNumbers(ISqlDbLib& db, const SqlFragment& query, int columns, ReadFor why = ReadFor::Look);

// The position, in the rowset's order and filter, of the first row whose columns (names as the
// rowset gives them, values 8-bit, NULL as empty) satisfy `match`; -1 when none. One ordered
// statement read up to the match: the same answer as walking the windows, without a sort of
// the table for every window.
int FindRowPosition(CGridRowset& rowset, const std::vector<std::string>& columns,
                    const std::function<bool(const std::vector<std::string>&)>& match);
// The key (the rowset's column 0) of that row, in the table as it is now; none when no row matches.
std::optional<long long> FindRowKey(CGridRowset& rowset, const std::vector<std::string>& columns,
                                    const std::function<bool(const std::vector<std::string>&)>& match);
// The position of the row with this key in the rowset's order and filter; -1 when it has none.
int KeyPosition(CGridRowset& rowset, long long key);

// The key column (the rowset's column 0) of every row its filter selects now, in key order.
std::vector<long long> FilteredKeys(CGridRowset& rowset);

// Sets (mark "*") or clears (NULL) history.flag on the rows with these keys, one bound UPDATE per
// key, all in one transaction: either every row gets the mark or none does.
void SetHistoryFlag(ISqlDbLib& db, const std::vector<long long>& keys, bool clear);
