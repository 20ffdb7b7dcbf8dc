// The Elektronika register end to end: the server reads its identity, answers its goods
// requests and stores its sales and receipts as they happen.
#include <gtest/gtest.h>

#include "common/format.h"
#include "server/registers/elektronika/elektronika.h"
#include "server/registers/elektronika/s_elektronika.h"
#include "tests/sim/elektronika/elektronika_sim.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using sim::ElektronikaSim;

namespace {

constexpr int kEqId = 9;
constexpr uint32_t kNet = 12;
const char* const kNone = "8000NONENONENONE00000000";

}  // namespace

TEST(ElektronikaWire, FramesAndAmountFields) {
    EXPECT_EQ(sim::Hex(CElektronika::Frame("12")), "02 31 32 36 33 03");
    EXPECT_EQ(sim::Hex(CElektronika::Frame("\x04\x31" "AB")), "04 31 41 42 38 33 03");
    struct {
        const char* field;
        int64_t value;
    } amounts[] = {{"00123456", 1193046}, {"00000000", 0}, {"00000100", 256}, {"00000:0?", 0xA0F}};
    for (const auto& a : amounts) EXPECT_EQ(CSElektronika::AmountField(a.field), a.value) << a.field;
}

class ElektronikaTest : public RegisterTest<ElektronikaSim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShortenTimeouts({{"elektronika.event", 300}});
        ASSERT_TRUE(OpenPort("COM3"));
        struct {
            const char* plu;
            const char* name;
            double price;
            int department;
        } goods[] = {
            {"482000000001", "Масло", 12.5, 2}, {"1234", "Rye bread 12", 30, 3}, {"77", "Rye bread 123", 45.1, 4}};
        for (const auto& g : goods)
            ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                                        " isMarkers, typeMarker) VALUES ('', '%s', '%s', %.2f, %d, 0, 10, 0, 0, 0, 0)",
                                        g.plu, g.name, g.price, g.department)));
    }
    // The register's row on COM3.
    static FamilyRow Row() {
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 9;
        row.netNumber = int(kNet);
        row.portNumber = "COM3";
        return row;
    }
    void Start(bool penny = true) {
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<ElektronikaSim>(*pty, kNet, "EL123456");
        StartWith(Row(), penny);
        reg->Poll();
        ASSERT_TRUE(reg->WaitIdentified());
    }
    bool Send(const std::string& message) {
        const size_t n = sent++;
        reg->Queue(message);
        return reg->WaitDone(n);
    }
    std::string Reply() { return reg->ReplyTo(sent - 1); }

    size_t sent = 0;
};

TEST_P(ElektronikaTest, GoodsRequestsAreAnsweredFromTheDatabase) {
    Start();
    struct {
        const char* what;
        std::string message, answer;
    } cases[] = {
        {"a short Cyrillic name", ElektronikaSim::Goods('1', "482000000001", 1000, 1),
         "0200\xAC\xA0\xB1\xAB\xAE       00001250"s},
        {"leading zeros of the code dropped, twelve characters", ElektronikaSim::Goods('1', "000000001234", 1000, 1),
         "0300Rye bread 1200003000"},
        {"thirteen characters take the 04 frame", ElektronikaSim::Goods('1', "77", 1000, 1),
         "\x04\x31" "0400Rye bread 1200004510" "3"},
        {"an unknown code", ElektronikaSim::Goods('1', "999", 1000, 1), kNone},
        {"more than the stock", ElektronikaSim::Goods('1', "77", 11000, 1), kNone},
        {"a sale of unknown goods", ElektronikaSim::Goods('3', "999", 1000, 1), kNone},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Send(c.message)) << c.what;
        EXPECT_EQ(sim::Hex(Reply()), sim::Hex(c.answer)) << c.what;
    }
    EXPECT_EQ(History("1 = 1"), 0);
}

// The answer's price has eight digits: a ninth would push the name's rest along and the register
// would read a tenth of the price.
TEST_P(ElektronikaTest, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("Электроника", "price");
    AddFixedFieldGoods(*db, f);
    Start();
    CheckFixedField(
        f,
        [&](const std::string& code) {
            if (!Send(ElektronikaSim::Goods('1', code, 1000, 1))) return std::string("no answer");
            const std::string a = Reply();
            return a == kNone ? std::string("not found") : a.substr(16);   // after "0 00" and the 12-character name
        },
        "99999999", "not found", [&] { return LogText(); });
}

