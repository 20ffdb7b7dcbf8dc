// The Orion-200F register end to end: On-Line it reports each step of a receipt and the server
// answers and stores it; Off-Line the server loads its goods table and reads the sales counters.
#include <gtest/gtest.h>

#include <ctime>

#include "common/format.h"
#include "common/text.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/orion/orion_sim.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using sim::OrionSim;

namespace {

constexpr int kEqId = 46;
constexpr uint32_t kNet = 7;

std::string Le32(int32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(char((uint32_t(v) >> (8 * i)) & 0xFF));
    return s;
}

}  // namespace

class OrionTest : public RegisterTest<OrionSim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShortenTimeouts({{"orion.event", 60}});
        AnswerTimeouts({{"orion.answer", 300}});
        ASSERT_TRUE(OpenPort("COM6"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                             " isMarkers, typeMarker) VALUES ('', '4820000000012', 'Масло', 12.5, 2, 0, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '77', 'Soap', 1234.56, 1, 10, 1, 0, 0, 0)"));
    }
    void Start(int mode, const std::string& eqInfo = "") {
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 46;
        row.mode = mode;
        row.netNumber = int(kNet);
        row.portNumber = "COM6";
        row.factoryNumber = "ORN00123";
        row.eqInfo = eqInfo;
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<OrionSim>(*pty, kNet, mode == 1);
        StartWith(row);
    }
    bool Send(const std::string& message) {
        const size_t n = sent++;
        reg->Queue(message);
        return reg->WaitReply(n);
    }
    std::string Reply() { return reg->ReplyTo(sent - 1); }
    size_t sent = 0;
};

