// The Shtrih-Print scale end to end: the scale simulator over UDP or a pty, the device in a real
// equipment table behind the control server, goods, marks and history in a real database.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/timeouts.h"
#include "server/peripherals/shtrihprint/s_shtrihprint.h"
#include "tests/sim/shtrihprint/shtrih_sim.h"
#include "tests/support/number_cases.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// Checks the scale device from the control command down to the bytes the scale receives, and back
// up to the reply text and the database. A test fills the goods tables, starts the simulator and
// the server over UDP or serial, sends commands, then compares the simulator's memory and command
// log with what was expected. Faults, capacities and counters are set on the simulator, usually
// after the start, since it does not exist before. The fixture's simulator is the state shared
// between the helpers and the test bodies. The last test needs no server and checks how a password
// number becomes text.
constexpr int kEqId = 48;
const std::string kHistory = "SELECT COUNT(*) FROM history WHERE eqId = 48";

// Joins numbered lines with a carriage return between them and none at the end: Lines(1, 3) gives
// three lines and two separators. A range with from above to gives an empty string.
std::string Lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (i > from ? "\r" : "") + Format("Строка %d", i);
    return s;
}

// The scale pointer is null until StartUdp or StartSerial has run, or the test has built a
// simulator itself, so a test must do one of these before it touches the scale.
class ShtrihTest : public ScaleTest {
protected:
    void SetUp() override {
        ScaleTest::SetUp();
        // A skip in the base SetUp does not leave this method by itself, so it has to be checked
        // before the setup goes on.
        if (IsSkipped()) return;
        AnswerTimeouts({{"shtrihprint.reply", 250}});
        ShortenTimeouts({{"shtrihprint.busy_pause", 30}, {"shtrihprint.clear_pause", 5}});
    }
    void TearDown() override {
        ScaleTest::TearDown();
        // The simulator is released after the base class has torn down, so it still exists while
        // that runs.
        scale.reset();
    }
    void StartUdp() {
        // The simulator comes first because the equipment row needs the port it got. Its violation
        // record is handed over before the server starts, so the first exchange is watched too.
        scale = std::make_unique<sim::ShtrihPrintSim>();
        WatchViolations(scale->ViolationRecord());
        AddScale({kEqId, 48, 1, scale->Port(), true, 0, "1234", "30"});
        StartServer();
    }
    void StartSerial() {
        // The same row as for UDP but without a network port: the simulator sits on the fixture's
        // pty instead.
        scale = std::make_unique<sim::ShtrihPrintSim>(*pty);
        WatchViolations(scale->ViolationRecord());
        AddScale({kEqId, 48, 0, 0, false, 0, "1234", "30"});
        StartServer();
    }
    std::string Service(const std::string& sub) { return Command(Format("SERVICE:%d;%s", kEqId, sub.c_str())); }
    // How many commands with this code the scale took.
    size_t CountOf(uint8_t code) {
        size_t n = 0;
        // The first byte of a command is its code. The cast matters for codes above 0x7F, which
        // would be negative in a signed char and never equal the argument. Repeats of a command
        // are counted again.
        for (const std::string& m : scale->Commands()) n += uint8_t(m[0]) == code;
        return n;
    }

    std::unique_ptr<sim::ShtrihPrintSim> scale;
};

// Adds nothing; a separate suite name lets these tests run on the SQL backends while the
// ShtrihTest ones run on Sqlite alone.
class ShtrihBackendTest : public ShtrihTest {};