TEST_P(ElektronikaTest, AReceiptIsStoredAsItHappens) {
    Start();
    ASSERT_TRUE(Send(ElektronikaSim::Goods('3', "482000000001", 2000, 5)));
    EXPECT_EQ(Reply(), "");
    EXPECT_EQ(History("plu = '482000000001' AND q = 2 AND summa = 25 AND operator = 5 AND department = 2"
                      " AND factoryNumber = 'EL123456' AND sFlag = '+'"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '482000000001'"), 8);
    // A free line of 0x1234 kopecks (46.60) in department 7; kopecks are kept.
    ASSERT_TRUE(Send(ElektronikaSim::Line(5, 7, 0x1234, false, '1')));
    EXPECT_EQ(History("department = 7 AND q = 1 AND summa = 46.6 AND sFlag = '+'"), 1);
    EXPECT_EQ(History("sFlag = '*'"), 1);
    // A discount of 1.00 whose kind turns its sign.
    ASSERT_TRUE(Send(ElektronikaSim::Discount(5, 100, false, '1')));
    EXPECT_EQ(History("operationType = 2 AND summa = -1"), 1);
    ASSERT_TRUE(Send(ElektronikaSim::Subtotal(7060, false)));
    ASSERT_TRUE(Send(ElektronikaSim::Payment(0, false, 2)));
    ASSERT_TRUE(Send(ElektronikaSim::Close("0017")));
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '0017' AND paymentType = 2 AND documentType = 0"), 3);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    // A return line (a positive amount marked '0') whose payments do not add up: event 3, closed.
    ASSERT_TRUE(Send(ElektronikaSim::Line(1, 1, 500, false, '0')));
    EXPECT_EQ(History("summa = -5 AND q = -1"), 1);
    ASSERT_TRUE(Send(ElektronikaSim::Payment(400, true, 0)));
    ASSERT_TRUE(Send(ElektronikaSim::Close("0018")));
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '0018' AND documentType = 1"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '0018'"), 1);
}

// With penny set an amount field is hundredths, and the kopecks stay: 00123456 is 11930.46, not
// the 11930 of a whole division.
TEST_P(ElektronikaTest, PennyAmountsKeepTheirKopecks) {
    Start();
    ASSERT_TRUE(Send(ElektronikaSim::Line(5, 8, 0x123456, false, '1')));
    EXPECT_EQ(History("department = 8 AND summa = 11930.46"), 1);
}

TEST_P(ElektronikaTest, LinkFaultsAreRepeatedOrGivenUp) {
    Start();
    reg->CorruptNextFrame();
    ASSERT_TRUE(Send(ElektronikaSim::Goods('1', "1234", 1000, 1)));
    EXPECT_EQ(Reply().substr(0, 2), "03");
    reg->SplitNextFrame(4, 20ms);
    ASSERT_TRUE(Send(ElektronikaSim::Goods('1', "1234", 1000, 1)));
    EXPECT_EQ(Reply().substr(0, 2), "03");
    // An answer refused ten times is given up after nine repeats; the next request is served.
    reg->RefuseAnswers(10);
    ASSERT_TRUE(Send(ElektronikaSim::Goods('1', "1234", 1000, 1)));
    EXPECT_EQ(reg->AnswerFrames(), 10u);
    EXPECT_EQ(Reply(), "");
    ASSERT_TRUE(Send(ElektronikaSim::Goods('1', "1234", 1000, 1)));
    EXPECT_EQ(Reply().substr(0, 2), "03");
}

// A register that refuses the identity question past the repeat limit is served as one without an
// identity: its lines are stored without a number and the log says so once. It is asked again at
// the pace of its polls (every tenth), not at every one.
TEST_P(ElektronikaTest, ARegisterThatRefusesItsIdentityIsServedWithoutOneAndAskedNowAndThen) {
    reg.reset();  // one reader on the line at a time
    reg = std::make_unique<ElektronikaSim>(*pty, kNet, "EL123456");
    reg->RefuseIdentity(true);
    StartWith(Row(), true);
    reg->Poll();
    const std::string nameless = Format("[EqEnum] Оборудование %d: регистратор не сообщил свой номер.", kEqId);
    const auto logged = [&] {
        const std::string log = LogText();
        size_t n = 0;
        for (size_t at = log.find(nameless); at != std::string::npos; at = log.find(nameless, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return logged() == 1; })) << "not served as a register without an identity";
    ASSERT_EQ(reg->IdentityRequests(), 1u);

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Send(ElektronikaSim::Line(1, 1, 100, false, '1')));
    EXPECT_EQ(reg->IdentityRequests(), 1u) << "asked at every poll";
    EXPECT_EQ(History("summa = 1 AND (factoryNumber IS NULL OR factoryNumber = '')"), 5);
    for (int poll = 0; poll < 12 && reg->IdentityRequests() == 1; ++poll)
        ASSERT_TRUE(Send(ElektronikaSim::Line(1, 1, 100, false, '1')));
    EXPECT_EQ(reg->IdentityRequests(), 2u) << "not asked again";
    EXPECT_EQ(logged(), 1u);
}

TEST_P(ElektronikaTest, ARegisterThatHangsUpLeavesTheServerRunning) {
    Start();
    MapSerialPort("COM3", "/nonexistent/elektronika");
    reg.reset();
    pty->HangUp();
    EXPECT_TRUE(WaitFor([&] { return Command("SEND_PLU:9") == "ERROR:Оборудование 9 не работает."; }));
    EXPECT_EQ(Command("GET_HISTORY:9").rfind("ERROR:", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ElektronikaTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One scenario on every backend.
class ElektronikaBackends : public ElektronikaTest {};
TEST_P(ElektronikaBackends, AReceiptIsStoredAsItHappens) {
    Start();
    ASSERT_TRUE(Send(ElektronikaSim::Goods('3', "1234", 1000, 2)));
    ASSERT_TRUE(Send(ElektronikaSim::Payment(3000, false, 0)));
    ASSERT_TRUE(Send(ElektronikaSim::Close("0001")));
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '0001' AND plu = '1234'"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}
SQL_BACKENDS(ElektronikaBackends);
