// The service requests of the server link against the scripted control peer: the line each
// builder sends, how each answer is read, and what an error reply leaves untouched.
#include <gtest/gtest.h>

#include <map>

#include "common/text.h"
#include "common/timeouts.h"
#include "link/ravl_socket.h"
#include "tests/sim/control/control_peer.h"
#include "tests/support/test_support.h"

using sim::Script;
using sim::SendBytes;

namespace {

// In C++20 u8 literals are char8_t, which std::string does not take; the cast passes the same
// UTF-8 bytes on.
std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// Keeps each text the link would show, so the tests can check both the wording and how often it
// appeared.
struct RecordingBox : IRavlErrorBox {
    std::vector<std::string> shown;
    void ShowError(const std::string& text) override { shown.push_back(text); }
};

// A real link talks to a scripted peer over loopback. Tests put answers into replies, call one
// request on the link and then compare the lines the peer received, the fields filled in and the
// texts shown.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The override is shared by the process, so TearDown clears it again.
        SetTimeout("link.follow_poll", 5);
        ASSERT_TRUE(link.Open());
        link.SetErrorBox(&box);
        link.SetServer("127.0.0.1", peer.Port());
        // The table is looked up anew for each line, so a test can change an answer between two
        // requests.
        peer.SetResponder([this](const std::string& line) -> Script {
            // The first key that starts the line wins, and the map is sorted: with both
            // "SERVICE:3;" and "SERVICE:3;RavlT" present, the shorter one would answer everything
            // for device 3.
            for (const auto& [start, reply] : replies)
                if (line.rfind(start, 0) == 0) return {SendBytes(Utf8ToCp1251(reply) + "\r")};
            // With no matching key the request succeeds with an empty answer, which is all the
            // setting requests need.
            return {SendBytes("OK:\r")};
        });
    }
    void TearDown() override { ClearTimeouts(); }
    // The lines the peer got, in UTF-8.
    std::vector<std::string> Sent() const {
        std::vector<std::string> out;
        for (const std::string& line : peer.Lines()) out.push_back(Cp1251ToUtf8(line));
        return out;
    }

    std::map<std::string, std::string> replies;  // line start -> reply line
    sim::ControlPeer peer;
    RecordingBox box;
    // Declared last, so it is destroyed first, while the error box it points to and the peer it is
    // connected to still exist.
    CRavlSocket link;
};

}  // namespace

