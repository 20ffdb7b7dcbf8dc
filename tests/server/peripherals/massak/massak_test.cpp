// The Massa-K VP-15T scale end to end: the scale simulator on a pty, the device in a real
// equipment table behind the control server, goods, marks and history in a real database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "common/format.h"
#include "platform/unique_fd.h"
#include "tests/sim/harness/test_scale.h"
#include "tests/sim/massak/massak_sim.h"
#include "tests/support/number_cases.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// Runs the scale device against a simulator on a pty: a fixture adds goods and an equipment row to
// a test database, starts the simulator and then the control server, and each request goes in as a
// text command. Results are checked on three sides: the reply, what the simulator holds, and the
// offlineplu or history rows. Tests that need goods add them before the start, and simulator
// settings change between commands. The last test leaves the server out and writes the bytes to
// the line itself.
constexpr int kEqId = 13;
// The 13 is written out in both queries and in commands such as SEND_PLU:13, so a change of kEqId
// has to be made there as well.
const std::string kMarked = "SELECT COUNT(*) FROM offlineplu WHERE eqId = 13 AND flag = 1";
const std::string kHistory = "SELECT COUNT(*) FROM history WHERE eqId = 13";

// Takes ints and casts each one, because values such as 0xE2 would be a narrowing error in a list
// of signed chars; zero bytes are kept, which a plain C string would end at.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(char(v));
    return s;
}

// Holds the simulator beside the base fixture's pty and database; tests on this class run on
// Sqlite alone.
class MassaTest : public ScaleTest {
protected:
    void SetUp() override {
        ScaleTest::SetUp();
        if (IsSkipped()) return;
        AnswerTimeouts({{"massa.answer", 80}});
    }
    // The base goes down first, while the simulator whose violation record it was given still
    // exists.
    void TearDown() override {
        ScaleTest::TearDown();
        scale.reset();
    }
    // The order matters: the simulator is on the pty and the row is in the table before the server
    // starts and can look for either.
    void StartScale() {
        scale = std::make_unique<sim::MassaSim>(*pty);
        WatchViolations(scale->ViolationRecord());
        ScaleRow row{kEqId, 13, 0};
        row.factoryNumber = "4321";
        AddScale(row);
        StartServer();
    }
    std::string Service(const std::string& sub) { return Command(Format("SERVICE:%d;%s", kEqId, sub.c_str())); }

    std::unique_ptr<sim::MassaSim> scale;
};

// A separate suite name lets this scenario run on the SQL_BACKENDS list without repeating the
// others there.
class MassaBackendTest : public MassaTest {};

TEST_P(MassaBackendTest, SendPluWritesRecordsAndTheLinesTheLabelHolds) {
    AddGoods({"123456", "Сыр российский весовой 45% жирности", 345.67, 0, "", 3});
    AddGoods({"77", "Хлеб", 30, 1, "Хлеб\rржаной\rСостав: мука\rвода\rсоль"});
    AddOffline(kEqId, 1, "123456", 15);
    AddOffline(kEqId, 2, "77", 0, "2024-03-15");
    StartScale();
    scale->SetLabelFormat('B', 60);  // 186 goods, 6 lines each

    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:13", &progress), "OK:");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "PROGRESS:2\t2");
    const auto goods = scale->Goods();
    ASSERT_EQ(goods.size(), 2u);
    const sim::MassaGoods& cheese = goods.at(1);
    // Numbers are little-endian: 40 E2 01 is code 123456, 07 87 00 00 is 34567, the price 345.67
    // in hundredths, and 0F is the 15 days given to AddOffline.
    EXPECT_EQ(cheese.record.substr(0, 13),
              Bytes({0x00, 0x03, 0x40, 0xE2, 0x01, 0x07, 0x87, 0x00, 0, 0, 0x0F, 0x00, 0x00}));
    // With no line break in the name, the first field takes 24 characters and the rest runs on
    // into the second, even in the middle of "45%".
    EXPECT_EQ(cheese.name1, "Сыр российский весовой 4");
    EXPECT_EQ(cheese.name2, "5% жирности");
    const sim::MassaGoods& bread = goods.at(2);
    // Price 30 becomes 3000, or B8 0B; the last three bytes hold the date 2024-03-15 as 24, 3, 15
    // where the cheese has its days.
    EXPECT_EQ(bread.record.substr(0, 13), Bytes({0x01, 0x01, 77, 0, 0, 0xB8, 0x0B, 0, 0, 0, 24, 3, 15}));
    EXPECT_EQ(bread.name2, "ржаной");
    EXPECT_EQ(bread.lines, (std::map<uint8_t, std::string>{
                               {1, "Состав: мука"}, {2, "вода"}, {3, "соль"}, {4, ""}, {5, ""}, {6, ""}}));
    EXPECT_EQ(cheese.lines.size(), 6u);
    EXPECT_EQ(db->Count(kMarked), 0);
}

