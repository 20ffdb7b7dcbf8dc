// The DIGI SM-300 scale end to end: the scale simulator on 127.0.0.x and its fixed port, the
// device in a real equipment table behind the control server, goods and marks in a real database.
#include <gtest/gtest.h>

#include "common/format.h"
#include "tests/sim/digism300/digi_sim.h"
#include "tests/support/number_cases.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 21;
const std::string kMarked = "SELECT COUNT(*) FROM offlineplu WHERE eqId = 21 AND flag = 1";

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(char(v));
    return s;
}

unsigned Be16(const std::string& s, size_t at) { return unsigned(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]); }

class DigiTest : public ScaleTest {
protected:
    void SetUp() override {
        ScaleTest::SetUp();
        if (IsSkipped()) return;
        AnswerTimeouts({{"digism300.answer", 400}});
        ShortenTimeouts({{"digism300.settle", 700}, {"clientsocket.ping", 200}});
    }
    void TearDown() override {
        ScaleTest::TearDown();
        scale.reset();
    }

    // The scale on a loopback address of its own; its port follows from the address.
    void StartScale(const std::string& eqInfo = "0\t00\t0", const std::string& factoryNumber = "12345") {
        ASSERT_TRUE(OpenOnOwnAddress([&](int o) {
            octet = o;
            scale = std::make_unique<sim::DigiSim>(o);
            return scale->Port() != 0;
        }));
        WatchViolations(scale->ViolationRecord());
        // The row's port is not the scale's: the address decides it.
        ScaleRow row{kEqId, 21, 1, 9};
        row.hostOctet = octet;
        row.eqInfo = eqInfo;
        row.factoryNumber = factoryNumber;
        AddScale(row);
        StartServer();
    }
    std::string Service(const std::string& sub) { return Command(Format("SERVICE:%d;%s", kEqId, sub.c_str())); }

    int octet = 0;
    std::unique_ptr<sim::DigiSim> scale;
};

// The scenario that runs on every database backend.
class DigiBackendTest : public DigiTest {};

TEST_P(DigiBackendTest, SendPluLoadsGoodsRecordsWithProgress) {
    const std::string longName = "Колбаса варёная докторская высшего сорта";  // 40 characters
    std::string info = "Сыр\rРоссийский";
    for (int i = 1; i <= 13; ++i) info += "\rстрока " + std::to_string(i);  // 15 pieces: the last is dropped
    AddGoods({"123", longName, 12.5});
    AddGoods({"7", "Хлеб", 3.3});
    AddGoods({"99999", "Сыр", 999999.99, 0, info});
    AddOffline(kEqId, 1, "123", 5);
    AddOffline(kEqId, 2, "7", 0, DateAhead(10));
    AddOffline(kEqId, 3, "99999", 1500);
    StartScale();

    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:21", &progress), "OK:");
    EXPECT_EQ(progress, (std::vector<std::string>{"PROGRESS:0\t3", "PROGRESS:1\t3", "PROGRESS:2\t3", "PROGRESS:3\t3"}));
    const auto goods = scale->Goods();
    ASSERT_EQ(goods.size(), 3u);

    const sim::DigiGoods& sausage = goods.at(1);
    EXPECT_EQ(sausage.name1, longName.substr(0, std::string("Колбаса варёная докторская ").size()));
    EXPECT_EQ(sausage.name2, "высшего сорта");
    EXPECT_EQ(sausage.price, "00001250");
    EXPECT_EQ(sausage.itemCode, "001230");  // format flag 0: the code times ten
    EXPECT_EQ(sausage.formatByte, 5);
    EXPECT_EQ(sausage.shelfDays, "0005");
    EXPECT_TRUE(sausage.messages.empty());

    const sim::DigiGoods& bread = goods.at(2);
    EXPECT_EQ(bread.price, "00000330");
    EXPECT_EQ(bread.shelfDays, "0009");    // whole days to the start of that date

    const sim::DigiGoods& cheese = goods.at(3);
    EXPECT_EQ(cheese.name1, "Сыр");
    EXPECT_EQ(cheese.name2, "Российский");
    ASSERT_EQ(cheese.messages.size(), 12u);
    EXPECT_EQ(cheese.messages.front(), "строка 1");
    EXPECT_EQ(cheese.messages.back(), "строка 12");
    EXPECT_EQ(cheese.price, "99999999");
    EXPECT_EQ(cheese.itemCode, "999990");
    EXPECT_EQ(cheese.shelfDays, "0000");  // 1500 days is no shelf life

    EXPECT_EQ(db->Count(kMarked), 0);
    // One connection for the load, on 2000 plus the address's last octet.
    EXPECT_EQ(scale->Connections(), 1);
}

