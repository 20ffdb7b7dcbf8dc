/*
 * Sends codes to a running Newland listener through the simulator and checks what comes back,
 * either byte for byte or as the parsed screen: name lines, quantity, price and whether the goods
 * were found. Goods are put in the database, the listener is started with the wanted transport and
 * penny flag, and only then is a checker made, because it needs the listener's port. One exchange
 * runs on each SQL backend; the finer rules of request reading, wrapping and addressing run on
 * SQLite alone. Two plain tests call the text measuring and wrapping functions directly, with no
 * server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "server/peripherals/newland/newland.h"
#include "tests/server/peripherals/newland/newland_fixture.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using Lines = std::vector<std::string>;

// ---- on each backend ----------------------------------------------------------------------------

class NewlandBackends : public NewlandTest {};

// One connection serves both codes, so the second exchange also proves that the first answer did
// not end the session.
TEST_P(NewlandBackends, ScannedCodeShowsNameQuantityAndPriceOrNotFound) {
    ASSERT_NO_FATAL_FAILURE(StartServer(false));
    auto checker = Checker();
    ASSERT_TRUE(checker->Connected());

    ASSERT_TRUE(checker->Send("1234\r\n"));
    ASSERT_TRUE(checker->Show());
    // The answer is three blocks, each ended by \x03: name, quantity, price. With quantity 10 the
    // last one still carries 56.40, not 564.00. The literals are split after \x1B because B is a
    // hex digit and would be read into the escape.
    EXPECT_EQ(checker->LastAnswer(), "\x1B" "B6\x1B$\x1B.1Молоко 2,5%\r\x03"
                                     "\x1B" "B7\x1B.:10.000 x 56.40\x03"
                                     "\x1B" "B:\x1B.856.40\x03"s);

    // The connection stays open for the next code.
    ASSERT_TRUE(checker->Send("9999\r\n"));
    ASSERT_TRUE(checker->Show());
    EXPECT_EQ(checker->LastAnswer(), "\x1B" "B7\x1B$\x1B.1\rТОВАР\rНЕ НАЙДЕН\x03"s);
}

SQL_BACKENDS(NewlandBackends);

// ---- SQLite -------------------------------------------------------------------------------------

class NewlandSqlite : public NewlandTest {};

// The request "12\r34" finds 1234, so line ends go wherever they stand and not just at the tail.
// The bare "1234" is answered as well, which means a code does not need a line end to be complete.
TEST_P(NewlandSqlite, LineEndsAreDroppedAndNothingElse) {
    ASSERT_NO_FATAL_FAILURE(StartServer(false));
    auto checker = Checker();
    const struct {
        std::string request;
        bool found;
    } cases[] = {
        {"1234\r\n", true}, {"1234\n", true}, {"1234", true}, {"12\r34", true},
        {"1234 ", false},   // a space is part of the code
        {"\r\n", false},    // an empty code finds nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(checker->Send(c.request));
        ASSERT_TRUE(checker->Show());
        EXPECT_EQ(checker->Screen().found, c.found);
        const Lines expected = c.found ? Lines{"Молоко 2,5%"} : Lines{"ТОВАР", "НЕ НАЙДЕН"};
        EXPECT_EQ(checker->Screen().lines, expected);
    }
}

TEST_P(NewlandSqlite, CodeSplitAcrossReadsIsAnsweredOnce) {
    ASSERT_NO_FATAL_FAILURE(StartServer(false));
    auto checker = Checker();
    ASSERT_TRUE(checker->Send("12"));
    // Gives the first half time to be read on its own. Nothing in the bytes "12" says that more
    // will follow, since a code without a line end is also valid, so the gap has to stay short.
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(checker->Send("34\r\n"));
    ASSERT_TRUE(checker->Show());
    EXPECT_EQ(checker->Screen().lines, Lines{"Молоко 2,5%"});
    // Had the halves been taken as two codes, a second answer would turn up within this wait.
    EXPECT_TRUE(checker->Silent(300ms));
}

TEST_P(NewlandSqlite, QuantityLineOnlyWhenTheQuantityIsNeitherNoneNorOne) {
    // The quantity is judged as it would print, with three decimals: 0.0004 becomes 0.000 and
    // counts as none, 0.9996 becomes 1.000 and counts as one. Only 0.5 gets a line.
    const struct {
        const char* plu;
        double q;
        const char* withPenny;
        const char* withoutPenny;
    } cases[] = {
        {"1", 1, "", ""},
        {"2", 0, "", ""},
        {"3", 0.0004, "", ""},
        {"4", 0.9996, "", ""},
        {"5", 0.5, "0.500 x 120.00", "0.500 x 120"},
    };
    for (const auto& c : cases) AddGoods(c.plu, "Сок", 120, c.q);
    for (bool penny : {true, false}) {
        SCOPED_TRACE(penny);
        if (!penny) {
            // The penny flag is given at the start of the listener, so the second round needs a
            // new one; the goods of this test are added again after Restart.
            Restart();
            for (const auto& c : cases) AddGoods(c.plu, "Сок", 120, c.q);
        }
        ASSERT_NO_FATAL_FAILURE(StartServer(false, penny));
        auto checker = Checker();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.q);
            ASSERT_TRUE(checker->Send(c.plu));
            ASSERT_TRUE(checker->Show());
            // Without pennies only the price loses its decimals. The quantity keeps its three, as
            // in "0.500 x 120".
            EXPECT_EQ(checker->Screen().quantity, penny ? c.withPenny : c.withoutPenny);
            EXPECT_EQ(checker->Screen().price, penny ? "120.00" : "120");
        }
    }
}

TEST_P(NewlandSqlite, NameIsWrappedByTheWidthItTakesOnTheScreen) {
    // Row 12 breaks after its second word, giving two lines of 21 characters. Row 13 also has 21
    // characters, as many as row 11, yet needs two lines. Row 14 loses its outer spaces and has
    // inner runs cut to one. In row 15 the long word stays whole and the next one starts a new
    // line.
    const struct {
        const char* plu;
        const char* name;
        Lines lines;
    } cases[] = {
        {"11", "1111111111 2222222222", {"1111111111 2222222222"}},
        // The next line counts from the word that did not fit.
        {"12", "1111111111 2222222222 3333333333 4444444444",
         {"1111111111 2222222222", "3333333333 4444444444"}},
        // As many characters as the digits above, but wide letters: measured, not counted.
        {"13", "ШШШШШШШШШШ ШШШШШШШШШШ", {"ШШШШШШШШШШ", "ШШШШШШШШШШ"}},
        {"14", "  Хлеб   белый ", {"Хлеб белый"}},
        {"15", "123456789012345678901234567890 1", {"123456789012345678901234567890", "1"}},
    };
    for (const auto& c : cases) AddGoods(c.plu, c.name, 10, 1);
    ASSERT_NO_FATAL_FAILURE(StartServer(false));
    auto checker = Checker();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(checker->Send(c.plu));
        ASSERT_TRUE(checker->Show());
        EXPECT_EQ(checker->Screen().lines, c.lines);
    }
}

TEST(NewlandMeasure, ReferenceDigitsFillOneLineAndNarrowLettersTakeLess) {
    // The exact width is held for the reference text alone; the letters below are only compared
    // with ten ones, so those checks do not depend on their exact widths.
    EXPECT_EQ(CNewlandChecker::MeasureText(newland::kReferenceText), 240);
    EXPECT_EQ(CNewlandChecker::MeasureText(""), 0);
    EXPECT_LT(CNewlandChecker::MeasureText("iiiiiiiiii"), CNewlandChecker::MeasureText("1111111111"));
    EXPECT_GT(CNewlandChecker::MeasureText("ШШШШШШШШШШ"), CNewlandChecker::MeasureText("1111111111"));
}

TEST(NewlandMeasure, AWordThatMeasuresNothingStaysApartFromTheNext) {
    // Control characters in a name may have no width at all.
    auto measure = [](std::string_view text) { return long(text.find_first_not_of("\x01") == 0 ? text.size() : 0); };
    // The stub measures any text that starts with \x01 as 0 and other text as its length. After
    // the first word the line is therefore still 0 wide, and code that took zero width for an
    // empty line would join the two words without the space.
    EXPECT_EQ(newland::WrapName("\x01 Хлеб", measure), "\x01 Хлеб");
}

TEST_P(NewlandSqlite, FailedLookupShowsTheSearchError) {
    ASSERT_NO_FATAL_FAILURE(StartServer(false));
    // Dropped after the listener is up, so the start succeeds and just the lookup fails. The
    // screen must then differ from the one for unknown goods.
    ASSERT_TRUE(db->Exec("DROP TABLE plu"));
    auto checker = Checker();
    ASSERT_TRUE(checker->Send("1234\r\n"));
    ASSERT_TRUE(checker->Show());
    EXPECT_EQ(checker->LastAnswer(), "\x1B" "B7\x1B$\x1B.1\rОШИБКА\rПОИСКА ТОВАРА\x03"s);
}

TEST_P(NewlandSqlite, UdpAnswerGoesToTheCheckersAddressAtTheConfiguredPortOnce) {
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    auto checker = Checker();
    // The answer goes to listenPort, which the server itself holds, and not to the port the
    // simulator sent from, hence the raw socket.
    if (!checker->Connected()) GTEST_SKIP() << "no raw socket to see the answer (needs CAP_NET_RAW)";
    ASSERT_TRUE(checker->Send("1234\r\n"));
    ASSERT_TRUE(checker->Show());
    EXPECT_EQ(checker->Screen().lines, Lines{"Молоко 2,5%"});
    EXPECT_EQ(checker->AnswerSourcePort(), listenPort);
    // If both ports were equal, an answer sent back to the source port would look the same as one
    // sent to the configured port.
    EXPECT_NE(checker->SourcePort(), listenPort);
    // The answer reaches the server's own socket too: it is not taken as a request.
    EXPECT_TRUE(checker->Silent(300ms));
}

TEST_P(NewlandSqlite, CheckersAtAnyAddressAreServed) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp);
        // The transport is fixed when the listener starts, so UDP needs a restart. The goods from
        // SetUp are there afterwards without being added again.
        if (udp) Restart();
        ASSERT_NO_FATAL_FAILURE(StartServer(udp));
        // The row names 127.0.0.1; a checker elsewhere asks all the same.
        for (const char* address : {"127.0.0.2", "127.0.0.1"}) {
            SCOPED_TRACE(address);
            auto checker = Checker(address);
            if (!checker->Connected()) GTEST_SKIP() << "no raw socket to see the answer (needs CAP_NET_RAW)";
            ASSERT_TRUE(checker->Send("1234\r\n"));
            ASSERT_TRUE(checker->Show());
            EXPECT_EQ(checker->Screen().lines, Lines{"Молоко 2,5%"});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NewlandSqlite, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
