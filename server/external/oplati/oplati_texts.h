#pragma once
// What a register prints for the payment service: the receipt of one payment and the shift
// reports. 1251 texts, lines joined by "\r\n", laid out for the register's printer width.
#include <cstdint>
#include <string>
#include <vector>

#include "server/external/oplati/oplati_records.h"

struct OplatiLayout {
    uint8_t lineWidth = 0;  // 0: every text is empty
    bool penny = false;     // amounts with two decimals, else none

    std::string CenterLine(const std::string& text) const;
    std::string TwoSidedLine(const std::string& left, const std::string& right) const;
    std::string Amount(double sum) const;
    std::string PaymentSlip(const OplatiPayment& payment) const;
    std::string ReportBody(const std::vector<OplatiPayment>& payments, bool totalsOnly) const;
    // Title, subtitle and body.
    std::string Report(const std::string& subtitle, const std::vector<OplatiPayment>& payments,
                       bool totalsOnly) const;
};
