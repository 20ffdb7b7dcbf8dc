/*
 * Stands for the cash desk software by working on three folders under one root, with no thread or
 * connection of its own. In one direction a test looks at what the server left, through Table and
 * HasFile, and then calls TakeUp, which removes it; Table has to come first, as the goods and card
 * tables are gone afterwards. In the other direction WriteReport builds the shift report tables
 * from plain structs. Failures to read or write a table go to the violation record and are not
 * thrown from here.
 */
#include "tests/sim/sarment/sarment_sim.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "common/dbf_folder.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

std::string Text(const DbfValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* d = std::get_if<double>(&v)) {
        char buf[64];
        // "%g" keeps six significant digits and drops trailing zeros: 12.50 becomes "12.5" and
        // 1234567 becomes "1.23457e+06". Expected values in tests have to be written that way.
        std::snprintf(buf, sizeof buf, "%g", *d);
        return buf;
    }
    if (const auto* dt = std::get_if<DbfDate>(&v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", dt->year, dt->month, dt->day);
        return buf;
    }
    return {};
}

DbfDate Date(const std::string& text) {
    DbfDate d;
    std::sscanf(text.c_str(), "%d-%d-%d", &d.year, &d.month, &d.day);
    return d;
}

}  // namespace

SarmentSim::SarmentSim(const fs::path& root, unsigned desk)
    : m_desk(desk), m_data(root / "data"), m_report(root / "report"), m_flags(root / "flags") {
    for (const fs::path& p : {m_data, m_report, m_flags}) fs::create_directories(p);
}

std::string SarmentSim::EqInfo() const { return m_data.string() + "\t" + m_report.string() + "\t" + m_flags.string(); }

void SarmentSim::SetLoading(bool loading) {
    char name[32];
    // Desk 3 gives "cash03.ldd". The temporary stream below is closed at the end of its statement,
    // so the file is complete when this returns; removing a file that is not there does no harm.
    std::snprintf(name, sizeof name, "cash%02u.ldd", m_desk);
    if (loading)
        std::ofstream(m_data / name).put('1');
    else
        fs::remove(m_data / name);
}

bool SarmentSim::HasFile(const fs::path& folder, const std::string& name) const { return fs::exists(folder / name); }

std::vector<std::map<std::string, std::string>> SarmentSim::Table(const std::string& table) const {
    std::vector<std::map<std::string, std::string>> rows;
    CDbfFolder folder(m_data.string(), 866);
    CDbfCursor cursor;
    DbfError error;
    if (!folder.Select(table, {}, {}, cursor, error)) {
        // The caller gets an empty list, the same as for a table without rows; only the violation
        // tells the two apart.
        m_violations->Report("table " + table + " unreadable: " + error.message);
        return rows;
    }
    while (cursor.Fetch(error)) {
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < cursor.Fields().size(); ++i) row[cursor.Fields()[i].name] = Text(cursor.Row().At(i));
        rows.push_back(row);
    }
    return rows;
}

// The "cash.non" file does not stop the desk: the violation is recorded and the files are removed
// anyway.
void SarmentSim::TakeUp() {
    // The desk reads only what the server has finished.
    if (fs::exists(m_data / "cash.non")) m_violations->Report("tables taken while the server writes");
    for (const char* f : {"plucash.dbf", "bar.dbf", "plugdisc.dbf", "disccli.dbf", "cash.upd", "cash.cng"})
        fs::remove(m_data / f);
    // The flags folder is emptied whatever the names in it, while only the listed files leave the
    // data folder.
    for (const fs::directory_entry& e : fs::directory_iterator(m_flags)) fs::remove(e.path());
}

