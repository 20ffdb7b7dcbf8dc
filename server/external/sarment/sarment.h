#pragma once
// The Sarment-ПЛВ exchange folders: the data folder takes the goods and card tables with the
// "cash.*" flags, the flags folder the per-desk flags, the shift-report folder holds the desk's
// report tables. Names of files are built here and nowhere else, always inside their folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/dbf_table.h"
#include "server/sql/sys_time.h"

struct SarmentFolders {
    std::filesystem::path data, report, flags;
};

// The three tab-separated folders of eqInfo (8-bit); '\' is taken as a separator.
SarmentFolders ParseSarmentFolders(const std::string& eqInfo);
// "cash03.ldd" and the like for desk N.
std::string SarmentDeskFile(unsigned desk, const char* extension);

// One row of the shift report's sales table.
struct SarmentSale {
    long shop = 0, zNumber = 0, check = 0, id = 0;
    DbfDate date;
    long time = 0;           // hhmm
    std::string code;        // 30
    double q = 0, price = 0, total = 0;
    long cashier = 0, department = 0, replace = 0;
};

// The report's moment of a date and an hhmm number (seconds 0).
SysTime SarmentMoment(const DbfDate& date, long hhmm);
// Report order: shop, z number, date, time, receipt, id.
void SortSarmentSales(std::vector<SarmentSale>& sales);

// The goods table fields (names as in the header, upper-cased there).
std::vector<DbfField> SarmentPluFields();
std::vector<DbfField> SarmentBarFields();
std::vector<DbfField> SarmentDiscountFields();
std::vector<DbfField> SarmentCardFields();
