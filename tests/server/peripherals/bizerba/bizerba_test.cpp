// The Bizerba BC II scale end to end: the scale simulator on a loopback TCP port, the device in a
// real equipment table behind the control server, goods in a real database.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/text.h"
#include "tests/sim/bizerba/bizerba_sim.h"
#include "tests/support/number_cases.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 66;
const char* const kName = "Весы \"Bizerba BC II\"";
// Weighed prefix 22 with six-digit codes, piece prefix 21 with five, the scale's price per piece.
const char* const kInfo = "22\t1\t21\t0\t1\tShop\tStreet\t";

std::string U(const std::string& cp1251) { return Cp1251ToUtf8(cp1251); }

std::vector<std::string> WeighedFields(const std::string& name, int shelfDays) {
    std::vector<std::string> f = {"PNUM1", "GPR11250", "WGNU1", "TARA0"};
    if (shelfDays) f.push_back(Format("HBA1%d", shelfDays));
    for (const char* s : {"ECO1022000123" "0000", "ALT10", "ALT20", "ALT30", "ALT40", "PREU0", "KLAR0", "KLGE0"})
        f.push_back(s);
    f.push_back("PLTE" + U(name));
    return f;
}

class BizerbaTest : public ScaleTest {
protected:
    void SetUp() override {
        ScaleTest::SetUp();
        if (IsSkipped()) return;
        ShortenTimeouts({{"bizerba.answer", 1000}, {"bizerba.settle", 50}});
    }
    void TearDown() override {
        ScaleTest::TearDown();
        scale.reset();
    }
    void StartScale(const std::string& eqInfo = kInfo) {
        scale = std::make_unique<sim::BizerbaSim>();
        scale->SetLateDelay(1500ms);
        WatchViolations(scale->ViolationRecord());
        ScaleRow row{kEqId, 66, 1, scale->Port()};
        row.eqInfo = eqInfo;
        AddScale(row);
        StartServer();
    }
    std::string Service(const std::string& sub) { return Command(Format("SERVICE:%d;%s", kEqId, sub.c_str())); }

    std::unique_ptr<sim::BizerbaSim> scale;
};

class BizerbaBackendTest : public BizerbaTest {};

TEST_P(BizerbaBackendTest, GoodsGoWithTheirTextsShelfLifeAndBarcodes) {
    AddGoods({"123", "Колбаса", 12.5});
    AddGoods({"456", "Булка", 30, 1, "Булка\rсдобная\rСостав: мука\r\rГОСТ 1234"});
    AddOffline(kEqId, 1, "123", 5);
    AddOffline(kEqId, 2, "456", 0, "", 0);
    StartScale();
    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:66", &progress), "OK:");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "PROGRESS:2\t2");

    const auto goods = scale->Goods();
    ASSERT_EQ(goods.size(), 2u);
    EXPECT_EQ(goods.at(1), WeighedFields("Колбаса", 5));
    // Piece goods: the first two lines are the name, the rest its extra text numbered by npp.
    const std::vector<std::string> piece = {"PNUM2", "GPR13000", "WGNU1", "TARA0", "ECO1021004560" "0000",
                                            "ALT12", "ALT20", "ALT30", "ALT40", "PREU0", "KLAR3", "STPA1",
                                            "GPRR1", "STZW1", "KLGE0", "PLTE" + U("Булка\nсдобная")};
    EXPECT_EQ(goods.at(2), piece);
    EXPECT_EQ(scale->Texts(), (std::map<int, std::string>{{2, U("Состав: мука\nГОСТ 1234")}}));
    // The text goes before the goods that name it.
    EXPECT_EQ(scale->Records(), (std::vector<std::string>{"PLST  ", "ATST  ", "PLST  "}));
}

SQL_BACKENDS(BizerbaBackendTest);

