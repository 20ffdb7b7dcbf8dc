// Integers read from a peer's JSON: the bounds of each type, fractions, and what is no number.
#include <gtest/gtest.h>

#include "server/devkit/json_number.h"

using devkit::JsonFraction;
using devkit::JsonInteger;
using devkit::JsonIntegerMember;
using nlohmann::json;

namespace {

// The text read as T, or "refused".
template <class T>
std::string Read(const char* text, JsonFraction fraction = JsonFraction::Refuse) {
    // The text must be valid JSON, since parse throws otherwise. to_string takes a uint8_t as an
    // int, so 255 comes out as digits and not as a character.
    T out{};
    return JsonInteger(json::parse(text), out, fraction) ? std::to_string(out) : "refused";
}

}  // namespace

TEST(DevkitJsonNumber, IntegersTakeWhatTheirTypeHoldsAndNothingElse) {
    struct Case {
        const char* text;
        std::string int32, int64, uint8;
    };
    // The library keeps plain integers as signed or unsigned 64-bit numbers, and those with a
    // fraction, an exponent or too many digits as doubles, so the bounds are tried in each form.
    // 9223372036854775808 still fits unsigned but is one past int64, while 1e3 is a double with a
    // whole value and is taken.
    const Case cases[] = {
        {"2147483647", "2147483647", "2147483647", "refused"},
        {"2147483648", "refused", "2147483648", "refused"},
        {"-2147483648", "-2147483648", "-2147483648", "refused"},
        {"-2147483649", "refused", "-2147483649", "refused"},
        {"9223372036854775807", "refused", "9223372036854775807", "refused"},
        {"9223372036854775808", "refused", "refused", "refused"},
        {"18446744073709551616", "refused", "refused", "refused"},  // read as a double
        {"-9223372036854775808", "refused", "-9223372036854775808", "refused"},
        {"-9.3e18", "refused", "refused", "refused"},
        {"9.2e18", "refused", "9200000000000000000", "refused"},
        {"255", "255", "255", "255"},
        {"256", "256", "256", "refused"},
        {"-1", "-1", "-1", "refused"},
        {"1e3", "1000", "1000", "refused"},
        {"2.5e2", "250", "250", "250"},
        {"-0.0", "0", "0", "0"},
        {"7.5", "refused", "refused", "refused"},
        {"-0.5", "refused", "refused", "refused"},
        {"1e300", "refused", "refused", "refused"},
        {"true", "refused", "refused", "refused"},
        {"\"5\"", "refused", "refused", "refused"},
        {"null", "refused", "refused", "refused"},
        {"[1]", "refused", "refused", "refused"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Read<int32_t>(c.text), c.int32) << c.text;
        EXPECT_EQ(Read<int64_t>(c.text), c.int64) << c.text;
        EXPECT_EQ(Read<uint8_t>(c.text), c.uint8) << c.text;
    }
    // Where the format cuts fractions, toward zero and still within the type.
    EXPECT_EQ(Read<int32_t>("7.9", JsonFraction::Cut), "7");
    // Toward zero means -7 here, where rounding down would give -8.
    EXPECT_EQ(Read<int32_t>("-7.9", JsonFraction::Cut), "-7");
    // The range applies to the number after the cut: 2147483647.9 becomes the largest int32, but
    // 2147483648.5 becomes 2147483648, one too many.
    EXPECT_EQ(Read<int32_t>("2147483647.9", JsonFraction::Cut), "2147483647");
    EXPECT_EQ(Read<int32_t>("2147483648.5", JsonFraction::Cut), "refused");
    // Below zero as written, yet it cuts to 0, which an unsigned type holds.
    EXPECT_EQ(Read<uint8_t>("-0.9", JsonFraction::Cut), "0");
}

TEST(DevkitJsonNumber, MembersReadLikeTheLibrarysValueButRefuseWhatDoesNotFit) {
    const json j = json::parse(R"({"n":5,"big":4294967296,"half":0.5,"flag":true,"text":"5"})");
    // The type of the default decides the type read, so the same member "big" is taken with an
    // int64_t default and refused with an int32_t one.
    EXPECT_EQ(JsonIntegerMember(j, "n", int32_t(0)), 5);
    EXPECT_EQ(JsonIntegerMember(j, "absent", int32_t(-1)), -1);
    EXPECT_EQ(JsonIntegerMember(j, "flag", int32_t(0)), 1);  // as the library reads a boolean
    EXPECT_EQ(JsonIntegerMember(j, "big", int64_t(0)), 4294967296);
    // Caught by hand and not with EXPECT_THROW, so that the message can be compared: it has to
    // name the member and show the refused number.
    try {
        JsonIntegerMember(j, "big", int32_t(0));
        ADD_FAILURE() << "a number past int32 was taken";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "number \"big\" is not an integer within its range: 4294967296");
    }
    EXPECT_THROW(JsonIntegerMember(j, "half", int32_t(0)), std::out_of_range);
    EXPECT_EQ(JsonIntegerMember(j, "half", int32_t(0), JsonFraction::Cut), 0);
    // A member of the wrong kind is a type_error, apart from the out_of_range of a number that
    // does not fit; the digits inside a string are not converted.
    EXPECT_THROW(JsonIntegerMember(j, "text", int32_t(0)), json::type_error);
    // The default stands in only for a member absent from an object; a null or an array in the
    // object's place throws.
    EXPECT_THROW(JsonIntegerMember(json(), "n", int32_t(0)), json::type_error);
    EXPECT_THROW(JsonIntegerMember(json::array(), "n", int32_t(0)), json::type_error);
}
