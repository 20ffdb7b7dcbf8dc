/*
 * Plays the other side of a file exchange through two folders. WriteReport puts reports into the
 * import folder, whole or in a state a reader has to wait out, and FinishWriting completes those
 * left open. For the export folder, ProductsFiles lists the product tables and Products reads one
 * of them by a name from that list. Unexpected names, unreadable tables and differing fields go to
 * m_violations.
 */
#include "tests/sim/ankerpos/ankerpos_sim.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/file.h>
#include <unistd.h>

#include "common/dbf_folder.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

void Put(const fs::path& file, const std::string& bytes, bool append) {
    std::ofstream out(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << bytes;
}

// %g keeps six significant digits: 12.5 gives "12.5", 1234567 gives "1.23457e+06". A value that is
// neither text nor a number becomes an empty string.
std::string Text(const DbfValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* d = std::get_if<double>(&v)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", *d);
        return buf;
    }
    return {};
}

}  // namespace

AnkerPosSim::AnkerPosSim(const fs::path& root) : m_export(root / "export"), m_import(root / "import") {
    fs::create_directories(m_export);
    fs::create_directories(m_import);
}

std::string AnkerPosSim::Line(const std::string& receipt, const std::string& code, const std::string& price,
                              const std::string& q, const std::string& sum, const std::string& moment, int kind) {
    return "1;" + receipt + ";text;x;" + code + ";goods;" + price + ";" + q + ";" + sum + ";" + moment + ";" +
           std::to_string(kind);
}

void AnkerPosSim::WriteReport(const std::string& name, const std::vector<std::string>& lines, Write how) {
    std::string bytes;
    for (const std::string& l : lines) bytes += l + "\r\n";
    const fs::path file = m_import / name;
    if (how == Write::Whole) {
        Put(file, bytes, false);
        return;
    }
    Pending p;
    p.file = file;
    if (how == Write::HalfWritten || how == Write::Unended) {
        // Cut inside the last line or just before its end: the file does not end with a line end.
        const size_t cut = bytes.size() - std::min(bytes.size(), size_t(how == Write::Unended ? 2 : 5));
        // Unended holds back the 2 bytes of the line end, HalfWritten 5, so the three characters
        // before it as well. FinishWriting adds them later.
        Put(file, bytes.substr(0, cut), false);
        p.rest = bytes.substr(cut);
    } else {
        // flock is advisory and belongs to this descriptor, so Put can still write through its own
        // stream. The lock lasts while the descriptor is open, which is why it moves into
        // m_pending.
        p.lock = UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ::flock(p.lock.Get(), LOCK_EX);
        Put(file, bytes, false);
    }
    m_pending.push_back(std::move(p));
}

// Clearing the list drops the held descriptors, and each lock goes with its descriptor. The rest
// is added in append mode, which creates the file if it has gone: it would then hold only that
// tail.
void AnkerPosSim::FinishWriting() {
    for (Pending& p : m_pending)
        if (!p.rest.empty()) Put(p.file, p.rest, true);
    m_pending.clear();
}

std::vector<std::string> AnkerPosSim::ReportsLeft() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_import)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> AnkerPosSim::ProductsFiles() const {
    static const std::regex pattern(R"(Products_\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d_\d{3}_Cash\.dbf)");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_export)) {
        const std::string name = e.path().filename().string();
        if (!std::regex_match(name, pattern)) m_violations->Report("unexpected file in the export folder: " + name);
        else names.push_back(name);
    }
    // Directory order is unspecified. The number fields in the name have a fixed width, so sorting
    // as text also sorts by those numbers from left to right.
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::map<std::string, std::string>> AnkerPosSim::Products(const std::string& file) const {
    std::map<std::string, std::map<std::string, std::string>> rows;
    CDbfFolder folder(m_export.string(), 866);
    CDbfCursor cursor;
    DbfError error;
    const std::string table = file.substr(0, file.size() - 4);
    if (!folder.Select(table, {}, {}, cursor, error)) {
        m_violations->Report("products file unreadable: " + error.message);
        return rows;
    }
    static const std::vector<std::string> names = {"LOCAL", "CODE", "NAMELABEL", "NAMEREPORT", "NAMECHECK",
                                                   "PRICE", "PRICEPRD", "DISCOUNT", "NDS", "CHECKPRICE",
                                                   "REQUESTLIC", "BALL"};
    std::vector<std::string> have;
    for (const DbfField& f : cursor.Fields()) have.push_back(f.name);
    if (have != names) m_violations->Report("products fields differ");
    while (cursor.Fetch(error)) {
        std::map<std::string, std::string> row;
        for (const std::string& n : names) row[n] = Text(cursor.Row().Get(n));
        // Rows are keyed by CODE as text; a later row with the same code replaces the earlier one.
        rows[row["CODE"]] = row;
    }
    return rows;
}

}  // namespace sim
