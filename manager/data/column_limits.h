#pragma once
// What a number column of the schema can hold. The manager checks a typed value against it
// before anything is written: PostgreSQL would refuse the statement with its own overflow error,
// and SQLite would keep any number at all, with more decimals than the lists show.
#include <string_view>

#include "sql/schema.h"   // ColumnLimits, NumberColumnLimits

// What `table`.`column` may hold so that the value is stored and can also be sent: the narrower of
// the column and the field of the command-file exchange's export that carries it (the export
// writes a price of 10^10 or more, a negative quantity step, as asterisks). A column no export
// carries: the column's limits.
ColumnLimits SendableNumberLimits(std::string_view table, std::string_view column);
