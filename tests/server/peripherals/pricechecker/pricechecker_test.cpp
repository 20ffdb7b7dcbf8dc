/*
 * Drives a running price checker listener through the simulator and compares the two fixed-width
 * lines it gets back. Each test adds the goods it needs, starts the listener with a transport and
 * a penny flag, then connects, scans and reads the screen. One exchange runs on each SQL backend,
 * while SQLite alone covers request parsing, split input, price rounding, overlong texts and
 * addressing. The last test goes through the command port instead and expects a refusal.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/format.h"
#include "tests/server/peripherals/pricechecker/pricechecker_fixture.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Fills a text to the 30 characters of a screen line. A longer text would wrap the unsigned
// subtraction, so expected texts must fit.
std::string Padded(const std::string& text) { return text + std::string(30 - text.size(), ' '); }

// The message is centred in 22 characters (9 spaces, 5 letters, 8 spaces) before the padding to
// 30.
const std::string kNotFound1 = Padded("         ТОВАР        ");
const std::string kNotFound2 = Padded("       НЕ НАЙДЕН      ");

}  // namespace

// ---- on each backend ----------------------------------------------------------------------------

class PriceCheckerBackends : public PriceCheckerTest {};

TEST_P(PriceCheckerBackends, ScannedCodeShowsNameAndPriceOrNotFound) {
    ASSERT_NO_FATAL_FAILURE(StartServer(false));
    auto checker = Checker();
    ASSERT_TRUE(checker->Connected());

    ASSERT_TRUE(checker->Scan("1234\r"));
    ASSERT_TRUE(checker->Show());
    EXPECT_EQ(checker->Line1(), Padded("Молоко 2,5%"));
    EXPECT_EQ(checker->Line2(), Padded("1.000x56.40=56.40"));

    // The connection stays open for the next code.
    ASSERT_TRUE(checker->Scan("9999"));
    ASSERT_TRUE(checker->Show());
    EXPECT_EQ(checker->Line1(), kNotFound1);
    EXPECT_EQ(checker->Line2(), kNotFound2);
}

SQL_BACKENDS(PriceCheckerBackends);

// ---- SQLite -------------------------------------------------------------------------------------

class PriceCheckerSqlite : public PriceCheckerTest {};

TEST_P(PriceCheckerSqlite, RequestBytesMakeTheCodeAsTheCheckerMeansIt) {
    AddGoods("4601", "Сок", 10);
    ASSERT_NO_FATAL_FAILURE(StartServer(false));
    auto checker = Checker();
    // The frames contain \x00, so they are std::string literals with the s suffix; a plain C
    // string would end at that byte. In the second case " 46 01\t" comes down to 4601.
    const struct {
        std::string frame;
        std::string line1;
    } cases[] = {
        {"\xAB\x05" "1234\r\n"s, Padded("Молоко 2,5%")},   // line end dropped, byte 1 not read
        {"\xAB\x00" " 46 01\t"s, Padded("Сок")},           // spaces and control bytes inside dropped
        {"\xAB\x00"s, kNotFound1},                         // an empty code finds nothing
        {"\xAB"s, kNotFound1},
        {"\xAB\x00" "12'34"s, kNotFound1},                 // a quote is part of the code, not of the SQL
        {"X\x00" "1234"s, Padded("        ОШИБКА        ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        ASSERT_TRUE(checker->SendRaw(c.frame));
        ASSERT_TRUE(checker->Show());
        EXPECT_EQ(checker->Line1(), c.line1);
    }
    // Looks at the screen left by the last case, the one that does not begin with \xAB, so that
    // case must stay last.
    EXPECT_EQ(checker->Line2(), Padded(" Неизвестная  команда "));
}

TEST_P(PriceCheckerSqlite, CodeSplitAcrossReadsIsAnsweredOnce) {
    ASSERT_NO_FATAL_FAILURE(StartServer(false));
    auto checker = Checker();
    ASSERT_TRUE(checker->SendRaw("\xAB\x00" "12"s));
    std::this_thread::sleep_for(5ms);
    // The rest comes without the \xAB start byte. Taken as a request of its own it would show the
    // error screen.
    ASSERT_TRUE(checker->SendRaw("34\r"));
    ASSERT_TRUE(checker->Show());
    EXPECT_EQ(checker->Line1(), Padded("Молоко 2,5%"));
    EXPECT_TRUE(checker->Silent(300ms));
}

TEST_P(PriceCheckerSqlite, PriceLineFollowsThePennyFlag) {
    // Halves of the last shown digit go away from zero.
    struct Case {
        const char* plu;
        const char* penny;
        const char* whole;
    };
    // The goods at 2.5 and 0.5 tell the rounding rule apart: rounding halves to even would show 2
    // and 0, where 3 and 1 are expected.
    const Case cases[] = {
        {"5678", "1.000x99.60=99.60", "1.000x100=100"},
        {"2500", "1.000x2.50=2.50", "1.000x3=3"},
        {"1500", "1.000x1.50=1.50", "1.000x2=2"},
        {"0050", "1.000x0.50=0.50", "1.000x1=1"},
    };
    for (bool penny : {true, false}) {
        SCOPED_TRACE(penny);
        // 5678 comes from SetUp and is there after Restart; the other three goods are added in
        // each round.
        if (!penny) Restart();
        AddGoods("2500", "Булка", 2.5);
        AddGoods("1500", "Спички", 1.5);
        AddGoods("0050", "Гвоздь", 0.5);
        ASSERT_NO_FATAL_FAILURE(StartServer(false, penny));
        auto checker = Checker();
        for (const Case& c : cases) {
            ASSERT_TRUE(checker->Scan(c.plu));
            ASSERT_TRUE(checker->Show());
            EXPECT_EQ(checker->Line2(), Padded(penny ? c.penny : c.whole)) << c.plu;
        }
    }
}

TEST_P(PriceCheckerSqlite, LongNameIsCutToTheScreenAndAPriceThatDoesNotFitLeavesLineTwoEmpty) {
    // With pennies 1e28 takes 29 digits and 3 more characters, already past the 30 of the line.
    // The name has 32 characters, of which 22 are kept.
    AddGoods("777", "Сыр российский весовой в нарезке", 1e28);
    ASSERT_NO_FATAL_FAILURE(StartServer(false));
    auto checker = Checker();
    ASSERT_TRUE(checker->Scan("777"));
    ASSERT_TRUE(checker->Show());
    // Even with an empty second line the answer keeps its full length: two lines of 30 and three
    // more bytes.
    EXPECT_EQ(checker->LastAnswer().size(), 63u);
    EXPECT_EQ(checker->Line1(), Padded("Сыр российский весовой"));
    EXPECT_EQ(checker->Line2(), Padded(""));
    EXPECT_NE(LogText().find("Ошибка CRT Runtime"), std::string::npos);
}

TEST_P(PriceCheckerSqlite, UdpAnswerGoesBackToTheSourcePort) {
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    // No raw socket is needed here, unlike for the Newland checker, since the answer comes to the
    // port the simulator sent from.
    auto checker = Checker();
    ASSERT_TRUE(checker->Scan("1234"));
    ASSERT_TRUE(checker->Show());
    EXPECT_EQ(checker->Line1(), Padded("Молоко 2,5%"));
}

TEST_P(PriceCheckerSqlite, CheckersAtAnyAddressAreServed) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp);
        if (udp) Restart();
        ASSERT_NO_FATAL_FAILURE(StartServer(udp));
        // The row names 127.0.0.1; a checker elsewhere asks all the same (over UDP the answer
        // goes back to its source).
        for (const char* address : {"127.0.0.2", "127.0.0.1"}) {
            SCOPED_TRACE(address);
            auto checker = Checker(address);
            ASSERT_TRUE(checker->Scan("1234"));
            ASSERT_TRUE(checker->Show());
            EXPECT_EQ(checker->Line1(), Padded("Молоко 2,5%"));
        }
    }
}

TEST_P(PriceCheckerSqlite, TakesPartInNoCommand) {
    ASSERT_NO_FATAL_FAILURE(StartServer(false));
    // rfind with position 0 tests for a prefix, so any error text will do.
    EXPECT_EQ(Command(Format("SEND_PLU:%d", kEqId)).rfind("ERROR", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, PriceCheckerSqlite, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
