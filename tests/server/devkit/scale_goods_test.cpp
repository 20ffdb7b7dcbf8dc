// The pieces label scales share: goods texts, prices, dates, factory numbers, service fields.
#include <gtest/gtest.h>

#include <optional>

#include "server/devkit/scale_goods.h"

namespace {

// Only the name and the info text are set; the other fields keep the record's defaults, as the
// expected texts rest on these two alone.
OfflinePluRecord Row(const std::string& name, const std::string& info) {
    OfflinePluRecord r;
    r.pluName = name;
    r.info = info;
    return r;
}

TEST(ScaleGoods, InfoLinesFillNamesThenLabelLines) {
    struct Case {
        const char* what;
        std::string info;
        size_t lineCount;
        bool restInLast;
        std::string name1, name2;
        std::vector<std::string> lines;
    };
    // The info is split at CRs: two pieces for the names, then up to lineCount label lines. With
    // eight lines that makes ten pieces, so "11" and "12" fall away. With one line and restInLast,
    // "c\rd" stays together in that line.
    const Case cases[] = {
        {"one line", "Сыр", 8, false, "Сыр", "", {}},
        {"rest keeps its CRs", "a\rb\rc\rd", 1, true, "a", "b", {"c\rd"}},
        {"text after the tenth CR dropped", "1\r2\r3\r4\r5\r6\r7\r8\r9\r10\r11\r12", 8, false, "1", "2",
         {"3", "4", "5", "6", "7", "8", "9", "10"}},
        {"empty middle line kept", "a\r\rc", 8, false, "a", "", {"c"}},
    };
    for (const Case& c : cases) {
        // The row's own name must not show up when the info has text. The arguments 28 and 50 are
        // the widths of a name line and a label line.
        devkit::ScaleTexts t = devkit::GoodsTexts(Row("unused", c.info), 28, c.lineCount, 50, c.restInLast);
        EXPECT_EQ(t.name1, c.name1) << c.what;
        EXPECT_EQ(t.name2, c.name2) << c.what;
        EXPECT_EQ(t.lines, c.lines) << c.what;
    }
}

TEST(ScaleGoods, EmptyInfoCutsTheNameIntoTwoLinesAndLinesToTheirWidth) {
    // Sixty characters against two lines of 28: the second starts at the 29th, so it gets the last
    // two a's and 26 b's, and the last four b's fit in neither.
    devkit::ScaleTexts t = devkit::GoodsTexts(Row(std::string(30, 'a') + std::string(30, 'b'), ""), 28, 8, 50, false);
    EXPECT_EQ(t.name1, std::string(28, 'a'));
    EXPECT_EQ(t.name2, "aa" + std::string(26, 'b'));
    // An overlong label line is cut, not wrapped: the ten x's past 50 must not make a second line.
    t = devkit::GoodsTexts(Row("", std::string(30, 'n') + "\r\r" + std::string(60, 'x')), 28, 8, 50, false);
    EXPECT_EQ(t.name1, std::string(28, 'n'));
    EXPECT_EQ(t.lines, std::vector<std::string>{std::string(50, 'x')});
}

TEST(ScaleGoods, PricesThatTheFieldCannotHoldAreRefused) {
    uint32_t amount = 0;
    // With true the amount is in hundredths (12.5 gives 1250), with false in whole units (12.5
    // gives 13).
    EXPECT_TRUE(devkit::ScalePrice(12.5, true, amount));
    EXPECT_EQ(amount, 1250u);
    EXPECT_TRUE(devkit::ScalePrice(0.005, true, amount));
    EXPECT_EQ(amount, 1u);  // halves away from zero
    // The largest 32-bit amount, 2^32 - 1; one hundredth more is refused below.
    EXPECT_TRUE(devkit::ScalePrice(42949672.95, true, amount));
    EXPECT_EQ(amount, 4294967295u);
    EXPECT_TRUE(devkit::ScalePrice(12.5, false, amount));
    EXPECT_EQ(amount, 13u);
    EXPECT_FALSE(devkit::ScalePrice(42949672.96, true, amount));
    EXPECT_FALSE(devkit::ScalePrice(-0.01, true, amount));
}

TEST(ScaleGoods, FactoryNumbersAndServiceFields) {
    EXPECT_EQ(devkit::FactoryNumberText(""), "00000000");
    EXPECT_EQ(devkit::FactoryNumberText("123"), "00000123");
    EXPECT_EQ(devkit::FactoryNumberText("1234567890"), "12345678");
    // Tabs part the fields and each is cut to its width, but the last takes all that is left, tabs
    // included: "c\td" cut to two is "c\t".
    EXPECT_EQ(devkit::ServiceFields("12345\tab\tc\td", {3, 5, 2}), (std::vector<std::string>{"123", "ab", "c\t"}));
    // Fewer fields than widths give no padding entries, while an empty field between two tabs is
    // kept.
    EXPECT_EQ(devkit::ServiceFields("1\t\t3", {3, 3, 3, 3}), (std::vector<std::string>{"1", "", "3"}));
    EXPECT_TRUE(devkit::ServiceFields("", {3}).empty());
    EXPECT_EQ(devkit::AnswerText(""), " ");
    EXPECT_EQ(devkit::DateNumber("20240131"), 20240131u);
    EXPECT_EQ(devkit::DateNumber(""), 0u);
}

TEST(ScaleGoods, ConfigServiceReadsAndWritesTheTextsAndLeavesOtherCommands) {
    struct Case {
        const char* command;
        bool deviceOk;
        size_t answerSize;
        // No value means the command is not ConfigService's own, as opposed to false, a command
        // the device failed.
        std::optional<bool> result;
        const char* answer;     // after the command
        const char* written;    // what SET_CONFIG handed over
    } cases[] = {
        {"GET_CONFIG", true, 64, true, "Магазин\tУлица", ""},
        {"GET_CONFIG", true, 4, true, "Маг", ""},   // the caller's buffer keeps its zero
        {"GET_CONFIG", false, 64, false, "", ""},
        {"SET_CONFIG:Лавка\t", true, 64, true, "", "Лавка\t"},
        {"SET_CONFIG:", false, 64, false, "", ""},
        {"GET_CONFIGX", true, 64, std::nullopt, "", ""},
        {"CLEAR_PLU", true, 64, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        std::string answer, written;
        const auto result = devkit::ConfigService(
            c.command, answer, c.answerSize,
            [&](std::string& text) {
                // Filled in the failing case too, which shows that the text of a failed read does
                // not reach the answer.
                text = "Магазин\tУлица";
                return c.deviceOk;
            },
            [&](const std::string& payload) {
                written = payload;
                return c.deviceOk;
            });
        EXPECT_EQ(result, c.result) << c.command;
        EXPECT_EQ(answer, c.answer) << c.command;
        EXPECT_EQ(written, c.written) << c.command;
    }
}

}  // namespace