TEST_P(DigiTest, GoodsRecordGoesByteForByte) {
    AddGoods({"123", "Мёд", 1});
    AddOffline(kEqId, 42, "123", 7);
    StartScale("0\t21\t1");
    ASSERT_EQ(Command("SEND_PLU:21"), "OK:");
    ASSERT_EQ(scale->RequestCount(), 1u);
    std::string expected = Bytes({0xF1, 0x25, 0x00, 0x00, 0x00, 0x42, 0, 0, 0x18, 0x00, 0x0D, 0xA0, 0x04, 0x00,
                                  0x00, 0x01, 0x00, 0x11, 0x04, 0x21, 0x00, 0x01, 0x23, 0, 0, 0, 0x00, 0x07, 0x07,
                                  0x03, 0x8C, 0xF1, 0xA4, 0x0D, 0x07, 0x00, 0x0C});
    for (int i = 0; i < 12; ++i) expected += Bytes({0x03, 0x00, i == 11 ? 0x0C : 0x0D});
    expected.push_back('\0');
    expected[6] = char((expected.size() - 2) >> 8);
    expected[7] = char((expected.size() - 2) & 0xFF);
    EXPECT_EQ(scale->Requests()[0], expected);

    // The settings change in memory only: format flag 0 and prefix 7 for the next load.
    EXPECT_EQ(Service("SET_DOPINFO:0\t07\t0"), "OK:");
    ASSERT_EQ(scale->RequestCount(), 1u);
    ASSERT_TRUE(db->Exec("UPDATE offlineplu SET flag = 1"));
    ASSERT_EQ(Command("SEND_PLU:21"), "OK:");
    const sim::DigiGoods honey = scale->Goods().at(42);
    EXPECT_EQ(honey.formatByte, 5);
    EXPECT_EQ(honey.prefix, "07");
    EXPECT_EQ(honey.itemCode, "001230");
}

TEST_P(DigiTest, SetDopinfoNumbersAreReadStrictlyAndThePrefixFitsItsTwoDigits) {
    AddGoods({"123", "Мёд", 1});
    AddOffline(kEqId, 42, "123");
    StartScale("0\t21\t1");
    // The flags are on when not 0; the prefix goes out as two BCD digits.
    const struct {
        const char* dopinfo;
        NumberOutcome outcome;
        const char* prefix;   // what the next load sends
        int formatByte;
    } cases[] = {
        {"x\t07\t0", NumberOutcome::BadFormat, "21", 4},
        {"0\t0x7\t0", NumberOutcome::BadFormat, "21", 4},
        {"0\t 7\t0", NumberOutcome::BadFormat, "21", 4},
        {"0\t07\t1e0", NumberOutcome::BadFormat, "21", 4},
        {"0\t\t0", NumberOutcome::BadFormat, "21", 4},
        {"0\t100\t0", NumberOutcome::WrongValue, "21", 4},   // was sent as "10"
        {"0\t-1\t0", NumberOutcome::WrongValue, "21", 4},
        {"0\t07\t99999999999999999999", NumberOutcome::WrongValue, "21", 4},
        {"0\t99\t0", NumberOutcome::Sent, "99", 5},
        {"-1\t+5\t7", NumberOutcome::Sent, "05", 4},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Service("SET_DOPINFO:0\t21\t1"), "OK:");
        const std::string reply = Service(std::string("SET_DOPINFO:") + c.dopinfo);
        EXPECT_EQ(reply, NumberReply(c.outcome, "OK:", kWrongDataReply)) << c.dopinfo;
        ASSERT_EQ(Command("SEND_PLU:21"), "OK:") << c.dopinfo;
        const sim::DigiGoods goods = scale->Goods().at(42);
        EXPECT_EQ(goods.prefix, c.prefix) << c.dopinfo;
        EXPECT_EQ(goods.formatByte, c.formatByte) << c.dopinfo;
    }
}

