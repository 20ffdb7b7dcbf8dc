// The CAS LP-1.6 scale end to end: the scale simulator over TCP or a pty, the device in a real
// equipment table behind the control server, goods, marks and history in a real database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "common/format.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/unique_fd.h"
#include "tests/sim/caslp16/lp16_sim.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/harness/test_scale.h"
#include "tests/support/number_cases.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 33;
constexpr uint8_t kAddress = 7;
// Tests append further conditions, so the text has to end inside its WHERE clause.
const std::string kHistory = "SELECT COUNT(*) FROM history WHERE eqId = 33";

// Built byte by byte, so zero bytes stay in the string; a C string literal would end at the first
// of them.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(char(b));
    return s;
}

std::string Oem(const std::string& text) { return Cp1251ToCp866(text); }

// Both ends are included and "\r" stands only between lines: Lines(1, 12) gives twelve lines with
// eleven separators.
std::string Lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (i > from ? "\r" : "") + Format("Строка %d", i);
    return s;
}

class LpTest : public ScaleTest {
protected:
    void SetUp() override {
        ScaleTest::SetUp();
        // A skip in the base only returns from the base's SetUp, so it has to be tested here
        // again.
        if (IsSkipped()) return;
        AnswerTimeouts({{"caslp16.address", 400}, {"caslp16.ack", 400}, {"caslp16.data", 400}});
        ShortenTimeouts({{"caslp16.settle", 700}, {"clientsocket.ping", 200}});
    }
    void TearDown() override {
        ScaleTest::TearDown();
        // The simulator is released after the base teardown, so whatever the base still stops or
        // checks there finds it alive.
        scale.reset();
    }
    // The order matters: the simulator must exist before its port can go into the equipment row,
    // and the row must be in the table before the server starts.
    void StartTcp() {
        scale = std::make_unique<sim::Lp16Sim>(kAddress);
        WatchViolations(scale->ViolationRecord());
        AddScale({kEqId, 33, 1, scale->Port(), false, kAddress, "1234"});
        StartServer();
    }
    // The same scale on the fixture's pty: the row carries 0 where the TCP row has 1 and a port
    // number.
    void StartSerial() {
        scale = std::make_unique<sim::Lp16Sim>(*pty, kAddress);
        WatchViolations(scale->ViolationRecord());
        AddScale({kEqId, 33, 0, 0, false, kAddress, "1234"});
        StartServer();
    }
    std::string Service(const std::string& sub) { return Command(Format("SERVICE:%d;%s", kEqId, sub.c_str())); }

    // Null until StartTcp, StartSerial or the test itself creates it.
    std::unique_ptr<sim::Lp16Sim> scale;
};

// A suite of its own, so that its tests are instantiated through SQL_BACKENDS while the LpTest
// ones run on SQLite alone.
class LpBackendTest : public LpTest {};

