// The Mera scale end to end: the scale simulator on a pty, the device in a real equipment table
// behind the control server, goods and marks in a real database.
#include <gtest/gtest.h>

#include "common/format.h"
#include "tests/sim/mera/mera_sim.h"
#include "tests/support/number_cases.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 14;
const std::string kMarked = "SELECT COUNT(*) FROM offlineplu WHERE eqId = 14 AND flag = 1";

class MeraTest : public ScaleTest {
protected:
    void SetUp() override {
        ScaleTest::SetUp();
        if (IsSkipped()) return;
        AnswerTimeouts({{"mera.echo", 300}});
        ShortenTimeouts({{"mera.store", 20}});
    }
    void TearDown() override {
        ScaleTest::TearDown();
        scale.reset();
    }
    void StartScale(const std::string& eqInfo = "") {
        scale = std::make_unique<sim::MeraSim>(*pty);
        WatchViolations(scale->ViolationRecord());
        ScaleRow row{kEqId, 14, 0};
        row.eqInfo = eqInfo;
        AddScale(row);
        StartServer();
    }
    std::string Service(const std::string& sub) { return Command(Format("SERVICE:%d;%s", kEqId, sub.c_str())); }

    std::unique_ptr<sim::MeraSim> scale;
};

class MeraBackendTest : public MeraTest {};

TEST_P(MeraBackendTest, SendPluLoadsTheWholeListInOneTransfer) {
    const std::string longName = "Колбаса докторская варёная в/у";  // 30 characters
    AddGoods({"123", longName, 12.5});
    AddGoods({"4567", "Хлеб", 30});
    AddGoods({"89", "Сыр", 9999.99});
    AddOffline(kEqId, 1, "123", 5);
    AddOffline(kEqId, 2, "4567", 0, "", 0);  // unmarked rows go too
    AddOffline(kEqId, 3, "89", 1500);
    StartScale("22\tнизок");

    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:14\t1", &progress), "OK:");
    // The rows are checked before the transfer without a word; the transfer counts once.
    EXPECT_EQ(progress,
              (std::vector<std::string>{"PROGRESS:0\t3", "PROGRESS:1\t3", "PROGRESS:2\t3", "PROGRESS:3\t3"}));
    // 07 before the first block only, '?' after the first two, '!' after the last.
    EXPECT_EQ(scale->Finishers(), "?" "?!");
    EXPECT_EQ(scale->Transfers(), 1);
    const auto goods = scale->Goods();
    ASSERT_EQ(goods.size(), 3u);
    EXPECT_EQ(goods[0].name1, longName.substr(0, 24));
    EXPECT_EQ(goods[0].name2, longName.substr(24) + std::string(18, ' '));
    EXPECT_EQ(goods[0].barcode, "000002200123");
    EXPECT_EQ(goods[0].price, "1250  ");
    EXPECT_EQ(goods[0].shelfDays, "5   ");
    EXPECT_EQ(goods[1].name1, "Хлеб" + std::string(20, ' '));
    EXPECT_EQ(goods[1].name2, std::string(24, ' '));
    EXPECT_EQ(goods[1].barcode, "000002204567");
    EXPECT_EQ(goods[2].price, "999999");
    EXPECT_EQ(goods[2].shelfDays, "0   ");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 14 AND flag IS NULL"), 3);
}

TEST_P(MeraTest, SingleRowIsOneFinishedTransferWithTheBarcodeWidthOfItsPrefix) {
    struct Case {
        const char* config;
        const char* barcode;
    };
    AddGoods({"4567", "Хлеб", 30});
    AddOffline(kEqId, 1, "4567");
    StartScale();
    for (const Case& c : {Case{"0\t", "000000004567"}, Case{"7\t", "000007004567"},
                          Case{"22\t", "000002204567"}, Case{"150\t", "000001504567"}}) {
        ASSERT_EQ(Service(std::string("SET_CONFIG:") + c.config), "OK:");
        std::vector<std::string> progress;
        ASSERT_EQ(Command("SEND_PLU:14", &progress), "OK:");
        EXPECT_EQ(progress, (std::vector<std::string>{"PROGRESS:0\t1", "PROGRESS:1\t1"}));
        ASSERT_EQ(scale->Goods().size(), 1u);
        EXPECT_EQ(scale->Goods()[0].barcode, c.barcode) << c.config;
    }
    EXPECT_EQ(scale->Finishers(), "!!!!!!!!");
}

