// The Massa-K VPM scale end to end: the scale simulator on a pty, or on TCP with its probe on UDP
// at the same address and port; the device in a real equipment table behind the control server,
// goods and marks in a real database.
#include <gtest/gtest.h>

#include <random>

#include "common/format.h"
#include "server/peripherals/massavpm/massavpm.h"
#include "tests/sim/massavpm/vpm_sim.h"
#include "tests/support/number_cases.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 55;
const std::string kMarked = "SELECT COUNT(*) FROM offlineplu WHERE eqId = 55 AND flag = 1";
const std::string kTemplate1 = "02N5N4N3N2N1W5W4W3W2W1K1";
const std::string kTemplate2 = "07N6N5N4N3N2N1W4W3W2W1K1";

std::vector<std::string> BlockProgress(size_t blocks) {
    std::vector<std::string> lines;
    for (size_t i = 1; i <= blocks; ++i) lines.push_back(Format("PROGRESS:%zu\t%zu", i, blocks));
    return lines;
}

class VpmTest : public ScaleTest {
protected:
    void SetUp() override {
        ScaleTest::SetUp();
        if (IsSkipped()) return;
        AnswerTimeouts({{"massavpm.answer", 300}});
        ShortenTimeouts({{"massavpm.settle", 400}, {"clientsocket.ping", 200}});
    }
    void TearDown() override {
        ScaleTest::TearDown();
        scale.reset();
    }

    // Over TCP: the scale on a loopback address and port of its own, the probe on UDP beside it.
    void StartNetworkScale() {
        std::mt19937 random(std::random_device{}());
        ASSERT_TRUE(OpenOnOwnAddress([&](int o) {
            octet = o;
            port = 20000 + int(random() % 20000);
            scale = std::make_unique<sim::VpmSim>(octet, port);
            return scale->Port() && scale->ProbePort();
        }));
        WatchViolations(scale->ViolationRecord());
        WatchViolations(scale->ProbeEndpoint()->ViolationRecord());
        ScaleRow row{kEqId, 55, 1, port};
        row.hostOctet = octet;
        AddScale(row);
        StartServer();
    }
    void StartSerialScale() {
        scale = std::make_unique<sim::VpmSim>(*pty);
        WatchViolations(scale->ViolationRecord());
        AddScale({kEqId, 55, 0});
        StartServer();
    }
    std::string Service(const std::string& sub) { return Command(Format("SERVICE:%d;%s", kEqId, sub.c_str())); }

    int octet = 0, port = 0;
    std::unique_ptr<sim::VpmSim> scale;
};

// The scenario that runs on every database backend.
class VpmBackendTest : public VpmTest {};

TEST_P(VpmBackendTest, SendPluUploadsTheGoodsFileInBlocks) {
    const std::string longName = "Колбаса варёная докторская высшего сорта";  // 40 characters
    AddGoods({"123", longName, 12.5, 0});
    AddGoods({"7", "Хлеб", 3.3, 1});
    AddGoods({"99", "Сыр", 450.75, 0.5, "Сыр\rРоссийский\rстрока 1\r\rстрока 3"});
    AddOffline(kEqId, 1, "123", 5);
    AddOffline(kEqId, 2, "7", 0, "2031-02-03");
    AddOffline(kEqId, 3, "99", 0, "", 0);  // not marked: the whole list goes all the same
    StartNetworkScale();

    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:55", &progress), "OK:");
    std::vector<std::string> expected{"PROGRESS:0\t3", "PROGRESS:1\t3", "PROGRESS:2\t3", "PROGRESS:3\t3"};
    for (const std::string& line : BlockProgress(1)) expected.push_back(line);
    EXPECT_EQ(progress, expected);

    const auto goods = scale->Goods();
    ASSERT_EQ(goods.size(), 3u);
    const sim::VpmSimGoods& sausage = goods.at(1);
    EXPECT_EQ(sausage.name1, longName.substr(0, 27));
    EXPECT_EQ(sausage.name2, longName.substr(27));
    EXPECT_EQ(sausage.price, 1250u);
    EXPECT_EQ(sausage.itemCode, 123u);
    EXPECT_EQ(sausage.shelfMinutes, 5 * 1440);
    EXPECT_EQ((std::vector<int>{sausage.kind, sausage.unit1, sausage.unit2}), (std::vector<int>{1, 1, 1}));
    EXPECT_TRUE(sausage.lines.empty());

    const sim::VpmSimGoods& bread = goods.at(2);
    EXPECT_EQ((std::vector<int>{bread.kind, bread.unit1, bread.unit2}), (std::vector<int>{3, 2, 2}));
    EXPECT_EQ((std::vector<int>{bread.year, bread.month, bread.day}), (std::vector<int>{31, 2, 3}));
    EXPECT_EQ(bread.shelfMinutes, 0);
    EXPECT_EQ(bread.name2, "");

    const sim::VpmSimGoods& cheese = goods.at(3);
    EXPECT_EQ(cheese.name1, "Сыр");
    EXPECT_EQ(cheese.name2, "Российский");
    EXPECT_EQ(cheese.price, 45075u);
    EXPECT_EQ(cheese.kind, 1);  // only a quantity of exactly 1 is piece goods
    EXPECT_EQ(cheese.lines, (std::vector<std::string>{"строка 1", "строка 3"}));

    EXPECT_EQ(db->Count(kMarked), 0);
    EXPECT_EQ(scale->Probes(), 1);
    EXPECT_EQ(scale->Connections(), 1);
}