TEST_P(DigiTest, RowsTheFieldsCannotHoldAreRefusedBeforeTheyReachTheScale) {
    struct Case {
        const char* what;
        std::string plu;
        double price;
        int bDays;
        std::string bDate;
        std::string why;
    };
    // The reply and the log name the goods code and the field that cannot hold its value.
    const Case cases[] = {
        {"price above eight digits", "1", 1000000.00, 0, "", "Код товара 1: цена не помещается в поле весов."},
        {"negative price", "2", -1, 0, "", "Код товара 2: цена не помещается в поле весов."},
        {"code times ten above six digits", "100000", 1, 0, "", "Код товара 100000: код длиннее 5 цифр."},
        {"date more than 9999 days ahead", "3", 1, 0, DateAhead(12000),
         "Код товара 3: срок годности не помещается в поле весов."},
    };
    for (const Case& c : cases) AddGoods({c.plu, c.what, c.price});
    StartScale();
    int npp = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(db->Exec("DELETE FROM offlineplu"));
        AddOffline(kEqId, ++npp, c.plu, c.bDays, c.bDate);
        EXPECT_EQ(Command("SEND_PLU:21"), "ERROR:Невозможно выполнить команду. Ошибка в данных. " + c.why) << c.what;
        EXPECT_NE(LogText().find("[Весы \"DIGI SM-300\"] " + c.why), std::string::npos) << c.what;
    }
    EXPECT_EQ(scale->RequestCount(), 0u);
    // With the second format the field holds six digits of the code.
    EXPECT_EQ(Service("SET_DOPINFO:0\t00\t1"), "OK:");
    AddGoods({"1000000", "Семь цифр", 1});
    ASSERT_TRUE(db->Exec("DELETE FROM offlineplu"));
    AddOffline(kEqId, 9, "1000000");
    EXPECT_EQ(Command("SEND_PLU:21"),
              "ERROR:Невозможно выполнить команду. Ошибка в данных. Код товара 1000000: код длиннее 6 цифр.");
}

TEST_P(DigiTest, FullGoodsMemoryStopsTheLoad) {
    AddGoods({"101", "Сыр", 300});
    AddGoods({"102", "Масло", 150});
    AddOffline(kEqId, 1, "101");
    AddOffline(kEqId, 2, "102");
    StartScale();
    scale->SetGoodsCapacity(1);
    EXPECT_EQ(Command("SEND_PLU:21"), "ERROR:Нет свободной памяти");
    EXPECT_EQ(scale->Goods().size(), 1u);
    EXPECT_EQ(db->Count(kMarked), 1);
}

TEST_P(DigiTest, SetConfigWritesShopNameCaptionsAndLayout) {
    StartScale();
    const std::string line1(60, 'М');  // 59 kept, 54 sent
    EXPECT_EQ(Service("SET_CONFIG:" + line1 + "\tМосква, ул. Тверская, 1"), "OK:");
    EXPECT_EQ(scale->Shop1(), line1.substr(0, std::string("М").size() * 54));
    EXPECT_EQ(scale->Shop2(), "Москва, ул. Тверская, 1");
    EXPECT_EQ(scale->Captions(), (std::map<uint32_t, std::string>{{1, "ВЕС"}, {2, "ЦЕНА"}, {3, "СТОИМ"}}));
    EXPECT_EQ(Service("GET_CONFIG"), "OK:" + scale->Shop1() + "\tМосква, ул. Тверская, 1");

    // The layout follows the extra-information flag: 30 mm labels, then 60 mm.
    struct Case {
        const char* dopinfo;
        unsigned length, at72, at122, at190;
        int at189;
    };
    for (const Case& c : {Case{"0\t00\t0", 240, 104, 200, 16, 0x00}, Case{"1\t00\t0", 480, 344, 440, 256, 0x70}}) {
        ASSERT_EQ(Service(std::string("SET_DOPINFO:") + c.dopinfo), "OK:");
        ASSERT_EQ(Service("SET_CONFIG:a\tb"), "OK:");
        const std::string layout = scale->Layout();
        ASSERT_EQ(layout.size(), 1120u);
        EXPECT_EQ(layout.substr(0, 10), Bytes({0xF1, 0x34, 0, 0, 0, 0x01, 0x04, 0x5E, 0x01, 0xC0}));
        EXPECT_EQ(Be16(layout, 10), c.length);
        EXPECT_EQ(Be16(layout, 72), c.at72);
        EXPECT_EQ(Be16(layout, 122), c.at122);
        EXPECT_EQ(Be16(layout, 190), c.at190);
        EXPECT_EQ(uint8_t(layout[189]), c.at189);
        EXPECT_EQ(layout.substr(761, 4), Bytes({0xE0, 0, 0x3E, 0}));
        EXPECT_EQ(layout.substr(794), std::string(1120 - 794, '\0'));
    }

    // Without a TAB both lines are empty: a 16-byte record, then captions and layout as ever.
    const size_t before = scale->RequestCount();
    EXPECT_EQ(Service("SET_CONFIG:только одна строка"), "OK:");
    const auto requests = scale->Requests();
    ASSERT_EQ(requests.size(), before + 5);
    EXPECT_EQ(requests[before], Bytes({0xF1, 0x3D, 0, 0, 0, 0x01, 0x00, 0x0E, 0, 0, 0x03, 0, 0x0D, 0x02, 0, 0x0C}));
    EXPECT_EQ(Service("GET_CONFIG"), "OK:\t");
    EXPECT_EQ(requests.back().size(), 1120u);
}

