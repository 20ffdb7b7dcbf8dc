/*
 * Holds one fixed table of the DBF columns each export writes and answers lookups in it.
 * ExportField finds the table's layout through ExportFields and then scans its columns;
 * NumberRangeOf stands apart and turns a field's length and decimals into the limits of its value.
 * The pointers handed out lead into the static table, so they stay valid while the program runs
 * and are not to be freed.
 */
#include "common/exchange_fields.h"

#include <cmath>

#include "common/text.h"

namespace {

struct ExportLayout {
    std::string_view table;
    std::vector<DbfField> fields;
};

// Built on the first call and const from then on, so threads may read it without a lock.
const std::vector<ExportLayout>& Layouts() {
    static const std::vector<ExportLayout> layouts = {
        {"plu",
         {{"sectionId", 'C', 4, 0}, {"plu", 'C', 18, 0}, {"barCode", 'C', 18, 0}, {"pluName", 'C', 60, 0},
          {"price", 'N', 13, 2}, {"department", 'N', 3, 0}, {"discount", 'N', 6, 2}, {"q", 'N', 13, 3},
          {"sq", 'N', 5, 3}, {"dq", 'N', 6, 3}, {"bHours", 'N', 10, 0}, {"bDate", 'D', 8, 0},
          {"taxGroup", 'N', 3, 0}, {"pluGroup", 'N', 10, 0}, {"lock", 'L', 1, 0}, {"lockDisc", 'L', 1, 0}}},
        {"discounts",
         {{"discount", 'N', 6, 2}, {"sectionId", 'C', 4, 0}, {"plu", 'C', 18, 0}, {"department", 'N', 3, 0},
          {"pluGroup", 'N', 10, 0}, {"price", 'N', 13, 2}, {"q", 'N', 13, 3}, {"summa", 'N', 15, 2},
          {"dateFrom", 'D', 8, 0}, {"dateTo", 'D', 8, 0}, {"timeFrom", 'C', 8, 0}, {"timeTo", 'C', 8, 0}}},
        {"clientDiscount",
         {{"discount", 'N', 6, 2}, {"code", 'C', 13, 0}, {"summa", 'N', 15, 2}, {"dateFrom", 'D', 8, 0},
          {"dateTo", 'D', 8, 0}, {"timeFrom", 'C', 8, 0}, {"timeTo", 'C', 8, 0}}},
        {"client",
         {{"code", 'C', 13, 0}, {"clientName", 'C', 40, 0}, {"discount", 'N', 6, 2}, {"credit", 'N', 15, 2},
          {"track2", 'C', 40, 0}, {"prim", 'C', 100, 0}}},
        {"offlineplu",
         {{"npp", 'N', 10, 0}, {"plu", 'C', 18, 0}, {"q", 'N', 13, 3}, {"bDays", 'N', 3, 0}, {"bDate", 'D', 8, 0}}},
        {"offlineclient", {{"npp", 'N', 10, 0}, {"code", 'C', 13, 0}}},
    };
    return layouts;
}

}  // namespace

const std::vector<DbfField>* ExportFields(std::string_view table) {
    for (const ExportLayout& layout : Layouts())
        if (EqualsNoCase1251(layout.table, table)) return &layout.fields;
    return nullptr;
}

// An unknown table and an unknown column both give null; a caller that must tell them apart asks
// ExportFields first.
const DbfField* ExportField(std::string_view table, std::string_view column) {
    if (const std::vector<DbfField>* fields = ExportFields(table))
        for (const DbfField& f : *fields)
            if (EqualsNoCase1251(f.name, column)) return &f;
    return nullptr;
}

DbfNumberRange NumberRangeOf(const DbfField& field) {
    const int decimals = field.decimals;
    // Whole-number places left by the decimals and their point; a negative value gives one to the
    // sign, and "%f" writes at least one digit before the point.
    const int places = field.length - (decimals > 0 ? decimals + 1 : 0);
    const double unit = std::pow(10.0, decimals);
    // N(6,3) leaves 6 - 4 = 2 whole places: the highest value is (10^5 - 1) / 1000 = 99.999 and,
    // with one place given to the sign, the lowest is -9.999.
    auto largest = [&](int wholePlaces) { return (std::pow(10.0, wholePlaces + decimals) - 1) / unit; };
    // A field with no whole-number place left gets the range 0 to 0.
    return {places > 1 ? -largest(places - 1) : 0.0, places > 0 ? largest(places) : 0.0};
}