TEST_P(VpmTest, LargeGoodsFileGoesInBlocksWithTheirProgress) {
    // Each record carries seven full lines and an eighth cut to what the 400 bytes leave.
    std::string info = "Товар\r";
    for (int i = 1; i <= 12; ++i) info += "\r" + std::string(50, char('a' + i));
    const int rows = 40;
    for (int i = 1; i <= rows; ++i) {
        AddGoods({std::to_string(i), "Товар", 1, 0, info});
        AddOffline(kEqId, i, std::to_string(i));
    }
    StartNetworkScale();
    std::vector<std::string> progress;
    ASSERT_EQ(Command("SEND_PLU:55", &progress), "OK:");

    const auto goods = scale->Goods();
    ASSERT_EQ(goods.size(), size_t(rows));
    const auto& lines = goods.at(17).lines;
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6], std::string(50, 'h'));
    EXPECT_EQ(lines[7], std::string(26, 'i'));

    const size_t fileSize = scale->Files().at(1).size();
    size_t recordSizes = 0;
    for (const auto& [npp, g] : goods) recordSizes += g.size;
    EXPECT_EQ(fileSize, recordSizes);
    const size_t blocks = (fileSize + 1023) / 1024;
    ASSERT_GT(blocks, 10u);
    const auto sent = scale->Blocks();
    ASSERT_EQ(sent.size(), blocks);
    EXPECT_EQ(sent.back().size, fileSize - (blocks - 1) * 1024);
    EXPECT_EQ(std::vector<std::string>(progress.end() - long(blocks), progress.end()), BlockProgress(blocks));
    EXPECT_EQ(progress.size(), size_t(rows) + 1 + blocks);
}

TEST_P(VpmTest, FailedUploadKeepsTheMarks) {
    AddGoods({"101", "Сыр", 300});
    AddOffline(kEqId, 1, "101");
    StartNetworkScale();
    scale->RefuseWrites(true);
    EXPECT_EQ(Command("SEND_PLU:55"), "ERROR:Ошибка записи файла");
    EXPECT_EQ(db->Count(kMarked), 1);
    scale->RefuseWrites(false);
    scale->AnswerError(true);
    EXPECT_EQ(Command("SEND_PLU:55"), "ERROR:Ошибка команды");
    EXPECT_EQ(db->Count(kMarked), 1);
    scale->AnswerError(false);
    EXPECT_EQ(Command("SEND_PLU:55"), "OK:");
    EXPECT_EQ(db->Count(kMarked), 0);
}