TEST_P(BizerbaTest, ShelfLifeComesFromTheBestBeforeDateWhenNoDaysAreGiven) {
    AddGoods({"123", "Колбаса", 12.5});
    struct Case {
        std::string bDate;
        std::vector<int> days;  // what may arrive, by the time of day
    };
    const Case cases[] = {{DateAhead(3), {2, 3}}, {DateAhead(-2), {0}}, {"", {0}}};
    StartScale();
    for (const Case& c : cases) {
        ASSERT_TRUE(db->Exec("DELETE FROM offlineplu"));
        AddOffline(kEqId, 1, "123", 0, c.bDate);
        ASSERT_EQ(Command("SEND_PLU:66"), "OK:");
        const std::vector<std::string> sent = scale->Goods().at(1);
        bool matched = false;
        for (int d : c.days) matched = matched || sent == WeighedFields("Колбаса", d);
        EXPECT_TRUE(matched) << c.bDate << ": " << sent[4];
    }
}

TEST_P(BizerbaTest, SetConfigWritesBothBarcodeFormatsAndTheShopText) {
    AddGoods({"123", "Колбаса", 12.5, 1});
    AddOffline(kEqId, 1, "123");
    StartScale();
    // As the manager sends it: no TAB after the last line.
    EXPECT_EQ(Service("SET_CONFIG:23\t0\t24\t1\t0\tМагазин\tЛенина 1"), "OK:");
    EXPECT_EQ(scale->CodeFormats(),
              (std::map<unsigned, std::string>{
                  {23, "0001{300001000200000000}0002{23}0005{0034}0003{00140000}"},
                  {24, "0001{300001000200000000}0002{24}0005{0033}0014{0015}"}}));
    EXPECT_EQ(scale->ShopText(), U("Магазин\nЛенина 1"));
    // The new settings hold for the next load: piece prefix 24 with six-digit codes, no price per piece.
    ASSERT_EQ(Command("SEND_PLU:66"), "OK:");
    const auto sent = scale->Goods().at(1);
    EXPECT_EQ(sent[4], "ECO1024000123" "0000");
    EXPECT_EQ(sent[12], "GPRR0");
    // A shop line without its TAB is not taken: the shop text goes empty.
    EXPECT_EQ(Service("SET_CONFIG:23\t0\t24\t1\t0\tМагазин"), "OK:");
    EXPECT_EQ(scale->ShopText(), "");
}

TEST_P(BizerbaTest, SetConfigNumbersAreReadStrictlyAndFitWhereTheyGo) {
    StartScale();
    // Weighed prefix, weighed format, piece prefix, piece format, price per piece, shop lines. A
    // prefix goes into the barcode as two digits; a format or the flag is 1 when not 0.
    const struct {
        const char* payload;
        NumberOutcome outcome;
        unsigned weighed, piece;   // Sent: the code numbers written
    } cases[] = {
        {"x\t0\t24\t1\t0\ta\tb", NumberOutcome::BadFormat},
        {"23\t0x1\t24\t1\t0\ta\tb", NumberOutcome::BadFormat},
        {"23\t0\t 24\t1\t0\ta\tb", NumberOutcome::BadFormat},
        {"23\t0\t24\t1e0\t0\ta\tb", NumberOutcome::BadFormat},
        {"23\t0\t24\t1\t\ta\tb", NumberOutcome::BadFormat},
        {"100\t0\t24\t1\t0\ta\tb", NumberOutcome::WrongValue},   // three digits for two
        {"256\t0\t24\t1\t0\ta\tb", NumberOutcome::WrongValue},   // was the byte 0
        {"23\t0\t-1\t1\t0\ta\tb", NumberOutcome::WrongValue},
        {"23\t99999999999999999999\t24\t1\t0\ta\tb", NumberOutcome::WrongValue},
        {"99\t5\t00\t-3\t0\ta\tb", NumberOutcome::Sent, 99, 0},
    };
    for (const auto& c : cases) {
        const size_t before = scale->Records().size();
        const std::string reply = Service(std::string("SET_CONFIG:") + c.payload);
        EXPECT_EQ(reply, NumberReply(c.outcome, "OK:", kWrongDataReply)) << c.payload;
        if (c.outcome == NumberOutcome::Sent) {
            const auto formats = scale->CodeFormats();
            ASSERT_EQ(formats.count(c.weighed), 1u) << c.payload;
            ASSERT_EQ(formats.count(c.piece), 1u) << c.payload;
            EXPECT_EQ(formats.at(c.weighed), "0001{300001000200000000}0002{99}0005{0033}0003{00150000}");  // format 1
            EXPECT_EQ(formats.at(c.piece), "0001{300001000200000000}0002{00}0005{0033}0014{0015}");
            continue;
        }
        EXPECT_EQ(scale->Records().size(), before) << c.payload;
    }
}