// Each builder joins its fields with tabs in a fixed order. Empty texts mostly go out as a single
// blank, so that the position stays filled.
TEST_F(ServiceTest, SetRequestsFormatTheirPayloads) {
    struct Case {
        const char* name;
        std::function<bool(CRavlSocket&)> call;
        std::string line;
    };
    // The third field "023" goes out as 23, and the text of 70 characters is cut to 60.
    BizerbaConfig bizerba{"22", 1, "023", 0, 1, std::string(70, 'x'), U8(u8"Магазин")};
    // The first number is kept to one byte: 300 - 256 = 44. The text is cut to 24 characters,
    // counted as letters and not as UTF-8 bytes.
    MeraConfig mera{"300", U8(u8"Спасибо за покупку, приходите ещё раз")};
    // Label format 2 goes out as the letter C, and the one-character length "5" is padded to "5 ".
    MassaKConfig massak{2, "5", "21", "22", 1, 1, 0, 1, "", "", U8(u8"Реклама"), "", ""};
    // The prefix "2" is filled up to "02". Format -1 is sent with the pattern of six A and four Q,
    // the same one that is read back as format 1. Prefix, pattern and the final C make 13
    // characters in either format.
    MettlerConfig mettlerEmpty{"", "2", -1};
    MettlerConfig mettler0{U8(u8"Лавка"), "21", 0};
    CasConfig cas{3, 4, 5, 6, 7, 20, U8(u8"Строка 1"), " "};
    ShtrihPrintConfig shtrih{1, 2, 3, 4, 5, 6, 1, 20, 21, 22, 9, 50, 10, 11, 1, 0, 1, 0, "A", "B"};
    CasClConfig cascl{7, 1, "2PPPPPWWWWWC", 2, "2PPPPPQQQQQC", U8(u8"Лавка"), "123", U8(u8"ул. Мира")};
    // Each prefix digit takes two places: "2" becomes "02" and then 0002, and an empty prefix
    // becomes 0000. Format 1 has six N and four W, format 0 has five of each.
    MassaVpmConfig vpm{"", "2", 1, "", 0, 3};
    const Case cases[] = {
        {"Bizerba", [&](CRavlSocket& l) { return l.SetConfigBizerba(4, bizerba); },
         "SERVICE:4;SET_CONFIG:22\t1\t23\t0\t1\t" + std::string(60, 'x') + "\t" + U8(u8"Магазин")},
        {"Mera", [&](CRavlSocket& l) { return l.SetConfigMera(4, mera); },
         "SERVICE:4;SET_CONFIG:44\t" + U8(u8"Спасибо за покупку, прих")},
        {"Massa-K", [&](CRavlSocket& l) { return l.SetConfigMassaK(4, massak); },
         "SERVICE:4;SET_CONFIG:C\t5 \t21\t22\t1\t1\t0\t1\t \t \t" + U8(u8"Реклама") + "\t \t "},
        {"Mettler, empty name, format -1", [&](CRavlSocket& l) { return l.SetConfigMettler(4, mettlerEmpty); },
         "SERVICE:4;SET_CONFIG: \t02AAAAAAQQQQC"},
        {"Mettler, format 0", [&](CRavlSocket& l) { return l.SetConfigMettler(4, mettler0); },
         "SERVICE:4;SET_CONFIG:" + U8(u8"Лавка") + "\t21AAAAAQQQQQC"},
        {"CAS", [&](CRavlSocket& l) { return l.SetConfigCas(4, cas); },
         "SERVICE:4;SET_CONFIG:3\t4\t5\t6\t7\t20\t" + U8(u8"Строка 1") + "\t "},
        {"Shtrih-Print", [&](CRavlSocket& l) { return l.SetConfigShtrihPrint(4, shtrih); },
         "SERVICE:4;SET_CONFIG:1\t2\t3\t4\t5\t6\t1\t20\t21\t22\t9\t50\t10\t11\t1\t0\t1\t0\tA\tB"},
        {"CAS CL", [&](CRavlSocket& l) { return l.SetConfigCASCL(4, cascl); },
         "SERVICE:4;SET_CONFIG:7\t1\t2PPPPPWWWWWC\t2\t2PPPPPQQQQQC\t" + U8(u8"Лавка\t123\tул. Мира")},
        {"VPM, one-character and empty prefixes", [&](CRavlSocket& l) { return l.SetConfigMassaVPM(4, vpm); },
         "SERVICE:4;SET_CONFIG: \t0002N6N5N4N3N2N1W4W3W2W1K1\t0000N5N4N3N2N1W5W4W3W2W1K1\t3"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.call(link)) << c.name;
        // The peer keeps the lines of all cases, so only the newest one belongs to this call.
        EXPECT_EQ(Sent().back(), c.line) << c.name;
    }
    EXPECT_TRUE(box.shown.empty());
}

// The settings are split over two requests: the last three fields go first as SET_DOPINFO, and the
// two text lines follow as SET_CONFIG.
TEST_F(ServiceTest, DigiSendsItsConfigOnlyAfterTheExtraInformationWasTaken) {
    DigiConfig digi{U8(u8"Лавка"), "", 1, "22", 3};
    EXPECT_TRUE(link.SetConfigDigi(8, digi));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"SERVICE:8;SET_DOPINFO:1\t22\t3", U8(u8"SERVICE:8;SET_CONFIG:Лавка\t")}));

    replies["SERVICE:8;SET_DOPINFO"] = U8(u8"ERROR:Нет связи с весами");
    EXPECT_FALSE(link.SetConfigDigi(8, digi));
    // Two lines came from the first call and one from this one. A third line and no fourth shows
    // that the refused first request stopped the second.
    EXPECT_EQ(Sent().size(), 3u);
    EXPECT_EQ(box.shown, std::vector<std::string>{U8(u8"Нет связи с весами")});
}

TEST_F(ServiceTest, ReadRequestsGoWithoutColonAndFillTheirFields) {
    replies["SERVICE:1;"] = U8(u8"OK:Строка один\t\tи вторая");
    DigiConfig digi;
    EXPECT_TRUE(link.GetConfigDigi(1, digi));
    EXPECT_EQ(digi.line1, U8(u8"Строка один"));
    EXPECT_EQ(digi.line2, U8(u8"\tи вторая"));
    EXPECT_EQ(Sent().back(), "SERVICE:1;GET_CONFIG");

    // Blanks for empty texts come back empty from the trimming readers.
    replies["SERVICE:2;"] = "OK:3\t4\t5\t6\t7\t20\t \t ";
    CasConfig cas;
    // The old text shows that a blank in the answer really empties the field and does not just
    // leave it alone.
    cas.line1 = "old";
    EXPECT_TRUE(link.GetConfigCas(2, cas));
    EXPECT_EQ(cas.department, 3);
    EXPECT_EQ(cas.flags, 7);
    EXPECT_EQ(cas.autoPrintGrams, 20);
    EXPECT_EQ(cas.line1, "");
    EXPECT_EQ(cas.line2, "");

    // The letter C is turned back into label format 2, and the padded length "5 " keeps its blank.
    replies["SERVICE:3;"] = U8(u8"OK:C\t5 \t21\t22\t1\t1\t0\t1\tEAC\t \tРеклама\tШапка\t ");
    MassaKConfig massak;
    EXPECT_TRUE(link.GetConfigMassaK(3, massak));
    EXPECT_EQ(massak.labelFormat, 2);
    EXPECT_EQ(massak.labelLength, "5 ");
    EXPECT_EQ(massak.markCode, "EAC");
    EXPECT_EQ(massak.advert1, " ");  // the Massa-K reader keeps texts as they come
    EXPECT_EQ(massak.advert2, U8(u8"Реклама"));

    // Twenty fields in all. The two texts at the end have blanks around them, which this reader
    // takes off.
    replies["SERVICE:5;"] = "OK:1\t2\t3\t4\t5\t6\t1\t20\t21\t22\t9\t50\t10\t11\t1\t0\t1\t0\t A \t B";
    ShtrihPrintConfig shtrih;
    EXPECT_TRUE(link.GetConfigShtrihPrint(5, shtrih));
    EXPECT_EQ(shtrih.totalPrefix, 22);
    EXPECT_EQ(shtrih.autoPrintGrams, 50);
    EXPECT_EQ(shtrih.priceChange, 1);
    EXPECT_EQ(shtrih.line1, "A");
    EXPECT_EQ(shtrih.line2, "B");

    // The shop name is trimmed on both sides, and an address of one blank becomes empty.
    replies["SERVICE:6;"] = U8(u8"OK:7\t1\t2PPPPPWWWWWC\t2\tx\t Лавка \t123\t ");
    CasClConfig cascl;
    EXPECT_TRUE(link.GetConfigCASCL(6, cascl));
    EXPECT_EQ(cascl.labelFormat, 7);
    EXPECT_EQ(cascl.pieceCode, 2);
    EXPECT_EQ(cascl.shopName, U8(u8"Лавка"));
    EXPECT_EQ(cascl.address, "");
}

TEST_F(ServiceTest, LotaDatesAndMettlerFormats) {
    struct LotaCase {
        const char* answer;
        const char* date;
    };
    // The date arrives as year, month and day without separators: 20240305 becomes 05.03.2024.
    // 10000000 has a year but month and day 00, and it is shown as the all-zero date, not as
    // 00.00.1000.
    const LotaCase lota[] = {
        {"OK:00000000\t10:00\t123\t1\t2", "00.00.0000"},
        {"OK:20240305\t10:00\t123\t1\t2", "05.03.2024"},
        {"OK:10000000\t10:00\t123\t1\t2", "00.00.0000"},
    };
    for (const LotaCase& c : lota) {
        replies["SERVICE:9;"] = c.answer;
        LotaOnConfig config;
        EXPECT_TRUE(link.GetConfigLotaON(9, config));
        EXPECT_EQ(config.date, c.date) << c.answer;
        EXPECT_EQ(config.factoryNumber, "123");
        EXPECT_EQ(config.priceSalesProhibited, 1);
        EXPECT_EQ(config.sizeVariant, 2);
    }

    struct MettlerCase {
        const char* answer;
        const char* prefix;
        int format;
    };
    // The first two characters are the prefix and the rest is compared with the known patterns
    // regardless of case. An unknown pattern gives format -1 but keeps the prefix. Without a tab
    // there is no barcode field, and only the shop name is taken.
    const MettlerCase mettler[] = {
        {"OK:Shop\t21aaaaaqqqqqc", "21", 0},
        {"OK:Shop\t22AAAAAAQQQQC", "22", 1},
        {"OK:Shop\t23AAAAQQQQQQC", "23", -1},
        {"OK:Shop", "old", 5},
    };
    for (const MettlerCase& c : mettler) {
        replies["SERVICE:9;"] = c.answer;
        // "old" and 5 occur in no other answer, so in the last row they prove that both fields
        // were left alone.
        MettlerConfig config{"", "old", 5};
        EXPECT_TRUE(link.GetConfigMettler(9, config));
        EXPECT_EQ(config.shopName, "Shop");
        EXPECT_EQ(config.prefix, c.prefix) << c.answer;
        EXPECT_EQ(config.format, c.format) << c.answer;
    }
}

