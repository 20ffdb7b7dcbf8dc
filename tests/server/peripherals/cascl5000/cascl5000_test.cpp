// The CAS CL5000 scale end to end: the scale simulator over TCP or a pty, the device in a real
// equipment table behind the control server, goods and marks in a real database.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/peripherals/cascl5000/cascl5000.h"
#include "tests/sim/cascl5000/cas_sim.h"
#include "tests/support/number_cases.h"
#include "tests/support/scale/scale_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 54;
const std::string kMarked = "SELECT COUNT(*) FROM offlineplu WHERE eqId = 54 AND flag = 1";

class CasTest : public ScaleTest {
protected:
    void SetUp() override {
        ScaleTest::SetUp();
        if (IsSkipped()) return;
        AnswerTimeouts({{"cascl5000.answer", 400}});
        ShortenTimeouts({{"cascl5000.settle", 700}, {"clientsocket.ping", 200}});
    }
    void TearDown() override {
        ScaleTest::TearDown();
        scale.reset();
    }

    void StartTcp() {
        scale = std::make_unique<sim::CasCL5000Sim>();
        WatchViolations(scale->ViolationRecord());
        AddScale({kEqId, 54, 1, scale->Port()});
        StartServer();
    }
    void StartSerial() {
        scale = std::make_unique<sim::CasCL5000Sim>(*pty);
        WatchViolations(scale->ViolationRecord());
        AddScale({kEqId, 54, 0});
        StartServer();
    }
    // Two goods for the load's fault cases.
    void TwoGoods() {
        AddGoods({"101", "Сыр", 300});
        AddGoods({"102", "Масло", 150});
        AddOffline(kEqId, 1, "101");
        AddOffline(kEqId, 2, "102");
    }
    std::string Service(const std::string& sub) { return Command(Format("SERVICE:%d;%s", kEqId, sub.c_str())); }

    std::unique_ptr<sim::CasCL5000Sim> scale;
};

// The scenario that runs on every database backend.
class CasBackendTest : public CasTest {};

TEST_P(CasBackendTest, SendPluLoadsGoodsRecordsOverTcpWithProgress) {
    const std::string longName(50, 'Ж');
    AddGoods({"1234", "Молоко 2,5%", 12.5, 0});
    AddGoods({"77", longName, 42949672.95, 1});
    AddGoods({"4294967295", "Колбаса", 0.01, 0.001, "Колбаса\rдокторская\rГОСТ 23670\rв/у"});
    AddOffline(kEqId, 1, "1234", 5);
    AddOffline(kEqId, 2, "77", 0, "2024-01-31");
    AddOffline(kEqId, 3, "4294967295", 1000);
    StartTcp();

    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:54", &progress), "OK:");
    EXPECT_EQ(progress, (std::vector<std::string>{"PROGRESS:0\t3", "PROGRESS:1\t3", "PROGRESS:2\t3", "PROGRESS:3\t3"}));
    const auto goods = scale->Goods();
    ASSERT_EQ(goods.size(), 3u);

    const sim::CasGoods& milk = goods.at(1);
    EXPECT_EQ(milk.name1, "Молоко 2,5%");
    EXPECT_EQ(milk.name2, "");
    EXPECT_EQ(milk.code, 1234u);
    EXPECT_EQ(milk.price, 1250u);
    EXPECT_EQ(milk.shelfLife, 6u);  // bDays 5 goes as 6
    EXPECT_EQ(milk.kind, 1);
    EXPECT_EQ(milk.recordSize, 147u);

    const sim::CasGoods& longOne = goods.at(2);
    EXPECT_EQ(longOne.name1, longName.substr(0, 40));
    EXPECT_EQ(longOne.name2, longName.substr(40));
    EXPECT_EQ(longOne.price, 4294967295u);  // the largest price the field holds
    EXPECT_EQ(longOne.shelfLife, 20240131u);
    EXPECT_EQ(longOne.kind, 2);  // piece goods, in both kind fields
    EXPECT_EQ(longOne.kind2, 2);

    const sim::CasGoods& sausage = goods.at(3);
    EXPECT_EQ(sausage.name1, "Колбаса");
    EXPECT_EQ(sausage.name2, "докторская");
    EXPECT_EQ(sausage.extra, "ГОСТ 23670\rв/у");
    EXPECT_EQ(sausage.recordSize, 447u);
    EXPECT_EQ(sausage.code, 4294967295u);
    EXPECT_EQ(sausage.kind, 1);
    // bDays 1000 is no day count: the date field of the row goes, and it has none.
    EXPECT_EQ(sausage.shelfLife, 0u);

    EXPECT_EQ(db->Count(kMarked), 0);
    // The connection lives for one load.
    EXPECT_TRUE(WaitFor([&] { return scale->Connections() == 1; }, 2s));
}

