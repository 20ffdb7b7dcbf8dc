#pragma once
// The Sarment-ПЛВ software's side of its exchange folders: a desk that is loading (its ".ldd"
// file), the goods and card tables and flags it takes up, and the shift report it leaves, with
// its tables written in code page 866 as the program writes them.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/harness/violations.h"

namespace sim {

class SarmentSim {
public:
    struct Sale {
        long shop = 1, desk = 0, z = 1, check = 0, id = 0;
        std::string date;   // YYYY-MM-DD
        long time = 0;      // hhmm
        std::string code;
        double q = 1, price = 0, total = 0;
        long cashier = 1, department = 1, replace = 1;
    };
    struct Discount {
        long shop = 1, desk = 0, z = 1, check = 0, id = 0;
        double amount = 0;
    };
    struct Payment {
        long shop = 1, desk = 0, z = 1, check = 0;
        double money = 0;
        long kind = 0;
    };
    struct Card {
        long shop = 1, desk = 0, z = 1, check = 0;
        std::string number;
    };

    SarmentSim(const std::filesystem::path& root, unsigned desk);

    const std::filesystem::path& Data() const { return m_data; }
    const std::filesystem::path& Report() const { return m_report; }
    const std::filesystem::path& Flags() const { return m_flags; }
    std::string EqInfo() const;

    // The desk's ".ldd" file: the desk is loading.
    void SetLoading(bool loading);
    // A table of the data folder: its rows, each field by its header name as text (1251).
    std::vector<std::map<std::string, std::string>> Table(const std::string& table) const;
    bool HasFile(const std::filesystem::path& folder, const std::string& name) const;
    // The desk takes up what waits for it: tables and flags are removed.
    void TakeUp();

    void WriteReport(const std::vector<Sale>& sales, const std::vector<Discount>& discounts = {},
                     const std::vector<Payment>& payments = {}, const std::vector<Card>& cards = {});
    std::vector<std::string> ReportFiles() const;

    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    unsigned m_desk;
    std::filesystem::path m_data, m_report, m_flags;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
};

}  // namespace sim