TEST_P(OrionTest, LookupsAnswerFromTheDatabase) {
    Start(1);
    std::string name = Cp1251ToCp866("Масло");
    name.resize(40, '\0');
    struct Case {
        const char* what;
        std::string message;
        std::string answer;
    } cases[] = {
        {"a price lookup writes nothing", OrionSim::Lookup("4820000000012"),
         "d\x00"s + name + Le32(1250) + "\x02\x00\x00"s + Le32(0)},
        {"an unknown code", OrionSim::Lookup("999"), "d\x01"s},
        {"more than the stock holds", OrionSim::Sale('A', "4820000000012", 11000), "a\x02"s},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Send(c.message)) << c.what;
        EXPECT_EQ(sim::Hex(Reply()), sim::Hex(c.answer)) << c.what;
    }
    EXPECT_EQ(History("1 = 1"), 0);
    ASSERT_TRUE(Send(OrionSim::Clock()));
    const std::string t = Reply();
    ASSERT_EQ(t.size(), 20u);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    EXPECT_EQ(t.substr(2, 8), Format("%02d/%02d/%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100));
}

// The answer's price is 32 bits: a wider one is not wrapped, the goods are not found, and a sale of
// them is not stored.
TEST_P(OrionTest, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("Orion", "price");
    AddFixedFieldGoods(*db, f);
    Start(1);
    CheckFixedField(
        f,
        [&](const std::string& code) {
            if (!Send(OrionSim::Lookup(code))) return std::string("no answer");
            const std::string a = Reply();
            return a == "d\x01"s ? std::string("not found") : sim::Hex(a.substr(42, 4));   // after the name
        },
        "FF FF FF 7F", "not found", [&] { return LogText(); });
    ASSERT_TRUE(Send(OrionSim::Sale('A', kTooWideCode, 1000)));
    EXPECT_EQ(sim::Hex(Reply()), "61 01");
    EXPECT_EQ(History("plu = '9002'"), 0);
}

TEST_P(OrionTest, AReceiptIsStoredStepByStep) {
    Start(1);
    ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                         " VALUES ('5005', 'Client', -3, 100, 0, '')"));
    ASSERT_TRUE(Send(OrionSim::Client("5005")));
    EXPECT_EQ(sim::Hex(Reply()), sim::Hex("r\x00\x2C\x01"s));   // 3 % as 300
    ASSERT_TRUE(Send(OrionSim::Sale('A', "4820000000012", 2000)));
    EXPECT_EQ(uint8_t(Reply()[1]), 0);
    EXPECT_EQ(History("plu = '4820000000012' AND q = 2 AND summa = 25 AND sFlag = '+' AND factoryNumber = 'ORN00123'"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '4820000000012'"), 8);
    ASSERT_TRUE(Send(OrionSim::FreeSale('F', 500, 300, 4)));
    EXPECT_EQ(History("department = 4 AND q = 0.5 AND summa = 1.5"), 1);
    // A discount of 10 % on the last item.
    ASSERT_TRUE(Send(OrionSim::Discount('K', true, 1000)));
    EXPECT_EQ(History("operationType = 2 AND summa = -0.15"), 1);
    ASSERT_TRUE(Send(OrionSim::Payment(0, 3000, 9)));
    ASSERT_TRUE(Send(OrionSim::Close(9)));
    EXPECT_EQ(sim::Hex(Reply()), "76 00");
    // Paid 30.00 for 26.35: the change is a payment row of its own.
    EXPECT_EQ(History("operationType = 4 AND summa = -3.65"), 1);
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '9' AND clientCode = '5005'"), 5);
    EXPECT_DOUBLE_EQ(db->Number("SELECT accumSumma FROM client WHERE code = '5005'"), 26.35);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}

TEST_P(OrionTest, CancelsAndCashMoves) {
    Start(1);
    ASSERT_TRUE(Send(OrionSim::Sale('A', "4820000000012", 1000)));
    ASSERT_TRUE(Send(OrionSim::Sale('A', "4820000000012", 2000)));
    ASSERT_TRUE(Send(OrionSim::Cancel('O')));
    EXPECT_EQ(History("q = 2"), 0);
    EXPECT_EQ(History("q = 1 AND sFlag = '+'"), 1);
    ASSERT_TRUE(Send(OrionSim::Cancel('P')));
    EXPECT_EQ(History("1 = 1"), 0);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '4820000000012'"), 10);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType IN (1, 2)"), 2);
    ASSERT_TRUE(Send(OrionSim::Cash('W', 1500)));
    ASSERT_TRUE(Send(OrionSim::Cash('Z', 2000)));
    EXPECT_EQ(History("operationType = 5 AND summa = -15"), 1);
    EXPECT_EQ(History("operationType = 5 AND summa = 20"), 1);
}

TEST_P(OrionTest, SumsAreRoundedAsTheRowSays) {
    Start(1, "2\t1");
    ASSERT_TRUE(Send(OrionSim::Sale('A', "77", 1000)));
    EXPECT_EQ(History("plu = '77' AND summa = 1200"), 1);
}

TEST_P(OrionTest, MalformedMessagesAreDroppedAndRepeated) {
    Start(1);
    reg->CorruptNextFrame();
    ASSERT_TRUE(Send(OrionSim::Lookup("4820000000012")));
    reg->SplitNextFrame(3, 10ms);
    ASSERT_TRUE(Send(OrionSim::Lookup("4820000000012")));
    EXPECT_EQ(uint8_t(reg->ReplyTo(0)[1]), 0);
    EXPECT_EQ(uint8_t(reg->ReplyTo(1)[1]), 0);
}

// A register slow to answer a poll (the server polls again meanwhile) and then slow to read: the
// polls that crossed its message are read long after it went, yet the server wrote them before it
// had the message, so the register sends it once and the sale is stored once.
TEST_P(OrionTest, PollsThatCrossedAMessageAreNoReasonToRepeatItHoweverLateTheyAreRead) {
    Start(1);
    reg->SlowAroundNextFrame(200ms, 700ms);
    ASSERT_TRUE(Send(OrionSim::Sale('A', "77", 1000)));
    // A look-up after it is answered as its own: the sale's answer did not come twice.
    ASSERT_TRUE(Send(OrionSim::Lookup("4820000000012")));
    EXPECT_EQ(uint8_t(reg->ReplyTo(1)[1]), 0);
    EXPECT_EQ(History("plu = '77'"), 1);
}

