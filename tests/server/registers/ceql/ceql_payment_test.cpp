// Card payments end to end: the register asks for a card payment, the server reads the tape so
// the receipt is in history, asks the TR-POS terminal simulator linked to the register, answers
// the register and prints the card slip; the terminal's close of day from the register.
#include "tests/server/registers/ceql/ceql_fixture.h"

#include "common/format.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

const std::string kEcho("\x0A\x0B\x0C\x0D", 4);
using Lines = std::vector<std::pair<std::string, std::string>>;

std::string Le(uint64_t v, size_t width) {
    std::string s;
    for (size_t i = 0; i < width; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

class CeqlPayment : public CeqlTest {};

TEST_P(CeqlPayment, ACardPaymentGoesThroughTheLinkedTerminalAndItsSlipIsPrinted) {
    StartServer(25, true);
    ASSERT_FALSE(HasFatalFailure());
    sim::TRPosSim::Reply approved;
    approved.slip = "CARD 25.00\r\nTHANK YOU";
    terminal->Script({approved});
    reg->AddSale(1234, 2000, 1250, 2500, 2);

    auto a = reg->Pay(2, 2500, kEcho);
    ASSERT_TRUE(a.ended) << Trace();
    EXPECT_TRUE(a.ok);
    // The receipt's lines reached the history before the payment.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 25 AND plu = '1234' AND sFlag = '+'"), 1);
    ASSERT_EQ(terminal->Requests().size(), 1u);
    EXPECT_EQ(terminal->Requests()[0].command, "PUR");
    EXPECT_EQ(terminal->Requests()[0].amount, "000000002500");
    EXPECT_EQ(a.payment, "\x02" + Le(2500, 6) + kEcho);
    EXPECT_TRUE(a.Shows("ОПЛАЧЕНО", "")) << Trace();
    // Settled: the slip follows, line by line.
    const auto printed = reg->Printed();
    EXPECT_EQ(printed, (std::vector<std::string>{"CARD 25.00", "THANK YOU"}));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 56 AND summa = 25"), 1);
}

TEST_P(CeqlPayment, TwoCardPaymentsOfOneReceiptPrintTheirSlipsAsSeparateTexts) {
    StartServer(25, true);
    ASSERT_FALSE(HasFatalFailure());
    sim::TRPosSim::Reply first, second;
    first.slip = "SLIP ONE";
    second.slip = "SLIP TWO";
    terminal->Script({first, second});
    reg->AddSale(5678, 1000, 3000, 3000, 1);
    auto a = reg->Pay(2, 1000, kEcho);
    ASSERT_TRUE(a.ended);
    EXPECT_TRUE(reg->Printed().empty()) << "not settled yet: nothing printed";
    reg->AddPayment(2, 1000);
    a = reg->Pay(2, 0, kEcho);   // the rest
    ASSERT_TRUE(a.ended);
    ASSERT_EQ(terminal->Requests().size(), 2u);
    EXPECT_EQ(terminal->Requests()[1].amount, "000000002000");
    EXPECT_EQ(reg->Printed(), (std::vector<std::string>{"SLIP ONE", "SLIP TWO"}));
    // One slip start, then each copy between its own start and end of text.
    std::string kinds;
    for (const auto& f : reg->Frames())
        if (f.data.size() >= 2 && f.data[0] == '\0') {
            const uint8_t cmd = uint8_t(f.data[1]);
            if (cmd == 0x21) kinds += 'S';
            if (cmd == 0x51) kinds += '(';
            if (cmd == 0x53) kinds += 'l';
            if (cmd == 0x52) kinds += ')';
        }
    EXPECT_EQ(kinds, "S(l)(l)");
}

TEST_P(CeqlPayment, AnAmountAboveTheRestIsCutAndTheRegisterToldSo) {
    StartServer(25, true);
    ASSERT_FALSE(HasFatalFailure());
    reg->AddSale(5678, 1000, 3000, 3000, 1);
    auto a = reg->Pay(2, 4500, kEcho);
    ASSERT_TRUE(a.ended);
    ASSERT_EQ(terminal->Requests().size(), 1u);
    EXPECT_EQ(terminal->Requests()[0].amount, "000000003000");
    EXPECT_EQ(a.payment, "\x02" + Le(3000, 6) + kEcho);
}

TEST_P(CeqlPayment, PaymentsTheTerminalCannotMakeShowWhyAndPayNothing) {
    paymTermId = 99;   // a terminal the table does not have, for the first case
    StartServer(25, false);
    ASSERT_FALSE(HasFatalFailure());
    reg->AddSale(1234, 1000, 1250, 1250, 2);
    auto a = reg->Pay(2, 0, kEcho);
    ASSERT_TRUE(a.ended);
    EXPECT_TRUE(a.Shows("ОШИБКА ОПЛАТЫ", "ПТ ОТСУТСТВУЕТ")) << Trace() << LogText();
    EXPECT_TRUE(a.signal);
    EXPECT_TRUE(a.payment.empty());
}

TEST_P(CeqlPayment, RefusalsAndRefundsAreNotPaid) {
    StartServer(25, true);
    ASSERT_FALSE(HasFatalFailure());
    sim::TRPosSim::Reply refused;
    refused.approval = 'N';
    refused.code = "05";
    refused.message = "DECLINED";
    terminal->Script({refused});
    reg->AddSale(1234, 1000, 1250, 1250, 2);
    auto a = reg->Pay(2, 1250, kEcho);
    ASSERT_TRUE(a.ended);
    EXPECT_TRUE(a.payment.empty());
    ASSERT_FALSE(a.displays.empty());
    EXPECT_EQ(a.displays.back().first, "ОШИБКА ОПЛАТЫ");
    EXPECT_TRUE(a.signal);
    EXPECT_EQ(terminal->Requests().size(), 1u);

    // A receipt whose total is negative is a refund: terminal operation 5, which this terminal
    // does not carry out, so no purchase reaches it.
    reg->AddReturn();
    reg->AddSale(5678, 1000, 3000, 3000, 1, true);
    a = reg->Pay(2, 0, kEcho);
    ASSERT_TRUE(a.ended);
    EXPECT_TRUE(a.Shows("ОШИБКА ОПЛАТЫ", "ОПЕРАЦИЯ НЕ ПОДД")) << Trace();
    EXPECT_EQ(terminal->Requests().size(), 1u);
}

TEST_P(CeqlPayment, TheRegisterClosesTheTerminalsDay) {
    StartServer(25, true);
    ASSERT_FALSE(HasFatalFailure());
    // With a receipt open the terminal stays as it is.
    reg->Lookup(1234);
    auto a = reg->Lookup(88888888888888ULL);
    EXPECT_TRUE(a.Shows("ОШИБКА", "ОТКРЫТ ЧЕК"));
    EXPECT_TRUE(terminal->Requests().empty());

    reg->AddSale(1234, 1000, 1250, 1250, 2);
    reg->Pay(1, 1250, kEcho);   // cash settles the receipt and prints its slip (none)
    a = reg->Lookup(88888888888888ULL);
    ASSERT_TRUE(a.ended);
    EXPECT_TRUE(a.Shows("ЖДИТЕ", "ЗАКРЫТИЕ ПТ"));
    EXPECT_TRUE(a.Shows("ВНИМАНИЕ", "ПТ ЗАКРЫТ")) << Trace();
    ASSERT_EQ(terminal->Requests().size(), 1u);
    EXPECT_EQ(terminal->Requests()[0].command, "SRV");
}

TEST_P(CeqlPayment, WithoutATerminalTheDayCannotBeClosed) {
    StartServer(25, false);
    ASSERT_FALSE(HasFatalFailure());
    auto a = reg->Lookup(88888888888888ULL);
    ASSERT_TRUE(a.ended);
    EXPECT_EQ(a.displays, (Lines{{"ОШИБКА", "ПТ ОТСУТСТВУЕТ"}}));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CeqlPayment, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