TEST_P(MeraTest, TheSetConfigPrefixIsReadStrictlyAndFitsItsByte) {
    AddGoods({"4567", "Хлеб", 30});
    AddOffline(kEqId, 1, "4567");
    StartScale("22\t");
    const struct {
        const char* prefix;
        NumberOutcome outcome;
        const char* barcode;   // of the next load
    } cases[] = {
        {"x", NumberOutcome::BadFormat, "000002204567"},    {"0x5", NumberOutcome::BadFormat, "000002204567"},
        {" 5", NumberOutcome::BadFormat, "000002204567"},   {"5.0", NumberOutcome::BadFormat, "000002204567"},
        {"", NumberOutcome::BadFormat, "000002204567"},     {"256", NumberOutcome::WrongValue, "000002204567"},
        {"-1", NumberOutcome::WrongValue, "000002204567"},  {"255", NumberOutcome::Sent, "000002554567"},
        {"+007", NumberOutcome::Sent, "000007004567"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Service("SET_CONFIG:22\tНиз"), "OK:");
        const int transfers = scale->Transfers();
        const std::string reply = Service(std::string("SET_CONFIG:") + c.prefix + "\tНиз");
        EXPECT_EQ(reply, NumberReply(c.outcome, "OK:", kWrongDataReply)) << c.prefix;
        EXPECT_EQ(scale->Transfers(), transfers + (c.outcome == NumberOutcome::Sent ? 1 : 0)) << c.prefix;
        ASSERT_EQ(Command("SEND_PLU:14"), "OK:") << c.prefix;
        EXPECT_EQ(scale->Goods()[0].barcode, c.barcode) << c.prefix;
    }
}

TEST_P(MeraTest, SetConfigWritesTheLabelTemplate) {
    StartScale("5\t");
    ASSERT_EQ(Service("SET_CONFIG:22\tОАО Ромашка, ул. Ленина, дом 1"), "OK:");
    const std::string expected = "~*~S2~O31~M04~F240~J-046~D3~~[\n~M04~A40@f0\n~M04~A40@f1\n"
                                 "~J005~M02~A02  @D        @b\n~M03~?E~A42~{123456789012}\n"
                                 "~J-122~M30~A02 ВЕС\n~J007 ЦЕНА\n~J020 СТОИМ\n~J-117~M37~A12 @m\n"
                                 "~J007~A12 @e\n~J007~A41 @p\n~M04~A40ОАО Ромашка, ул. Ленина,\n~~]~P0001\n";
    EXPECT_EQ(scale->Template(), expected);
    // No TAB: an empty bottom line, the prefix kept.
    AddGoods({"1", "Соль", 10});
    AddOffline(kEqId, 1, "1");
    ASSERT_EQ(Service("SET_CONFIG:99"), "OK:");
    EXPECT_NE(scale->Template().find("~M04~A40" + std::string(24, ' ') + "\n"), std::string::npos);
    ASSERT_EQ(Command("SEND_PLU:14"), "OK:");
    EXPECT_EQ(scale->Goods()[0].barcode, "000002200001");
    EXPECT_EQ(Service("GET_CONFIG"), "ERROR:Команда не поддерживается данным устройством");
}

TEST_P(MeraTest, MissingOrWrongEchoStopsTheTransfer) {
    AddGoods({"101", "Сыр", 300});
    AddGoods({"102", "Масло", 150});
    AddOffline(kEqId, 1, "101");
    AddOffline(kEqId, 2, "102");
    StartScale();
    // Only the missing and the wrong echo are waited out short.
    ShortenTimeouts({{"mera.echo", 300}});
    for (sim::Fault f : {sim::Fault::Silent, sim::Fault::BadCheck}) {
        scale->Inject(f);
        // The scale has no texts of its own.
        EXPECT_EQ(Command("SEND_PLU:14"), "ERROR:Неизвестная ошибка") << int(f);
        EXPECT_EQ(db->Count(kMarked), 2) << int(f);
        EXPECT_TRUE(scale->Goods().empty());
    }
    // The line recovers: the next load goes through whole.
    AnswerTimeouts({{"mera.echo", 300}});
    EXPECT_EQ(Command("SEND_PLU:14"), "OK:");
    EXPECT_EQ(scale->Goods().size(), 2u);
}