TEST_P(VpmTest, RowsTheFieldsCannotHoldAreRefusedBeforeAnythingIsSent) {
    // A code too wide is named in the refusal.
    const char* const data = "ERROR:Невозможно выполнить команду. Ошибка в данных.";
    struct Case {
        const char* what;
        std::string plu;
        double price;
        std::string refusal;
    };
    const Case cases[] = {
        {"code beyond 31 bits", "2147483648", 1, "ERROR:Код товара 2147483648 не помещается в поле устройства."},
        {"negative price", "2", -1, data},
        {"price beyond 32 bits", "3", 50000000.00, data},
    };
    for (const Case& c : cases) AddGoods({c.plu, c.what, c.price});
    StartNetworkScale();
    for (const Case& c : cases) {
        ASSERT_TRUE(db->Exec("DELETE FROM offlineplu"));
        AddOffline(kEqId, 1, c.plu);
        EXPECT_EQ(Command("SEND_PLU:55"), c.refusal) << c.what;
        EXPECT_EQ(db->Count(kMarked), 1) << c.what;
    }
    EXPECT_TRUE(scale->Blocks().empty());
}

TEST_P(VpmTest, SetConfigWritesFilesGetConfigReadsThemBack) {
    StartNetworkScale();
    // A scale without files reads as empty ones; an empty text comes back empty in its place.
    EXPECT_EQ(Service("GET_CONFIG"), "OK:\t\t\t-1");
    EXPECT_EQ(Service("SET_CONFIG:Лавка"), "OK:");
    EXPECT_EQ(Service("GET_CONFIG"), "OK:Лавка\t\t\t-1");

    EXPECT_EQ(Service("SET_CONFIG:Магазин \"Ромашка\"\t" + kTemplate1 + "\t" + kTemplate2 + "\t1"), "OK:");
    const auto messages = scale->Messages();
    EXPECT_EQ(messages.at({1, 1}), "МАССА НЕТТО");
    EXPECT_EQ(messages.at({2, 11}), "КОЛИЧЕСТВО");
    EXPECT_EQ(messages.at({1, 12}), "ЦЕНА");
    EXPECT_EQ(messages.at({2, 3}), "СТОИМ.");
    EXPECT_EQ(messages.at({1, 9}), "Магазин \"Ромашка\"");
    EXPECT_EQ(messages.at({2, 19}), "Магазин \"Ромашка\"");
    EXPECT_EQ(messages.at({1, 4}), "");
    EXPECT_EQ(scale->Templates(), (std::vector<std::string>{kTemplate1.substr(0, 26), kTemplate2.substr(0, 26)}));
    EXPECT_EQ(Service("GET_CONFIG"), "OK:Магазин \"Ромашка\"\t" + kTemplate1 + "\t" + kTemplate2 + "\t1");

    // The label length decides a few layout bytes; an index out of range writes an empty file.
    struct Case {
        const char* index;
        size_t size;
        int at7, at213;
        const char* reply;
    };
    const Case cases[] = {
        {"0", 820, 0x1E, 0x14, "0"},
        {"1", 820, 0x28, 0x1E, "1"},
        {"2", 820, 0x3C, 0x32, "2"},
        {"5", 0, 0, 0, "-1"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Service(std::string("SET_CONFIG:Лавка\ta\tb\t") + c.index), "OK:") << c.index;
        const std::string layouts = scale->Files().at(2);
        ASSERT_EQ(layouts.size(), c.size) << c.index;
        if (c.size) {
            EXPECT_EQ(uint8_t(layouts[7]), c.at7) << c.index;
            EXPECT_EQ(uint8_t(layouts[410 + 213]), c.at213) << c.index;
        }
        EXPECT_EQ(Service("GET_CONFIG"), std::string("OK:Лавка\ta\tb\t") + c.reply) << c.index;
    }

    // Empty tokens are skipped; a missing one ends the command after the writes before it.
    struct Partial {
        const char* payload;
        std::vector<unsigned> types;
    };
    const Partial partial[] = {
        {"", {}},
        {"Только магазин", {5}},
        {"Магазин\t\tшаблон", {5}},  // text 2 missing: no templates
        {"Магазин\tx\ty", {5, 3}},
    };
    for (const Partial& p : partial) {
        const size_t before = scale->Blocks().size();
        EXPECT_EQ(Service(std::string("SET_CONFIG:") + p.payload), "OK:") << p.payload;
        const auto blocks = scale->Blocks();
        std::vector<unsigned> types;
        for (size_t i = before; i < blocks.size(); ++i) types.push_back(blocks[i].type);
        EXPECT_EQ(types, p.types) << p.payload;
    }
}