void SarmentSim::WriteReport(const std::vector<Sale>& sales, const std::vector<Discount>& discounts,
                             const std::vector<Payment>& payments, const std::vector<Card>& cards) {
    CDbfFolder folder(m_report.string(), 866);
    DbfError e;
    auto create = [&](const char* table, std::vector<DbfField> fields) {
        if (!folder.CreateTable(table, fields, 866, e)) m_violations->Report(std::string("cannot write ") + table);
    };
    auto insert = [&](const char* table, const std::vector<DbfAssign>& values) {
        if (!folder.Insert(table, values, e)) m_violations->Report(std::string("cannot fill ") + table + ": " + e.message);
    };
    // These four columns open each of the four filled tables and tie their rows to one receipt;
    // `with` puts a table's own columns after them.
    const std::vector<DbfField> receipt = {{"SHOPINDEX", 'N', 6, 0}, {"CASHNUMBER", 'N', 6, 0}, {"ZNUMBER", 'N', 6, 0},
                                           {"CHECKNUMBE", 'N', 8, 0}};
    auto with = [&](std::vector<DbfField> more) {
        std::vector<DbfField> all = receipt;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    create("cashsail", with({{"ID", 'N', 6, 0}, {"DATE", 'D', 8, 0}, {"TIME", 'N', 4, 0}, {"CARDARTICU", 'C', 30, 0},
                             {"QUANTITY", 'N', 16, 3}, {"PRICERUB", 'N', 16, 2}, {"TOTALRUB", 'N', 16, 2},
                             {"CASHER", 'N', 6, 0}, {"USINGINDEX", 'N', 6, 0}, {"REPLACE", 'N', 1, 0}}));
    // A desk of 0 in a struct means this simulator's own desk: built for desk 3, a sale with desk
    // 0 is written with CASHNUMBER 3. A test sets another number to leave rows of a different
    // desk. The same holds for discounts, payments and cards below.
    for (const Sale& s : sales)
        insert("cashsail", {{"SHOPINDEX", double(s.shop)}, {"CASHNUMBER", double(s.desk ? s.desk : m_desk)},
                            {"ZNUMBER", double(s.z)}, {"CHECKNUMBE", double(s.check)}, {"ID", double(s.id)},
                            {"DATE", Date(s.date)}, {"TIME", double(s.time)}, {"CARDARTICU", s.code},
                            {"QUANTITY", s.q}, {"PRICERUB", s.price}, {"TOTALRUB", s.total},
                            {"CASHER", double(s.cashier)}, {"USINGINDEX", double(s.department)},
                            {"REPLACE", double(s.replace)}});
    create("cashdisc", with({{"ID", 'N', 6, 0}, {"DISCOUNTRU", 'N', 16, 2}}));
    for (const Discount& d : discounts)
        insert("cashdisc", {{"SHOPINDEX", double(d.shop)}, {"CASHNUMBER", double(d.desk ? d.desk : m_desk)},
                            {"ZNUMBER", double(d.z)}, {"CHECKNUMBE", double(d.check)}, {"ID", double(d.id)},
                            {"DISCOUNTRU", d.amount}});
    // Payments have no ID column, so they belong to the receipt as a whole and not to one of its
    // sale lines.
    create("cashpay", with({{"PAYEDMONEY", 'N', 16, 2}, {"PAYMENT", 'N', 2, 0}}));
    for (const Payment& p : payments)
        insert("cashpay", {{"SHOPINDEX", double(p.shop)}, {"CASHNUMBER", double(p.desk ? p.desk : m_desk)},
                           {"ZNUMBER", double(p.z)}, {"CHECKNUMBE", double(p.check)}, {"PAYEDMONEY", p.money},
                           {"PAYMENT", double(p.kind)}});
    create("cashdcrd", with({{"CARDNUMBER", 'C', 22, 0}}));
    for (const Card& c : cards)
        insert("cashdcrd", {{"SHOPINDEX", double(c.shop)}, {"CASHNUMBER", double(c.desk ? c.desk : m_desk)},
                            {"ZNUMBER", double(c.z)}, {"CHECKNUMBE", double(c.check)}, {"CARDNUMBER", c.number}});
    // These tables get a single NOTE column and no rows; the report folder then holds them by name
    // beside the filled ones.
    for (const char* other : {"cashauth", "cashgood", "cashlog", "cashtax", "curmoney", "currests"})
        create(other, {{"NOTE", 'C', 10, 0}});
}

std::vector<std::string> SarmentSim::ReportFiles() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(m_report)) names.push_back(e.path().filename().string());
    // The order of a directory iteration is unspecified, so sorting gives tests a list they can
    // compare.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sim