TEST_P(ShtrihBackendTest, SendPluLoadsGoodsAndMessageLinesOverUdp) {
    AddGoods({"1234", "Молоко 2,5%", 12.5, 0});
    // The price is the largest that fits 32 bits in hundredths, 4294967295, and the twelve lines
    // are more than the scale has room for.
    AddGoods({"77", "Батон нарезной", 42949672.95, 1, Lines(1, 12)});
    // The code is the largest 32-bit number, and the name is longer than both name fields
    // together.
    AddGoods({"4294967295", std::string(60, 'Щ'), 0.01, 0});
    AddOffline(kEqId, 1, "1234", 10);
    AddOffline(kEqId, 2, "77", 0, "2024-01-31");
    AddOffline(kEqId, 3, "4294967295");
    StartUdp();

    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:48", &progress), "OK:");
    // Three goods give four reports, because the count starts with 0 before the first one is
    // loaded.
    EXPECT_EQ(progress, (std::vector<std::string>{"PROGRESS:0\t3", "PROGRESS:1\t3", "PROGRESS:2\t3", "PROGRESS:3\t3"}));
    const auto goods = scale->Goods();
    ASSERT_EQ(goods.size(), 3u);

    // Goods are found on the scale by their number in the offlineplu row, not by their code.
    const sim::ShtrihGoods& milk = goods.at(1);
    EXPECT_EQ(milk.code, 1234u);
    EXPECT_EQ(milk.name1, "Молоко 2,5%");
    EXPECT_EQ(milk.price, 1250u);
    EXPECT_EQ(milk.shelfLife, 10);
    EXPECT_EQ(milk.flags, 0);
    EXPECT_EQ(milk.messageNumber, 0);

    const sim::ShtrihGoods& bread = goods.at(2);
    // When goods have message text, its first two lines take the place of the name, so the row's
    // own name is not seen here.
    EXPECT_EQ(bread.name1, "Строка 1");
    EXPECT_EQ(bread.name2, "Строка 2");
    EXPECT_EQ(bread.price, 4294967295u);
    EXPECT_EQ(bread.flags, 0x80);
    EXPECT_EQ(bread.messageNumber, 2);
    EXPECT_EQ(std::vector<int>({bread.day, bread.month, bread.year}), std::vector<int>({31, 1, 24}));
    // Lines 3 to 10 are the message; 11 and 12 are dropped.
    const auto messages = scale->Messages();
    ASSERT_EQ(messages.count(2), 1u);
    ASSERT_EQ(messages.at(2).size(), 8u);
    EXPECT_EQ(messages.at(2).at(1), "Строка 3");
    EXPECT_EQ(messages.at(2).at(8), "Строка 10");

    const sim::ShtrihGoods& longName = goods.at(3);
    EXPECT_EQ(longName.code, 4294967295u);
    // Two name fields of 28 characters hold 56 of the 60 letters; the last four are cut off.
    EXPECT_EQ(longName.name1, std::string(28, 'Щ'));
    EXPECT_EQ(longName.name2, std::string(28, 'Щ'));
    // A successful load clears the flag of each loaded row, which reading history must not do.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 48 AND flag = 1"), 0);
}

TEST_P(ShtrihBackendTest, GetHistoryWritesTodaysCountersAndKeepsTheGoodsMarks) {
    AddGoods({"1234", "Колбаса", 1250, 0});
    AddGoods({"77", "Батон", 30, 1});
    AddGoods({"55", "Сыр", 500, 0});
    AddOffline(kEqId, 1, "1234");
    AddOffline(kEqId, 2, "77");
    AddOffline(kEqId, 3, "55");
    // Yesterday's reading of today stays only until this one replaces it.
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The row is stamped with the current local time so that it counts as today's. Its quantity
    // and sum of 9 match no counter set below, so it could not be mistaken for a new row.
    ASSERT_TRUE(db->Exec(Format("INSERT INTO history (eqId, sectionId, hDate, plu, q, summa, price, operationType,"
                                " ticketNumber) VALUES (48, '', '%04d-%02d-%02d %02d:%02d:%02d', '1234', 9, 9, 1, 1, '0')",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec)));
    StartUdp();
    scale->SetCounter(1, {187500, 1500});  // 1.5 kg for 1875.00
    scale->SetCounter(2, {9000, 3});       // 3 pieces
    std::vector<std::string> progress;
    EXPECT_EQ(Command("GET_HISTORY:48", &progress), "OK:");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "PROGRESS:3\t3");
    // Two rows, not four: the seeded one is replaced, and goods 55, whose counter was never set,
    // write nothing.
    EXPECT_EQ(db->Count(kHistory), 2);
    EXPECT_EQ(db->Count(kHistory + " AND plu = '1234' AND q = 1.5 AND summa = 1875 AND price = 1250 AND"
                                   " ticketNumber = '0' AND factoryNumber = '00001234' AND operator = 1"
                                   " AND operationType = 1"),
              1);
    // The sum 9000 is 90.00, and the quantity 3 is taken as it is because these are piece goods;
    // for goods sold by weight 1500 became 1.5.
    EXPECT_EQ(db->Count(kHistory + " AND plu = '77' AND q = 3 AND summa = 90"), 1);
    // All three rows still carry the flag, so a later SEND_PLU would load them.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 48 AND flag = 1"), 3);
}

