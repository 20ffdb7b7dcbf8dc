#pragma once
// Statements run beside the recordsets, on their connection (whose recordset holds no open cursor
// between its windows): one statement with its values bound, and sums exact to the last kopeck.
// Failures throw CDBException with the database's text.
#include <string>
#include <vector>

#include "manager/data/grid_rowset.h"

// Throws CDBException with the database's last error, or `what` when it has none; any open
// cursor is closed first.
[[noreturn]] void FailSql(ISqlDbLib& db, const char* what);
// One statement, its values bound, run with its result (if any) left open for Fetch; throws as
// FailSql on failure.
void RunSql(ISqlDbLib& db, const SqlFragment& statement);

// Sums exact to the last kopeck on every backend. A value is counted in whole units of
// 10^-scale before anything adds it up: SQLite holds numeric columns as binary fractions, whose
// sum (and its text, 15 digits) loses kopecks from 10^13 on. Results come back as those units.
using ExactUnits = __int128;
// "CAST(ROUND(<expression> * 10^scale, 0) AS BIGINT)": one value in whole units.
std::string UnitsOf(const std::string& expression, int scale);
// Every row's first `columns` values as whole units (NULL counts as 0); a value that is no
// whole number throws CDBException.
std::vector<std::vector<ExactUnits>> QueryUnits(ISqlDbLib& db, const SqlFragment& query, int columns);