TEST_P(DigiTest, GetInfoAndUnsupportedRequests) {
    StartScale("0\t00\t0", "98765");
    EXPECT_EQ(Command("GET_INFO:21"), "OK:00098765\t1\tВесы \"DIGI SM-300\"");
    EXPECT_EQ(Service("X_REPORT:1\t0"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(Command("GET_HISTORY:21"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(scale->RequestCount(), 0u);
}

// Faults on the wire end with the scale's texts; the next request gets its own answer.
TEST_P(DigiTest, FaultsOnTheWireEndWithTheScalesTexts) {
    struct Case {
        sim::Fault fault;
        const char* reply;
    };
    const Case cases[] = {
        {sim::Fault::Split, "OK:Магазин\tУлица"},  // the record put together across reads
        {sim::Fault::Silent, "ERROR:Тайм-аут приема"},
        {sim::Fault::BadCheck, "ERROR:Тайм-аут приема"},  // a record shorter than its length
        {sim::Fault::Late, "ERROR:Тайм-аут приема"},
        {sim::Fault::HangUp, "ERROR:Связь с весами прервана"},
    };
    // The silence, the short record and the late one are waited out short.
    ShortenTimeouts({{"digism300.answer", 400}});
    StartScale();
    scale->SetShop("Магазин", "Улица");
    scale->SetLateDelay(600ms);
    scale->SetSplit(3, 10ms);
    for (const Case& c : cases) {
        scale->Inject(c.fault);
        EXPECT_EQ(Service("GET_CONFIG"), c.reply) << int(c.fault);
        // A late record must not pass for the answer to the write.
        EXPECT_EQ(Service("SET_CONFIG:Магазин\tУлица"), "OK:") << int(c.fault);
    }
    // A wrong single byte is the scale's own code.
    scale->Inject(sim::Fault::BadCheck);
    EXPECT_EQ(Service("SET_CONFIG:Магазин\tУлица"), "ERROR:Неизвестная ошибка");
}

// A lone byte is one of the scale's codes; an answer of more bytes gives its first byte as the
// result, signed.
TEST_P(DigiTest, ALongerAnswerGivesItsFirstByteAsTheResult) {
    StartScale();
    scale->SetShop("Магазин", "Улица");
    struct Case {
        const char* request;
        std::string answer;
        const char* reply;
    } cases[] = {
        {"SET_CONFIG:a\tb", Bytes({0x06}), "OK:"},
        {"SET_CONFIG:a\tb", Bytes({0x06, 0x06}), "ERROR:Нет данных"},
        {"SET_CONFIG:a\tb", Bytes({0x07, 0x06}), "ERROR:Нет свободной памяти"},
        {"SET_CONFIG:a\tb", Bytes({0x00, 0x06}), "OK:"},
        {"SET_CONFIG:a\tb", Bytes({0xE3}), "ERROR:Нет свободной памяти"},
        {"SET_CONFIG:a\tb", Bytes({0xE3, 0x00}), "ERROR:Неизвестная ошибка"},   // -29
        {"GET_CONFIG", Bytes({0x06, 0x06}), "ERROR:Нет данных"},
    };
    for (const Case& c : cases) {
        scale->AnswerNextWith(c.answer);
        EXPECT_EQ(Service(c.request), c.reply) << c.request << " " << c.answer.size();
    }
    EXPECT_EQ(Service("GET_CONFIG"), "OK:a\tb");
}

TEST_P(DigiTest, ScaleThatIsGoneIsALinkError) {
    AddGoods({"101", "Сыр", 300});
    AddOffline(kEqId, 1, "101");
    StartScale();
    scale.reset();
    EXPECT_EQ(Command("SEND_PLU:21"), "ERROR:Ошибка связи с весами");
    EXPECT_EQ(Service("GET_CONFIG"), "ERROR:Ошибка связи с весами");
    EXPECT_EQ(db->Count(kMarked), 1);
}

SQL_BACKENDS(DigiBackendTest);
INSTANTIATE_TEST_SUITE_P(Sqlite, DigiTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
