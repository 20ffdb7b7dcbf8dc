// The register's own requests end to end: goods and client lookups answered from the database,
// with their displays, signals, discounts and the client's choice.
#include "tests/server/registers/ceql/ceql_fixture.h"

#include <future>

#include "common/format.h"
#include "common/text.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

class CeqlRequests : public CeqlTest {};

std::string Le(uint64_t v, size_t width) {
    std::string s;
    for (size_t i = 0; i < width; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

std::string Oem(const std::string& text, size_t width) {
    std::string s = Cp1251ToCp866(Upper1251(text));
    s.resize(width, ' ');
    return s;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

TEST_P(CeqlRequests, GoodsFoundAreAnsweredWithTheirRecord) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    auto a = reg->Lookup(1234);
    ASSERT_TRUE(a.ended) << Trace();
    EXPECT_TRUE(a.ok);
    // code, price in hundredths, quantity 1.000, department, 1, tax group, name in 14 OEM letters
    EXPECT_EQ(a.goods, Le(1234, 6) + Le(1250, 4) + Le(1000, 4) + "\x02\x01\x01" + Oem(kMilk, 14));
    EXPECT_TRUE(a.discount.empty()) << "no discount part for goods without a discount";
    EXPECT_FALSE(a.signal);

    // Two and a half of them: the quantity comes back as asked.
    a = reg->Lookup(1234, 0, 2500);
    EXPECT_EQ(a.goods.substr(10, 4), Le(2500, 4));
}

// The register asks again as soon as it has the end of its last answer: a request that comes
// before the server is done with the last one is answered too, not cleared with it.
TEST_P(CeqlRequests, ARequestRightAfterAnAnswerIsAnsweredToo) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    sim::CeqlSim::Answer a;
    std::future<sim::CeqlSim::Answer> next;
    AskAgainAt("ceql.answered", "ceql.handed", [&] { a = reg->Lookup(1234); },
               [&] { next = std::async(std::launch::async, [&] { return reg->Lookup(5678); }); });
    EXPECT_TRUE(a.ended) << Trace();
    ASSERT_TRUE(next.valid());
    a = next.get();
    EXPECT_TRUE(a.ended) << Trace();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.goods.substr(0, 6), Le(5678, 6));
}

TEST_P(CeqlRequests, DiscountsFollowTheGoodsAnswerBySign) {
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '4444', 'Сыр', 8, 3, -5, 5, 0, 0, 0, 0)"));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        uint64_t code;
        char kind;
        uint16_t value;
    } cases[] = {{5678, '\x03', 1000}, {4444, '\x02', 500}};
    for (const auto& c : cases) {
        auto a = reg->Lookup(c.code);
        ASSERT_TRUE(a.ended) << c.code;
        EXPECT_EQ(a.discount, std::string(1, c.kind) + std::string(6, '\0') + Le(c.value, 2)) << c.code;
    }
}

// The answer's price is 32 bits and its discount 16 bits of hundredths of a percent: a wider one
// is not wrapped, the goods are not found.
TEST_P(CeqlRequests, AValueWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& price = FixedFieldOf("CEQL", "price");
    AddFixedFieldGoods(*db, price);
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const auto seen = [&](const std::string& code, bool discount) {
        auto a = reg->Lookup(std::stoull(code));
        if (!a.ended) return std::string("no answer");
        if (a.goods.empty()) return std::string("not found");
        return sim::Hex(discount ? a.discount.substr(7) : a.goods.substr(6, 4));
    };
    CheckFixedField(
        price, [&](const std::string& code) { return seen(code, false); }, "FF FF FF 7F", "not found",
        [&] { return LogText(); });
    ASSERT_TRUE(db->Exec("DELETE FROM plu WHERE plu IN ('9001', '9002')"));
    const FixedField& discount = FixedFieldOf("CEQL", "discount");
    AddFixedFieldGoods(*db, discount, true);
    CheckFixedField(
        discount, [&](const std::string& code) { return seen(code, true); }, "FF FF", "not found",
        [&] { return LogText(); });
}

