/*
 * Intersects the range a schema column can store with the range its export field can carry.
 */
#include "manager/data/column_limits.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/exchange_fields.h"
#include "common/text.h"
#include "sql/schema.h"

ColumnLimits SendableNumberLimits(std::string_view table, std::string_view column) {
    ColumnLimits limits = NumberColumnLimits(table, column);
    // A field of a type other than 'N' narrows nothing, just like no field.
    if (const DbfField* field = ExportField(table, column); field && field->type == 'N') {
        const DbfNumberRange sent = NumberRangeOf(*field);
        // The tighter bound wins at each end: column -5 to 100 with field 0 to 50 gives 0 to 50.
        limits.lowest = std::max(limits.lowest, sent.lowest);
        limits.highest = std::min(limits.highest, sent.highest);
    }
    return limits;
}
