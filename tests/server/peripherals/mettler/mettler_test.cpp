// The Mettler Toledo scale end to end: the scale simulator on 127.0.0.x and port 3001, the device
// in a real equipment table behind the control server, goods and marks in a real database.
#include <gtest/gtest.h>

#include "common/format.h"
#include "server/peripherals/mettler/mettler.h"
#include "tests/sim/mettler/mettler_sim.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 31;
const std::string kMarked = "SELECT COUNT(*) FROM offlineplu WHERE eqId = 31 AND flag = 1";

std::vector<unsigned> Codes(const std::vector<sim::MettlerSimRequest>& requests, size_t from = 0) {
    std::vector<unsigned> codes;
    for (size_t i = from; i < requests.size(); ++i) codes.push_back(requests[i].code);
    return codes;
}

class MettlerTest : public ScaleTest {
protected:
    void SetUp() override {
        ScaleTest::SetUp();
        if (IsSkipped()) return;
        AnswerTimeouts({{"mettler.answer", 300}});
        ShortenTimeouts({{"mettler.settle", 500}, {"clientsocket.ping", 200}});
    }
    void TearDown() override {
        ScaleTest::TearDown();
        scale.reset();
    }

    // The scale on a loopback address of its own; the row's port is not the scale's.
    void StartScale() {
        ASSERT_TRUE(OpenOnOwnAddress([&](int o) {
            octet = o;
            scale = std::make_unique<sim::MettlerSim>(o);
            return scale->Port() != 0;
        }));
        WatchViolations(scale->ViolationRecord());
        ScaleRow row{kEqId, 31, 1, 9};
        row.hostOctet = octet;
        AddScale(row);
        StartServer();
    }
    std::string Service(const std::string& sub) { return Command(Format("SERVICE:%d;%s", kEqId, sub.c_str())); }

    int octet = 0;
    std::unique_ptr<sim::MettlerSim> scale;
};

// The scenario that runs on every database backend.
class MettlerBackendTest : public MettlerTest {};

