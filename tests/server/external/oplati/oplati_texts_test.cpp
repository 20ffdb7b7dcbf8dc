// The receipt and report texts, compared with their layout character for character (1251).
#include <gtest/gtest.h>

#include "server/external/oplati/oplati_texts.h"

namespace {

// The order number and date are fixed, so slips differ only by the arguments. The default status 1
// is a completed payment, the only kind a report lists.
OplatiPayment Paid(int64_t id, int type, double sum, int status = 1) {
    OplatiPayment p;
    p.paymentId = id;
    p.paymentType = type;
    p.sum = sum;
    p.status = status;
    p.orderNumber = u"1772719620";
    p.paidDate = u"2026-03-05T14:07:09.123+6:0";
    return p;
}

std::string Spaces(size_t n) { return std::string(n, ' '); }

TEST(OplatiTexts, PaymentSlipLaysOutFourLinesToTheWidth) {
    OplatiLayout layout{32, false};
    // Each line fills the width of 32, one byte to a character in 1251: 7 + 23 + 2 for the first,
    // 6 + 16 + 10 for the order.
    EXPECT_EQ(layout.PaymentSlip(Paid(77, 1, 12)), "ПРОДАЖА" + Spaces(23) + "77\r\n"
                                                   "Заказ:" + Spaces(16) + "1772719620\r\n"
                                                   "Сумма:" + Spaces(24) + "12\r\n"
                                                   "05.03.2026" + Spaces(14) + "14:07:09");
    // With penny set the sum is printed with two decimals; without it 12 is printed whole.
    layout.penny = true;
    // An unknown type leaves the left side of the first line empty, and a date that does not read
    // is printed as zeros.
    auto odd = Paid(-3, 9, 1.005);
    odd.paidDate = u"garbage";
    EXPECT_EQ(layout.PaymentSlip(odd), Spaces(30) + "-3\r\n"
                                       "Заказ:" + Spaces(16) + "1772719620\r\n"
                                       "Сумма:" + Spaces(22) + "1.01\r\n"  // 1.005: a half, away from zero
                                       "00.00.0000" + Spaces(14) + "00:00:00");
    EXPECT_EQ(OplatiLayout{}.PaymentSlip(Paid(1, 1, 1)), "");
}

TEST(OplatiTexts, LinesCentreAndSpreadWithinTheWidth) {
    // The text has 13 characters, so (32 - 13) / 2 gives 9 spaces on the left; the right side is
    // not padded. A text wider than the line is returned uncut, and a width of 0 gives an empty
    // line.
    EXPECT_EQ(OplatiLayout{32}.CenterLine("ОТЧЕТ О!ПЛАТИ"), Spaces(9) + "ОТЧЕТ О!ПЛАТИ");
    EXPECT_EQ(OplatiLayout{10}.CenterLine("ОТЧЕТ О!ПЛАТИ"), "ОТЧЕТ О!ПЛАТИ");
    EXPECT_EQ(OplatiLayout{0}.CenterLine("x"), "");
    // With no room for a space the sides are joined and nothing is cut, so the line may exceed the
    // width.
    EXPECT_EQ(OplatiLayout{5}.TwoSidedLine("abc", "def"), "abcdef");
    EXPECT_EQ(OplatiLayout{7}.TwoSidedLine("abc", "def"), "abc def");
}

TEST(OplatiTexts, ReportsListCompletedPaymentsAndTotalsByType) {
    OplatiLayout layout{20, false};
    // Payments 3 and 4 have status 0 and 2, so they are neither listed nor counted. Sales of type
    // 1 make 10 + 2 = 12 and the return of type 3 makes 4. Payment 6, of type 7, gets its slip but
    // enters no total.
    std::vector<OplatiPayment> list = {Paid(1, 1, 10), Paid(2, 3, 4), Paid(3, 1, 5, 0), Paid(4, 1, 7, 2),
                                       Paid(5, 1, 2), Paid(6, 7, 100)};
    const std::string head = Spaces(3) + "ОТЧЕТ О!ПЛАТИ\r\n" + Spaces(1) + "(Реестр операций)\r\n";
    std::string expected = head + layout.PaymentSlip(list[0]) + "\r\n" + layout.PaymentSlip(list[1]) + "\r\n" +
                           layout.PaymentSlip(list[4]) + "\r\n" + layout.PaymentSlip(list[5]) + "\r\n" +
                           std::string(20, '=') + "\r\nПродажа:" + Spaces(10) + "12\r\nВозврат продажи:" + Spaces(3) +
                           "4";
    EXPECT_EQ(layout.Report("(Реестр операций)", list, false), expected);

    // With true only the totals are printed: no slips, and an empty line in place of the ruler.
    EXPECT_EQ(layout.Report("(Сверка итогов)", list, true),
              Spaces(3) + "ОТЧЕТ О!ПЛАТИ\r\n" + Spaces(2) + "(Сверка итогов)\r\n\r\nПродажа:" + Spaces(10) +
                  "12\r\nВозврат продажи:" + Spaces(3) + "4");
    // With nothing completed there are no total lines, only the heading.
    EXPECT_EQ(layout.Report("(Сверка итогов)", {Paid(1, 1, 10, 0)}, true),
              Spaces(3) + "ОТЧЕТ О!ПЛАТИ\r\n" + Spaces(2) + "(Сверка итогов)\r\n");
    EXPECT_EQ(OplatiLayout{}.Report("(Сверка итогов)", list, false), "\r\n\r\n");
}

}  // namespace
