#pragma once
// The fields of the DBF files the command-file exchange writes from the tables the manager edits.
// The server's exports are made of them, and the manager bounds what its dialogs store by them,
// so that a value it saves can always be sent.
#include <string_view>
#include <vector>

#include "common/dbf_table.h"

// The export's fields for the rows of `table` (plu, discounts, clientDiscount, client,
// offlineplu, offlineclient); null for a table no export carries.
const std::vector<DbfField>* ExportFields(std::string_view table);
// The field of that export named `column` (the numbers keep their column's name); null for none.
const DbfField* ExportField(std::string_view table, std::string_view column);

// The values a number field N(length, decimals) holds as the exports write it ("%*.*f"): the
// point and the sign take a place each, so N(13,2) holds 0 to 9999999999.99 and down to
// -999999999.99, and N(5,3) no negative value at all.
struct DbfNumberRange {
    double lowest = 0;
    double highest = 0;
};
DbfNumberRange NumberRangeOf(const DbfField& field);
