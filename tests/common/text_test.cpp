/*
 * Checks the conversions between CP1251, CP866 and UTF-8, the CP1251 case mapping and the
 * backslash quoting. Round trips show that no byte is lost, and fixed byte values show that the
 * mapping is the right one and not merely reversible. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "common/text.h"

// Every byte from 1 to 255 has to survive, including 0x98, which code page 1251 leaves unassigned.
TEST(Text, Cp1251RoundTripsThroughUtf8ForEveryByte) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += char(b);
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
    EXPECT_EQ(FromUtf8(ToUtf8(all, CodePage::Cp866), CodePage::Cp866), all);
}

TEST(Text, CyrillicMapsBetweenPages) {
    // Literals here are compiled as code page 1251.
    const std::string word = "Ёлка Молоко";
    EXPECT_EQ(Cp1251ToUtf8(word), reinterpret_cast<const char*>(u8"Ёлка Молоко"));
    EXPECT_EQ(Cp866ToCp1251(Cp1251ToCp866(word)), word);
    // The cast is needed where char is signed: 0x80 would otherwise compare as -128.
    EXPECT_EQ((unsigned char)Cp1251ToCp866("А")[0], 0x80);
    EXPECT_EQ((unsigned char)Cp1251ToCp866("я")[0], 0xEF);
    std::string all;
    for (int b = 0; b < 256; ++b) all += char(b);
    std::string inPlace = all;
    // The in-place version must agree with the copying one for all 256 bytes, zero included.
    Cp866ToCp1251InPlace(inPlace);
    EXPECT_EQ(inPlace, Cp866ToCp1251(all));
}

TEST(Text, UnmappableAndBrokenUtf8BecomeQuestionMarks) {
    EXPECT_EQ(Utf8ToCp1251(reinterpret_cast<const char*>(u8"a\u4E2Db")), "a?b");
    // 0xD0 opens a two-byte sequence that is cut off here; it becomes one question mark.
    EXPECT_EQ(Utf8ToCp1251(std::string("a\xD0", 2)), "a?");
    // The literal is split because "\xFFb" would be read as one longer hex escape. The byte after
    // the bad one must still come through.
    EXPECT_EQ(Utf8ToCp1251(std::string("\xFF" "b", 2)), "?b");
}

TEST(Text, CaseMappingCoversCyrillic) {
    EXPECT_EQ(Upper1251("молоко ёж abc"), "МОЛОКО ЁЖ ABC");
    EXPECT_EQ(Lower1251("МОЛОКО ЁЖ ABC"), "молоко ёж abc");
    EXPECT_TRUE(EqualsNoCase1251("Молоко", "мОЛОКО"));
    EXPECT_FALSE(EqualsNoCase1251("Молоко", "Молок"));
}

TEST(Text, BackslashQuotingEscapesTheQuoteAndTheBackslashOnly) {
    EXPECT_EQ(BackslashQuoted("shop", '\''), "'shop'");
    // Only the quote in use is escaped, so the double quotes stay bare inside single ones.
    EXPECT_EQ(BackslashQuoted("it's a\\b \"x\" host=evil", '\''), "'it\\'s a\\\\b \"x\" host=evil'");
    EXPECT_EQ(BackslashQuoted("/opt/my \"ravlen\"\\bin", '"'), "\"/opt/my \\\"ravlen\\\"\\\\bin\"");
    EXPECT_EQ(BackslashQuoted("", '"'), "\"\"");
}
