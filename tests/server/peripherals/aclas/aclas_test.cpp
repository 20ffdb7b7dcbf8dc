// The Aclas LS-2615E scale end to end: the scale simulator on UDP port 5001 of its own loopback
// address, the device in a real equipment table behind the control server, a real database.
#include <gtest/gtest.h>

#include "common/format.h"
#include "tests/sim/aclas/aclas_sim.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 61;
const std::string kMarked = "SELECT COUNT(*) FROM offlineplu WHERE eqId = 61 AND flag = 1";
const std::string kExchange = "ERROR:Ошибка обмена с весами";

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(char(v));
    return s;
}

class AclasTest : public ScaleTest {
protected:
    void SetUp() override {
        ScaleTest::SetUp();
        if (IsSkipped()) return;
        AnswerTimeouts({{"aclas.answer", 300}});
        ShortenTimeouts({{"aclas.settle", 300}});
    }
    void TearDown() override {
        ScaleTest::TearDown();
        scale.reset();
    }
    void StartScale(const std::string& eqInfo = "21\t22\t7\t3", bool udp = true) {
        ASSERT_TRUE(OpenOnOwnAddress([&](int octet) {
            scale = std::make_unique<sim::AclasSim>(octet);
            return scale->Port() != 0;
        }));
        WatchViolations(scale->ViolationRecord());
        // The row's port is not the scale's: it listens on 5001.
        ScaleRow row{kEqId, 61, 1, 9, udp};
        row.hostOctet = int(scale->Octet());
        row.eqInfo = eqInfo;
        AddScale(row);
        StartServer();
    }

    std::unique_ptr<sim::AclasSim> scale;
};

class AclasBackendTest : public AclasTest {};

TEST_P(AclasBackendTest, FullLoadClearsTheScaleAndSendsRecordsAndTextBlocks) {
    AddGoods({"1234", "Молоко 3,2% пастеризованное в пакете 1 л", 12.5, 0});
    AddGoods({"12345", "Хлеб", 30, 1, "Хлеб ржаной\rне используется\rСостав: мука\r\rГОСТ 2077-84 и ещё"});
    AddOffline(kEqId, 1234, "1234", 5);
    AddOffline(kEqId, 2, "12345", 0, "", 0);  // a full load takes unmarked rows too
    StartScale();

    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:61", &progress), "OK:");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "PROGRESS:2\t2");
    EXPECT_EQ(scale->Requests(), (std::vector<std::string>{"14.1", "14.4", "14.4", "11.0", "98.2", "11.0", "14.2"}));
    const auto goods = scale->Goods();
    ASSERT_EQ(goods.size(), 2u);

    const std::string& milk = goods.at(1234).record;
    EXPECT_EQ(goods.at(1234).name, std::string("Молоко 3,2% пастеризованное в пакете 1 л").substr(0, 36));
    EXPECT_EQ(milk.substr(36, 16), Bytes({0x00, 0x12, 0x34, 0x03, 0x00, 0x21, 0x07, 0x00, 0x00, 0x12, 0x50, 0x04,
                                          0x05, 0x00, 0x00, 0x00}));
    EXPECT_EQ(milk.substr(52), Bytes({0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x12, 0x34}));

    const sim::AclasGoods& bread = goods.at(2);
    EXPECT_EQ(bread.name, "Хлеб ржаной");
    // Piece goods: the piece prefix and 0A; the text block's number is the npp.
    EXPECT_EQ(bread.record.substr(41, 11), Bytes({0x22, 0x07, 0x00, 0x00, 0x30, 0x00, 0x0A, 0, 0, 0x02, 0x00}));
    EXPECT_EQ(bread.record.substr(59), Bytes({0x00, 0x00, 0x01, 0x23, 0x45}));
    // The empty line is left out; the second line begins after the first's 12 characters and FF FF.
    EXPECT_EQ(bread.lines, (std::vector<std::string>{"Состав: мука", "ГОСТ 2077-84 и ещё"}));
    EXPECT_EQ(uint8_t(bread.textBlock[0]), 7 + 12 + 2);
    EXPECT_EQ(db->Count(kMarked), 0);
}

TEST_P(AclasTest, MarkedLoadSkipsTheRangesAndRowsTheFieldsCannotHoldAreRefused) {
    AddGoods({"1", "Соль", 10});
    AddGoods({"12345678901", "Код длиннее поля", 10});
    AddOffline(kEqId, 1, "1", 0, "", 1);
    StartScale();
    EXPECT_EQ(Command("SEND_PLU:61\t1"), "OK:");
    EXPECT_EQ(scale->Requests(), (std::vector<std::string>{"14.1", "11.0", "14.2"}));

    // An eleven-digit code would load as another goods item; the refusal names it.
    AddOffline(kEqId, 2, "12345678901", 0, "", 1);
    EXPECT_EQ(Command("SEND_PLU:61\t1"), "ERROR:Код товара 12345678901 не помещается в поле устройства.");
    EXPECT_EQ(scale->Goods().count(2), 0u);
    EXPECT_EQ(scale->Requests().back(), "14.2");  // the session is closed all the same
}

TEST_P(AclasTest, UnansweredRequestsEndTheLoadWithTheExchangeError) {
    AddGoods({"1", "Соль", 10});
    AddOffline(kEqId, 1, "1");
    StartScale();
    // The first range request goes unanswered: no goods are sent. Every wait here runs out, short.
    ShortenTimeouts({{"aclas.answer", 300}});
    scale->Inject(sim::Fault::Silent, 1, 1);
    EXPECT_EQ(Command("SEND_PLU:61"), kExchange);
    EXPECT_TRUE(scale->Goods().empty());
    EXPECT_EQ(db->Count(kMarked), 1);

    // Acknowledgements from another address are no answer.
    scale->AnswerFromStranger(true);
    EXPECT_EQ(Command("SEND_PLU:61"), kExchange);
    EXPECT_TRUE(scale->Goods().empty());
}

TEST_P(AclasTest, GetInfoReadsTheIdentification) {
    StartScale();
    scale->SetIdent("LS26AB");
    EXPECT_EQ(Command("GET_INFO:61"), "OK:LS26AB\t1\tВесы \"Aclas LS-2615E\"");
    EXPECT_EQ(scale->Requests(), (std::vector<std::string>{"14.1", "14.3", "14.2"}));
    // Only the silence is waited out short.
    ShortenTimeouts({{"aclas.answer", 300}});
    scale->Inject(sim::Fault::Silent);
    EXPECT_EQ(Command("GET_INFO:61"), "OK:\t0\tВесы \"Aclas LS-2615E\"");
    EXPECT_EQ(Command("GET_HISTORY:61"), "ERROR:Команда не поддерживается данным устройством");
}

TEST_P(AclasTest, RowWithoutUdpGetsNoPeer) {
    AddGoods({"1", "Соль", 10});
    AddOffline(kEqId, 1, "1");
    StartScale("21\t22\t7\t3", false);
    EXPECT_EQ(Command("GET_INFO:61"), "OK:\t0\tВесы \"Aclas LS-2615E\"");
    EXPECT_EQ(Command("SEND_PLU:61").rfind("ERROR:", 0), 0u);
    EXPECT_TRUE(scale->Requests().empty());
}

SQL_BACKENDS(AclasBackendTest);
INSTANTIATE_TEST_SUITE_P(Sqlite, AclasTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