TEST_P(MettlerBackendTest, SendPluClearsAndLoadsGoodsWithTextBlocks) {
    const std::string longName = "Колбаса варёная докторская высшего сорта";
    AddGoods({"42", longName, 12.5, 0});
    AddGoods({"7", "Хлеб", 3.3, 1});
    AddGoods({"9999999999999", "Сыр", 99999.99, 0, "Сыр Российский\rвторая\rA\rB"});
    AddGoods({"55", "Мёд", 1, 0, "Мёд\r\r1\r2\r3\r4\r5\r6\rлишняя"});
    AddOffline(kEqId, 1, "42", 5);
    AddOffline(kEqId, 2, "7", 0, DateAhead(10));
    AddOffline(kEqId, 3, "9999999999999", 1500);
    AddOffline(kEqId, 300, "55");
    StartScale();

    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:31", &progress), "OK:");
    EXPECT_EQ(progress, (std::vector<std::string>{"PROGRESS:0\t4", "PROGRESS:1\t4", "PROGRESS:2\t4", "PROGRESS:3\t4",
                                                  "PROGRESS:4\t4"}));
    EXPECT_EQ(scale->Clears(), 1);
    EXPECT_EQ(scale->Requests().front().operation, 8u);
    const auto goods = scale->Goods();
    ASSERT_EQ(goods.size(), 4u);

    const sim::MettlerSimGoods& sausage = goods.at(1);
    EXPECT_EQ(sausage.itemCode, "0000000000042");
    EXPECT_EQ(sausage.name, "Колбаса варёная докторская в");  // 28 characters
    EXPECT_EQ(sausage.price, 1250u);
    EXPECT_EQ(sausage.piece, 0);
    EXPECT_EQ(sausage.shelfDays, 5u);
    EXPECT_EQ(sausage.textBlock, 0u);

    const sim::MettlerSimGoods& bread = goods.at(2);
    EXPECT_EQ(bread.price, 330u);
    EXPECT_EQ(bread.piece, 1);
    EXPECT_EQ(bread.shelfDays, 9u);  // whole days to the start of that date

    const sim::MettlerSimGoods& cheese = goods.at(3);
    EXPECT_EQ(cheese.itemCode, "9999999999999");
    EXPECT_EQ(cheese.name, "Сыр Российский");
    EXPECT_EQ(cheese.price, 9999999u);
    EXPECT_EQ(cheese.shelfDays, 0u);  // 1500 days is no shelf life
    EXPECT_EQ(cheese.textBlock, 3u);

    // The text lines follow the second piece; an item numbered 300 has no index record.
    const auto texts = scale->Texts();
    EXPECT_EQ(texts.at(3), (std::vector<std::string>{"A", "B", "", "", "", ""}));
    EXPECT_EQ(texts.at(300), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(goods.at(300).textBlock, 300u);
    EXPECT_EQ(texts.size(), 2u);
    EXPECT_EQ(scale->Indexes(), (std::set<unsigned>{1, 2, 3}));
    EXPECT_EQ(db->Count(kMarked), 0);
    EXPECT_EQ(scale->Connections(), 1);
}

TEST_P(MettlerTest, RequestFrameGoesByteForByte) {
    AddGoods({"123", "Мёд", 1});
    AddOffline(kEqId, 300, "123", 7);
    StartScale();
    // Marked rows only: no clear.
    ASSERT_EQ(Command("SEND_PLU:31\t1"), "OK:");
    const auto requests = scale->Requests();
    ASSERT_EQ(Codes(requests), (std::vector<unsigned>{207}));
    std::string data{0x2C, 0x01, 0, 0};
    data += "0000000000123";
    data += std::string("\x8C\xF1\xA4") + std::string(25, ' ') + std::string(1, '\0');
    data += std::string{0x64, 0, 0, 0} + std::string(10, '\0') + std::string{0, 0, 7, 0, 0, 0, 0, 0};
    EXPECT_EQ(requests[0].data, data);
    EXPECT_EQ(scale->Clears(), 0);
}

TEST_P(MettlerTest, RowsTheFieldsCannotHoldAreRefusedBeforeTheyReachTheScale) {
    // A code too wide is named in the refusal.
    const char* const data = "ERROR:Невозможно выполнить команду. Ошибка в данных.";
    struct Case {
        const char* what;
        std::string plu;
        double price;
        int npp;
        std::string info;
        std::string refusal;
    };
    const Case cases[] = {
        {"code of fourteen digits", "10000000000000", 1, 1, "", "ERROR:Код товара 10000000000000 не помещается в поле устройства."},
        {"negative price", "2", -1, 2, "", data},
        {"price beyond 32 bits", "3", 50000000.00, 3, "", data},
        {"text block number beyond 16 bits", "4", 1, 70000, "Имя\r\rстрока", data},
    };
    for (const Case& c : cases) AddGoods({c.plu, c.what, c.price, 0, c.info});
    StartScale();
    for (const Case& c : cases) {
        ASSERT_TRUE(db->Exec("DELETE FROM offlineplu"));
        AddOffline(kEqId, c.npp, c.plu);
        EXPECT_EQ(Command("SEND_PLU:31\t1"), c.refusal) << c.what;
    }
    EXPECT_TRUE(scale->Goods().empty());
    EXPECT_TRUE(scale->Requests().empty());
}

TEST_P(MettlerTest, RefusedGoodsRecordStopsTheLoad) {
    AddGoods({"101", "Сыр", 300});
    AddGoods({"102", "Масло", 150});
    AddOffline(kEqId, 1, "101");
    AddOffline(kEqId, 2, "102");
    // A refusal is the scale's silence, waited out short.
    ShortenTimeouts({{"mettler.answer", 300}});
    StartScale();
    scale->RefuseCode(207);  // answered 15: the scale never says yes
    EXPECT_EQ(Command("SEND_PLU:31\t1"), "ERROR:Тайм-аут приема");
    EXPECT_EQ(db->Count(kMarked), 2);
    EXPECT_EQ(Codes(scale->Requests()), (std::vector<unsigned>{207}));
}

TEST_P(MettlerTest, UnconfirmedClearOrIndexRecordKeepsTheMarks) {
    struct Case {
        const char* what;
        int after;  // answers before the one that goes missing
        std::vector<unsigned> codes;
    };
    const Case cases[] = {
        // No goods follow a clear the scale did not confirm.
        {"clear", 0, {207}},
        // The first item's index record: the load stops there.
        {"index record", 2, {207, 207, 216}},
    };
    AddGoods({"101", "Сыр", 300});
    AddGoods({"102", "Масло", 150});
    AddOffline(kEqId, 1, "101");
    AddOffline(kEqId, 2, "102");
    StartScale();
    // Only the silences are waited out short.
    ShortenTimeouts({{"mettler.answer", 300}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = scale->Requests().size();
        scale->Inject(sim::Fault::Silent, 1, c.after);
        EXPECT_EQ(Command("SEND_PLU:31"), "ERROR:Тайм-аут приема");
        EXPECT_EQ(Codes(scale->Requests(), before), c.codes);
        EXPECT_EQ(db->Count(kMarked), 2);
    }
    AnswerTimeouts({{"mettler.answer", 300}});
    EXPECT_EQ(Command("SEND_PLU:31"), "OK:");
    EXPECT_EQ(db->Count(kMarked), 0);
}

TEST_P(MettlerTest, SetConfigWritesShopBarcodeLayoutAndFields) {
    StartScale();
    // Empty texts go as one blank each, so that the fields keep their places.
    EXPECT_EQ(Service("GET_CONFIG"), "OK: \t ");
    const std::string shop = std::string(72, 'М');
    EXPECT_EQ(Service("SET_CONFIG:" + shop + "\t21AAAAAQQQQQCXYZ"), "OK:");
    EXPECT_EQ(scale->Shop(), shop.substr(0, std::string("М").size() * 70));
    EXPECT_EQ(scale->Barcode(), "21AAAAAQQQQQC     ");
    EXPECT_EQ(scale->LabelFields(), (std::vector<unsigned>{1, 2, 3, 4, 5}));
    const std::string layout = scale->Layout();
    ASSERT_EQ(layout.size(), 700u);
    EXPECT_EQ(layout.substr(0, 5), std::string("\x01\x00\xD0\x01\xF0", 5));
    EXPECT_EQ(uint8_t(layout[546]), 0x82);
    EXPECT_EQ(layout.substr(174, 20), std::string("\x82\x85\x91:") + std::string(16, '\0'));  // "ВЕС:" in OEM
    EXPECT_EQ(layout.substr(547), std::string(700 - 547, '\0'));
    EXPECT_EQ(Service("GET_CONFIG"), "OK:" + scale->Shop() + "\t21AAAAAQQQQQC     ");

    // Empty tokens are skipped; without tokens only the layout and the fields are written.
    struct Case {
        const char* payload;
        std::vector<unsigned> codes;
    };
    const Case cases[] = {
        {"", {260, 243, 243, 243, 243, 243}},
        {"\tМагазин", {212, 260, 243, 243, 243, 243, 243}},
        {"Лавка\t\t22AAAAAAQQQQC", {212, 214, 260, 243, 243, 243, 243, 243}},
    };
    for (const Case& c : cases) {
        const size_t before = scale->Requests().size();
        EXPECT_EQ(Service(std::string("SET_CONFIG:") + c.payload), "OK:") << c.payload;
        EXPECT_EQ(Codes(scale->Requests(), before), c.codes) << c.payload;
    }
    EXPECT_EQ(Service("GET_CONFIG"), "OK:Лавка\t22AAAAAAQQQQC     ");
}

TEST_P(MettlerTest, FailedWritesFailSetConfig) {
    // A refusal is the scale's silence, waited out short.
    ShortenTimeouts({{"mettler.answer", 300}});
    StartScale();
    // A refused shop name ends the command before the layout.
    scale->RefuseCode(212);
    size_t before = scale->Requests().size();
    EXPECT_EQ(Service("SET_CONFIG:Магазин\t21AAAAAQQQQQC"), "ERROR:Тайм-аут приема");
    EXPECT_EQ(Codes(scale->Requests(), before), (std::vector<unsigned>{212}));
    // A refused field record does not stop the others but fails the command.
    scale->RefuseCode(243);
    scale->Inject(sim::Fault::None);
    before = scale->Requests().size();
    EXPECT_EQ(Service("SET_CONFIG:Магазин"), "ERROR:Тайм-аут приема");
    EXPECT_EQ(Codes(scale->Requests(), before), (std::vector<unsigned>{212, 260, 243, 243, 243, 243, 243}));
}

TEST_P(MettlerTest, GetInfoAndUnsupportedRequests) {
    StartScale();
    EXPECT_EQ(Command("GET_INFO:31"), "OK:METTLER\t1\tВесы \"Mettler Toledo\"");
    EXPECT_EQ(Codes(scale->Requests()), (std::vector<unsigned>{218}));
    EXPECT_EQ(Service("X_REPORT:1\t0"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(Command("GET_HISTORY:31"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(scale->Requests().size(), 1u);
}

// Faults on the wire end with the scale's texts; the next request gets its own answer.
TEST_P(MettlerTest, FaultsOnTheWireEndWithTheScalesTexts) {
    struct Case {
        sim::Fault fault;
        const char* reply;
    };
    const Case cases[] = {
        {sim::Fault::Split, "OK:Магазин\t21AAAAAQQQQQC     "},  // the frame put together across reads
        {sim::Fault::Silent, "ERROR:Тайм-аут приема"},
        {sim::Fault::BadCheck, "ERROR:Ошибка контрольной суммы"},
        {sim::Fault::Late, "ERROR:Тайм-аут приема"},
        {sim::Fault::HangUp, "ERROR:Связь с весами прервана"},
    };
    // The silence, the spoiled answer and the late one are waited out short.
    ShortenTimeouts({{"mettler.answer", 300}});
    StartScale();
    scale->SetShop("Магазин");
    scale->SetBarcode("21AAAAAQQQQQC     ");
    scale->SetLateDelay(450ms);
    scale->SetSplit(3, 2ms);
    for (const Case& c : cases) {
        scale->Inject(c.fault);
        EXPECT_EQ(Service("GET_CONFIG"), c.reply) << int(c.fault);
        // A late frame must not pass for the answer to the write.
        EXPECT_EQ(Service("SET_CONFIG:Магазин\t21AAAAAQQQQQC"), "OK:") << int(c.fault);
    }
    // A write answered with anything but 06 is never taken for done.
    scale->Inject(sim::Fault::BadCheck);
    EXPECT_EQ(Service("SET_CONFIG:Магазин"), "ERROR:Тайм-аут приема");
}

TEST_P(MettlerTest, ScaleThatIsGoneIsALinkError) {
    AddGoods({"101", "Сыр", 300});
    AddOffline(kEqId, 1, "101");
    StartScale();
    scale.reset();
    EXPECT_EQ(Command("SEND_PLU:31"), "ERROR:Ошибка связи с весами");
    EXPECT_EQ(Service("GET_CONFIG"), "ERROR:Ошибка связи с весами");
    EXPECT_EQ(Command("GET_INFO:31"), "OK:\t0\tВесы \"Mettler Toledo\"");
    EXPECT_EQ(db->Count(kMarked), 1);
}

TEST(MettlerFrame, CrcAndRequestHead) {
    EXPECT_EQ(MettlerCrc("123456789"), 0x31C3);  // CRC-16/XMODEM check value
    const std::string f = MettlerFrame(212, 2, std::string{0x01, 0x00});
    EXPECT_EQ(f.substr(0, 15), std::string("\x02\x0A\x00\x01\x00\x02\x00\x00\xD4\x00\x02\x00\x01\x00\x00", 15));
    EXPECT_EQ(f.size(), 19u);
    EXPECT_EQ(unsigned(uint8_t(f[17])) << 8 | uint8_t(f[18]), MettlerCrc(f.substr(1, 16)));
}

SQL_BACKENDS(MettlerBackendTest);
INSTANTIATE_TEST_SUITE_P(Sqlite, MettlerTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
