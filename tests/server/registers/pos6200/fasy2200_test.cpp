// The Fasy 2200: the Pos6200 register object with goods answers without discount, the discount
// of the goods just sold typed on its keyboard (B14), and card cheques that end with line feeds.
// The card cheque of the Pos6200 itself, which ends with a cut, is tried beside it.
#include "tests/server/registers/pos6200/pos6200_fixture.h"

#include <algorithm>

#include "common/format.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

size_t CountOf(const std::vector<std::string>& v, const std::string& s) { return size_t(std::count(v.begin(), v.end(), s)); }

}  // namespace

TEST_P(Pos6200Test, Fasy2200AnswersGoodsWithoutDiscountAndTypesTheSaleDiscount) {
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '5555', 'Чай', 10, 1, 5, 50, 0, 0, 0, 0)"));
    Start({.eqType = 15});
    EXPECT_EQ(Command("GET_INFO:1"), "OK:12345678\t1\tКСА \"Fasy 2200\"");
    const struct {
        const char* code;
        const char* payload;
        const char* answer;
    } cases[] = {
        {"B01", "5678:1", "5678:3000:1:Хлеб  ржаной  нарезка:0:0:0"},
        // Beyond the stock: not to be sold, told by the price 0 as the Pos6200 tells it.
        {"B01", "5678:21", "5678:0:1:Хлеб  ржаной  нарезка:0:0:0"},
        {"B14", "5555:x:y:1", "0;*2;#S53:43:48:48:45;*3;"},
        {"B14", "5678:x:y:2,5", "0;*2;#S49:48:43:48:48:41;*3;"},
        {"B14", "1234:x:y:1", "0;"},         // goods closed to discounts
        {"B14", "9999:x:y:1", "0;"},         // no discount and no client
        {"B03", "777", "777:Иванов Иван Иванович из дома н:омер сорок:0:0:0:15000:1"},
        {"B14", "9999:x:y:1", "0;*2;#S53:43:48:48:45;*3;"},   // the client's
        {"B14", "4444:x:y:1", "0;"},
        {"B14", "5555:x:y:0", "0;"},
        {"B14", ":x:y:1", "0;"},
    };
    for (const auto& c : cases) EXPECT_EQ(Ask(c.code, c.payload), c.answer) << c.code << " " << c.payload;
}

TEST_P(Pos6200Test, CardChequesEndWithACutOrWithLineFeeds) {
    for (int eqType : {1, 15}) {
        SCOPED_TRACE(eqType);
        if (eqType == 15) {
            // A second register in the same test: the first one's server goes.
            TearDown();
            SetUp();
        }
        Start({.eqType = eqType, .terminalId = kSlipTerminalId});
        sim::TRPosSim::Reply approve;
        approve.slip = "КАРТА ****1234\r\nОПЛАТА; 5.00$";
        slipTerminal->Script({approve});
        EXPECT_EQ(Ask("B17", "3:500"), "0;*4;*1;<ВСТАВЬТЕ КРЕД. КАРТУ;");
        ASSERT_TRUE(WaitFor([&] { return CountOf(reg->Shown(), "<СПАСИБО") == 1; }, 10s));
        const auto shown = reg->Shown();
        EXPECT_EQ(CountOf(shown, "<ПЕЧАТЬ КАРТ-ЧЕКА"), 1u);
        EXPECT_EQ(CountOf(shown, "$КАРТА ****1234"), 1u);
        EXPECT_EQ(CountOf(shown, "$ОПЛАТА  5.00 "), 1u);   // no separator passes from the cheque
        EXPECT_EQ(CountOf(shown, "*6"), eqType == 1 ? 1u : 0u);
        EXPECT_EQ(CountOf(shown, "$"), eqType == 1 ? 0u : 7u);
    }
}