TEST_P(ShtrihTest, SerialLoadWithoutRoomForMessagesAndAnAnswerWithAWrongLrc) {
    AddGoods({"10", "Кефир", 80, 0, "Кефир\r1%\rГОСТ"});
    // Number 150 fits into the 1000 goods set below but lies beyond the 100 messages, so the goods
    // are loaded without a message and the third text line goes nowhere.
    AddOffline(kEqId, 150, "10");
    StartSerial();
    scale->SetCapacities(1000, 100, 8);
    // The damaged answer is refused with NAK and fetched again with ENQ.
    scale->Inject(sim::Fault::BadCheck, 1, 1);
    EXPECT_EQ(Command("SEND_PLU:48"), "OK:");
    ASSERT_EQ(scale->Goods().count(150), 1u);
    EXPECT_EQ(scale->Goods().at(150).messageNumber, 0);
    EXPECT_EQ(scale->Goods().at(150).name2, "1%");
    EXPECT_TRUE(scale->Messages().empty());
    // The damaged answer does not cause the goods command to be sent a second time.
    EXPECT_EQ(CountOf(0x57), 1u);
}

TEST_P(ShtrihTest, ConfigurationIsWrittenAndReadBack) {
    StartUdp();
    const std::string all = "2\t1\t5\t2\t1\t3\t1\t20\t21\t22\t255\t1000\t7\t15\t1\t0\t1\t0\tМагазин \"Ромашка\"\tул. Ленина, 5";
    EXPECT_EQ(Service("SET_CONFIG:" + all), "OK:");
    EXPECT_EQ(scale->Printing(), 2);
    EXPECT_EQ(scale->Packing(), 1);
    EXPECT_EQ(scale->WeightChange(), 1000);
    EXPECT_EQ(scale->Prefixes(), (std::array<uint8_t, 3>{20, 21, 22}));
    EXPECT_EQ(scale->Setting(0x88), 1);  // free price 0 is written inverted
    EXPECT_EQ(scale->TextLine(1), "Магазин \"Ромашка\"");
    // The reply must equal the string that was sent, so the inverted flag has to be inverted back
    // on reading.
    EXPECT_EQ(Service("GET_CONFIG"), "OK:" + all);

    // Three fields write three settings and nothing else.
    const size_t before = scale->Commands().size();
    EXPECT_EQ(Service("SET_CONFIG:0\t0\t9"), "OK:");
    const auto commands = scale->Commands();
    ASSERT_EQ(commands.size(), before + 3);
    EXPECT_EQ(uint8_t(commands[before][0]), 0x27);
    EXPECT_EQ(uint8_t(commands[before + 1][0]), 0x7B);
    // Command code, four password digits and the value make six bytes. The literal is split
    // because a hex escape takes every hex digit after it and would swallow the password.
    EXPECT_EQ(commands[before + 2], std::string("\x71" "0030\x09", 6));
}