TEST_P(CasTest, SendPluOverTheSerialLineTakesAnAnswerInPieces) {
    TwoGoods();
    StartSerial();
    scale->SetSplit(4, 10ms);
    scale->Inject(sim::Fault::Split, 2);
    EXPECT_EQ(Command("SEND_PLU:54"), "OK:");
    EXPECT_EQ(scale->Goods().size(), 2u);
    EXPECT_EQ(scale->Goods().at(2).name1, "Масло");
}

TEST_P(CasTest, SilentScaleStopsTheLoadAndOnlyTheLoadedRowsLoseTheirMark) {
    TwoGoods();
    AddGoods({"103", "Кефир", 80});
    AddOffline(kEqId, 3, "103");
    StartTcp();
    // The first record is answered, then the scale goes silent, which is waited out short.
    ShortenTimeouts({{"cascl5000.answer", 400}});
    scale->Inject(sim::Fault::Silent, -1, 1);
    std::vector<std::string> progress;
    EXPECT_EQ(Command("SEND_PLU:54\t1", &progress), "ERROR:Оборудование не отвечает");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "PROGRESS:1\t3");
    EXPECT_EQ(db->Count(kMarked), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 54 AND npp = 1 AND flag IS NULL"), 1);
}

TEST_P(CasTest, HangUpDuringALoadEndsItAndTheNextLoadConnectsAgain) {
    TwoGoods();
    StartTcp();
    // The first record is answered, then the scale hangs up instead of answering.
    scale->Inject(sim::Fault::HangUp, 1, 1);
    EXPECT_EQ(Command("SEND_PLU:54\t1"), "ERROR:Связь с оборудованием прервана");
    EXPECT_EQ(db->Count(kMarked), 1);
    EXPECT_EQ(Command("SEND_PLU:54\t1"), "OK:");
    EXPECT_EQ(db->Count(kMarked), 0);
    EXPECT_EQ(scale->Goods().size(), 2u);
}

TEST_P(CasTest, LateAnswerOfALoadIsNotTakenByTheNextLoad) {
    TwoGoods();
    StartSerial();
    // The late answer comes after a short wait.
    ShortenTimeouts({{"cascl5000.answer", 400}});
    scale->SetLateDelay(600ms);
    scale->Inject(sim::Fault::Late);
    EXPECT_EQ(Command("SEND_PLU:54"), "ERROR:Оборудование не отвечает");
    // The next load starts while the late "done" is on its way: it is dropped, not taken as the
    // answer to the first record.
    EXPECT_EQ(Command("SEND_PLU:54"), "OK:");
    EXPECT_EQ(db->Count(kMarked), 0);
    EXPECT_EQ(scale->Goods().size(), 2u);
}

TEST_P(CasTest, RefusedRecordStopsTheLoadWithTheScalesText) {
    TwoGoods();
    StartTcp();
    scale->SetGoodsCapacity(1);
    EXPECT_EQ(Command("SEND_PLU:54"), "ERROR:Память заполнена");
    EXPECT_EQ(scale->Goods().size(), 1u);
    EXPECT_EQ(db->Count(kMarked), 1);
}

TEST_P(CasTest, RowsTheFieldsCannotHoldAreRefusedBeforeTheyReachTheScale) {
    // A code too wide is named in the refusal.
    const char* const data = "ERROR:Невозможно выполнить команду. Ошибка в данных.";
    struct Case {
        const char* what;
        std::string plu;
        double price;
        std::string refusal;
    };
    const Case cases[] = {
        {"price above 32 bits", "1", 42949672.96, data},
        {"negative price", "2", -1, data},
        {"code above 32 bits", "4294967296", 1, "ERROR:Код товара 4294967296 не помещается в поле устройства."},
    };
    for (const Case& c : cases) AddGoods({c.plu, c.what, c.price});
    StartTcp();
    int npp = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(db->Exec("DELETE FROM offlineplu"));
        AddOffline(kEqId, ++npp, c.plu);
        EXPECT_EQ(Command("SEND_PLU:54"), c.refusal) << c.what;
    }
    EXPECT_EQ(scale->RequestCount(), 0u);
}