TEST_P(MeraTest, RowsTheFieldsCannotHoldAreRefusedBeforeTheTransferOpens) {
    struct Case {
        const char* what;
        double price;
        int daysAhead;  // of the row's date
    };
    const Case cases[] = {
        {"price of seven digits", 10000, 0},  // 1000000 hundredths
        {"shelf life of five digits", 10, 11000},
    };
    AddGoods({"1", "Соль", 10});
    AddGoods({"3", "Сахар", 20});
    StartScale();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(db->Exec("DELETE FROM offlineplu"));
        ASSERT_TRUE(db->Exec("DELETE FROM plu WHERE plu = '2'"));
        AddGoods({"2", "Дорогой товар", c.price});
        AddOffline(kEqId, 1, "1");
        AddOffline(kEqId, 2, "2", 0, c.daysAhead ? DateAhead(c.daysAhead) : "");
        AddOffline(kEqId, 3, "3");
        std::vector<std::string> progress;
        EXPECT_EQ(Command("SEND_PLU:14", &progress), "ERROR:Невозможно выполнить команду. Ошибка в данных.");
        EXPECT_TRUE(progress.empty()) << "no transfer began";
        // Nothing went on the line, so the scale is not left inside a transfer; no row lost its mark.
        EXPECT_EQ(scale->Finishers(), "");
        EXPECT_EQ(scale->Transfers(), 0);
        EXPECT_EQ(db->Count(kMarked), 3);
    }
    // With the row mended the next load goes through whole.
    ASSERT_TRUE(db->Exec("UPDATE offlineplu SET bDate = NULL"));
    ASSERT_TRUE(db->Exec("UPDATE plu SET price = 30 WHERE plu = '2'"));
    EXPECT_EQ(Command("SEND_PLU:14"), "OK:");
    EXPECT_EQ(scale->Finishers(), "?" "?!");
    EXPECT_EQ(scale->Goods().size(), 3u);
    EXPECT_EQ(db->Count(kMarked), 0);
}

TEST_P(MeraTest, MarksStayUntilTheClosingEchoCame) {
    AddGoods({"101", "Сыр", 300});
    AddGoods({"102", "Масло", 150});
    AddGoods({"103", "Кефир", 80});
    AddOffline(kEqId, 1, "101");
    AddOffline(kEqId, 2, "102");
    AddOffline(kEqId, 3, "103");
    StartScale();
    // The 07 is echoed, the blocks go, the '!' is not echoed, which is waited out short.
    ShortenTimeouts({{"mera.echo", 300}});
    scale->Inject(sim::Fault::Silent, 1, 1);
    EXPECT_EQ(Command("SEND_PLU:14"), "ERROR:Неизвестная ошибка");
    EXPECT_EQ(scale->Finishers(), "?" "?!");
    EXPECT_EQ(db->Count(kMarked), 3);
}

// A sender slowed between its blocks and the closing '!' (as a loaded machine slows it, or a
// scale read late): the scale takes the whole list however long the pauses, and the marks go only
// for goods it holds.
TEST_P(MeraTest, ASlowTransferIsTakenWholeAndOnlyWhatTheScaleHoldsLosesItsMark) {
    AddGoods({"101", "Сыр", 300});
    AddGoods({"102", "Масло", 150});
    AddOffline(kEqId, 1, "101");
    AddOffline(kEqId, 2, "102");
    StartScale();
    ShortenTimeouts({{"mera.store", 400}});
    EXPECT_EQ(Command("SEND_PLU:14"), "OK:");
    EXPECT_EQ(scale->Finishers(), "?!");
    ASSERT_EQ(scale->Goods().size(), 2u);
    EXPECT_EQ(scale->Goods()[1].barcode, "000000000102");
    EXPECT_EQ(db->Count(kMarked), 0);
}

SQL_BACKENDS(MeraBackendTest);
INSTANTIATE_TEST_SUITE_P(Sqlite, MeraTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