TEST_P(MassaTest, CapacityAndFieldLimitsRefuseBeforeAnythingIsWritten) {
    AddGoods({"1000000", "Соль", 10});
    AddOffline(kEqId, 1, "1000000");
    StartScale();
    scale->SetLabelFormat('A', 30);  // no goods at all
    // The same code is too large as well, but the count is judged first, so this is the refusal
    // that comes back.
    EXPECT_EQ(Command("SEND_PLU:13"), "ERROR:Количество кодов товаров превышает максимально возможное.");
    scale->SetLabelFormat('D', 30);
    // Format D has room, so the check reaches the code: 1000000 is one above the limit, though it
    // would still fit the record's three bytes.
    EXPECT_EQ(Command("SEND_PLU:13"), "ERROR:Код товара не должен превышать 999999");
    EXPECT_TRUE(scale->Goods().empty());
    EXPECT_EQ(scale->LinkChecks(), 2);  // the label format reads only
}

TEST_P(MassaTest, ConfigurationIsWrittenAndReadBack) {
    StartScale();
    // The third flag is sent as 5 and stored as 1, so it reads back as 1; the empty text reads
    // back as a single space.
    EXPECT_EQ(Service("SET_CONFIG:C\t80\t1\t2\t3\t1\t0\t5\tРСТ1\tРеклама 1\t\tМагазин Ромашка\tул. Ленина, 1"), "OK:");
    EXPECT_EQ(scale->LabelFormat(), (std::pair<char, uint8_t>{'C', 80}));
    EXPECT_EQ(scale->Settings().substr(0, 6), Bytes({1, 2, 3, 1, 0, 1}));
    EXPECT_EQ(Service("GET_CONFIG"), "OK:C\t80\t1\t2\t3\t1\t0\t1\tРСТ1\tРеклама 1\t \tМагазин Ромашка\tул. Ленина, 1");
    EXPECT_EQ(Service("CLEAR_PLU"), "ERROR:Команда не поддерживается данным устройством");
}