TEST_P(CasTest, TooManyGoodsFailBeforeAnythingIsSent) {
    AddGoods({"1", "Соль", 10});
    ASSERT_TRUE(db->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6001)"
                         " INSERT INTO offlineplu (eqId, npp, plu, q, bDays, flag) SELECT 54, i, '1', 0, 0, 1 FROM n"));
    StartTcp();
    EXPECT_EQ(Command("SEND_PLU:54"), "ERROR:Количество кодов товаров превышает максимально возможное.");
    EXPECT_EQ(scale->RequestCount(), 0u);
}

TEST_P(CasTest, ConfigurationIsWrittenAndReadBack) {
    StartTcp();
    const std::string shopName(30, 'М');  // cut to 26 on the way
    EXPECT_EQ(Service("SET_CONFIG:12\t9\t2${PLU5}${WEIGHT5}\t1\t\t" + shopName + "\t+7 495 000-00-00\tМосква, ул. Тверская, 1"),
              "OK:");
    EXPECT_EQ(scale->LabelFormat(), 12u);
    ASSERT_TRUE(scale->Barcode(1));
    EXPECT_EQ(scale->Barcode(1)->format, 9);
    EXPECT_EQ(scale->Barcode(1)->text, "2${PLU5}${WEIGHT5}");
    EXPECT_FALSE(scale->Barcode(2));  // an empty text clears the record
    ASSERT_TRUE(scale->Shop());
    EXPECT_EQ(scale->Shop()->name, shopName.substr(0, 26));

    // The missing record 2 reads as 0 and one blank.
    EXPECT_EQ(Service("GET_CONFIG"), "OK:12\t9\t2${PLU5}${WEIGHT5}\t0\t \t" + shopName.substr(0, 26) +
                                         "\t+7 495 000-00-00\tМосква, ул. Тверская, 1");

    // No shop text: the short shop request clears them.
    EXPECT_EQ(Service("SET_CONFIG:3\t1\t1234\t4\t5678"), "OK:");
    EXPECT_EQ(scale->Requests().back(), std::string("WS\x01\0\0\0", 6));
    EXPECT_FALSE(scale->Shop());
    EXPECT_EQ(Service("GET_CONFIG"), "OK:3\t1\t1234\t4\t5678\t \t \t ");
}

TEST_P(CasTest, ConfigurationNumbersAreReadStrictlyAndFitTheirFields) {
    StartTcp();
    // Label format (nine digits), format byte 1, text 1, format byte 2, text 2.
    const struct {
        const char* payload;
        NumberOutcome outcome;
        uint32_t label;
        int format1, format2;
    } cases[] = {
        {"x\t1\tA\t1\tB", NumberOutcome::BadFormat},
        {"12\t0x1\tA\t1\tB", NumberOutcome::BadFormat},
        {"12\t1\tA\t 1\tB", NumberOutcome::BadFormat},
        {"12\t1e1\tA\t1\tB", NumberOutcome::BadFormat},
        {"1.0\t1\tA\t1\tB", NumberOutcome::BadFormat},
        {"-1\t1\tA\t1\tB", NumberOutcome::WrongValue},
        {"12\t-1\tA\t1\tB", NumberOutcome::WrongValue},
        {"1000000000\t1\tA\t1\tB", NumberOutcome::WrongValue},   // ten digits: not cut to nine
        {"12\t256\tA\t1\tB", NumberOutcome::WrongValue},
        {"12\t1\tA\t256\tB", NumberOutcome::WrongValue},
        {"999999999\t255\tA\t255\tB", NumberOutcome::Sent, 999999999, 255, 255},
        {"0012\t+9\tA\t004\tB", NumberOutcome::Sent, 12, 9, 4},
        {"\t\tA\t\tB", NumberOutcome::Sent, 0, 0, 0},   // an empty number is 0
    };
    for (const auto& c : cases) {
        scale->SetLabelFormat(77);
        const size_t before = scale->RequestCount();
        const std::string reply = Service(std::string("SET_CONFIG:") + c.payload);
        EXPECT_EQ(reply, NumberReply(c.outcome, "OK:", "ERROR:Неверный параметр команды")) << c.payload;
        if (c.outcome != NumberOutcome::Sent) {
            EXPECT_EQ(scale->RequestCount(), before) << c.payload;
            EXPECT_EQ(scale->LabelFormat(), 77u) << c.payload;
            continue;
        }
        EXPECT_EQ(scale->LabelFormat(), c.label) << c.payload;
        ASSERT_TRUE(scale->Barcode(1) && scale->Barcode(2)) << c.payload;
        EXPECT_EQ(scale->Barcode(1)->format, c.format1) << c.payload;
        EXPECT_EQ(scale->Barcode(2)->format, c.format2) << c.payload;
    }
}

