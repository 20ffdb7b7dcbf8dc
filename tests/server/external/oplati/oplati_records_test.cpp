// The JSON the service gets and gives: rounding, which keys are written, and how answers read.
#include <gtest/gtest.h>

#include "server/external/oplati/oplati.h"

namespace {

using nlohmann::json;

TEST(OplatiRecords, MoneyAndQuantitiesRoundHalvesAwayFromZero) {
    // Money keeps two places and quantities three. 0.125 and 0.0625 are exact in binary, so they
    // are true halves: 0.125 gives 0.13 and 0.0625 gives 0.063, where rounding to even would give
    // 0.12 and 0.062. As money 0.0625 is no half and gives 0.06.
    struct {
        double in, money, quantity;
    } const cases[] = {{0.125, 0.13, 0.125}, {-0.125, -0.13, -0.125}, {0.0625, 0.06, 0.063}, {1.0004, 1.0, 1.0}};
    for (const auto& c : cases) {
        EXPECT_EQ(RoundMoney(c.in), c.money) << c.in;
        EXPECT_EQ(RoundQuantity(c.in), c.quantity) << c.in;
    }
    OplatiItem item;
    item.quantity = 0.0625;
    item.price = 0.125;
    // The item keeps its raw numbers; rounding happens while the JSON is written. Its five plain
    // keys are written even when zero or empty, in alphabetical order because nlohmann::json sorts
    // keys.
    EXPECT_EQ(json(item).dump(), R"({"cost":0.0,"name":"","price":0.13,"quantity":0.063,"type":0})");
}

TEST(OplatiRecords, OptionalKeysAreLeftOutWhenEmpty) {
    OplatiPaymentRequest payment;
    payment.orderNumber = u"1";
    // The register number, shift and session are left out here, but details, with its total and
    // its empty list of items, is still written.
    EXPECT_EQ(JsonBody(payment), R"({"details":{"amountTotal":0.0,"items":[]},"orderNumber":"1","sum":0.0})");
    OplatiReversalRequest reversal;
    // A reversal writes its order number even when it is empty.
    EXPECT_EQ(JsonBody(reversal), R"({"details":{"amountTotal":0.0,"items":[]},"orderNumber":"","sum":0.0})");

    // The values are type, name, sum and rate; the empty name and the zero rate both disappear
    // from the JSON.
    OplatiModifier noRate{2, u"", 1.5, 0};
    EXPECT_EQ(json(noRate).dump(), R"({"sum":1.5,"type":2})");
    OplatiModifier rated{2, u"Скидка", -1, 10};
    // The name is spelled as UTF-8 bytes because dump gives UTF-8, while narrow literals here are
    // 1251.
    EXPECT_EQ(json(rated).dump(), "{\"name\":\"\xD0\xA1\xD0\xBA\xD0\xB8\xD0\xB4\xD0\xBA\xD0\xB0\",\"rate\":10.0,\"sum\":-1.0,\"type\":2}");

    OplatiDetails full;
    full.items.resize(1);
    full.items[0].taxes = {{1, 12, 1.2}};
    full.payments = {{1, u"", 5}};
    // Rates and sums of taxes are rounded like money: 12.345 becomes 12.35 and 0.005 becomes 0.01.
    full.taxes = {{1, 12.345, 0.005}};
    full.footerInfo = u"F";
    EXPECT_EQ(json(full).dump(),
              R"({"amountTotal":0.0,"footerInfo":"F","items":[{"cost":0.0,"name":"","price":0.0,"quantity":0.0,)"
              R"("taxes":[{"rate":12.0,"sum":1.2,"type":1}],"type":0}],"payments":[{"sum":5.0,"type":1}],)"
              R"("taxes":[{"rate":12.35,"sum":0.01,"type":1}]})");
}

TEST(OplatiRecords, AnswersReadAbsentKeysAsInitialValues) {
    auto payment = json::parse(R"({"sum":3.5,"status":true,"paymentType":2.9})").get<OplatiPayment>();
    EXPECT_EQ(payment.paymentId, 0);
    EXPECT_EQ(payment.status, 1) << "an int takes a boolean";
    EXPECT_EQ(payment.paymentType, 2) << "an int takes a floating number cut toward zero";
    EXPECT_EQ(payment.sum, 3.5);
    // An empty object is a valid answer: each member keeps its initial value and nothing is
    // thrown.
    EXPECT_EQ(json::parse("{}").get<OplatiPayment>().status, 0);
    EXPECT_FALSE(json::parse("{}").get<OplatiConsumerStatus>().isConsumerReady);

    auto consumer = json::parse(R"({"isConsumerReady":true,"loyaltyCards":[{"cardId":9,"cardNumber":"C",)"
                                R"("loyaltyProgram":{"programId":4,"name":"P"}}]})")
                        .get<OplatiConsumerStatus>();
    ASSERT_EQ(consumer.loyaltyCards.size(), 1u);
    EXPECT_EQ(consumer.loyaltyCards[0].cardId, 9);
    EXPECT_EQ(consumer.loyaltyCards[0].loyaltyProgram.programId, 4);
    EXPECT_EQ(consumer.loyaltyCards[0].loyaltyProgram.name, u"P");
}

TEST(OplatiRecords, KeysOfTheWrongKindAreRefusedNotConverted) {
    // A paymentId refuses the boolean that status accepts, and 4e12 is refused because status is
    // an int. The conversion throws, and the client turns that into its wrong answer error with
    // code 600.
    const char* payments[] = {R"({"status":"1"})", R"({"paymentId":true})", R"({"sum":"1"})",
                              R"({"orderNumber":5})", R"({"status":4e12})"};
    for (const char* text : payments) EXPECT_ANY_THROW(json::parse(text).get<OplatiPayment>()) << text;
    // In turn: a number for a boolean, an object for the array of cards, and an array for the
    // object of the program.
    const char* consumers[] = {R"({"isConsumerReady":1})", R"({"loyaltyCards":{}})",
                               R"({"loyaltyCards":[{"loyaltyProgram":[]}]})"};
    for (const char* text : consumers) EXPECT_ANY_THROW(json::parse(text).get<OplatiConsumerStatus>()) << text;
}

TEST(OplatiError, ReadsWritesAndTellsItsTextAndNumber) {
    // The two numbers are stored as text and the message goes to devMessage; both user texts stay
    // empty.
    OplatiError own(700, -1, u"x");
    EXPECT_EQ(json(own).dump(),
              R"({"code":"700","devMessage":"x","internalCode":"-1","userMessage":{"lang_en":"","lang_ru":""}})");
    EXPECT_EQ(own.Number(), -1);

    // Without a user text the general one is built from internalCode and code. The number comes
    // from internalCode, or from code when that is absent or null: "404" gives 404. Only leading
    // digits count, so "12029x" gives 12029 and "abc" gives 0, and a number too large stops at
    // 2147483647.
    struct {
        const char* json;
        std::u16string text;
        int number;
    } const cases[] = {
        {R"({"code":"404","internalCode":null})", u"Системная ошибка (). Http code: 404", 404},
        {R"({"code":"E1","internalCode":"12029x"})", u"Системная ошибка (12029x). Http code: E1", 12029},
        {R"({"code":"abc"})", u"Системная ошибка (). Http code: abc", 0},
        {R"({"devMessage":"d","userMessage":{"lang_en":"e"}})", u"e", 0},
        {R"({"internalCode":"99999999999"})", u"Системная ошибка (99999999999). Http code: ", 2147483647},
    };
    for (const auto& c : cases) {
        auto e = json::parse(c.json).get<OplatiError>();
        EXPECT_EQ(e.UserText(), c.text) << c.json;
        EXPECT_EQ(e.Number(), c.number) << c.json;
    }
}

}  // namespace