TEST_P(MassaTest, ConfigurationNumbersAreReadStrictlyAndFitTheirBytes) {
    StartScale();
    // Letter, label length, two departments and the barcode format (a byte each), three flags
    // (on when not 0), then the texts. A number left out is 0; one that is there must read.
    const std::string texts = "\tРСТ1\ta\tb\tc\td";
    // Numbers may be missing only from the end, as in "B\t50", which gives six zero bytes; an
    // empty one between others is refused. Flags take any whole number that can be read, so -7 and
    // +2 both become 1, but one too long to read is a wrong value.
    const struct {
        std::string payload;
        NumberOutcome outcome;
        uint8_t length;
        std::string bytes;   // Sent: settings bytes 0 to 5
    } cases[] = {
        {"C\tx\t1\t2\t3\t1\t0\t1" + texts, NumberOutcome::BadFormat},
        {"C\t80\t0x1\t2\t3\t1\t0\t1" + texts, NumberOutcome::BadFormat},
        {"C\t80\t1\t2\t 3\t1\t0\t1" + texts, NumberOutcome::BadFormat},
        {"C\t80\t1\t2\t3\t1e0\t0\t1" + texts, NumberOutcome::BadFormat},
        {"C\t80\t1\t\t3\t1\t0\t1" + texts, NumberOutcome::BadFormat},
        {"C\t1234\t1\t2\t3\t1\t0\t1" + texts, NumberOutcome::WrongValue},   // was the byte 210
        {"C\t80\t256\t2\t3\t1\t0\t1" + texts, NumberOutcome::WrongValue},
        {"C\t80\t1\t-1\t3\t1\t0\t1" + texts, NumberOutcome::WrongValue},
        {"C\t80\t1\t2\t3\t1\t0\t99999999999999999999" + texts, NumberOutcome::WrongValue},
        {"D\t255\t255\t255\t255\t-7\t0\t+2" + texts, NumberOutcome::Sent, 255, Bytes({255, 255, 255, 1, 0, 1})},
        {"B\t50", NumberOutcome::Sent, 50, Bytes({0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        // Each case starts from A and 40, a pair no payload sends, so a write that should not have
        // happened shows up.
        scale->SetLabelFormat('A', 40);
        const int checks = scale->LinkChecks();
        const std::string settings = scale->Settings();
        const std::string reply = Service("SET_CONFIG:" + c.payload);
        EXPECT_EQ(reply, NumberReply(c.outcome, "OK:", kWrongDataReply)) << c.payload;
        if (c.outcome == NumberOutcome::Sent) {
            EXPECT_EQ(scale->LabelFormat(), (std::pair<char, uint8_t>{c.payload[0], c.length})) << c.payload;
            EXPECT_EQ(scale->Settings().substr(0, 6), c.bytes) << c.payload;
            continue;
        }
        // An unchanged count means the payload was refused before the scale was asked anything.
        EXPECT_EQ(scale->LinkChecks(), checks) << c.payload;
        EXPECT_EQ(scale->LabelFormat(), (std::pair<char, uint8_t>{'A', 40})) << c.payload;
        EXPECT_EQ(scale->Settings(), settings) << c.payload;
    }
}

TEST_P(MassaTest, GetHistoryReplacesTodaysTotals) {
    AddGoods({"10", "Сыр", 200});
    AddGoods({"20", "Булка", 15, 1});
    AddGoods({"30", "Масло", 100});
    AddOffline(kEqId, 1, "10");
    AddOffline(kEqId, 2, "20");
    AddOffline(kEqId, 3, "30");
    StartScale();
    scale->SetTotal(1, 1500);  // 1.5 kg
    scale->SetTotal(2, 3);     // three pieces
    // The second pass reads the same totals; were rows added instead of replaced, the count would
    // be 4.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(Command("GET_HISTORY:13"), "OK:");
        // Three goods are loaded but only two have totals, and the one without gets no row.
        EXPECT_EQ(db->Count(kHistory), 2) << pass;
        // 1500 grams are stored as 1.5, and 1.5 × 200 gives the sum 300; the factory number 4321
        // is padded to eight digits.
        EXPECT_EQ(db->Count(kHistory + " AND plu = '10' AND q = 1.5 AND summa = 300 AND ticketNumber = '0'"
                                       " AND factoryNumber = '00004321'"),
                  1);
        EXPECT_EQ(db->Count(kHistory + " AND plu = '20' AND q = 3 AND summa = 45"), 1);
    }
    EXPECT_EQ(db->Count(kMarked), 3);  // reading totals loads nothing
}

// The same silence gives an error for GET_CONFIG, but GET_INFO still answers OK, with an empty
// number and 0 in place of 1.
TEST_P(MassaTest, FaultsOnTheLine) {
    struct Case {
        sim::Fault fault;
        int count, after;
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {sim::Fault::Split, -1, 0, "GET_INFO:13", "OK:00004321\t1\tВесы \"Масса-К\" (ВП-15Т)"},
        {sim::Fault::Silent, -1, 0, "SERVICE:13;GET_CONFIG", "ERROR:Оборудование не отвечает"},
        {sim::Fault::BadCheck, 1, 1, "SERVICE:13;GET_CONFIG", "ERROR:Неизвестная ошибка"},
        // A zero answer to the format block is retried whole.
        {sim::Fault::BadCheck, 1, 2, "SERVICE:13;SET_CONFIG:B\t50", "OK:"},
        {sim::Fault::Silent, -1, 0, "GET_INFO:13", "OK:\t0\tВесы \"Масса-К\" (ВП-15Т)"},
    };
    StartScale();
    scale->SetSplit(2, 5ms);
    for (const Case& c : cases) {
        // Only a silence is waited out, and soon.
        if (c.fault == sim::Fault::Silent) ShortenTimeouts({{"massa.answer", 80}});
        scale->Inject(c.fault, c.count, c.after);
        EXPECT_EQ(Command(c.command), c.reply) << c.command;
        // Faults are cleared and the usual timeouts put back after each case, so neither carries
        // over into the next command.
        scale->ClearFaults();
        AnswerTimeouts({{"massa.answer", 80}});
    }
    // Shows that the retried SET_CONFIG really reached the scale and that the silent case after it
    // changed nothing.
    EXPECT_EQ(scale->LabelFormat(), (std::pair<char, uint8_t>{'B', 50}));
}

// A sender slow between a command's 77 and its block (a loaded machine, or a simulator read
// late): the block is taken, whenever it comes. Only an answer that never came whole ends the
// request.
TEST_P(MassaTest, ABlockIsTakenHoweverLateItFollowsItsCommand) {
    // StartScale is not used here, since the server would be a second talker on the line; the test
    // opens the slave end and plays the sender.
    scale = std::make_unique<sim::MassaSim>(*pty);
    WatchViolations(scale->ViolationRecord());
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    UniqueFd line(::open(pty->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(line.Valid());
    // Sends the bytes and returns the one-byte answer, or 0 on a timeout or failed read, which
    // matches neither expected answer and so fails the assertion.
    const auto exchange = [&](const std::string& bytes) {
        EXPECT_EQ(::write(line.Get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
        pollfd p{line.Get(), POLLIN, 0};
        char c = 0;
        return ::poll(&p, 1, int(sim::Scaled(5s).count())) == 1 && ::read(line.Get(), &c, 1) == 1 ? uint8_t(c) : 0;
    };
    ASSERT_EQ(exchange("\x01"), 0x77);
    std::this_thread::sleep_for(300ms);   // the slow sender itself, not a wait for the scale
    // The block is two bytes: 2 stands for the letter C, counting from A as 0, and 0x2A is the
    // length 42.
    ASSERT_EQ(exchange(std::string("\x02\x2A", 2)), 0x10);
    EXPECT_EQ(scale->LabelFormat(), (std::pair<char, uint8_t>{'C', 42}));
}

SQL_BACKENDS(MassaBackendTest);
INSTANTIATE_TEST_SUITE_P(Sqlite, MassaTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