TEST_P(ShtrihTest, ConfigurationNumbersAreReadStrictlyAndFitTheirFields) {
    StartUdp();
    // Every setting is a byte (a flag too: 1 when its byte is not 0), the weight change (field
    // 12) 16 bits. A bad field anywhere leaves every setting before it unwritten as well.
    const std::string eleven = "2\t1\t5\t2\t1\t3\t1\t20\t21\t22\t255\t";
    // The first eleven fields, all valid, so that whatever is appended starts at field 12.
    const struct {
        std::string payload;
        NumberOutcome outcome;
        // This and the two values below are compared when the outcome is Sent; the refused cases
        // leave them at zero.
        int printing;
        int weightChange;
        int accounting;   // setting 15, a flag
    } cases[] = {
        {"x", NumberOutcome::BadFormat},
        {"0\t0\t0x5", NumberOutcome::BadFormat},
        {"0\t0\t5\t0\t1e0", NumberOutcome::BadFormat},
        {"0\t0\t5\t0\t1\t 3", NumberOutcome::BadFormat},
        {eleven + "1000.0", NumberOutcome::BadFormat},
        {"256", NumberOutcome::WrongValue},
        {"0\t0\t-1", NumberOutcome::WrongValue},
        {"0\t0\t5\t0\t256", NumberOutcome::WrongValue},   // a flag of 256 was a byte of 0
        {eleven + "65536", NumberOutcome::WrongValue},
        {eleven + "1000\t7\t15\t99999999999999999999", NumberOutcome::WrongValue},
        {eleven + "65535\t7\t15\t255", NumberOutcome::Sent, 2, 65535, 1},
        {"255\t1\t5\t2\t1\t3\t1\t20\t21\t22\t255\t+00012\t7\t15\t0", NumberOutcome::Sent, 255, 12, 0},
    };
    for (const auto& c : cases) {
        const size_t before = scale->Commands().size();
        const std::string reply = Service("SET_CONFIG:" + c.payload);
        EXPECT_EQ(reply, NumberReply(c.outcome, "OK:", "ERROR:Неверное значение параметра")) << c.payload;
        if (c.outcome == NumberOutcome::Sent) {
            EXPECT_EQ(scale->Printing(), c.printing) << c.payload;
            EXPECT_EQ(scale->WeightChange(), c.weightChange) << c.payload;
            EXPECT_EQ(scale->Setting(0x86), c.accounting) << c.payload;
            continue;
        }
        // The log must not grow at all, so the whole line is checked before the first setting goes
        // out.
        EXPECT_EQ(scale->Commands().size(), before) << c.payload;
    }
}

TEST_P(ShtrihTest, ClearingPollsUntilTheScaleIsDone) {
    AddGoods({"1", "Соль", 10});
    AddOffline(kEqId, 1, "1");
    StartSerial();
    ASSERT_EQ(Command("SEND_PLU:48"), "OK:");
    scale->SetClearing(3, false);
    EXPECT_EQ(Service("CLEAR_PLU"), "OK:");
    EXPECT_TRUE(scale->Goods().empty());
    // Three answers that clearing is still going on and a fourth that it is done make four polls.
    EXPECT_EQ(CountOf(0x12), 4u);
    scale->SetClearing(1, true);
    // Here the polling ends with a failure reported by the scale. The clear command itself is
    // still sent once.
    EXPECT_EQ(Service("CLEAR_HISTORY"), "ERROR:Ошибка очистки таблицы товаров и сообщений");
    EXPECT_EQ(CountOf(0x19), 1u);
}

TEST_P(ShtrihTest, GetInfoAndRefusals) {
    StartUdp();
    // The middle field is 1 when the scale answered. A busy scale gives an empty number and 0
    // there, and the command still replies OK.
    EXPECT_EQ(Command("GET_INFO:48"), "OK:00001234\t1\tВесы \"Штрих-Принт\"");
    EXPECT_EQ(Service("X_REPORT:1\t0"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(Command("PRINT_LABEL:48"), "ERROR:Команда не поддерживается данным устройством");
}

TEST_P(ShtrihTest, NetworkFaultsEndWithTheLinksTexts) {
    AddGoods({"1", "Соль", 10});
    AddOffline(kEqId, 1, "1");
    // The silences and the late answer are waited out short: five tries end well before it.
    ShortenTimeouts({{"shtrihprint.reply", 250}});
    StartUdp();
    // Answers from another sender are not the scale's.
    scale->SetStrangerAnswers(true);
    EXPECT_EQ(Command("SEND_PLU:48"), "OK:");
    scale->SetStrangerAnswers(false);

    scale->SetBusy(true);
    // GET_INFO reports an unreachable scale in its fields, while a load has to fail with an error
    // text.
    EXPECT_EQ(Command("GET_INFO:48"), "OK:\t0\tВесы \"Штрих-Принт\"");
    EXPECT_EQ(Command("SEND_PLU:48"), "ERROR:Весы заняты");
    scale->SetBusy(false);

    scale->SetMute(true);
    // The counter runs on through the whole test, so only the difference shows the five tries of
    // this command.
    const int enquiries = scale->Enquiries();
    EXPECT_EQ(Command("SEND_PLU:48"), "ERROR:Нет связи с весами");
    EXPECT_EQ(scale->Enquiries() - enquiries, 5);
    scale->SetMute(false);

    // An answer with its error byte 0 but for another command is not this command's.
    scale->SetOtherCommandAnswers(true);
    EXPECT_EQ(Service("CLEAR_PLU"), "ERROR:Ответ не соответствует команде");
    scale->SetOtherCommandAnswers(false);

    // An answer later than all five tries is dropped; the next command gets its own.
    scale->SetLateDelay(1600ms);
    // Five tries of 250 ms give up after about 1250 ms, before the answer arrives at 1600 ms.
    scale->Inject(sim::Fault::Late, 1);
    EXPECT_EQ(Command("SEND_PLU:48"), "ERROR:Нет связи с весами");
    // Longer than the delay, so the late answer is already waiting when the next command is sent
    // and has to be told apart from the right one.
    std::this_thread::sleep_for(1800ms);
    EXPECT_EQ(Command("GET_INFO:48"), "OK:00001234\t1\tВесы \"Штрих-Принт\"");
}

TEST_P(ShtrihTest, SerialScaleThatStopsAnsweringEndsWithTheLinksTexts) {
    // The silences are waited out short.
    ShortenTimeouts({{"shtrihprint.reply", 250}});
    StartSerial();
    // It takes the frame (ACK) and never answers: the scale counts as busy.
    scale->Inject(sim::Fault::Silent, -1);
    EXPECT_EQ(Service("CLEAR_PLU"), "ERROR:Весы заняты");
    scale->ClearFaults();
    // The same command on the same server must work again once the fault is gone, both here and
    // after the mute below.
    EXPECT_EQ(Service("CLEAR_PLU"), "OK:");
    // Unlike the silent fault, a mute scale does not even acknowledge the frame, and this gives
    // the other error text.
    scale->SetMute(true);
    EXPECT_EQ(Service("CLEAR_PLU"), "ERROR:Нет связи с весами");
    scale->SetMute(false);
    EXPECT_EQ(Service("CLEAR_PLU"), "OK:");
}

TEST_P(ShtrihTest, LoadsTheScaleCannotTakeAreRefusedWithTheirTexts) {
    AddGoods({"1", "Соль", 10});
    // One hundredth above the largest price: 4294967296 no longer fits 32 bits.
    AddGoods({"2", "Сахар", 42949672.96});
    AddOffline(kEqId, 1, "1");
    StartUdp();
    scale->SetCapacities(0, 0, 8);
    EXPECT_EQ(Command("SEND_PLU:48"), "ERROR:Количество кодов товаров превышает максимально возможное.");
    // No goods command was sent, so the refusal comes before the scale's memory is changed.
    EXPECT_EQ(CountOf(0x57), 0u);
    scale->SetCapacities(10, 10, 8);
    ASSERT_TRUE(db->Exec("UPDATE offlineplu SET plu = '2'"));
    EXPECT_EQ(Command("SEND_PLU:48"), "ERROR:Невозможно выполнить команду. Ошибка в данных.");
    EXPECT_EQ(CountOf(0x57), 0u);
}

TEST_P(ShtrihTest, TheScalesOwnErrorComesWithItsText) {
    // Built here and not by StartUdp because the simulator needs a password of its own, 1111,
    // while the row's 30 is sent as 0030.
    scale = std::make_unique<sim::ShtrihPrintSim>("1111");
    WatchViolations(scale->ViolationRecord());
    AddScale({kEqId, 48, 1, scale->Port(), true, 0, "1234", "30"});
    StartServer();
    // The scale refuses the password the row gives.
    EXPECT_EQ(Service("CLEAR_PLU"), "ERROR:Неверный пароль");
}

// Up to 9999 the number is padded to four digits. From 10000 on it cannot fit, and the text comes
// from the ShtrihPrintPassword registry value, or from a default when that is not set.
TEST(ShtrihPassword, NumbersOfFiveDigitsTakeTheConfiguredFallback) {
    TempRoot root;
    EXPECT_EQ(CSShtrihPrint::PasswordText(0), "0000");
    EXPECT_EQ(CSShtrihPrint::PasswordText(30), "0030");
    EXPECT_EQ(CSShtrihPrint::PasswordText(9999), "9999");
    EXPECT_EQ(CSShtrihPrint::PasswordText(10000), "5719");
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "ShtrihPrintPassword", "1111"), RegStatus::Ok);
    EXPECT_EQ(CSShtrihPrint::PasswordText(123456), "1111");
}

SQL_BACKENDS(ShtrihBackendTest);
INSTANTIATE_TEST_SUITE_P(Sqlite, ShtrihTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