TEST_P(VpmTest, TheLabelLengthIndexIsReadStrictlyBeforeTheScaleIsAsked) {
    StartNetworkScale();
    // Any number other than 0 to 2 writes the layouts empty; what is no number reaches nothing.
    const struct {
        const char* index;
        NumberOutcome outcome;
        size_t layoutSize;
    } cases[] = {
        {"x", NumberOutcome::BadFormat},       {"0x1", NumberOutcome::BadFormat},
        {"1e0", NumberOutcome::BadFormat},     {"1 ", NumberOutcome::BadFormat},
        {"1.0", NumberOutcome::BadFormat},     {"99999999999999999999", NumberOutcome::WrongValue},
        {"+2", NumberOutcome::Sent, 820},      {"-1", NumberOutcome::Sent, 0},
        {"007", NumberOutcome::Sent, 0},
    };
    for (const auto& c : cases) {
        const size_t blocks = scale->Blocks().size();
        const int probes = scale->Probes();
        const std::string reply = Service(std::string("SET_CONFIG:Лавка\ta\tb\t") + c.index);
        EXPECT_EQ(reply, NumberReply(c.outcome, "OK:", kWrongDataReply)) << c.index;
        if (c.outcome == NumberOutcome::Sent) {
            EXPECT_EQ(scale->Blocks().size(), blocks + 3) << c.index;
            EXPECT_EQ(scale->Files().at(2).size(), c.layoutSize) << c.index;
            continue;
        }
        EXPECT_EQ(scale->Blocks().size(), blocks) << c.index;
        EXPECT_EQ(scale->Probes(), probes) << c.index;
    }
}

TEST_P(VpmTest, SerialLineCarriesProbeGoodsAndSettings) {
    AddGoods({"5", "Яблоки", 89.9});
    AddOffline(kEqId, 4, "5");
    StartSerialScale();
    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:55", &progress), "OK:");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "PROGRESS:1\t1");
    EXPECT_EQ(scale->Goods().at(4).name1, "Яблоки");
    EXPECT_EQ(Service("SET_CONFIG:Рынок\tx\ty\t2"), "OK:");
    EXPECT_EQ(Service("GET_CONFIG"), "OK:Рынок\tx\ty\t2");
    EXPECT_EQ(Command("GET_INFO:55"), "OK:Модель: ВПМ\t1\tВесы \"Масса-К\" (ВПМ)");
    EXPECT_EQ(scale->Probes(), 4);
    // Noise and a split answer on the line are got over.
    scale->SetSplit(2, 1ms);
    scale->Inject(sim::Fault::Split);
    EXPECT_EQ(Service("GET_CONFIG"), "OK:Рынок\tx\ty\t2");
    // Only the silence is waited out short.
    ShortenTimeouts({{"massavpm.answer", 300}});
    scale->Inject(sim::Fault::Silent);
    EXPECT_EQ(Service("GET_CONFIG"), "ERROR:Оборудование не отвечает");
}

TEST_P(VpmTest, ScaleThatHangsUpOnTheSerialLineIsRefusedAndTheServerGoesOn) {
    AddGoods({"5", "Яблоки", 89.9});
    AddOffline(kEqId, 1, "5");
    StartSerialScale();
    ASSERT_EQ(Command("SEND_PLU:55"), "OK:");
    MapSerialPort("COM3", "/nonexistent/vpm");
    scale.reset();
    pty->HangUp();
    // Once the port thread has seen the hang-up, the equipment table refuses the device; a
    // command that starts before it fails on the silent line.
    EXPECT_TRUE(WaitFor([&] { return Command("SEND_PLU:55") == "ERROR:Оборудование 55 не работает."; }));
    EXPECT_EQ(Service("GET_CONFIG").rfind("ERROR:", 0), 0u);
}