TEST_P(CasTest, ClearPluEmptiesTheGoodsMemory) {
    TwoGoods();
    StartSerial();
    ASSERT_EQ(Command("SEND_PLU:54"), "OK:");
    ASSERT_EQ(scale->Goods().size(), 2u);
    EXPECT_EQ(Service("CLEAR_PLU"), "OK:");
    EXPECT_TRUE(scale->Goods().empty());
    EXPECT_EQ(scale->Requests().back(), std::string("WL") + std::string(6, '\0'));
}

TEST_P(CasTest, GetInfoAnswersTheModelNumber) {
    StartTcp();
    scale->SetModel(5200);
    EXPECT_EQ(Command("GET_INFO:54"), "OK:Модель: 5200\t1\tВесы \"CAS CL5000\"");
    // Only the silence is waited out short.
    ShortenTimeouts({{"cascl5000.answer", 400}});
    scale->Inject(sim::Fault::Silent);
    EXPECT_EQ(Command("GET_INFO:54"), "OK:\t0\tВесы \"CAS CL5000\"");
}

TEST_P(CasTest, GetInfoDuringALoadIsRefusedAtOnceAndTheLoadGoesOn) {
    TwoGoods();
    StartTcp();
    SetTimeout("cascl5000.answer", 2000);
    scale->SetLateDelay(600ms);
    scale->Inject(sim::Fault::Late);
    client->SendRaw("SEND_PLU:54\r");
    ASSERT_TRUE(WaitFor([&] { return scale->RequestCount() == 1; }, 5s, 5ms));
    // Refused while the record waits for its answer, not queued behind the load.
    LineClient other(port);
    EXPECT_EQ(other.Command("GET_INFO:54"), "OK:\t0\tВесы \"CAS CL5000\"");
    EXPECT_EQ(client->Final(), "OK:");
    EXPECT_EQ(scale->Goods().size(), 2u);
}

TEST_P(CasTest, UnsupportedRequestsAreRefused) {
    StartTcp();
    EXPECT_EQ(Service("X_REPORT:1\t0"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(Command("GET_HISTORY:54"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(scale->RequestCount(), 0u);
}

// Faults on the wire end with the device's codes; the next request gets its own answer.
TEST_P(CasTest, FaultsOnTheWireEndWithTheDevicesTexts) {
    struct Case {
        sim::Fault fault;
        const char* reply;
    };
    const Case cases[] = {
        {sim::Fault::Split, "OK:"},  // the answer reassembled across reads
        {sim::Fault::Silent, "ERROR:Оборудование не отвечает"},
        {sim::Fault::BadCheck, "ERROR:Оборудование не отвечает"},
        {sim::Fault::Late, "ERROR:Оборудование не отвечает"},
        {sim::Fault::HangUp, "ERROR:Связь с оборудованием прервана"},
    };
    // The silence, the spoiled answer and the late one are waited out short.
    ShortenTimeouts({{"cascl5000.answer", 400}});
    StartTcp();
    scale->SetLabelFormat(7);
    scale->SetLateDelay(600ms);
    scale->SetSplit(3, 10ms);
    for (const Case& c : cases) {
        scale->Inject(c.fault);
        EXPECT_EQ(Service("CLEAR_PLU"), c.reply) << int(c.fault);
        // A late "done" must not pass for the answer to the parameter read.
        EXPECT_EQ(Service("GET_CONFIG"), "OK:7\t0\t \t0\t \t \t \t ") << int(c.fault);
    }
}

TEST_P(CasTest, SerialLineFaultsEndWithTheDevicesTexts) {
    // The silence, the spoiled answer and the late one are waited out short.
    ShortenTimeouts({{"cascl5000.answer", 400}});
    StartSerial();
    scale->SetLateDelay(600ms);
    for (sim::Fault f : {sim::Fault::Silent, sim::Fault::BadCheck, sim::Fault::Late}) {
        scale->Inject(f);
        EXPECT_EQ(Service("CLEAR_PLU"), "ERROR:Оборудование не отвечает") << int(f);
        EXPECT_EQ(Service("CLEAR_PLU"), "OK:") << int(f);
    }
}

SQL_BACKENDS(CasBackendTest);
INSTANTIATE_TEST_SUITE_P(Sqlite, CasTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace
