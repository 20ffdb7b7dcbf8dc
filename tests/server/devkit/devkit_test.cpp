// The device kit's codecs, money conversions and the exchange slot.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/exchange_slot.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/label_printer.h"
#include "server/devkit/money.h"
#include "server/devkit/sum_frame.h"

using namespace std::chrono_literals;
using namespace devkit;

TEST(DevkitCodec, CheckBytesOfLengthPrefixedFrames) {
    // A poll frame: length 1, 0x0E, check ~(1 + 0x0E).
    EXPECT_EQ(InvertedSum8("\x0E", 1), 0xF0);
    EXPECT_EQ(Sum8(std::string("\xFF\x02", 2)), 0x01);
    EXPECT_EQ(Xor8(std::string("\x0F\xF0\x01", 3)), 0xFE);
}

TEST(DevkitCodec, ByteOrderAndBcd) {
    const std::string bytes("\x00\x00\x04\xE2\x12\x34", 6);
    EXPECT_EQ(ReadBigEndian(bytes, 0, 4), 1250u);
    EXPECT_EQ(ReadLittleEndian(bytes, 4, 2), 0x3412u);
    std::string out;
    PutBigEndian(out, 1250, 4);
    PutLittleEndian(out, 0x4A1C, 2);
    EXPECT_EQ(out, std::string("\x00\x00\x04\xE2\x1C\x4A", 6));
    EXPECT_EQ(BcdDigits("\x12\x34\x56\x78"), "12345678");
    EXPECT_EQ(BcdDigits("\x1A"), "1?");
    EXPECT_EQ(NumberToPackedBcd(123456, 4), std::string("\x00\x12\x34\x56", 4));
    EXPECT_EQ(FixedDigits(42, 5), "00042");
    EXPECT_EQ(FixedDigits(123456, 3), "456");
}

TEST(DevkitCodec, DigitsOfACode) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"000000001234", true, 1234}, {"  77x", true, 77}, {"", false, 0}, {"abc", false, 0},
        {"18446744073709551615", true, UINT64_MAX}, {"18446744073709551616", false, 0},
    };
    for (const Case& c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(ParseDigits(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(DevkitCodec, GoodsCodesAgainstTheirFields) {
    struct Case {
        const char* code;
        size_t digits;
        unsigned bits;
        bool fitsDigits, fitsBits;
    } cases[] = {
        {"99999", 5, 17, true, true},           {"100000", 5, 17, false, true},
        {"131072", 6, 17, true, false},         {"000000000000012", 2, 4, true, true},
        {" 1234x", 4, 11, true, true},          {"", 0, 1, true, true},
        {"281474976710655", 15, 48, true, true}, {"281474976710656", 15, 48, true, false},
        {"999999999999999999", 17, 64, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CodeFitsDigits(c.code, c.digits), c.fitsDigits) << c.code;
        EXPECT_EQ(CodeFitsBits(c.code, c.bits), c.fitsBits) << c.code;
    }
}

TEST(DevkitCodec, LowFirstBcdAndScaledAmounts) {
    // Least significant digit first, from the last byte back.
    EXPECT_EQ(BcdDigitsReversed(std::string("\x87\x65\x43\x21", 4)), "12345678");
    EXPECT_EQ(BcdDigitsReversed(""), "0");
    std::string out;
    PutScaled(out, 1.125, 2, 7);
    EXPECT_EQ(out, std::string("\0\0\0\0\0\0\x71\x02", 8));  // 113: halves away from zero
    EXPECT_DOUBLE_EQ(ScaledNumber(out, 0, 7), 1.13);
    EXPECT_EQ(ScaledNumber(out, 1, 7), 0);  // the decimals byte is missing
    EXPECT_EQ(SumFrame("\xF3\x0F", "z"), std::string("\x05\xF3\x0F\x7A\x81", 5));
}

TEST(DevkitSumFrame, AssemblesGoodFramesAndDropsBadOnes) {
    struct Case {
        const char* name;
        std::string bytes;
        CSumFrameReader::Step last;
    };
    const std::string good = SumFrame("\x0F\xF3", std::string("\x01\x02", 2));
    std::string badSum = good;
    badSum.back() = char(badSum.back() + 1);
    const Case cases[] = {
        {"good", good, CSumFrameReader::Step::Frame},
        {"wrong sum", badSum, CSumFrameReader::Step::Bad},
        {"wrong header", SumFrame("\xF3\x0F", "\x01"), CSumFrameReader::Step::Bad},
        {"too short", std::string("\x04\x0F\xF3", 3), CSumFrameReader::Step::Bad},
        {"too long", std::string("\xFB\x0F\xF3", 3), CSumFrameReader::Step::Bad},
    };
    for (const Case& c : cases) {
        CSumFrameReader reader(250, 5, 0x0F, 0xF3);
        CSumFrameReader::Step step = CSumFrameReader::Step::More;
        for (size_t i = 0; i < c.bytes.size() && step != CSumFrameReader::Step::Bad; ++i)
            step = reader.Push(uint8_t(c.bytes[i]));
        EXPECT_EQ(step, c.last) << c.name;
        EXPECT_EQ(reader.Frame(), c.last == CSumFrameReader::Step::Frame ? c.bytes : "") << c.name;
    }
}

TEST(DevkitLabelPrinter, TheRowsParameterTextIsSplitAtItsFirstThreeTabs) {
    const std::string t40(40, 'x');
    struct Case {
        std::string eqInfo, layout, footer1, footer2, deviceName;
    } cases[] = {
        {"3\tone\ttwo\tPrinter A", "3", "one", "two", "Printer A"},
        {"3\tone\ttwo", "3", "one", "", ""},   // footer 2 and the name need the third tab
        {"3\tone", "3", "", "", ""},
        {"3", "", "", "", ""},                 // the layout needs the first
        {"300x\tone\ttwo\tP", "300x", "one", "two", "P"},   // read, and refused, by the family
        {"4\t" + t40 + "\t" + t40 + "\t" + std::string(300, 'r'), "4", t40.substr(0, 30), t40.substr(0, 30),
         std::string(250 - 84, 'r')},   // the whole text is cut to 250
    };
    for (const Case& c : cases) {
        const devkit::LabelPrinterInfo info = devkit::LabelPrinterInfo::Parse(c.eqInfo);
        EXPECT_EQ(info.layout, c.layout) << c.eqInfo;
        EXPECT_EQ(info.footer1, c.footer1) << c.eqInfo;
        EXPECT_EQ(info.footer2, c.footer2) << c.eqInfo;
        EXPECT_EQ(info.deviceName, c.deviceName) << c.eqInfo;
    }
}

TEST(DevkitMoney, HundredthsBothWays) {
    EXPECT_EQ(MoneyToHundredths(12.5), 1250);
    EXPECT_EQ(MoneyToHundredths(0.125), 13);     // halves away from zero
    EXPECT_EQ(MoneyToHundredths(-0.125), -13);
    EXPECT_EQ(MoneyToHundredths(19.99), 1999);   // no loss to binary fractions
    // Under the penny flag the hundredths stay.
    EXPECT_DOUBLE_EQ(HundredthsToMoney(1255, true), 12.55);
    EXPECT_DOUBLE_EQ(HundredthsToMoney(1255, false), 1255);
    EXPECT_TRUE(SameMoney(55.0, 54.999999));
    EXPECT_FALSE(SameMoney(55.0, 55.01));
}

TEST(DevkitText, FixedFieldsAndOem) {
    EXPECT_EQ(FitText("Хлеб", 6), "Хлеб  ");
    EXPECT_EQ(FitText("Молоко 2,5%", 6), "Молоко");
    EXPECT_EQ(FieldText(std::string("12\0\0", 4)), "12");
    EXPECT_EQ(FromOem(ToOem("Сумма")), "Сумма");
    EXPECT_NE(ToOem("Сумма"), "Сумма");
}

TEST(DevkitText, XmlTextEscapesMarkupAndQuotesOnlyWhenAsked) {
    struct Case {
        const char* text;
        bool quotes;
        const char* xml;
    } cases[] = {
        {"Молоко <1л> & хлеб", false, "Молоко &lt;1л&gt; &amp; хлеб"},
        {"\"Сок\" 'яблочный'", false, "\"Сок\" 'яблочный'"},
        {"\"Сок\" 'яблочный'", true, "&quot;Сок&quot; &apos;яблочный&apos;"},
        {"&amp;", true, "&amp;amp;"},
        {"", true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(XmlText(c.text, c.quotes), c.xml) << c.text;
}

namespace {
// The port thread's side of a link, played by the test.
struct Link {
    CExchangeSlot slot{8};
    std::string Send() {
        auto lock = slot.Hold();
        std::string out;
        return slot.Take(lock, out) ? out : std::string("poll");
    }
    void Finish() {
        auto lock = slot.Hold();
        slot.Finish(lock);
    }
    void Put(const std::string& r) {
        auto lock = slot.Hold();
        slot.Put(lock, r);
    }
};

bool WaitUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(2ms);
    return pred();
}
}  // namespace

TEST(DevkitExchangeSlot, ACommandIsDoneOnlyWhenItsOwnExchangeEnds) {
    Link link;
    // `prepare` runs under the slot's lock as the request is placed: once it has, the link's
    // next step comes after the request.
    std::atomic<bool> placed{false};
    auto done = std::async(std::launch::async, [&] { return link.slot.Exchange("keys", 5s, [&] { placed = true; }); });
    ASSERT_TRUE(WaitUntil([&] { return placed.load(); }));
    // An exchange the link had under way before the request was sent ends: not the command's.
    link.Finish();
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    // The link's own reply goes first, then the command's request.
    link.Put("answer");
    EXPECT_EQ(link.Send(), "answer");
    link.Finish();
    EXPECT_EQ(link.Send(), "keys");
    EXPECT_EQ(link.Send(), "keys");  // sent again after a re-address
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    link.Finish();
    EXPECT_TRUE(done.get());
    EXPECT_EQ(link.Send(), "poll");
}

TEST(DevkitExchangeSlot, TimeOutsAndResyncFailTheCommand) {
    Link link;
    // Never sent: withdrawn at the time-out, so the link does not send it later.
    EXPECT_FALSE(link.slot.Exchange("keys", 50ms));
    EXPECT_EQ(link.Send(), "poll");
    // Sent, then the link lost the device and started over.
    auto done = std::async(std::launch::async, [&] { return link.slot.Exchange("keys", 5s); });
    ASSERT_TRUE(WaitUntil([&] { return link.Send() == "keys"; }));
    {
        auto lock = link.slot.Hold();
        link.slot.Resync(lock, "resync");
    }
    EXPECT_FALSE(done.get());
    EXPECT_EQ(link.Send(), "resync");
    // A request that does not fit is refused at once.
    EXPECT_FALSE(link.slot.Exchange("123456789", 5s));
    // Busy while the link's own exchange runs.
    EXPECT_FALSE(link.slot.WaitIdle(20ms));
    link.Finish();
    EXPECT_TRUE(link.slot.WaitIdle(20ms));
}

TEST(DevkitExchangeSlot, PrepareRunsOnlyWhileTheLinkIsIdle) {
    Link link;
    link.Put("answer");
    std::atomic<bool> prepared{false};
    auto done = std::async(std::launch::async, [&] { return link.slot.Exchange("sell", 5s, [&] { prepared = true; }); });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(prepared);
    link.Finish();
    ASSERT_TRUE(WaitUntil([&] { return link.Send() == "sell"; }));
    EXPECT_TRUE(prepared);
    link.Finish();
    EXPECT_TRUE(done.get());
}

TEST(DevkitExchangeSlot, ACommandWaitsForWhatTheLinkChangesWhileHoldingTheSlot) {
    Link link;
    bool sold = false;   // guarded by the slot, like a register's sale flag
    EXPECT_FALSE(link.slot.WaitUntil([&] { return sold; }, 20ms));
    auto done = std::async(std::launch::async, [&] { return link.slot.WaitUntil([&] { return sold; }, 60s); });
    EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
    {
        auto lock = link.slot.Hold();
        sold = true;
        link.slot.Changed(lock);
    }
    // Woken by the change: a wait that missed it would still be sleeping out its minute.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
}