TEST_P(CeqlRequests, RefusedLookupsShowTheirTextAndSignal) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        uint64_t code;
        int32_t quantity;
        Lines display;
    } cases[] = {
        {999, 0, {{"ОШИБКА 1", "КОД ТОВ.ОТСУТСТ."}}},
        {1234, 11000, {{"ОШИБКА 2", "КОЛ-ВО ТОВАРА=0"}}},   // ten in stock
    };
    for (const auto& c : cases) {
        auto a = reg->Lookup(c.code, 0, c.quantity);
        ASSERT_TRUE(a.ended) << c.code;
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.displays, c.display) << c.code;
        EXPECT_TRUE(a.signal) << c.code;
        EXPECT_TRUE(a.goods.empty()) << c.code;
    }
}

TEST_P(CeqlRequests, ACodeBelowSixteenWithAPriceIsAFreePriceSale) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    auto a = reg->Lookup(3, 777, 2000);
    ASSERT_TRUE(a.ended);
    EXPECT_EQ(a.goods, Le(99999999999999ULL, 6) + Le(777, 4) + Le(2000, 4) + "\x03\x01" + std::string(1, '\0') +
                           Oem("НАЛИЧНЫЕ", 14));
}

TEST_P(CeqlRequests, AClientIsChosenByCodeAndRemovedByAnUnknownOne) {
    // The register's own codes are never looked up, even when the goods table holds them.
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '99999999999999', 'Ловушка', 1, 1, 5, 0, 0, 0, 0)"));
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '4444', 'Сыр', 8, 3, 0, 5, 0, 0, 0, 0)"));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    auto a = reg->Lookup(99999999999999ULL);
    EXPECT_EQ(a.displays, (Lines{{"ВВЕДИТЕ", "КОД КЛИЕНТА"}}));
    EXPECT_TRUE(a.signal);
    EXPECT_TRUE(a.goods.empty());

    a = reg->Lookup(7001);
    ASSERT_TRUE(a.ended);
    EXPECT_EQ(a.client, "\x01" + Le(7001, 6) + std::string(3, '\0'));
    EXPECT_EQ(a.displays, (Lines{{"КЛИЕНТ", "ИВАНОВ"}}));
    EXPECT_EQ(reg->Printed(), (std::vector<std::string>{"КЛИЕНТ", "ИВАНОВ"}));

    // With the client chosen, goods of discount 0 take the client's 5 %; goods with their own
    // discount keep it.
    a = reg->Lookup(4444);
    EXPECT_EQ(a.discount, "\x03" + std::string(6, '\0') + Le(500, 2));
    a = reg->Lookup(5678);
    EXPECT_EQ(a.discount, "\x03" + std::string(6, '\0') + Le(1000, 2));

    reg->Lookup(99999999999999ULL);
    a = reg->Lookup(123456);
    EXPECT_EQ(a.displays, (Lines{{"ВНИМАНИЕ", "ОТМЕНА КЛИЕНТА"}}));
    EXPECT_EQ(a.client, "\x01" + std::string(9, '\0'));
    a = reg->Lookup(4444);
    EXPECT_TRUE(a.discount.empty()) << "the client's discount left with the client";

    reg->Lookup(99999999999999ULL);
    a = reg->Lookup(123456);
    EXPECT_EQ(a.displays, (Lines{{"ОШИБКА 3", "КЛИЕНТ  ОТСУТСТ."}}));
    EXPECT_TRUE(a.signal);
}

TEST_P(CeqlRequests, AClientWithoutCreditForTheGoodsIsRefused) {
    ServerSqlFlags flags;
    flags.penny = true;
    flags.enableQuantity = true;
    flags.enableCredit = true;
    UseFlags(flags);
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->Lookup(99999999999999ULL);
    reg->Lookup(7001);
    auto a = reg->Lookup(5678, 0, 3000);   // 90.00 of 100 credit
    EXPECT_FALSE(a.goods.empty());
    a = reg->Lookup(5678, 0, 4000);        // 120.00
    EXPECT_EQ(a.displays, (Lines{{"ОШИБКА КЛИЕНТА", "КРЕДИТ = 0"}}));
    EXPECT_TRUE(a.goods.empty());
}

TEST_P(CeqlRequests, RequestsSevenAndEightAreRefused) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (char letter : {'7', '8'}) {
        auto a = reg->ReadTape(letter);
        ASSERT_TRUE(a.ended) << letter;
        EXPECT_FALSE(a.ok) << letter;
    }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CeqlRequests, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
