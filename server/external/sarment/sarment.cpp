/*
 * Helpers for the exchange that keep no state: they split the folder setting, name the desk's flag
 * files, turn report dates into moments, order the sales and give the layouts of the tables to be
 * written.
 */
#include "server/external/sarment/sarment.h"

#include <algorithm>
#include <tuple>

#include "common/format.h"
#include "server/devkit/exchange_folder.h"

SarmentFolders ParseSarmentFolders(const std::string& eqInfo) {
    // Three folders are asked for and all three are indexed, so the order in the setting decides
    // which is which.
    const std::vector<std::filesystem::path> f = devkit::ExchangeFolders(eqInfo, 3);
    return {f[0], f[1], f[2]};
}

std::string SarmentDeskFile(unsigned desk, const char* extension) {
    // Desk 5 with ".ldd" gives "cash05.ldd"; desks from 100 up take three digits.
    return Format("cash%02u%s", desk % 256, extension);
}

// The time is a number such as 1437 for 14:37, and seconds stay 0. Values out of range are clamped
// or wrapped, not refused: 2575 becomes 01:15.
SysTime SarmentMoment(const DbfDate& date, long hhmm) {
    SysTime t;
    t.year = uint16_t(std::clamp(date.year, 0, 9999));
    t.month = uint16_t(std::clamp(date.month, 0, 12));
    t.day = uint16_t(std::clamp(date.day, 0, 31));
    if (hhmm < 0) hhmm = 0;
    t.hour = uint16_t((hhmm / 100) % 24);
    t.minute = uint16_t((hhmm % 100) % 60);
    return t;
}

void SortSarmentSales(std::vector<SarmentSale>& sales) {
    auto key = [](const SarmentSale& s) {
        return std::make_tuple(s.shop, s.zNumber, s.date.year, s.date.month, s.date.day, s.time, s.check, s.id);
    };
    // Rows with equal keys keep the order they had in the report.
    std::stable_sort(sales.begin(), sales.end(), [&](const SarmentSale& a, const SarmentSale& b) { return key(a) < key(b); });
}

// DBF allows ten characters for a column name, hence the cut ones. SendPlu cuts its texts to these
// widths and uses these names, so both have to change together.
std::vector<DbfField> SarmentPluFields() {
    return {{"articul", 'C', 30, 0},   {"name", 'C', 80, 0},     {"mesuriment", 'C', 10, 0}, {"mespresisi", 'N', 16, 6},
            {"add1", 'C', 20, 0},      {"add2", 'C', 20, 0},     {"add3", 'C', 20, 0},       {"addnum1", 'N', 16, 6},
            {"addnum2", 'N', 16, 6},   {"addnum3", 'N', 16, 6},  {"scale", 'C', 10, 0},      {"groop1", 'N', 6, 0},
            {"groop2", 'N', 6, 0},     {"groop3", 'N', 6, 0},    {"groop4", 'N', 6, 0},      {"groop5", 'N', 6, 0},
            {"pricerub", 'N', 16, 2},  {"pricecur", 'N', 16, 2}, {"clientinde", 'N', 6, 0},  {"commentary", 'C', 80, 0},
            {"deleted", 'N', 6, 0},    {"moddate", 'D', 8, 0},   {"modtime", 'N', 6, 0},     {"modpersoni", 'N', 6, 0}};
}

std::vector<DbfField> SarmentBarFields() {
    return {{"barcode", 'C', 15, 0}, {"cardarticu", 'C', 30, 0}, {"cardsize", 'C', 10, 0}, {"quantity", 'N', 16, 6}};
}

std::vector<DbfField> SarmentDiscountFields() {
    return {{"cardarticu", 'C', 30, 0}, {"cardsize", 'C', 10, 0}, {"priceindex", 'N', 6, 0}, {"percent", 'N', 16, 2}};
}

// The widths 22 and 40 match the cuts in SendClient.
std::vector<DbfField> SarmentCardFields() {
    return {{"barcode", 'C', 22, 0}, {"name", 'C', 40, 0}, {"percent", 'N', 16, 2}, {"clientinde", 'N', 6, 0}};
}
