#pragma once
// The Anker-POS software's side of its exchange folders: it takes the products files the server
// drops into the export folder and writes its sales as report files into the import folder, the
// way the program does: whole, half written (the last line not ended yet), without the last
// line's end, or held locked while it writes.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/sim/harness/violations.h"

namespace sim {

class AnkerPosSim {
public:
    // Unended: every line whole but the last one's CR LF missing.
    enum class Write { Whole, HalfWritten, Unended, Locked };

    // Makes export/ and import/ under root.
    explicit AnkerPosSim(const std::filesystem::path& root);

    const std::filesystem::path& ExportFolder() const { return m_export; }
    const std::filesystem::path& ImportFolder() const { return m_import; }

    // One report line: receipt, goods code, price, quantity, sum (texts as written), the moment
    // "dd.mm.yyyy hh:mm:ss.mmm" and the line kind.
    static std::string Line(const std::string& receipt, const std::string& code, const std::string& price,
                            const std::string& q, const std::string& sum, const std::string& moment, int kind);
    // Writes a report file of these lines (8-bit, CR LF).
    void WriteReport(const std::string& name, const std::vector<std::string>& lines, Write how = Write::Whole);
    // Finishes a half-written report and lets go of locked ones.
    void FinishWriting();
    std::vector<std::string> ReportsLeft() const;

    // The products files in the export folder (names), and the rows of one by goods code: the
    // fields by name as texts in code page 1251. Violations: a file name off the pattern, a
    // hidden file left behind, fields of the wrong form.
    std::vector<std::string> ProductsFiles() const;
    std::map<std::string, std::map<std::string, std::string>> Products(const std::string& file) const;

    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    std::filesystem::path m_export, m_import;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    struct Pending {
        std::filesystem::path file;
        std::string rest;
        UniqueFd lock;
    };
    std::vector<Pending> m_pending;
};

}  // namespace sim