TEST_P(BizerbaTest, SettingsCountOnlyWhenTheirTabFollows) {
    AddGoods({"123", "Колбаса", 12.5});
    AddGoods({"456", "Булка", 30, 1});
    AddOffline(kEqId, 1, "123");
    AddOffline(kEqId, 2, "456");
    StartScale("22\t1\t21");
    ASSERT_EQ(Command("SEND_PLU:66"), "OK:");
    const auto goods = scale->Goods();
    EXPECT_EQ(goods.at(1)[4], "ECO1022000123" "0000");
    EXPECT_EQ(goods.at(2)[4], "ECO1000004560" "0000");  // piece prefix and format untouched
    EXPECT_EQ(goods.at(2)[12], "GPRR0");
}

TEST_P(BizerbaTest, RefusedGoodsStopTheLoadWithTheScalesText) {
    for (int i = 1; i <= 3; ++i) {
        AddGoods({Format("%d", i), "Товар", 10});
        AddOffline(kEqId, i, Format("%d", i));
    }
    StartScale();
    scale->RefuseGoods(2, 7, "Speicher voll");
    EXPECT_EQ(Command("SEND_PLU:66"), "ERROR:Speicher voll");
    EXPECT_EQ(scale->Goods().size(), 1u);
    scale->RefuseGoods(1, 9, "");
    EXPECT_EQ(Command("SEND_PLU:66"), "ERROR:");  // an empty ETEX field is the scale's text
}

TEST_P(BizerbaTest, FaultsOfTheLinkGiveTheirTexts) {
    AddGoods({"123", "Колбаса", 12.5});
    AddOffline(kEqId, 1, "123");
    StartScale();
    struct Case {
        sim::Fault fault;
        const char* reply;
    };
    const Case cases[] = {
        {sim::Fault::Silent, "ERROR:Тайм-аут приема"},
        {sim::Fault::BadCheck, "ERROR:Тайм-аут приема"},  // no BLK: the answer never completes
        {sim::Fault::Late, "ERROR:Тайм-аут приема"},
        {sim::Fault::HangUp, "ERROR:Связь с весами прервана"},
        {sim::Fault::Split, "OK:"},
    };
    for (const Case& c : cases) {
        scale->Inject(c.fault);
        EXPECT_EQ(Command("SEND_PLU:66"), c.reply) << int(c.fault);
        // The scale works again at once; a late answer is never taken for the next one.
        EXPECT_EQ(Command("SEND_PLU:66"), "OK:") << int(c.fault);
    }
}

TEST_P(BizerbaTest, ScaleThatIsOffAnswersNothing) {
    AddGoods({"123", "Колбаса", 12.5});
    AddOffline(kEqId, 1, "123");
    ScaleRow row{kEqId, 66, 1, sim::RefusingTcpPort()};
    row.eqInfo = kInfo;
    AddScale(row);
    StartServer();
    EXPECT_EQ(Command("SEND_PLU:66"), "ERROR:Оборудование не отвечает");
    EXPECT_EQ(Service("SET_CONFIG:1\t0\t2\t0\t0\ta\tb\t"), "ERROR:Оборудование не отвечает");
}

TEST_P(BizerbaTest, InfoAndRefusals) {
    StartScale();
    EXPECT_EQ(Command("GET_INFO:66"), Format("OK:Bizerba BC II\t1\t%s", kName));
    for (const char* c : {"SERVICE:66;GET_CONFIG:", "GET_HISTORY:66", "SEND_CLIENT:66"})
        EXPECT_EQ(Command(c), "ERROR:Команда не поддерживается данным устройством") << c;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, BizerbaTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