TEST_P(VpmTest, GetInfoAndUnsupportedRequests) {
    StartNetworkScale();
    EXPECT_EQ(Command("GET_INFO:55"), "OK:Модель: ВПМ\t1\tВесы \"Масса-К\" (ВПМ)");
    EXPECT_EQ(Service("X_REPORT:1\t0"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(Command("GET_HISTORY:55"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(scale->Probes(), 1);
    // Only the silence is waited out short.
    ShortenTimeouts({{"massavpm.answer", 300}});
    scale->ProbeEndpoint()->Inject(sim::Fault::Silent);
    EXPECT_EQ(Command("GET_INFO:55"), "OK:\t0\tВесы \"Масса-К\" (ВПМ)");
}

// Faults of the probe on UDP: nothing is connected when the probe is not answered by the scale.
TEST_P(VpmTest, ProbeFaultsStopBeforeTheConnection) {
    AddGoods({"101", "Сыр", 300});
    AddOffline(kEqId, 1, "101");
    // A probe unanswered by the scale is waited out short.
    ShortenTimeouts({{"massavpm.answer", 300}});
    StartNetworkScale();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* reply;
    };
    const Case cases[] = {
        {"silent", [&] { scale->ProbeEndpoint()->Inject(sim::Fault::Silent); }, "ERROR:Оборудование не отвечает"},
        {"answer from a stranger", [&] { scale->SetProbeFromStranger(true); }, "ERROR:Оборудование не отвечает"},
        {"bad check", [&] { scale->ProbeEndpoint()->Inject(sim::Fault::BadCheck); }, "ERROR:Ошибка команды"},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(Command("SEND_PLU:55"), c.reply) << c.what;
        EXPECT_EQ(Service("GET_CONFIG"), c.what == std::string("answer from a stranger") ? c.reply : "OK:\t\t\t-1")
            << c.what;
        scale->SetProbeFromStranger(false);
    }
    EXPECT_EQ(scale->Connections(), 2);  // only the GET_CONFIG after a single fault
    EXPECT_EQ(db->Count(kMarked), 1);
}

// Faults of the TCP answers end with the scale's texts; the next request gets its own answer.
TEST_P(VpmTest, TcpAnswerFaultsEndWithTheScalesTexts) {
    struct Case {
        sim::Fault fault;
        const char* reply;
    };
    const Case cases[] = {
        {sim::Fault::Split, "OK:Лавка\ta\tb\t0"},  // the frame put together across reads
        {sim::Fault::Silent, "ERROR:Оборудование не отвечает"},
        {sim::Fault::BadCheck, "ERROR:Ошибка команды"},  // a spoiled frame is no empty file
        {sim::Fault::Late, "ERROR:Оборудование не отвечает"},
        {sim::Fault::HangUp, "ERROR:Связь с оборудованием прервана"},
    };
    // The designed waits, for margins a loaded machine keeps: the answer in pieces is whole well
    // within the wait, and the late one comes well after it and well before the settle time after
    // it ends. The pieces split the frame's length field.
    ShortenTimeouts({{"massavpm.answer", 1000}, {"massavpm.settle", 1000}});
    StartNetworkScale();
    ASSERT_EQ(Service("SET_CONFIG:Лавка\ta\tb\t0"), "OK:");
    scale->SetLateDelay(1500ms);
    scale->SetSplit(4, 1ms);
    for (const Case& c : cases) {
        scale->Inject(c.fault);
        EXPECT_EQ(Service("GET_CONFIG"), c.reply) << int(c.fault);
        // A late answer must not pass for the answer to the write.
        EXPECT_EQ(Service("SET_CONFIG:Лавка\ta\tb\t0"), "OK:") << int(c.fault);
    }
}

// The scale's check value, on the value its makers give, and the frame around it.
TEST(VpmFrame, CheckValueAndFrame) {
    EXPECT_EQ(VpmCheck("abc"), 0x1EE4);
    EXPECT_EQ(sim::VpmSimCheck("abc"), 0x1EE4);
    EXPECT_EQ(VpmFrame(0x00, {}), std::string("\xF8\x55\xCE\x01\x00\x00\x00\x00", 8));
    std::string answer;
    EXPECT_EQ(VpmJudgeFrame(VpmFrame(0x42, "xyz"), answer), kVpmOk);
    EXPECT_EQ(answer, "Bxyz");
}

SQL_BACKENDS(VpmBackendTest);
INSTANTIATE_TEST_SUITE_P(Sqlite, VpmTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