TEST_P(LpBackendTest, SendPluLoadsGoodsAndMessagesOverTcp) {
    const std::string name40 = "Сыр российский весовой, упаковка 1 кг ..";
    // Forty characters in forty bytes: the source text has one byte per character, which the split
    // at byte 28 below and Cp1251ToCp866 rely on.
    ASSERT_EQ(name40.size(), 40u);
    AddGoods({"123456", name40, 12.5, 0});
    // The highest price that fits: 42949672.95 is 4294967295 in hundredths, the largest unsigned
    // 32-bit number.
    AddGoods({"42", "Батон", 42949672.95, 1, Lines(1, 12)});
    AddGoods({"7", "Кефир", 0.5, 0, "Кефир 1%"});
    AddOffline(kEqId, 1, "123456", 15);
    AddOffline(kEqId, 2, "42", 0, "2024-01-31");
    AddOffline(kEqId, 3, "7", 365);
    StartTcp();

    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:33", &progress), "OK:");
    EXPECT_EQ(progress, (std::vector<std::string>{"PROGRESS:0\t3", "PROGRESS:1\t3", "PROGRESS:2\t3", "PROGRESS:3\t3"}));
    const auto goods = scale->Goods();
    ASSERT_EQ(goods.size(), 3u);

    const sim::LpGoods& cheese = goods.at(1);
    // The code is stored as six digits, the lowest first and filled up with zeros: 123456 becomes
    // 6 5 4 3 2 1, and 42 below becomes 2 4 0 0 0 0.
    EXPECT_EQ(cheese.digits, Bytes({6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(cheese.name1, Oem(name40.substr(0, 28)));
    EXPECT_EQ(cheese.name2, Oem(name40.substr(28)));
    EXPECT_EQ(cheese.price, 1250u);
    // Shelf life is decimal digits packed two to a byte. Days fill it from the right, 15 as 00 00
    // 15 and 365 as 00 03 65, while a date is day, month, year: 2024-01-31 is 31 01 24.
    EXPECT_EQ(cheese.shelfLife, Bytes({0x00, 0x00, 0x15}));
    EXPECT_EQ(cheese.message, 0);

    const sim::LpGoods& bread = goods.at(2);
    EXPECT_EQ(bread.digits, Bytes({2, 4, 0, 0, 0, 0}));
    EXPECT_EQ(bread.price, 4294967295u);
    EXPECT_EQ(bread.shelfLife, Bytes({0x31, 0x01, 0x24}));
    EXPECT_EQ(bread.name1, Oem("Строка 1"));
    EXPECT_EQ(bread.message, 2);
    const auto messages = scale->Messages();
    ASSERT_EQ(messages.count(2), 1u);
    EXPECT_EQ(messages.at(2)[0], Oem("Строка 3"));
    EXPECT_EQ(messages.at(2)[7], Oem("Строка 10"));

    EXPECT_EQ(goods.at(3).shelfLife, Bytes({0x00, 0x03, 0x65}));
    // One info line: the name only, and a message of eight empty lines under the goods number.
    ASSERT_EQ(messages.count(3), 1u);
    EXPECT_EQ(messages.at(3), (std::array<std::string, 8>{}));
    // After a successful load no row of the list is still marked as changed.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 33 AND flag = 1"), 0);
}

TEST_P(LpBackendTest, GetHistoryWritesTheCountersAndClearsThemOnTheScale) {
    AddGoods({"10", "Колбаса", 0, 0});
    AddGoods({"20", "Сыр", 0, 0});
    AddGoods({"30", "Соль", 0, 0});
    AddOffline(kEqId, 1, "10");
    AddOffline(kEqId, 2, "20");
    AddOffline(kEqId, 3, "30");
    StartSerial();
    scale->SetCounter(1, {10, 125000, 187500, 1500, false});  // 1.5 kg at 1250.00
    scale->SetCounter(2, {20, 250, 1000, 0, true});           // only the sum: 1000 / 250 = 4
    // Like counter 2 it has a sum and no weight, but its last field is false, so no quantity is
    // derived from the sum and no history row is written.
    scale->SetCounter(3, {30, 100, 500, 0, false});           // no sales
    EXPECT_EQ(Command("GET_HISTORY:33"), "OK:");
    EXPECT_EQ(db->Count(kHistory), 2);
    // Money is counted in hundredths and weight in grams: 187500 is 1875.00 and 1500 is 1.5 kg.
    // The factory number is the row's "1234" padded to eight digits.
    EXPECT_EQ(db->Count(kHistory + " AND plu = '10' AND q = 1.5 AND summa = 1875 AND price = 1250 AND"
                                   " ticketNumber = '0' AND factoryNumber = '00001234' AND operator = 1"
                                   " AND operationType = 1"),
              1);
    EXPECT_EQ(db->Count(kHistory + " AND plu = '20' AND q = 4 AND summa = 10"), 1);
    // Counter 3 gave no history row but is cleared with the others.
    EXPECT_EQ(scale->ClearedCounters(), (std::set<uint32_t>{1, 2, 3}));
    // Reading the history leaves the changed marks of the goods list alone; only a load takes them
    // off.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 33 AND flag = 1"), 3);
}

TEST_P(LpTest, RowsOutOfRangeAreRefusedBeforeTheyAreSent) {
    AddGoods({"1", "Соль", 10, 0, "Соль\rпоповаренная"});
    AddGoods({"1000000", "Код", 10});
    AddOffline(kEqId, 1001, "1");
    StartSerial();
    EXPECT_EQ(Command("SEND_PLU:33"), "OK:");
    ASSERT_EQ(scale->Goods().count(1001), 1u);
    // Goods 1001 are loaded but get no message, although they have an info text; goods 3 in the
    // load test above got one even for a single line.
    EXPECT_EQ(scale->Goods().at(1001).message, 0);
    EXPECT_TRUE(scale->Messages().empty());

    const struct {
        int npp;
        // Each case breaks one limit: 4001 is one past the highest goods number, and 1000000 has
        // seven digits where the scale keeps six.
        const char* plu;
    } cases[] = {{4001, "1"}, {5, "1000000"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(db->Exec("DELETE FROM offlineplu"));
        AddOffline(kEqId, c.npp, c.plu);
        // An unchanged number of received codes shows that the row was refused before anything
        // went out on the line.
        const size_t before = scale->Codes().size();
        EXPECT_EQ(Command("SEND_PLU:33"), "ERROR:Неверный параметр команды") << c.npp;
        EXPECT_EQ(scale->Codes().size(), before) << c.npp;
    }
}

TEST_P(LpTest, TooManyGoodsFailBeforeAnythingIsSent) {
    AddGoods({"1", "Соль", 10});
    // The recursion stops at 4001, one row more than the scale has places for. The last row's
    // number is out of range too, but the reply names the count, so the count is checked first.
    ASSERT_TRUE(db->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4001)"
                         " INSERT INTO offlineplu (eqId, npp, plu, q, bDays, flag) SELECT 33, i, '1', 0, 0, 1 FROM n"));
    StartSerial();
    EXPECT_EQ(Command("SEND_PLU:33"), "ERROR:Количество кодов товаров превышает максимально возможное.");
    EXPECT_TRUE(scale->Codes().empty());
}

TEST_P(LpTest, ConfigurationIsWrittenAndReadBack) {
    StartTcp();
    // Three department digits, the lowest first (5 2 1 is 125), then label format, barcode format,
    // shift, the flags byte (0x81 is 129) and the weight change with its low byte first (0xE8 0x03
    // is 1000).
    scale->SetSettings(Bytes({5, 2, 1, 12, 3, 4, 0x81, 0xE8, 0x03}));
    scale->SetShop(Oem("Магазин \"Ромашка\""), "");
    // The empty second shop line comes back as a single space, not as an empty field.
    EXPECT_EQ(Service("GET_CONFIG"), "OK:125\t12\t3\t4\t129\t1000\tМагазин \"Ромашка\"\t ");

    EXPECT_EQ(Service("SET_CONFIG:987\t99\t8\t99\t200\t60000\tООО \"Лето\"\tул. Мира, 1"), "OK:");
    // 987 is written as 7 8 9, and 60000, which is 0xEA60, as 0x60 and then 0xEA.
    EXPECT_EQ(scale->Settings(), Bytes({7, 8, 9, 99, 8, 99, 200, 60000 & 0xFF, 60000 >> 8}));
    EXPECT_EQ(scale->Shop()[0], Oem("ООО \"Лето\""));
    EXPECT_EQ(Service("GET_CONFIG"), "OK:987\t99\t8\t99\t200\t60000\tООО \"Лето\"\tул. Мира, 1");

    // In turn the department, label format, barcode format and shift are one above their highest
    // values 999, 99, 8 and 99. The check comes before any traffic, so the received codes do not
    // grow.
    for (const char* bad : {"1000\t1\t1\t1", "1\t100\t1\t1", "1\t1\t9\t1", "1\t1\t1\t100"}) {
        const size_t before = scale->Codes().size();
        EXPECT_EQ(Service(std::string("SET_CONFIG:") + bad), "ERROR:Неверный параметр команды") << bad;
        EXPECT_EQ(scale->Codes().size(), before) << bad;
    }
}

TEST_P(LpTest, ConfigurationNumbersAreReadStrictlyAndFitTheirFields) {
    StartTcp();
    const std::string before = Bytes({5, 2, 1, 12, 3, 4, 0x81, 0xE8, 0x03});
    // Department, label format, barcode format, shift, print flags (a byte), weight change (16 bits).
    const struct {
        const char* payload;
        NumberOutcome outcome;
        std::string settings;
    } cases[] = {
        {"x\t1\t1\t1\t1\t1", NumberOutcome::BadFormat},
        {"1\t0x1\t1\t1\t1\t1", NumberOutcome::BadFormat},
        {"1\t1\t1\t1\t1e2\t1", NumberOutcome::BadFormat},
        {"1\t1\t1\t1\t1\t 5", NumberOutcome::BadFormat},
        {"1\t1\t1\t1\t1\t5.0", NumberOutcome::BadFormat},
        {"-1\t1\t1\t1\t1\t1", NumberOutcome::WrongValue},
        {"00001000\t1\t1\t1\t1\t1", NumberOutcome::WrongValue},   // not cut to "00001"
        {"1\t1\t1\t1\t256\t1", NumberOutcome::WrongValue},
        {"1\t1\t1\t1\t-1\t1", NumberOutcome::WrongValue},
        {"1\t1\t1\t1\t1\t65536", NumberOutcome::WrongValue},
        {"1\t1\t1\t1\t1\t99999999999999999999", NumberOutcome::WrongValue},
        {"999\t99\t8\t99\t255\t65535", NumberOutcome::Sent, Bytes({9, 9, 9, 99, 8, 99, 255, 0xFF, 0xFF})},
        {"+007\t0\t0\t0\t0\t0", NumberOutcome::Sent, Bytes({7, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"\t\t\t\t\t", NumberOutcome::Sent, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        // The old state is put back for each case, so that a value left by an earlier one cannot
        // pass for a correct result.
        scale->SetSettings(before);
        scale->SetShop(Oem("Старое"), "");
        // The payload has six numbers; the suffix adds the two shop lines, the second of them
        // empty.
        const std::string reply = Service(std::string("SET_CONFIG:") + c.payload + "\tНовое\t");
        EXPECT_EQ(reply, NumberReply(c.outcome, "OK:", "ERROR:Неверный параметр команды")) << c.payload;
        if (c.outcome == NumberOutcome::Sent) {
            EXPECT_EQ(scale->Settings(), c.settings) << c.payload;
            EXPECT_EQ(scale->Shop()[0], Oem("Новое")) << c.payload;
            continue;
        }
        // A refusal is complete: one bad number keeps both the settings and the shop lines from
        // being written.
        EXPECT_EQ(scale->Settings(), before) << c.payload;
        EXPECT_EQ(scale->Shop()[0], Oem("Старое")) << c.payload;
    }
}

TEST_P(LpTest, GetInfoAnswersTheFactoryNumberOnceTheScaleAnswers) {
    StartSerial();
    EXPECT_EQ(Command("GET_INFO:33"), "OK:00001234\t1\tВесы \"CAS LP-1.6\"");
    scale->RefuseAddress(true);
    // A scale that refuses its address is no error for GET_INFO: it still answers OK, with an
    // empty factory number and state 0. A command that needs data from the scale does fail.
    EXPECT_EQ(Command("GET_INFO:33"), "OK:\t0\tВесы \"CAS LP-1.6\"");
    EXPECT_EQ(Service("GET_CONFIG"), "ERROR:Ошибка");
    // An unsupported command is named as such even while the scale refuses its address.
    EXPECT_EQ(Service("CLEAR_PLU"), "ERROR:Команда не поддерживается данным устройством");
}

TEST_P(LpTest, FaultsOnTheWireEndWithTheDevicesTexts) {
    // The silences and the late answer are waited out short.
    ShortenTimeouts({{"caslp16.address", 400}, {"caslp16.ack", 400}, {"caslp16.data", 400}});
    StartTcp();
    // Longer than the 400 ms the device waits, so the late answer arrives after the command has
    // already failed.
    scale->SetLateDelay(600ms);
    scale->SetSplit(2, 10ms);
    const struct {
        sim::Fault fault;
        const char* reply;
    } cases[] = {
        {sim::Fault::Split, "OK:0\t0\t0\t0\t0\t0\t \t "},
        {sim::Fault::Silent, "ERROR:Оборудование не отвечает"},
        {sim::Fault::Late, "ERROR:Оборудование не отвечает"},
        {sim::Fault::HangUp, "ERROR:Связь с оборудованием прервана"},
    };
    for (const auto& c : cases) {
        // Nothing resets the fault before the second GET_CONFIG, which must succeed: an injected
        // fault spoils one exchange, while SetMute below lasts until it is taken back.
        scale->Inject(c.fault);
        EXPECT_EQ(Service("GET_CONFIG"), c.reply) << int(c.fault);
        // The next command gets its own answer, not a late one.
        EXPECT_EQ(Service("GET_CONFIG"), "OK:0\t0\t0\t0\t0\t0\t \t ") << int(c.fault);
    }
    scale->SetMute(true);
    EXPECT_EQ(Service("GET_CONFIG"), "ERROR:Оборудование не отвечает");
    scale->SetMute(false);
    EXPECT_EQ(Service("GET_CONFIG"), "OK:0\t0\t0\t0\t0\t0\t \t ");
}

TEST_P(LpTest, TheAddressPhaseSkipsEchoesAndNoise) {
    // An address the scale never answers is waited out short.
    ShortenTimeouts({{"caslp16.address", 400}});
    StartSerial();
    // The device looks for 0x80. Its own address coming back as an echo and a stray 0x11 are
    // skipped, so the 0x80 behind them still counts.
    const struct {
        std::string reply;
        const char* result;
    } cases[] = {
        {Bytes({kAddress, 0x80}), "OK:00001234\t1\tВесы \"CAS LP-1.6\""},
        {Bytes({0x11, 0x80}), "OK:00001234\t1\tВесы \"CAS LP-1.6\""},
        {Bytes({0xDD, 0x80}), "OK:\t0\tВесы \"CAS LP-1.6\""},  // 0xDD drops the rest of its chunk
        {Bytes({0xEE}), "OK:\t0\tВесы \"CAS LP-1.6\""},
    };
    for (const auto& c : cases) {
        scale->SetAddressReply(c.reply);
        EXPECT_EQ(Command("GET_INFO:33"), c.result) << sim::Hex(c.reply);
    }
    // GET_INFO shows the same state 0 for both bytes; GET_CONFIG tells them apart. 0xEE is an
    // answer in itself and fails at once with a general error, while 0xDD takes the 0x80 with it,
    // so the wait runs out as if the scale were silent.
    scale->SetAddressReply(Bytes({0xEE}));
    EXPECT_EQ(Service("GET_CONFIG"), "ERROR:Ошибка");
    scale->SetAddressReply(Bytes({0xDD, 0x80}));
    EXPECT_EQ(Service("GET_CONFIG"), "ERROR:Оборудование не отвечает");
}

// A sender slower between the scale's "ready" and its block than a simulator's pause rule once
// allowed (a loaded machine, or a simulator read late): the block is taken, whenever it comes.
// The scale is addressed anew only by its address where a block would begin.
TEST_P(LpTest, ABlockIsTakenHoweverLateItFollowsTheReady) {
    // No server runs here: the test opens the slave side itself and plays the sender byte by byte.
    scale = std::make_unique<sim::Lp16Sim>(*pty, kAddress);
    WatchViolations(scale->ViolationRecord());
    UniqueFd line(::open(pty->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(line.Valid());
    const auto send = [&](const std::string& bytes) {
        ASSERT_EQ(::write(line.Get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    };
    // Returns 0 on a timeout or a failed read, which equals none of the expected replies. The cast
    // to uint8_t is needed because 0x80 and 0xAA would be negative in a signed char.
    const auto answer = [&] {
        pollfd p{line.Get(), POLLIN, 0};
        char c = 0;
        return ::poll(&p, 1, int(sim::Scaled(5s).count())) == 1 && ::read(line.Get(), &c, 1) == 1 ? uint8_t(c) : 0;
    };
    std::string block(84, '\0');
    block[0] = char(0x82);
    block[1] = 5;   // goods number 5, code 000123
    // The code digits start at byte 5, the lowest first: 3 2 1 and three zeros give 000123.
    block[5] = 3, block[6] = 2, block[7] = 1;
    // The second round sends the address twice. Where a block would begin, the address byte 7 must
    // get a new "ready" and not be taken for the block's first byte, which is 0x82.
    for (const bool readdress : {false, true}) {
        send(std::string(1, char(kAddress)));
        ASSERT_EQ(answer(), 0x80);
        if (readdress) {   // the sender missed the "ready" and addresses the scale again
            send(std::string(1, char(kAddress)));
            ASSERT_EQ(answer(), 0x80);
        }
        std::this_thread::sleep_for(400ms);   // the slow sender itself, not a wait for the scale
        send(block);
        EXPECT_EQ(answer(), 0xAA) << readdress;
    }
    ASSERT_EQ(scale->Goods().count(5), 1u);
    EXPECT_EQ(scale->Goods().at(5).code, 123u);
}

SQL_BACKENDS(LpBackendTest);
// TEST_P bodies run only for an instantiated suite, so a new fixture class needs an instantiation
// of its own.
INSTANTIATE_TEST_SUITE_P(Sqlite, LpTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