TEST_P(OrionTest, OffLineLoadsGoodsAndReadsTheCounters) {
    Start(0);
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 1, '4820000000012', 1)", kEqId)));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 2, '77', 1)", kEqId)));
    EXPECT_EQ(Command("SEND_PLU:46"), "OK:") << LogText();
    const auto goods = reg->Goods();
    ASSERT_EQ(goods.size(), 2u);
    EXPECT_EQ(goods.at(1).code, "4820000000012");
    EXPECT_EQ(goods.at(2).code, "77");   // the other nibbles stay F
    EXPECT_EQ(goods.at(1).price, 1250);
    EXPECT_EQ(goods.at(2).flags, 0x08);
    reg->SetSold(1, 3500);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Command("GET_HISTORY:46"), "OK:") << LogText();
        // A fresh reading replaces today's.
        EXPECT_EQ(History("plu = '4820000000012' AND q = 3.5 AND summa = 43.75 AND ticketNumber = '0'"), 1);
        EXPECT_EQ(History("plu = '77'"), 0);
    }
}

TEST_P(OrionTest, OffLineFaultsGiveTheirTexts) {
    Start(0);
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 1, '77', 1)", kEqId)));
    // The silence and the late answer are waited out short.
    ShortenTimeouts({{"orion.answer", 300}});
    reg->SetSilent(true);
    EXPECT_EQ(Command("SEND_PLU:46"), "ERROR:Оборудование не отвечает");
    reg->SetSilent(false);
    reg->CorruptNextFrame();
    EXPECT_EQ(Command("SEND_PLU:46"), "ERROR:Не верная КС");
    // An answer after its time-out is not taken for the next command.
    reg->DelayNextAnswer(500ms);
    EXPECT_EQ(Command("SEND_PLU:46"), "ERROR:Оборудование не отвечает");
    ASSERT_TRUE(WaitFor([&] { return reg->Sent(); }, 5s));
    AnswerTimeouts({{"orion.answer", 300}});
    EXPECT_EQ(Command("SEND_PLU:46"), "OK:");
}

TEST_P(OrionTest, ARegisterThatHangsUpFailsItsCommandsAndTheServerGoesOn) {
    Start(0);
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 1, '77', 1)", kEqId)));
    MapSerialPort("COM6", "/nonexistent/orion");
    reg.reset();
    pty->HangUp();
    // Once the port thread has seen the hang-up, the equipment table refuses the device; a
    // command that starts before it fails on the silent line.
    EXPECT_TRUE(WaitFor([&] { return Command("SEND_PLU:46") == "ERROR:Оборудование 46 не работает."; }));
    EXPECT_EQ(Command("GET_HISTORY:46").rfind("ERROR:", 0), 0u);
}

TEST_P(OrionTest, ModesRefuseEachOthersCommands) {
    Start(1);
    EXPECT_EQ(Command("SEND_PLU:46"), "ERROR:ККМ не в режиме Off-Line");
    EXPECT_EQ(Command("GET_HISTORY:46"), "ERROR:ККМ не в режиме Off-Line");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, OrionTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One scenario on every backend.
class OrionBackends : public OrionTest {};
TEST_P(OrionBackends, AReceiptIsStoredAsItHappens) {
    Start(1);
    ASSERT_TRUE(Send(OrionSim::Sale('A', "4820000000012", 1000)));
    ASSERT_TRUE(Send(OrionSim::Payment(0, 1250, 4)));
    ASSERT_TRUE(Send(OrionSim::Close(4)));
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '4'"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}
SQL_BACKENDS(OrionBackends);
