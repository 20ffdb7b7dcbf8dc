/*
 * Lays out payment slips and shift reports as text for a printer of fixed width. A report centres
 * its title and subtitle, then its body walks the payments, adds a slip for each one of status 1
 * and closes with totals by type. Slips and totals share the two-sided line, which fills the
 * middle with blanks. The only state is the layout's width and amount format, so the calls may
 * come in any order.
 */
#include "server/external/oplati/oplati_texts.h"

#include <cstdio>

#include "server/external/oplati/oplati_error.h"
#include "common/money.h"

namespace {

const char* const kTypeNames[] = {"ПРОДАЖА", "ПОКУПКА", "ВОЗВРАТ ПРОДАЖИ", "ВОЗВРАТ ПОКУПКИ"};
const char* const kTotalLabels[] = {"Продажа:", "Покупка:", "Возврат продажи:", "Возврат покупки:"};

// Types count from 1 and the tables from 0; the range check keeps an unknown type from reading
// past the table.
std::string TypeName(int type) { return type >= 1 && type <= 4 ? kTypeNames[type - 1] : ""; }

std::string Printf(const char* format, int a, int b, int c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b, c);
    return buf;
}

}  // namespace

std::string OplatiLayout::CenterLine(const std::string& text) const {
    if (lineWidth == 0) return {};
    if (text.size() >= lineWidth) return text;
    // Only the left side is padded: width 20 and a text of 13 give 3 blanks, and the line ends
    // with the text.
    return std::string((lineWidth - text.size()) / 2, ' ') + text;
}

std::string OplatiLayout::TwoSidedLine(const std::string& left, const std::string& right) const {
    if (lineWidth == 0) return {};
    // Signed arithmetic is needed here: with unsigned sizes, texts longer than the line would wrap
    // to a huge gap. Width 20 with 6 and 4 characters leaves 10 blanks.
    long gap = long(lineWidth) - long(left.size()) - long(right.size());
    return gap <= 0 ? left + right : left + std::string(size_t(gap), ' ') + right;
}

std::string OplatiLayout::Amount(double sum) const {
    return PennyMoneyText(sum, penny);
}

std::string OplatiLayout::PaymentSlip(const OplatiPayment& p) const {
    if (lineWidth == 0) return {};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0, zh = 0, zm = 0;
    // "2026-03-05T14:07:09.123+6:0": fields that do not match stay 0; the zone is not applied.
    std::string paid = WideToUtf8(p.paidDate);
    std::sscanf(paid.c_str(), "%04d-%02d-%02dT%02d:%02d:%02d.%03d%d:%d", &year, &month, &day, &hour, &minute, &second,
                &ms, &zh, &zm);
    char date[40];
    std::snprintf(date, sizeof date, "%02d.%02d.%04d", day, month, year);
    return TwoSidedLine(TypeName(p.paymentType), std::to_string(p.paymentId)) + "\r\n" +
           TwoSidedLine("Заказ:", WideToCp1251(p.orderNumber)) + "\r\n" + TwoSidedLine("Сумма:", Amount(p.sum)) +
           "\r\n" + TwoSidedLine(date, Printf("%02d:%02d:%02d", hour, minute, second));
}

std::string OplatiLayout::ReportBody(const std::vector<OplatiPayment>& payments, bool totalsOnly) const {
    if (lineWidth == 0) return {};
    std::string body;
    double totals[4] = {};
    for (const auto& p : payments) {
        if (p.status != 1) continue;
        // Only the four known types have a total; another type is listed but counted nowhere.
        if (p.paymentType >= 1 && p.paymentType <= 4) totals[p.paymentType - 1] += p.sum;
        if (totalsOnly) continue;
        if (!body.empty()) body += "\r\n";
        body += PaymentSlip(p);
    }
    if (!totalsOnly && !body.empty()) body += "\r\n" + std::string(lineWidth, '=');
    // A type whose sum is zero gets no line. Each total brings its line break in front, so a
    // totals-only body starts with one.
    for (int i = 0; i < 4; ++i)
        if (totals[i] != 0) body += "\r\n" + TwoSidedLine(kTotalLabels[i], Amount(totals[i]));
    return body;
}

std::string OplatiLayout::Report(const std::string& subtitle, const std::vector<OplatiPayment>& payments,
                                 bool totalsOnly) const {
    return CenterLine("ОТЧЕТ О!ПЛАТИ") + "\r\n" + CenterLine(subtitle) + "\r\n" + ReportBody(payments, totalsOnly);
}
