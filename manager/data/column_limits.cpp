#include "manager/data/column_limits.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/exchange_fields.h"
#include "common/text.h"
#include "sql/schema.h"

ColumnLimits NumberColumnLimits(std::string_view table, std::string_view column) {
    if (const std::vector<tagTableColumn>* columns = SchemaTableColumns(table))
        for (const tagTableColumn& c : *columns) {
            if (!EqualsNoCase1251(c.name, column)) continue;
            const std::string type = Lower1251(c.type);
            if (type == "numeric" && c.size > 0) {
                const int scale = std::max(c.scale, 0);
                // The largest value: p nines with s of them after the point.
                const double highest = (std::pow(10.0, c.size) - 1) / std::pow(10.0, scale);
                return {-highest, highest, scale};
            }
            long long lowest = 0, highest = 0;
            if (IntegerColumnRange(table, column, lowest, highest)) return {double(lowest), double(highest), 0};
            break;
        }
    throw std::logic_error("no number column " + std::string(table) + "." + std::string(column) + " in the schema");
}

ColumnLimits SendableNumberLimits(std::string_view table, std::string_view column) {
    ColumnLimits limits = NumberColumnLimits(table, column);
    if (const DbfField* field = ExportField(table, column); field && field->type == 'N') {
        const DbfNumberRange sent = NumberRangeOf(*field);
        limits.lowest = std::max(limits.lowest, sent.lowest);
        limits.highest = std::min(limits.highest, sent.highest);
    }
    return limits;
}