TEST_F(ServiceTest, MassaVpmKeepsTheFieldPositionsOfAnEmptyBarcode) {
    struct Case {
        const char* answer;
        std::string weighedPrefix;
        int weighedFormat;
        std::string piecePrefix;
        int pieceFormat, label;
    };
    // Prefix digits are read in pairs: 0201 is 02 and 01, so "21". In the second row the empty
    // field still counts, and the piece barcode and the label keep their places. In the third,
    // 1201 yields no prefix while its pattern is still recognised, and 0203XX yields the prefix
    // but format -1.
    const Case cases[] = {
        {"OK:Shop\t0201N5N4N3N2N1W5W4W3W2W1K1\t0203n6n5n4n3n2n1w4w3w2w1k1\t2", "21", 0, "23", 1, 2},
        {"OK:Shop\t\t0203N6N5N4N3N2N1W4W3W2W1K1\t4", "", -1, "23", 1, 4},
        {"OK:Shop\t1201N5N4N3N2N1W5W4W3W2W1K1\t0203XX\t-1", "", 0, "23", -1, -1},
    };
    for (const Case& c : cases) {
        replies["SERVICE:7;"] = c.answer;
        MassaVpmConfig config;
        EXPECT_TRUE(link.GetConfigMassaVPM(7, config));
        EXPECT_EQ(config.shopName, "Shop");
        EXPECT_EQ(config.weighedPrefix, c.weighedPrefix) << c.answer;
        EXPECT_EQ(config.weighedFormat, c.weighedFormat) << c.answer;
        EXPECT_EQ(config.piecePrefix, c.piecePrefix) << c.answer;
        EXPECT_EQ(config.pieceFormat, c.pieceFormat) << c.answer;
        EXPECT_EQ(config.labelFormat, c.label) << c.answer;
    }
}

TEST_F(ServiceTest, PaymentTestAndDeviceInformation) {
    replies["SERVICE:3;RavlT"] = "OK:AUTH 123456";
    // The code is both input and output: "777" goes out with the request and is replaced by the
    // text of the answer.
    std::string code = "777";
    EXPECT_TRUE(link.TestPaymentTerminal(3, 1, 12.5, code));
    // The sum is sent with two decimals, so 12.5 becomes 12.50.
    EXPECT_EQ(Sent().back(), "SERVICE:3;RavlT:1\t12.50\t777");
    EXPECT_EQ(code, "AUTH 123456");

    struct Case {
        const char* answer;
        bool written;
        bool working;
        const char* model;
    };
    // A device counts as not working when the middle field is 0, blanks around it ignored; an
    // empty field or 1 means working. The model takes everything after the second tab, further
    // tabs included. An answer without tabs writes none of the three fields.
    const Case cases[] = {
        {"OK:info\t 0 \tModel", true, false, "Model"},
        {"OK:info\t\tModel", true, true, "Model"},
        {"OK:info\t1\tModel\twith tab", true, true, "Model\twith tab"},
        {"OK:info only", false, true, "old"},
    };
    for (const Case& c : cases) {
        replies["GET_INFO"] = c.answer;
        // The starting values differ from the answers, so a field that was not written can be told
        // apart.
        DeviceInformation d{"old", true, "old"};
        EXPECT_TRUE(link.GetInfo(3, d));
        EXPECT_EQ(d.info, c.written ? "info" : "old") << c.answer;
        EXPECT_EQ(d.working, c.working) << c.answer;
        EXPECT_EQ(d.model, c.model) << c.answer;
    }
}

TEST_F(ServiceTest, AnErrorReplyLeavesTheFieldsAndShowsItsTextOnce) {
    replies["SERVICE:4;"] = U8(u8"ERROR:Команда не поддерживается данным устройством");
    CasConfig cas;
    cas.line1 = "kept";
    cas.department = 9;
    EXPECT_FALSE(link.GetConfigCas(4, cas));
    EXPECT_EQ(cas.line1, "kept");
    EXPECT_EQ(cas.department, 9);
    std::string code = "1";
    EXPECT_FALSE(link.TestPaymentTerminal(4, 0, 1, code));
    // On an error the code keeps what the caller put in; the error text must not end up there.
    EXPECT_EQ(code, "1");
    // Two requests failed, so two texts mean one for each.
    EXPECT_EQ(box.shown.size(), 2u);
    EXPECT_EQ(box.shown[0], U8(u8"Команда не поддерживается данным устройством"));

    // A short answer leaves the fields as they were.
    replies["SERVICE:4;"] = "OK:1\t2";
    EXPECT_TRUE(link.GetConfigCas(4, cas));
    // The call itself succeeds, yet the leading 1, which would be the department, is not stored:
    // the fields are filled only from an answer that has enough of them.
    EXPECT_EQ(cas.department, 9);
}
